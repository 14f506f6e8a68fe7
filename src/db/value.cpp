/*
 * Reads typed data out of a Value, writes it as log text or as an SQL literal, and builds the
 * SqlText pieces that are made at run time. The kind of a Value is the index of its variant
 * alternative, so Kind and Variant must list their entries in the same order. Names are admitted
 * by check_identifier, which rests on is_word. A wrong kind or malformed JSON surfaces as DBError,
 * and the detail functions serve the conversion templates.
 */
#include "db/value.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "utils/float_text.h"

namespace orvane::db {

namespace {

std::string_view kind_name(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::NULL_: return "NULL";
        case Value::Kind::INTEGER: return "an integer";
        case Value::Kind::REAL: return "a real number";
        case Value::Kind::TEXT: return "a text";
        case Value::Kind::BLOB: return "a blob";
        case Value::Kind::JSON: return "JSON";
        case Value::Kind::SECRET: return "a secret text";
    }
    return "?";
}

[[noreturn]] void wrong_kind(const Value& v, std::string_view expected) {
    throw DBError(fmt::format("Expected {}, found {}.", expected, kind_name(v.kind())));
}

bool is_word(std::string_view s) {
    if (s.empty()) return false;
    // isalpha is undefined for negative values, which a plain char may hold, hence the unsigned
    // cast. The 0x80 tests keep the accepted letters ASCII whatever the locale.
    auto head = static_cast<unsigned char>(s[0]);
    if (!(std::isalpha(head) || head == '_') || head >= 0x80) return false;
    for (unsigned char c : s.substr(1))
        if (c >= 0x80 || !(std::isalnum(c) || c == '_')) return false;
    return true;
}

std::string quoted_literal(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        throw DBError("A text with a NUL character cannot be written as an SQL literal.");
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        // A lone quote would end the literal early, so it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace

// Strict about the stored kind: a REAL of 3.0 throws here, while from_value would accept it as an
// integer.
std::int64_t Value::as_int() const {
    if (auto* p = std::get_if<std::int64_t>(&v_)) return *p;
    wrong_kind(*this, "an integer");
}

double Value::as_double() const {
    if (auto* p = std::get_if<double>(&v_)) return *p;
    // Integers beyond 2^53 in magnitude may be rounded by this cast.
    if (auto* p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    wrong_kind(*this, "a number");
}

// The reference points into this Value and is valid only until the Value is assigned or destroyed.
const std::string& Value::as_text() const {
    if (auto* p = std::get_if<std::string>(&v_)) return *p;
    wrong_kind(*this, "a text");
}

const Blob& Value::as_blob() const {
    if (auto* p = std::get_if<Blob>(&v_)) return *p;
    wrong_kind(*this, "a blob");
}

const Json& Value::as_json() const {
    if (auto* p = std::get_if<Json>(&v_)) return *p;
    wrong_kind(*this, "JSON");
}

const ConcealedStr& Value::as_secret() const {
    if (auto* p = std::get_if<ConcealedStr>(&v_)) return *p;
    wrong_kind(*this, "a secret text");
}

std::string Value::repr() const {
    switch (kind()) {
        case Kind::NULL_: return "None";
        case Kind::INTEGER: return std::to_string(as_int());
        case Kind::REAL: return float_text(std::get<double>(v_));
        case Kind::TEXT: return quote_text(as_text());
        case Kind::BLOB: return fmt::format("<{} bytes>", as_blob().size());
        case Kind::JSON: return as_json().dump();
        case Kind::SECRET: return std::string(ConcealedStr::PRINTED);
    }
    return "?";
}

std::string Value::sql_literal() const {
    switch (kind()) {
        case Kind::NULL_: return "NULL";
        case Kind::INTEGER: return std::to_string(as_int());
        case Kind::REAL: {
            double d = std::get<double>(v_);
            if (!std::isfinite(d))
                throw DBError("A number that is not finite cannot be written as an SQL literal.");
            return float_text(d);
        }
        case Kind::TEXT: return quoted_literal(as_text());
        // Unlike repr, this writes the real text of the secret, so the result must be kept out of
        // logs.
        case Kind::SECRET: return quoted_literal(as_secret().value());
        case Kind::JSON: return quoted_literal(as_json().dump());
        case Kind::BLOB: {
            static constexpr char HEX[] = "0123456789ABCDEF";
            std::string out = "X'";
            // The high half of the byte comes first: 0x4F gives "4F". An empty blob gives X''.
            for (std::uint8_t b : as_blob()) {
                out += HEX[b >> 4];
                out += HEX[b & 0xf];
            }
            return out + "'";
        }
    }
    return "NULL";
}

bool is_identifier(std::string_view name, bool dotted) {
    if (dotted) {
        auto dot = name.find('.');
        // Only the first dot splits. "new.status" passes as two words, but "a.b.c" fails because
        // "b.c" still holds a dot, and "a." fails on its empty second half.
        if (dot != std::string_view::npos)
            return is_word(name.substr(0, dot)) && is_word(name.substr(dot + 1));
    }
    return is_word(name);
}

void check_identifier(std::string_view name, std::string_view what, bool dotted) {
    if (!is_identifier(name, dotted))
        throw DBError(fmt::format("Invalid {} name for SQL: {}.", what, quote_text(name)));
}

SqlText::SqlText(Owned, std::string text)
    : owned_(std::make_shared<const std::string>(std::move(text))) {
    // The view must point into the shared string, not the moved-from parameter. Copies of the
    // SqlText share that string, so their views stay valid after the original is gone.
    text_ = *owned_;
}

SqlText SqlText::identifier(std::string_view name) {
    check_identifier(name, "identifier");
    return SqlText(Owned{}, std::string(name));
}

SqlText SqlText::placeholders(std::size_t n) {
    if (n == 0) throw DBError("An SQL list needs at least one placeholder.");
    std::string out = "?";
    // The text takes 3n - 2 characters, 7 for n = 3, so this avoids growing it in the loop.
    out.reserve(n * 3);
    for (std::size_t i = 1; i < n; ++i) out += ", ?";
    return SqlText(Owned{}, std::move(out));
}

// The result owns a joined copy, so it does not depend on the lifetime of either operand.
SqlText operator+(const SqlText& a, const SqlText& b) {
    std::string out;
    out.reserve(a.text().size() + b.text().size());
    out += a.text();
    out += b.text();
    return SqlText(SqlText::Owned{}, std::move(out));
}

namespace detail {

void conversion_error(std::string_view column, std::string_view expected, const Value& found) {
    // An empty column means the caller has no column to name, so the prefix is left out.
    if (column.empty())
        throw DBError(fmt::format("Expected {}, found {}.", expected, kind_name(found.kind())));
    throw DBError(fmt::format("Column {}: expected {}, found {}.", quote_text(column), expected,
                              kind_name(found.kind())));
}

void conversion_error(std::string_view column, const std::string& message) {
    if (column.empty()) throw DBError(message);
    throw DBError(fmt::format("Column {}: {}", quote_text(column), message));
}

Json parse_json_text(std::string_view text, std::string_view column) {
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // This call does not return, so the catch block needs no value. It replaces the library's
        // exception with a DBError that carries its message.
        conversion_error(column, fmt::format("invalid JSON ({})", e.what()));
    }
}

std::int64_t checked_int(std::uint64_t value) {
    // Without this test a larger value would turn negative in the cast: 9223372036854775807
    // passes, and 9223372036854775808 is refused.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw DBError(fmt::format("The integer {} is too large for SQLite.", value));
    return static_cast<std::int64_t>(value);
}

}  // namespace detail

}  // namespace orvane::db
