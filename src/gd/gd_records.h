#pragma once
// Drive's API objects as typed records over their JSON (every key of an answer is kept; the
// declared ones are converted), the MIME types the program treats specially, and the mapping of
// permissions to and from the sharing feature's roles and visibilities.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/gdshareapi.h"
#include "sync/cloud/resource.h"

namespace orvane::gd {

using cloud::Alias;
using cloud::Attr;
using cloud::CloudTime;
using cloud::Field;
using cloud::Json;
using cloud::JSONObject;
using cloud::List;
using cloud::LongInt;

inline constexpr std::string_view FOLDER_MIMETYPE = "application/vnd.google-apps.folder";
inline constexpr std::string_view GOOGLE_APPS_MIMETYPE_PREFIX = "application/vnd.google-apps.";

// Documents, sheets, slides, forms, drawings, shortcuts, folders: items without bytes of their own.
bool is_google_native(std::string_view mime_type);

// The search filter by file type: a MIME type matches a key when it contains one of its fragments.
extern const std::map<std::string, std::vector<std::string>> FILETYPE_MIMETYPES_MAP;

// When this process started: the modified time of records that lack one.
double program_start_time();

using Properties = std::map<std::string, std::string>;

struct UserRes : cloud::Resource {
    ORVANE_RESOURCE(UserRes)
};

struct StorageQuotaRes : cloud::Resource {
    ORVANE_RESOURCE(StorageQuotaRes)
    static inline const Attr<LongInt> limit{"limit"};
    static inline const Attr<LongInt> usage{"usage"};
    static inline const Attr<LongInt> usageInDrive{"usageInDrive"};
    static inline const Attr<LongInt> usageInDriveTrash{"usageInDriveTrash"};
};

struct AboutRes : cloud::Resource {
    ORVANE_RESOURCE(AboutRes)
    static inline const Attr<UserRes> user{"user"};
    static inline const Attr<StorageQuotaRes> storageQuota{"storageQuota"};
};

struct FileRes : cloud::Resource {
    ORVANE_RESOURCE(FileRes)
    static inline const Attr<Field<std::string>> id{"id"};
    static inline const Attr<Field<std::string>> name{"name"};
    static inline const Attr<Field<std::string>> mimeType{"mimeType"};
    static inline const Attr<CloudTime> createdTime{"createdTime"};
    static inline const Attr<CloudTime> modifiedTime{"modifiedTime", program_start_time()};
    static inline const Attr<CloudTime> modifiedByMeTime{"modifiedByMeTime"};
    static inline const Attr<CloudTime> viewedByMeTime{"viewedByMeTime"};
    static inline const Attr<CloudTime> sharedWithMeTime{"sharedWithMeTime"};
    static inline const Attr<LongInt> size{"size"};
    static inline const Attr<LongInt> quotaBytesUsed{"quotaBytesUsed"};
    static inline const Attr<List<Field<std::string>>> parents{"parents",
                                                               std::vector<std::string>{}};
    static inline const Attr<Field<std::string>> md5Checksum{"md5Checksum"};
    static inline const Attr<Field<Properties>> appProperties{"appProperties"};
    static inline const Attr<Field<bool>> shared{"shared"};
    static inline const Attr<Field<bool>> ownedByMe{"ownedByMe"};
    static inline const Attr<Field<std::string>> driveId{"driveId"};
    static inline const Attr<Field<bool>> trashed{"trashed"};
    static inline const Attr<Field<bool>> starred{"starred"};
    static inline const Attr<Field<std::string>> thumbnailLink{"thumbnailLink"};
    static inline const Attr<JSONObject> exportLinks{"exportLinks"};

    bool is_folder() const { return get(mimeType) == std::string(FOLDER_MIMETYPE); }
};

struct FileListRes : cloud::Resource {
    ORVANE_RESOURCE(FileListRes)
    static inline const Attr<Field<std::string>> nextPageToken{"nextPageToken"};
    static inline const Attr<List<FileRes>> files{"files", std::vector<FileRes>{}};
};

struct TeamDriveRes : cloud::Resource {
    ORVANE_RESOURCE(TeamDriveRes)
    static inline const Attr<Field<std::string>> id{"id"};
    static inline const Attr<Field<std::string>> name{"name"};
    static inline const Attr<CloudTime> createdTime{"createdTime"};
};

struct TeamDriveListRes : cloud::Resource {
    ORVANE_RESOURCE(TeamDriveListRes)
    static inline const Attr<Field<std::string>> nextPageToken{"nextPageToken"};
    static inline const Attr<List<TeamDriveRes>> drives{"drives", std::vector<TeamDriveRes>{}};
};

struct ChangeRes : cloud::Resource {
    ORVANE_RESOURCE(ChangeRes)
    static inline const Attr<Field<std::string>> changeType{"changeType"};
    static inline const Attr<Field<bool>> removed{"removed", false};
    static inline const Attr<Field<std::string>> fileId{"fileId"};
    static inline const Attr<Field<std::string>> driveId{"driveId"};
    static inline const Attr<FileRes> file{"file"};
    static inline const Attr<TeamDriveRes> drive{"drive"};
};

struct ChangeListRes : cloud::Resource {
    ORVANE_RESOURCE(ChangeListRes)
    static inline const Attr<Field<std::string>> nextPageToken{"nextPageToken"};
    static inline const Attr<Field<std::string>> newStartPageToken{"newStartPageToken"};
    static inline const Attr<List<ChangeRes>> changes{"changes", std::vector<ChangeRes>{}};
};

struct RevisionRes : cloud::Resource {
    ORVANE_RESOURCE(RevisionRes)
    static inline const Attr<Field<std::string>> id{"id"};
    static inline const Attr<CloudTime> modifiedTime{"modifiedTime", program_start_time()};
};

struct PermissionDetailRes : cloud::Resource {
    ORVANE_RESOURCE(PermissionDetailRes)
    static inline const Attr<Field<std::string>> permissionType{"permissionType"};
    static inline const Attr<Field<std::string>> role{"role"};
    static inline const Attr<Field<bool>> inherited{"inherited"};
};

struct PermissionRes : cloud::Resource {
    ORVANE_RESOURCE(PermissionRes)
    static inline const Attr<Field<std::string>> id{"id"};
    static inline const Attr<Field<std::string>> type{"type"};
    static inline const Attr<Field<bool>> allowFileDiscovery{"allowFileDiscovery"};
    static inline const Attr<Field<std::string>> role{"role"};
    static inline const Attr<Field<std::string>> emailAddress{"emailAddress"};
    static inline const Attr<Field<std::string>> domain{"domain"};
    static inline const Attr<Field<std::string>> displayName{"displayName"};
    static inline const Attr<Field<std::string>> photoLink{"photoLink"};
    static inline const Attr<CloudTime> expirationTime{"expirationTime"};
    static inline const Attr<List<PermissionDetailRes>> permissionDetails{"permissionDetails"};
};

struct PermissionListRes : cloud::Resource {
    ORVANE_RESOURCE(PermissionListRes)
    static inline const Attr<Field<std::string>> etag{"etag"};
    static inline const Attr<Field<std::string>> nextPageToken{"nextPageToken"};
    static inline const Attr<List<PermissionRes>> permissions{"permissions",
                                                              std::vector<PermissionRes>{}};
};

// Reading a permission: its role and its visibility (a link-only "anyone" or "domain" permission
// is ANYONE_LINK or DOMAIN_LINK; users and groups are PRIVATE).
api::gdshareapi::Role permission_role(const PermissionRes& p);
api::gdshareapi::VisibilityType permission_visibility(const PermissionRes& p);
// True when any of its details says it comes from a folder above.
bool permission_inherited(const PermissionRes& p);

// Writing: the role as Drive spells it, and the type with its allowFileDiscovery.
std::string role_to_api(api::gdshareapi::Role role);
struct ApiPermissionType {
    std::string type;
    std::optional<bool> allow_file_discovery;  // not sent for users and groups
};
ApiPermissionType visibility_to_api(api::gdshareapi::VisibilityType type);

}  // namespace orvane::gd
