#pragma once
// The OneDrive side of one account: its drives (the user's own, drives of items shared with the
// user, SharePoint document libraries), each a tree of drive items with its own change log, and
// the upload sessions. Names are unique per folder without regard to letter case, as on OneDrive.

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

namespace orvane::fakecloud::od {

// ASCII lower case: Graph compares names and e-mail domains without regard to case.
std::string lower(std::string s);

struct OdPermission {
    std::string id;
    std::vector<std::string> roles;  // read, write, owner
    std::string email;               // invited user; empty for a link
    std::string link_type;           // view, edit, embed; empty for an invitation
    std::string link_scope;          // anonymous, organization, users
    std::string link_url;
};

struct Item {
    std::uint64_t seq = 0;
    std::string id;
    std::string name;
    std::string parent;  // empty for the root
    bool folder = false;
    bool deleted = false;
    BlobPtr blob;  // files only
    std::string mime_type;
    TimePoint created;
    TimePoint modified;
    TimePoint fs_created;   // fileSystemInfo: what the client said, else the server's times
    TimePoint fs_modified;
    std::int64_t version = 1;  // eTag/cTag counter
    std::string modifier_email;
    bool locked = false;   // checked out or open elsewhere: changes answer 423
    bool on_hold = false;  // retention hold: deletion is refused
    std::vector<OdPermission> permissions;
    std::string special;  // "approot" for the application's folder
};

struct Drive {
    std::string id;
    std::string type;  // personal, business, documentLibrary
    std::string name = "OneDrive";
    std::string owner_email;
    std::string owner_name;
    std::string owner_id;
    std::string root_id;
    std::string site_id;  // SharePoint libraries
    std::unordered_map<std::string, Item> items;
    // parent id → lower-case name → child id (live items only)
    std::unordered_map<std::string, std::map<std::string, std::string>> children;
    std::vector<std::string> log;       // log[i]: id of the item changed at position i + 1
    std::uint64_t resync_before = 0;    // delta tokens older than this position answer 410
    std::uint64_t next_number = 101;
    std::int64_t quota_total = 5LL * 1024 * 1024 * 1024;

    Item* find(const std::string& id) {
        auto it = items.find(id);
        return it == items.end() || it->second.deleted ? nullptr : &it->second;
    }
};

// A delta or listing page set frozen when its first page was asked for: ids in answer order;
// each later page shows the items as they are then.
struct DeltaSnapshot {
    std::string drive_id;
    std::vector<std::string> ids;
    std::uint64_t end_pos = 0;
    std::string scope_id;
};

struct UploadSession {
    std::string id;
    std::string account_id;
    std::string drive_id;
    std::string parent_id;
    std::string item_id;  // an existing item whose content is replaced; empty: a new item by name
    std::string name;
    std::string conflict = "replace";
    Json file_system_info;  // null when not given
    std::string data;
    std::int64_t total = -1;  // fixed by the first fragment
    TimePoint expires;
};

struct Site {
    std::string id;
    std::string name;
    std::string display_name;
    std::string drive_id;
};

struct OdAccount : ProviderData {
    bool business = false;
    std::string drive_id;  // the user's own drive
    std::map<std::string, Drive> drives;
    std::vector<std::pair<std::string, std::string>> shared_with_me;  // (drive, item) shared by others
    std::vector<Site> sites;
    std::map<std::string, DeltaSnapshot> snapshots;
    std::string organization_name = "Contoso";

    Drive* drive(const std::string& id) {
        auto it = drives.find(id);
        return it == drives.end() ? nullptr : &it->second;
    }
    Drive& main() { return drives.at(drive_id); }
};

}  // namespace orvane::fakecloud::od
