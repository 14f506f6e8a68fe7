/*
 * Carries changes of place between the local disk, the cloud and the database: new local items,
 * moves and renames in both directions, and the mounting and moving of base folders. Each work
 * first reads the current record, path and cloud state again, and throws Drop when its task no
 * longer applies or Retry when it should run again. A new place is recorded after the disk or
 * cloud has taken it. Follow-up tasks are queued on the changer work of the node concerned. A base
 * folder move runs in a worker that lists its steps, so that a failure or cancellation can undo
 * them in reverse.
 */
#include "sync/engine/placement_works.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "fs/errors.h"
#include "fs/fs_impl.h"
#include "sync/cloud/errors.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/dl_sub.h"
#include "sync/engine/file_system.h"
#include "sync/engine/node_work.h"
#include "sync/engine/prompts.h"
#include "sync/engine/removal_works.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/update_records.h"
#include "sync/engine/vars.h"
#include "sync/engine/work_templates.h"
#include "sync/engine/local_values.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

// The parent "/" with the name "a" gives "/a", not "//a". MoveLocalItem compares a joined path
// with a live one as plain text, so a doubled slash would look like another place.
std::string placement_join(const std::string& parent, const std::string& name) {
    if (!parent.empty() && parent.back() == '/') return parent + name;
    return parent + "/" + name;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". The path is
// expected without a trailing slash.
std::string placement_parent_dir(const std::string& path) {
    const auto cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// The last component; empty for "/" (a file-system root has no name).
std::string placement_base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The loop above keeps one character, so "/" and "///" both arrive here as "/". For
    // comparison, "/a/b/" has become "/a/b" and gives "b".
    if (path == "/") return {};
    const auto cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// These three nodes are not moved or renamed on the cloud by MoveCloudItem, and MountTopItem does
// not add the EXT flag to them.
bool placement_is_base_root(std::int64_t id) {
    return id == sync::node_id(SpecialNodeID::MAIN) || id == sync::node_id(SpecialNodeID::SHARED) ||
           id == sync::node_id(SpecialNodeID::TEAM);
}

// The name is stored as given: AddLocalItem passes the whole path for an external item and the
// bare name for one inside a synced folder.
FSItem placement_fs_item(std::string name, const fs::FileInfo& info) {
    return FSItem{std::move(name), std::string(to_text(info.type)), info.mtime(), info.size,
                  info.node_id};
}

bool placement_is_errno(const std::filesystem::filesystem_error& e, std::errc code) {
    return e.code() == code;
}

// A file-system root or the root of a mounted volume: never moved nor merged into.
bool placement_is_mount_root(const std::string& path) {
    // The root has to be caught by name: its parent directory is again "/", so the device
    // comparison below would find no difference.
    if (placement_base_name(path).empty()) return true;
    struct stat own {
    }, parent{};
    // A path that cannot be read counts as an ordinary folder here, as does one whose parent
    // cannot be read.
    if (::stat(path.c_str(), &own) != 0) return false;
    if (::stat(placement_parent_dir(path).c_str(), &parent) != 0) return false;
    // A folder on another device than its parent is where a file system is mounted. Since stat
    // follows links, a link to a folder on another volume counts as well.
    return own.st_dev != parent.st_dev;
}

// Commits flags 0 on the node and its cloud descendants, breadth first, external tops left out.
void placement_unsync_cloud_tree(SyncDB& db, std::int64_t id) {
    // A child reached a second time, through another parent or a cycle, is skipped, so each node
    // is committed once and the walk ends.
    std::unordered_set<std::int64_t> seen{id};
    std::deque<std::int64_t> pending{id};
    // The starting node is committed here because the loop commits children alone.
    db.commit_choice(id, SyncFlag::UNSYNCED);
    while (!pending.empty()) {
        const std::int64_t parent = pending.front();
        pending.pop_front();
        for (const std::int64_t child : db.get_cl_child_node_ids(parent)) {
            if (!seen.insert(child).second) continue;
            db.commit_choice(child, SyncFlag::UNSYNCED);
            pending.push_back(child);
        }
    }
}

// Anything but two readable regular files of the same size and bytes counts as different. The
// merge then keeps both, so a doubtful case costs a spare copy and not a lost file.
bool placement_same_content(const std::string& a, const std::string& b) {
    auto& fs = fs::impl();
    const auto ia = fs.get_file_info(a);
    const auto ib = fs.get_file_info(b);
    if (!ia || !ib || ia->type != fs::FileType::REG || ib->type != fs::FileType::REG ||
        ia->size != ib->size)
        return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    // The files are compared in blocks of 65536 bytes. Two equal files of 100000 bytes match on
    // 65536, then on 34464, and the next read gives 0 for both, which returns true.
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        const auto na = fa.gcount(), nb = fb.gcount();
        // The sizes were equal at the check above, so a difference here means that one file
        // changed length meanwhile.
        if (na != nb) return false;
        if (na == 0) return true;
        if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    }
}

// Nothing can be renamed from one file system to another: the move of a root copies instead.
bool placement_is_cross_device(const std::filesystem::filesystem_error& e) {
    // This one error makes carry() switch from moving to copying; other errors of a move are
    // passed on.
    return e.code() == std::errc::cross_device_link;
}

// Copies the item at `from` to the free path `to`: a file with its bytes, mode and times, a
// folder as a tree, a link as a link (other kinds are left out, logged). Everything made is
// listed in `made`, in the order of making, so that it can be deleted again.
void placement_copy_item(const std::string& from, const std::string& to,
                         const std::function<bool()>& cancelled, std::vector<std::string>& made) {
    auto& fs = fs::impl();
    const auto info = fs.get_file_info(from);
    if (!info) return;  // gone meanwhile: nothing to carry over
    switch (info->type) {
        case fs::FileType::REG:
            fs.copy_reg(from, to);
            // A path is listed after it has been made, so the clean-up does not delete something
            // that stood there before.
            made.push_back(to);
            return;
        case fs::FileType::LINK:
            // The link is made anew with the same target, and what it points to is not copied.
            fs.create_link(to, fs.get_link_target(from));
            made.push_back(to);
            return;
        case fs::FileType::DIR:
            // The target has to be free. A false result is treated as a folder already standing
            // there, and stopping keeps the copy from mixing with its content and the clean-up
            // from deleting it.
            if (!fs.create_dir(to))
                throw std::filesystem::filesystem_error(
                    "copy", from, to, std::make_error_code(std::errc::file_exists));
            // The folder is listed before its content, so that going through the list backwards
            // empties it before its own turn.
            made.push_back(to);
            for (const auto& entry : fs.list_dir(from)) {
                // Cancellation is looked at between entries, so the copy of a single large file
                // runs to its end first.
                if (cancelled()) throw TopMoveCancelled("The move of the base folder was cancelled");
                placement_copy_item(placement_join(from, entry.name), placement_join(to, entry.name),
                                    cancelled, made);
            }
            return;
        default:
            log::warning("Not copied to the new base folder (neither file, folder nor link): {}", from);
    }
}

// Deletes what a copy made, newest first (the files before their folders).
void placement_delete_copies(const std::vector<std::string>& made) {
    // With "d" made before "d/x", the reverse order deletes "d/x" first and then finds "d" empty.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        try {
            const auto info = fs::impl().get_file_info(*it);
            if (!info) continue;
            if (info->is_dir())
                fs::impl().delete_dir(*it);
            else
                fs::impl().delete_reg(*it);
        } catch (const std::exception& e) {
            // One failed deletion does not stop the others. It is not thrown either, because the
            // callers are already handling an error that they want to pass on.
            log::warning("While deleting the copy {}: {}", *it, e.what());
        }
    }
}

// One step of a merge, undone in reverse order: a move is moved back, a copy deleted.
struct PlacementMergeStep {
    // Both are full paths as they were when the step was done, which holds again during undo
    // because later steps are reversed first.
    std::string from;
    std::string to;
    bool recreate_empty_dir = false;  // an empty folder at `to` was removed before the move
    std::vector<std::string> copies;  // made at `to` instead of a move, across file systems
};

// The list of steps behind a merge or plain move. A step enters `done` after it has succeeded, so
// undo() has no half-finished step to deal with; carry() cleans up after a copy that fails midway.
struct PlacementMerge {
    std::function<bool()> cancelled;
    std::vector<PlacementMergeStep> done;
    bool copying = false;  // the first move across file systems switches the whole merge

    // Moves `from` to the free path `to`, or copies it there once moves cannot cross.
    void carry(const std::string& from, const std::string& to, bool recreate_empty_dir = false) {
        if (!copying) {
            try {
                fs::impl().move(from, to);
                // Listed once the move has returned: a move that throws has no step to undo.
                done.push_back({from, to, recreate_empty_dir, {}});
                return;
            } catch (const std::filesystem::filesystem_error& e) {
                if (!placement_is_cross_device(e)) throw;
                log::info("Carrying {} to {} across file systems: copying", from, to);
                // Control falls through to the copy below for this same item, and later items go
                // there directly without trying a move.
                copying = true;
            }
        }
        PlacementMergeStep step{from, to, recreate_empty_dir, {}};
        try {
            placement_copy_item(from, to, cancelled, step.copies);
        } catch (...) {
            // The step is not in `done` yet, so undo() would not know of these partial copies;
            // they have to go here.
            placement_delete_copies(step.copies);
            // The caller removed the empty folder at `to` before calling. It is put back here
            // because undo() will not see this step.
            if (recreate_empty_dir) fs::impl().create_dir(to);
            throw;
        }
        done.push_back(std::move(step));
    }

    // The newest step goes first because later steps build on earlier ones. When "a" was renamed
    // to make room and another "a" carried in, the carried one has to leave before the first can
    // return to its name.
    void undo() {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            try {
                // A copy left its original at `from`, so deleting the copies is enough to restore
                // the state before the step.
                if (!it->copies.empty())
                    placement_delete_copies(it->copies);
                else
                    fs::impl().move(it->to, it->from);
                if (it->recreate_empty_dir) fs::impl().create_dir(it->to);
            } catch (const std::exception& e) {
                // A step that cannot be undone is logged and the rest still run. Since nothing is
                // thrown here, the callers can rethrow the error that led to the undo.
                log::warning("While moving back {} to {}: {}", it->to, it->from, e.what());
            }
        }
    }
};

// Goes through the source entry by entry and recurses where both sides hold a folder. Files with
// equal content and the folders it recursed into stay behind in the source; the caller has to
// clear them away.
void placement_merge_into(const std::string& source, const std::string& target, PlacementMerge& merge) {
    auto& fs = fs::impl();
    for (const auto& entry : fs.list_dir(source)) {
        // Checked before each entry at every depth; the exception unwinds the recursion to the
        // caller, which undoes the steps.
        if (merge.cancelled()) throw TopMoveCancelled("The move of the base folder was cancelled");
        const std::string from = placement_join(source, entry.name);
        const std::string to = placement_join(target, entry.name);
        const auto there = fs.get_file_info(to);
        if (!there) {
            merge.carry(from, to);
            continue;
        }
        const bool from_dir = entry.info && entry.info->is_dir();
        if (from_dir && there->is_dir()) {
            // An empty folder in the way is removed so that the whole source folder can take its
            // place in one move instead of entry by entry. The flag tells undo() to create it
            // again.
            if (fs.is_empty_dir(to)) {
                fs.delete_dir(to);
                merge.carry(from, to, true);
            } else {
                // The source folder itself is not listed as a step: its entries are carried one at
                // a time and the folder stays in place.
                placement_merge_into(from, to, merge);
            }
            continue;
        }
        // Equal content: the copy already there is the same file; this one goes with the old
        // tree. Anything else keeps both, the one that was there under a free name (a rename
        // within the target's own file system).
        if (!from_dir && placement_same_content(from, to)) continue;
        // If both sides hold "a.txt" with different bytes, the target's file gets the free name
        // from new_name and the source's file arrives as "a.txt".
        const std::string aside = placement_join(target, fs::new_name(target, entry.name));
        fs.move(to, aside);
        // Recorded as a move even while the merge is copying, since this rename stays within the
        // target and is undone by a move back.
        merge.done.push_back({to, aside, false, {}});
        merge.carry(from, to);
    }
}

// Shared between the worker and MoveTopItem, which reads it once the job is done.
struct PlacementTopMoveOutcome {
    // Null means that the move or merge went through; otherwise the steps done so far have been
    // through undo().
    std::exception_ptr error;
    bool copied = false;  // moved across file systems: the old tree is still in place
};

// The worker's part of a root move: a merge, or a plain move (an empty folder at the new path
// makes way first).
async::Task<void> placement_run_top_move(std::string from, std::string to, bool merge,
                                         std::shared_ptr<std::atomic<bool>> cancelled,
                                         std::shared_ptr<PlacementTopMoveOutcome> outcome) {
    // The captures are copies, so the job owns its paths and shares the flag and the outcome with
    // MoveTopItem. An error comes back as a value, which lets the waiting side decide what to do
    // with it.
    auto job = async::exec([from, to, merge, cancelled, outcome]() -> std::exception_ptr {
        try {
            auto is_cancelled = [cancelled] { return cancelled->load(); };
            if (merge) {
                merge_top_folder(from, to, is_cancelled);
                return nullptr;
            }
            // MoveTopItem sends a folder with content to the merge and stops at anything that is
            // not a folder, so what it saw here was an empty folder.
            if (fs::impl().exists(to)) fs::impl().delete_dir(to);
            if (cancelled->load())
                throw TopMoveCancelled("The move of the base folder was cancelled");
            // One step of a merge: a rename, or a copy across file systems, which a late
            // cancellation still undoes (a rename is done at once).
            PlacementMerge move{is_cancelled, {}, false};
            try {
                move.carry(from, to);
                if (move.copying && cancelled->load())
                    throw TopMoveCancelled("The move of the base folder was cancelled");
            } catch (...) {
                // After a failed carry() there is no step listed and this does nothing; after a
                // late cancellation it deletes the finished copy.
                move.undo();
                throw;
            }
            // A merge leaves this flag false, but MoveTopItem clears the old tree after a merge
            // anyway.
            outcome->copied = move.copying;
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    });
    // The error is stored and not thrown, so the job ends normally and its waiter learns of a
    // failure from the outcome alone.
    outcome->error = co_await std::move(job);
}

}  // namespace

// Carries the content of one folder into another and, on an error or cancellation, undoes the
// steps before passing the exception on. After success the source folder still exists with
// whatever was not carried.
void merge_top_folder(const std::string& source, const std::string& target,
                      const std::function<bool()>& cancelled) {
    PlacementMerge merge{cancelled, {}, false};
    try {
        placement_merge_into(source, target, merge);
        // Catches a cancellation that came during the last entry. Once this check has passed, the
        // merge counts as done and is not undone.
        if (cancelled()) throw TopMoveCancelled("The move of the base folder was cancelled");
    } catch (...) {
        merge.undo();
        throw;
    }
}

// ---- AddLocalItem ----

std::optional<std::string> AddLocalItem::_get_local_match(std::string path, CloudNodeChoice) {
    // Looks for something at exactly this path, so a match has the name that was asked for, even
    // where the disk spells it with different case.
    if (!fs::impl().get_file_info(path)) return std::nullopt;
    return placement_base_name(path);
}

// Brings a cloud item down: it settles the target path, lets an unsynced local item of the same
// name go first, creates the folder or downloads the file, and then records the result. `choice`
// is a snapshot from the start and may be outdated after the download.
async::Task<void> AddLocalItem::_do() {
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = f.cl_node_id;

    const auto choice = db->get_cl_node_choice(id);
    if (!choice) throw Drop("No cloud node choice in DB");
    const SyncFlag flags = choice->current_sync_flags();
    const bool external = any_flag(flags, SyncFlag::EXT);
    // Without any of these flags no local copy is wanted. The choice is committed all the same
    // before the work ends.
    if (!any_flag(flags, SyncFlag::EXT | SyncFlag::PEG | SyncFlag::DOWNLOAD)) {
        db->commit_choice(id, flags);
        throw Drop("Cloud node is not set to download (Unsynced / L2C 1-way synced)");
    }
    if (db->has_fs_node(id)) {
        db->commit_choice(id, flags);
        throw Drop("Item is already synced");
    }

    std::string parent_path;
    std::string name;
    std::string target;
    // An external item lies where its chosen location says and needs no parent. Any other item
    // goes below the present path of its parent, under a name made valid for that folder.
    if (external) {
        if (!choice->chosen_location) throw Drop("No location for the external item");
        target = *choice->chosen_location;
        parent_path = placement_parent_dir(target);
        name = placement_base_name(target);
    } else {
        if (!choice->parent_id) throw Drop("Parent path is gone");
        const auto parent = sup->get_live_path(*choice->parent_id);
        if (!parent) throw Drop("Parent path is gone");
        parent_path = *parent;
        name =
            fs::impl().sanitize_name(cloud()->get_local_name(choice->as_CloudItem()), parent_path);
        target = placement_join(parent_path, name);
    }

    if (!external) {
        // An external item skips both this check and the local match, since its location was
        // chosen explicitly.
        if (sup->is_ignored(target, choice->is_folder())) {
            // The descendants are unsynced too; otherwise their choices would still ask for a
            // download below a folder that is not created.
            placement_unsync_cloud_tree(*db, id);
            group().hub().publish(CloudItemIgnored(*choice));
            throw Drop("Item is ignored");
        }
        if (auto match = _get_local_match(target, *choice)) {
            // On a volume that ignores case, the match may be a synced sibling under another
            // spelling: only an item no synced child holds counts.
            const auto info = fs::impl().get_file_info(placement_join(parent_path, *match));
            // Say "report" is synced and the cloud adds "Report". Where case is ignored, the path
            // is found but the child name is not, and the equal node id below shows that it is the
            // synced sibling. The work then goes on and takes a free name.
            bool synced = db->get_fs_node_child_id(*choice->parent_id, *match).has_value();
            if (info && !synced)
                for (const auto& [child_id, child] : db->get_fs_children(*choice->parent_id))
                    if (child.fs_ino == info->node_id) synced = true;
            if (!synced) {
                // The refresh of the parent gives the local item its chance to be paired or
                // synced; this work ends without touching it.
                if (auto work = sup->get_changer_work(*choice->parent_id))
                    work->new_op(LocalRefresh{});
                throw Drop("Allowing local match to try and sync first");
            }
        }
    }

    if (choice->is_folder()) {
        if (!external) {
            // A synced sibling may hold the name, as the check above lets that case through, so a
            // free one is picked. An external target is used as chosen.
            name = fs::new_name(parent_path, name);
            target = placement_join(parent_path, name);
        }
        // The failure is noted and dealt with after the handler, because C++ does not allow
        // co_await inside a catch block.
        bool denied = false;
        try {
            fs::impl().create_dir(target);
        } catch (const std::filesystem::filesystem_error& e) {
            if (placement_is_errno(e, std::errc::no_such_file_or_directory))
                throw Drop("Parent directory is missing");
            if (!placement_is_errno(e, std::errc::permission_denied)) throw;
            denied = true;
        }
        if (denied) {
            const std::string action = "create folder";
            co_await _handle_local_permission_error(action, target);
        }
    } else {
        // The partial file lies in the target's own folder, so the final move is a rename within
        // it. Its name depends on the cloud id, checksum and time, so a changed cloud file gets a
        // different partial name.
        const std::string partial = placement_join(
            parent_path, fs::impl().sanitize_name(
                             dl_sub_raw_name(choice->cl_id, choice->cl_checksum, choice->cl_mtime),
                             parent_path));
        const std::int64_t about = choice->parent_id.value_or(id);
        // The slot is held for the download. An exception is kept until the slot has been
        // released, as otherwise a failed or cancelled download would hold it for good.
        co_await sup->file_access().acquire();
        bool done = false;
        std::exception_ptr error;
        try {
            done = co_await _download(about, partial, choice->as_CloudItem(),
                                      _shall_ignore_checksum(), !external);
        } catch (...) {
            error = std::current_exception();
        }
        sup->file_access().release();
        if (error) std::rethrow_exception(error);
        if (!done) {
            if (is_interrupted()) _handle_download_interrupt(about);
            if (!db->has_cl_node(id)) throw Drop("The cloud file has been removed");
            throw Drop("Download did not finish");
        }
        // The cloud file can be removed while its bytes come down. The finished partial file then
        // belongs to no record and is deleted.
        if (!db->has_cl_node(id)) {
            fs::impl().delete_reg(partial);
            throw Drop("The cloud file has been removed");
        }
        // The free name is picked after the download, because another item may have taken it while
        // the transfer ran.
        if (!external) {
            name = fs::new_name(parent_path, name);
            target = placement_join(parent_path, name);
        }
        fs::impl().move(partial, target);
        fs::impl().unhide(target);
        try {
            // A file whose time cannot be set is still kept. The record below is built from what
            // the disk then reports, so it matches the file in either case.
            fs::impl().set_mtime(target, choice->cl_mtime);
        } catch (const std::filesystem::filesystem_error&) {
            log::info("Permission error while modifying {} mtime", ::orvane::repr(target));
        }
    }

    const auto info = fs::impl().get_file_info(target);
    if (!info) throw Retry("The new local item vanished");
    // A top item is recorded with its whole path as its name, others with the bare name. Later
    // code relies on this when it reads fs_name.
    db->add_synced_item_from_cl(id, placement_fs_item(external ? target : name, *info), flags,
                                external ? FSFlag::TOP : FSFlag::NONE);
    if (choice->is_folder()) {
        if (external) fs()->add_base_path(target);
        auto work = sup->get_changer_work(id);
        // A test for equality: flags with any further bit besides DOWNLOAD do not pass. The
        // children inherit the download choice so that the content of the folder follows.
        if (flags == SyncFlag::DOWNLOAD) {
            for (const std::int64_t child : db->get_cl_child_node_ids(id))
                db->save_node_choice(child, SyncChoice{SyncFlag::DOWNLOAD, std::nullopt});
            if (work) work->new_op(ChoiceChange{});
        }
        if (work) {
            // A folder with no refresh time in the live database is refreshed from the cloud;
            // otherwise applying the choices to its known children is enough.
            if (!live_db()->get_refresh_time(choice->cl_id))
                work->new_op(CloudRefresh{});
            else
                work->new_op(ChoiceChange{});
        }
    } else {
        db->commit_choice(id, flags);
    }
    if (!external) {
        // Renamed or moved in the cloud while it came down (the change found no local item to
        // carry then): the local item follows now.
        const auto now = db->get_cl_node(id);
        // The node is read again and compared with the snapshot from the start, which shows what
        // changed during the waits above.
        auto work = now ? sup->get_changer_work(id) : nullptr;
        if (work && now->parent_id && now->parent_id != choice->parent_id)
            work->new_op(CloudMove{.new_parent_id = *now->parent_id});
        else if (work && now->cl_name != choice->cl_name) {
            // The record names the cloud item as the local one was named, so that the rename
            // sees what is left to do.
            db->update_synced_item(id, {}, {}, {{"cl_name", choice->cl_name}});
            // RenameLocalItem drops when the record and the live resource agree on the name. With
            // "a.txt" in the record and "b.txt" in the cloud it still has a difference to act on.
            work->new_op(CloudRename{});
        }
    }
    // Published last, so that a listener finds the item on the disk and in the database.
    group().hub().publish(CloudItemDownloaded(*choice, target));
}

// ---- MoveCloudItem ----

async::Co<FullCloudResource> MoveCloudItem::_move_file(SyncedItem item,
                                                       std::optional<cloud::ParentMove> move,
                                                       std::optional<std::string> new_name) {
    // The parameters are taken by value and live in the coroutine frame, so the cloud call can use
    // them until it has finished.
    auto service = cloud();
    auto moving = service->move_file(item.cl_id, move, new_name);
    co_return co_await std::move(moving);
}

// Wraps move() in the tracking of the new place. The database still names the old one until move()
// has updated it.
async::Task<void> MoveCloudItem::_do() {
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = synced_id();
    auto item = db->get_synced_item(id);
    if (!item) {
        // The record went while the move waited (a cloud removal found the file gone from its
        // old place): the file at the new place is unknown now, so it is a new file there.
        if (f.new_parent_id)
            if (auto dest = sup->get_changer_work(*f.new_parent_id))
                dest->new_op(LocalAdd{.name = f.new_name, .consider_move = false});
        throw Drop("No synced file in DB");
    }
    // Path look-ups see the item at its new place until the database says so.
    sup->mv_tracker().track(id, f.new_parent_id, f.new_name);
    // The exception is held back so that the tracking ends on every way out of move(). A leftover
    // entry would keep answering look-ups with a place the item may not have.
    std::exception_ptr error;
    try {
        co_await move(*item);
    } catch (...) {
        error = std::current_exception();
    }
    // Some branches of move() have already untracked the item, so this can be the second call for
    // the same id.
    sup->mv_tracker().untrack(id);
    if (error) std::rethrow_exception(error);
}

// Repeats on the cloud a move or rename that has already happened on the disk, then records it. An
// empty new_parent_id marks a top item, and new_name is then a whole path, not a bare name.
async::Co<void> MoveCloudItem::move(SyncedItem item) {
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = item.node_id;
    const bool top = !f.new_parent_id.has_value();

    const auto path = sup->get_live_path(id);
    if (!path) throw Drop("Path is gone");
    const auto info = fs::impl().get_file_info(*path);
    if (!info) throw Drop("File is gone");
    // An item moved to an ignored place is handed to LocalIgnore, and the cloud item is not moved.
    if (sup->is_ignored(*path, info->is_dir())) {
        if (auto own = sup->get_changer_work(id)) own->new_op(LocalIgnore{});
        throw Drop("Path is ignored");
    }

    std::optional<cloud::ParentMove> parent_move;
    std::optional<std::string> new_parent_cl_name;
    const std::optional<std::int64_t> destination = top ? item.parent_id : f.new_parent_id;
    // With the parent unchanged this is a plain rename and `parent_move` stays empty.
    if (!top && f.new_parent_id != item.parent_id) {
        const auto new_parent = db->get_synced_item(*f.new_parent_id);
        if (!new_parent) {
            log::info("New parent {} is missing", *f.new_parent_id);
            throw Drop("New parent is missing");
        }
        new_parent_cl_name = new_parent->cl_name;
        const auto old_parent = item.parent_id ? db->get_cl_node(*item.parent_id) : std::nullopt;
        if (old_parent) parent_move = cloud()->parent_move(old_parent->cl_id, new_parent->cl_id);
        // Compares what the flags mean for syncing: PEG counts as SYNCED and EXT is left aside. A
        // pegged file moved into a folder with SYNCED therefore matches.
        auto effective = [](SyncFlag flags) {
            return any_flag(flags, SyncFlag::PEG) ? SyncFlag::SYNCED : flags & ~SyncFlag::EXT;
        };
        const SyncFlag destination_flags = effective(new_parent->sync_flags);
        const SyncFlag origin_flags = effective(item.sync_flags);
        // The destination has to upload and sync the same way as the item did. A move into a
        // folder with DOWNLOAD alone fails the first condition and becomes a removal here and an
        // addition there.
        const bool allowed =
            any_flag(destination_flags, SyncFlag::UPLOAD) && destination_flags == origin_flags;
        if (!parent_move || !allowed) {
            // Untracked first, so that the removal sees the item gone from its old place.
            sup->mv_tracker().untrack(id);
            if (auto own = sup->get_changer_work(id)) own->new_op(LocalDelete{});
            if (auto dest = sup->get_changer_work(*f.new_parent_id))
                dest->new_op(LocalAdd{.name = f.new_name, .consider_move = false});
            throw Drop(!parent_move ? "Item is not movable on the cloud"
                                    : "Item is moved across incompatible sync configurations");
        }
    }

    std::optional<std::string> new_cl_name;
    if (item.fs_name != f.new_name && any_flag(item.sync_flags, SyncFlag::UPLOAD)) {
        // A base folder moved from "/a/Docs" to "/b/Docs" has a new fs_name but the same last
        // component. If the cloud name derived from it is the same too, no rename is sent.
        const std::string local = top ? placement_base_name(f.new_name) : f.new_name;
        std::string cl_name = cloud()->get_cloud_name(local, item.as_CloudItem());
        if (cl_name != item.cl_name) new_cl_name = std::move(cl_name);
    }

    if (!top && destination) {
        // Another synced item may already hold this name at the destination, in which case two
        // records would claim one path.
        const auto existing = db->get_fs_node_child_id(*destination, f.new_name);
        if (existing && *existing != id) {
            if (item.is_dir()) {
                // For folders, the children are handed to the existing folder as moves of their
                // own, and the record of the moved folder is given up.
                auto into = sup->get_changer_work(*existing);
                for (const auto& child : db->get_synced_children(id))
                    if (into)
                        into->new_op(LocalMove{.name = child.fs_name, .moved_id = child.node_id});
                db->commit_choice(id, SyncFlag::UNSYNCED);
            } else {
                // For files, the moved one took the place of the other on the disk. Its own cloud
                // item is handled as deleted, and the replaced item gets the new content as an
                // edit.
                sup->mv_tracker().untrack(id);
                if (auto own = sup->get_changer_work(id)) own->new_op(LocalDelete{});
                if (auto replaced = sup->get_changer_work(*existing))
                    replaced->new_op(LocalModify{});
            }
            co_return;
        }
    }

    db::Conds node_fields;
    if (!top && destination != item.parent_id) node_fields.emplace_back("parent_id", destination);
    const db::Conds fs_fields{{"fs_name", f.new_name}};
    // With no new parent or cloud name, or for one of the special roots, the change concerns the
    // local record alone.
    if ((parent_move || new_cl_name) && !placement_is_base_root(id)) {
        std::optional<FullCloudResource> moved;
        bool refused = false;
        std::exception_ptr bad_request;
        try {
            moved = co_await _move_file(item, parent_move, new_cl_name);
        } catch (const cloud::InsufficientPermissions&) {
            refused = true;
        } catch (const cloud::BadRequest&) {
            bad_request = std::current_exception();
        }
        // Handled outside the catch blocks because it has to wait for the cloud, which co_await
        // cannot do inside a handler.
        if (bad_request) {
            // Refused for a parent it no longer has: a restart can lose our record of a move
            // the cloud already carried out. Then the item is where it should be.
            auto now = co_await cloud()->get_file(item.cl_id);
            // Counts as done when the cloud lists the new parent and, if a rename was asked for as
            // well, shows the new name. A refused plain rename has no parent to check and stays an
            // error.
            const bool done =
                now && parent_move &&
                std::find(now->cl_parent_ids.begin(), now->cl_parent_ids.end(),
                          parent_move->new_parent_id) != now->cl_parent_ids.end() &&
                (!new_cl_name || now->cl_name == *new_cl_name);
            if (!done) {
                // The cloud's actual state is taken in before the error goes on, so that the next
                // attempt starts from it.
                if (now) cloud()->process_resource(*now);
                std::rethrow_exception(bad_request);
            }
            log::info("The cloud already holds the move of {}", ::orvane::repr(item.fs_name));
            moved = std::move(now);
        }
        // The prompt is waited for if there is a node work to show it on. In both cases the work
        // ends in Retry, and nothing is recorded.
        if (refused) {
            if (auto node = get_node_work()) {
                auto prompt = node->add_prompt(make_prompt<CloudPermissionErrorPrompt>(
                    {.node_id = id,
                     .action = parent_move ? "move" : "rename",
                     .name = item.fs_name,
                     .parent_name = parent_move ? new_parent_cl_name : std::nullopt}));
                co_await wait_prompt(prompt);
            }
            throw Retry("Retrying after CloudPermissionErrorPrompt");
        }
        // The name and time come from the cloud's answer, not from the request. The record is
        // updated before the resource is processed, so that the resource already matches it and
        // does not look like a new change.
        db->update_synced_item(id, node_fields, fs_fields,
                               {{"cl_name", moved->cl_name}, {"cl_mtime", moved->cl_mtime}});
        cloud()->process_resource(*moved);
    } else {
        db->update_synced_item(id, node_fields, fs_fields, {});
    }
    if (top) fs()->add_base_path(f.new_name);
    // A file edited before it moved (both while the syncer was away, say) still has its edit
    // to upload: the move carries only the place.
    if (!item.is_dir() && !same_local_values(item, *info))
        if (auto own = sup->get_changer_work(id)) own->new_op(LocalModify{});
}

// ---- RenameLocalItem ----

async::Task<void> RenameLocalItem::_do() {
    // Follows a rename in the cloud on the disk. The record keeps the old cloud name until the
    // end, and that difference is what tells the work that something is left to do.
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = synced_id();
    const auto item = db->get_synced_item(id);
    if (!item) throw Drop("No synced item");
    const auto resource = live_db()->get_resource(item->cl_id);
    if (!resource) throw Drop("No resource in live DB");
    if (resource->cl_name == item->cl_name) throw Drop("The name is still the same");
    const auto path = sup->get_live_path(id);
    if (!path) throw Drop("Live path is gone");
    if (placement_base_name(*path).empty())
        throw Drop("Root drives doesn't have a name that can be changed");
    const auto info = fs::impl().get_file_info(*path);
    if (!info) throw Drop("Local item to be renamed is gone");

    std::string stored_name = item->fs_name;
    std::optional<std::string> new_path;
    // An item that does not take changes from the cloud keeps its local name; just the record
    // learns the new cloud name.
    if (any_flag(item->sync_flags, SyncFlag::DOWNLOAD | SyncFlag::PEG)) {
        const std::string folder = placement_parent_dir(*path);
        // The item's own name counts as free: a case-only rename lands on itself.
        const std::string name =
            fs::new_name(folder, cloud()->get_local_name(resource->as_CloudItem()), info->node_id);
        // Different cloud names can lead to the same local name, and then there is nothing to
        // rename on the disk.
        if (name != placement_base_name(*path)) {
            new_path = placement_join(folder, name);
            fs::impl().move(*path, *new_path);
            // A top item keeps its whole path in the record, so its new path is stored and not the
            // bare name.
            stored_name = item->is_top() ? *new_path : name;
        }
    }
    db::Conds fs_fields;
    if (stored_name != item->fs_name) fs_fields.emplace_back("fs_name", stored_name);
    // The cloud name is recorded even when the disk was left alone; otherwise the check at the top
    // would find the same rename again on the next run.
    db->update_synced_item(id, {}, fs_fields,
                           {{"cl_name", resource->cl_name}, {"cl_mtime", resource->cl_mtime}});
    if (item->is_top() && new_path) {
        fs()->remove_base_path(*path);
        fs()->add_base_path(*new_path);
    }
    // The body has no co_await, and this statement is what makes the function a coroutine.
    co_return;
}

// ---- MoveLocalItem ----

async::Task<void> MoveLocalItem::_do() {
    // Follows a change of parent in the cloud on the disk, then records the new parent.
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = synced_id();
    const auto item = db->get_synced_item(id);
    if (!item) throw Drop("No synced item in DB");
    const auto resource = live_db()->get_resource(item->cl_id);
    if (!resource) throw Drop("No cloud resource in live DB");

    db::Conds fs_fields;
    // A top item has a location of its own that does not depend on its cloud parent, so it stays
    // where it is and the record alone changes.
    if (!item->is_top()) {
        const auto path = sup->get_live_path(id);
        if (!path) throw Drop("Path is gone");
        const auto parent_path = sup->get_live_path(f.new_parent_id);
        if (!parent_path) throw Drop("New parent path is gone");
        const auto info = fs::impl().get_file_info(*path);
        // Passing the item's own node id makes its present name count as free. If another file
        // "a.txt" is already in the destination, a different name is picked and stored below.
        const std::string name =
            fs::new_name(*parent_path, item->fs_name,
                         info ? std::optional<std::string>(info->node_id) : std::nullopt);
        try {
            // Already there (the move was ours): nothing to move.
            if (placement_join(*parent_path, name) != *path)
                fs::impl().move(*path, placement_join(*parent_path, name));
        } catch (const std::filesystem::filesystem_error& e) {
            // The destination folder can vanish between the path look-up and the move; the work is
            // then dropped with the record unchanged.
            if (placement_is_errno(e, std::errc::no_such_file_or_directory))
                throw Drop("Destination directory is missing");
            throw;
        }
        if (name != item->fs_name) fs_fields.emplace_back("fs_name", name);
    }
    db->update_synced_item(id, {{"parent_id", f.new_parent_id}}, fs_fields,
                           {{"cl_mtime", resource->cl_mtime}});
    co_return;
}

// ---- MountTopItem ----

async::Task<void> MountTopItem::_do() {
    // Starts the syncing of a base folder, after making sure that an empty one is not taken for a
    // mass deletion.
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = synced_id();
    const auto item = db->get_synced_item(id);
    if (!item) throw Drop("No synced item in DB");
    const std::string path = item->fs_name;

    // A folder is suspicious when it is empty while the database still lists children below it. An
    // empty folder without recorded children passes, as there is nothing to lose.
    if (fs::impl().is_empty_dir(path, true) && !db->get_fs_children(id).empty()) {
        // An unmounted drive or an emptied folder is not a request to delete everything.
        log::info("All items in base folder is missing, pausing local refresh: {}", path);
        auto node = get_node_work();
        // With no node work there is nobody to ask, so the mount ends before any scan.
        if (!node) throw Drop("Top folder is empty");
        using P = TopFolderContentDeletionPrompt;
        auto prompt = node->add_prompt(make_prompt<P>({.node_id = id, .origin_path = path}));
        const auto answer = co_await wait_option(prompt);
        switch (answer) {
            case P::Option::RETRY:
                throw Retry("Top folder is empty: Syncing has been retried by user.");
            case P::Option::UNSYNC: {
                // The unsyncing runs as a work of its own, registered under the path, and this
                // mount gives way to it.
                auto unsync = group().make<UnsyncItem>({.synced = {.synced_id = id}});
                sup->new_sub_work(path, unsync);
                throw Drop("Item will be unsynced instead");
            }
            case P::Option::LOCATE:
                // No folder chooser reaches the engine here: the stored path stays, and the
                // mount ends without scanning, so nothing is deleted.
                throw Drop("Top folder is empty: no new location was chosen");
            case P::Option::DISMISS:
                // Returns without queueing a refresh, so the recorded children stay as they are.
                co_return;
        }
    }

    // Reached when the folder has content or no recorded children, so the local scan cannot
    // mistake an absent drive for deletions.
    if (auto work = sup->get_changer_work(id)) {
        if (!system()->skip_local_scan) work->new_op(LocalRefresh{});
        work->new_op(ChoiceChange{});
        work->new_op(CloudRefresh{});
    }
    if (!placement_is_base_root(id) && !any_flag(item->sync_flags, SyncFlag::EXT)) {
        log::info("Correcting sync_flags of {}", ::orvane::repr(path));
        // The flag is added to those already set, so the way the item syncs stays the same.
        db->update_synced_item(id, {{"sync_flags", item->sync_flags | SyncFlag::EXT}}, {}, {});
    }
}

// ---- MoveTopItem ----

async::Task<void> MoveTopItem::_do() {
    // Moves a base folder to a new path: it checks both ends, lets the worker move or merge,
    // clears what is left of the old tree, and then records the new path. Until commit_new_path()
    // runs, the database still names the old place.
    auto db = sync_db();
    auto sup = supervisor();
    const std::int64_t id = synced_id();
    const auto node = db->get_synced_fs_node(id);
    if (!node || !node->is_top()) throw Drop("Only a base folder is given a new place");
    const auto current = sup->get_live_path(id);
    if (!current) throw Drop("Current top item path is gone");
    const auto current_info = fs::impl().get_file_info(*current);
    if (!current_info) throw Drop("Top item file is gone");
    const std::string new_path = f.new_path;
    const auto new_info = fs::impl().get_file_info(new_path);
    // Two different paths can lead to the same folder, through a link or another spelling; merging
    // it with itself has to be ruled out before anything is touched.
    if (new_info && new_info->node_id == current_info->node_id)
        throw Drop("Current path and new path are the same file");
    if (placement_is_mount_root(*current) || (new_info && placement_is_mount_root(new_path))) {
        log::warning("Refusing to move the base folder {} to {}: a file-system root or mount point",
                     *current, new_path);
        throw Drop("A file-system root or mount point is never moved or merged into");
    }

    // Only a folder with content needs a merge. A free path or an empty folder takes the plain
    // move.
    const bool merge = new_info && new_info->is_dir() && !fs::impl().is_empty_dir(new_path);
    if (new_info && !new_info->is_dir()) {
        // Only an empty folder at the new path makes way; anything else stays as it is.
        log::warning("Cannot move the base folder to {}: something is already there", new_path);
        // prompt_failed() ends by throwing Retry, so control does not pass beyond this block.
        co_await prompt_failed(new_path);
    }

    // The old path is off the list while its files are moving. A failure puts it back, and a
    // success adds the new path in its stead.
    fs()->remove_base_path(*current);
    // The flag belongs to the work and may still be set from an earlier attempt, which would make
    // the worker stop at once.
    cancelled_->store(false);
    const std::string from = *current;
    auto outcome = std::make_shared<PlacementTopMoveOutcome>();
    // The job is a task of its own, so cancelling this work interrupts the wait below and not the
    // file operations.
    async::TaskRef job =
        async::spawn(placement_run_top_move(from, new_path, merge, cancelled_, outcome),
                     "moving base folder " + from);
    // A cancellation lets the worker undo its steps first; the wait goes on until it has.
    bool was_cancelled = false;
    while (!job.done()) {
        try {
            co_await async::wait_done(job);
        } catch (const async::Cancelled&) {
            was_cancelled = true;
            cancelled_->store(true);
        }
    }
    if (was_cancelled && !outcome->error) {
        // Too late to stop: the folder is at its new place, and the record has to follow it, or
        // the account would look for its base folder where nothing is left.
        log::info("The move of the base folder {} was cancelled after it was done", from);
        commit_new_path(new_path);
        throw async::Cancelled();
    }
    if (outcome->error) {
        // The worker has undone its steps by now, so the old path becomes a base path again before
        // any error is passed on.
        fs()->add_base_path(from);
        if (was_cancelled) throw async::Cancelled();
        bool permission = false;
        try {
            std::rethrow_exception(outcome->error);
        } catch (const TopMoveCancelled&) {
            throw async::Cancelled();
        } catch (const std::filesystem::filesystem_error& e) {
            // Missing rights and a busy folder are things the user can change, so they lead to a
            // prompt. Other errors go out as they are.
            permission = e.code() == std::errc::permission_denied ||
                         e.code() == std::errc::operation_not_permitted ||
                         e.code() == std::errc::device_or_resource_busy;
            if (!permission) throw;
        }
        // Placed after the handler because it waits for an answer, and co_await is not allowed in
        // a catch block.
        co_await prompt_failed(new_path);
    }

    if (merge || outcome->copied) {
        // What the merge left behind (identical files, emptied folders, or the whole old tree
        // once copied across file systems) goes to the trash, never a recursive delete.
        if (!co_await trash_local_item(from) && fs::impl().exists(from))
            log::warning("While deleting previous base folder: {} is left in place", from);
    }
    commit_new_path(new_path);
}

// Called after a finished move, also when a cancellation came too late. The name is written first,
// and the path joins the base paths once the record points to it.
void MoveTopItem::commit_new_path(const std::string& new_path) {
    auto db = sync_db();
    const std::int64_t id = synced_id();
    db->update_synced_item(id, {}, {{"fs_name", new_path}}, {});
    // A choice still open on the node is committed with its present flags, as the move changes the
    // place and not the way of syncing.
    if (const auto choice = db->get_node_choice(id); choice && choice->has_choice())
        db->commit_choice(id, choice->current_sync_flags());
    fs()->add_base_path(new_path);
}

// Does not return normally: with a node work it waits for the prompt and then throws Retry, and
// without one it throws at once.
async::Co<void> MoveTopItem::prompt_failed(std::string new_path) {
    if (auto node = get_node_work()) {
        auto prompt = node->add_prompt(make_prompt<TopMoveFailedPrompt>({.new_path = new_path}));
        co_await wait_prompt(prompt);
    }
    throw Retry("Retrying after TopMoveFailedPrompt");
}

}  // namespace orvane::sync
