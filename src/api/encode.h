#pragma once
// How API values travel to user interfaces (socket replies, page replies): JSON where records are
// objects with their fields in declaration order (also inside lists and maps), paths and text
// enumerations are their text (also as map keys), lists, tuples and pairs are arrays, and an
// empty optional is null. A type outside these rules does not compile: a reply must never hold
// something a peer cannot read back.

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/concealed.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api {

using Json = nlohmann::ordered_json;

// The base of every error that the API lets through to a user interface as data. Subclasses add
// fields after these two; `type` is always the record's own name, whatever the field holds.
struct Error {
    std::string type;
    std::string message;
    bool operator==(const Error&) const = default;
};
ORVANE_RECORD(Error, type, message)

template <class T>
Json encode(const T& value);

namespace detail {

template <class T>
struct is_pair_or_tuple : std::false_type {};
template <class... T>
struct is_pair_or_tuple<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct is_pair_or_tuple<std::pair<A, B>> : std::true_type {};
template <class T, std::size_t N>
struct is_pair_or_tuple<std::array<T, N>> : std::true_type {};

template <class T>
struct is_any_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_any_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_any_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class K>
std::string map_key(const K& key) {
    if constexpr (StringEnum<K>) {
        return std::string(to_text(key));
    } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
        return std::string(std::string_view(key));
    } else if constexpr (std::is_same_v<K, std::filesystem::path>) {
        return key.string();
    } else {
        static_assert(sizeof(K) == 0, "API maps are keyed by texts or text enumerations");
    }
}

// The record's name for the "type" field of API errors: set from the class, never passed in.
template <class T>
constexpr bool is_api_error = std::is_base_of_v<Error, T>;

}  // namespace detail

template <class T>
Json encode(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Json>) {
        return value;
    } else if constexpr (std::is_same_v<U, nlohmann::json>) {
        return Json::parse(value.dump());
    } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
        return nullptr;
    } else if constexpr (std::is_same_v<U, bool> || std::is_arithmetic_v<U>) {
        return Json(value);
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                         std::is_same_v<U, const char*>) {
        return Json(std::string(value));
    } else if constexpr (std::is_same_v<U, ConcealedStr>) {
        // The peer asked for the value itself (the owner's own socket or page); logs never see
        // it, because they print records through their text form.
        return Json(value.value());
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
        return Json(value.string());
    } else if constexpr (StringEnum<U>) {
        return Json(std::string(to_text(value)));
    } else if constexpr (is_optional<U>::value) {
        return value ? encode(*value) : Json(nullptr);
    } else if constexpr (is_vector<U>::value) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(encode(item));
        return out;
    } else if constexpr (detail::is_pair_or_tuple<U>::value) {
        Json out = Json::array();
        std::apply([&](const auto&... item) { (out.push_back(encode(item)), ...); }, value);
        return out;
    } else if constexpr (detail::is_any_map<U>::value) {
        Json out = Json::object();
        for (const auto& [k, v] : value) out[detail::map_key(k)] = encode(v);
        return out;
    } else if constexpr (Record<U>) {
        Json out = Json::object();
        for_each_field(value, [&](std::string_view name, const auto& field) {
            if constexpr (detail::is_api_error<U>) {
                if (name == "type") {
                    out["type"] = std::string(record_name<U>());
                    return;
                }
            }
            out[std::string(name)] = encode(field);
        });
        return out;
    } else {
        static_assert(sizeof(U) == 0, "this type has no API encoding");
    }
}

}  // namespace orvane::api
