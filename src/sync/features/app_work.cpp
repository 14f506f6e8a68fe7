/*
 * Keeps the open prompts of the accounts, derives on/off badges from them and relays pause
 * changes. Background watchers change the state and set an event; the update methods wait for that
 * event, clear it and read the current state. Several changes before a read therefore merge into
 * one result.
 */
#include "sync/features/app_work.h"

#include <utility>

#include "sync/engine/prompt.h"
#include "sync/engine/records.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/update_records.h"
#include "sync/features/syncer_watch.h"

namespace orvane::sync {

async::Task<void> App::_do() {
    auto me = std::static_pointer_cast<App>(shared_from_this());
    std::weak_ptr<App> weak = me;
    subs().add(async::spawn(watch_pause(me), "app: pause"));
    SyncerWatcher watch = [me](std::shared_ptr<Syncer> syncer) {
        return watch_syncer(me, std::move(syncer));
    };
    auto removed = [weak](std::shared_ptr<Syncer> syncer) {
        auto self = weak.lock();
        if (!self) return;
        const std::string account = syncer->account()->id;
        // The predicate looks up each prompt's account, so this must run before the entries leave
        // prompt_accounts_; in the other order the lookup would insert empty accounts and the
        // prompts would stay.
        std::erase_if(self->prompts_, [&](const auto& entry) {
            return self->prompt_accounts_[entry.first] == account;
        });
        std::erase_if(self->prompt_accounts_,
                      [&](const auto& entry) { return entry.second == account; });
        self->badges_changed_.set();
    };
    co_await follow_syncers(me, std::dynamic_pointer_cast<SyncerSystem>(group_ptr()),
                            std::move(watch), std::move(removed));
}

async::Task<void> App::watch_pause(std::shared_ptr<App> self) {
    auto subscription = self->group().hub().subscribe<PausedUpdate>();
    for (;;) {
        co_await subscription.next();
        self->pause_changed_.set();
    }
}

async::Task<void> App::watch_syncer(std::shared_ptr<App> self, std::shared_ptr<Syncer> syncer) {
    // Activity updates will light the activity badges once the activity feed publishes them.
    auto subscription = syncer->hub().subscribe<PromptAdded, PromptDone>();
    const std::string account = syncer->account()->id;
    for (;;) {
        auto record = co_await subscription.next();
        if (const auto* added = dynamic_cast<const PromptAdded*>(record.get())) {
            // A prompt can finish before its record is read here; it is then left out and lights
            // no badge.
            if (added->prompt && !added->prompt->done()) {
                self->prompts_[added->prompt.get()] = added->prompt->notice_type();
                self->prompt_accounts_[added->prompt.get()] = account;
            }
        } else if (const auto* done = dynamic_cast<const PromptDone*>(record.get())) {
            self->prompts_.erase(done->prompt.get());
            self->prompt_accounts_.erase(done->prompt.get());
        }
        self->badges_changed_.set();
    }
}

async::Task<bool> App::get_paused_update(std::shared_ptr<App> self) {
    co_await self->pause_changed_.wait();
    // Cleared before the state is read, so a later change sets the event again and wakes the next
    // call.
    self->pause_changed_.clear();
    auto system = std::dynamic_pointer_cast<SyncerSystem>(self->group_ptr());
    co_return system && system->is_paused();
}

App::NotifBadges App::get_notif_badges() {
    using api::noticeapi::NoticeType;
    // These three types are recomputed from the open prompts on each call: with two CONFLICT
    // prompts and no others, CONFLICT is true, ERROR and ACTION false. Other keys keep what
    // set_notif_badges stored.
    for (NoticeType type : {NoticeType::ERROR, NoticeType::ACTION, NoticeType::CONFLICT}) {
        bool any = false;
        for (const auto& [prompt, t] : prompts_) any = any || t == type;
        badges_[std::string(to_text(type))] = any;
    }
    return badges_;
}

async::Task<App::NotifBadges> App::get_notif_badges_updates(std::shared_ptr<App> self) {
    co_await self->badges_changed_.wait();
    self->badges_changed_.clear();
    co_return self->get_notif_badges();
}

// Merges by key: entries missing from the argument keep their value.
void App::set_notif_badges(const NotifBadges& badges) {
    for (const auto& [key, value] : badges) badges_[key] = value;
    badges_changed_.set();
}

}  // namespace orvane::sync
