/*
 * Turns the prompts raised by syncers into notices and carries the user's answers back to those
 * prompts. _do hands follow_syncers a watcher that reads a syncer's hub and a callback that clears
 * out a removed syncer. Both change live_, from which snapshots are built and ids looked up, and
 * queue_, which carries the same changes to readers. A change to live_ has to be matched by an
 * update in queue_, or readers who follow the batches drift from the snapshot.
 */
#include "sync/features/notice_feed.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "api/desktopapi.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/db/sync_db.h"
#include "sync/engine/prompt.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/update_records.h"
#include "sync/engine/vars.h"
#include "sync/features/syncer_watch.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

using api::noticeapi::Notice;
using api::noticeapi::NoticeFeedUpdate;
using api::noticeapi::NoticeType;

// Wraps a value that is already computed, so an override that is no coroutine itself can do its
// work during the call and still return a task.
template <class T>
async::Task<T> notice_ready(T value) {
    co_return value;
}

async::Task<void> notice_done() {
    co_return;
}

// The co_return after the throw is never reached, but it makes this function a coroutine: the
// exception then belongs to the task and reaches whoever awaits it, instead of leaving the call
// itself.
async::Task<void> notice_failed(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return;
}

// The text is taken by value because the task is spawned and can outlive the notice it came from.
async::Task<void> notice_notify(std::string message) {
    co_await api::desktopapi::display_notification(std::move(message), false);
}

async::Task<void> notice_open_url(std::string url) {
    co_await api::desktopapi::open_url(std::move(url));
}

async::Task<void> notice_select_file(std::string path) {
    co_await api::desktopapi::select_file(std::move(path), true);
}

bool notice_type_in(NoticeType type, const std::vector<NoticeType>& types) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace

std::shared_ptr<NoticeFeed> NoticeFeed::self() {
    return std::static_pointer_cast<NoticeFeed>(shared_from_this());
}

// Null when the group is not a SyncerSystem; notice_of checks for that.
std::shared_ptr<SyncerSystem> NoticeFeed::system() const {
    return std::dynamic_pointer_cast<SyncerSystem>(group_ptr());
}

// ---- the work ----

async::Task<void> NoticeFeed::_do() {
    auto me = self();
    // The removal callback holds the feed weakly and does nothing once the feed is gone, while the
    // watcher holds it strongly because its coroutines work on it.
    std::weak_ptr<NoticeFeed> weak = me;
    SyncerWatcher watch = [me](std::shared_ptr<Syncer> syncer) {
        return watch_syncer(me, std::move(syncer));
    };
    auto removed = [weak](std::shared_ptr<Syncer> syncer) {
        if (auto s = weak.lock()) s->forget_syncer(*syncer);
    };
    co_await follow_syncers(me, system(), std::move(watch), std::move(removed));
}

async::Task<void> NoticeFeed::watch_syncer(std::shared_ptr<NoticeFeed> self,
                                           std::shared_ptr<Syncer> syncer) {
    auto subscription = syncer->hub().subscribe<PromptAdded, PromptDone>();
    for (;;) {
        auto record = co_await subscription.next();
        if (const auto* added = dynamic_cast<const PromptAdded*>(record.get())) {
            if (added->prompt) self->on_prompt_added(syncer, added->prompt);
        } else if (const auto* done = dynamic_cast<const PromptDone*>(record.get())) {
            if (done->prompt) self->on_prompt_done(done->prompt);
        }
    }
}

// Records the prompt, then announces it. The search by pointer keeps one entry, and so one notice
// id, per prompt even if its record arrives twice.
void NoticeFeed::on_prompt_added(const std::shared_ptr<Syncer>& syncer,
                                 const std::shared_ptr<Prompt>& prompt) {
    for (const auto& live : live_)
        if (live.prompt == prompt) return;
    // A prompt that ended before its record was read has nothing left to show.
    if (prompt->done()) return;
    // Ids count up from 1 and are not reused by this feed, so an old id held by a reader cannot
    // come to mean a newer prompt. The syncer is held weakly, so a notice does not keep its
    // account's syncer alive.
    Live live{next_id_++, prompt, syncer, syncer->account()->id, prompt->notice_type()};
    // The notice has to be built before the entry is moved into live_, which empties the local
    // one.
    Notice notice = notice_of(live);
    live_.push_back(std::move(live));
    // The message is copied here, before the notice itself is moved into the update below.
    if (!prompt->is_error()) async::spawn(notice_notify(notice.message), "notice notification");
    NoticeFeedUpdate update;
    update.add.push_back(std::move(notice));
    // True lets the addition wait for the batch window; the removals below pass false to go out at
    // once.
    queue_.put_nowait(std::move(update), true);
}

// A prompt that was skipped as already done, or was dropped with its syncer, has no entry here and
// so sends no removal.
void NoticeFeed::on_prompt_done(const std::shared_ptr<Prompt>& prompt) {
    auto it =
        std::find_if(live_.begin(), live_.end(), [&](const Live& l) { return l.prompt == prompt; });
    if (it == live_.end()) return;
    NoticeFeedUpdate update;
    // The id is read before the erase, which invalidates the iterator.
    update.remove.push_back(it->id);
    live_.erase(it);
    queue_.put_nowait(std::move(update), false);
}

// Entries are matched by account id, which works without locking their weak syncer pointers. With
// notices 3 and 5 of this account and 4 of another, 4 stays and a single update removes 3 and 5.
void NoticeFeed::forget_syncer(Syncer& syncer) {
    const std::string account = syncer.account()->id;
    NoticeFeedUpdate update;
    std::erase_if(live_, [&](const Live& l) {
        if (l.account_id != account) return false;
        update.remove.push_back(l.id);
        return true;
    });
    if (!update.remove.empty()) queue_.put_nowait(std::move(update), false);
}

// Builds the notice afresh from the prompt at each call, so a later snapshot can show a newer path
// or message than the addition did.
Notice NoticeFeed::notice_of(const Live& live) const {
    const Prompt& prompt = *live.prompt;
    Notice notice;
    notice.id = live.id;
    notice.type = live.type;
    notice.account_id = live.account_id;
    auto sys = system();
    // Without a syncer system the ordinary message is used.
    notice.message =
        sys && sys->is_headless() ? prompt.get_headless_message() : prompt.get_message();
    for (const auto& option : prompt.get_options())
        notice.options.push_back({std::string(option.id), std::string(option.text)});
    notice.is_retriable = prompt.is_retriable();
    notice.is_dismissable = prompt.is_dismissable();
    if (const auto* about = dynamic_cast<const NodePrompt*>(&prompt)) {
        auto syncer = live.syncer.lock();
        // The paths stay unset when the syncer is gone or has no supervisor; the notice is still
        // shown.
        if (syncer && syncer->has_var(SUPERVISOR)) {
            auto supervisor = syncer->get_var(SUPERVISOR);
            // A failed lookup costs only the paths not yet found: if the cloud path throws, the
            // local path assigned before it remains.
            try {
                notice.path = supervisor->get_live_path(about->node_id());
                notice.cloud_path = supervisor->get_cloud_path(about->node_id());
            } catch (const std::exception&) {
                log::warning_exc(std::current_exception(), "While finding the paths of {}",
                                 prompt.repr());
            }
        }
    }
    if (const auto* info = dynamic_cast<const InfoPrompt*>(&prompt))
        notice.help_article_url = info->help_article_url();
    if (const auto* conflict = dynamic_cast<const ConflictPrompt*>(&prompt))
        notice.conflict_case = conflict->conflict_case();
    return notice;
}

// The pointer leads into the vector, so it is valid only until live_ next changes and must not be
// used after a co_await.
NoticeFeed::Live* NoticeFeed::find(std::int64_t notice_id) {
    for (auto& live : live_)
        if (live.id == notice_id) return &live;
    return nullptr;
}

void NoticeFeed::unknown(std::int64_t notice_id) {
    log::info("Notice with ID {} does not exist", notice_id);
    NoticeFeedUpdate update;
    update.remove.push_back(notice_id);
    queue_.put_nowait(std::move(update), false);
}

// ---- operations ----

std::vector<Notice> NoticeFeed::notices(const std::vector<NoticeType>& types) {
    std::vector<Notice> out;
    for (const auto& live : live_)
        if (notice_type_in(live.type, types)) out.push_back(notice_of(live));
    // Nothing is awaited between reading live_ and this drain, so each dropped update is already
    // reflected in the snapshot. Draining later could lose a change the reader has not seen.
    queue_.drain();
    return out;
}

async::Task<std::vector<Notice>> NoticeFeed::get_notices(std::vector<NoticeType> types) {
    return notice_ready(notices(types));
}

async::Task<std::vector<NoticeFeedUpdate>> NoticeFeed::get_updates(std::vector<NoticeType> types) {
    return next_batch(self(), std::move(types));
}

async::Task<std::vector<NoticeFeedUpdate>> NoticeFeed::next_batch(std::shared_ptr<NoticeFeed> self,
                                                                  std::vector<NoticeType> types) {
    // Only additions are filtered, since a removal carries an id and no type. A reader can
    // therefore receive the removal of a notice it was never sent, or an update with nothing left
    // in it.
    auto batch = co_await self->queue_.get_batch();
    for (auto& update : batch)
        std::erase_if(update.add, [&](const Notice& n) { return !notice_type_in(n.type, types); });
    co_return batch;
}

async::Task<void> NoticeFeed::select_item(std::int64_t notice_id, std::string where) {
    return select(self(), notice_id, std::move(where));
}

// Static with an owning pointer, so the feed stays alive while the file manager or the cloud is
// awaited. A value of where other than "local" or "cloud" has no effect.
async::Task<void> NoticeFeed::select(std::shared_ptr<NoticeFeed> self, std::int64_t notice_id,
                                     std::string where) {
    Live* live = self->find(notice_id);
    if (!live) {
        self->unknown(notice_id);
        co_return;
    }
    const auto* about = dynamic_cast<const NodePrompt*>(live->prompt.get());
    auto syncer = live->syncer.lock();
    if (!about || !syncer || !syncer->has_var(SUPERVISOR)) co_return;
    // The node id is copied out before the first co_await, because the entry and its prompt may be
    // gone when the coroutine resumes.
    const std::int64_t node_id = about->node_id();
    if (where == "local") {
        auto path = syncer->get_var(SUPERVISOR)->get_live_path(node_id);
        if (!path) {
            log::warning("No path for {}: it's not yet synced", node_id);
            co_return;
        }
        co_await notice_select_file(*path);
    } else if (where == "cloud") {
        auto item = syncer->get_var(SYNC_DB)->get_cl_node(node_id);
        if (!item || !syncer->has_var(cloudwork::CLOUD)) co_return;
        auto cloud = syncer->get_var(cloudwork::CLOUD);
        std::string url = co_await cloud->get_url_for(item->cl_id);
        co_await notice_open_url(std::move(url));
    }
}

async::Task<void> NoticeFeed::choose_option(std::int64_t notice_id, std::string option_id) {
    Live* live = find(notice_id);
    if (!live) {
        unknown(notice_id);
        return notice_done();
    }
    // The error is kept and returned as a failed task, so a caller meets it when awaiting, as with
    // any other failure of the operation.
    std::exception_ptr error;
    try {
        live->prompt->choose(option_id);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) return notice_failed(error);
    return notice_done();
}

async::Task<void> NoticeFeed::retry_all() {
    // The prompts are collected first: retrying may end a prompt and change live_, which would
    // break a loop still running over it. The copied pointers also keep each prompt alive until
    // its turn.
    std::vector<std::shared_ptr<Prompt>> prompts;
    for (const auto& live : live_)
        if (live.prompt->is_retriable()) prompts.push_back(live.prompt);
    for (const auto& prompt : prompts) prompt->retry();
    return notice_done();
}

async::Task<void> NoticeFeed::dismiss_all() {
    // Collected before the calls for the same reason as in retry_all.
    std::vector<std::shared_ptr<Prompt>> prompts;
    for (const auto& live : live_)
        if (live.prompt->is_dismissable()) prompts.push_back(live.prompt);
    for (const auto& prompt : prompts) prompt->dismiss();
    return notice_done();
}

}  // namespace orvane::sync
