/*
 * Converts between UTF-8 and wide strings and measures the result in terminal columns. Text is
 * decoded one character at a time, so its width can be summed and its end cut without splitting a
 * character. Both measuring functions share one rule for a character's width, so what `fit`
 * returns for a non-negative limit measures no more than that limit in `display_width`.
 */
#include "launcher/selsync/text_width.h"

#include <wchar.h>

namespace orvane::selsync {

std::wstring to_wide(const std::string& text) {
    // Decoded by hand: the result must not depend on the locale the process runs in.
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        int more = 0;
        char32_t code = 0;
        if (c < 0x80) {
            code = c;
        } else if ((c & 0xE0) == 0xC0) {
            // The lead byte gives the count of continuation bytes and the top bits: for C3 A9,
            // `more` is 1 and `code` starts at 3, then (3 << 6) | 0x29 gives U+00E9.
            more = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            code = c & 0x07;
        } else {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        // The last continuation byte must lie inside the text, so a sequence cut off at the end is
        // never read past it.
        bool valid = i + static_cast<size_t>(more) < text.size();
        for (int k = 1; valid && k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((next & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            out.push_back(L'\uFFFD');
            // Only the lead byte is skipped, so the bytes after it are decoded afresh: C3 41
            // becomes U+FFFD followed by "A".
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(code));
        i += static_cast<size_t>(more) + 1;
    }
    return out;
}

std::string to_utf8(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        const auto c = static_cast<char32_t>(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC takes this branch and becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

namespace {

int char_width(wchar_t c) {
    // `wcwidth` follows the process's locale and gives -1 for an unprintable character, which
    // would make the sum shrink.
    const int w = ::wcwidth(c);
    return w < 0 ? 1 : w;
}

}  // namespace

int display_width(const std::wstring& text) {
    int width = 0;
    for (wchar_t c : text) width += char_width(c);
    return width;
}

std::wstring fit(const std::wstring& text, int columns) {
    std::wstring out;
    int width = 0;
    for (wchar_t c : text) {
        const int w = char_width(c);
        // A wide character that would straddle the limit is left out whole, so two CJK characters
        // in 3 columns give one. Combining accents still pass when the width is used up.
        if (width + w > columns) break;
        width += w;
        out.push_back(c);
    }
    return out;
}

}  // namespace orvane::selsync
