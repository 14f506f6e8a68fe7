#include "sync/features/sync_preferences.h"

#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sync/engine/vars.h"
#include "utils/log.h"
#include "utils/string_enum.h"

namespace orvane::sync {

namespace {

using async::Task;
using api::syncprefsapi::ConflictCase;
using api::syncprefsapi::ConflictResolution;
using api::syncprefsapi::ConflictResolutionOption;
using api::syncprefsapi::ExportOption;
using api::syncprefsapi::MigrationSource;

constexpr ExportOption DEFAULT_EXPORT_OPTION = ExportOption::LINK;
constexpr ConflictResolutionOption DEFAULT_CONFLICT_OPTION = ConflictResolutionOption::ALWAYS_ASK;

template <class T>
Task<T> settled(T value) {
    co_return value;
}

Task<void> settled() { co_return; }

template <class T>
Task<T> failed(std::exception_ptr error) {
    std::rethrow_exception(error);
    if constexpr (std::is_void_v<T>) co_return;
    else co_return T{};
}

// Runs a preference operation on the caller's loop turn and hands its outcome over as a finished
// task: a save takes effect when it is called, not when someone gets round to awaiting it, and the
// service never needs to outlive the call.
template <class F>
auto at_once(F fn) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            return settled();
        } else {
            return settled<R>(fn());
        }
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    return failed<R>(error);
}

ConflictResolutionOption option_for(const ConflictResolution& options, ConflictCase conflict_case) {
    auto it = options.find(conflict_case);
    return it == options.end() ? DEFAULT_CONFLICT_OPTION : it->second;
}

}  // namespace

SyncPreferences::SyncPreferences(Fields) : sync_db_(var(SYNC_DB)) {}

Task<void> SyncPreferences::_do() { co_await _wait_forever(); }

void SyncPreferences::close() {
    if (auto t = task(); t && !t.done()) t.cancel();
}

// ---- ignore rules ----

Task<std::string> SyncPreferences::get_ignore_rules() {
    return at_once([this] { return sync_db_->get_ignore_rules(); });
}

Task<void> SyncPreferences::save_ignore_rules(std::string rules) {
    return at_once([this, &rules] { store_ignore_rules(rules); });
}

void SyncPreferences::store_ignore_rules(const std::string& rules) {
    sync_db_->set_ignore_rules(rules);
    log::info("Ignore rules saved ({} bytes)", rules.size());
    auto r = reactions("recompiling the ignore rules");
    if (!r) return;
    // A paused syncer has no roots to refresh, but its matcher must be current when it resumes.
    try {
        r->update_ignore_rules();
    } catch (const std::exception&) {
        log::error_exc(std::current_exception(), "Recompiling the ignore rules failed");
    }
    refresh_roots(*r, false);
}

// ---- export option ----

ExportOption SyncPreferences::export_option() {
    auto stored = sync_db_->get_export_option();
    if (!stored) return DEFAULT_EXPORT_OPTION;
    if (auto option = try_from_text<ExportOption>(*stored)) return *option;
    log::warning("Unknown export option '{}' stored; using {}", *stored, DEFAULT_EXPORT_OPTION);
    return DEFAULT_EXPORT_OPTION;
}

Task<ExportOption> SyncPreferences::get_export_option() {
    return at_once([this] { return export_option(); });
}

Task<void> SyncPreferences::save_export_option(ExportOption option) {
    return at_once([this, option] { store_export_option(option); });
}

void SyncPreferences::store_export_option(ExportOption option) {
    const auto before = export_option();
    if (sync_db_->get_export_option() != to_text(option)) sync_db_->set_export_option(to_text(option));
    // Re-reading every root from the cloud is costly: only a change of what the documents look
    // like locally is worth it (an absent entry already means LINK).
    if (before == option) return;
    log::info("Export option changed from {} to {}", before, option);
    if (auto r = reactions("refreshing the roots from the cloud")) refresh_roots(*r, true);
}

// ---- migration source ----

Task<std::optional<MigrationSource>> SyncPreferences::get_migration_source() {
    return at_once([this]() -> std::optional<MigrationSource> {
        auto stored = sync_db_->get_migration_source();
        if (!stored) return std::nullopt;
        auto source = try_from_text<MigrationSource>(*stored);
        if (!source) log::warning("Unknown migration source '{}' stored; ignoring it", *stored);
        return source;
    });
}

Task<void> SyncPreferences::save_migration_source(MigrationSource source) {
    return at_once([this, source] { sync_db_->set_migration_source(to_text(source)); });
}

// ---- conflict resolution ----

ConflictResolution SyncPreferences::conflict_resolution() {
    ConflictResolution options;
    auto stored = sync_db_->get_conflict_resolution_option();
    if (!stored) return options;
    if (!stored->is_object()) {
        log::warning("Stored conflict resolution is not a mapping ({}); every case asks", stored->type_name());
        return options;
    }
    // An entry this version does not know is left out rather than failing every conflict check.
    for (auto it = stored->begin(); it != stored->end(); ++it) {
        auto conflict_case = try_from_text<ConflictCase>(it.key());
        auto option = it.value().is_string()
                          ? try_from_text<ConflictResolutionOption>(it.value().get<std::string>())
                          : std::nullopt;
        if (conflict_case && option) options[*conflict_case] = *option;
        else log::warning("Ignoring stored conflict resolution entry {}: {}", it.key(), it.value().dump());
    }
    return options;
}

Task<ConflictResolution> SyncPreferences::get_conflict_resolution_option() {
    return at_once([this] { return conflict_resolution(); });
}

Task<ConflictResolutionOption> SyncPreferences::get_conflict_resolution_option_for_case(ConflictCase conflict_case) {
    return at_once([this, conflict_case] { return option_for(conflict_resolution(), conflict_case); });
}

Task<void> SyncPreferences::save_conflict_resolution_option(ConflictResolution options) {
    return at_once([this, &options] { store_conflict_resolution(options); });
}

void SyncPreferences::store_conflict_resolution(const ConflictResolution& options) {
    const auto before = conflict_resolution();
    if (before == options) return;
    sync_db_->set_conflict_resolution_option(db::Json(options));
    log::info("Conflict resolution saved: {}", db::Json(options).dump());
    // Open prompts of a case that no longer asks are settled by the next local refresh; one
    // refresh settles every case, so the first such case is enough.
    for (const auto& [conflict_case, name] : enum_members<ConflictCase>()) {
        (void)name;
        const auto previous = option_for(before, conflict_case);
        if (previous == ConflictResolutionOption::ALWAYS_ASK && option_for(options, conflict_case) != previous) {
            if (auto r = reactions("refreshing the roots for the new conflict resolution"))
                refresh_roots(*r, false);
            break;
        }
    }
}

// ---- paused backup storages ----

std::set<std::string> SyncPreferences::paused_storages() {
    std::set<std::string> ids;
    auto stored = sync_db_->get_paused_storages();
    if (!stored) return ids;
    std::string_view rest = *stored;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto id = rest.substr(0, comma);
        if (!id.empty()) ids.emplace(id);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return ids;
}

Task<std::set<std::string>> SyncPreferences::get_paused_storages() {
    return at_once([this] { return paused_storages(); });
}

Task<void> SyncPreferences::set_paused_storages(std::set<std::string> storage_ids) {
    return at_once([this, &storage_ids] { store_paused_storages(storage_ids); });
}

void SyncPreferences::store_paused_storages(const std::set<std::string>& storage_ids) {
    // The ids are stored joined by commas: an id that is empty or holds one would come back as
    // other storages than the one paused.
    for (const auto& id : storage_ids)
        if (id.empty() || id.find(',') != std::string::npos)
            throw PreferenceError(fmt::format("Cannot pause backup storage '{}': not a storage id", id));
    if (storage_ids.empty()) sync_db_->set_paused_storages(std::nullopt);
    else sync_db_->set_paused_storages(fmt::format("{}", fmt::join(storage_ids, ",")));
}

// ---- reactions ----

std::shared_ptr<PreferencesReactions> SyncPreferences::reactions(std::string_view skipped) {
    if (group().has_var(PREFS_REACTIONS)) return group().get_var(PREFS_REACTIONS);
    log::debug("No sync is running for these preferences yet: skipped {}", skipped);
    return nullptr;
}

void SyncPreferences::refresh_roots(PreferencesReactions& reactions, bool from_cloud) {
    for (auto root : reactions.synced_roots()) {
        try {
            if (from_cloud) reactions.refresh_cloud(root);
            else reactions.refresh_local(root);
        } catch (const std::exception&) {
            log::error_exc(std::current_exception(), "Refreshing synced root {} {} failed", root,
                           from_cloud ? "from the cloud" : "locally");
        }
    }
}

}  // namespace orvane::sync
