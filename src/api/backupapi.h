#pragma once
// The backup API: local devices and the accounts' backup storages in one list.
// Awaiting the backup feature: the records are declared from its description; the manager's
// operations arrive with it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/apibase.h"
#include "api/api_function.h"
#include "api/treeapi.h"
#include "async/task.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::backupapi {

ORVANE_STRING_ENUM(BackupStatus, BACKED_UP, UNBACKED_UP, BACKING_UP, PAUSED, ERROR, UNLINKED)
ORVANE_STRING_ENUM_VALUES(BackupStorageType, (MACHINE, "MACHINE"), (REMOVABLE, "REMOVABLE"),
                          (USB, "USB"), (NETWORK, "NETWORK"))

struct BackupFolder {
    std::string id;
    std::string path;
    std::string title;
    int64_t size = 0;
    BackupStatus status = BackupStatus::UNLINKED;
    bool operator==(const BackupFolder&) const = default;
};
ORVANE_RECORD(BackupFolder, id, path, title, size, status)

struct SelectiveBackupUpdates {
    std::vector<std::string> add;     // local paths to back up
    std::vector<std::string> remove;  // cloud ids of backed-up folders to stop
    bool operator==(const SelectiveBackupUpdates&) const = default;
};
ORVANE_RECORD(SelectiveBackupUpdates, add, remove)

struct BackupRestoreError : Error {
    std::optional<std::string> extra_message;
    bool operator==(const BackupRestoreError&) const = default;
};
ORVANE_RECORD_EXTENDS(BackupRestoreError, Error, extra_message)

struct OngoingRestoreError : BackupRestoreError {
    bool operator==(const OngoingRestoreError&) const = default;
};
ORVANE_RECORD_EXTENDS(OngoingRestoreError, BackupRestoreError)

// Storages travel as JSON records until the backup feature declares BackupStorage.
class BackupManager {
public:
    virtual ~BackupManager() = default;
    virtual async::Task<std::vector<Json>> get_storages() = 0;
    virtual async::Task<std::vector<Json>> update_storages() = 0;
    virtual async::Task<std::vector<BackupFolder>> get_backup_folders(std::string storage_id,
                                                                      std::string account_id) = 0;
    virtual async::Task<void> do_selective_backup(std::string storage_id, std::string account_id,
                                                  SelectiveBackupUpdates updates) = 0;
    virtual async::Task<void> close() = 0;
};

inline ApiFunction<std::shared_ptr<BackupManager>()> get_backup_manager{"backupapi.get_backup_manager"};

}  // namespace orvane::api::backupapi
