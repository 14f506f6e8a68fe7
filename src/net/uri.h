#pragma once
// A request address split the simple way the client needs: scheme, host (with port) and path
// (query included).

#include <string>
#include <string_view>

#include "utils/record.h"

namespace orvane::net {

struct URI {
    std::string scheme;
    std::string host;
    std::string path;

    // Splits once at "://"; the host runs to the first "/"; the path is "/" plus the rest, or "/".
    // Throws InvalidURIError for text without "://".
    static URI parse(std::string_view text);
    std::string text() const;

    bool operator==(const URI&) const = default;
};
ORVANE_RECORD(URI, scheme, host, path)

// The URL as logs may show it: no user info, no query string, no fragment (session addresses
// and tokens travel in queries).
std::string url_for_log(std::string_view url);

}  // namespace orvane::net
