#pragma once
// Changer works: for each synced item with something to do, exactly one work through which every
// change to that item goes (ChangeSyncedDir for a folder, ChangeSyncedReg for a file). They form a
// tree mirroring the synced folders under the supervisor, are created on demand by
// Supervisor::get_changer_work, and end (and are forgotten) as soon as their last sub-work ends;
// the next request creates a fresh one.
//
// Operations reach them through new_op. What each operation starts, and how operations meeting on
// one item merge, is the job of `_handle_op`, which the operations refine; the generic changer
// work here accepts or refuses operations by kind and runs nothing for them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.h"
#include "sync/engine/file_work.h"
#include "sync/engine/node_work.h"
#include "sync/engine/operations.h"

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
    // Runs with the syncer as current group. The generic changer work starts nothing.
    virtual std::optional<async::TaskRef> _handle_op(const Operation& op);
    void _finish() override;

    // The association own-item tasks are registered under ("self_op" for a folder, "op" for a
    // file), with the operation class as value.
    virtual std::string_view own_op_key() const = 0;

  private:
    bool finished_ = false;
};

class ChangeSyncedDir : public ChangeSyncedItem {
  public:
    ORVANE_WORK_TEMPLATE(ChangeSyncedDir)
    using ChangeSyncedItem::ChangeSyncedItem;
    static constexpr double REFRESH_DELAY = 1.0;
    bool is_dir() const override { return true; }
    // The item being moved into this folder under that name (a MoveCloudItem sub-work named so).
    std::optional<std::int64_t> get_moved_synced_id(const std::string& name) const;

  protected:
    std::string_view own_op_key() const override { return "self_op"; }
    // A prompt in the subtree changes the backup status this folder shows.
    void _on_subtree_prompt(bool raised, bool flag_was_set) override;
};

class ChangeSyncedReg : public ChangeSyncedItem {
  public:
    ORVANE_WORK_TEMPLATE(ChangeSyncedReg)
    using ChangeSyncedItem::ChangeSyncedItem;
    bool is_dir() const override { return false; }

  protected:
    std::string_view own_op_key() const override { return "op"; }
};

}  // namespace orvane::sync
