/*
 * Keeps header fields in arrival order, with names compared without regard to ASCII case, and
 * parses the raw head of a response. parse_response_head splits the text into blocks, checks the
 * status line of the last one and fills a Headers through add() and continue_last(). A bad status
 * line throws, while a field line without a name or colon is skipped.
 */
#include "net/headers.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "net/errors.h"

namespace orvane::net {

namespace {

// ASCII only and independent of the locale, unlike std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The status line is ISO-8859-1: each byte is the code point of the same value.
std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two bytes are enough for any value up to 0xFF: 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Must stay sorted, because is_registered_status searches it by halves.
constexpr std::array REGISTERED = {
    100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303,
    304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413,
    414, 415, 416, 417, 418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 500, 501, 502,
    503, 504, 505, 506, 507, 508, 510, 511};

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

// Returns the first match when a name occurs several times; get_all returns them all in order.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) out.push_back(v);
    return out;
}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

// Drops every field of that name, so one is left, and it moves to the end of the list.
void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

// Joins a folded line to the last value with one space; without a field it does nothing.
void Headers::continue_last(std::string_view more) {
    if (fields_.empty()) return;
    fields_.back().second += ' ';
    fields_.back().second += more;
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

bool is_registered_status(int code) {
    return std::binary_search(REGISTERED.begin(), REGISTERED.end(), code);
}

// With redirects or a 100 Continue, raw can hold several heads. For a 100 block followed by a 200
// block, only the 200 block is parsed. The lines are views into raw, but the result holds its own
// copies.
ResponseHead parse_response_head(std::string_view raw) {
    // Split into lines and keep the last non-empty block: a block ends at an empty line.
    std::vector<std::string_view> block, current;
    size_t pos = 0;
    while (pos < raw.size()) {
        auto nl = raw.find('\n', pos);
        auto line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? raw.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (!current.empty()) block = std::move(current);
            // Gives the moved-from vector a known empty state before it is filled again.
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    if (!current.empty()) block = std::move(current);
    if (block.empty()) throw BadStatusLineError("");

    ResponseHead head;
    std::string status_line = latin1_to_utf8(block.front());
    std::string_view sl = status_line;
    auto sp1 = sl.find(' ');
    if (sp1 == std::string_view::npos || !sl.starts_with("HTTP/")) throw BadStatusLineError(status_line);
    head.version = std::string(sl.substr(0, sp1));
    auto rest = sl.substr(sp1 + 1);
    // The reason is optional: for "HTTP/2 200" there is no second space, code_text is "200" and
    // the reason stays empty.
    auto sp2 = rest.find(' ');
    auto code_text = rest.substr(0, sp2);
    int code = 0;
    auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    // from_chars stops at the first character that is no digit, so "20x" is caught by the end
    // check. It also accepts a minus sign, and "-10" falls to the registry check.
    if (code_text.size() != 3 || ec != std::errc() || end != code_text.data() + code_text.size() ||
        !is_registered_status(code))
        throw BadStatusLineError(status_line);
    head.status = code;
    if (sp2 != std::string_view::npos) head.reason = std::string(trim(rest.substr(sp2 + 1)));

    for (size_t i = 1; i < block.size(); ++i) {
        // front() below is valid because empty lines never enter a block.
        auto line = block[i];
        // An obsolete folded line continues the previous field's value.
        if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
            head.headers.continue_last(trim(line));
            continue;
        }
        // Only the first colon splits, so "Host: a:80" gives the value "a:80". An empty value is
        // kept.
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        head.headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return head;
}

}  // namespace orvane::net
