// The two scans of a folder's changer work: the local refresh (the folder on disk against the
// database) and the cloud refresh (the folder's cloud children replayed).

#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "api/desktopapi.h"
#include "async/sync_primitives.h"
#include "fs/fs_impl.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/db/sync_db.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/dl_sub.h"
#include "sync/engine/prompt.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

// One child as the database had it when the scan read it. _local_refresh takes out those it meets
// on disk, so the ones left over at the end are the missing ones.
struct ScanStoredChild {
    std::int64_t node_id = 0;
    FSItem item;
};

// Adds a slash only where one is lacking: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string dir_scans_join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The path below its root ("" for the root itself).
std::string dir_scans_relative(const std::optional<std::string>& origin, const std::string& path) {
    // Only lengths are compared, so the path has to begin with the origin. Origin "/u/Sync" and
    // path "/u/Sync/a/b" leave "/a/b", which loses its leading slash and becomes "a/b".
    if (!origin || path.size() <= origin->size()) return "";
    std::string rest = path.substr(origin->size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest;
}

// Keeps the log line bounded: with 51 entries it prints fifty names and then "(51 entries)".
std::string dir_scans_listing(const std::vector<fs::DirEntry>& entries) {
    constexpr std::size_t shown = 50;
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size() && i < shown; ++i) {
        if (i) out += ", ";
        out += ::orvane::repr(entries[i].name);
    }
    if (entries.size() > shown) out += fmt::format(", ... ({} entries)", entries.size());
    return out + "]";
}

bool dir_scans_is_permission_error(const std::filesystem::filesystem_error& e) {
    return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

}  // namespace

// Pairs each _begin_scan with one _end_scan: the same path again changes nothing, and a new path
// closes the old scan before the new one opens.
void ChangeSyncedDir::begin_scan(const std::string& path) {
    if (scan_path_ == path) return;
    if (scan_path_) _end_scan(*scan_path_);
    scan_path_ = path;
    _begin_scan(path);
}

void ChangeSyncedDir::end_scan() {
    if (!scan_path_) return;
    _end_scan(*scan_path_);
    scan_path_.reset();
}

async::Task<void> ChangeSyncedDir::select_item() {
    if (!group().has_var(SUPERVISOR)) co_return;
    auto path = var(SUPERVISOR)->get_live_path(synced_id());
    if (!path || !api::desktopapi::select_file.provided()) co_return;
    auto selecting = api::desktopapi::select_file(*path, false);
    co_await selecting;
}

// Matches the folder's listing against its stored children by name. Known children get at most one
// operation each, unknown names become LocalAdd on this folder, and stored children without an
// entry become LocalDelete.
async::Task<void> ChangeSyncedDir::_local_refresh() {
    auto sup = var(SUPERVISOR);
    auto db = var(SYNC_DB);
    auto item = db->get_synced_item(synced_id());
    if (!item) co_return;
    auto path = sup->get_live_path(synced_id());
    if (!path) co_return;
    // Opened before the delay and the wait for a slot, so the scan already counts as running
    // during both. The returns below do not close it; that is left to end_scan.
    begin_scan(*path);
    co_await async::sleep(REFRESH_DELAY);
    co_await acquire_dir_sem();

    // Read again after the waits: the folder may have moved or lost its flags meanwhile.
    item = db->get_synced_item(synced_id());
    path = sup->get_live_path(synced_id());
    if (!item || !path) co_return;

    std::unordered_map<std::string, ScanStoredChild> stored;
    for (auto& [node_id, child] : db->get_fs_children(synced_id())) {
        // Copied first because the child, name included, is moved into the map in the next
        // statement.
        std::string name = child.fs_name;
        stored.emplace(std::move(name), ScanStoredChild{node_id, std::move(child)});
    }

    // A missing folder must not pass for an empty one, or every stored child would get a
    // LocalDelete. _check_tree throws if the whole root is gone; otherwise the refresh ends here
    // without emitting anything.
    if (!fs::impl().exists(*path)) {
        log::info("Path is missing during refresh: {}", *path);
        _check_tree();
        co_return;
    }
    std::vector<fs::DirEntry> entries;
    // Carries the message out of the handler, since a coroutine cannot co_await inside a catch
    // block.
    std::optional<std::string> denied;
    try {
        entries = fs::impl().list_dir(*path);
    } catch (const std::filesystem::filesystem_error& e) {
        if (!dir_scans_is_permission_error(e)) throw;
        denied = e.what();
    }
    if (denied) {
        // Waiting before the throw keeps a retry from listing the folder again at once.
        co_await async::sleep(PERMISSION_WAIT);
        throw LocalPermissionError("Cannot list " + *path + ": " + *denied);
    }

    const auto origin = origin_path();
    const std::string relative = dir_scans_relative(origin, *path);
    // Without the UPLOAD flag a known file is skipped before its time and size are compared;
    // folders and entries whose type changed are still handled.
    const bool looks_at_edits = has_flag(item->sync_flags, SyncFlag::UPLOAD);
    int seen = 0;
    for (const auto& entry : entries) {
        if (++seen % YIELD_EVERY == 0) co_await async::yield_now();
        const std::string child_path = dir_scans_join(*path, entry.name);
        auto it = stored.find(entry.name);
        // Taken out of the map before the info is checked: an entry that is listed but cannot be
        // read still exists, and must not be reported as deleted below.
        std::optional<ScanStoredChild> known;
        if (it != stored.end()) {
            known = std::move(it->second);
            stored.erase(it);
        }
        if (!entry.info) {
            log::warning("Couldn't get the file_info for: {}", child_path);
            continue;
        }
        const fs::FileInfo& info = *entry.info;
        if (known) {
            const FSItem& was = known->item;
            const bool is_dir = info.is_dir();
            const bool ignored = sup->is_ignored_relative(
                relative.empty() ? entry.name : relative + "/" + entry.name, is_dir);
            // Our own stored values are exact (milliseconds, bytes): any difference is looked
            // at, and the upload's content check decides whether anything really changed.
            bool changed = false;
            // Applies only if both sides are files. A file that became a folder, or the reverse,
            // goes on to the type check.
            if (!is_dir && !was.is_dir()) {
                if (!looks_at_edits) continue;
                // Stored seconds are rounded to whole milliseconds, so 12.345 compares as 12345;
                // truncating could lose a millisecond to floating-point error and make an
                // untouched file look edited.
                changed = info.mtime_ms != static_cast<std::int64_t>(std::llround(was.fs_mtime * 1000.0)) ||
                          info.size != was.fs_size;
                // Most of the saving is here: an unchanged file that is not ignored leaves before
                // a changer work is requested for it.
                if (!changed && !ignored) continue;
            }
            auto child = sup->get_changer_work(known->node_id);
            if (!child) continue;
            const std::string now_type(to_text(info.type));
            // The order decides which case wins. A type change is only logged, ignoring comes
            // before refreshing or modifying, and an open conflict is offered the user's
            // preferences instead of getting a LocalModify.
            if (now_type != was.fs_type) {
                log::warning("Type of the file changed from {} to {}: {}", was.fs_type, now_type,
                             child_path);
            } else if (ignored) {
                child->new_op(LocalIgnore{});
            } else if (is_dir) {
                // Passes the refresh on to the subfolder's own work, which is how it travels down
                // the tree.
                child->new_op(LocalRefresh{});
            } else if (!child->get_prompts<ConflictPrompt>().empty()) {
                co_await _apply_conflict_preferences(child);
            } else if (changed) {
                child->new_op(LocalModify{});
            }
            continue;
        }
        // A partial download is not offered as a new local file, whether stale or not. A failed
        // removal is ignored, and the file stays for a later refresh to find.
        if (is_dl_sub(entry.name)) {
            if (_is_stale_partial(entry.name)) {
                log::info("Permanently deleting the stale sub file during refresh: {}", child_path);
                std::error_code ignored_error;
                std::filesystem::remove(child_path, ignored_error);
            }
            continue;
        }
        new_op(LocalAdd{.name = entry.name, .consider_move = true, .from_refresh = true});
    }

    // Safe to read as deletions only because the listing succeeded and each listed name was taken
    // out of the map above.
    if (!stored.empty()) {
        const std::string listing = dir_scans_listing(entries);
        for (const auto& [name, child] : stored) {
            log::info("Emitting delete operation as file missing during refresh: {} {}",
                      dir_scans_join(*path, name), listing);
            if (auto work = sup->get_changer_work(child.node_id))
                work->new_op(LocalDelete{.file_info = std::nullopt, .missing_file = true});
        }
    }
    // A folder waiting for the user must not hold a slot other folders at its depth need.
    if (has_prompt()) release_dir_sem();
}

// Decides by name, then by database. A name that does not parse is kept, and one whose cloud id
// has no node under this folder is stale.
bool ChangeSyncedDir::_is_stale_partial(const std::string& name) {
    auto info = parse_dl_sub_name(name);
    if (!info) return false;
    auto db = var(SYNC_DB);
    auto node = db->get_cl_node_by_location(synced_id(), info->cl_id);
    if (!node) return true;
    // The node's flags alone do not settle it: an unsynced node with a stored choice to sync it
    // keeps its partial file, provided the version still matches.
    if (node->sync_flags == SyncFlag::UNSYNCED) {
        auto choice = db->get_node_choice(node->node_id);
        if (!choice || !choice->chosen_sync_flags ||
            *choice->chosen_sync_flags == SyncFlag::UNSYNCED)
            return true;
    }
    return info->is_stale(node->cl_checksum, node->cl_mtime);
}

async::Co<void> ChangeSyncedDir::_apply_conflict_preferences(
    std::shared_ptr<ChangeSyncedItem> child) {
    auto prefs = sync_prefs();
    if (!prefs) co_return;
    for (const auto& prompt : child->get_prompts<ConflictPrompt>()) {
        auto asking = prefs->get_conflict_resolution_option_for_case(prompt->conflict_case());
        const auto option = co_await asking;
        // A preference set after the prompt was raised settles it at the next refresh.
        prompt->choose_preference(option);
    }
}

// Replays the folder's own cloud children first, then sends CloudRefresh to each child folder that
// has a changer work. Unlike the local refresh it has no initial delay.
async::Task<void> ChangeSyncedDir::_cloud_refresh() {
    auto sup = var(SUPERVISOR);
    auto path = sup->get_live_path(synced_id());
    if (!path) co_return;
    begin_scan(*path);
    co_await acquire_dir_sem();
    var(cloudwork::CLOUD)->replay_updates(synced_id());
    for (const auto& child : var(SYNC_DB)->get_synced_children(synced_id()))
        _refresh_cloud_item(child);
    if (has_prompt()) release_dir_sem();
}

// Files need no operation of their own, as the replay of their folder covers them.
void ChangeSyncedDir::_refresh_cloud_item(const SyncedItem& child) {
    if (!child.is_dir()) return;
    if (auto work = var(SUPERVISOR)->get_changer_work(child.node_id)) work->new_op(CloudRefresh{});
}

}  // namespace orvane::sync
