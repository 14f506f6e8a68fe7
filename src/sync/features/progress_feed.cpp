/*
 * Keeps a map of progressing works by id and turns each ProgressUpdate into one addition, update
 * or removal. Watchers started through _do pass the syncers' records to on_progress, which changes
 * works_ and queues the matching change. Readers take progress_items first and then follow
 * get_updates; selecting an item goes through works_ to the work itself.
 */
#include "sync/features/progress_feed.h"

#include <utility>

#include "sync/engine/progress.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/features/syncer_watch.h"

namespace orvane::sync {

namespace {

using api::progressapi::Progress;
using api::progressapi::ProgressFeedUpdate;

async::Task<std::vector<Progress>> progress_ready(std::vector<Progress> items) {
    co_return items;
}

async::Task<void> progress_done() {
    co_return;
}

}  // namespace

std::shared_ptr<ProgressFeed> ProgressFeed::self() {
    return std::static_pointer_cast<ProgressFeed>(shared_from_this());
}

async::Task<void> ProgressFeed::_do() {
    auto me = self();
    SyncerWatcher watch = [me](std::shared_ptr<Syncer> syncer) {
        return watch_syncer(me, std::move(syncer));
    };
    co_await follow_syncers(me, std::dynamic_pointer_cast<SyncerSystem>(group_ptr()),
                            std::move(watch));
}

async::Task<void> ProgressFeed::watch_syncer(std::shared_ptr<ProgressFeed> self,
                                             std::shared_ptr<Syncer> syncer) {
    auto subscription = syncer->hub().subscribe<ProgressUpdate>();
    for (;;) {
        auto record = co_await subscription.next();
        // The cast needs no check because the subscription names ProgressUpdate alone.
        self->on_progress(static_cast<const ProgressUpdate&>(*record));
    }
}

// The map decides between addition and update: the first record for id "a" is an addition, the
// next an update, and once its work has ended a removal. A later record for "a" is an addition
// again.
void ProgressFeed::on_progress(const ProgressUpdate& update) {
    ProgressFeedUpdate out;
    std::optional<Progress> record;
    if (update.work && !update.work->progress_ended()) record = update.work->get_progress();
    if (!record) {
        // Erasing an unknown id does nothing, yet the removal is still sent.
        works_.erase(update.progress_id);
        out.remove.push_back(update.progress_id);
    } else if (auto it = works_.find(update.progress_id); it != works_.end()) {
        // The stored work is replaced, as the same id may arrive with another object.
        it->second = update.work;
        out.update.push_back(std::move(*record));
    } else {
        works_.emplace(update.progress_id, update.work);
        out.add.push_back(std::move(*record));
    }
    queue_.put_nowait(std::move(out), update.batch);
}

std::vector<Progress> ProgressFeed::progress_items() {
    std::vector<Progress> out;
    // A work with nothing to show right now is left out of the snapshot but stays in the map.
    for (const auto& [id, work] : works_)
        if (auto record = work->get_progress()) out.push_back(std::move(*record));
    // Drained in the same turn as the snapshot, which already contains these changes.
    queue_.drain();
    return out;
}

async::Task<std::vector<Progress>> ProgressFeed::get_progress_items() {
    return progress_ready(progress_items());
}

async::Task<std::vector<ProgressFeedUpdate>> ProgressFeed::get_updates() {
    return next_batch(self());
}

async::Task<std::vector<ProgressFeedUpdate>> ProgressFeed::next_batch(
    std::shared_ptr<ProgressFeed> self) {
    co_return co_await self->queue_.get_batch();
}

async::Task<void> ProgressFeed::select_progress(std::string progress_id) {
    auto it = works_.find(progress_id);
    if (it == works_.end()) return progress_done();
    return select(it->second);
}

// Owns the work for the whole wait, even if the feed drops it meanwhile.
async::Task<void> ProgressFeed::select(std::shared_ptr<Progressing> work) {
    co_await work->select_item();
}

}  // namespace orvane::sync
