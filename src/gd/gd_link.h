#pragma once
// Link files: small JSON files standing locally for Google-native items that have no bytes of
// their own (forms, maps, shortcuts, or any document when the user chose links). Each Google type
// has a link subtype, which gives the link file's MIME type and its extension ("gddoc", ...).

#include <optional>
#include <string>
#include <string_view>

namespace orvane::gd {

inline constexpr std::string_view LINK_MIMETYPE_PREFIX = "application/vnd.orvane.link.drive.";
inline constexpr std::string_view LINK_EXTENSION_PREFIX = "gd";

// "doc" for Google documents, "link" for any type without a subtype of its own.
std::string link_subtype(std::string_view google_mime_type);
// The link file's MIME type and extension (without the dot) for a Google type.
std::string link_mime_type(std::string_view google_mime_type);
std::string link_extension(std::string_view google_mime_type);
// The extension of a link MIME type ("gddoc" for ".../drive.doc"); empty for other types.
std::string link_extension_of_link_type(std::string_view link_mime_type);
bool is_link_mime_type(std::string_view mime_type);
// Whether a name's extension (compared exactly) is one of the link extensions.
bool is_gdlink(std::string_view name);

// What a Google type is called where a title is shown ("Google Document").
std::string link_description(std::string_view google_mime_type);

// Puts the link types and extensions in the MIME table; once per process, later calls do nothing.
void register_link_mime_types();

// A link file's content: {"url": ..., "file_id": ..., "account_email": ...} in that order.
std::string link_content(std::string_view url, std::string_view file_id,
                         std::string_view account_email);

// What a link file says.
struct GDLinkInfo {
    std::string file_id;
    std::string url;
    std::string account_email;
};
// The link file's content; absent when the path is not a link file or cannot be read or parsed.
std::optional<GDLinkInfo> get_info(const std::string& path);

// Whether an address read from a link file may be handed to a browser: only web addresses
// (http, https), and nothing a command line could take for an option.
bool is_openable_link_url(std::string_view url);

}  // namespace orvane::gd
