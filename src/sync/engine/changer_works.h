#pragma once
// Changer works: for each synced item with something to do, exactly one work through which every
// change to that item goes (ChangeSyncedDir for a folder, ChangeSyncedReg for a file). They form a
// tree mirroring the synced folders under the supervisor, are created on demand by
// Supervisor::get_changer_work, and end (and are forgotten) as soon as their last sub-work ends;
// the next request creates a fresh one.
//
// Operations reach them through new_op, and `_handle_op` decides what each one starts and how it
// meets the operations already in progress on the item: it merges into a running work of its own
// kind, waits for that work and is issued again when it ends (at most one such repeat per kind),
// cancels or interrupts what it overrides, or is dropped. For a file:
//
//   running \ incoming   LocalDelete  LocalModify  CloudModify      CloudRename/Move  CloudDelete
//   LocalDelete           again after  again after  dropped          dropped interrupt+start
//   LocalModify           start        again after  overwrite:cancel start interrupt+start
//                                                   else: dropped
//   CloudModify           cancel+start overwrite:   again after      start interrupt+start
//                                      dropped, else cancel+start
//   CloudRename/Move      start        start        start            again after interrupt+start
//   CloudDelete           start        start        start            start             the running
//   one
//
// The works these start (transfers, removals, placement) are templates filled in elsewhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "async/task.h"
#include "sync/engine/file_work.h"
#include "sync/engine/node_work.h"
#include "sync/engine/operations.h"
#include "sync/engine/progress.h"

namespace orvane::sync {

class ChangeSyncedItem : public NodeWorkOf<SyncedFileWork> {
  public:
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit ChangeSyncedItem(const Fields& fields) : NodeWorkOf<SyncedFileWork>(fields.synced) {}

    virtual bool is_dir() const = 0;
    // Hands an operation to this item: nothing while the syncer is paused or when this kind of
    // changer work does not take it; otherwise the work or task that carries it out (possibly
    // one already running).
    std::optional<async::TaskRef> new_op(Operation op);
    // An own-item task of that operation class is running.
    bool has_running_op(std::string_view op_class) const;
    // Its place in the changer-work tree: 0 for a root.
    int depth() const;
    // Forgotten by the supervisor: the next request for the item creates a new work.
    bool finished() const { return finished_; }

  protected:
    // Runs with the syncer as current group.
    virtual std::optional<async::TaskRef> _handle_op(const Operation& op) = 0;
    void _finish() override;

    // The association own-item tasks are registered under ("self_op" for a folder, "op" for a
    // file), with the operation class as value.
    virtual std::string_view own_op_key() const = 0;

    // The running own-item task of that operation class.
    std::optional<async::TaskRef> running_op(std::string_view op_class) const;
    // Registers a work started for an operation on the item itself (also as sub-work "").
    async::TaskRef start_op_work(std::string_view op_class, std::shared_ptr<Work> work);
    template <class W>
    async::TaskRef start_op(std::string_view op_class, typename W::Fields fields) {
        return start_op_work(op_class, group().make<W>(std::move(fields)));
    }
    // Issues the operation again once the running task ends; a repeat of that kind already
    // waiting covers this one. Returns the running task. The kind is the operation's class,
    // unless given (operations about different children are different kinds).
    async::TaskRef reissue_after(const async::TaskRef& running, Operation op,
                                 std::optional<std::string> kind = std::nullopt);
    void cancel_task(const async::TaskRef& task);
    // Advises every running sub-work to stop (the works decide how).
    void interrupt_sub_works();

  private:
    bool finished_ = false;
    // Operation kinds with a repeat bound to the end of the running task.
    std::set<std::string, std::less<>> pending_reissue_;
};

class ChangeSyncedDir : public ScanningWork<ChangeSyncedItem> {
  public:
    ORVANE_WORK_TEMPLATE(ChangeSyncedDir)
    explicit ChangeSyncedDir(const Fields& fields) : ScanningWork<ChangeSyncedItem>(fields) {}
    static constexpr double REFRESH_DELAY = 1.0;
    // A folder the disk refuses to list is tried again only by the next refresh request, after
    // this pause.
    static constexpr double PERMISSION_WAIT = 10.0;
    static constexpr int YIELD_EVERY = 100;
    bool is_dir() const override { return true; }
    // Ends the scan progress this work shows.
    void end_scan();
    // Reveals the folder in the file manager.
    async::Task<void> select_item() override;
    // The item being moved into this folder under that name (a MoveCloudItem sub-work named so).
    std::optional<std::int64_t> get_moved_synced_id(const std::string& name) const;

    // The folder slot of this work's depth, held from the first scan until the work ends or
    // releases it early; a second scan waits for the same acquisition.
    async::Co<void> acquire_dir_sem();
    // Lets other folders at this depth scan while this one waits (for the user, typically).
    void release_dir_sem();
    bool holds_dir_sem() const { return dir_sem_held_; }
    // Node works from this one up to and including the supervisor (a root's changer work: 2).
    int dir_sem_depth() const { return depth() + 2; }
    bool choices_applied() const { return choices_applied_; }

  protected:
    std::string_view own_op_key() const override { return "self_op"; }
    std::optional<async::TaskRef> _handle_op(const Operation& op) override;
    // A prompt in the subtree changes the backup status this folder shows.
    void _on_subtree_prompt(bool raised, bool flag_was_set) override;
    async::Task<void> _complete() override;
    void _finish() override;

    // The folder's own scans, run as own-item tasks. The local refresh compares the folder on
    // disk with the database and issues what differs; the cloud refresh replays the folder's
    // cloud children and descends.
    virtual async::Task<void> _local_refresh();
    virtual async::Task<void> _cloud_refresh();
    // The cloud refresh's step for each synced child: a child folder is refreshed in turn.
    virtual void _refresh_cloud_item(const SyncedItem& child);
    // Answers the open conflict prompts of a child whose case now has a preference.
    async::Co<void> _apply_conflict_preferences(std::shared_ptr<ChangeSyncedItem> child);
    // A partial-download file left here that no cloud version being synced can resume.
    bool _is_stale_partial(const std::string& name);
    // Applies the pending choices of the children (not external ones) under this work.
    virtual async::Task<void> _apply_child_choices();

  private:
    // Runs the scan as an own-item task, or returns the one of that class already running.
    async::TaskRef own_task(std::string_view op_class,
                            async::Task<void> (*body)(std::shared_ptr<ChangeSyncedDir>));
    static async::Task<void> run_local_refresh(std::shared_ptr<ChangeSyncedDir> self);
    static async::Task<void> run_cloud_refresh(std::shared_ptr<ChangeSyncedDir> self);
    static async::Task<void> run_apply_child_choices(std::shared_ptr<ChangeSyncedDir> self);
    static async::Task<void> acquire_dir_sem_task(std::shared_ptr<ChangeSyncedDir> self, int depth);

    void begin_scan(const std::string& path);

    bool choices_applied_ = false;
    std::optional<std::string> scan_path_;
    std::optional<async::TaskRef> dir_sem_acquisition_;
    bool dir_sem_held_ = false;
    int dir_sem_held_depth_ = 0;
};

class ChangeSyncedReg : public ChangeSyncedItem {
  public:
    ORVANE_WORK_TEMPLATE(ChangeSyncedReg)
    using ChangeSyncedItem::ChangeSyncedItem;
    bool is_dir() const override { return false; }

  protected:
    std::string_view own_op_key() const override { return "op"; }
    std::optional<async::TaskRef> _handle_op(const Operation& op) override;
};

}  // namespace orvane::sync
