#pragma once
// Names on screen: UTF-8 from the daemon, drawn as wide characters, measured in terminal columns
// (a CJK character takes two, a combining accent none).

#include <string>

namespace orvane::selsync {

// Decodes UTF-8; a byte that starts no valid sequence becomes U+FFFD.
std::wstring to_wide(const std::string& text);
std::string to_utf8(const std::wstring& text);

// Columns the text takes; a character the terminal cannot print counts as one.
int display_width(const std::wstring& text);

// The longest start of the text that fits in `columns`.
std::wstring fit(const std::wstring& text, int columns);

}  // namespace orvane::selsync
