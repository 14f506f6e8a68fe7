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
#include "sync/engine/progress.h"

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
    bool _prompts_invalid_download_name() const override { return true; }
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
};

// Removes an unsynced item's local copy.
class UnsyncItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(UnsyncItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit UnsyncItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;
};

}  // namespace orvane::sync
