/*
 * Answers file-manager questions about one account's synced files and carries out the menu actions
 * on them. Status answers look at running changer works first and turn to the sync database where
 * no work is live, so a change in flight outranks the stored state. Menu calls resolve a path to a
 * synced id before they do anything, and paths without one get no menu and no action.
 * ensure_shell_services starts both services under the supervisor, whose variables they read.
 */
#include "sync/features/shell_services.h"

#include <exception>
#include <filesystem>
#include <source_location>
#include <string_view>

#include "api/desktopapi.h"
#include "async/task.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/db/sync_db.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/file_system.h"
#include "sync/engine/node_work.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

using Status = api::shellapi::Status;

// The parts of a relative path, without empty ones ("a//b/" is a, b).
std::vector<std::string_view> shell_path_parts(std::string_view path) {
    // The parts are views into the given path, which must outlive them. For "a//b/" the empty
    // stretch at 2 is skipped, "b" is taken from 3 to 4, and the last round starts at 5, the
    // path's length, and adds nothing.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// A work still running that stands for a place: its node work shows its prompts.
Status shell_status_of_work(const std::shared_ptr<Work>& work) {
    auto node = node_work_of(work);
    return node && node->has_prompt() ? Status::ERROR : Status::SYNCING;
}

// Null for a missing or finished task, which sends the caller on to the database.
std::shared_ptr<Work> shell_live_work(const std::optional<async::TaskRef>& task) {
    if (!task || task->done()) return nullptr;
    return Work::of_task(*task);
}

}  // namespace

// ---- StatusService ----

async::Task<void> StatusService::_do() {
    // Keeps the task from finishing, since ensure_shell_services takes a finished task to mean the
    // service is gone.
    co_await _wait_forever();
}

std::vector<std::string> StatusService::get_base_paths() {
    std::vector<std::string> paths;
    for (const auto& root : var(SYNC_DB)->get_synced_roots()) paths.push_back(root.fs_name);
    return paths;
}

std::optional<std::pair<std::int64_t, std::string>> StatusService::find_location(
    const std::string& path) {
    return var(SUPERVISOR)->find_location(path);
}

// Walks down the path with a current id and, while there is one, a current work. For "docs/a.txt"
// it asks the root's work for a child named docs, then that child's work for a.txt. At the first
// part without a live work it changes to the database and stays there. An empty path gives the
// status of the root itself.
Status StatusService::get_status_by_location(std::int64_t root_id,
                                             const std::string& relative_path) {
    auto supervisor = var(SUPERVISOR);
    auto db = var(SYNC_DB);
    std::int64_t current_id = root_id;
    std::shared_ptr<Work> current_work = supervisor->find_changer_work(root_id);
    for (std::string_view part : shell_path_parts(relative_path)) {
        if (current_work) {
            auto dir = std::dynamic_pointer_cast<ChangeSyncedDir>(current_work);
            // Below a file in flight (or any other work) the whole subtree follows that work.
            if (!dir) break;
            // Set before the child is sought, so that the database lookup below starts from this
            // folder if no live work has that name.
            current_id = dir->synced_id();
            current_work = shell_live_work(dir->get_sub_work_by("name", std::string(part)));
            // A child with a live work needs no database row; its id is read from the work if the
            // walk goes deeper.
            if (current_work) continue;
        }
        auto child = db->get_fs_node_child_id(current_id, part);
        if (!child) return Status::UNKNOWN;
        current_id = *child;
    }
    if (current_work) return shell_status_of_work(current_work);
    return Status::SYNCED;
}

// The order of the checks decides the answer: a running work comes first, then a paused tree, and
// only then the stored choice. A node in a paused tree is thus an error even if its choice is
// settled.
Status StatusService::get_status_by_node_id(std::int64_t node_id) {
    auto supervisor = var(SUPERVISOR);
    if (auto changer = supervisor->find_changer_work(node_id))
        return changer->has_prompt() ? Status::ERROR : Status::SYNCING;
    if (is_origin_paused(node_id)) return Status::ERROR;
    auto db = var(SYNC_DB);
    auto choice = db->get_cl_node_choice(node_id);
    if (!choice) return Status::UNKNOWN;
    // With no chosen flags there is no pending choice to compare, so the disk decides.
    if (!choice->chosen_sync_flags) {
        if (choice->sync_flags == SyncFlag::UNSYNCED) return Status::UNKNOWN;
        auto path = supervisor->get_live_path(node_id);
        if (!path) return Status::UNKNOWN;
        // The error code keeps a failed lookup from throwing; it then counts as not existing. A
        // link is not followed, so one with a missing target still counts as present.
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(*path, ec)) ? Status::SYNCED
                                                                                   : Status::ERROR;
    }
    // Chosen and actual flags agree and no move is wanted, so the node itself is settled; a folder
    // still counts as syncing while a child has a new choice.
    if (*choice->chosen_sync_flags == choice->sync_flags && !choice->chosen_location) {
        if (choice->is_folder() && db->has_new_cl_child_choice(node_id)) return Status::SYNCING;
        return Status::SYNCED;
    }
    return Status::SYNCING;
}

bool StatusService::is_origin_paused(std::int64_t node_id) {
    auto supervisor = var(SUPERVISOR);
    auto db = var(SYNC_DB);
    std::optional<std::int64_t> id = node_id;
    // Climbs from parent to parent up to the top node, whose name is the one that is watched. The
    // step limit ends the climb even if the parent links form a loop.
    for (int steps = 0; id && steps < Supervisor::MAX_PATH_STEPS; ++steps) {
        auto node = db->get_synced_fs_node(*id);
        if (!node) return false;
        if (node->is_top()) {
            if (supervisor->get_deleted_origins().contains(node->fs_name)) return false;
            auto fs = group().has_var(FS) ? var(FS) : nullptr;
            // Without a file system service nothing is watched, so the tree counts as paused.
            return !(fs && fs->is_watched(node->fs_name));
        }
        id = node->parent_id;
    }
    return false;
}

// ---- MenuService ----

async::Task<void> MenuService::_do() {
    co_await _wait_forever();
}

std::optional<api::shellapi::ContextMenu> MenuService::get_context_menu_by_location(
    std::int64_t root_id, const std::string& relative_path) {
    auto supervisor = var(SUPERVISOR);
    auto synced_id = supervisor->get_synced_id(root_id, relative_path);
    if (!synced_id) return std::nullopt;
    auto item = var(SYNC_DB)->get_synced_item(*synced_id);
    if (!item) return std::nullopt;
    // Backed-up items live in a folder of their own in the cloud: nothing there to view or share.
    if (any_flag(item->sync_flags, SyncFlag::BACKUP) || has_flag(item->fs_flags, FSFlag::BACKEDUP))
        return std::nullopt;
    api::shellapi::ContextMenu menu{MENU_TITLE, {{"View on web", std::string(OPEN_CLOUD)}}};
    auto cloud = group().has_var(cloudwork::CLOUD) ? var(cloudwork::CLOUD) : nullptr;
    // Share is offered only when the cloud service is present and agrees; without the service the
    // menu still has its first item.
    if (cloud && cloud->is_shareable(root_id, item->as_CloudNode()))
        menu.items.push_back({"Share", std::string(OPEN_SHARE_DIALOG)});
    return menu;
}

void MenuService::do_menu_action_by_location(const std::string& action, std::int64_t root_id,
                                             const std::string& relative_path) {
    auto synced_id = var(SUPERVISOR)->get_synced_id(root_id, relative_path);
    if (!synced_id) return;
    auto self = std::static_pointer_cast<MenuService>(shared_from_this());
    if (action == OPEN_CLOUD) {
        async::spawn(group().run([&] { return open_cloud(self, *synced_id); }), "open cloud url");
    } else if (action == OPEN_SHARE_DIALOG) {
        open_share_dialog(*synced_id);
    }
}

// Spawned by the menu action with nobody awaiting the result, so failures are logged here. A node
// that is no longer synced ends it quietly.
async::Task<void> MenuService::open_cloud(std::shared_ptr<MenuService> self, std::int64_t node_id) {
    std::exception_ptr error;
    try {
        auto item = self->var(SYNC_DB)->get_synced_item(node_id);
        if (!item) co_return;
        auto cloud = self->var(cloudwork::CLOUD);
        std::string url = co_await cloud->get_url_for(item->cl_id);
        co_await api::desktopapi::open_url(std::move(url));
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) log::warning_exc(error, "While opening node {} on the web", node_id);
}

// Keeps at most one dialog per node: a second request shows the existing one again.
void MenuService::open_share_dialog(std::int64_t node_id) {
    auto it = dialogs_.find(node_id);
    if (it == dialogs_.end()) {
        auto system = var(SYSTEM);
        auto factory = system->has_var(SHARE_DIALOGS) ? system->get_var(SHARE_DIALOGS) : nullptr;
        if (!factory || !factory->create) {
            log::info("No share dialog in this edition (node {})", node_id);
            return;
        }
        // The service owns the dialog and the dialog holds this callback, so a strong pointer
        // would form a cycle that keeps both alive.
        std::weak_ptr<MenuService> weak = std::static_pointer_cast<MenuService>(shared_from_this());
        auto dialog = factory->create(var(ACCOUNT)->id, node_id, [weak, node_id] {
            if (auto self = weak.lock()) self->dialogs_.erase(node_id);
        });
        // A refused dialog is not stored, so the next request asks the factory again.
        if (!dialog) return;
        it = dialogs_.emplace(node_id, std::move(dialog)).first;
    }
    it->second->show();
}

// ---- launching ----

void ensure_shell_services(Syncer& syncer) {
    if (!syncer.has_var(SUPERVISOR)) return;
    auto supervisor = syncer.get_var(SUPERVISOR);
    // A finished supervisor is left alone; services are launched only under one still running.
    if (!supervisor || supervisor->task().done()) return;
    // A stored service counts only while its task runs, so one that has ended is replaced by a new
    // launch. Each service is checked by itself, and a running one is kept along with its state,
    // such as open dialogs.
    auto running = [&](auto& key) {
        if (!syncer.has_var(key)) return false;
        auto service = syncer.get_var(key);
        return service && !service->task().done();
    };
    if (!running(STATUS)) syncer.set_var(STATUS, supervisor->launch_service<StatusService>());
    if (!running(MENU)) syncer.set_var(MENU, supervisor->launch_service<MenuService>());
}

}  // namespace orvane::sync
