#pragma once
// The selective-sync tree API: one account's cloud tree with the user's pending sync choices.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/apibase.h"
#include "api/api_function.h"
#include "api/shellapi.h"
#include "async/task.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::treeapi {

ORVANE_STRING_ENUM(NodeType, REGULAR, FOLDER, ROOT)
ORVANE_STRING_ENUM(SyncOption, SYNC, PARTIAL, UNSYNC, UPLOAD, DOWNLOAD, UNDOWNLOAD)
ORVANE_STRING_ENUM(SyncMode, TWO_WAY, UPLOAD_ONLY, DOWNLOAD_ONLY)
ORVANE_STRING_ENUM(NodeAction, CREATE_FILE, ONE_WAY_SYNC, TWO_WAY_SYNC, UNSYNC, SHARE, GET_LINK,
                   OPEN_LOCAL, OPEN_CLOUD, CHANGE_LOCATION, DEFAULT, MOUNT_SHARED_FOLDER,
                   UNMOUNT_SHARED_FOLDER, REMOVE_SHARED_FOLDER, UNSHARE_SHARED_FOLDER,
                   ADD_TO_STARRED, ADDING_TO_STARRED, REMOVE_FROM_STARRED, REMOVING_FROM_STARRED)
ORVANE_STRING_ENUM(TreeId, MAIN, SHARED, TEAM)
ORVANE_STRING_ENUM(SelSyncStatus, WILL_UNSYNC, WILL_SYNC_ONLY, WILL_CHANGE_SETTINGS_ONLY, NO_CHANGES)
ORVANE_STRING_ENUM(SaveFlag, UNSYNC_IN_BASE, UNSYNC_EXT, UNSYNC_IN_EXT)

struct Node {
    int64_t id = 0;
    NodeType type = NodeType::REGULAR;
    std::string title;
    SyncOption curr_sync_option = SyncOption::UNSYNC;  // the saved choice
    SyncOption sync_option = SyncOption::UNSYNC;       // with pending changes
    bool is_external = false;
    std::optional<std::string> sync_path;
    bool is_loading = false;
    std::vector<int64_t> children_ids;
    shellapi::Status sync_status = shellapi::Status::UNKNOWN;
    bool operator==(const Node&) const = default;
};
ORVANE_RECORD(Node, id, type, title, curr_sync_option, sync_option, is_external, sync_path,
              is_loading, children_ids, sync_status)

// link_sharing and share_info are the cloud's share records, awaiting the sharing feature: JSON
// until then.
struct ItemNode : Node {
    int64_t parent_id = 0;
    int64_t size = 0;
    std::string mime_type;
    std::string icon_url;
    int64_t transferred_bytes = 0;
    bool is_open = false;
    std::vector<NodeAction> actions;
    Json link_sharing;
    Json share_info;
    bool to_restore = false;
    bool can_add_children = true;
    std::optional<bool> starred;
    bool operator==(const ItemNode&) const = default;
};
ORVANE_RECORD_EXTENDS(ItemNode, Node, parent_id, size, mime_type, icon_url, transferred_bytes,
                      is_open, actions, link_sharing, share_info, to_restore, can_add_children,
                      starred)

struct RootNode : Node {
    bool auto_sync_partial = false;
    SelSyncStatus selsync_status = SelSyncStatus::NO_CHANGES;
    bool download_new_children = true;
    bool has_to_restore = false;
    Json error;  // the API error record, or null
    bool operator==(const RootNode&) const = default;
};
ORVANE_RECORD_EXTENDS(RootNode, Node, auto_sync_partial, selsync_status, download_new_children,
                      has_to_restore, error)

struct TreeUpdate {
    std::vector<Node> add;
    std::vector<Json> update;  // partial records: "id" and any subset of node fields
    std::vector<int64_t> remove;
    bool operator==(const TreeUpdate&) const = default;
};
ORVANE_RECORD(TreeUpdate, add, update, remove)

// What get_nodes returns: the root's loaded children, then the root.
struct TreeNodes {
    std::vector<ItemNode> items;
    RootNode root;
    bool operator==(const TreeNodes&) const = default;
};
ORVANE_RECORD(TreeNodes, items, root)

struct InvalidPathError : Error {
    std::string path;
    bool operator==(const InvalidPathError&) const = default;
};
ORVANE_RECORD_EXTENDS(InvalidPathError, Error, path)

struct OverlappingPathError : InvalidPathError {
    bool operator==(const OverlappingPathError&) const = default;
};
ORVANE_RECORD_EXTENDS(OverlappingPathError, InvalidPathError)

struct ServerError : Error {
    bool operator==(const ServerError&) const = default;
};
ORVANE_RECORD_EXTENDS(ServerError, Error)

// One open tree; every operation runs on the core loop. The operations the command line and
// the pages use today; the rest of the tree's operations arrive with the tree itself.
class Tree {
public:
    virtual ~Tree() = default;
    virtual async::Task<TreeNodes> get_nodes() = 0;
    virtual async::Task<std::vector<TreeUpdate>> get_updates() = 0;
    virtual async::Task<std::vector<ItemNode>> browse(int64_t parent_id, bool wait_for_children) = 0;
    virtual async::Task<void> unbrowse(int64_t parent_id) = 0;
    virtual async::Task<void> set_sync_option(int64_t node_id, SyncOption option) = 0;
    virtual async::Task<bool> get_download_new_root_children() = 0;
    virtual async::Task<void> set_download_new_root_children(bool value) = 0;
    virtual async::Task<bool> get_auto_sync_partial() = 0;
    virtual async::Task<void> set_auto_sync_partial(bool value) = 0;
    virtual async::Task<SelSyncStatus> get_selsync_status() = 0;
    virtual async::Task<std::map<SaveFlag, bool>> get_save_flags() = 0;
    virtual async::Task<void> save_sync_options() = 0;
    virtual async::Task<void> reset_sync_options() = 0;
    virtual async::Task<void> do_action(int64_t node_id, NodeAction action) = 0;
    // Raises InvalidPathError (or a subclass) for a location that cannot be the base folder.
    virtual async::Task<void> set_base_path(std::string new_location) = 0;
    virtual async::Task<void> sync_to_location(int64_t node_id, std::string location, bool merge,
                                               SyncMode mode) = 0;
    // Raises OverlappingPathError when the path lies inside a synced base folder.
    virtual async::Task<void> check_overlapping_path(std::string path) = 0;
    virtual async::Task<void> close() = 0;
};

// account id, tree id → a new tree of that account.
inline ApiFunction<std::shared_ptr<Tree>(std::string, TreeId)> get_tree{"treeapi.get_tree"};

}  // namespace orvane::api::treeapi
