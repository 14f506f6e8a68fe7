/*
 * One endless loop turns hub records into queued updates, and callers take them in batches from
 * the other end. The two sides share just that queue, so updates that arrive between calls wait
 * for the next one.
 */
#include "sync/features/accounts_feed.h"

#include <utility>

#include "sync/engine/records.h"
#include "sync/engine/syncer.h"

namespace orvane::sync {

async::Task<void> AccountsFeed::_do() {
    auto subscription = group().hub().subscribe<AccountsChanged, SyncerRemoved>();
    for (;;) {
        auto record = co_await subscription.next();
        if (const auto* changed = dynamic_cast<const AccountsChanged*>(record.get())) {
            updates_.put_nowait(changed->update);
        } else if (const auto* removed = dynamic_cast<const SyncerRemoved*>(record.get())) {
            api::accountsapi::AccountsUpdate update;
            update.remove.push_back(removed->syncer->account()->id);
            updates_.put_nowait(std::move(update));
        }
    }
}

async::Task<std::vector<api::accountsapi::AccountsUpdate>> AccountsFeed::get_account_updates() {
    return next(std::static_pointer_cast<AccountsFeed>(shared_from_this()));
}

async::Task<std::vector<api::accountsapi::AccountsUpdate>> AccountsFeed::next(
    std::shared_ptr<AccountsFeed> self) {
    std::vector<api::accountsapi::AccountsUpdate> out;
    // Suspends until one update exists, so the result is never empty; the drain then adds whatever
    // is already queued, so three waiting updates come back together.
    out.push_back(co_await self->updates_.get());
    for (auto& more : self->updates_.drain()) out.push_back(std::move(more));
    co_return out;
}

}  // namespace orvane::sync
