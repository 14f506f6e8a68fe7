#pragma once
// Tree: the model behind every view in which the user chooses what to sync. One open tree per
// account and base root (MAIN, SHARED, TEAM, BACKUP, STARRED), a work of the account's syncer
// that lives until close() or until the syncer stops. Every choice lives only in the tree's
// working table (TreeNodes) until save_sync_options writes it into the sync database and asks the
// supervisor to apply it; reset_sync_options forgets it.
//
// Views read the initial nodes (get_nodes), open folders (browse) and then poll get_updates,
// which hands out what happened in batches: cloud changes are gathered for up to a second, what
// a user's own operation changed is pushed at once.
//
// Each provider refines the tree (GDTree, ...) through the extension points at the end: the
// cloud attributes of an item, the default base folder name, the action list and its handlers,
// creating files and link sharing.
//
// Everything runs on the core loop; the working table is the tree's own and needs no lock.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/treeapi.h"
#include "async/batching_queue.h"
#include "async/sync_primitives.h"
#include "async/task.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_records.h"
#include "sync/features/tree_nodes.h"
#include "sync/framework/group_var.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class Supervisor;
class SyncDB;

namespace cloudwork {
class CloudService;
struct Updates;
}  // namespace cloudwork

// What the tree asks of the supervisor. The supervisor itself is wrapped by
// supervisor_for_tree(); a tree finds TREE_SUPERVISOR first, so a test can stand in for it.
class TreeSupervisor {
  public:
    virtual ~TreeSupervisor() = default;
    // Gives the base root a local half at the path (a pegged TOP) and watches it.
    virtual void setup_tree(std::int64_t root_node_id, const std::string& path,
                            bool download_new_children) = 0;
    // Moves the set-up base folder to a new path.
    virtual void move_tree(std::int64_t root_node_id, const std::string& new_path) = 0;
    virtual void apply_choices() = 0;
    virtual void sync_new_tree(std::int64_t parent_node_id, const std::string& path,
                               std::optional<SyncFlag> flags) = 0;
    virtual std::optional<std::string> get_live_path(std::int64_t node_id) = 0;
};
inline const GroupVar<TreeSupervisor> TREE_SUPERVISOR{"TREE_SUPERVISOR"};

std::shared_ptr<TreeSupervisor> supervisor_for_tree(std::shared_ptr<Supervisor> supervisor);

// The cloud attributes of an item node, from the provider.
struct ItemAttrs {
    std::string title;
    api::treeapi::NodeType type = api::treeapi::NodeType::REGULAR;
    std::int64_t size = 0;
    std::string mime_type;
    std::string icon_url;
    api::Json link_sharing;
    api::Json share_info;
    std::optional<bool> starred;
    bool can_add_children = true;
};

// Raised where the provider's tree has no such operation.
class TreeNotImplemented : public orvane::Error {
  public:
    using orvane::Error::Error;
};

// Checks a chosen folder against the base folders in use: inside one fails with "Chosen path is
// already being synced.", holding one with "Chosen path contains a syncing location."; "/", the
// home folder itself and system folders are refused. Raises the API's OverlappingPathError or
// InvalidPathError. `skip` is a base folder not to check against (the tree's own).
void check_sync_location(const std::string& path, const std::vector<std::string>& base_paths,
                         const std::string& home,
                         const std::optional<std::string>& skip = std::nullopt,
                         bool contained_too = true);

// "<home>/<app folder>/<e-mail made one safe name>/<base name>".
std::string default_base_path(const std::string& home, const std::string& app_folder_name,
                              const std::string& email, const std::string& base_name);

class Tree;

// A new tree of the account whose syncer (work group) is given; the provider's tree class is the
// one its group registered. The caller closes it.
std::shared_ptr<Tree> open_tree(WorkGroup& syncer, std::int64_t tree_id,
                                std::string app_folder_name);

class Tree : public Work, public api::treeapi::Tree {
  public:
    ORVANE_WORK_TEMPLATE(Tree)
    struct Fields {
        std::int64_t tree_id = -1;
        // The folder under the home folder that holds every account's default base folders:
        // the application name with its profile suffix.
        std::string app_folder_name;
        // None: the user's home folder ($HOME).
        std::optional<std::string> home;
        ORVANE_RECORD_IN(Fields, tree_id, app_folder_name, home)
    };
    explicit Tree(const Fields& fields);
    ~Tree() override;
    const Fields& f;

    Resiliency resiliency() const override { return Resiliency::NONE; }

    using NodeAction = api::treeapi::NodeAction;
    using SaveFlag = api::treeapi::SaveFlag;
    using SelSyncStatus = api::treeapi::SelSyncStatus;
    using ItemNode = api::treeapi::ItemNode;
    using TreeUpdate = api::treeapi::TreeUpdate;

    static constexpr double UPDATE_WINDOW = 1.0;
    // Saving gives the loop back after this long, so a huge tree never stalls it.
    static constexpr double SAVE_STEP_SECONDS = 0.01;

    // ---- the tree API ----
    async::Task<api::treeapi::TreeNodes> get_nodes() override;
    async::Task<std::vector<TreeUpdate>> get_updates() override;
    async::Task<std::vector<ItemNode>> browse(std::int64_t parent_id,
                                              bool wait_for_children) override;
    async::Task<void> unbrowse(std::int64_t parent_id) override;
    async::Task<void> set_sync_option(std::int64_t node_id, SyncOption option) override;
    async::Task<bool> get_download_new_root_children() override;
    async::Task<void> set_download_new_root_children(bool value) override;
    async::Task<bool> get_auto_sync_partial() override;
    async::Task<void> set_auto_sync_partial(bool value) override;
    async::Task<SelSyncStatus> get_selsync_status() override;
    async::Task<std::map<SaveFlag, bool>> get_save_flags() override;
    async::Task<void> save_sync_options() override;
    async::Task<void> reset_sync_options() override;
    async::Task<void> do_action(std::int64_t node_id, NodeAction action) override;
    async::Task<void> set_base_path(std::string new_location) override;
    async::Task<void> sync_to_location(std::int64_t node_id, std::string location, bool merge,
                                       SyncMode mode) override;
    async::Task<void> check_overlapping_path(std::string path) override;
    async::Task<void> close() override;

    // ---- further operations of the tree ----
    async::Task<void> sync_to_location_without_mode(std::int64_t node_id, std::string location,
                                                    bool merge);
    async::Task<void> sync_from_location(std::int64_t parent_id, std::string location,
                                         SyncMode mode);
    async::Task<void> set_restore_option(std::int64_t node_id, bool to_restore);
    async::Task<void> reset_restore_options();
    // "TWO_WAY", "ONE_WAY" or none: how the root's own option is shown.
    void set_css_mode(std::optional<std::string> mode) { css_mode_ = std::move(mode); }
    // Opens the folder chooser at the pending base folder (created first, remembered as
    // placeholders) and takes the chosen folder as the new base folder.
    async::Task<void> choose_base_path(std::string title);
    // Waits at most `timeout` seconds for the folder's children to be listed; true when they were.
    async::Task<bool> wait_for_children(std::int64_t parent_id, double timeout);
    virtual async::Task<api::Json> get_link_sharing_info(std::int64_t node_id);
    virtual async::Task<void> create_file(std::int64_t parent_id, std::string type,
                                          std::string name);

    // ---- for tests and diagnostics ----
    const std::string& base_path() const { return new_base_path_; }
    const std::vector<std::string>& placeholders() const { return placeholders_; }
    TreeNodes& nodes() { return *nodes_; }
    // Removes the empty placeholder folders, newest first.
    void cleanup_placeholders();

  protected:
    async::Task<void> _do() override;

    // ---- extension points ----
    virtual ItemAttrs item_attrs(const CloudNodeChoice& choice, const CloudResource& resource);
    // The default base folder name of this tree's root; none where the cloud defines none.
    virtual std::optional<std::string> default_base_name() const = 0;
    virtual std::string root_title() const;
    virtual std::vector<NodeAction> node_actions(std::int64_t node_id, SyncOption option,
                                                 const std::optional<CloudNodeChoice>& choice);
    // A provider's further actions; false when it has no handler for the action.
    virtual async::Task<bool> do_provider_action(std::int64_t node_id, NodeAction action);

    std::shared_ptr<SyncDB> sync_db() const;
    api::shellapi::Status shell_status(std::int64_t node_id) const;
    std::shared_ptr<cloudwork::CloudService> cloud() const;
    std::shared_ptr<TreeSupervisor> supervisor() const;

  private:
    using Handler = async::Task<void> (*)(std::shared_ptr<Tree> self, std::int64_t node_id);
    static const std::map<NodeAction, Handler>& action_handlers();
    static async::Task<void> act_one_way(std::shared_ptr<Tree> self, std::int64_t node_id);
    static async::Task<void> act_two_way(std::shared_ptr<Tree> self, std::int64_t node_id);
    static async::Task<void> act_unsync(std::shared_ptr<Tree> self, std::int64_t node_id);
    static async::Task<void> act_share(std::shared_ptr<Tree> self, std::int64_t node_id);
    static async::Task<void> act_open_local(std::shared_ptr<Tree> self, std::int64_t node_id);
    static async::Task<void> act_open_cloud(std::shared_ptr<Tree> self, std::int64_t node_id);
    static async::Task<void> act_default(std::shared_ptr<Tree> self, std::int64_t node_id);
    static async::Task<void> act_change_location(std::shared_ptr<Tree> self, std::int64_t node_id);

    std::shared_ptr<Tree> self();
    std::string home() const;
    bool is_backup_tree() const;
    std::optional<ItemNode> build_item(const CloudNodeChoice& choice,
                                       const CloudResource& resource);
    std::vector<ItemNode> read_children(std::int64_t parent_id, bool* loaded);
    SyncOption root_option();
    SelSyncStatus selsync_status_now();
    api::Json root_update(bool with_path);
    api::Json node_update(std::int64_t node_id);
    std::optional<std::string> location_of(const CloudNodeChoice& choice);
    void push(TreeUpdate update, bool at_once);
    void push_changes(const std::vector<ChangedChoice>& changed);
    std::vector<std::string> other_base_paths(bool skip_own);
    std::string target_path_for(std::int64_t node_id, const std::string& location, bool merge);
    async::Task<void> do_sync_to_location(std::int64_t node_id, std::string location, bool merge,
                                          std::optional<SyncMode> mode);
    void make_base_folder();
    void handle_cloud_updates(const cloudwork::Updates& updates);
    static async::Task<void> follow_cloud(std::shared_ptr<Tree> self);
    static async::Task<void> follow_status(std::shared_ptr<Tree> self);
    // Reads the node's saved choice again after the sync worked on it, and pushes (batched) what
    // the views show of it. With `subtree`, its shown descendants too.
    void refresh_status(std::int64_t node_id, bool subtree);

    std::unique_ptr<TreeNodes> nodes_;
    async::BatchingQueue<TreeUpdate> updates_{UPDATE_WINDOW};
    std::map<std::int64_t, std::shared_ptr<async::Event>> children_loaded_;
    std::optional<std::string> css_mode_;
    bool opened_ = false;
    bool closed_ = false;
    bool saving_ = false;  // a save holds the sync database's transaction open across its steps
    std::string current_base_path_;
    std::string new_base_path_;
    bool current_download_new_children_ = true;
    bool new_download_new_children_ = true;
    bool current_auto_sync_partial_ = true;
    bool new_auto_sync_partial_ = true;
    std::vector<std::string> placeholders_;
};

}  // namespace orvane::sync
