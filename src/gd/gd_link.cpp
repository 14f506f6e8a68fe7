/*
 * Names, writes and reads the small JSON link files that stand for Google-native documents on
 * disk. One table ties each Google type to a short subtype, from which both the link MIME type and
 * the file extension are built, so the two stay in step. Reading goes the other way: the extension
 * is checked first, then a bounded read is parsed and its file id extracted. The URL check is
 * separate, and get_info does not apply it to what it returns.
 */
#include "gd/gd_link.h"

#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "fs/mime_types.h"
#include "fs/naming.h"

namespace orvane::gd {

namespace {

// Link files are a few hundred bytes; anything far larger is not one.
constexpr std::size_t GDLINK_MAX_SIZE = 64 * 1024;

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> GDLINK_DESCRIPTIONS = {{
    {"application/vnd.google-apps.document", "Google Document"},
    {"application/vnd.google-apps.drawing", "Google Drawing"},
    {"application/vnd.google-apps.form", "Google Form"},
    {"application/vnd.google-apps.fusiontable", "Google Fusion Table"},
    {"application/vnd.google-apps.presentation", "Google Presentation"},
    {"application/vnd.google-apps.script", "Google Apps Script"},
    {"application/vnd.google-apps.spreadsheet", "Google Spreadsheet"},
    {"application/vnd.google-apps.shortcut", "Google Drive Link"},
    {"application/vnd.google-apps.note", "Google Keep note"},
    {"application/vnd.google-apps.map", "Google My Maps"},
}};

// Keep the array size equal to the number of rows. Fewer rows would leave empty pairs, and an
// empty subtype would make is_gdlink accept the bare extension prefix.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> LINK_SUBTYPES = {{
    {"application/vnd.google-apps.document", "doc"},
    {"application/vnd.google-apps.drawing", "draw"},
    {"application/vnd.google-apps.form", "form"},
    {"application/vnd.google-apps.fusiontable", "table"},
    {"application/vnd.google-apps.presentation", "slides"},
    {"application/vnd.google-apps.script", "script"},
    {"application/vnd.google-apps.spreadsheet", "sheet"},
    {"application/vnd.google-apps.shortcut", "link"},
    {"application/vnd.google-apps.note", "note"},
    {"application/vnd.google-apps.map", "map"},
}};

}  // namespace

// An unknown type shares "link" with shortcuts, so its file still gets an extension that is_gdlink
// recognises.
std::string link_subtype(std::string_view google_mime_type) {
    for (const auto& [type, subtype] : LINK_SUBTYPES)
        if (type == google_mime_type) return std::string(subtype);
    return "link";
}

std::string link_mime_type(std::string_view google_mime_type) {
    return std::string(LINK_MIMETYPE_PREFIX) + link_subtype(google_mime_type);
}

std::string link_extension(std::string_view google_mime_type) {
    return std::string(LINK_EXTENSION_PREFIX) + link_subtype(google_mime_type);
}

// The strict comparison rejects the bare prefix, which carries no subtype.
bool is_link_mime_type(std::string_view mime_type) {
    return mime_type.size() > LINK_MIMETYPE_PREFIX.size() &&
           mime_type.substr(0, LINK_MIMETYPE_PREFIX.size()) == LINK_MIMETYPE_PREFIX;
}

// Unlike link_subtype this has no fallback: a subtype outside the table gives an empty string.
std::string link_extension_of_link_type(std::string_view link_mime_type) {
    if (!is_link_mime_type(link_mime_type)) return {};
    auto subtype = link_mime_type.substr(LINK_MIMETYPE_PREFIX.size());
    for (const auto& [type, known] : LINK_SUBTYPES)
        if (known == subtype) return std::string(LINK_EXTENSION_PREFIX) + std::string(subtype);
    return {};
}

bool is_gdlink(std::string_view name) {
    // A path's folders may have dots of their own: only the last component counts.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    // The extension comes with its dot, which is dropped below because the prefix is compared
    // without one. The match is case-sensitive.
    auto ext = fs::splitext(name).second;
    if (ext.empty()) return false;
    ext.remove_prefix(1);
    for (const auto& [type, subtype] : LINK_SUBTYPES)
        if (ext == std::string(LINK_EXTENSION_PREFIX) + std::string(subtype)) return true;
    return false;
}

std::string link_description(std::string_view google_mime_type) {
    for (const auto& [type, description] : GDLINK_DESCRIPTIONS)
        if (type == google_mime_type) return std::string(description);
    return "Google Drive link";
}

// Repeated calls register once; if registration throws, the next call tries again.
void register_link_mime_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::map<std::string, std::string> types;
        for (const auto& [type, subtype] : LINK_SUBTYPES)
            types.emplace(link_mime_type(type), link_extension(type));
        fs::mime::add_types(types);
    });
}

// Each value passes through the JSON writer, which adds the quotes and escapes, so a"b becomes
// "a\"b". Text that is not valid UTF-8 makes it throw.
std::string link_content(std::string_view url, std::string_view file_id,
                         std::string_view account_email) {
    // Written by hand: the members are separated by ", " and keys followed by ": ".
    auto text = [](std::string_view s) { return nlohmann::json(std::string(s)).dump(); };
    return "{\"url\": " + text(url) + ", \"file_id\": " + text(file_id) +
           ", \"account_email\": " + text(account_email) + "}";
}

std::optional<GDLinkInfo> get_info(const std::string& path) {
    if (!is_gdlink(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    // One byte beyond the limit is requested, so an oversized file shows itself: 65537 bytes read
    // means too large, 65536 is still accepted. A shorter file sets the stream's fail and end
    // flags, which is why only bad() counts as an error and gcount() gives the real length.
    text.resize(GDLINK_MAX_SIZE + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > GDLINK_MAX_SIZE) return std::nullopt;
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // The file id is the one required member; a missing or non-string url or account_email just
    // becomes empty.
    auto file_id = field("file_id");
    if (!file_id || file_id->empty()) return std::nullopt;
    return GDLinkInfo{*file_id, field("url").value_or(""), field("account_email").value_or("")};
}

bool is_openable_link_url(std::string_view url) {
    if (url.empty() || url.front() == '-') return false;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme;
    for (char c : url.substr(0, colon))
        scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (scheme != "http" && scheme != "https") return false;
    // Control characters and spaces never belong in an address handed to another program.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return url.substr(colon + 1).starts_with("//");
}

}  // namespace orvane::gd
