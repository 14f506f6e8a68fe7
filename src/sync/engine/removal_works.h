#pragma once
// The works that take items out of syncing. RemoveCloudItem carries a local deletion to the
// cloud, RemoveLocalItem a cloud deletion or an unsync to the disk; UnsyncItem and
// IgnoreLocalItem stop syncing an item without touching either copy; ResyncReg fetches a file
// again. They are where the engine protects data:
//
//   - a deletion waits (2 s, 4 s for an item a refresh found missing; up to 3 s for a cloud
//     deletion) so that a move can claim the item first;
//   - a base folder, a download-only item, an item directly in a shared or team root and a
//     backed-up item are never deleted in the cloud by a local deletion;
//   - local copies go to the trash, and are deleted for good only where trashing is impossible;
//   - a folder that still holds unsynced local content stays, and the user is told;
//   - the conflicts of a deletion against an edit are decided by the user's preference.
//
// Providers refine the extension points (`_trash_file`, `_set_to_redownload`, ...).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/co.h"
#include "async/task.h"
#include "sync/db/sync_records.h"
#include "sync/engine/file_work.h"
#include "sync/engine/operations.h"
#include "sync/engine/progress.h"

namespace orvane::sync {

// Carries a local deletion to the cloud.
class RemoveCloudItem : public RemovingWork<SyncedFileWork> {
  public:
    ORVANE_WORK_TEMPLATE(RemoveCloudItem)
    static constexpr double remove_delay = 2.0;
    static constexpr double remove_delay_for_missing = 4.0;
    struct Fields {
        SyncedFileWork::Fields synced;
        std::optional<fs::FileInfo> file_info;
        bool missing_file = false;
        ORVANE_RECORD_IN(Fields, synced, file_info, missing_file)
    };
    explicit RemoveCloudItem(const Fields& fields) : RemovingWork(fields.synced), f(fields) {}
    const Fields& f;
    // A removed item has nothing left to reveal.
    async::Task<void> select_item() override { co_return; }

  protected:
    async::Task<void> _do() override;
    void _reset_removal_progress() override;

    // Moves the cloud item to the cloud's trash.
    virtual async::Co<void> _trash_file(SyncedItem item, std::optional<std::string> parent_cl_id);
    // Local deletion against a cloud edit (files): returns when the deletion goes on.
    virtual async::Co<void> _conflict_resolution(SyncedItem item);
    // Fetches the cloud version into the item's place again; always ends in a mark.
    virtual async::Co<void> _download_again(SyncedItem item,
                                            std::optional<FullCloudResource> fresh);
    // Called after the local half was dropped.
    virtual void _set_to_redownload(const SyncedItem&) {}

  private:
    async::Co<void> remove_in_cloud(SyncedItem item);
    std::optional<std::string> progress_path_;
};

// Carries a cloud deletion or an unsync to the disk.
class RemoveLocalItem : public RemovingWork<SyncedFileWork> {
  public:
    ORVANE_WORK_TEMPLATE(RemoveLocalItem)
    static constexpr double trash_delay = 3.0;
    static constexpr double delete_delay = 3.0;
    static constexpr double check_interval = 0.2;
    struct Fields {
        SyncedFileWork::Fields synced;
        CloudDeleteSource source = CloudDeleteSource::CLOUD;
        ORVANE_RECORD_IN(Fields, synced, source)
    };
    explicit RemoveLocalItem(const Fields& fields)
        : RemovingWork(fields.synced), f(fields), source_(fields.source) {}
    const Fields& f;
    async::Task<void> select_item() override { co_return; }
    // The source now: a cloud deletion whose parent went too becomes INDIRECT.
    CloudDeleteSource source() const { return source_; }

  protected:
    async::Task<void> _do() override;
    void _reset_removal_progress() override;

    // Local edit against the cloud deletion or unsync (files): true when the file is removed.
    virtual async::Co<bool> _conflict_resolution(SyncedItem item, std::string path);

  private:
    bool is_unsync() const;
    // Starts the removal of the folder's children; returns their tasks and, through
    // `unsynced`, the local entries that are not synced.
    async::Co<std::vector<async::TaskRef>> remove_children(SyncedItem item, std::string path,
                                                           std::vector<std::string>* unsynced);
    async::Co<void> remove_local_copy(SyncedItem item, std::string path);
    // A kept local file goes up again once the removals above it have ended.
    void upload_again(const SyncedItem& item);
    void begin_progress(const std::string& path, bool is_dir);
    void end_progress();

    CloudDeleteSource source_;
    std::optional<std::string> progress_path_;
};

// Stops syncing an item without touching local files or the cloud.
class UnsyncItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(UnsyncItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit UnsyncItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;

  protected:
    async::Task<void> _do() override;
};

// Stops syncing an item the ignore rules now match; neither copy is touched.
class IgnoreLocalItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(IgnoreLocalItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit IgnoreLocalItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;

  protected:
    async::Task<void> _do() override;
};

// Replaces a local file by a fresh download (in the form the provider now wants).
class ResyncReg : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(ResyncReg)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit ResyncReg(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;

  protected:
    async::Task<void> _do() override;
};

// Moves a local item to the trash on a worker thread. False when this platform has no trash or
// trashing failed (logged); the item is then still there.
async::Co<bool> trash_local_item(std::string path);

}  // namespace orvane::sync
