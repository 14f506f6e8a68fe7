// The shell, the application work and the notice and progress feeds over a real Drive account
// (the in-process fake over loopback HTTP, real database files, the virtual clock).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_function.h"
#include "api/desktopapi.h"
#include "api/encode.h"
#include "sync/engine/prompts.h"
#include "sync/features/accounts_feed.h"
#include "sync/features/app_work.h"
#include "sync/features/notice_feed.h"
#include "sync/features/progress_feed.h"
#include "sync/features/shell_services.h"
#include "sync/features/shell_work.h"
#include "sync/features/system_features.h"
#include "sync_engine/drive_fixture.h"

namespace orvane::sync::testing {
namespace {

using api::noticeapi::Notice;
using api::noticeapi::NoticeFeedUpdate;
using api::noticeapi::NoticeType;
using api::shellapi::AppStatus;
using api::shellapi::Status;
using TrayIcon = api::desktopapi::TrayIcon;

// The default filter of the fixture's notices(), which lets through the three types listed here.
const std::vector<NoticeType> ALL_TYPES = {NoticeType::ERROR, NoticeType::ACTION,
                                           NoticeType::CONFLICT};

// The desktop notifications the feed sent, in order.
struct ShellNotifications {
    std::vector<std::string> messages;
};

// Adds the system's features to the Drive account of the base fixture. The accessors go through
// loop.call because the features live on the loop and the test body runs outside it.
class ShellTest : public DriveTest {
  protected:
    void SetUp() override {
        // The slots are shared by the whole process, so they are cleared before the base fixture
        // starts and before this one provides its own notification handler.
        api::reset_slots_for_testing();
        DriveTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone. Without this check
        // the code below would go on with a system that may not exist.
        if (HasFatalFailure()) return;
        // The handler holds its own reference to the list and not the fixture, so the list is
        // still there if the slot is called late.
        auto sent = notifications;
        api::desktopapi::display_notification.provide([sent](std::string message, bool) {
            sent->messages.push_back(std::move(message));
            return shell_test_done();
        });
        // Started after the notification handler is in place, so that a notification sent early on
        // is recorded too.
        features = loop.call([&] { return start_system_features(*system); });
        pass(0.01);
    }

    // The slot's handler has to return a task; this one has nothing to wait for. The message is
    // stored by the plain lambda before the task is made, so it is recorded even if the task is
    // not awaited.
    static async::Task<void> shell_test_done() { co_return; }

    Status status(const std::filesystem::path& path) {
        return loop.call([&] { return features.shell->status(path.string()); });
    }
    AppStatus app_status() {
        return loop.call([&] { return features.shell->app_status(); });
    }
    TrayIcon icon() {
        return loop.call([&] { return features.shell->tray_icon(); });
    }
    std::optional<api::shellapi::ContextMenu> menu(const std::filesystem::path& path) {
        return loop.call([&] { return features.shell->context_menu(path.string()); });
    }
    // More than a plain read: taking the snapshot discards what the feed has queued, so a test
    // that watches a reader must not call this between raising a prompt and receiving its batch.
    std::vector<Notice> notices(std::vector<NoticeType> types = ALL_TYPES) {
        return loop.call([&] { return features.notices->notices(types); });
    }
    // Raises the prompt on the supervisor, as a work of the account would.
    template <class P>
    std::shared_ptr<P> raise(typename P::Fields fields) {
        return loop.call([&] {
            return syncer->run(
                [&] { return sup()->add_prompt(make_prompt<P>(std::move(fields))); });
        });
    }

    std::shared_ptr<ShellNotifications> notifications = std::make_shared<ShellNotifications>();
    SystemFeatures features;
};

// Collects the notice feed's batches, with the virtual time each arrived at.
struct NoticeBatches {
    std::vector<std::pair<double, std::vector<NoticeFeedUpdate>>> got;
};

// Has no end of its own and runs until it is cancelled. It shares ownership of the feed and the
// output, so both remain valid for it after the test body has returned.
async::Task<void> shell_read_notices(std::shared_ptr<NoticeFeed> feed,
                                     std::shared_ptr<NoticeBatches> out,
                                     std::vector<NoticeType> types) {
    for (;;) {
        auto batch = co_await feed->get_updates(types);
        // The time is taken as soon as the batch arrives, from the same virtual clock that the
        // test reads when it dismisses a prompt, so the two can be subtracted.
        out->got.emplace_back(async::to_seconds(async::now().time_since_epoch()), std::move(batch));
    }
}

// Every path the shell has queued so far.
async::Task<std::vector<std::string>> shell_drain_updates(std::shared_ptr<Shell> shell) {
    std::vector<std::string> paths;
    // The queue is checked before each read, so the helper ends once it is empty and does not wait
    // for a change that may not come.
    while (shell->queued_updates() > 0) {
        auto update = co_await shell->get_update();
        for (auto& path : update.change_status) paths.push_back(std::move(path));
    }
    co_return paths;
}

// The feed's operations, started on the loop as the API slots start them.
async::Task<void> shell_choose(std::shared_ptr<NoticeFeed> feed, std::int64_t id,
                               std::string option) {
    co_await feed->choose_option(id, std::move(option));
}

async::Task<void> shell_retry_all(std::shared_ptr<NoticeFeed> feed) {
    co_await feed->retry_all();
}

// One line of JSON for each update, for failure messages.
std::string shell_describe(const std::vector<NoticeFeedUpdate>& batch) {
    std::string out;
    for (const auto& update : batch) out += api::encode(update).dump() + "\n";
    return out;
}

TEST_F(ShellTest, PathsFollowTheirWorksThenTheDatabase) {
    // Outside every base folder: unknown, and the menu offers to sync the folder.
    EXPECT_EQ(status(dir.path / "elsewhere"), Status::UNKNOWN);
    auto outside = menu(dir.path / "elsewhere");
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->title, "Orvane");
    ASSERT_EQ(outside->items.size(), 1u);
    EXPECT_EQ(outside->items[0].title, "Sync");
    EXPECT_EQ(outside->items[0].action, "add_to_orvane");

    EXPECT_EQ(status(root), Status::SYNCED);
    EXPECT_EQ(app_status(), AppStatus::SYNCED);

    drive_write(at("draft.txt"), "words");
    // Reports the new file without waiting for its upload, which leaves the in-flight state to be
    // looked at.
    op_only(DRIVE_MAIN, LocalAdd{.name = "draft.txt"});
    // The upload waits a second before it starts: the path, and anything below it, is in flight.
    EXPECT_EQ(status(at("draft.txt")), Status::SYNCING);
    EXPECT_EQ(status(at("draft.txt") / "below"), Status::SYNCING);
    // Status spreads upwards as well: the base folder counts as syncing while something in it is
    // in flight, but the sibling other.txt, which has no work and no entry, stays unknown.
    EXPECT_EQ(status(root), Status::SYNCING);
    EXPECT_EQ(app_status(), AppStatus::SYNCING);
    EXPECT_EQ(status(at("other.txt")), Status::UNKNOWN);

    settle();
    pass(0.01);
    EXPECT_EQ(status(at("draft.txt")), Status::SYNCED);
    EXPECT_EQ(status(at("missing.txt")), Status::UNKNOWN);
    EXPECT_EQ(app_status(), AppStatus::SYNCED);
    EXPECT_EQ(icon(), TrayIcon::SYNCED);

    auto inside = menu(at("draft.txt"));
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->title, "Orvane");
    ASSERT_FALSE(inside->items.empty());
    EXPECT_EQ(inside->items[0].title, "View on web");
    EXPECT_EQ(inside->items[0].action, "open_cloud");
    // The offer to sync belongs to paths outside the base folders; inside one it must be gone.
    for (const auto& item : inside->items) EXPECT_NE(item.action, "add_to_orvane");
    EXPECT_FALSE(menu(at("missing.txt"))) << "no menu for an item that is not synced";

    // The file manager hears about the paths whose status changed.
    auto updates = loop.run(shell_drain_updates(features.shell));
    // Searched for and not compared as a whole, because other paths, such as the base folder, may
    // be queued as well.
    EXPECT_NE(std::find(updates.begin(), updates.end(), at("draft.txt").string()), updates.end());
}

// Checks which state wins when several hold: being offline hides the pause, and resuming while
// offline changes nothing until the network is back.
TEST_F(ShellTest, AppStatusFollowsPauseNetworkAndPrompts) {
    loop.run(system->set_paused(true));
    EXPECT_EQ(app_status(), AppStatus::PAUSED);
    EXPECT_EQ(icon(), TrayIcon::PAUSED);
    loop.call([&] { system->set_online(false); });
    // Going offline is a plain call that returns at once, so the loop needs a moment to act on it
    // before the status is read.
    pass(0.01);
    EXPECT_EQ(app_status(), AppStatus::OFFLINE);
    EXPECT_EQ(icon(), TrayIcon::OFFLINE);
    loop.run(system->set_paused(false));
    EXPECT_EQ(app_status(), AppStatus::OFFLINE) << "resuming while offline stays offline";
    EXPECT_EQ(icon(), TrayIcon::OFFLINE);
    loop.call([&] { system->set_online(true); });
    pass(0.01);
    EXPECT_EQ(app_status(), AppStatus::SYNCED);
    EXPECT_EQ(icon(), TrayIcon::SYNCED);

    // Status and badge sort this prompt differently: the app status becomes ERROR and the icon
    // ALERT, but the badge that lights up is ACTION, because it goes by the type of the notice.
    auto prompt = raise<InsufficientSpacePrompt>({.account = account});
    pass(0.01);
    EXPECT_EQ(app_status(), AppStatus::ERROR);
    EXPECT_EQ(icon(), TrayIcon::ALERT);
    auto badges = loop.call([&] { return features.app->get_notif_badges(); });
    EXPECT_EQ(badges["ERROR"], false);
    EXPECT_EQ(badges["ACTION"], true) << "an account prompt is an action";
    EXPECT_EQ(badges["CONFLICT"], false);

    // Retrying answers the prompt and ends it, which has to clear both the status and the badge.
    loop.call([&] { prompt->retry(); });
    pass(0.01);
    EXPECT_EQ(app_status(), AppStatus::SYNCED);
    EXPECT_EQ(loop.call([&] { return features.app->get_notif_badges(); })["ACTION"], false);
}

TEST_F(ShellTest, NoticesArriveInOneBatchAndAnEndingPromptFlushesIt) {
    auto batches = std::make_shared<NoticeBatches>();
    loop.call(
        [&] { async::spawn(shell_read_notices(features.notices, batches, ALL_TYPES), "reader"); });
    // Lets the reader reach its first wait, so that it is listening before the prompts are raised.
    pass(0.01);

    // All ten in one run of the loop: between two calls from this thread the idle loop would
    // move the clock on to the end of the feed's window and send a batch per prompt.
    // Whether a batch came is read in that run too: once it returns, the idle loop closes the
    // window at once.
    using Raised = std::pair<std::vector<std::shared_ptr<FailedUploadPrompt>>, std::size_t>;
    auto [errors, early] =
        loop.run([](auto* self, std::shared_ptr<NoticeBatches> seen) -> async::Task<Raised> {
            std::vector<std::shared_ptr<FailedUploadPrompt>> out;
            for (int i = 0; i < 10; ++i) {
                auto add = [&] {
                    return self->sup()->add_prompt(make_prompt<FailedUploadPrompt>(
                        {.node_id = DRIVE_MAIN, .fs_name = "f" + std::to_string(i)}));
                };
                out.push_back(self->syncer->run(add));
                // Ten steps of 0.04 come to 0.4 seconds of virtual time. The feed's window must
                // still be open by then for the early count to be zero, and the full second passed
                // afterwards must close it.
                co_await async::sleep(0.04);
            }
            co_return Raised{out, seen->got.size()};
        }(this, batches));
    EXPECT_EQ(early, 0u) << "sent before the window closed";
    pass(1.0);
    ASSERT_EQ(batches->got.size(), 1u);
    // A copy, because the reader goes on appending to the vector and a reference into it could be
    // left dangling.
    const std::vector<NoticeFeedUpdate> batch = batches->got[0].second;
    // Counted over the updates of the batch, so the check does not depend on how the ten notices
    // are divided among them.
    std::size_t added = 0;
    for (const auto& update : batch) added += update.add.size();
    EXPECT_EQ(added, 10u);
    EXPECT_TRUE(notifications->messages.empty()) << "error prompts make no desktop notification";

    // An account prompt is a notification too; ending a prompt sends the batch at once, with
    // the removal last.
    // (Taken first: a snapshot discards what is queued.)
    const auto ended = notices({NoticeType::ERROR})[0].id;
    // In one run of the loop too, so the window cannot close between the two.
    using Reauth = std::pair<std::shared_ptr<ReauthenticationPrompt>, double>;
    auto [action, dismissed_at] = loop.run([](auto* self, std::shared_ptr<FailedUploadPrompt> first,
                                              cloud::Account who) -> async::Task<Reauth> {
        auto add = [&] {
            return self->sup()->add_prompt(
                make_prompt<ReauthenticationPrompt>({.account = who, .reason = "has expired"}));
        };
        auto raised = self->syncer->run(add);
        // Lets the new notice get into the queue first, so that the dismissal has something to
        // flush and the batch shows the addition ahead of the removal.
        co_await async::sleep(0.01);
        first->dismiss();
        const double at = async::to_seconds(async::now().time_since_epoch());
        co_await async::sleep(0.01);
        co_return Reauth{raised, at};
    }(this, errors[0], account));
    ASSERT_EQ(batches->got.size(), 2u);
    // Measured from the dismissal itself, in virtual time.
    EXPECT_LT(batches->got[1].first - dismissed_at, 0.5)
        << "the removal did not wait for the window";
    const std::vector<NoticeFeedUpdate> flushed = batches->got[1].second;
    ASSERT_EQ(flushed.size(), 2u) << shell_describe(flushed);
    ASSERT_EQ(flushed.front().add.size(), 1u);
    EXPECT_EQ(flushed.front().add[0].type, NoticeType::ACTION);
    EXPECT_EQ(flushed.back().remove, std::vector<std::int64_t>{ended});
    // Ten error prompts produced no message and the login prompt produced one, carrying the text
    // the prompt itself supplies.
    ASSERT_EQ(notifications->messages.size(), 1u);
    EXPECT_EQ(notifications->messages[0], action->get_headless_message());

    // The snapshot: live prompts in the order raised, filtered by type.
    auto all = notices();
    // Ten errors less the one dismissed, plus the login prompt, which was raised last and so
    // stands at the end.
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all.back().type, NoticeType::ACTION);
    EXPECT_TRUE(all[0].is_retriable);
    EXPECT_TRUE(all[0].is_dismissable);
    EXPECT_EQ(all[0].path, root.string());
    EXPECT_EQ(notices({NoticeType::ACTION}).size(), 1u);

    // An answer to a notice whose prompt has ended removes it from the reader's list.
    loop.run(shell_choose(features.notices, ended, "RETRY"));
    pass(0.01);
    ASSERT_EQ(batches->got.size(), 3u);
    EXPECT_EQ(batches->got[2].second.back().remove, std::vector<std::int64_t>{ended});

    // Retry-all answers every retriable notice; dismiss-all the dismissable ones.
    loop.run(shell_retry_all(features.notices));
    pass(0.01);
    // The nine errors still open are answered together. The feed keeps the login prompt, which is
    // therefore cancelled by hand at the end.
    EXPECT_EQ(notices({NoticeType::ERROR}).size(), 0u);
    EXPECT_EQ(notices({NoticeType::ACTION}).size(), 1u) << "the login prompt has no retry";
    loop.call([&] { action->cancel(); });
}

// The file exists on both sides with different text before the local one is reported, so the
// engine cannot simply upload it and has to ask.
TEST_F(ShellTest, AConflictIsListedAndResolvedThroughItsNotice) {
    cloud_write("/report.txt", "cloud text", "2031-05-01T10:00:00.000Z");
    drive_write(at("report.txt"), "local text, longer");
    op_only(DRIVE_MAIN, LocalAdd{.name = "report.txt"});
    // How long the conflict takes to appear depends on requests to the fake, so the test waits for
    // the notice itself and not for a fixed time.
    ASSERT_TRUE(
        pass_until([&] { return !features.notices->notices({NoticeType::CONFLICT}).empty(); }));
    auto conflicts = notices({NoticeType::CONFLICT});
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].conflict_case, api::syncprefsapi::ConflictCase::LOCAL_EDIT_CLOUD_EDIT);
    EXPECT_EQ(conflicts[0].path, at("report.txt").string());
    EXPECT_EQ(status(at("report.txt")), Status::ERROR);
    EXPECT_EQ(app_status(), AppStatus::ERROR);

    // The answer goes in through the notice's id, as the user interface would send it. Once the
    // work settles, the notice, the file's status and the app status must all be clear.
    loop.run(shell_choose(features.notices, conflicts[0].id, "KEEP_LOCAL"));
    settle();
    pass(0.01);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(status(at("report.txt")), Status::SYNCED);
    EXPECT_EQ(app_status(), AppStatus::SYNCED);
}

// Collects the progress feed's updates.
struct ProgressBatches {
    std::vector<api::progressapi::ProgressFeedUpdate> got;
};

async::Task<void> shell_read_progress(std::shared_ptr<ProgressFeed> feed,
                                      std::shared_ptr<ProgressBatches> out) {
    for (;;) {
        auto batch = co_await feed->get_updates();
        // Batches are joined into one list. Their boundaries are lost, but the order of the
        // updates, which the test relies on, is kept.
        for (auto& update : batch) out->got.push_back(std::move(update));
    }
}

TEST_F(ShellTest, AnUploadComesAndGoesInTheProgressFeed) {
    auto seen = std::make_shared<ProgressBatches>();
    loop.call([&] { async::spawn(shell_read_progress(features.progress, seen), "reader"); });
    // 3 << 20 is 3145728 bytes, that is 3 MiB, and the feed must report the same number as the
    // size.
    drive_write(at("big.bin"), drive_bytes(3 << 20, 7));
    add("big.bin");
    // Gives the feed time to deliver its last updates to the reader after the upload.
    pass(0.2);
    std::optional<std::string> id;
    bool removed = false;
    for (const auto& update : seen->got) {
        for (const auto& p : update.add)
            if (p.filename == "big.bin") {
                id = p.id;
                EXPECT_EQ(p.type, api::progressapi::ProgressType::UPLOAD);
                EXPECT_EQ(p.size, 3 << 20);
                EXPECT_EQ(p.account_id, account.id);
            }
        // A removal counts once the id is known. Additions are examined first within each update,
        // so an upload that was added and removed in a single update is still recognised.
        for (const auto& r : update.remove) removed = removed || (id && r == *id);
    }
    ASSERT_TRUE(id) << "the upload was never shown";
    EXPECT_TRUE(removed) << "the finished upload stayed in the feed";
    EXPECT_TRUE(loop.call([&] { return features.progress->progress_items(); }).empty());
}

// A share dialog that counts how often it was shown.
struct CountedDialog : ShareDialog {
    int shown = 0;
    void show() override { ++shown; }
};

TEST_F(ShellTest, OneShareDialogPerNodeUntilItCloses) {
    std::vector<std::shared_ptr<CountedDialog>> made;
    std::function<void()> close_first;
    auto dialogs = std::make_shared<ShareDialogs>();
    dialogs->create = [&](std::string, std::int64_t, std::function<void()> on_close) {
        made.push_back(std::make_shared<CountedDialog>());
        // Keeps the callback of the first dialog and leaves the later ones alone, since the test
        // closes just that one.
        if (!close_first) close_first = std::move(on_close);
        return std::static_pointer_cast<ShareDialog>(made.back());
    };
    loop.call([&] {
        system->set_var(SHARE_DIALOGS, dialogs);
        auto menu_service = syncer->get_var(MENU);
        menu_service->open_share_dialog(42);
        menu_service->open_share_dialog(42);
    });
    ASSERT_EQ(made.size(), 1u);
    // The second request created nothing and showed the existing dialog again: one object, shown
    // twice.
    EXPECT_EQ(made[0]->shown, 2);
    loop.call([&] {
        // Closing makes the node free again, so the next request for the same node 42 has to
        // create a second dialog and show it once.
        close_first();
        syncer->get_var(MENU)->open_share_dialog(42);
    });
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1]->shown, 1);
}

}  // namespace
}  // namespace orvane::sync::testing
