#pragma once
// Name rules that hold on every platform: truncation to what file systems store, splitting off
// an extension, UTF-8 validity, joining paths.

#include <string>
#include <string_view>
#include <utility>

namespace orvane::fs {

// Longest name, in UTF-8 bytes, that the sync engine gives a local item (file systems take 255;
// the rest leaves room for a " (n)" suffix and partial-download decorations).
inline constexpr size_t MAX_NAME_BYTES = 241;

// A name longer than MAX_NAME_BYTES becomes its first n characters, "..." and its last n
// characters, for the largest n from 119 down that fits. Cuts fall between code points; a byte
// that is not valid UTF-8 counts as one character.
std::string _truncate_name(std::string_view name);

// ("a.tar", ".gz") for "a.tar.gz"; ("", "") never: ".profile" gives (".profile", ""), "a." gives
// ("a", "."). The extension starts at the last dot when some character before it is not a dot.
std::pair<std::string_view, std::string_view> splitext(std::string_view name);

bool is_valid_utf8(std::string_view text);

std::string ascii_lower(std::string_view text);

// parent + "/" + name, without doubling the separator after "/".
std::string join_path(std::string_view parent, std::string_view name);

// The folder part of a path ("/a/b" -> "/a", "/a" -> "/", "a" -> "").
std::string_view parent_path(std::string_view path);

// The last component ("/a/b" -> "b").
std::string_view base_name(std::string_view path);

// True when `path` is `ancestor` or lies below it (compared by components, not by text prefix).
bool is_same_or_below(std::string_view path, std::string_view ancestor);

}  // namespace orvane::fs
