#pragma once
// The sync preferences API: one account's ignore rules, export option and conflict resolution.

#include <map>
#include <memory>
#include <string>

#include "api/api_function.h"
#include "async/task.h"
#include "utils/string_enum.h"

namespace orvane::api::syncprefsapi {

ORVANE_STRING_ENUM(ExportOption, LINK, MS_OFFICE, OPEN_DOCUMENT)
ORVANE_STRING_ENUM(ConflictCase, LOCAL_EDIT_CLOUD_EDIT, LOCAL_EDIT_CLOUD_DELETE,
                   LOCAL_DELETE_CLOUD_EDIT, LOCAL_EDIT_UNSYNC)
ORVANE_STRING_ENUM(ConflictResolutionOption, ALWAYS_ASK, KEEP_LOCAL, KEEP_CLOUD, KEEP_UNSYNC)
ORVANE_STRING_ENUM(ConflictResolutionMode, MANUAL, AUTOMATIC)
ORVANE_STRING_ENUM_VALUES(MigrationSource, (ORVANE_1_5, "ORVANE_1.5"), (DRIVE, "DRIVE"),
                          (NONE, "NONE"))

using ConflictResolution = std::map<ConflictCase, ConflictResolutionOption>;

// One account's preferences service; every operation runs on the core loop.
class SyncPreferences {
public:
    virtual ~SyncPreferences() = default;
    virtual async::Task<std::string> get_ignore_rules() = 0;
    virtual async::Task<void> save_ignore_rules(std::string rules) = 0;
    virtual async::Task<ExportOption> get_export_option() = 0;
    virtual async::Task<void> save_export_option(ExportOption option) = 0;
    virtual async::Task<ConflictResolution> get_conflict_resolution_option() = 0;
    virtual async::Task<void> save_conflict_resolution_option(ConflictResolution options) = 0;
};

// account id → the account's preferences (fails while the account's syncer cannot serve them).
inline ApiFunction<std::shared_ptr<SyncPreferences>(std::string)> get_sync_preferences{
    "syncprefsapi.get_sync_preferences"};

}  // namespace orvane::api::syncprefsapi
