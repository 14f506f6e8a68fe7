#pragma once
// The live database: one SQLite file per account ("live/live-<cloud>-<account id>.db"). It caches
// the cloud side (every resource seen, with the provider's own JSON, its parents, when each folder
// was last listed, the change-feed tokens and per-item extras) and stores the account's acts, the
// durable log the activity feed writes and reads. Used on the core loop only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "sync/db/sync_records.h"

namespace orvane::sync {

// A cloud resource: the provider's JSON (unknown keys kept) plus the cloud item fields.
struct CloudResource : CloudItem {
    db::Json props = db::Json::object();

    ORVANE_AS(CloudItem)
    bool operator==(const CloudResource&) const = default;
};
ORVANE_RECORD(CloudResource, props, cl_id, cl_name, cl_type, cl_mtime, cl_size, cl_mime_type, cl_checksum)

struct FullCloudResource : CloudResource {
    std::vector<std::string> cl_parent_ids;

    ORVANE_AS(CloudResource)
    bool operator==(const FullCloudResource&) const = default;
};
ORVANE_RECORD(FullCloudResource, props, cl_id, cl_name, cl_type, cl_mtime, cl_size, cl_mime_type, cl_checksum,
              cl_parent_ids)

// Keys of cl_extras written by this layer's callers.
namespace CloudExtra {
inline constexpr std::string_view ACT_LAST_REV_MTIME = "act-last-rev-mtime";
inline constexpr std::string_view LAST_SYNCED_REV_MTIME = "last-synced-rev-mtime";
inline constexpr std::string_view PATH = "path";
inline constexpr std::string_view SHARING_LINK = "sharing_link";
inline constexpr std::string_view SHARE_STATE = "share_state";
inline constexpr std::string_view RESYNC_PREFIX = "resync-";
}  // namespace CloudExtra

// Stored as acts.act_type.
enum class ActType : std::int64_t {
    DOWNLOAD = 1,
    UPLOAD = 2,
    ADD = 3,
    RENAME = 4,
    MOVE = 5,
    EDIT = 6,
    DELETE = 7,
    INCOMING_SHARE = 8,
    OUTGOING_SHARE = 9,
    INCOMING_CHANGE_PERMISSION = 10,
    OUTGOING_CHANGE_PERMISSION = 11,
    INCOMING_UNSHARE = 12,
    OUTGOING_UNSHARE = 13,
    IGNORE = 14,
    UNSYNC = 15,
    INCOMING_SHARED_DRIVE = 16,
    INCOMING_SHARED_DRIVE_CHANGE_PERMISSION = 17,
    INCOMING_SHARED_DRIVE_UNSHARE = 18,
    CHANGE_LINK_SHARING_SETTINGS = 19,
    REMOVE_LINK_SHARING_SETTINGS = 20,
    LOCAL_EDIT_CLOUD_EDIT_CONFLICT = 21,
    LOCAL_EDIT_CLOUD_DELETE_CONFLICT = 22,
    LOCAL_DELETE_CLOUD_EDIT_CONFLICT = 23,
};

// Stored as act_parts.part_key.
enum class PartKey : std::int64_t {
    CLOUD_ID = 1,
    MIME_TYPE = 2,
    FILENAME = 3,
    OLD_FILENAME = 4,
    LOCAL_PATH = 5,
    OLD_LOCAL_PATH = 6,
    CLOUD_PATH = 7,
    OLD_CLOUD_PATH = 8,
    ROLE = 9,
    USER_NAME = 10,
    USER_EMAIL = 11,
    USER_ID = 12,
    LINK_SHARING_TYPE = 13,
    LINK_SHARING_DOMAIN = 14,
    LINK_SHARING_DOMAIN_NAME = 15,
    CONFLICT_CAUSE = 16,
    CONFLICT_RESOLUTION_MODE = 17,
    CONFLICT_RESOLUTION_OPTION = 18,
    EXPORT_OPTION = 19,
};

// One stored act: its parts are only those that were set. The act classes of the activity feed
// are built from this by their type.
struct StoredAct {
    std::optional<std::int64_t> id;  // set once stored
    ActType act_type = ActType::ADD;
    double generated_at = 0;
    std::optional<double> did_at;
    std::map<PartKey, std::string> parts;

    bool operator==(const StoredAct&) const = default;
};
ORVANE_RECORD(StoredAct, id, act_type, generated_at, did_at, parts)

class LiveDB : public db::SqliteDB {
public:
    static constexpr int SCHEMA_VERSION = 4;

    static inline const db::BasicTable cl_resources{
        "cl_resources",
        {"props JSON NOT NULL", "cl_id TEXT NOT NULL", "cl_name TEXT NOT NULL", "cl_type TEXT NOT NULL",
         "cl_mtime REAL NOT NULL", "cl_size INTEGER", "cl_mime_type TEXT", "cl_checksum TEXT"},
        {"PRIMARY KEY (cl_id)"}};
    static inline const db::BasicTable cl_parents{
        "cl_parents",
        {"cl_id TEXT NOT NULL REFERENCES cl_resources(cl_id) ON DELETE CASCADE", "parent_id TEXT NOT NULL"},
        {"PRIMARY KEY (cl_id, parent_id)"},
        {"parent_id"}};
    static inline const db::BasicTable cl_refreshes{
        "cl_refreshes", {"parent_id TEXT NOT NULL", "refresh_time REAL NOT NULL"}, {"PRIMARY KEY (parent_id)"}};
    static inline const db::BasicTable cl_change_tokens{
        "cl_change_tokens", {"top_id TEXT NOT NULL", "change_token TEXT NOT NULL"}, {"PRIMARY KEY (top_id)"}};
    static inline const db::BasicTable cl_extras{
        "cl_extras",
        {"cl_id TEXT NOT NULL REFERENCES cl_resources(cl_id) ON DELETE CASCADE", "key TEXT NOT NULL",
         "value JSON NOT NULL"},
        {"PRIMARY KEY (cl_id, key)"}};
    static inline const db::BasicTable acts{
        "acts",
        {"id INTEGER PRIMARY KEY AUTOINCREMENT", "act_type INTEGER NOT NULL", "generated_at REAL NOT NULL",
         "did_at REAL"}};
    static inline const db::BasicTable act_parts{
        "act_parts",
        {"id INTEGER NOT NULL", "part_key INTEGER NOT NULL", "part_content TEXT"},
        {"PRIMARY KEY (id, part_key)"},
        {"part_content"}};

    static const db::DBClass CLASS;

    explicit LiveDB(std::string path, db::Options options = {});

    using SqliteDB::get_schema;
    db::Schema get_schema(int version) const override;

    // ---- resources ----
    // Stores the resource (keeping its extras) and makes its parent links exactly these.
    void save_resource(const FullCloudResource& resource);
    // The listing of `parent_id` made after noting `last_rowid` (get_max_children_rowid): replaces
    // the links up to that row with the listed resources and records the listing time. Links
    // added meanwhile by the change feed survive; their resources that the listing lacked are
    // returned.
    std::vector<CloudResource> save_children(std::string_view parent_id, const std::vector<CloudResource>& resources,
                                             double refresh_time, std::int64_t last_rowid);
    // Removes the resource with its links, extras and listing time.
    void delete_resource(std::string_view cl_id);
    std::optional<CloudResource> get_resource(std::string_view cl_id,
                                              std::optional<std::string_view> parent_id = std::nullopt);
    std::optional<FullCloudResource> get_full_resource(std::string_view cl_id);
    bool has_resource(std::string_view cl_id);
    // None when the folder was never listed; its linked resources otherwise.
    std::optional<std::vector<CloudResource>> get_children(std::string_view parent_id);
    // The same children without their provider JSON, which is left unparsed: for comparing.
    std::optional<std::vector<CloudItem>> get_child_items(std::string_view parent_id);
    std::optional<CloudResource> get_child_with_name(std::string_view parent_id, std::string_view name);
    std::int64_t get_max_children_rowid(std::string_view parent_id);

    // ---- listing times ----
    std::optional<double> get_refresh_time(std::string_view parent_id);
    void delete_cl_refreshes_entry(std::string_view parent_id);
    // Some folder id starting with `prefix` whose last listing is older than `older_than`.
    std::optional<std::string> get_stale_refreshed_id(std::string_view prefix, double older_than);
    std::optional<double> get_resync_time(std::string_view top_id);
    void set_resync_time(std::string_view top_id, double time);
    void clear_resync_time(std::string_view top_id);

    // ---- change feed ----
    std::optional<std::string> get_change_token(std::string_view top_id);
    void set_change_token(std::string_view top_id, std::string_view token);

    // ---- extras ----
    std::optional<db::Json> get_cl_extras(std::string_view cl_id, std::string_view key);
    void set_cl_extras(std::string_view cl_id, std::string_view key, const db::Json& value);
    void delete_cl_extras(std::string_view cl_id, std::string_view key);

    // ---- acts ----
    std::int64_t add_act(const StoredAct& act);
    // The newest acts with an id below `last_id` (all when none), of the given types (any when
    // empty), newest first.
    std::vector<StoredAct> get_acts(std::int64_t limit, std::optional<std::int64_t> last_id,
                                    const std::vector<ActType>& act_types);
    std::optional<StoredAct> get_act(std::int64_t id);
    // Whether any act names this cloud id.
    bool has_act(std::string_view cl_id);

    // transfers
    // A resumable upload's session, kept as an extra of the resource it hangs on (the parent
    // folder of a new file, the file of a new version) so that a restart continues it. Stored
    // only while the database holds that resource: false otherwise.
    bool save_upload_session(std::string_view cl_id, std::string_view key, const db::Json& session);
    std::optional<db::Json> get_upload_session(std::string_view cl_id, std::string_view key);
    void delete_upload_session(std::string_view cl_id, std::string_view key);

private:
    void upsert_resource(const CloudResource& resource);
    std::map<PartKey, std::string> get_parts(std::int64_t id);
};

class LiveDBInstaller : public db::Installer<LiveDB> {
public:
    explicit LiveDBInstaller(std::string path) : Installer(std::move(path)) {}

protected:
    int min_schema_version() const override { return 1; }
    db::Migrations migrations() override;

private:
    int _from_1();
    int _from_2();
    int _from_3();
};

}  // namespace orvane::sync
