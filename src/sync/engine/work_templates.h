#pragma once
// Works the supervisor and the changer works start whose bodies belong to transfers (AddCloudItem,
// DownloadBlob), placement (AddLocalItem, MoveCloudItem) and removals (UnsyncItem). Each is a work
// template with its fields; the generic bodies arrive with those parts and providers refine them.
// Until a group class registers a concrete work for one, building it fails with LookupError, so a
// missing body is an error at the place that needs it, never a silent no-op.

#include <cstdint>
#include <optional>
#include <string>

#include "sync/db/sync_records.h"
#include "sync/engine/file_work.h"
#include "sync/engine/operations.h"
#include "sync/engine/placement_works.h"
#include "sync/engine/progress.h"
#include "sync/engine/removal_works.h"

namespace orvane::sync {

// Brings a new local file or folder into the cloud. For a new root, `name` is its absolute path
// and `flags` its sync flags.
class AddCloudItem : public UploadWork<FileWork> {
  public:
    ORVANE_WORK_TEMPLATE(AddCloudItem)
    struct Fields {
        std::int64_t parent_id = 0;
        std::string name;
        bool consider_move = true;
        bool from_refresh = false;
        std::optional<SyncFlag> flags;
        ORVANE_RECORD_IN(Fields, parent_id, name, consider_move, from_refresh, flags)
    };
    explicit AddCloudItem(const Fields& fields) : f(fields) {}
    std::optional<std::int64_t> node_id() const override { return f.parent_id; }
    const Fields& f;

  protected:
    void _reset_transfer_progress() override { this->_reset_progress(); }
};

// Fetches a cloud item's content into a partial file beside its destination.
class DownloadBlob : public DownloadWork<FileWork> {
  public:
    ORVANE_WORK_TEMPLATE(DownloadBlob)
    struct Fields {
        std::int64_t parent_id = 0;
        std::string sub_fs_path;
        CloudItem cl_item;
        bool ignore_checksum = false;
        bool check_parent_path = true;
        ORVANE_RECORD_IN(Fields, parent_id, sub_fs_path, cl_item, ignore_checksum,
                         check_parent_path)
    };
    explicit DownloadBlob(const Fields& fields) : f(fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }
    std::optional<std::int64_t> node_id() const override { return f.parent_id; }
    const Fields& f;

  protected:
    void _reset_transfer_progress() override { this->_reset_progress(); }
};

// The transfer works the changer works start for operations on the item itself; until a group
// registers them, starting one fails with LookupError. The removal and placement works have
// generic bodies (removal_works.h, placement_works.h).

// Uploads a local modification of a file.
class ModifyCloudReg : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(ModifyCloudReg)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit ModifyCloudReg(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;
};

// Downloads a cloud modification of a file.
class ModifyLocalReg : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(ModifyLocalReg)
    struct Fields {
        SyncedFileWork::Fields synced;
        bool overwrite_local_changes = false;
        ORVANE_RECORD_IN(Fields, synced, overwrite_local_changes)
    };
    explicit ModifyLocalReg(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;
};

}  // namespace orvane::sync
