#pragma once
// The Drive side of one account: files (My Drive, shared drives, items shared with the user),
// revisions, permissions, change logs and resumable upload sessions.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "fakecloud/core/blobs.h"
#include "fakecloud/core/http.h"
#include "fakecloud/core/state.h"

namespace orvane::fakecloud::gd {

inline constexpr const char* FOLDER_MIME = "application/vnd.google-apps.folder";
inline constexpr const char* NATIVE_PREFIX = "application/vnd.google-apps.";

inline bool is_native(const std::string& mime) { return mime.rfind(NATIVE_PREFIX, 0) == 0; }

struct Revision {
    std::string id;
    TimePoint modified;
    BlobPtr blob;
    std::string mime_type;
    std::string original_filename;
    std::string modifier_email;
    bool keep_forever = false;
};

struct Permission {
    std::string id;
    std::string type;  // user, group, domain, anyone
    std::string role;  // owner, organizer, fileOrganizer, writer, commenter, reader
    std::string email;
    std::string domain;
    std::string display_name;
    bool allow_file_discovery = false;
};

struct File {
    std::uint64_t seq = 0;  // creation order: the stable listing order
    std::string id;
    std::string name;
    std::string mime_type;
    std::string description;
    std::vector<std::string> parents;
    std::string drive_id;  // the shared drive holding it, empty in My Drive
    bool trashed = false;
    bool explicitly_trashed = false;
    bool starred = false;
    TimePoint created;
    TimePoint modified;
    TimePoint modified_by_me;
    std::optional<TimePoint> viewed_by_me;
    std::optional<TimePoint> shared_with_me;  // set on items another user shared with this one
    std::optional<TimePoint> trashed_time;
    std::string owner_email;
    std::string owner_name;
    std::string last_modifier_email;
    BlobPtr blob;  // binary content; for a Google-native document, the text its exports carry
    std::vector<Revision> revisions;
    std::uint64_t next_revision = 1;
    std::vector<Permission> permissions;
    std::uint64_t permissions_etag = 1;
    Json app_properties = Json::object();
    Json properties = Json::object();
    bool writers_can_share = true;
    bool copy_requires_writer = false;
    std::int64_t version = 1;
    std::string original_filename;

    bool is_folder() const { return mime_type == FOLDER_MIME; }
};

// One change log: My Drive's or a shared drive's. A page token is a position in it. Listing shows
// each changed item once, in the state it has now, at its latest position.
struct ChangeLog {
    struct Entry {
        std::uint64_t pos = 0;
        std::string id;       // file id, or drive id for a drive change
        bool drive = false;   // a change to the shared drive itself
        std::string drive_id; // the shared drive a file change belongs to
        TimePoint time;
    };
    std::vector<Entry> entries;  // entries[i].pos == i + 1
    std::unordered_map<std::string, std::uint64_t> latest;  // "f:<id>" / "d:<id>" → pos

    std::uint64_t next_pos() const { return entries.size() + 1; }
    void add(const std::string& id, bool drive, const std::string& drive_id, TimePoint time) {
        Entry e{next_pos(), id, drive, drive_id, time};
        latest[(drive ? "d:" : "f:") + id] = e.pos;
        entries.push_back(std::move(e));
    }
    bool is_latest(const Entry& e) const {
        auto it = latest.find((e.drive ? "d:" : "f:") + e.id);
        return it != latest.end() && it->second == e.pos;
    }
};

struct SharedDrive {
    std::string id;
    std::string name;
    TimePoint created;
    bool hidden = false;
    bool deleted = false;
    ChangeLog log;
};

struct UploadSession {
    std::string id;
    std::string file_id;  // empty: creates a file
    Json metadata = Json::object();
    std::string content_type;
    std::int64_t declared_size = -1;  // X-Upload-Content-Length, -1 when not given
    std::string data;  // the bytes persisted so far
    TimePoint expires;
    std::string result_id;  // set once the upload completed
};

struct GdAccount : ProviderData {
    std::string root_id;
    // The application data folder ("appDataFolder"), made when first used: hidden, seen only
    // through the appDataFolder space.
    std::string appdata_id;
    std::string permission_id;
    std::unordered_map<std::string, File> files;
    std::map<std::uint64_t, std::string> order;  // seq → id
    std::unordered_map<std::string, std::set<std::uint64_t>> children;  // parent id → child seqs
    std::uint64_t next_seq = 1;
    ChangeLog log;
    std::map<std::string, SharedDrive> drives;
    std::map<std::string, UploadSession> uploads;
    std::int64_t quota_limit = 15LL * 1024 * 1024 * 1024;

    File* find(const std::string& id) {
        auto it = files.find(id);
        return it == files.end() ? nullptr : &it->second;
    }
    const File* find(const std::string& id) const {
        auto it = files.find(id);
        return it == files.end() ? nullptr : &it->second;
    }
    // The id an API request means: the aliases "root" and "appDataFolder" name the two roots.
    std::string resolve(const std::string& id) const {
        if (id == "root") return root_id;
        if (id == "appDataFolder") return appdata_id;
        return id;
    }
};

}  // namespace orvane::fakecloud::gd
