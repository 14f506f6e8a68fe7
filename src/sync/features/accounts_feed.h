#pragma once
// AccountsFeed: account additions and removals for the user interfaces. The account set-up
// publishes AccountsChanged on the syncer system's hub when an account has been added; a removed
// syncer is an account removed, whoever removed it. Each becomes one AccountsUpdate in an
// unbounded queue that get_account_updates hands out in order.
//
// Everything runs on the core loop.

#include <memory>
#include <vector>

#include "api/accountsapi.h"
#include "async/sync_primitives.h"
#include "async/task.h"
#include "sync/framework/hub.h"
#include "sync/framework/work.h"

namespace orvane::sync {

struct AccountsChanged : HubRecord {
    explicit AccountsChanged(api::accountsapi::AccountsUpdate u) : update(std::move(u)) {}
    api::accountsapi::AccountsUpdate update;
};

class AccountsFeed : public Work, public api::accountsapi::AccountsFeed {
  public:
    struct Fields {};
    explicit AccountsFeed(Fields) {}

    // The next update and any queued behind it (waits for one).
    async::Task<std::vector<api::accountsapi::AccountsUpdate>> get_account_updates() override;

  protected:
    async::Task<void> _do() override;

  private:
    static async::Task<std::vector<api::accountsapi::AccountsUpdate>> next(
        std::shared_ptr<AccountsFeed> self);
    async::Queue<api::accountsapi::AccountsUpdate> updates_;
};

}  // namespace orvane::sync
