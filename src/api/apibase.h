#pragma once
// The base of the API modules: the error record that reaches user interfaces as data (Error, in
// encode.h with the encoding rules), the exception that carries it across the core (ApiFailure),
// decoding of values that come in from a peer, and building records from other records (ApiData).
//
//   struct InvalidPathError : Error { std::string path; };
//   ORVANE_RECORD_EXTENDS(InvalidPathError, Error, path)
//   InvalidPathError e;  e.message = "Not a folder";  e.path = "/tmp/x";
//   raise(std::move(e));                                 // type is set from the class
//   ...
//   catch (const ApiFailure& f) { reply(f.record()); }   // {"type": "InvalidPathError", ...}

#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/encode.h"
#include "utils/errors.h"

namespace orvane::api {

template <class E>
concept ApiErrorRecord = Record<E> && std::derived_from<E, Error>;

// An API error in flight: the record as JSON (type first, then message, then the subclass's
// fields) plus its type name, so a catcher can tell the kinds apart without knowing them all.
class ApiFailure : public orvane::Error {
public:
    ApiFailure(std::string type, const std::string& message, Json record);

    const std::string& type() const { return type_; }
    const Json& record() const { return record_; }
    bool is(std::string_view type) const { return type_ == type; }

    // The record as E when this failure is one (the type names match), else nothing.
    template <ApiErrorRecord E>
    std::optional<E> as() const {
        if (type_ != record_name<E>()) return std::nullopt;
        E e = record_.get<E>();
        e.type = type_;
        return e;
    }

private:
    std::string type_;
    Json record_;
};

// The record with its type set from its class.
template <ApiErrorRecord E>
E stamped(E e) {
    e.type = std::string(record_name<E>());
    return e;
}

template <ApiErrorRecord E>
[[noreturn]] void raise(E e) {
    e = stamped(std::move(e));
    Json record = encode(e);
    throw ApiFailure(e.type, e.message, std::move(record));
}

// A value from a peer (socket arguments, page arguments) that does not have the expected form.
class BadArgument : public orvane::Error {
public:
    using orvane::Error::Error;
};

[[noreturn]] void throw_bad_argument(std::string_view what, const Json& value, const char* reason);

// Reads a peer's value as T; BadArgument names the argument and what was wrong.
template <class T>
T decode(std::string_view what, const Json& value) {
    try {
        return value.get<T>();
    } catch (const std::exception& e) {
        throw_bad_argument(what, value, e.what());
    }
}

// Building API records from core records: the fields the target shares by name with a source
// (all of them, or the names listed), fields under other names through a mapping (target field →
// source field), and explicit values last, which win.
//
//   Account a = ApiData<Account>::build_from(stored);                    // every shared field
//   Account a = ApiData<Account>::from(stored, {"id", "cloud"})
//                   .from(other, {}, {{"name", "display_name"}})
//                   .build({{"initialized", false}});
template <Record T>
class ApiDataBuilder {
public:
    template <Record S>
    ApiDataBuilder& from(const S& source, std::vector<std::string> names = {},
                         std::map<std::string, std::string> mappings = {}) {
        Json fields = encode(source);
        if (names.empty() && mappings.empty()) {
            for (auto it = fields.begin(); it != fields.end(); ++it) values_[it.key()] = it.value();
            return *this;
        }
        for (const auto& name : names) {
            auto it = fields.find(name);
            if (it == fields.end())
                throw std::invalid_argument(std::string(record_name<S>()) + " has no field '" + name + "'");
            values_[name] = *it;
        }
        for (const auto& [field, attribute] : mappings) {
            auto it = fields.find(attribute);
            if (it == fields.end())
                throw std::invalid_argument(std::string(record_name<S>()) + " has no field '" +
                                            attribute + "'");
            values_[field] = *it;
        }
        return *this;
    }

    // Only the target's own fields are taken, in its declaration order; a field that no source
    // gave keeps the record's default.
    T build(const Json& explicit_values = Json::object()) const {
        Json merged = values_;
        for (auto it = explicit_values.begin(); it != explicit_values.end(); ++it)
            merged[it.key()] = it.value();
        Json object = encode(T{});
        for (auto it = object.begin(); it != object.end(); ++it)
            if (auto m = merged.find(it.key()); m != merged.end()) it.value() = *m;
        return object.template get<T>();
    }

private:
    Json values_ = Json::object();
};

template <Record T>
struct ApiData {
    template <Record S>
    static ApiDataBuilder<T> from(const S& source, std::vector<std::string> names = {},
                                  std::map<std::string, std::string> mappings = {}) {
        ApiDataBuilder<T> b;
        b.from(source, std::move(names), std::move(mappings));
        return b;
    }
    template <Record S>
    static T build_from(const S& source, std::vector<std::string> names = {},
                        std::map<std::string, std::string> mappings = {}) {
        return from(source, std::move(names), std::move(mappings)).build();
    }
};

}  // namespace orvane::api
