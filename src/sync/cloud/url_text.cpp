/*
 * Builds form bodies by quoting keys and values byte by byte, and trims URLs for logging.
 */
#include "sync/cloud/url_text.h"

#include <cctype>

#include <fmt/format.h>

namespace orvane::cloud {

std::string form_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps isalnum defined for bytes above 0x7F: "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string form_encode(const Params& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        if (value.empty()) continue;
        if (!out.empty()) out += '&';
        out += form_quote(key);
        out += '=';
        out += form_quote(value);
    }
    return out;
}

std::string url_for_log(std::string_view url) {
    auto cut = url.find_first_of("?#");
    // Without a mark `cut` is npos, so the whole URL is kept.
    return std::string(url.substr(0, cut));
}

}  // namespace orvane::cloud
