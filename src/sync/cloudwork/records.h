#pragma once
// What the cloud service hands out: node updates for its subscribers, the change-feed records
// (published on the syncer's hub and applied to the databases), upload sessions and the storage
// quota. Updates and changes are class families shared by pointer: one listing or one change
// batch travels as one list, and a consumer picks the classes it cares about with dynamic_cast.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "sync/cloud/errors.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_records.h"
#include "sync/framework/hub.h"
#include "utils/concealed.h"
#include "utils/record.h"

namespace orvane::sync::cloudwork {

// ---- updates for subscribers of the service ----

struct Update {
    virtual ~Update() = default;
    // The node the update concerns; absent only for BaseSetupError.
    std::optional<CloudNodeChoice> cl_node_choice;
};

// A known node's cloud resource was seen again, maybe changed.
struct NodeUpdate : Update {
    CloudResource cl_res;
};

// A node was made for a newly seen child.
struct NodeAdd : NodeUpdate {};

// The node no longer belongs under its parent.
struct NodeRemove : Update {
    std::string cause;
};

// The children of this folder were listed anew.
struct ChildrenRefresh : Update {};

// Listing this folder failed with a server error.
struct ChildrenRefreshError : Update {
    std::shared_ptr<const cloud::Error> error;
};

// Setting up the service failed.
struct BaseSetupError : Update {
    std::shared_ptr<const cloud::Error> error;
};

using UpdatePtr = std::shared_ptr<const Update>;

// An update of class U about the node (none only for BaseSetupError).
template <class U>
std::shared_ptr<U> make_update(std::optional<CloudNodeChoice> choice) {
    auto update = std::make_shared<U>();
    update->cl_node_choice = std::move(choice);
    return update;
}

inline std::shared_ptr<NodeRemove> node_remove(CloudNodeChoice choice, const std::string& cause) {
    auto update = make_update<NodeRemove>(std::move(choice));
    update->cause = cause;
    return update;
}

// The cloud ids of the special tops that hold other users' items.
inline const std::string SHARED_CL_ID{to_text(SpecialCloudID::SHARED)};
inline const std::string TEAM_CL_ID{to_text(SpecialCloudID::TEAM)};

// One listing's or one change batch's updates, published at once on the service's hub.
struct Updates : HubRecord {
    std::vector<UpdatePtr> updates;
};

// ---- the change feed ----

struct Change {
    virtual ~Change() = default;
};

// An item was created or changed. `old_full_cl_res` is what the live database held before,
// filled in just before publication.
struct ResourceChange : Change {
    FullCloudResource full_cl_res;
    std::optional<FullCloudResource> old_full_cl_res;
};

struct ResourceDelete : Change {
    std::string cl_id;
    std::optional<db::Json> props;  // provider extras about the deletion
    std::optional<FullCloudResource> old_full_cl_res;
};

using ChangePtr = std::shared_ptr<Change>;

// The unit published on the syncer's hub for the activity feed and the sync works.
struct Changes : HubRecord {
    std::vector<std::shared_ptr<const Change>> changes;
};

// One page of a provider's change feed.
struct ChangeSet {
    std::vector<ChangePtr> changes;
    std::string new_change_token;
    bool has_next = false;         // more pages follow at once
    bool resync_required = false;  // the token is no longer usable: rescan the top
};

// ---- uploads and quota ----

struct UploadSession {
    ConcealedStr upload_uri;     // grants write access on its own: never logged
    double expiration_time = 0;  // seconds since the epoch
    std::int64_t fs_size = 0;
    double fs_mtime = 0;
    std::optional<std::string> mode;
    // A session for a new file has parent and name; one for a new version has the cloud id.
    std::optional<std::string> parent_id;
    std::optional<std::string> name;
    std::optional<std::string> cl_id;

    bool has_expired(double now_unix) const { return expiration_time <= now_unix; }
    bool has_expired() const;
    bool operator==(const UploadSession&) const = default;
};
ORVANE_RECORD(UploadSession, upload_uri, expiration_time, fs_size, fs_mtime, mode, parent_id, name,
              cl_id)

struct StorageInfo {
    std::int64_t used_bytes = 0;
    std::optional<std::int64_t> limit_bytes;  // none: unlimited
    bool operator==(const StorageInfo&) const = default;
};
ORVANE_RECORD(StorageInfo, used_bytes, limit_bytes)

}  // namespace orvane::sync::cloudwork
