#pragma once
// A light mapping between the providers' JSON objects and typed records.
//
// A resource keeps every key of the object it was read from, in order, declared or not, so a
// record read from a listing and written back loses nothing. Declared attributes are typed views
// over those keys: reading converts by the declared kind, writing stores the kind's JSON form. A
// record built attribute by attribute serialises to exactly the attributes set, which is how
// request bodies are made.
//
//   struct Quota : Resource {
//       ORVANE_RESOURCE(Quota)
//       static inline const Attr<LongInt> limit{"limit"};
//   };
//   struct About : Resource {
//       ORVANE_RESOURCE(About)
//       static inline const Attr<Quota> storageQuota{"storageQuota"};
//       static inline const Attr<Field<bool>> canCreateDrives{"canCreateDrives", false};
//       static inline const Alias<LongInt> quota_limit{"storageQuota", "limit"};
//   };
//   auto about = from_json<About>(text);          // std::optional<About>
//   std::optional<int64_t> limit = about->get(About::quota_limit);

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/content.h"
#include "utils/errors.h"

namespace orvane::cloud {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=UTF-8";

// A value of the wrong shape for its declared kind (a size that is no number, a list that is an
// object). The message names the record and the key.
class ResourceError : public orvane::Error {
public:
    using orvane::Error::Error;
};

// A kind converts between a JSON value and the value the program works with.
template <class K>
concept JsonKind = requires(const Json& j, const typename K::value_type& v) {
    { K::read(j) } -> std::convertible_to<typename K::value_type>;
    { K::write(v) } -> std::convertible_to<Json>;
};

// The JSON value itself, unconverted.
struct JSONObject {
    using value_type = Json;
    static Json read(const Json& j) { return j; }
    static Json write(const Json& v) { return v; }
};

// A scalar (text, number, boolean) taken as it stands.
template <class T>
struct Field {
    using value_type = T;
    static T read(const Json& j) { return j.get<T>(); }
    static Json write(const T& v) { return Json(v); }
};

// Cloud time text, held as seconds since the epoch. Unreadable text reads as ERROR_TIMESTAMP.
struct CloudTime {
    using value_type = double;
    static double read(const Json& j);
    static Json write(double seconds);
};

// A decimal text holding an integer that may not fit a JSON number's 53 bits (sizes, quotas).
struct LongInt {
    using value_type = std::int64_t;
    static std::int64_t read(const Json& j);
    static Json write(std::int64_t v);
};

template <JsonKind K>
struct List {
    using value_type = std::vector<typename K::value_type>;
    static value_type read(const Json& j) {
        if (!j.is_array()) throw ResourceError(fmt::format("expected a list, got {}", j.type_name()));
        value_type out;
        out.reserve(j.size());
        for (const auto& e : j) out.push_back(K::read(e));
        return out;
    }
    static Json write(const value_type& v) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(K::write(e));
        return out;
    }
};

// A declared attribute: its key, its kind and the value it has when the object lacks the key.
template <JsonKind K>
struct Attr {
    std::string_view key;
    std::optional<typename K::value_type> default_value = std::nullopt;
};

// A computed attribute over a nested path of keys.
template <JsonKind K>
struct Alias {
    std::vector<std::string> path;
    Alias(std::initializer_list<std::string> keys) : path(keys) {}
};

class Resource {
public:
    Resource() = default;
    // Throws ResourceError unless raw is a JSON object.
    explicit Resource(Json raw);
    virtual ~Resource() = default;
    Resource(const Resource&) = default;
    Resource& operator=(const Resource&) = default;
    Resource(Resource&&) = default;
    Resource& operator=(Resource&&) = default;

    virtual std::string_view resource_name() const { return "Resource"; }

    template <JsonKind K>
    std::optional<typename K::value_type> get(const Attr<K>& attr) const {
        auto it = raw_.find(attr.key);
        if (it == raw_.end()) return attr.default_value;
        return convert<K>(*it, attr.key);
    }

    // The attribute's value, failing with a clear message when the object lacks it.
    template <JsonKind K>
    typename K::value_type value(const Attr<K>& attr) const {
        auto v = get(attr);
        if (!v) throw ResourceError(fmt::format("{} has no value for '{}'", resource_name(), attr.key));
        return std::move(*v);
    }

    template <JsonKind K>
    Resource& set(const Attr<K>& attr, const typename K::value_type& v) {
        raw_[std::string(attr.key)] = K::write(v);
        return *this;
    }

    template <JsonKind K>
    std::optional<typename K::value_type> get(const Alias<K>& alias) const {
        const Json* node = &raw_;
        for (const auto& step : alias.path) {
            if (!node->is_object()) return std::nullopt;
            auto it = node->find(step);
            if (it == node->end()) return std::nullopt;
            node = &*it;
        }
        return convert<K>(*node, alias.path.empty() ? std::string_view() : alias.path.back());
    }

    // Assigns the last step of the path, making the objects on the way when they are missing.
    template <JsonKind K>
    Resource& set(const Alias<K>& alias, const typename K::value_type& v) {
        Json* node = &raw_;
        for (size_t i = 0; i + 1 < alias.path.size(); ++i) {
            Json& next = (*node)[alias.path[i]];
            if (next.is_null()) next = Json::object();
            if (!next.is_object())
                throw ResourceError(fmt::format("{}: '{}' is not an object", resource_name(),
                                                alias.path[i]));
            node = &next;
        }
        (*node)[alias.path.back()] = K::write(v);
        return *this;
    }

    bool has(std::string_view key) const { return raw_.contains(key); }
    // Any attribute, declared or not, as JSON; null when missing.
    const Json& raw(std::string_view key) const;
    Resource& set_raw(std::string_view key, Json value);
    void erase(std::string_view key) { raw_.erase(std::string(key)); }

    const Json& to_raw() const { return raw_; }
    const Json& to_dict() const { return raw_; }
    std::string to_json() const { return raw_.dump(); }
    // The record as a JSON request body.
    net::Content to_content() const {
        return net::Content::from_bytes(to_json(), std::string(JSON_CONTENT_TYPE));
    }
    // "Name({'key': value, ...})"; values of secret keys print as '***'.
    std::string repr() const;

    bool operator==(const Resource& other) const { return raw_ == other.raw_; }

protected:
    // Keys whose values are secrets (upload session addresses): never printed.
    virtual bool is_secret_key(std::string_view) const { return false; }

private:
    template <JsonKind K>
    std::optional<typename K::value_type> convert(const Json& j, std::string_view key) const {
        if (j.is_null()) return std::nullopt;
        try {
            return K::read(j);
        } catch (const ResourceError& e) {
            throw ResourceError(fmt::format("{}.{}: {}", resource_name(), key, e.what()));
        } catch (const nlohmann::json::exception& e) {
            throw ResourceError(fmt::format("{}.{}: unexpected {} value ({})", resource_name(), key,
                                            j.type_name(), e.what()));
        }
    }

    Json raw_ = Json::object();
};

// Inside a resource's struct body: its name, its constructors and its own kind (so it can be an
// attribute or a list element of another resource).
#define ORVANE_RESOURCE(Name)                                                                \
    using value_type = Name;                                                                 \
    using ::orvane::cloud::Resource::Resource;                                               \
    std::string_view resource_name() const override { return #Name; }                        \
    static Name read(const ::orvane::cloud::Json& j) { return Name(j); }                     \
    static ::orvane::cloud::Json write(const Name& v) { return v.to_raw(); }

template <class R>
concept ResourceType = std::derived_from<R, Resource> && JsonKind<R>;

// Absent JSON (null) gives an absent record.
template <ResourceType R>
std::optional<R> from_raw(const Json& raw) {
    if (raw.is_null()) return std::nullopt;
    return R(raw);
}

// Empty text gives an absent record; text that is no JSON fails with ResourceError.
std::optional<Json> parse_json_text(std::string_view text);

template <ResourceType R>
std::optional<R> from_json(std::string_view text) {
    auto raw = parse_json_text(text);
    if (!raw) return std::nullopt;
    return from_raw<R>(*raw);
}

}  // namespace orvane::cloud
