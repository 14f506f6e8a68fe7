#pragma once
// The works that put items where they belong. AddLocalItem creates a cloud item on the disk (a
// folder, or a downloaded file, possibly at an external location); MoveCloudItem carries a local
// move or rename to the cloud; RenameLocalItem and MoveLocalItem carry a cloud rename or move to
// the disk; MountTopItem starts syncing a root folder that is present; MoveTopItem moves a root
// folder to a new local place, merging into an existing folder.
//
// Local moves never replace anything: an item that would land on a taken name gets a free name
// (" (2)" before the extension), and a move keeps the item's inode, so nothing is transferred.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/co.h"
#include "async/task.h"
#include "sync/cloud/account.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_records.h"
#include "sync/engine/file_work.h"

namespace orvane::sync {

// Creates a cloud item locally.
class AddLocalItem : public FileWork {
  public:
    ORVANE_WORK_TEMPLATE(AddLocalItem)
    struct Fields {
        std::int64_t cl_node_id = 0;
        ORVANE_RECORD_IN(Fields, cl_node_id)
    };
    explicit AddLocalItem(const Fields& fields) : f(fields) {}
    std::optional<std::int64_t> node_id() const override { return f.cl_node_id; }
    const Fields& f;

  protected:
    async::Task<void> _do() override;
    bool _prompts_invalid_download_name() const override { return true; }
    // The name of a local item at the target that may be this cloud item, if any.
    virtual std::optional<std::string> _get_local_match(std::string path, CloudNodeChoice choice);
};

// Carries a local move or rename to the cloud. For a root moved locally there is no new parent
// and the new name is its new absolute path.
class MoveCloudItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(MoveCloudItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        std::optional<std::int64_t> new_parent_id;
        std::string new_name;
        ORVANE_RECORD_IN(Fields, synced, new_parent_id, new_name)
    };
    explicit MoveCloudItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;

  protected:
    async::Task<void> _do() override;
    virtual async::Co<FullCloudResource> _move_file(SyncedItem item,
                                                    std::optional<cloud::ParentMove> move,
                                                    std::optional<std::string> new_name);

  private:
    async::Co<void> move(SyncedItem item);
};

// Carries a cloud rename to the local item.
class RenameLocalItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(RenameLocalItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit RenameLocalItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;

  protected:
    async::Task<void> _do() override;
};

// Carries a cloud move to the local item.
class MoveLocalItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(MoveLocalItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        std::int64_t new_parent_id = 0;
        ORVANE_RECORD_IN(Fields, synced, new_parent_id)
    };
    explicit MoveLocalItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;

  protected:
    async::Task<void> _do() override;
};

// A root folder reported present: an emptied root is asked about instead of taken for a mass
// deletion; otherwise its scans start.
class MountTopItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(MountTopItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit MountTopItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;

  protected:
    async::Task<void> _do() override;
};

// A root folder given a new local place: moved there, or merged into the folder already there.
// The move runs on a worker thread; cancelling the work undoes what the worker did.
class MoveTopItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(MoveTopItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        std::string new_path;
        ORVANE_RECORD_IN(Fields, synced, new_path)
    };
    explicit MoveTopItem(const Fields& fields)
        : SyncedFileWork(fields.synced),
          f(fields),
          cancelled_(std::make_shared<std::atomic<bool>>(false)) {}
    const Fields& f;

  protected:
    async::Task<void> _do() override;

  private:
    async::Co<void> prompt_failed(std::string new_path);
    // The base folder is at new_path now: the record and the watch follow it.
    void commit_new_path(const std::string& new_path);
    // Shared with the worker thread, which polls it.
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Merges the folder `source` into the existing folder `target` (worker thread): children missing
// there are moved in; folders on both sides are merged; a file with equal content is left behind
// (it goes with the old tree); a different file already there is first moved aside to a free
// name. Across file systems the merge copies instead of moving (the old tree keeps its items).
// When `cancelled` answers true (asked before each step), or a step fails, every move made is
// undone, every copy deleted, and the call throws (TopMoveCancelled for a cancellation).
void merge_top_folder(const std::string& source, const std::string& target,
                      const std::function<bool()>& cancelled);

// A root move stopped by its cancellation, after undoing what it did.
class TopMoveCancelled : public orvane::Error {
  public:
    using orvane::Error::Error;
};

}  // namespace orvane::sync
