#pragma once
// Supervisor: the root of all activity of one account's syncer. A node work that owns the
// account's services, creates on demand one changer work per synced item that has something to
// do, limits concurrent file and folder work (12 file slots; 12 folder slots per depth), tracks
// local deletions and moves in flight, knows where every synced item lives on disk, applies the
// ignore rules, and pauses or resumes whole trees when their root folder goes or comes back.
//
// Registry associations: `service_class` (services), `synced_id` (every changer work, any depth),
// `name`/`origin_path` (direct sub-works), `prompt_id` (its own prompts).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/sync_primitives.h"
#include "async/task.h"
#include "sync/db/sync_records.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/node_work.h"
#include "sync/engine/trackers.h"
#include "sync/features/sync_preferences.h"
#include "sync/ignore/ignore_rules.h"
#include "utils/errors.h"

namespace orvane::sync {

class SyncDB;
class FileSystem;
class ChangeSyncedDir;

// A path look-up that went round in circles (a damaged database) or was absurdly deep.
class EnginePathError : public orvane::Error {
  public:
    using orvane::Error::Error;
};

class Supervisor : public NodeWorkOf<Work>, public PreferencesReactions {
  public:
    struct Fields {};
    explicit Supervisor(Fields);

    static constexpr int file_access_limit = 12;
    static constexpr int dir_expansion_limit = 12;
    static constexpr int MAX_PATH_STEPS = 1000;

    bool is_supervisor() const override { return true; }

    // ---- services ----
    // Builds the service in the current group and registers it under its class.
    template <class S>
    std::shared_ptr<S> launch_service() {
        auto service = group().make<S>(typename S::Fields{});
        service->set_parent(shared_from_this());
        subs().add(service->task(), {{"service_class", service_key<S>()}});
        return service;
    }
    template <class S>
    std::shared_ptr<S> get_service() const {
        auto task = subs().get_by("service_class", service_key<S>());
        if (!task) return nullptr;
        return std::dynamic_pointer_cast<S>(Work::of_task(*task));
    }
    template <class S>
    void cancel_service() {
        if (auto task = subs().get_by("service_class", service_key<S>())) {
            task->cancel();
            group().add_cancelled_task(*task);
        }
    }

    // ---- changer works ----
    // The item's changer work, created with its ancestors' as needed; null when the node is not
    // a synced item or its tree is paused. Never suspends between look-up and registration.
    std::shared_ptr<ChangeSyncedItem> get_changer_work(std::int64_t node_id);
    std::shared_ptr<ChangeSyncedItem> find_changer_work(std::int64_t node_id) const;
    void finish_work(const ChangeSyncedItem& work);
    void cancel_syncing_works();
    async::Task<void> wait_to_idle();
    bool is_idle() const { return changers_.empty(); }
    std::size_t changer_work_count() const { return changers_.size(); }

    // ---- trees ----
    // Gives the cloud node a local half at `path` (a TOP, pegged) and watches it.
    void setup_tree(std::int64_t root_node_id, const std::string& path,
                    bool download_new_children = false);
    // Starts adding a local folder as a new root under the cloud folder.
    std::shared_ptr<Work> sync_new_tree(std::int64_t parent_node_id, const std::string& path,
                                        std::optional<SyncFlag> flags = std::nullopt);
    // The root folder was moved or renamed locally.
    std::shared_ptr<Work> move_tree(std::int64_t root_node_id, const std::string& old_path,
                                    const std::string& new_path);
    void pause_tree(const std::string& path, bool add_prompt = true);
    void resume_tree(const SyncedItem& root);
    void delete_tree(const std::string& path) { deleted_origins_.insert(path); }
    void discard_tree(const std::string& path) { deleted_origins_.erase(path); }
    const std::set<std::string>& get_deleted_origins() const { return deleted_origins_; }
    async::Task<void> check_synced_roots();
    // Cancels every work whose origin is the path, at any depth; returns how many.
    std::size_t cancel_origin_works(const std::string& path);

    // ---- selective sync ----
    void apply_choices();
    void apply_choices_for_children(NodeWork& parent, const std::vector<CloudNodeChoice>& choices);
    // Publishes SyncedItemStatusChanged for an external backed-up item.
    void emit_backup_status_changed_evt(std::int64_t node_id);
    std::vector<std::int64_t> get_paused_backup_root_node_ids();

    // ---- paths and rules ----
    std::optional<std::string> get_live_path(std::int64_t node_id);
    std::optional<std::string> get_cloud_path(std::int64_t node_id);
    // The deepest synced root holding the path, and the path relative to it ("" for the root).
    std::optional<std::pair<std::int64_t, std::string>> find_location(const std::string& path);
    std::optional<std::int64_t> get_synced_id(std::int64_t root_node_id,
                                              const std::string& relative_path);
    // The synced child of the folder with that local name; an item being moved there counts
    // already (its record still names the old place).
    std::optional<std::int64_t> get_child_id(std::int64_t parent_id, const std::string& name);
    bool is_ignored(const std::string& path, bool is_dir);
    // The same test for a path already relative to its root (a scan knows it; no root look-up).
    bool is_ignored_relative(const std::string& relative_path, bool is_dir);
    void update_ignore_rules() override;

    async::Semaphore& file_access() { return file_access_; }
    async::Semaphore& dir_expansion(int depth);

    DeletionTracker& del_tracker() { return del_tracker_; }
    MoveTracker& mv_tracker() { return mv_tracker_; }

    // ---- preferences reactions ----
    std::vector<std::int64_t> synced_roots() override;
    void refresh_local(std::int64_t root_node_id) override;
    void refresh_cloud(std::int64_t root_node_id) override;

    // A root tree is active: watched, or being deleted by the user.
    bool is_origin_active(const std::string& path) const;

  protected:
    async::Task<void> _complete() override;

  private:
    // The child of that name, seen through the folder's running moves when it has a work.
    std::optional<std::int64_t> child_id_in(ChangeSyncedDir* dir, std::int64_t parent_id,
                                            const std::string& name);
    template <class S>
    static std::string service_key() {
        return unqualified_name(type_name(typeid(S)));
    }
    std::shared_ptr<SyncDB> rdb() const;
    std::shared_ptr<SyncDB> db() const;
    std::shared_ptr<FileSystem> file_system() const;
    std::shared_ptr<ChangeSyncedItem> make_changer_work(const FSNode& node, NodeWork& parent);

    std::unordered_map<std::int64_t, std::shared_ptr<ChangeSyncedItem>> changers_;
    async::Semaphore file_access_{file_access_limit};
    std::map<int, std::unique_ptr<async::Semaphore>> dir_sems_;
    DeletionTracker del_tracker_;
    MoveTracker mv_tracker_;
    std::optional<IgnoreRules> ignore_rules_;
    std::set<std::string> deleted_origins_;
};

}  // namespace orvane::sync
