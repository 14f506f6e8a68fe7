/*
 * Pure text helpers for names and paths: they touch no file system and keep no state.
 * utf8_char_len is the base of both the validity check and the truncation, so the two agree on
 * what a character is. The functions that return a string_view point into their argument, which
 * must outlive the result.
 */
#include "fs/naming.h"

#include <vector>

namespace orvane::fs {

namespace {

// Length in bytes of the UTF-8 sequence starting at s[i], or 1 for a byte that does not start a
// valid sequence (so malformed text still splits into "characters").
size_t utf8_char_len(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 1;
    }
    // A sequence cut off by the end of the text counts byte by byte, which also keeps the loop
    // below inside the text.
    if (i + len > s.size()) return 1;
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 1;
        // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 1;
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const size_t len = utf8_char_len(text, i);
        // ASCII was handled above, so a length of 1 can only mean a malformed byte.
        if (len == 1) return false;
        i += len;
    }
    return true;
}

std::string _truncate_name(std::string_view name) {
    if (name.size() <= MAX_NAME_BYTES) return std::string(name);
    // Byte offset where each character starts, plus the end.
    std::vector<size_t> starts;
    starts.reserve(name.size() + 1);
    for (size_t i = 0; i < name.size(); i += utf8_char_len(name, i)) starts.push_back(i);
    const size_t chars = starts.size();
    starts.push_back(name.size());
    // With 300 ASCII characters n = 119 fits at once: 119 + 3 + 119 = 241. With 100 characters of
    // 3 bytes, n falls to 39: 117 + 3 + 117 = 237, while 40 would give 243. Overlapping halves
    // never pass, because together they hold at least the whole name, which is already too long. n
    // = 0 ends the loop.
    for (size_t n = 119;; --n) {
        const size_t head = starts[std::min(n, chars)];
        const size_t tail = starts[chars - std::min(n, chars)];
        const size_t bytes = head + 3 + (name.size() - tail);
        if (bytes <= MAX_NAME_BYTES || n == 0) {
            std::string out;
            out.reserve(bytes);
            out.append(name.substr(0, head));
            out.append("...");
            out.append(name.substr(tail));
            return out;
        }
    }
}

std::pair<std::string_view, std::string_view> splitext(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {name, {}};
    // Leading dots belong to the stem. For a name of dots alone the search gives npos, which also
    // passes this test.
    if (name.find_first_not_of('.') >= dot) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string join_path(std::string_view parent, std::string_view name) {
    std::string out;
    out.reserve(parent.size() + 1 + name.size());
    out.append(parent);
    // An empty parent also gets the separator, so "" and "a" give "/a".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string_view parent_path(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

// Trailing slashes are dropped first, so "/a/b/" gives "b"; "/" gives an empty name.
std::string_view base_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_same_or_below(std::string_view path, std::string_view ancestor) {
    while (ancestor.size() > 1 && ancestor.back() == '/') ancestor.remove_suffix(1);
    if (path.substr(0, ancestor.size()) != ancestor) return false;
    if (path.size() == ancestor.size()) return true;
    // The byte after the prefix must be a separator: "/a/bc" is not below "/a/b". "/" already ends
    // in one, so every longer path that starts with it is below.
    return ancestor == "/" || path[ancestor.size()] == '/';
}

}  // namespace orvane::fs
