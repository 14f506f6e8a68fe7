/*
 * Splits a request address into scheme, host and path, joins the parts again, and produces the
 * shortened form of a URL that logs may show. The log form does its own scanning instead of
 * calling parse, so text without "://" comes back cut rather than throwing.
 */
#include "net/uri.h"

#include <fmt/format.h>

#include "net/errors.h"

namespace orvane::net {

URI URI::parse(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos)
        throw InvalidURIError(fmt::format("Not a URI: {:?}", url_for_log(text)));
    URI uri;
    uri.scheme = std::string(text.substr(0, sep));
    auto rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
        uri.host = std::string(rest);
        uri.path = "/";
    } else {
        uri.host = std::string(rest.substr(0, slash));
        uri.path = std::string(rest.substr(slash));
    }
    return uri;
}

std::string URI::text() const { return scheme + "://" + host + path; }

std::string url_for_log(std::string_view url) {
    // Cut first, so a "://" or "@" inside the query is not seen by the searches below.
    auto cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) url = url.substr(0, cut);
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    auto authority_start = sep + 3;
    auto authority_end = url.find('/', authority_start);
    auto authority = url.substr(authority_start, authority_end == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : authority_end - authority_start);
    // The last "@" ends the user info: "u:p@x@h" leaves "h". An "@" in the path is outside
    // authority and stays.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority_start)) +
           std::string(url.substr(authority_start + at + 1));
}

}  // namespace orvane::net
