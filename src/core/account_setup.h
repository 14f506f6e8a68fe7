#pragma once
// Accounts as the accounts API shows them, and the handle a user interface holds while a new
// account is being set up (it later completes or aborts the syncer's set-up).

#include <memory>
#include <optional>

#include "api/accountsapi.h"
#include "sync/cloud/account.h"

namespace orvane::sync {
class Syncer;
}

namespace orvane::core {

// The API record of an account. `has_teams_folders` and `quota_info` come from the extras; a
// quota the provider sent in a shape we do not know is left out (and logged).
api::accountsapi::Account api_account(const cloud::Account& account, bool initialized);

class AccountSetupHandler : public api::accountsapi::AccountSetup {
public:
    AccountSetupHandler(std::shared_ptr<sync::Syncer> syncer, api::accountsapi::Account account,
                        api::accountsapi::SetupType setup_type,
                        std::optional<api::accountsapi::OldBasePaths> old_base_paths);

    api::accountsapi::Account account() const override { return account_; }
    api::accountsapi::SetupType setup_type() const override { return setup_type_; }
    std::optional<api::accountsapi::OldBasePaths> old_base_paths() const override { return old_base_paths_; }
    async::Task<void> complete() override;
    async::Task<void> abort() override;
    const std::shared_ptr<sync::Syncer>& syncer() const { return syncer_; }

private:
    std::shared_ptr<sync::Syncer> syncer_;
    api::accountsapi::Account account_;
    api::accountsapi::SetupType setup_type_;
    std::optional<api::accountsapi::OldBasePaths> old_base_paths_;
};

}  // namespace orvane::core
