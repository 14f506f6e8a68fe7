/*
 * Turns a stored cloud account into the record the accounts API shows, and lets the holder of a
 * set-up handle finish or drop a syncer's set-up. Finishing awaits the syncer, then publishes the
 * account to the system's hub as an added one.
 */
#include "core/account_setup.h"

#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/features/accounts_feed.h"
#include "utils/log.h"

namespace orvane::core {

namespace accountsapi = api::accountsapi;

accountsapi::Account api_account(const cloud::Account& account, bool initialized) {
    accountsapi::Account out;
    out.id = account.id;
    out.cloud = from_text<accountsapi::Cloud>(account.cloud);
    out.email = account.email;
    out.name = account.name;
    out.photo_url = account.photo_url;
    out.added_at = account.added_at;
    out.initialized = initialized;
    const auto& extras = account.extras.values();
    // A value of another type leaves the field at its default instead of making get<bool>() throw.
    if (auto it = extras.find("has_teams_folders"); it != extras.end() && it->is_boolean())
        out.has_teams_folders = it->get<bool>();
    if (auto quota = account.extras.text("quota_info")) {
        // Both the parse and the conversion can throw. Catching here costs only the quota: the
        // rest of the record is still returned.
        try {
            out.quota_info = nlohmann::ordered_json::parse(*quota).get<accountsapi::StorageQuotaInfo>();
        } catch (const std::exception& e) {
            log::warning("Ignoring the stored quota of {}: {}", account.email, e.what());
        }
    }
    return out;
}

AccountSetupHandler::AccountSetupHandler(std::shared_ptr<sync::Syncer> syncer, accountsapi::Account account,
                                         accountsapi::SetupType setup_type,
                                         std::optional<accountsapi::OldBasePaths> old_base_paths)
    : syncer_(std::move(syncer)),
      account_(std::move(account)),
      setup_type_(setup_type),
      old_base_paths_(std::move(old_base_paths)) {}

namespace {

// The accounts feed learns of the new account once its set-up has completed.
async::Task<void> complete_and_announce(std::shared_ptr<sync::Syncer> syncer) {
    // If this throws, no update is published.
    co_await syncer->complete_setup();
    accountsapi::AccountsUpdate update;
    update.add.push_back(api_account(*syncer->account(), true));
    syncer->system()->hub().publish(sync::AccountsChanged(std::move(update)));
}

}  // namespace

// The coroutine takes its own copy of the syncer pointer, so it does not need this handler while
// suspended.
async::Task<void> AccountSetupHandler::complete() { return complete_and_announce(syncer_); }
async::Task<void> AccountSetupHandler::abort() { return syncer_->abort_setup(); }

}  // namespace orvane::core
