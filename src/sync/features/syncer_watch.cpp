/*
 * Keeps one live watcher per account id: syncers already in the system are taken first, then
 * added, booted and removed records are applied as they arrive. Starting goes through a helper
 * that leaves a running watcher alone, so hearing of one syncer twice starts no second task.
 */
#include "sync/features/syncer_watch.h"

#include <utility>

#include "sync/engine/records.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"

namespace orvane::sync {

namespace {

void watch_start(Work& owner, const SyncerWatcher& watch, const std::shared_ptr<Syncer>& syncer) {
    const std::string id = syncer->account()->id;
    // A finished or cancelled watcher does not block a new one, so an account that is removed and
    // added again is followed again, even if the old task is still winding down.
    if (auto old = owner.subs().get_by("account", id); old && !old->done() && !old->cancelled())
        return;
    owner.subs().add(async::spawn(watch(syncer), "watch " + syncer->repr()), {{"account", id}});
}

}  // namespace

async::Task<void> follow_syncers(std::shared_ptr<Work> owner, std::shared_ptr<SyncerSystem> system,
                                 SyncerWatcher watch,
                                 std::function<void(std::shared_ptr<Syncer>)> removed,
                                 std::function<void(std::shared_ptr<Syncer>)> booted) {
    // Subscribed before the existing syncers are taken, so none falls between the two.
    auto subscription = system->hub().subscribe<SyncerAdded, SyncerBooted, SyncerRemoved>();
    for (const auto& syncer : system->syncers()) {
        watch_start(*owner, watch, syncer);
        if (booted) booted(syncer);
    }
    for (;;) {
        auto record = co_await subscription.next();
        if (const auto* added = dynamic_cast<const SyncerAdded*>(record.get())) {
            watch_start(*owner, watch, added->syncer);
        } else if (const auto* up = dynamic_cast<const SyncerBooted*>(record.get())) {
            // A boot also restarts a watcher that has ended since the syncer was added.
            watch_start(*owner, watch, up->syncer);
            if (booted) booted(up->syncer);
        } else if (const auto* gone = dynamic_cast<const SyncerRemoved*>(record.get())) {
            if (removed) removed(gone->syncer);
            if (auto task = owner->subs().get_by("account", gone->syncer->account()->id))
                task->cancel();
        }
    }
}

}  // namespace orvane::sync
