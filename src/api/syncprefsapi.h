#pragma once
// The sync preferences API: one account's ignore rules, export option, conflict resolution,
// migration source and paused backup storages.

#include <map>
#include <memory>
#include <optional>
#include <set>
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

// One account's preferences service. Every operation is called on the core loop; a conflict case
// missing from a mapping counts as ALWAYS_ASK.
class SyncPreferences {
public:
    virtual ~SyncPreferences() = default;
    // The rules, one gitignore-style pattern per line; empty when never saved.
    virtual async::Task<std::string> get_ignore_rules() = 0;
    // Stores the rules as given; the running sync applies them to every synced root.
    virtual async::Task<void> save_ignore_rules(std::string rules) = 0;
    // LINK when never saved.
    virtual async::Task<ExportOption> get_export_option() = 0;
    // A changed option re-reads every synced root from the cloud.
    virtual async::Task<void> save_export_option(ExportOption option) = 0;
    virtual async::Task<std::optional<MigrationSource>> get_migration_source() = 0;
    virtual async::Task<void> save_migration_source(MigrationSource source) = 0;
    // The stored mapping; empty when never saved.
    virtual async::Task<ConflictResolution> get_conflict_resolution_option() = 0;
    virtual async::Task<void> save_conflict_resolution_option(ConflictResolution options) = 0;
    virtual async::Task<ConflictResolutionOption> get_conflict_resolution_option_for_case(
        ConflictCase conflict_case) = 0;
    // Cloud ids of the paused backup storages.
    virtual async::Task<std::set<std::string>> get_paused_storages() = 0;
    // An empty set leaves no stored entry. A cloud id that is empty or holds a comma is refused.
    virtual async::Task<void> set_paused_storages(std::set<std::string> storage_ids) = 0;
    // Ends the service's work; the operations keep answering.
    virtual void close() = 0;
};

// account id → the account's preferences (fails while the account's syncer cannot serve them).
inline ApiFunction<std::shared_ptr<SyncPreferences>(std::string)> get_sync_preferences{
    "syncprefsapi.get_sync_preferences"};

}  // namespace orvane::api::syncprefsapi
