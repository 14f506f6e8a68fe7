/*
 * Keeps at most one changer work per synced node, in a map by node id, and builds works on demand
 * from the top of a tree downwards. Pausing or moving a tree first stops the watching of its path
 * and then cancels its works; once a path is not active, no new changer works are made under it.
 * Selective-sync choices become operations on those works, new downloads, or plain database
 * commits where nothing is on the disk. Path and id lookups put moves still in progress before the
 * database, so they answer with where an item is now.
 */
#include "sync/engine/supervisor.h"

#include <algorithm>
#include <filesystem>

#include "fs/fs_impl.h"
#include "sync/db/sync_db.h"
#include "sync/engine/file_system.h"
#include "sync/engine/lifecycle_works.h"
#include "sync/engine/prompts.h"
#include "sync/engine/syncer.h"
#include "sync/engine/update_records.h"
#include "sync/engine/vars.h"
#include "sync/engine/work_templates.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

// The path without a trailing "/" (the file-system root stays "/").
std::string supervisor_trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Empty and "." parts are dropped, so "a//./b/" gives "a" and "b", and an empty path gives no
// parts. A ".." is kept as an ordinary name.
std::vector<std::string> supervisor_components(const std::string& relative) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes size() so that the last part is handled by the same body. For "a", end is
    // 1 and start becomes 2, which ends the loop.
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string part = relative.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

}  // namespace

Supervisor::Supervisor(Fields) {}

std::shared_ptr<SyncDB> Supervisor::rdb() const {
    return var(SYNC_RDB);
}
std::shared_ptr<SyncDB> Supervisor::db() const {
    return var(SYNC_DB);
}
std::shared_ptr<FileSystem> Supervisor::file_system() const {
    // Null when the group has no file system set, so callers test the result before they use it.
    return group().has_var(FS) ? var(FS) : nullptr;
}

async::Task<void> Supervisor::_complete() {
    // Services never end on their own and the account may simply have nothing to do: the
    // supervisor lives until the syncer's halt cancels it.
    co_await _wait_forever();
}

// ---- changer works ----

bool Supervisor::is_origin_active(const std::string& path) const {
    // A tree being deleted still counts as active although its path may no longer be watched, so
    // changer works can still be had for it.
    if (deleted_origins_.contains(path)) return true;
    auto fs = file_system();
    return fs && fs->is_watched(path);
}

std::shared_ptr<ChangeSyncedItem> Supervisor::find_changer_work(std::int64_t node_id) const {
    auto it = changers_.find(node_id);
    return it == changers_.end() ? nullptr : it->second;
}

// Climbs from the node to the nearest ancestor that has a work, then creates the missing works
// downwards. With a work for node 1 only and the chain 1, 5, 9, asking for 9 collects 9 and 5,
// then makes 5 under 1 and 9 under 5. Returns null for a node that is not synced, a broken parent
// chain or an inactive tree; all of that is settled before the first work is made, so no
// half-built chain is left.
std::shared_ptr<ChangeSyncedItem> Supervisor::get_changer_work(std::int64_t node_id) {
    if (auto existing = find_changer_work(node_id)) return existing;
    auto reader = rdb();
    // The items from this one up to the first that has a changer work (or the root).
    std::vector<FSNode> missing;
    std::shared_ptr<ChangeSyncedItem> base;
    std::int64_t current = node_id;
    for (int steps = 0;; ++steps) {
        // A cycle in the parent links would otherwise keep the climb going for ever.
        if (steps >= MAX_PATH_STEPS)
            throw EnginePathError(fmt::format(
                "Getting the changer work of {} either results to a cycle or is very long",
                node_id));
        // Step 0 is the node itself, which was already looked up on entry.
        if (steps > 0) {
            if (auto existing = find_changer_work(current)) {
                base = std::move(existing);
                break;
            }
        }
        auto node = reader->get_synced_fs_node(current);
        if (!node) return nullptr;
        missing.push_back(*node);
        if (node->is_top()) {
            // A paused tree has no changer works.
            if (!is_origin_active(node->fs_name)) return nullptr;
            break;
        }
        // Not a top and yet without a parent: the chain leads to no root, so there is no place to
        // attach a work.
        if (!node->parent_id) return nullptr;
        current = *node->parent_id;
    }
    // If the climb ended at a root, the supervisor itself becomes the parent of the root's work.
    NodeWork* parent = base ? static_cast<NodeWork*>(base.get()) : this;
    std::shared_ptr<ChangeSyncedItem> made;
    // The list runs from the child up, so it is walked backwards: each work needs its parent's
    // work first. The last one made belongs to the requested node, and the list holds at least
    // that node here.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        made = make_changer_work(*it, *parent);
        parent = made.get();
    }
    return made;
}

std::shared_ptr<ChangeSyncedItem> Supervisor::make_changer_work(const FSNode& node,
                                                                NodeWork& parent) {
    const ChangeSyncedItem::Fields fields{.synced = {.synced_id = node.node_id}};
    std::shared_ptr<ChangeSyncedItem> work;
    if (node.is_dir())
        work = group().make<ChangeSyncedDir>(fields);
    else
        work = group().make<ChangeSyncedReg>(fields);
    const std::int64_t id = node.node_id;
    // The map owns the work from here on. The entry must exist before the done callback is
    // attached, since that callback is what removes it.
    changers_[id] = work;
    subs().add(work->task(), {{"synced_id", id}});
    // A work cancelled before its body ran never reaches _finish: forget it when it ends.
    std::weak_ptr<Work> weak_self = shared_from_this();
    // Weak references, so that the callback stored in the task keeps neither the supervisor nor
    // the work alive. If the work is already gone, the map cannot hold it any more and there is
    // nothing to remove.
    std::weak_ptr<ChangeSyncedItem> weak_work = work;
    work->task().add_done_callback([weak_self, weak_work, id] {
        auto self = std::static_pointer_cast<Supervisor>(weak_self.lock());
        auto ended = weak_work.lock();
        if (!self || !ended) return;
        self->finish_work(*ended);
    });
    parent.new_sub_work(node.fs_name, work);
    if (node.is_dir()) emit_backup_status_changed_evt(id);
    return work;
}

// May run more than once for the same work; a later call finds no matching entry and does nothing.
void Supervisor::finish_work(const ChangeSyncedItem& work) {
    auto it = changers_.find(work.synced_id());
    // Compares the object and not just the id: a newer work may already stand under the same node
    // id, and the late end of the old one must not remove it.
    if (it != changers_.end() && it->second.get() == &work) changers_.erase(it);
}

// Only requests the cancellation and returns at once. Entries leave the map as the works end,
// which wait_to_idle can be used to await.
void Supervisor::cancel_syncing_works() {
    // A copy: ending works leave the map.
    auto works = changers_;
    for (const auto& [id, work] : works) {
        work->task().cancel();
        group().add_cancelled_task(work->task());
    }
}

// Waits in rounds, because works may be created while the current ones finish. It relies on
// finish_work to take ended works out of the map; an entry left behind would keep the loop going.
async::Task<void> Supervisor::wait_to_idle() {
    // Holds the supervisor alive across the suspensions below.
    auto keep = shared_from_this();
    while (!changers_.empty()) {
        std::vector<async::TaskRef> tasks;
        for (const auto& [id, work] : changers_) tasks.push_back(work->task());
        co_await async::wait_all(std::move(tasks));
    }
}

// ---- trees ----

void Supervisor::setup_tree(std::int64_t root_node_id, const std::string& path,
                            bool download_new_children) {
    // Checked before anything is written, so a missing folder throws and leaves neither a record
    // nor a watched path.
    auto info = fs::impl().get_file_info(path);
    if (!info)
        throw std::filesystem::filesystem_error(
            "The folder of a new synced tree is missing", path,
            std::make_error_code(std::errc::no_such_file_or_directory));
    const FSItem item{path, std::string(to_text(info->type)), info->mtime(), info->size,
                      info->node_id};
    SyncFlag flags = SyncFlag::PEGGED;
    if (download_new_children) flags = flags | SyncFlag::DOWNLOAD;
    db()->add_synced_item_from_cl(root_node_id, item, flags, FSFlag::TOP);
    // Comes after the database record: once the path counts as active, get_changer_work must be
    // able to find the root's node.
    if (auto fs = file_system()) fs->add_base_path(path);
}

std::shared_ptr<Work> Supervisor::sync_new_tree(std::int64_t parent_node_id,
                                                const std::string& path,
                                                std::optional<SyncFlag> flags) {
    // The name is the whole path, not a last component, since a top item has no local parent to be
    // relative to. Move detection is turned off for it.
    auto work = group().make<AddCloudItem>(
        {.parent_id = parent_node_id, .name = path, .consider_move = false, .flags = flags});
    return new_sub_work(path, std::static_pointer_cast<Work>(work));
}

// The order matters. The old path stops being watched first, so that get_changer_work refuses to
// build new works for the tree while the running ones are cancelled; only then is the move
// started, under the new path.
std::shared_ptr<Work> Supervisor::move_tree(std::int64_t root_node_id, const std::string& old_path,
                                            const std::string& new_path) {
    if (auto fs = file_system()) fs->remove_base_path(old_path);
    cancel_origin_works(old_path);
    // No new parent means that the item stays a top, so its new name is again a full path.
    auto work = group().make<MoveCloudItem>({.synced = {.synced_id = root_node_id},
                                             .new_parent_id = std::nullopt,
                                             .new_name = new_path});
    return new_sub_work(new_path, std::static_pointer_cast<Work>(work));
}

// Returns the number of tasks found for the path, including those that had already ended and were
// left alone.
std::size_t Supervisor::cancel_origin_works(const std::string& path) {
    auto tasks = subs().get_all_by("origin_path", path);
    for (const auto& task : tasks) {
        if (task.done()) continue;
        auto work = Work::of_task(task);
        log::info("Cancelling {}", work ? work->repr() : task.name());
        task.cancel();
        group().add_cancelled_task(task);
    }
    return tasks.size();
}

// Stops the watching before cancelling, so that cancelled changer works are not made again through
// get_changer_work. The database record of the root stays, which is what lets the tree be resumed
// later.
void Supervisor::pause_tree(const std::string& path, bool add_prompt) {
    // Pausing would cancel the very works that carry out the deletion.
    if (deleted_origins_.contains(path)) {
        log::info("Not pausing as the tree is being deleted: {}", path);
        return;
    }
    log::info("Pausing tree: {}", path);
    if (auto fs = file_system()) fs->remove_base_path(path);
    cancel_origin_works(path);
    // Without a root recorded at this path there is nothing to ask the user about and no status to
    // announce.
    if (auto root = db()->get_synced_root(path)) {
        if (add_prompt) {
            auto work =
                group().make<LocateMissingOrigin>({.node_id = root->node_id, .origin_path = path});
            new_sub_work(path, std::static_pointer_cast<Work>(work));
        } else {
            // A pause without a prompt also withdraws an earlier question about this folder being
            // missing.
            remove_prompt<MissingOriginInfoPrompt>(
                [&](const MissingOriginInfoPrompt& p) { return p.f.origin_path == path; });
        }
        emit_backup_status_changed_evt(root->node_id);
    }
    log::info("Paused tree: {}", path);
}

// Makes no works itself: with the path watched again the tree counts as active, and
// get_changer_work builds them when they are asked for.
void Supervisor::resume_tree(const SyncedItem& root) {
    if (auto fs = file_system()) fs->add_base_path(root.fs_name);
}

// Brings watching in line with the disk. A root that exists is watched unless its backup is
// paused; one that is missing is paused with a prompt, again unless its backup is paused, in which
// case it is left as it is.
async::Task<void> Supervisor::check_synced_roots() {
    auto keep = shared_from_this();
    const auto paused_ids = get_paused_backup_root_node_ids();
    auto is_paused_backup = [&](std::int64_t id) {
        return std::find(paused_ids.begin(), paused_ids.end(), id) != paused_ids.end();
    };
    for (const auto& root : db()->get_synced_roots()) {
        const std::string& path = root.fs_name;
        if (fs::impl().exists(path)) {
            if (!is_paused_backup(root.node_id))
                if (auto fs = file_system()) fs->add_base_path(path);
            // The folder is there, so a question about it being missing is out of date, even if
            // its backup is paused.
            remove_prompt<MissingOriginInfoPrompt>(
                [&](const MissingOriginInfoPrompt& p) { return p.f.origin_path == path; });
        } else if (!is_paused_backup(root.node_id)) {
            pause_tree(path, true);
        }
    }
    co_return;
}

// ---- selective sync ----

void Supervisor::apply_choices() {
    auto database = db();
    std::vector<CloudNodeChoice> choices = database->get_new_cl_child_choices(std::nullopt);
    for (auto& c : database->get_new_cl_ext_choices()) choices.push_back(std::move(c));
    for (auto& c : database->get_unsynced_ext_choices()) choices.push_back(std::move(c));
    group().run([&] { apply_choices_for_children(*this, choices); });
}

// The parent is the supervisor for top items, or a changer work for the children of its folder. A
// choice is carried out by one of three means: an operation for a changer work, a started or
// interrupted download, or a direct commit where only the database has to change.
void Supervisor::apply_choices_for_children(NodeWork& parent,
                                            const std::vector<CloudNodeChoice>& choices) {
    auto database = db();
    for (const auto& choice : choices) {
        const std::int64_t id = choice.node_id;
        const SyncFlag chosen = choice.current_sync_flags();
        // Whether the item has a local record decides the route: with one, there is something on
        // the disk to change or remove.
        const auto fs_node = database->get_fs_node(id);
        if (chosen == SyncFlag::UNSYNCED) {
            if (fs_node) {
                // Null if the tree is paused, for example. The choice is then skipped and not
                // committed here.
                auto work = get_changer_work(id);
                if (!work) {
                    log::warning("No changer work while unsyncing child {}",
                                 ::orvane::repr(choice));
                    continue;
                }
                // The source tells the removal that this is an unsync by choice and not a deletion
                // in the cloud, and whether it concerns a top or an item inside a tree.
                work->new_op(CloudDelete{fs_node->is_top() ? CloudDeleteSource::SELSYNC_TOP
                                                           : CloudDeleteSource::SELSYNC});
            } else if (auto download = parent.get_sub_work_by("name", choice.cl_name)) {
                // Still being downloaded: stop that instead of recording the choice under it.
                if (auto work = Work::of_task(*download)) work->interrupt();
            } else {
                // Neither on the disk nor on its way there, so recording the choice is all that is
                // needed.
                database->commit_choice(id, SyncFlag::UNSYNCED);
            }
            continue;
        }
        if (fs_node) {
            // A file has no children for the new flags to affect, so it needs no changer work.
            if (choice.cl_type == CloudType::BLOB) {
                database->commit_choice(id, chosen);
                continue;
            }
            auto work = get_changer_work(id);
            if (!work) {
                log::warning("No changer work while applying choices for {}",
                             ::orvane::repr(choice));
                continue;
            }
            // Special nodes count as tops whatever their flags say.
            const bool base = is_special_node_id(id);
            const bool top_now = base || any_flag(choice.sync_flags, SyncFlag::EXT);
            const bool top_later = base || any_flag(chosen, SyncFlag::EXT);
            // A top that stays a top is moved if the user chose a location for it; otherwise only
            // its flags change. An item with the EXT flag before and after and a chosen location
            // of "/data/x" gets a TopMove to that path.
            if (top_now && top_later) {
                if (choice.chosen_location)
                    work->new_op(TopMove{*choice.chosen_location});
                else
                    work->new_op(ChoiceChange{});
            } else if (top_now) {
                log::warning("Unsupported op: move to parent");
            } else if (top_later) {
                log::warning("Unsupported op: move to external");
            } else {
                work->new_op(ChoiceChange{});
            }
            continue;
        }
        // A work under this name is already running in the parent; starting another would add the
        // same item twice.
        if (parent.get_sub_work_by("name", choice.cl_name)) continue;
        // A top item has no parent folder's work to queue the download, so the supervisor starts
        // it directly. For a child, the folder's own changer work receives an operation instead.
        if (parent.is_supervisor()) {
            auto work = group().make<AddLocalItem>({.cl_node_id = id});
            new_sub_work(choice.chosen_location.value_or(choice.cl_name),
                         std::static_pointer_cast<Work>(work));
        } else if (auto* changer = dynamic_cast<ChangeSyncedItem*>(&parent)) {
            changer->new_op(CloudAdd{choice.cl_name, id});
        }
    }
}

// Silent unless the item is synced and carries both the EXT and the BACKUP flag, so callers can
// use it for any node without checking first.
void Supervisor::emit_backup_status_changed_evt(std::int64_t node_id) {
    auto item = db()->get_synced_item(node_id);
    if (!item || !any_flag(item->sync_flags, SyncFlag::EXT) ||
        !any_flag(item->sync_flags, SyncFlag::BACKUP))
        return;
    group().hub().publish(SyncedItemStatusChanged(*item));
}

// Turns the comma-separated list of paused storages into the node ids of the synced folders
// directly under them. The list "a,,b" is read as "a" and "b". Without a list or a backup root the
// result is empty, meaning that nothing is paused.
std::vector<std::int64_t> Supervisor::get_paused_backup_root_node_ids() {
    std::vector<std::int64_t> out;
    auto database = db();
    const auto paused = database->get_paused_storages();
    if (!paused || paused->empty()) return out;
    const auto backup_root = database->get_backup_root_node_id();
    if (!backup_root) return out;
    std::size_t start = 0;
    while (start <= paused->size()) {
        auto end = paused->find(',', start);
        if (end == std::string::npos) end = paused->size();
        const std::string cl_id = paused->substr(start, end - start);
        start = end + 1;
        if (cl_id.empty()) continue;
        // An id with no matching node under the backup root is passed over.
        if (auto storage = database->get_cl_node_by_location(*backup_root, cl_id))
            for (auto id : database->get_synced_child_node_ids(storage->node_id)) out.push_back(id);
    }
    return out;
}

// ---- paths and rules ----

std::optional<std::string> Supervisor::get_live_path(std::int64_t node_id) {
    auto reader = rdb();
    // Filled from the item up to its top. For "c.txt", "b", "/home/u/T" the join below runs
    // backwards and gives "/home/u/T/b/c.txt".
    std::vector<std::string> names;
    std::int64_t current = node_id;
    for (int steps = 0; steps < MAX_PATH_STEPS; ++steps) {
        std::optional<FSLocation> location;
        // A move being carried out is where the item is now, before the database says so.
        if (auto moved = mv_tracker_.get_moved_location(current))
            location = FSLocation{moved->new_parent_id, moved->new_name};
        else
            location = reader->get_fs_location(current);
        // One unknown ancestor makes the whole path unknown; a partial path is never returned.
        if (!location) return std::nullopt;
        names.push_back(location->path);
        // A location without a parent is a top, whose own path is absolute and starts the result.
        if (!location->parent_id) {
            std::string path = names.back();
            for (auto it = names.rbegin() + 1; it != names.rend(); ++it) {
                // A top at "/" already ends in a slash, so "b" below it becomes "/b" and not
                // "//b".
                if (path.empty() || path.back() != '/') path += '/';
                path += *it;
            }
            return path;
        }
        current = *location->parent_id;
    }
    throw EnginePathError(
        fmt::format("Getting the path of {} either results to a cycle or is very long", node_id));
}

std::optional<std::string> Supervisor::get_cloud_path(std::int64_t node_id) {
    return rdb()->get_cloud_path(node_id);
}

// Finds the synced root that contains the path and the rest of the path below it, by text alone,
// without touching the disk. Paused roots take part as well. The rest is empty for the root
// itself, and the result is empty for a path outside all roots.
std::optional<std::pair<std::int64_t, std::string>> Supervisor::find_location(
    const std::string& path) {
    const std::string wanted = supervisor_trimmed(path);
    std::optional<std::pair<std::int64_t, std::string>> best;
    std::size_t best_length = 0;
    for (const auto& root : rdb()->get_synced_roots()) {
        const std::string root_path = supervisor_trimmed(root.fs_name);
        std::string relative;
        if (wanted == root_path) {
            relative = "";
        } else {
            // By whole components: "/a/bc" is not inside "/a/b".
            const std::string prefix = root_path == "/" ? root_path : root_path + "/";
            // A path shorter than the prefix also compares as different, so no length check is
            // needed.
            if (wanted.compare(0, prefix.size(), prefix) != 0) continue;
            relative = wanted.substr(prefix.size());
        }
        // Roots can lie inside one another, and the deepest one wins: with "/a" and "/a/b", the
        // path "/a/b/c" belongs to "/a/b" with the rest "c".
        if (!best || root_path.size() > best_length) {
            best = std::make_pair(root.node_id, relative);
            best_length = root_path.size();
        }
    }
    return best;
}

// Walks down one name at a time, so that a move in progress is honoured at every level and not
// just the last. An empty relative path gives the root's own id.
std::optional<std::int64_t> Supervisor::get_synced_id(std::int64_t root_node_id,
                                                      const std::string& relative_path) {
    std::int64_t current = root_node_id;
    for (const auto& name : supervisor_components(relative_path)) {
        auto work = find_changer_work(current);
        auto* dir = dynamic_cast<ChangeSyncedDir*>(work.get());
        // The name above belongs to a file, which cannot contain the next component.
        if (work && !dir) {
            log::info("Non-dir work found for {}", ::orvane::repr(relative_path));
            return std::nullopt;
        }
        auto child = child_id_in(dir, current, name);
        if (!child) return std::nullopt;
        current = *child;
    }
    return current;
}

std::optional<std::int64_t> Supervisor::get_child_id(std::int64_t parent_id, const std::string& name) {
    auto work = find_changer_work(parent_id);
    return child_id_in(dynamic_cast<ChangeSyncedDir*>(work.get()), parent_id, name);
}

// A null dir means that the parent has no directory work, and so no moves in progress to consult;
// the database alone answers then.
std::optional<std::int64_t> Supervisor::child_id_in(ChangeSyncedDir* dir, std::int64_t parent_id,
                                                    const std::string& name) {
    if (dir)
        if (auto moved = dir->get_moved_synced_id(name)) return moved;
    return rdb()->get_fs_node_child_id(parent_id, name);
}

// Rules are matched against the path relative to its root. The root itself and paths outside every
// synced tree are therefore never ignored.
bool Supervisor::is_ignored(const std::string& path, bool is_dir) {
    // The rules are compiled on first use and then kept, so a change to the stored rules takes
    // effect only after update_ignore_rules is called.
    if (!ignore_rules_) update_ignore_rules();
    auto location = find_location(path);
    if (!location || location->second.empty()) return false;
    return ignore_rules_->is_ignored(location->second, is_dir);
}

bool Supervisor::is_ignored_relative(const std::string& relative_path, bool is_dir) {
    if (!ignore_rules_) update_ignore_rules();
    if (relative_path.empty()) return false;
    return ignore_rules_->is_ignored(relative_path, is_dir);
}

void Supervisor::update_ignore_rules() {
    ignore_rules_ = IgnoreRules::compile(db()->get_ignore_rules());
}

// Each depth has a semaphore of its own, made on first use, so folders holding slots at one depth
// take none from the depth below. The semaphore lives on the heap, so the returned reference stays
// valid when the map grows.
async::Semaphore& Supervisor::dir_expansion(int depth) {
    auto& sem = dir_sems_[depth];
    if (!sem) sem = std::make_unique<async::Semaphore>(dir_expansion_limit);
    return *sem;
}

// ---- preferences reactions ----

std::vector<std::int64_t> Supervisor::synced_roots() {
    std::vector<std::int64_t> out;
    for (const auto& root : db()->get_synced_roots())
        if (is_origin_active(root.fs_name)) out.push_back(root.node_id);
    return out;
}

// Does nothing for a paused tree, because get_changer_work returns null there.
void Supervisor::refresh_local(std::int64_t root_node_id) {
    if (auto work = get_changer_work(root_node_id)) work->new_op(LocalRefresh{});
}

void Supervisor::refresh_cloud(std::int64_t root_node_id) {
    if (auto work = get_changer_work(root_node_id)) work->new_op(CloudRefresh{});
}

}  // namespace orvane::sync
