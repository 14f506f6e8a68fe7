#pragma once
// SyncPreferences: the service that reads and writes one account's preferences in its sync
// database and makes the running sync notice a change. It is launched by Load, stored as
// SYNC_PREFS, and its work only waits to be cancelled: the operations themselves run at once on
// the caller's loop turn, so they keep answering after close().
//
// The sync reacts to a saved preference through PreferencesReactions, which the supervisor
// implements and stores as PREFS_REACTIONS. Until one is stored, saves still store and the
// reactions are skipped.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/syncprefsapi.h"
#include "sync/framework/work.h"
#include "utils/errors.h"

namespace orvane::sync {

class SyncDB;

// A preference value the service refuses to store.
class PreferenceError : public orvane::Error {
public:
    using orvane::Error::Error;
};

// What the sync does when a preference changes. Called on the core loop, never concurrently.
class PreferencesReactions {
public:
    virtual ~PreferencesReactions() = default;
    // Recompiles the ignore matcher from the stored rules.
    virtual void update_ignore_rules() = 0;
    // Node ids of the synced roots (base folders and external tops) that have a changer work now;
    // a paused root has none and is left out.
    virtual std::vector<std::int64_t> synced_roots() = 0;
    // Gives the root's changer work a LocalRefresh / a CloudRefresh operation.
    virtual void refresh_local(std::int64_t root_node_id) = 0;
    virtual void refresh_cloud(std::int64_t root_node_id) = 0;
};

// Looked up at every save, so a supervisor stored after the service is still found.
inline const GroupVar<PreferencesReactions> PREFS_REACTIONS{"PREFS_REACTIONS"};

class SyncPreferences : public Work, public api::syncprefsapi::SyncPreferences {
public:
    ORVANE_WORK_TEMPLATE(SyncPreferences)
    struct Fields {};
    explicit SyncPreferences(Fields);

    using ExportOption = api::syncprefsapi::ExportOption;
    using ConflictCase = api::syncprefsapi::ConflictCase;
    using ConflictResolutionOption = api::syncprefsapi::ConflictResolutionOption;
    using ConflictResolution = api::syncprefsapi::ConflictResolution;
    using MigrationSource = api::syncprefsapi::MigrationSource;

    async::Task<std::string> get_ignore_rules() override;
    async::Task<void> save_ignore_rules(std::string rules) override;
    async::Task<ExportOption> get_export_option() override;
    async::Task<void> save_export_option(ExportOption option) override;
    async::Task<std::optional<MigrationSource>> get_migration_source() override;
    async::Task<void> save_migration_source(MigrationSource source) override;
    async::Task<ConflictResolution> get_conflict_resolution_option() override;
    async::Task<void> save_conflict_resolution_option(ConflictResolution options) override;
    async::Task<ConflictResolutionOption> get_conflict_resolution_option_for_case(
        ConflictCase conflict_case) override;
    async::Task<std::set<std::string>> get_paused_storages() override;
    async::Task<void> set_paused_storages(std::set<std::string> storage_ids) override;
    void close() override;

protected:
    async::Task<void> _do() override;

private:
    ExportOption export_option();
    ConflictResolution conflict_resolution();
    std::set<std::string> paused_storages();
    void store_ignore_rules(const std::string& rules);
    void store_export_option(ExportOption option);
    void store_conflict_resolution(const ConflictResolution& options);
    void store_paused_storages(const std::set<std::string>& storage_ids);

    std::shared_ptr<PreferencesReactions> reactions(std::string_view skipped);
    // Gives every synced root a refresh; one root's failure does not keep the others from theirs.
    void refresh_roots(PreferencesReactions& reactions, bool from_cloud);

    std::shared_ptr<SyncDB> sync_db_;
};

}  // namespace orvane::sync
