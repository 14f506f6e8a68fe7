#pragma once
// Values that cross the SQLite boundary, and the only ways SQL text can be written.
//
// A Value is what SQLite stores (null, integer, real, text, blob) plus the two forms a column can
// be read as by its declared type: decoded JSON ("JSON" columns) and concealed text
// ("SECRET_TEXT" columns). Any C++ value we store converts to a Value implicitly: bools and
// integers to integers, enums with a text form to their text, lists, maps and records to JSON
// text, paths to their text, a ConcealedStr to its real text.
//
// SQL text is SqlText, which can only be made from a string literal in code (or from checked
// identifiers): data can never change what a statement does, it is always bound.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/errors.h"
#include "utils/concealed.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::db {

using Blob = std::vector<std::uint8_t>;
using Json = nlohmann::ordered_json;

class Value {
public:
    using Variant =
        std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob, Json, ConcealedStr>;
    enum class Kind { NULL_, INTEGER, REAL, TEXT, BLOB, JSON, SECRET };

    Value() : v_(nullptr) {}
    explicit Value(Variant v) : v_(std::move(v)) {}
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Value> &&
                 !std::is_same_v<std::remove_cvref_t<T>, Value::Variant>)
    Value(T&& value);  // NOLINT: implicit on purpose, parameters read like plain values

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::NULL_; }
    const Variant& variant() const { return v_; }

    // The stored alternative, or a DBError naming what was found instead.
    std::int64_t as_int() const;
    double as_double() const;  // also from an integer
    const std::string& as_text() const;
    const Blob& as_blob() const;
    const Json& as_json() const;
    const ConcealedStr& as_secret() const;

    // The text form used in logs (secrets stay '***').
    std::string repr() const;
    // The value as an SQL literal: NULL, digits, shortest exact decimal, 'text' with quotes doubled,
    // X'hex'. Refuses NUL characters and non-finite numbers, which have no faithful literal.
    std::string sql_literal() const;

    bool operator==(const Value&) const = default;

private:
    Variant v_;
};

// Conversions between C++ values and Value. Errors name the column when one is given.
template <class T>
Value to_value(const T& value);
template <class T>
T from_value(const Value& value, std::string_view column = {});

// ---- SQL text ----

class SqlText {
public:
    // Only a string literal converts implicitly: that is the point of the type.
    template <std::size_t N>
    consteval SqlText(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT

    std::string_view text() const { return text_; }

    // A checked identifier ([A-Za-z_][A-Za-z0-9_]*) as SQL text, for names chosen at run time.
    static SqlText identifier(std::string_view name);
    // "?, ?, ?" for n parameters (n >= 1), for IN lists.
    static SqlText placeholders(std::size_t n);

    friend SqlText operator+(const SqlText& a, const SqlText& b);

private:
    struct Owned {};
    SqlText(Owned, std::string text);

    std::string_view text_;
    std::shared_ptr<const std::string> owned_;
};

// Free SQL with its parameters: the "_" condition, statements of a temporary trigger.
struct FreeSql {
    SqlText sql;
    std::vector<Value> params;
};

template <class... Args>
FreeSql sql(SqlText text, Args&&... params) {
    return FreeSql{text, {Value(std::forward<Args>(params))...}};
}

// Identifiers that reach SQL text: [A-Za-z_][A-Za-z0-9_]*, or two of them joined by a dot
// ("new.status") where `dotted` allows it.
bool is_identifier(std::string_view name, bool dotted = false);
void check_identifier(std::string_view name, std::string_view what, bool dotted = false);

// ---- implementation of the conversions ----

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept JsonLike = requires(Json& j, const T& v) { j = v; };

[[noreturn]] void conversion_error(std::string_view column, std::string_view expected,
                                   const Value& found);
[[noreturn]] void conversion_error(std::string_view column, const std::string& message);
Json parse_json_text(std::string_view text, std::string_view column);
std::int64_t checked_int(std::uint64_t value);

}  // namespace detail

template <class T>
Value to_value(const T& value) {
    return Value(value);
}

template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> &&
             !std::is_same_v<std::remove_cvref_t<T>, Value::Variant>)
Value::Value(T&& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
        v_ = nullptr;
    } else if constexpr (detail::IsOptional<U>::value) {
        if (value) *this = Value(*value);
        else v_ = nullptr;
    } else if constexpr (std::is_same_v<U, bool>) {
        v_ = std::int64_t{value ? 1 : 0};
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_unsigned_v<U> && sizeof(U) >= sizeof(std::int64_t))
            v_ = detail::checked_int(value);
        else
            v_ = static_cast<std::int64_t>(value);
    } else if constexpr (std::is_floating_point_v<U>) {
        v_ = static_cast<double>(value);
    } else if constexpr (std::is_same_v<U, std::string>) {
        v_ = std::forward<T>(value);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        v_ = std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<U, Blob>) {
        v_ = std::forward<T>(value);
    } else if constexpr (std::is_same_v<U, ConcealedStr>) {
        v_ = value.value();
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
        v_ = value.string();
    } else if constexpr (StringEnum<U>) {
        v_ = std::string(to_text(value));
    } else if constexpr (std::is_enum_v<U>) {
        v_ = static_cast<std::int64_t>(value);
    } else if constexpr (std::is_same_v<U, Json> || std::is_same_v<U, nlohmann::json>) {
        // Bound JSON is stored as its text; only reading a JSON column gives JSON back.
        v_ = value.dump();
    } else if constexpr (detail::JsonLike<U>) {
        Json j = value;
        v_ = j.dump();
    } else {
        static_assert(sizeof(U) == 0, "db::Value: no conversion from this type");
    }
}

template <class T>
T from_value(const Value& value, std::string_view column) {
    using U = T;
    using K = Value::Kind;
    if constexpr (std::is_same_v<U, Value>) {
        return value;
    } else if constexpr (detail::IsOptional<U>::value) {
        if (value.is_null()) return std::nullopt;
        return from_value<typename U::value_type>(value, column);
    } else {
        if constexpr (std::is_same_v<U, bool>) {
            if (value.kind() == K::INTEGER) return value.as_int() != 0;
            if (value.kind() == K::JSON && value.as_json().is_boolean()) return value.as_json().template get<bool>();
            detail::conversion_error(column, "a truth value", value);
        } else if constexpr (std::is_integral_v<U>) {
            std::int64_t n = 0;
            if (value.kind() == K::INTEGER) {
                n = value.as_int();
            } else if (value.kind() == K::REAL && value.as_double() == static_cast<double>(static_cast<std::int64_t>(value.as_double()))) {
                n = static_cast<std::int64_t>(value.as_double());
            } else if (value.kind() == K::JSON && value.as_json().is_number_integer()) {
                n = value.as_json().template get<std::int64_t>();
            } else {
                detail::conversion_error(column, "an integer", value);
            }
            if (n < static_cast<std::int64_t>(std::numeric_limits<U>::min()) ||
                (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<U>::max())))
                detail::conversion_error(column, "an integer in range", value);
            return static_cast<U>(n);
        } else if constexpr (std::is_floating_point_v<U>) {
            if (value.kind() == K::REAL || value.kind() == K::INTEGER) return static_cast<U>(value.as_double());
            if (value.kind() == K::JSON && value.as_json().is_number()) return value.as_json().template get<U>();
            detail::conversion_error(column, "a number", value);
        } else if constexpr (std::is_same_v<U, std::string>) {
            switch (value.kind()) {
                case K::TEXT: return value.as_text();
                case K::SECRET: return value.as_secret().value();
                case K::BLOB: return std::string(value.as_blob().begin(), value.as_blob().end());
                case K::JSON:
                    if (value.as_json().is_string()) return value.as_json().template get<std::string>();
                    return value.as_json().dump();
                default: detail::conversion_error(column, "a text", value);
            }
        } else if constexpr (std::is_same_v<U, ConcealedStr>) {
            if (value.kind() == K::SECRET) return value.as_secret();
            return ConcealedStr(from_value<std::string>(value, column));
        } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
            return std::filesystem::path(from_value<std::string>(value, column));
        } else if constexpr (std::is_same_v<U, Blob>) {
            if (value.kind() == K::BLOB) return value.as_blob();
            if (value.kind() == K::TEXT) return Blob(value.as_text().begin(), value.as_text().end());
            detail::conversion_error(column, "a blob", value);
        } else if constexpr (StringEnum<U>) {
            auto text = from_value<std::string>(value, column);
            if (auto member = try_from_text<U>(text)) return *member;
            detail::conversion_error(column, fmt::format("'{}' is not a valid {}", text, enum_type_name<U>()));
        } else if constexpr (std::is_enum_v<U>) {
            return static_cast<U>(from_value<std::underlying_type_t<U>>(value, column));
        } else if constexpr (std::is_same_v<U, Json>) {
            switch (value.kind()) {
                case K::NULL_: return Json();
                case K::INTEGER: return Json(value.as_int());
                case K::REAL: return Json(value.as_double());
                case K::TEXT: return Json(value.as_text());
                case K::SECRET: return Json(value.as_secret().value());
                case K::JSON: return value.as_json();
                case K::BLOB: return detail::parse_json_text(
                    std::string_view(reinterpret_cast<const char*>(value.as_blob().data()), value.as_blob().size()), column);
            }
            return Json();
        } else if constexpr (detail::JsonLike<U>) {
            // Lists, maps and records are stored as JSON text; a "JSON" column is decoded already.
            try {
                if (value.kind() == K::JSON) return value.as_json().template get<U>();
                if (value.kind() == K::TEXT) return detail::parse_json_text(value.as_text(), column).template get<U>();
            } catch (const nlohmann::json::exception& e) {
                detail::conversion_error(column, e.what());
            } catch (const std::invalid_argument& e) {
                detail::conversion_error(column, e.what());
            }
            detail::conversion_error(column, "JSON", value);
        } else {
            static_assert(sizeof(U) == 0, "db::from_value: no conversion to this type");
        }
    }
}

}  // namespace orvane::db
