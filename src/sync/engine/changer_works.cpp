/*
 * Turns operations on a synced file or folder into running tasks. An operation passes the pause
 * and acceptance checks, then a handler looks in the registry of sub-works for tasks it would
 * collide with and starts, merges, postpones, cancels or drops accordingly. That registry is the
 * shared state: what is started is stored under the operation's class, and later operations find
 * it there. Postponed operations come back through the same entry point, so they are judged
 * afresh. Folders also run their own scans as tasks and hold a per-depth slot, which has to be
 * given back exactly once, early or at the end.
 */
#include "sync/engine/changer_works.h"

#include <exception>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "sync/db/sync_db.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "sync/engine/vars.h"
#include "sync/engine/work_templates.h"
#include "utils/log.h"

namespace orvane::sync {

// ---- every changer work ----

std::optional<async::TaskRef> ChangeSyncedItem::new_op(Operation op) {
    // The pause applies only when the group is a Syncer; under another group the operation goes
    // straight to the acceptance check. Repeats issued by reissue_after pass here too, so one that
    // comes due during a pause is dropped.
    if (auto* syncer = dynamic_cast<Syncer*>(&group()); syncer && syncer->is_paused())
        return std::nullopt;
    const bool accepted = is_dir() ? accepted_by_dir(op) : accepted_by_file(op);
    if (!accepted) {
        log::warning("Operation not yet implemented: {}", op_repr(op));
        return std::nullopt;
    }
    return group().run([&] { return _handle_op(op); });
}

bool ChangeSyncedItem::has_running_op(std::string_view op_class) const {
    return running_op(op_class).has_value();
}

std::optional<async::TaskRef> ChangeSyncedItem::running_op(std::string_view op_class) const {
    auto task = subs().get_by(std::string(own_op_key()), std::string(op_class));
    // A task can be done and still be registered, so finding one is not enough: only an unfinished
    // task counts as running.
    if (!task || task->done()) return std::nullopt;
    return task;
}

async::TaskRef ChangeSyncedItem::start_op_work(std::string_view op_class,
                                               std::shared_ptr<Work> work) {
    // The association is what running_op searches for later: an upload of a file is stored as "op"
    // = "LocalModify". Key and class must match the strings used in the lookups, or a second work
    // would start beside the first.
    new_sub_work("", work, true, {{std::string(own_op_key()), std::string(op_class)}});
    return work->task();
}

async::TaskRef ChangeSyncedItem::reissue_after(const async::TaskRef& running, Operation op,
                                               std::optional<std::string> kind) {
    std::string op_class = kind ? *kind : std::string(op_name(op));
    // A failed insert means a repeat of this kind is already waiting. With an upload running,
    // three more LocalModify operations give one repeat: the first registers the callback, the
    // other two just get the running task back. The operation repeated is the first one, with its
    // own fields.
    if (!pending_reissue_.insert(op_class).second) return running;
    // The callback holds the work weakly, so a waiting repeat does not keep alive a work that
    // nothing else needs.
    std::weak_ptr<Work> weak_self = shared_from_this();
    // Runs inside the ending task's done-callbacks, before this work's own wait for its
    // sub-works resumes: the repeat is registered while the work can still take it.
    running.add_done_callback([weak_self, op = std::move(op), op_class] {
        auto self = std::static_pointer_cast<ChangeSyncedItem>(weak_self.lock());
        if (!self) return;
        // The kind is cleared before new_op is called, because the repeat may itself have to wait
        // for another task and must then be able to register again.
        self->pending_reissue_.erase(op_class);
        // A work that has ended takes no more sub-works, so the repeat is dropped here.
        if (self->task().done() || self->finished()) return;
        self->new_op(op);
    });
    return running;
}

void ChangeSyncedItem::cancel_task(const async::TaskRef& task) {
    if (task.done()) return;
    if (auto work = Work::of_task(task)) log::info("Cancelling {}", work->repr());
    task.cancel();
    group().add_cancelled_task(task);
}

void ChangeSyncedItem::interrupt_sub_works() {
    for (const auto& task : subs().get_all())
        if (auto work = Work::of_task(task); work && !task.done()) work->interrupt();
}

// Counts only the unbroken run of changer works above this one and stops at the first ancestor of
// another type. A file in a folder that sits in a root folder gets 2, the root itself 0.
int ChangeSyncedItem::depth() const {
    int depth = 0;
    for (auto w = parent(); w; w = w->parent()) {
        if (!dynamic_cast<ChangeSyncedItem*>(w.get())) break;
        ++depth;
    }
    return depth;
}

void ChangeSyncedItem::_finish() {
    // Set before the supervisor is told, so a repeat that comes due from here on sees the work as
    // finished and does nothing.
    finished_ = true;
    // A halted syncer has let go of its supervisor already.
    if (group().has_var(SUPERVISOR)) var(SUPERVISOR)->finish_work(*this);
}

// ---- files ----

std::optional<async::TaskRef> ChangeSyncedReg::_handle_op(const Operation& op) {
    const SyncedFileWork::Fields me{.synced_id = synced_id()};
    const auto local_delete = running_op("LocalDelete");

    if (const auto* o = std::get_if<LocalDelete>(&op)) {
        // A second deletion is issued again rather than merged, since it carries its own file_info
        // and missing_file, which the running removal was not started with.
        if (local_delete) return reissue_after(*local_delete, op);
        // Only a download is cancelled here. A running upload is left alone and the removal starts
        // beside it.
        if (auto cloud_modify = running_op("CloudModify")) cancel_task(*cloud_modify);
        return start_op<RemoveCloudItem>(
            "LocalDelete",
            {.synced = me, .file_info = o->file_info, .missing_file = o->missing_file});
    }
    if (std::holds_alternative<LocalModify>(op)) {
        // This is tested before the local deletion, so a download that does not overwrite local
        // edits is cancelled even when the edit then has to wait for the deletion to end.
        if (auto cloud_modify = running_op("CloudModify")) {
            auto download = std::dynamic_pointer_cast<ModifyLocalReg>(Work::of_task(*cloud_modify));
            // The cloud version was chosen over local edits: this edit loses too.
            if (download && download->f.overwrite_local_changes) return std::nullopt;
            cancel_task(*cloud_modify);
        }
        if (local_delete) return reissue_after(*local_delete, op);
        if (auto upload = running_op("LocalModify")) return reissue_after(*upload, op);
        return start_op<ModifyCloudReg>("LocalModify", {.synced = me});
    }
    if (std::holds_alternative<LocalIgnore>(op))
        return start_op<IgnoreLocalItem>("LocalIgnore", {.synced = me});
    if (std::holds_alternative<CloudRename>(op)) {
        if (local_delete) return std::nullopt;
        if (auto rename = running_op("CloudRename")) return reissue_after(*rename, op);
        return start_op<RenameLocalItem>("CloudRename", {.synced = me});
    }
    if (const auto* o = std::get_if<CloudMove>(&op)) {
        if (local_delete) return std::nullopt;
        if (auto move = running_op("CloudMove")) return reissue_after(*move, op);
        return start_op<MoveLocalItem>("CloudMove",
                                       {.synced = me, .new_parent_id = o->new_parent_id});
    }
    if (const auto* o = std::get_if<CloudDelete>(&op)) {
        if (auto remove = running_op("CloudDelete")) return remove;
        // The interruption has to come before the removal is started: it goes through all
        // registered sub-works, and the new removal would otherwise be told to stop as well.
        interrupt_sub_works();
        return start_op<RemoveLocalItem>("CloudDelete", {.synced = me, .source = o->source});
    }
    if (const auto* o = std::get_if<CloudModify>(&op)) {
        // The deletion may be the first half of a local move: the new version is fetched once
        // it ends, if the item is still there.
        if (local_delete) return reissue_after(*local_delete, op);
        if (auto upload = running_op("LocalModify")) {
            // Without the overwrite flag the running upload wins and the cloud version is not
            // fetched. With it, the upload is cancelled and the download goes ahead.
            if (!o->overwrite_local_changes) return std::nullopt;
            cancel_task(*upload);
        }
        if (auto download = running_op("CloudModify")) return reissue_after(*download, op);
        return start_op<ModifyLocalReg>(
            "CloudModify", {.synced = me, .overwrite_local_changes = o->overwrite_local_changes});
    }
    if (std::holds_alternative<ChoiceResync>(op)) {
        if (auto resync = running_op("ChoiceResync")) return resync;
        return start_op<ResyncReg>("ChoiceResync", {.synced = me});
    }
    log::warning("Operation not yet implemented: {}", op_repr(op));
    return std::nullopt;
}

// ---- folders ----

std::optional<std::int64_t> ChangeSyncedDir::get_moved_synced_id(const std::string& name) const {
    // Sub-works of different types share the "name" key, so the type is checked too: a name held
    // by an addition, for example, gives no id.
    auto task = subs().get_by("name", name);
    if (!task) return std::nullopt;
    auto move = std::dynamic_pointer_cast<MoveCloudItem>(Work::of_task(*task));
    if (!move) return std::nullopt;
    return move->synced_id();
}

std::optional<async::TaskRef> ChangeSyncedDir::_handle_op(const Operation& op) {
    const SyncedFileWork::Fields me{.synced_id = synced_id()};
    const std::string op_class(op_name(op));
    // Own-item works merge into a running one of their class.
    auto own = [&]<class W>(std::type_identity<W>, typename W::Fields fields) -> async::TaskRef {
        // The running work keeps the fields it was started with; those of the merged operation are
        // not used.
        if (auto running = running_op(op_class)) return *running;
        return start_op<W>(op_class, std::move(fields));
    };

    if (std::holds_alternative<LocalRefresh>(op))
        return own_task(op_class, &ChangeSyncedDir::run_local_refresh);
    if (std::holds_alternative<CloudRefresh>(op))
        return own_task(op_class, &ChangeSyncedDir::run_cloud_refresh);
    if (std::holds_alternative<ChoiceChange>(op)) {
        // Not merged like the refreshes: a running pass reads the list of pending choices once, so
        // a choice made after that read needs another pass.
        if (auto running = running_op(op_class)) return reissue_after(*running, op);
        return own_task(op_class, &ChangeSyncedDir::run_apply_child_choices);
    }
    // Several sub-works may share a name (a child's changer work, an addition under the name
    // it had): the running addition is looked for among all of them.
    auto running_add = [&](const std::string& name) -> std::optional<async::TaskRef> {
        for (const auto& task : subs().get_all_by("name", name)) {
            if (task.done()) continue;
            auto work = Work::of_task(task);
            if (std::dynamic_pointer_cast<AddCloudItem>(work) ||
                std::dynamic_pointer_cast<AddLocalItem>(work))
                return task;
        }
        return std::nullopt;
    };
    if (const auto* o = std::get_if<LocalAdd>(&op)) {
        // A cloud addition running under this name counts as well, so a local addition seen
        // meanwhile returns that work instead of starting a second one in the opposite direction.
        if (auto add = running_add(o->name)) return *add;
        auto add = group().make<AddCloudItem>({.parent_id = synced_id(),
                                               .name = o->name,
                                               .consider_move = o->consider_move,
                                               .from_refresh = o->from_refresh,
                                               .flags = std::nullopt});
        new_sub_work(o->name, add);
        return add->task();
    }
    if (const auto* o = std::get_if<LocalMove>(&op)) {
        // The move is registered with the destination folder but carries the id of the moved item.
        // If item 7 moves into folder 3 as "a.txt", folder 3 gets a sub-work named "a.txt" whose
        // synced_id is 7, which is what get_moved_synced_id returns.
        auto move = group().make<MoveCloudItem>({.synced = {.synced_id = o->moved_id},
                                                 .new_parent_id = synced_id(),
                                                 .new_name = o->name});
        new_sub_work(o->name, move);
        return move->task();
    }
    if (const auto* o = std::get_if<LocalDelete>(&op)) {
        if (auto running = running_op(op_class)) return reissue_after(*running, op);
        return start_op<RemoveCloudItem>(
            op_class, {.synced = me, .file_info = o->file_info, .missing_file = o->missing_file});
    }
    if (std::holds_alternative<LocalIgnore>(op))
        return own(std::type_identity<IgnoreLocalItem>{}, {.synced = me});
    if (const auto* o = std::get_if<CloudAdd>(&op)) {
        if (auto add = running_add(o->name)) return *add;
        if (auto task = subs().get_by("name", o->name); task && !task->done()) {
            // The name may still be held by the changer work of another item, one moved away
            // or going away: that work never downloads this one, so the addition waits for it
            // to end instead of being taken as done.
            if (std::dynamic_pointer_cast<ChangeSyncedItem>(Work::of_task(*task)))
                return reissue_after(*task, op, op_class + " " + o->name);
            // Another kind of work holds the name, such as a move into this folder, and is
            // returned as the one that answers the addition.
            return *task;
        }
        auto add = group().make<AddLocalItem>({.cl_node_id = o->cl_node_id});
        new_sub_work(o->name, add);
        return add->task();
    }
    if (std::holds_alternative<CloudRename>(op))
        return own(std::type_identity<RenameLocalItem>{}, {.synced = me});
    if (const auto* o = std::get_if<CloudMove>(&op))
        return own(std::type_identity<MoveLocalItem>{},
                   {.synced = me, .new_parent_id = o->new_parent_id});
    if (const auto* o = std::get_if<CloudDelete>(&op)) {
        if (auto running = running_op(op_class)) return *running;
        interrupt_sub_works();
        return start_op<RemoveLocalItem>(op_class, {.synced = me, .source = o->source});
    }
    if (std::holds_alternative<TopMount>(op))
        return own(std::type_identity<MountTopItem>{}, {.synced = me});
    if (const auto* o = std::get_if<TopMove>(&op))
        return own(std::type_identity<MoveTopItem>{}, {.synced = me, .new_path = o->new_path});
    log::warning("Operation not yet implemented: {}", op_repr(op));
    return std::nullopt;
}

async::TaskRef ChangeSyncedDir::own_task(
    std::string_view op_class, async::Task<void> (*body)(std::shared_ptr<ChangeSyncedDir>)) {
    if (auto running = running_op(op_class)) return *running;
    // The coroutine receives a shared pointer as its argument, which keeps this work alive for as
    // long as the task runs.
    auto self = std::static_pointer_cast<ChangeSyncedDir>(shared_from_this());
    async::TaskRef task =
        async::spawn(body(std::move(self)), std::string(op_class) + " of " + repr());
    // The key must stay equal to own_op_key() for folders, because running_op finds these tasks by
    // it.
    Assoc assoc{{"self_op", std::string(op_class)}};
    if (auto origin = origin_path()) assoc["origin_path"] = *origin;
    subs().add(task, std::move(assoc));
    return task;
}

namespace {

// A failing scan (a refresh that hit a permission error, say) ends on its own, logged; the
// folder's changer work and its other tasks go on.
async::Task<void> changer_scan(std::shared_ptr<ChangeSyncedDir> self, std::string what,
                               async::Task<void> body) {
    // Only exceptions derived from std::exception are held back and logged; anything else passes
    // through and ends the task.
    std::exception_ptr error;
    try {
        co_await std::move(body);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) log::warning_exc(error, "{} of {} failed", what, self->repr());
}

}  // namespace

// The member coroutine started here knows the work only through a bare this. The self parameter
// lives in this frame and keeps the object valid until the scan is over; the same holds for the
// two wrappers below.
async::Task<void> ChangeSyncedDir::run_local_refresh(std::shared_ptr<ChangeSyncedDir> self) {
    auto body = self->_local_refresh();
    co_await changer_scan(self, "Local refresh", std::move(body));
}

async::Task<void> ChangeSyncedDir::run_cloud_refresh(std::shared_ptr<ChangeSyncedDir> self) {
    auto body = self->_cloud_refresh();
    co_await changer_scan(self, "Cloud refresh", std::move(body));
}

async::Task<void> ChangeSyncedDir::run_apply_child_choices(std::shared_ptr<ChangeSyncedDir> self) {
    auto body = self->_apply_child_choices();
    co_await changer_scan(self, "Applying child choices", std::move(body));
}

async::Task<void> ChangeSyncedDir::_apply_child_choices() {
    auto sup = var(SUPERVISOR);
    auto choices = var(SYNC_DB)->get_new_cl_child_choices(synced_id());
    sup->apply_choices_for_children(*this, choices);
    // Reached only if applying did not throw. After a failed first pass it stays false, and
    // _complete then leaves the folder's own choice uncommitted.
    choices_applied_ = true;
    co_return;
}

// ---- the folder slot ----

async::Task<void> ChangeSyncedDir::acquire_dir_sem_task(std::shared_ptr<ChangeSyncedDir> self,
                                                        int depth) {
    auto sup = self->var(SUPERVISOR);
    co_await sup->dir_expansion(depth).acquire();
    self->dir_sem_held_ = true;
    // The depth is stored with the slot because the item's place in the tree can change meanwhile,
    // and the release must go to the semaphore that was acquired. A root folder uses depth 0 + 2 =
    // 2.
    self->dir_sem_held_depth_ = depth;
}

async::Co<void> ChangeSyncedDir::acquire_dir_sem() {
    if (!dir_sem_acquisition_) {
        auto self = std::static_pointer_cast<ChangeSyncedDir>(shared_from_this());
        dir_sem_acquisition_ =
            async::spawn(acquire_dir_sem_task(self, dir_sem_depth()), "dir semaphore of " + repr());
    }
    // A local copy is needed because release_dir_sem and _finish reset the member, possibly while
    // this coroutine is waiting.
    auto acquisition = *dir_sem_acquisition_;
    co_await async::wait_done(acquisition);
    // _finish cancels an acquisition that is still waiting; the scans waiting on it then stop as
    // cancelled instead of running without a slot.
    if (acquisition.cancelled()) throw async::Cancelled();
}

void ChangeSyncedDir::release_dir_sem() {
    if (!dir_sem_held_) return;
    // Cleared at once, though the release itself comes later, so that _finish does not give the
    // same slot back twice. With the acquisition reset as well, the next acquire_dir_sem queues
    // for a new slot.
    dir_sem_held_ = false;
    dir_sem_acquisition_.reset();
    std::string path;
    if (group().has_var(SUPERVISOR)) {
        // The path serves only the log line, so a failed lookup must not prevent the release.
        try {
            path = var(SUPERVISOR)->get_live_path(synced_id()).value_or("");
        } catch (const std::exception&) {
        }
    }
    log::info("Releasing dir semaphore before finishing ChangeSyncedDir for path: {}", path);
    // Soon, on the loop: the waiter it wakes must not run inside the caller's step.
    const int depth = dir_sem_held_depth_;
    auto sup = group().has_var(SUPERVISOR) ? var(SUPERVISOR) : nullptr;
    if (!sup) return;
    std::weak_ptr<Supervisor> weak_sup = sup;
    // The callback captures only the depth and a weak supervisor, since both this work and the
    // supervisor may be gone when the loop runs it.
    async::call_soon([weak_sup, depth] {
        if (auto s = weak_sup.lock()) s->dir_expansion(depth).release();
    });
}

// ---- end of a folder's work ----

async::Task<void> ChangeSyncedDir::_complete() {
    // The folder's own choice is committed only after its children's choices were applied and none
    // is pending any more. A folder with no chosen flags, or with UNSYNCED chosen, is not
    // committed here.
    if (!choices_applied_) co_return;
    auto db = var(SYNC_DB);
    auto choice = db->get_node_choice(synced_id());
    if (!choice || !choice->chosen_sync_flags || *choice->chosen_sync_flags == SyncFlag::UNSYNCED)
        co_return;
    if (db->has_new_cl_child_choice(synced_id())) co_return;
    db->commit_choice(synced_id(), *choice->chosen_sync_flags);
}

void ChangeSyncedDir::_finish() {
    // An acquisition still in the queue has to be cancelled, or it could obtain the slot after
    // this work has ended, with nothing left to release it.
    if (dir_sem_acquisition_ && !dir_sem_held_) dir_sem_acquisition_->cancel();
    if (dir_sem_held_) {
        dir_sem_held_ = false;
        const int depth = dir_sem_held_depth_;
        if (group().has_var(SUPERVISOR)) {
            auto sup = var(SUPERVISOR);
            sup->dir_expansion(depth).release();
            log::debug("Released dir semaphore for depth: {} (Path = {})", depth,
                       sup->get_live_path(synced_id()).value_or(""));
        }
    }
    dir_sem_acquisition_.reset();
    end_scan();
    if (group().has_var(SUPERVISOR)) var(SUPERVISOR)->emit_backup_status_changed_evt(synced_id());
    // Comes last because it reports this work to the supervisor as finished; the slot, the scan
    // progress and the status event are dealt with before that.
    ChangeSyncedItem::_finish();
}

void ChangeSyncedDir::_on_subtree_prompt(bool raised, bool flag_was_set) {
    // A folder waiting for the user must not keep other folders at its depth from scanning.
    if (raised) release_dir_sem();
    // A raised prompt always reports a status change; a cleared one does so only if the flag had
    // been set, since otherwise nothing shown has changed.
    if (!raised && !flag_was_set) return;
    if (group().has_var(SUPERVISOR)) var(SUPERVISOR)->emit_backup_status_changed_evt(synced_id());
}

}  // namespace orvane::sync
