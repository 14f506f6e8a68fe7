/*
 * Starts the five system-level works and publishes them through API functions, so that callers
 * elsewhere can reach them without a SyncerSystem. The works are all made and registered first;
 * the providers then capture weak pointers to them, and the strong pointers go back to the caller
 * in SystemFeatures. The shell and the three feeds are handed out as objects, null once they are
 * gone. App itself stays behind four functions, which throw in that case.
 */
#include "sync/features/system_features.h"

#include <utility>

#include "api/accountsapi.h"
#include "api/appapi.h"
#include "api/noticeapi.h"
#include "api/progressapi.h"
#include "api/shellapi.h"
#include "async/task.h"
#include "sync/engine/syncer_system.h"
#include "sync/features/accounts_feed.h"
#include "sync/features/app_work.h"
#include "sync/features/notice_feed.h"
#include "sync/features/progress_feed.h"
#include "sync/features/shell_work.h"
#include "utils/errors.h"

namespace orvane::sync {

namespace {

// Wraps a value that is already at hand in a task, so that a provider with nothing to await can
// still return one.
template <class T>
async::Task<T> features_ready(T value) {
    co_return value;
}

// Locks at the time of the call, not when the provider is registered. The strong pointer keeps App
// alive while the caller uses it; a null one becomes an error, since a bool or a set of badges has
// no null to answer with.
std::shared_ptr<App> features_app(const std::weak_ptr<App>& weak) {
    auto app = weak.lock();
    if (!app) throw orvane::Error("The application work has ended");
    return app;
}

async::Task<bool> features_paused_update(std::weak_ptr<App> weak) {
    bool paused = co_await App::get_paused_update(features_app(weak));
    co_return paused;
}

async::Task<api::appapi::NotifBadges> features_badges(std::weak_ptr<App> weak) {
    co_return features_app(weak)->get_notif_badges();
}

async::Task<api::appapi::NotifBadges> features_badges_update(std::weak_ptr<App> weak) {
    auto badges = co_await App::get_notif_badges_updates(features_app(weak));
    co_return badges;
}

async::Task<void> features_set_badges(std::weak_ptr<App> weak, api::appapi::NotifBadges badges) {
    features_app(weak)->set_notif_badges(badges);
    co_return;
}

template <class W>
std::shared_ptr<W> features_start(SyncerSystem& system, const char* name) {
    auto work = system.make<W>({});
    system.works().add(work->task(), {{"feature", std::string(name)}});
    return work;
}

}  // namespace

SystemFeatures start_system_features(SyncerSystem& system) {
    SystemFeatures f;
    f.shell = features_start<Shell>(system, "Shell");
    f.app = features_start<App>(system, "App");
    f.notices = features_start<NoticeFeed>(system, "NoticeFeed");
    f.progress = features_start<ProgressFeed>(system, "ProgressFeed");
    f.accounts = features_start<AccountsFeed>(system, "AccountsFeed");

    std::weak_ptr<Shell> shell = f.shell;
    api::shellapi::get_shell.provide(
        [shell] { return features_ready<std::shared_ptr<api::shellapi::Shell>>(shell.lock()); });
    std::weak_ptr<NoticeFeed> notices = f.notices;
    api::noticeapi::get_notice_feed.provide([notices] {
        return features_ready<std::shared_ptr<api::noticeapi::NoticeFeed>>(notices.lock());
    });
    std::weak_ptr<ProgressFeed> progress = f.progress;
    api::progressapi::get_progress_feed.provide([progress] {
        return features_ready<std::shared_ptr<api::progressapi::ProgressFeed>>(progress.lock());
    });
    std::weak_ptr<AccountsFeed> accounts = f.accounts;
    api::accountsapi::get_accounts_feed.provide([accounts] {
        return features_ready<std::shared_ptr<api::accountsapi::AccountsFeed>>(accounts.lock());
    });

    std::weak_ptr<App> app = f.app;
    // The lambda is not a coroutine itself: it passes its weak pointer by value, so the task's
    // frame holds its own copy and doesn't depend on the lambda living on.
    api::appapi::get_paused_update.provide([app] { return features_paused_update(app); });
    api::appapi::get_notif_badges.provide([app] { return features_badges(app); });
    api::appapi::get_notif_badges_updates.provide([app] { return features_badges_update(app); });
    api::appapi::set_notif_badges.provide([app](api::appapi::NotifBadges badges) {
        return features_set_badges(app, std::move(badges));
    });
    return f;
}

}  // namespace orvane::sync
