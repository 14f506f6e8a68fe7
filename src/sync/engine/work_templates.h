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
#include "sync/engine/progress.h"
#include "sync/engine/transfer_works.h"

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

// The works the changer works start for operations on the item itself. Their bodies belong to
// transfers, removals and placement; until a group registers them, starting one fails with
// LookupError.

// Carries a local deletion to the cloud.
class RemoveCloudItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(RemoveCloudItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        std::optional<fs::FileInfo> file_info;
        bool missing_file = false;
        ORVANE_RECORD_IN(Fields, synced, file_info, missing_file)
    };
    explicit RemoveCloudItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;
};

// Stops syncing an item the ignore rules now match.
class IgnoreLocalItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(IgnoreLocalItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit IgnoreLocalItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;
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
};

// Removes the local item: gone in the cloud, unsynced, or inside a folder being removed.
class RemoveLocalItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(RemoveLocalItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        CloudDeleteSource source = CloudDeleteSource::CLOUD;
        ORVANE_RECORD_IN(Fields, synced, source)
    };
    explicit RemoveLocalItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;
};

// A root folder reported present again.
class MountTopItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(MountTopItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit MountTopItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;
};

// A root folder given a new local place.
class MoveTopItem : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(MoveTopItem)
    struct Fields {
        SyncedFileWork::Fields synced;
        std::string new_path;
        ORVANE_RECORD_IN(Fields, synced, new_path)
    };
    explicit MoveTopItem(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;
};

// Fetches a file again in the form the provider now wants.
class ResyncReg : public SyncedFileWork {
  public:
    ORVANE_WORK_TEMPLATE(ResyncReg)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit ResyncReg(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;
};

}  // namespace orvane::sync
