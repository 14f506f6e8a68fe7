/*
 * Translates sharing permissions between the Drive API's texts and the program's enums, and holds
 * the MIME types behind the search filters. Reading a permission falls back to the narrow side: a
 * missing or unknown role counts as reader, an unknown visibility as private. Writing goes the
 * other way, with the link variants expressed by the API type plus a discovery flag.
 */
#include "gd/gd_records.h"

#include <cctype>
#include <chrono>

#include "fs/naming.h"
#include "utils/log.h"

namespace orvane::gd {

namespace gs = api::gdshareapi;

bool is_google_native(std::string_view mime_type) {
    return mime_type.rfind(GOOGLE_APPS_MIMETYPE_PREFIX, 0) == 0;
}

// build_search_query looks up the text of the chosen file type here, so a key must equal that text
// exactly or the filter is left out. Values ending in a slash match every type of that family.
const std::map<std::string, std::vector<std::string>> FILETYPE_MIMETYPES_MAP = {
    {"documents",
     {"application/vnd.google-apps.document",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.oasis.opendocument.text"}},
    {"spreadsheets",
     {"application/vnd.google-apps.spreadsheet",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
      "application/x-vnd.oasis.opendocument.spreadsheet"}},
    {"presentations",
     {"application/vnd.google-apps.presentation",
      "application/vnd.openxmlformats-officedocument.presentationml.presentation",
      "application/vnd.oasis.opendocument.presentation"}},
    {"forms", {"application/vnd.google-apps.form"}},
    {"images", {"image/"}},
    {"pdfs", {"application/pdf"}},
    {"videos", {"video/"}},
    {"shortcuts", {"application/vnd.google-apps.shortcut"}},
    {"folders", {"application/vnd.google-apps.folder"}},
    {"sites", {"application/vnd.google-apps.site"}},
    {"audio", {"audio/"}},
    {"drawings", {"application/vnd.google-apps.drawing"}},
    {"archives", {"application/zip", "application/x-rar-compressed", "application/gzip"}},
};

// The time is taken at the first call and stays the same for later ones.
double program_start_time() {
    static const double start =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return start;
}

namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

gs::Role role_from_text(std::string_view text) {
    if (auto r = try_from_text<gs::Role>(upper(text))) return *r;
    // A role this version does not know (Drive adds some now and then) shows as the narrowest.
    log::warning("Unknown Google Drive permission role {}", text);
    return gs::Role::READER;
}

}  // namespace

gs::Role permission_role(const PermissionRes& p) {
    return role_from_text(p.get(PermissionRes::role).value_or("reader"));
}

gs::VisibilityType permission_visibility(const PermissionRes& p) {
    std::string type = upper(p.get(PermissionRes::type).value_or("user"));
    bool discoverable = p.get(PermissionRes::allowFileDiscovery).value_or(false);
    // A missing discovery flag counts as false. "anyone" and "domain" then mean access by link,
    // and the rest, such as "user" or "group", is private.
    if (!discoverable) {
        if (type == "ANYONE") return gs::VisibilityType::ANYONE_LINK;
        if (type == "DOMAIN") return gs::VisibilityType::DOMAIN_LINK;
        return gs::VisibilityType::PRIVATE;
    }
    // Discoverable types are matched by their upper-case text; an unknown one falls through to
    // private.
    if (auto v = try_from_text<gs::VisibilityType>(type)) return *v;
    return gs::VisibilityType::PRIVATE;
}

// One inherited detail is enough; a permission without details counts as not inherited.
bool permission_inherited(const PermissionRes& p) {
    for (const auto& d :
         p.get(PermissionRes::permissionDetails).value_or(std::vector<PermissionDetailRes>{})) {
        if (d.get(PermissionDetailRes::inherited).value_or(false)) return true;
    }
    return false;
}

std::string role_to_api(gs::Role role) {
    // The API spells this role in camel case, which lowering the enum's text cannot produce.
    if (role == gs::Role::FILE_ORGANIZER) return "fileOrganizer";
    return fs::ascii_lower(std::string(to_text(role)));
}

ApiPermissionType visibility_to_api(gs::VisibilityType type) {
    switch (type) {
        case gs::VisibilityType::ANYONE_LINK:
            return {"anyone", false};
        case gs::VisibilityType::DOMAIN_LINK:
            return {"domain", false};
        case gs::VisibilityType::PRIVATE:
            // No discovery flag is sent for a private permission, as it applies only to the
            // "anyone" and "domain" types.
            return {"user", std::nullopt};
        default:
            return {fs::ascii_lower(std::string(to_text(type))), true};
    }
}

}  // namespace orvane::gd
