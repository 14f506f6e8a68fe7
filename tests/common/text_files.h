#pragma once
// Small helpers the tests share for reading files and decoding form text.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace orvane::testing {

// The whole file as bytes ("" when it cannot be read).
inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// application/x-www-form-urlencoded decoding: '+' is a space, "%hh" a byte.
inline std::string url_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace orvane::testing
