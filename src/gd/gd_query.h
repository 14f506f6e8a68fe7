#pragma once
// The texts the Drive client builds: query strings, Drive's search-query language with its
// escaping, the search of the search feature, multipart bodies, thumbnail addresses. Plain
// functions of their inputs, so each rule is checked on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/searchapi.h"
#include "net/content.h"

namespace orvane::gd {

// Query arguments in the order they are written; absent values are left out.
using QueryArgs = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline std::optional<std::string> bool_arg(bool value) {
    return value ? "true" : "false";
}
inline std::optional<std::string> bool_arg(std::optional<bool> value) {
    if (!value) return std::nullopt;
    return bool_arg(*value);
}

// Percent-encodes everything but the unreserved characters (RFC 3986), so an id or a name can
// never reach another path segment or query argument.
std::string url_quote(std::string_view text);
// "a=1&b=x%20y", absent values left out.
std::string encode_query(const QueryArgs& args);

// A text inside single quotes of a Drive query: backslashes doubled, quotes escaped.
std::string escape_query_text(std::string_view text);

// What the search feature asks for.
struct SearchParams {
    std::string text;
    std::optional<api::searchapi::GDLocation> location;
    std::vector<api::searchapi::GDFileType> file_types;  // only the first is used
    std::optional<std::string> person;                   // an e-mail address among the owners
    std::optional<api::searchapi::LastModified> last_modified;
    std::optional<double> modified_after;   // CUSTOM
    std::optional<double> modified_before;  // CUSTOM
    bool title_only = false;
    std::optional<std::string> page_token;
    bool with_app_data = false;
};

struct SearchQuery {
    std::string q;  // empty: nothing to search for
    bool include_all_drives = true;
};

// The Drive query of a search; `now` is seconds since the epoch, dates are taken in local time.
SearchQuery build_search_query(const SearchParams& params, double now);

// The modified-time window of a last-modified choice (start, end) in seconds since the epoch.
std::pair<std::optional<double>, std::optional<double>> modified_window(const SearchParams& params,
                                                                        double now);

// The thumbnail address of a size: the part after the link's last "=" becomes "s<size>", and the
// `sz` query argument is set to the same text.
std::string thumbnail_address(std::string_view link, int size);

// An empty type is a byte stream; "pdf" stands for "application/pdf".
std::string upload_mime_type(std::string_view type);

struct MultipartPart {
    std::optional<std::string> type;
    std::string bytes;
};

// A "multipart/<subtype>" body with a random 16-letter boundary; its length is known before the
// first byte goes out.
net::Content multipart_content(std::string_view subtype, std::vector<MultipartPart> parts);
// The same with a given boundary (what the random one is drawn for).
net::Content multipart_content(std::string_view subtype, std::vector<MultipartPart> parts,
                               const std::string& boundary);

// The parts of a multipart body under its content type's boundary, each as (headers, body).
// Absent when the type is no multipart type or the body does not follow it.
std::optional<std::vector<std::pair<std::string, std::string>>> split_multipart(
    std::string_view content_type, std::string_view body);

}  // namespace orvane::gd
