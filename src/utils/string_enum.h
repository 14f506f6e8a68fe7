/*
 * Ties an enum to a table of members and texts and does the conversions by searching that table in
 * listed order. The macros produce the enum and its table from a single list, so the two cannot
 * drift apart, and templates find the table by argument-dependent lookup. Formatting and JSON go
 * through to_text and from_text, so a value or text outside the table raises EnumError in either
 * direction. The flag helpers are independent of the table.
 */
#pragma once
// Text enumerations: an enum class plus one name table. They print, parse and serialise as their
// text, so what reaches a database, the socket or a page is always the text.

#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/macros.h"

namespace orvane {

// Derives from std::invalid_argument, which the record parser throws as well, so one handler can
// catch both.
class EnumError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

template <class E>
concept StringEnum = std::is_enum_v<E> && requires(const E* p) {
    { orvane_enum_table(p) };
    { orvane_enum_name(p) } -> std::convertible_to<std::string_view>;
};

// The span views a static table, so it and the texts in it stay valid for the whole run.
template <StringEnum E>
std::span<const std::pair<E, std::string_view>> enum_members() {
    return orvane_enum_table(static_cast<const E*>(nullptr));
}

template <StringEnum E>
std::string_view enum_type_name() {
    return orvane_enum_name(static_cast<const E*>(nullptr));
}

// Throws for a value that was cast from a number and is not listed: static_cast<Color>(7) with two
// members gives "Color has no member with value 7".
template <StringEnum E>
std::string_view to_text(E value) {
    for (const auto& [member, text] : enum_members<E>())
        if (member == value) return text;
    throw EnumError(fmt::format("{} has no member with value {}", enum_type_name<E>(),
                                static_cast<std::underlying_type_t<E>>(value)));
}

// The match is exact, including case: with (GD, "gd") the text "gd" gives GD and "GD" gives
// nothing. If two members share a text, the first one listed is returned.
template <StringEnum E>
std::optional<E> try_from_text(std::string_view text) {
    for (const auto& [member, t] : enum_members<E>())
        if (t == text) return member;
    return std::nullopt;
}

template <StringEnum E>
E from_text(std::string_view text) {
    if (auto v = try_from_text<E>(text)) return *v;
    throw EnumError(fmt::format("'{}' is not a valid {}", text, enum_type_name<E>()));
}

// Bit flags: typed operators so flags never decay to bare integers by accident.
template <class E>
constexpr bool has_flag(E set, E flag) {
    using U = std::underlying_type_t<E>;
    // Each bit of flag must be set. For set 0b101, flag 0b100 gives true, but 0b110 gives false,
    // since the masked result 0b100 differs from it. A flag of zero gives true for any set.
    return (static_cast<U>(set) & static_cast<U>(flag)) == static_cast<U>(flag);
}

}  // namespace orvane

// The trailing comma separates the entries and is allowed after the last one in an initializer
// list.
#define ORVANE_SE_ENTRY(E, m) {E::m, #m},
#define ORVANE_PP_UNPAREN(...) __VA_ARGS__
#define ORVANE_SE_FIRST_(m, s) m
// Placing ORVANE_SE_FIRST_ before a parenthesised pair turns the pair into its argument list, so
// (GD, "gd") leaves GD and the comma that ends the enumerator.
#define ORVANE_SE_FIRST(E, p) ORVANE_SE_FIRST_ p,
#define ORVANE_SE_VENTRY3(E, m, s) {E::m, s},
#define ORVANE_SE_VENTRY2(E, ...) ORVANE_SE_VENTRY3(E, __VA_ARGS__)
// A macro's arguments are split before they are expanded, so the unwrapped pair first counts as
// one argument. Passing it on through __VA_ARGS__ makes the preprocessor split it again, and
// VENTRY3 receives GD and "gd" separately, giving {Cloud::GD, "gd"}.
#define ORVANE_SE_VENTRY(E, p) ORVANE_SE_VENTRY2(E, ORVANE_PP_UNPAREN p)

// The table function is inline but not constexpr, because a static local is not allowed in a
// constexpr function before C++23. Being inline, it shares one table across the files that include
// the enum.
#define ORVANE_SE_FUNCS(Name, ENTRY, ...)                                                  \
    [[maybe_unused]] inline std::span<const std::pair<Name, std::string_view>>           \
    orvane_enum_table(const Name*) {                                                      \
        static constexpr std::pair<Name, std::string_view> table[] = {                    \
            ORVANE_PP_FOR_EACH(ENTRY, Name, __VA_ARGS__)};                                \
        return table;                                                                     \
    }                                                                                     \
    [[maybe_unused]] constexpr std::string_view orvane_enum_name(const Name*) { return #Name; }

// ORVANE_STRING_ENUM(Color, RED, GREEN): members whose text is their own name.
#define ORVANE_STRING_ENUM(Name, ...)   \
    enum class Name { __VA_ARGS__ };    \
    ORVANE_SE_FUNCS(Name, ORVANE_SE_ENTRY, __VA_ARGS__)

// ORVANE_STRING_ENUM_VALUES(Cloud, (GD, "gd"), (OD, "od")): members with texts of their own.
#define ORVANE_STRING_ENUM_VALUES(Name, ...)                           \
    enum class Name { ORVANE_PP_FOR_EACH(ORVANE_SE_FIRST, Name, __VA_ARGS__) }; \
    ORVANE_SE_FUNCS(Name, ORVANE_SE_VENTRY, __VA_ARGS__)

// ORVANE_ENUM_FLAGS(E): |, &, ^, ~ and the assignments for a bit-flag enum class.
#define ORVANE_ENUM_FLAGS(E)                                                                   \
    constexpr E operator|(E a, E b) {                                                          \
        return static_cast<E>(static_cast<std::underlying_type_t<E>>(a) |                      \
                              static_cast<std::underlying_type_t<E>>(b));                      \
    }                                                                                          \
    constexpr E operator&(E a, E b) {                                                          \
        return static_cast<E>(static_cast<std::underlying_type_t<E>>(a) &                      \
                              static_cast<std::underlying_type_t<E>>(b));                      \
    }                                                                                          \
    constexpr E operator^(E a, E b) {                                                          \
        return static_cast<E>(static_cast<std::underlying_type_t<E>>(a) ^                      \
                              static_cast<std::underlying_type_t<E>>(b));                      \
    }                                                                                          \
    constexpr E operator~(E a) { return static_cast<E>(~static_cast<std::underlying_type_t<E>>(a)); } \
    constexpr E& operator|=(E& a, E b) { return a = a | b; }                                   \
    constexpr E& operator&=(E& a, E b) { return a = a & b; }

// Accepts the width and alignment options of strings; formatting a value outside the table throws
// EnumError.
template <orvane::StringEnum E>
struct fmt::formatter<E, char> : fmt::formatter<std::string_view, char> {
    template <class Ctx>
    auto format(E value, Ctx& ctx) const {
        return fmt::formatter<std::string_view, char>::format(orvane::to_text(value), ctx);
    }
};

namespace nlohmann {

template <orvane::StringEnum E>
struct adl_serializer<E, void> {
    template <class J>
    static void to_json(J& j, E value) {
        j = std::string(orvane::to_text(value));
    }
    template <class J>
    static void from_json(const J& j, E& value) {
        // A number is refused even if it equals a member's underlying value.
        if (!j.is_string())
            throw orvane::EnumError(fmt::format("{} must be a text, got {}",
                                                orvane::enum_type_name<E>(), j.type_name()));
        // get_ref borrows the string held by j, so the lookup makes no copy.
        value = orvane::from_text<E>(j.template get_ref<const typename J::string_t&>());
    }
};

// A map keyed by a text enumeration is an object with the texts as keys.
template <orvane::StringEnum E, class V>
struct adl_serializer<std::map<E, V>, void> {
    template <class J>
    static void to_json(J& j, const std::map<E, V>& m) {
        // For keys that are not strings nlohmann would write an array of pairs. Starting from an
        // object also makes an empty map {} and not null.
        j = J::object();
        for (const auto& [k, v] : m) j[std::string(orvane::to_text(k))] = v;
    }
    template <class J>
    static void from_json(const J& j, std::map<E, V>& m) {
        if (!j.is_object())
            throw orvane::EnumError(fmt::format("a map keyed by {} must be an object",
                                                orvane::enum_type_name<E>()));
        // Old entries go first; a key that names no member then throws, leaving the entries read
        // before it.
        m.clear();
        for (auto it = j.begin(); it != j.end(); ++it)
            m.emplace(orvane::from_text<E>(it.key()), it.value().template get<V>());
    }
};

}  // namespace nlohmann
