/*
 * Carries deletions between the local disk, the cloud and the sync database, and also unsyncs,
 * ignores or refetches single items. A work's _do looks its row up by synced id, passes the
 * matching operation to the children's changer works where it has to, acts on the cloud or the
 * disk, and then clears the local half of the row. Throwing Drop, Retry or Complete ends a run
 * early and skips whatever follows, so the order of steps before a throw matters. Rows, paths and
 * files can change during a wait, which is why many are looked up again afterwards. The two
 * removal works share a pattern in which progress_path_ holds the one open progress entry and must
 * be closed before a prompt or a throw.
 */
#include "sync/engine/removal_works.h"

#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <unordered_set>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "fs/errors.h"
#include "fs/fs_impl.h"
#include "sync/cloud/account.h"
#include "sync/cloud/errors.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/file_system.h"
#include "sync/engine/node_work.h"
#include "sync/engine/prompts.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/update_records.h"
#include "sync/engine/vars.h"
#include "sync/engine/work_templates.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

namespace prefs = api::syncprefsapi;

// Callers take an empty result to mean that nothing is at the path.
std::optional<fs::FileInfo> removal_info(const std::string& path) {
    return fs::impl().get_file_info(path);
}

// The local information the database holds for the item.
fs::FileInfo removal_stored_info(const SyncedItem& item) {
    // Stands in for a real stat once the file is gone, so the deletion tracker still has type,
    // size, times and node id to match against. A type letter other than D, R or L becomes
    // UNKNOWN.
    fs::FileInfo info;
    info.type = item.fs_type == "D"   ? fs::FileType::DIR
                : item.fs_type == "R" ? fs::FileType::REG
                : item.fs_type == "L" ? fs::FileType::LINK
                                      : fs::FileType::UNKNOWN;
    // The row keeps seconds as a fraction and FileInfo whole milliseconds: 12.3456 becomes 12346.
    // Rounding rather than truncating avoids losing a millisecond to floating point error.
    info.mtime_ms = static_cast<std::int64_t>(std::llround(item.fs_mtime * 1000.0));
    info.size = item.fs_size;
    info.node_id = item.fs_ino;
    return info;
}

// A missing item counts as different, so a false result covers both "gone" and "replaced by
// another kind of item". Callers treat the two alike: the item the row describes is no longer
// there.
bool removal_same_type(const SyncedItem& item, const std::optional<fs::FileInfo>& info) {
    return info && std::string(to_text(info->type)) == item.fs_type;
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string removal_parent_dir(const std::string& path) {
    const auto cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// Keeps a parent that already ends in a slash from getting a second one: "/" and "a" make "/a".
std::string removal_join(const std::string& parent, const std::string& name) {
    if (!parent.empty() && parent.back() == '/') return parent + name;
    return parent + "/" + name;
}

// These roots have no deletable item of their own, so the works here treat them, and in places
// their direct children, apart.
bool removal_is_base_root(std::int64_t id) {
    return id == sync::node_id(SpecialNodeID::MAIN) || id == sync::node_id(SpecialNodeID::SHARED) ||
           id == sync::node_id(SpecialNodeID::TEAM);
}

// Either flag is enough for the local copy to count as one that exists because of the cloud, and
// so as one that may be removed locally.
bool removal_has_local_copy_flags(SyncFlag flags) {
    return any_flag(flags, SyncFlag::PEG) || any_flag(flags, SyncFlag::DOWNLOAD);
}

// The tasks' ends; cancelling the waiter cancels what it waits for, so a cancelled removal does
// not leave its children's removals running on.
async::Co<void> removal_wait_tasks(std::vector<async::TaskRef> tasks) {
    // Whatever exception leaves wait_all is kept until the unfinished tasks are cancelled and is
    // then passed on unchanged, so the caller still sees the original reason.
    std::exception_ptr error;
    try {
        co_await async::wait_all(tasks);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        for (const auto& task : tasks)
            if (!task.done()) task.cancel();
        std::rethrow_exception(error);
    }
}

// The option the user configured for a conflict case (ALWAYS_ASK without preferences).
async::Co<prefs::ConflictResolutionOption> removal_conflict_option(
    std::shared_ptr<prefs::SyncPreferences> sync_prefs, prefs::ConflictCase conflict_case) {
    if (!sync_prefs) co_return prefs::ConflictResolutionOption::ALWAYS_ASK;
    auto asking = sync_prefs->get_conflict_resolution_option_for_case(conflict_case);
    co_return co_await std::move(asking);
}

// Empty without preferences. The value does not steer the removal; it only goes into the published
// conflict records.
async::Co<std::optional<prefs::ExportOption>> removal_export_option(
    std::shared_ptr<prefs::SyncPreferences> sync_prefs) {
    if (!sync_prefs) co_return std::nullopt;
    auto asking = sync_prefs->get_export_option();
    co_return co_await std::move(asking);
}

// The parent applies the item's pending choice (downloading it again) once the item's own
// changer work has ended: while it runs, the parent takes the item as busy and skips it.
void removal_choice_change_after(const std::shared_ptr<Supervisor>& sup, std::int64_t id,
                                 std::int64_t parent_id) {
    auto own = sup->find_changer_work(id);
    // The callback can run long after this call, so it holds the supervisor weakly: it must not
    // keep the supervisor alive, and it does nothing once the supervisor is gone or its task is
    // done.
    std::weak_ptr<Supervisor> weak_sup = sup;
    auto give = [weak_sup, parent_id] {
        auto s = weak_sup.lock();
        if (!s || s->task().done()) return;
        if (auto work = s->get_changer_work(parent_id)) work->new_op(ChoiceChange{});
    };
    // With no own work, or one already finished, there is nothing to wait for and the parent is
    // told at once.
    if (own && !own->task().done())
        own->task().add_done_callback(give);
    else
        give();
}

// Asks for the variable first because a group may run without preferences; the null result then
// makes the conflict helpers fall back to asking.
std::shared_ptr<prefs::SyncPreferences> removal_prefs(const FileWork& work) {
    if (!work.group().has_var(SYNC_PREFS)) return nullptr;
    return work.sync_prefs();
}

}  // namespace

// ---- trash ----

async::Co<bool> trash_local_item(std::string path) {
    // Returns true only when the item really went to the trash. Both other outcomes return false
    // and differ just in how loudly they are logged, so it is up to the caller whether to delete
    // for good. Failures become values inside the job, and the standard exceptions move_to_trash
    // throws never reach the caller.
    enum class Outcome { TRASHED, UNSUPPORTED, FAILED };
    auto job = async::exec([path]() -> std::pair<Outcome, std::string> {
        try {
            fs::impl().move_to_trash(path);
            return {Outcome::TRASHED, {}};
        } catch (const fs::NotSupportedError& e) {
            return {Outcome::UNSUPPORTED, e.what()};
        } catch (const std::exception& e) {
            return {Outcome::FAILED, e.what()};
        }
    });
    const auto [outcome, message] = co_await std::move(job);
    if (outcome == Outcome::FAILED) log::warning("While moving to trash {}: {}", path, message);
    if (outcome == Outcome::UNSUPPORTED) log::debug("No trash for {}: {}", path, message);
    co_return outcome == Outcome::TRASHED;
}

// ---- RemoveCloudItem ----

void RemoveCloudItem::_reset_removal_progress() {
    // May be called repeatedly: once the path is cleared, a further call does nothing.
    if (progress_path_) _end_remove(*progress_path_);
    progress_path_.reset();
}

// Brings a local deletion to the cloud. It waits to see whether the deletion is part of a move,
// checks that the item is still absent, lets the children finish, calls remove_in_cloud, and last
// clears the row. Drop stands for "nothing left to do here", and each check before the cloud
// request can end the run that way.
async::Task<void> RemoveCloudItem::_do() {
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = synced_id();

    auto item = db->get_synced_item(id);
    if (!item) throw Drop("No synced file in DB");
    // Losing a whole root is not taken as a wish to delete everything below it: the tree is paused
    // and neither the cloud nor the row is touched.
    if (removal_is_base_root(id)) {
        sup->pause_tree(item->fs_name);
        throw Drop("Special node tree was deleted");
    }

    // A move shows up meanwhile as a new item elsewhere: the local event handler reclaims the
    // tracked item then, and this removal has nothing to do.
    sup->del_tracker().track(id, item->fs_name, f.file_info.value_or(removal_stored_info(*item)));
    // The item may have no cloud path, in which case its plain cloud name labels the progress
    // entry.
    progress_path_ = sup->get_cloud_path(id).value_or(item->cl_name);
    _begin_remove(*progress_path_, item->is_dir());
    std::exception_ptr error;
    try {
        co_await async::sleep(f.missing_file ? remove_delay_for_missing : remove_delay);
    } catch (...) {
        // Cancellation can arrive during the sleep. Holding the exception lets the progress entry
        // close and the tracker forget the id before it is passed on; otherwise a dead removal
        // would stay open to being reclaimed.
        error = std::current_exception();
    }
    _reset_removal_progress();
    // False means that someone else took the id out of the tracker during the wait, which is how a
    // reclaimed move shows itself.
    const bool still_tracked = sup->del_tracker().untrack(id);
    if (error) std::rethrow_exception(error);
    if (!still_tracked) throw Drop("Deleted item was reclaimed as part of a move");

    // The first row is stale after the wait, so row, path and disk state are all read afresh
    // before anything is decided.
    item = db->get_synced_item(id);
    if (!item) throw Drop("No synced file in DB (2)");
    const auto path = sup->get_live_path(id);
    if (!path) throw Drop("Path is gone");
    const auto info = removal_info(*path);
    // Something of the same kind is at the path again, so the deletion is off. A file is rechecked
    // as modified and a folder is rescanned, since the content may differ from what the row
    // describes; other kinds are only logged.
    if (removal_same_type(*item, info)) {
        auto own = sup->get_changer_work(id);
        if (info->type == fs::FileType::REG) {
            if (own) own->new_op(LocalModify{});
        } else if (info->type == fs::FileType::DIR) {
            if (own) own->new_op(LocalRefresh{});
        } else {
            log::info("Not yet implemented for type: {}", ::orvane::repr(item->fs_type));
        }
        throw Drop("Local item to be deleted still exists");
    }

    // An item that was merely found missing can be unsynced instead of deleted from the cloud, if
    // the user set that behavior. One-way items are left out and go through the rules in
    // remove_in_cloud.
    if (f.missing_file && system()->get_missing_file_behavior() == "UNSYNC" &&
        !is_one_way_syncing(item->sync_flags)) {
        auto unsync = group().make<UnsyncItem>({.synced = {.synced_id = id}});
        // The new work has to be attached to the node, or failing that to this work's group of
        // subtasks, before the throw ends this run.
        if (auto node = get_node_work())
            node->new_sub_work("", unsync);
        else
            subs().add(unsync->task());
        throw Drop("Item will be unsynced instead");
    }

    // Children first: each child's own removal sees its parent gone and only forgets itself, so
    // the cloud gets one request for the whole folder.
    std::vector<async::TaskRef> children;
    for (const std::int64_t child : db->get_synced_child_node_ids(id)) {
        auto work = sup->get_changer_work(child);
        if (!work) continue;
        // The operation is handed over before the task is collected, so the wait below covers the
        // child's removal and not just earlier work.
        work->new_op(LocalDelete{});
        children.push_back(work->task());
    }
    if (!children.empty()) co_await removal_wait_tasks(children);

    const bool top = item->is_top();
    std::optional<std::string> parent_path;
    // A top has no synced parent row to ask, so its parent folder comes from the path itself.
    if (top)
        parent_path = removal_parent_dir(*path);
    else if (item->parent_id)
        parent_path = sup->get_live_path(*item->parent_id);
    // Take a deleted /t/a that held b. For b the parent /t/a is missing, so no request is made;
    // for a the parent /t exists, so it goes on to remove_in_cloud. Without this test each
    // descendant would send a request of its own.
    if (parent_path && fs::impl().exists(*parent_path)) co_await remove_in_cloud(*item);

    if (auto node = get_node_work()) node->clear_prompts();
    if (top) sup->discard_tree(item->fs_name);

    // The cloud request and prompts take time. If an item of the same kind has come back
    // meanwhile, its row stays, because clearing it would orphan a file that is on disk.
    if (!removal_same_type(*item, removal_info(*path))) {
        db->delete_synced_item_from_fs(id);
        _set_to_redownload(*item);
    }
}

// Decides by the item's flags whether the cloud copy is trashed, renamed or left alone. A plain
// return lets _do finish by forgetting the local half; a throw means the row has been dealt with
// here, or must stay as it is, and skips that ending.
async::Co<void> RemoveCloudItem::remove_in_cloud(SyncedItem item) {
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = item.node_id;
    const std::optional<std::int64_t> parent = item.parent_id;

    // Children of the shared and team roots belong to others or are shared drives.
    if (parent && (*parent == sync::node_id(SpecialNodeID::SHARED) ||
                   *parent == sync::node_id(SpecialNodeID::TEAM)))
        co_return;

    if (!any_flag(item.sync_flags, SyncFlag::UPLOAD)) {
        log::info("Item deleted is/inside a C2L 1-way sync target");
        // Direct children of the main root and tops are not downloaded again. They return without
        // a request, so _do simply forgets them.
        if ((parent && *parent == sync::node_id(SpecialNodeID::MAIN)) || item.is_top()) co_return;
        // A download-only item is never deleted in the cloud: it comes back instead.
        db->delete_synced_item_from_fs(id);
        // The old flags are saved as a fresh choice after the local half is cleared. The parent
        // then finds an item that should be local but is not, which makes it download the item.
        // The parent is told only once this work has ended.
        db->save_node_choice(id, SyncChoice{item.sync_flags, std::nullopt});
        if (parent) removal_choice_change_after(sup, id, *parent);
        if (auto node = get_node_work()) node->clear_prompts();
        // Ends the run here; going on would let _do clear the row again and undo the choice just
        // prepared.
        throw Complete("Re-downloading");
    }

    const auto path = sup->get_live_path(id);
    // Backups keep deleted files: the cloud copy is renamed rather than trashed. Complete is
    // thrown even when the rename is skipped, so a top, or an item that is back on disk, keeps
    // both its cloud copy and its row.
    if (any_flag(item.sync_flags, SyncFlag::BACKUP)) {
        if (!item.is_top() && path && !fs::impl().exists(*path)) {
            log::info("Deleted item {} is inside a backup source", item.cl_name);
            // The time makes the name distinct when the same name is deleted more than once:
            // "a.txt" at 1000.25 becomes "a.txt-1000.250000-deleted".
            const std::string new_name =
                fmt::format("{}-{:.6f}-deleted", item.cl_name, cloud::now_unix_time());
            log::info("Renaming {} on the cloud backup: {}", item.cl_name, new_name);
            auto service = cloud();
            auto renaming = service->move_file(item.cl_id, std::nullopt, new_name);
            const FullCloudResource renamed = co_await std::move(renaming);
            db->delete_synced_item_from_fs(id);
            // Feeds the renamed resource straight back in, so local records learn the new name
            // from this reply.
            service->process_resource(renamed);
            if (auto node = get_node_work()) node->clear_prompts();
        }
        throw Complete("Backed up item deleted");
    }

    // Only files are checked for a cloud edit. A normal return means the deletion may go on; a
    // decision to keep the cloud version comes back as an exception.
    if (!item.is_dir()) co_await _conflict_resolution(item);

    // A prompt may have been open for long, so the ground for deleting is tested once more: the
    // item must still be absent and must still have a choice other than UNSYNCED. An unsynced item
    // is meant to stay in the cloud.
    const auto choice = db->get_node_choice(id);
    const bool absent = !path || !removal_same_type(item, removal_info(*path));
    if (!absent || !choice || choice->current_sync_flags() == SyncFlag::UNSYNCED) co_return;

    std::optional<std::string> parent_cl_id;
    if (parent)
        if (auto parent_node = db->get_cl_node(*parent)) parent_cl_id = parent_node->cl_id;
    progress_path_ = sup->get_cloud_path(id).value_or(item.cl_name);
    _begin_remove(*progress_path_, item.is_dir());
    // C++ does not allow co_await inside a catch block, so the refusal is noted here and the
    // prompt is awaited after it.
    bool refused = false;
    try {
        co_await _trash_file(item, parent_cl_id);
    } catch (const cloud::InsufficientPermissions&) {
        refused = true;
    }
    _reset_removal_progress();
    // With a node work the retry waits for the user's answer to the prompt; without one it is
    // thrown at once. The row is unchanged, so the next run can start from the same state.
    if (refused) {
        if (auto node = get_node_work()) {
            auto prompt = node->add_prompt(make_prompt<CloudPermissionErrorPrompt>(
                {.node_id = id, .action = "remove", .name = item.cl_name, .parent_name = {}}));
            co_await wait_prompt(prompt);
        }
        throw Retry("Retrying after CloudPermissionErrorPrompt");
    }
    // Reached only after the cloud accepted the request, so a failed removal never loses the row
    // it needs for another try.
    db->delete_synced_item_from_fs(id);
    cloud()->trigger_poll_changes();
}

async::Co<void> RemoveCloudItem::_trash_file(SyncedItem item,
                                             std::optional<std::string> parent_cl_id) {
    auto service = cloud();
    auto trashing = service->trash_file(item.cl_id, parent_cl_id);
    co_await std::move(trashing);
}

// Returns when the local deletion should win. Otherwise it throws: Drop when the cloud file is
// gone or nobody can be asked, or whatever _download_again ends with when the cloud version is
// kept.
async::Co<void> RemoveCloudItem::_conflict_resolution(SyncedItem item) {
    auto service = cloud();
    auto fetching = service->get_file(item.cl_id);
    const std::optional<FullCloudResource> fresh = co_await std::move(fetching);
    if (!fresh) throw Drop("File is gone");
    // Records the fresh state before any decision, so the records are current even if the deletion
    // is then dropped.
    service->process_resource(*fresh);
    bool changed = false;
    // Checksums decide when both sides have one. Otherwise a size difference or a time shift of a
    // second or more counts as an edit: with equal sizes, 100.0 against 100.5 is unchanged and
    // 100.0 against 101.0 is changed.
    if (fresh->cl_checksum && item.cl_checksum)
        changed = *fresh->cl_checksum != *item.cl_checksum;
    else
        changed =
            std::fabs(fresh->cl_mtime - item.cl_mtime) >= 1.0 || fresh->cl_size != item.cl_size;
    if (!changed) co_return;
    log::info(
        "There is a file conflict for {} in which a local deletion happened at the same time as "
        "a cloud edit. {}",
        item.cl_name, ::orvane::repr(item));

    using P = LocalDeleteCloudModifyConflictPrompt;
    // ALWAYS_ASK needs a node work to carry the prompt; KEEP_CLOUD restores the file without
    // asking; any other option lets the deletion go on. Each outcome is published, marked MANUAL
    // or AUTOMATIC.
    const auto option = co_await removal_conflict_option(removal_prefs(*this), P::CASE);
    bool keep_cloud = false;
    if (option == prefs::ConflictResolutionOption::ALWAYS_ASK) {
        auto node = get_node_work();
        if (!node) throw Drop("No node work to ask about the conflict");
        auto prompt =
            node->add_prompt(make_prompt<P>({.node_id = item.node_id, .name = item.cl_name}));
        const PromptOption answer = co_await wait_prompt(prompt);
        group().hub().publish(
            SyncedItemConflicted(item, P::CASE, "MANUAL", std::string(answer.text)));
        keep_cloud = P::option_of(answer) == P::Option::KEEP_CLOUD;
    } else if (option == prefs::ConflictResolutionOption::KEEP_CLOUD) {
        group().hub().publish(SyncedItemConflicted(
            item, P::CASE, "AUTOMATIC", std::string(P::option(P::Option::KEEP_CLOUD).text)));
        keep_cloud = true;
    } else {
        group().hub().publish(SyncedItemConflicted(
            item, P::CASE, "AUTOMATIC", std::string(P::option(P::Option::KEEP_LOCAL).text)));
    }
    // Does not come back: _download_again ends in a throw on each path, which keeps the caller
    // from trashing the file just restored.
    if (keep_cloud) co_await _download_again(item, fresh);
}

// Puts the cloud version back at the item's path and refreshes the row. Success also ends in a
// Drop, because returning normally would let the removal carry on.
async::Co<void> RemoveCloudItem::_download_again(SyncedItem item,
                                                 std::optional<FullCloudResource> fresh) {
    CloudItem cl_item;
    // The resource just fetched is preferred; the stored one serves only when the caller has none,
    // and with neither there is nothing to download.
    if (fresh) {
        cl_item = fresh->as_CloudItem();
    } else if (auto stored = live_db()->get_resource(item.cl_id)) {
        cl_item = stored->as_CloudItem();
    } else {
        throw Drop("No cloud resource in live DB while re-downloading");
    }
    auto sup = supervisor();
    const auto path = sup->get_live_path(item.node_id);
    if (!path || !item.parent_id) throw Drop("Path is gone");
    // The slot must be given back however the download ends, so the exception is held until after
    // the release. Skipping the release would leave other file work waiting for it.
    co_await sup->file_access().acquire();
    bool done = false;
    std::exception_ptr error;
    try {
        done = co_await _download(*item.parent_id, *path, cl_item, _shall_ignore_checksum());
    } catch (...) {
        error = std::current_exception();
    }
    sup->file_access().release();
    if (error) std::rethrow_exception(error);
    if (!done) {
        // A pause makes retrying pointless, so the work is dropped; any other interruption is
        // tried again.
        if (auto* syncer = dynamic_cast<Syncer*>(&group()); syncer && syncer->is_paused())
            throw Drop("Syncing has been paused");
        throw Retry("Re-download was interrupted");
    }
    // Gives the file the cloud's modification time. A refusal is only logged, since the content is
    // already in place.
    try {
        fs::impl().set_mtime(*path, cl_item.cl_mtime);
    } catch (const std::filesystem::filesystem_error& e) {
        log::info("Permission error while modifying {} mtime: {}", ::orvane::repr(*path), e.what());
    }
    // Stores what the disk reports after the time was set, not what was asked for. Later edit
    // checks compare the file with these values, so a refused time change does not look like a
    // local edit.
    if (const auto info = removal_info(*path)) {
        sync_db()->update_synced_item(item.node_id, {},
                                      {{"fs_mtime", info->mtime()},
                                       {"fs_size", info->size},
                                       {"fs_ino", info->node_id},
                                       {"fs_type", std::string(to_text(info->type))}},
                                      db::values_of(cl_item));
    }
    throw Drop("Done re-downloading");
}

// ---- RemoveLocalItem ----

bool RemoveLocalItem::is_unsync() const {
    // Both unsync sources leave the cloud item in place; SELSYNC_TOP marks the root of the
    // unsynced tree, whose own local files are kept.
    return source_ == CloudDeleteSource::SELSYNC || source_ == CloudDeleteSource::SELSYNC_TOP;
}

// Closes an open entry first, so that two are never open at once for this work.
void RemoveLocalItem::begin_progress(const std::string& path, bool is_dir) {
    end_progress();
    progress_path_ = path;
    _begin_remove(path, is_dir, is_unsync());
}

void RemoveLocalItem::end_progress() {
    if (progress_path_) _end_remove(*progress_path_);
    progress_path_.reset();
}

void RemoveLocalItem::_reset_removal_progress() {
    end_progress();
}

// Removes the local side after a cloud deletion or an unsync. It confirms the reason still holds,
// lets nested deletions settle, starts the children, asks about leftover files, removes the local
// copy, and then updates the database by source: an unsync keeps the cloud half and records the
// choice, a deletion drops it.
async::Task<void> RemoveLocalItem::_do() {
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = synced_id();

    auto item = db->get_synced_item(id);
    if (!item) throw Drop("Row is gone");
    auto path = sup->get_live_path(id);
    if (!path) throw Drop("Path is gone");
    begin_progress(*path, item->is_dir());
    co_await async::yield_now();

    // The user may have chosen to sync the item again since this work was queued. Only a pending
    // choice that is still UNSYNCED lets the unsync go on.
    if (is_unsync()) {
        const auto choice = db->get_node_choice(id);
        if (!choice || !choice->has_choice() || *choice->chosen_sync_flags != SyncFlag::UNSYNCED) {
            end_progress();
            throw Drop("Item is no longer unsynced");
        }
    }

    const bool under_base = item->parent_id && removal_is_base_root(*item->parent_id);
    // Only a nested item deleted in the cloud needs this wait. Unsyncs and indirect deletions
    // already know their cause, and tops or children of a base root have no synced folder above
    // that could be going too.
    if (source_ == CloudDeleteSource::CLOUD && !under_base && !item->is_top()) {
        // The rest of a larger deletion may still be on its way: its top folder's removal then
        // covers this item.
        auto service = cloud();
        // Run as a task of its own so that the wait can be capped at delete_delay seconds and the
        // task cancelled afterwards, whether the wait ended by itself or through an exception.
        async::TaskRef idle = async::spawn(service->wait_to_idle(), "wait_to_idle for " + repr());
        std::exception_ptr error;
        try {
            co_await async::wait_for(idle, async::seconds(delete_delay));
        } catch (...) {
            error = std::current_exception();
        }
        if (!idle.done()) idle.cancel();
        if (error) std::rethrow_exception(error);

        item = db->get_synced_item(id);
        if (!item) throw Drop("Row is gone (2)");
        const auto parent = item->parent_id ? db->get_cl_node(*item->parent_id) : std::nullopt;
        if (!parent) {
            log::warning("Parent is gone (shouldn't happen)");
            throw Drop("Parent is gone (shouldn't happen)");
        }
        // The parent has left the cloud as well, so this is part of a larger deletion. The source
        // is a member and outlasts this run: the next one starts as INDIRECT and skips this block.
        if (!live_db()->has_resource(parent->cl_id)) {
            source_ = CloudDeleteSource::INDIRECT;
            throw Retry("Now an indirect delete");
        }
    }

    if (source_ == CloudDeleteSource::INDIRECT && fs::impl().exists(*path)) {
        // Gives the item time to vanish by other means before it is removed here. A delay of 3
        // with an interval of 0.5 makes 6 checks; rounding keeps a quotient such as 5.9999 from
        // losing one. If the item is still there afterwards, the removal goes on regardless.
        const int checks = static_cast<int>(std::lround(trash_delay / check_interval));
        for (int i = 0; i < checks && fs::impl().exists(*path); ++i)
            co_await async::sleep(check_interval);
    }

    std::vector<std::string> unsynced;
    std::vector<async::TaskRef> children;
    // The children's removals are only started here. They are awaited further down, so they can
    // proceed while the prompt is open.
    if (item->is_dir()) children = co_await remove_children(*item, *path, &unsynced);

    end_progress();
    // Asked only when this folder's local copy is due to go. Without a node work, or with another
    // answer, the untracked files stay, and remove_local_copy then leaves a folder that is not
    // empty.
    if (!unsynced.empty() && source_ != CloudDeleteSource::SELSYNC_TOP &&
        removal_has_local_copy_flags(item->sync_flags)) {
        if (auto node = get_node_work()) {
            auto prompt = node->add_prompt(
                make_prompt<CannotRemoveDirectoryInfoPrompt>({.node_id = id, .path = *path}));
            const auto answer = co_await wait_option(prompt);
            if (answer == CannotRemoveDirectoryInfoPrompt::Option::MOVE_TO_TRASH) {
                for (const auto& child : unsynced) {
                    log::info("Deleting to trash {}", child);
                    co_await trash_local_item(child);
                }
            }
        }
    }

    // Has to come before remove_local_copy, which removes a folder only if it is empty by then.
    if (!children.empty()) co_await removal_wait_tasks(children);

    begin_progress(*path, item->is_dir());
    co_await remove_local_copy(*item, *path);
    if (auto node = get_node_work()) node->clear_prompts();

    // Children that exist only in the cloud have no synced row and so no removal of their own.
    // Walking the cloud tree marks them UNSYNCED too, so they are not picked up once the root is
    // unsynced.
    if (item->is_l2c_synced() && source_ == CloudDeleteSource::SELSYNC_TOP) {
        std::unordered_set<std::int64_t> seen{id};
        std::deque<std::int64_t> pending{id};
        while (!pending.empty()) {
            const std::int64_t parent = pending.front();
            pending.pop_front();
            // Breadth first; external tops live elsewhere and keep their own choice.
            for (const std::int64_t child : db->get_cl_child_node_ids(parent)) {
                // Ids already seen are skipped, so the walk ends even if the parent links form a
                // loop.
                if (!seen.insert(child).second) continue;
                db->commit_choice(child, SyncFlag::UNSYNCED);
                pending.push_back(child);
            }
        }
    }

    end_progress();
    // The copy of the row read earlier is used from here on, since the stored one no longer has
    // its local half.
    db->delete_synced_item_from_fs(id);
    if (item->is_top()) fs()->remove_base_path(*path);

    // The cloud item survives an unsync, so its choice is committed. After a deletion it is gone,
    // and its cloud record goes too.
    if (is_unsync()) {
        db->commit_choice(id, SyncFlag::UNSYNCED);
        group().hub().publish(SyncedItemUnsynced(*item, *path));
    } else {
        db->delete_cl_item(id);
    }

    // Files may have been left in place, and a rescan by the parent finds them for upload. A
    // parent that is being deleted itself is not asked, as its own removal is still under way.
    if (item->is_l2c_synced() && item->parent_id && !item->is_top()) {
        auto parent = sup->get_changer_work(*item->parent_id);
        if (parent && !parent->has_running_op("CloudDelete")) {
            log::info("Re-uploading: {}", item->fs_name);
            parent->new_op(LocalRefresh{});
        }
    }
}

// Starts a removal for each synced child and returns the tasks without waiting for them. Disk
// entries that belong to no synced item are added to unsynced for the caller to ask about.
async::Co<std::vector<async::TaskRef>> RemoveLocalItem::remove_children(
    SyncedItem item, std::string path, std::vector<std::string>* unsynced) {
    auto db = sync_db();
    auto sup = supervisor();
    std::vector<async::TaskRef> tasks;
    // Ids dealt with while listing the folder, so that the pass over the database at the end takes
    // only children with no entry on disk.
    std::set<std::int64_t> reached;

    auto remove_child = [&](std::int64_t child) {
        reached.insert(child);
        // A child of a folder deleted in the cloud is gone because of that folder, so it starts as
        // INDIRECT and skips the wait for a larger deletion. Unsync sources are passed on as they
        // are.
        const CloudDeleteSource child_source =
            source_ == CloudDeleteSource::CLOUD ? CloudDeleteSource::INDIRECT : source_;
        // Must precede the operation: the child's _do drops itself unless it finds an UNSYNCED
        // choice.
        if (is_unsync()) db->save_node_choice(child, SyncChoice{SyncFlag::UNSYNCED, std::nullopt});
        auto work = sup->get_changer_work(child);
        if (!work) {
            log::debug("No changer work for child {} of {}", child, path);
            return;
        }
        if (auto task = work->new_op(CloudDelete{child_source})) tasks.push_back(*task);
    };

    if (fs::impl().exists(path)) {
        std::vector<fs::DirEntry> entries;
        bool denied = false;
        try {
            entries = fs::impl().list_dir(path);
        } catch (const std::filesystem::filesystem_error& e) {
            // Errors other than a denied permission are passed on. The flag moves the handling out
            // of the catch block, where co_await is not allowed.
            if (e.code() != std::errc::permission_denied) throw;
            denied = true;
        }
        if (denied) {
            const std::string action = "delete";
            co_await _handle_local_permission_error(action, path);
        }

        for (const auto& entry : entries) {
            const std::string child_path = removal_join(path, entry.name);
            if (!entry.info) log::warning("Couldn't get the file_info for: {}", child_path);
            if (entry.info && entry.info->type == fs::FileType::REG &&
                fs::impl().is_excluded(entry.name) &&
                removal_has_local_copy_flags(item.sync_flags)) {
                // Temporary files of editors and downloads: not worth keeping the folder for,
                // but they still go to the trash rather than being lost outright.
                log::info("Trashing the excluded file: {}", child_path);
                if (!co_await trash_local_item(child_path)) {
                    log::warning("Permanently deleting the excluded file: {}", child_path);
                    // A failure here is only logged, so one stubborn file does not stop the rest
                    // of the folder.
                    try {
                        fs::impl().delete_reg(child_path);
                    } catch (const std::exception& e) {
                        log::warning("While deleting {}: {}", child_path, e.what());
                    }
                }
                continue;
            }
            std::optional<std::int64_t> child;
            if (auto location = sup->find_location(child_path))
                child = sup->get_synced_id(location->first, location->second);
            // An entry that cannot be tied to a row is untracked. One that resolves to the folder
            // itself is treated the same way, which keeps the folder from starting its own removal
            // again.
            if (!child || *child == item.node_id) {
                unsynced->push_back(child_path);
                continue;
            }
            const auto node = db->get_synced_fs_node(*child);
            // A nested top is synced in its own right. An unsync of the outer folder leaves it
            // alone, while a cloud deletion is passed on as a direct one. Its task is not
            // returned, so this folder does not wait for it.
            if (node && node->is_top()) {
                reached.insert(*child);
                if (!is_unsync())
                    if (auto work = sup->get_changer_work(*child))
                        work->new_op(CloudDelete{CloudDeleteSource::CLOUD});
                continue;
            }
            remove_child(*child);
        }
    }
    // Synced children whose local copy is already gone are forgotten with the folder.
    for (const std::int64_t child : db->get_synced_child_node_ids(item.node_id))
        if (!reached.contains(child)) remove_child(child);
    co_return tasks;
}

async::Co<void> RemoveLocalItem::remove_local_copy(SyncedItem item, std::string path) {
    // Only copies that exist because of the cloud go; unsyncing a root leaves its files.
    if (!removal_has_local_copy_flags(item.sync_flags) || source_ == CloudDeleteSource::SELSYNC_TOP)
        co_return;
    // Nothing on disk means nothing to remove; the caller still updates the database.
    const auto info = removal_info(path);
    if (!info) co_return;
    if (info->is_dir()) {
        // A filled folder is left standing, because what remains is untracked or was kept on
        // purpose after a conflict.
        if (!fs::impl().is_empty_dir(path, true)) {
            log::info("Directory not empty while removing: {}", path);
            co_return;
        }
        // The trash comes first. Permanent deletion follows only if that failed and the path still
        // exists, since something else may have removed it meanwhile.
        if (co_await trash_local_item(path)) co_return;
        if (!fs::impl().exists(path)) co_return;
        log::warning("Permanently deleting directory: {}", path);
        fs::rmtree(path);
        co_return;
    }
    // False means that the file has to stay, either because the local edit won or because nobody
    // could be asked.
    if (!co_await _conflict_resolution(item, path)) co_return;
    if (co_await trash_local_item(path)) co_return;
    if (!fs::impl().exists(path)) co_return;
    log::warning("Permanently deleting file: {}", path);
    fs::impl().delete_reg(path);
}

// Returns true when the file may be removed. An edit since the last sync makes it a conflict,
// settled by the preferences or by a prompt.
async::Co<bool> RemoveLocalItem::_conflict_resolution(SyncedItem item, std::string path) {
    const auto info = removal_info(path);
    if (!info || info->type != fs::FileType::REG) co_return true;
    // Compares the disk with the row: with equal sizes, 50.0 against 50.9 is no edit and 50.0
    // against 51.0 is one. A changed size is an edit at any time.
    const bool edited =
        std::fabs(info->mtime() - item.fs_mtime) >= 1.0 || info->size != item.fs_size;
    if (!edited) co_return true;

    // SELSYNC_TOP never gets this far, because remove_local_copy returns early for it, so SELSYNC
    // alone marks an unsync here.
    const bool unsync = source_ == CloudDeleteSource::SELSYNC;
    const std::string cause = unsync ? "unsync" : "cloud delete";
    log::info(
        "There is a file conflict for {} in which a local edit happened at the same time as {}. "
        "{}",
        path, cause, ::orvane::repr(item));
    const auto conflict_case =
        unsync ? LocalModifyUnsyncConflictPrompt::CASE : LocalModifyCloudDeleteConflictPrompt::CASE;
    auto sync_prefs = removal_prefs(*this);
    const auto option = co_await removal_conflict_option(sync_prefs, conflict_case);
    const auto export_option = co_await removal_export_option(sync_prefs);
    // Used for both cases, and the prompt answer is compared with it as text further down.
    // Recognizing a "keep" answer to the unsync prompt therefore depends on both prompts wording
    // that option alike.
    const std::string keep_local_text =
        std::string(LocalModifyCloudDeleteConflictPrompt::option(
                        LocalModifyCloudDeleteConflictPrompt::Option::KEEP_LOCAL)
                        .text);
    const std::string remove_text =
        unsync ? std::string(LocalModifyUnsyncConflictPrompt::option(
                                 LocalModifyUnsyncConflictPrompt::Option::KEEP_UNSYNC)
                                 .text)
               : std::string(LocalModifyCloudDeleteConflictPrompt::option(
                                 LocalModifyCloudDeleteConflictPrompt::Option::KEEP_CLOUD)
                                 .text);

    bool keep_local = false;
    if (option == prefs::ConflictResolutionOption::ALWAYS_ASK) {
        auto node = get_node_work();
        // With nobody to ask, the edited file stays on disk and no new upload is started.
        if (!node) co_return false;
        PromptOption answer;
        if (unsync) {
            auto prompt = node->add_prompt(make_prompt<LocalModifyUnsyncConflictPrompt>(
                {.node_id = item.node_id, .name = item.cl_name}));
            answer = co_await wait_prompt(prompt);
        } else {
            auto prompt = node->add_prompt(make_prompt<LocalModifyCloudDeleteConflictPrompt>(
                {.node_id = item.node_id, .name = item.cl_name}));
            answer = co_await wait_prompt(prompt);
        }
        group().hub().publish(SyncedItemConflicted(item, conflict_case, "MANUAL",
                                                   std::string(answer.text), cause, export_option));
        keep_local = answer.text == keep_local_text;
    } else if (option == prefs::ConflictResolutionOption::KEEP_LOCAL) {
        group().hub().publish(SyncedItemConflicted(item, conflict_case, "AUTOMATIC",
                                                   keep_local_text, cause, export_option));
        keep_local = true;
    } else {
        group().hub().publish(SyncedItemConflicted(item, conflict_case, "AUTOMATIC", remove_text,
                                                   cause, export_option));
    }
    // The upload is arranged before reporting that the file stays, as the caller does nothing more
    // with it.
    if (!keep_local) co_return true;
    upload_again(item);
    co_return false;
}

// Arranges for a kept file to be uploaded as new, through a LocalRefresh on a folder that will
// still be synced.
void RemoveLocalItem::upload_again(const SyncedItem& item) {
    auto db = sync_db();
    auto sup = supervisor();
    if (!item.parent_id) return;
    // The kept file's folders may be going too: refresh from the first folder that stays, once
    // the removal of the topmost one going has ended (the folders holding the file stay then).
    std::optional<async::TaskRef> topmost_removal;
    std::int64_t reached = *item.parent_id;
    // For /x/a/b/f with a and b both being removed: b is going, so step to a; a is going, so step
    // to x; x is not, so stop. The refresh runs on x after a's removal ends. The step limit bounds
    // the climb if parent links form a loop.
    for (int steps = 0; steps < Supervisor::MAX_PATH_STEPS; ++steps) {
        auto work = sup->find_changer_work(reached);
        if (!work || removal_is_base_root(reached)) break;
        auto removing = work->subs().get_by("self_op", std::string("CloudDelete"));
        if (!removing || removing->done()) break;
        topmost_removal = removing;
        const auto node = db->get_synced_fs_node(reached);
        // A top, or a folder without a parent, ends the climb on itself, as there is no synced
        // folder above it.
        if (!node || !node->parent_id || node->is_top()) break;
        reached = *node->parent_id;
    }
    // No folder above is going, so the direct parent can rescan right away.
    if (!topmost_removal) {
        if (auto parent = sup->get_changer_work(*item.parent_id)) parent->new_op(LocalRefresh{});
        return;
    }
    // Held weakly because the removal may outlive the supervisor; the work is looked up only when
    // the callback runs.
    std::weak_ptr<Supervisor> weak_sup = sup;
    topmost_removal->add_done_callback([weak_sup, reached] {
        auto s = weak_sup.lock();
        if (!s || s->task().done()) return;
        if (auto work = s->get_changer_work(reached)) work->new_op(LocalRefresh{});
    });
}

// ---- UnsyncItem ----

async::Task<void> UnsyncItem::_do() {
    // Forgets the local half of an item and of all its synced descendants, without asking the
    // cloud to delete anything.
    auto db = sync_db();
    const std::int64_t id = synced_id();
    const auto item = db->get_synced_fs_node(id);
    if (!item) throw Drop("No synced item in DB");

    // Pegged ancestors do not download the unsynced child again.
    std::optional<std::int64_t> ancestor = item->parent_id;
    // Climbs until an ancestor already has PEG: if b does not have it but its parent a does, b is
    // updated and the walk stops at a. The other flags are kept, and the step limit bounds a loop.
    for (int steps = 0; ancestor && steps < Supervisor::MAX_PATH_STEPS; ++steps) {
        const auto node = db->get_node_choice(*ancestor);
        if (!node || any_flag(node->sync_flags, SyncFlag::PEG)) break;
        db->update_synced_item(*ancestor, {{"sync_flags", node->sync_flags | SyncFlag::PEG}}, {},
                               {});
        ancestor = node->parent_id;
    }

    if (item->is_dir()) {
        // Depth first, deepest first: no item loses its local half before its children.
        std::vector<std::int64_t> order;
        // A parent enters the order before its children, so reading it backwards puts children
        // first. With children x and y, and z under y, the order is x, y, z and the rows are
        // cleared as z, y, x.
        std::vector<std::int64_t> stack{id};
        std::unordered_set<std::int64_t> seen{id};
        while (!stack.empty()) {
            const std::int64_t current = stack.back();
            stack.pop_back();
            for (const std::int64_t child : db->get_synced_child_node_ids(current)) {
                if (!seen.insert(child).second) continue;
                order.push_back(child);
                stack.push_back(child);
            }
        }
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            db->delete_synced_item_from_fs(*it);
    }
    // The item itself comes last, after its descendants.
    db->delete_synced_item_from_fs(id);
    if (item->is_top()) fs()->remove_base_path(item->fs_name);
    co_return;
}

// ---- IgnoreLocalItem ----

async::Task<void> IgnoreLocalItem::_do() {
    // Forgets an item and its synced children but leaves disk and cloud alone. The children finish
    // first, so no row loses its local half while one below still has it.
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = synced_id();
    std::vector<async::TaskRef> children;
    for (const std::int64_t child : db->get_synced_child_node_ids(id)) {
        auto work = sup->get_changer_work(child);
        if (!work) continue;
        work->new_op(LocalIgnore{});
        children.push_back(work->task());
    }
    if (!children.empty()) co_await removal_wait_tasks(children);
    db->delete_synced_item_from_fs(id);
}

// ---- ResyncReg ----

async::Task<void> ResyncReg::_do() {
    // Gets a fresh copy of a file by removing the local one and letting the parent download it
    // again. Nothing is changed before the row, path and file have all been found.
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = synced_id();
    const auto item = db->get_synced_item(id);
    if (!item) throw Drop("No synced item in DB");
    const auto path = sup->get_live_path(id);
    if (!path) throw Drop("Path is gone");
    if (!fs::impl().exists(*path)) throw Drop("File is gone");

    // The fresh download replaces it; the old copy stays recoverable in the trash.
    log::info("Trashing file only to resync: {}", *path);
    // Permanent deletion is the fallback, used only if the trash refused the file and it is still
    // there.
    if (!co_await trash_local_item(*path) && fs::impl().exists(*path)) {
        log::warning("Permanently deleting file only to resync: {}", *path);
        fs::impl().delete_reg(*path);
    }
    // Clearing the local half and saving the same flags as a new choice makes the item look wanted
    // but not yet present. The parent acts on that once this work has ended, since it skips an
    // item that is busy.
    db->delete_synced_item_from_fs(id);
    db->save_node_choice(id, SyncChoice{item->sync_flags, std::nullopt});
    if (item->parent_id) removal_choice_change_after(sup, id, *item->parent_id);
}

}  // namespace orvane::sync
