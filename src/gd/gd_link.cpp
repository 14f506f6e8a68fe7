#include "gd/gd_link.h"

#include <array>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "fs/mime_types.h"
#include "fs/naming.h"

namespace orvane::gd {

namespace {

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

bool is_link_mime_type(std::string_view mime_type) {
    return mime_type.size() > LINK_MIMETYPE_PREFIX.size() &&
           mime_type.substr(0, LINK_MIMETYPE_PREFIX.size()) == LINK_MIMETYPE_PREFIX;
}

std::string link_extension_of_link_type(std::string_view link_mime_type) {
    if (!is_link_mime_type(link_mime_type)) return {};
    auto subtype = link_mime_type.substr(LINK_MIMETYPE_PREFIX.size());
    for (const auto& [type, known] : LINK_SUBTYPES)
        if (known == subtype) return std::string(LINK_EXTENSION_PREFIX) + std::string(subtype);
    return {};
}

bool is_gdlink(std::string_view name) {
    auto ext = fs::splitext(name).second;
    if (ext.empty()) return false;
    ext.remove_prefix(1);
    for (const auto& [type, subtype] : LINK_SUBTYPES)
        if (ext == std::string(LINK_EXTENSION_PREFIX) + std::string(subtype)) return true;
    return false;
}

void register_link_mime_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::map<std::string, std::string> types;
        for (const auto& [type, subtype] : LINK_SUBTYPES)
            types.emplace(link_mime_type(type), link_extension(type));
        fs::mime::add_types(types);
    });
}

std::string link_content(std::string_view url, std::string_view file_id,
                         std::string_view account_email) {
    // Written by hand: the members are separated by ", " and keys followed by ": ".
    auto text = [](std::string_view s) { return nlohmann::json(std::string(s)).dump(); };
    return "{\"url\": " + text(url) + ", \"file_id\": " + text(file_id) +
           ", \"account_email\": " + text(account_email) + "}";
}

}  // namespace orvane::gd
