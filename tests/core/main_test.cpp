/*
 * Starts and stops the whole core against temporary folders and fake platforms, and talks to it
 * the way other parts of the app do, through its API slots. Each case runs init on the async loop,
 * blocks on the returned future, checks the result and then halts the main object. A null result
 * means that the start was given up. Questions about locks and second instances go to a separate
 * probe process, since one process can't show them. The later cases add stored accounts and an
 * interface that collects notifications.
 */
#include "core/main.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/accountsapi.h"
#include "api/apibase.h"
#include "api/appapi.h"
#include "api/syncprefsapi.h"
#include "async/coreloop.h"
#include "core/core_syncer_system.h"
#include "sync/engine/syncer_state.h"
#include "core/settings/app_settings.h"
#include "core/settings/settings.h"
#include "settings_fakes.h"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

// The folder under which each case's profile folders are created. It is deleted with its contents,
// and failures to do so are ignored because a destructor must not throw.
class TempHome {
public:
    TempHome() {
        std::string tmpl = (fs::temp_directory_path() / "orvane-main-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Runs each case on a fresh loop with a clock of its own. The API slots are shared by the process,
// so they are emptied at both ends; what one case's main object provided must not answer in the
// next.
class MainFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Each case's main object provides the API anew.
        api::reset_slots_for_testing();
        async::LoopOptions options;
        options.clock = std::make_shared<async::VirtualClock>();
        async::start(options);
    }
    void TearDown() override {
        // The loop stops before the slots are emptied, so nothing running on it can still be using
        // them.
        async::stop();
        api::reset_slots_for_testing();
    }

    Platforms platforms() {
        // Every call makes new app and environment platforms but passes on the same interface
        // object, so a test can read afterwards which messages were shown.
        return {std::make_shared<testing::FakeAppPlatform>(), std::make_shared<testing::FakeEnvPlatform>(home.path), ui};
    }
    Environment env(const std::string& profile = "prod") {
        Environment e;
        e.app_name = "orvane";
        e.profile = profile;
        // Without a terminal the logging set-up would make out.txt this process's standard
        // output and error, and the test's own report would vanish into it.
        e.log_to_stderr = true;
        return e;
    }
    TempHome home;
    std::shared_ptr<testing::FakeUIPlatform> ui = std::make_shared<testing::FakeUIPlatform>();
};

TEST_F(MainFixture, InitCreatesThePrivateFolderAndHaltClosesTheSettingsDatabase) {
    auto main = async::run(init(env("dev"), platforms())).get();
    ASSERT_TRUE(main);
    // The profile becomes part of the folder's name, "Orvane-dev", but not of the window title.
    EXPECT_EQ(main->app_profile_name, "Orvane-dev");
    EXPECT_EQ(main->app_data_path, (home.path / "Orvane-dev").string());
    struct stat st{};
    ASSERT_EQ(stat(main->app_data_path.c_str(), &st), 0);
    // The mask leaves just the permission bits: full access for the owner and none for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(main->window_title, "Orvane");
    // While it runs, nobody else can lock its settings database.
    const std::string settings = main->app_data_path + "/settings.db";
    // The probe tries from another process and answers 1 while the database is locked. After the
    // halt it answers 0.
    EXPECT_EQ(testing::run_probe("settings", settings).status, 1);

    async::run(main->halt()).get();
    async::run(main->halt()).get();  // a second halt waits for the same one
    EXPECT_EQ(testing::run_probe("settings", settings).status, 0);
}

TEST_F(MainFixture, ASecondInstanceIsToldAnotherAppRunsAndLeavesTheFirstAlone) {
    auto first = async::run(init(env(), platforms())).get();
    ASSERT_TRUE(first);
    // A value that differs from the default, so that any damage the second instance did to the
    // first one's settings would show.
    first->settings->set_paused(true);
    // A second instance is another process: inside one, connections share the file's lock.
    auto second = testing::run_probe("main", home.path.string());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.output, "(important) It seems that another Orvane app is currently running. Will quit now.\n");
    // Besides the message, the first must still be the registered main object, keep its flag and
    // hold its lock.
    EXPECT_EQ(main_object(), first);
    EXPECT_TRUE(first->settings->get_paused());
    EXPECT_EQ(testing::run_probe("settings", first->app_data_path + "/settings.db").status, 1);
    async::run(first->halt()).get();
}

TEST_F(MainFixture, AnUnexpectedFailureGivesTheCriticalMessage) {
    // The configuration folder cannot be created under a file.
    std::ofstream(home.path / "Orvane") << "in the way";
    // The failure doesn't come out of the future as an exception. init returns null and shows one
    // message.
    auto main = async::run(init(env(), platforms())).get();
    EXPECT_FALSE(main);
    ASSERT_EQ(ui->messages.size(), 1u);
    EXPECT_EQ(ui->messages[0], "An unexpected critical error occurred. Will quit now.");
}

TEST_F(MainFixture, DiagnosisModeNamesItsOwnProfile) {
    auto e = env();
    e.user_settings_db_path = (home.path / "other.db").string();
    // Creates the other user's database and closes it again, so that it exists and is free when
    // init opens it.
    Settings{e.user_settings_db_path}.close();
    auto main = async::run(init(e, platforms())).get();
    ASSERT_TRUE(main);
    // Diagnosis mode ignores the profile given and makes up a name: the prefix and four more
    // characters, 16 in all.
    EXPECT_EQ(main->app_profile_name.rfind("orvane-diag-", 0), 0u);
    EXPECT_EQ(main->app_profile_name.size(), std::string("orvane-diag-").size() + 4);
    async::run(main->halt()).get();
}

// Notifications arrive on a worker thread: the test waits for them.
class NotifyingUI : public testing::FakeUIPlatform {
public:
    // Only the message is kept. The lock is needed because the test's thread reads the list while
    // another adds to it.
    void display_notification(const std::string& message, std::optional<std::string>, bool) override {
        std::lock_guard lock(mutex_);
        notes_.push_back(message);
        cv_.notify_all();
    }
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Waits at most ten seconds and then returns what there is, possibly fewer than asked for.
        // Callers therefore check the size before they use an element.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return notes_.size() >= count; });
        return notes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> notes_;
};

cloud::Account stored_account(const std::string& cloud, const std::string& id) {
    cloud::Account a;
    a.cloud = cloud;
    a.id = id;
    a.email = id + "@example.com";
    a.name = "User " + id;
    a.added_at = 1700000000;
    return a;
}

// Adds the steps that the account cases share: writing a settings file first, then starting the
// core on it. prepare has to come before start, because the stored values are read while starting.
class SyncMainFixture : public MainFixture {
protected:
    // A settings file as an earlier run left it.
    void prepare(const std::vector<cloud::Account>& accounts, bool paused) {
        // No main object has run yet, so the profile folder has to be made here.
        fs::create_directories(home.path / "Orvane");
        Settings store((home.path / "Orvane" / "settings.db").string());
        for (const auto& a : accounts) store.add_account(a);
        store.set_paused(paused);
        // The store is closed before the start, as it would be after an earlier run had ended.
        store.close();
    }
    std::shared_ptr<CoreMain> start() {
        auto platforms = MainFixture::platforms();
        platforms.ui = notifying;
        auto main = async::run(init(env(), platforms)).get();
        // A failed check in a helper doesn't end the test, so each caller asserts the pointer
        // again before using it.
        EXPECT_TRUE(main);
        return main;
    }
    std::shared_ptr<NotifyingUI> notifying = std::make_shared<NotifyingUI>();
};

TEST_F(SyncMainFixture, AFreshDaemonAnswersWithNoAccounts) {
    auto main = start();
    ASSERT_TRUE(main);
    EXPECT_TRUE(api::accountsapi::get_all.submit().get().empty());
    // An unknown account gives null here, not an error; removing one, in contrast, fails.
    EXPECT_EQ(api::syncprefsapi::get_sync_preferences.submit("nobody").get(), nullptr);
    EXPECT_FALSE(api::appapi::get_paused.submit().get());
    EXPECT_TRUE(fs::is_directory(home.path / "Orvane" / "data"));
    EXPECT_TRUE(fs::is_directory(home.path / "Orvane" / "live"));
    // File names are built from the provider and the account id, so the same id at two providers
    // doesn't clash. The live database has its own folder and a "live-" prefix.
    EXPECT_EQ(main->system->get_db_uri(stored_account("gd", "u1")),
              (home.path / "Orvane" / "data" / "gd-u1.db").string());
    EXPECT_EQ(main->system->get_live_db_uri(stored_account("gd", "u1")),
              (home.path / "Orvane" / "live" / "live-gd-u1.db").string());
    // An id that would name a file elsewhere is refused.
    EXPECT_THROW(main->system->get_db_uri(stored_account("gd", "../../x")), sync::EngineError);
    async::run(main->halt()).get();
}

TEST_F(SyncMainFixture, AccountsOfProvidersWithoutASyncerAreSkippedAndCanBeRemoved) {
    // Both accounts are in the settings, but no syncer class serves them. The start must still
    // succeed, and the API must not list them.
    prepare({stored_account("od", "u1"), stored_account("dx", "u2")}, false);
    auto main = start();
    ASSERT_TRUE(main);
    EXPECT_TRUE(api::accountsapi::get_all.submit().get().empty());
    EXPECT_TRUE(main->system->syncers().empty());

    // Removal works from the stored settings, so it doesn't need a running syncer. The other
    // account has to stay.
    api::accountsapi::remove_account.submit("u1").get();
    auto left = main->settings->get_accounts();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, "u2");
    auto notes = notifying->wait_for(1);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "Your u1@example.com account was removed from Orvane. No files have been removed.");

    try {
        api::accountsapi::remove_account.submit("u1").get();
        FAIL() << "removing an unknown account must fail";
    } catch (const api::ApiFailure& failure) {
        // The error crosses from the loop to the caller through the future, with its text intact.
        EXPECT_STREQ(failure.what(), "There is no account with the id 'u1'");
    }
    async::run(main->halt()).get();
    // Removal reached the file, not only the open store.
    Settings reopened((home.path / "Orvane" / "settings.db").string());
    EXPECT_FALSE(reopened.get_account("u1"));
    EXPECT_TRUE(reopened.get_account("u2"));
}

TEST_F(SyncMainFixture, ThePausedFlagIsRestoredAndStored) {
    prepare({}, true);
    auto main = start();
    ASSERT_TRUE(main);
    // The stored flag must reach the system as well as the API's answer. Changing it through the
    // API has to update both the running system and the settings, or a restart would bring the old
    // state back.
    EXPECT_TRUE(main->system->is_paused());
    EXPECT_TRUE(api::appapi::get_paused.submit().get());
    api::appapi::set_paused.submit(false).get();
    EXPECT_FALSE(main->system->is_paused());
    EXPECT_FALSE(main->settings->get_paused());
    async::run(main->halt()).get();
}

TEST_F(SyncMainFixture, TheSymlinkAndMissingFileSettingsReachTheSystem) {
    auto main = start();
    ASSERT_TRUE(main);
    // The defaults are checked first, so the later values can only come from the two saves.
    EXPECT_TRUE(main->system->show_symlink_prompts());
    EXPECT_EQ(main->system->get_missing_file_behavior(), "DELETE");
    main->app_settings->save_setting(AppSetting::SHOW_SYMLINK_PROMPTS, false);
    main->app_settings->save_setting(AppSetting::MISSING_FILE_BEHAVIOR, "UNSYNC");
    // The settings' callbacks run on the loop, queued before this call.
    async::call([] {}).get();
    EXPECT_FALSE(main->system->show_symlink_prompts());
    EXPECT_EQ(main->system->get_missing_file_behavior(), "UNSYNC");
    async::run(main->halt()).get();
}

TEST_F(SyncMainFixture, SettingUpAnAccountNoSyncerServesFailsClearlyAndLeavesNothing) {
    // OneDrive accounts have no syncer class yet. Diagnosis mode takes the account from the
    // other user's settings instead of a login.
    const std::string other = (home.path / "other.db").string();
    {
        Settings store(other);
        store.add_account(stored_account("od", "u9"));
        store.close();
    }
    // The address of another settings file is what switches on diagnosis mode; the account stored
    // there stands in for a login's result.
    auto e = env();
    e.user_settings_db_path = other;
    auto platforms = MainFixture::platforms();
    auto main = async::run(init(e, platforms)).get();
    ASSERT_TRUE(main);
    // Both ways of setting up must fail with the same text. The second pass runs on the same main
    // object, so it also shows that the first left nothing behind that changes the answer.
    for (bool headless : {false, true}) {
        SCOPED_TRACE(headless ? "headless_setup" : "setup");
        try {
            if (headless)
                api::accountsapi::headless_setup.submit(api::accountsapi::Cloud::OD, conceal("code"), "/tmp/x",
                                                        std::nullopt)
                    .get();
            else
                api::accountsapi::setup.submit(api::accountsapi::Cloud::OD).get();
            FAIL() << "no syncer class serves the account";
        } catch (const api::ApiFailure& failure) {
            EXPECT_STREQ(failure.what(), "This version of Orvane cannot sync 'od' accounts yet.");
        }
    }
    // The refusal must come without a stored account or a syncer remaining, or the next start
    // would find an account that was never set up.
    EXPECT_TRUE(main->settings->get_accounts().empty());
    EXPECT_TRUE(main->system->syncers().empty());
    async::run(main->halt()).get();
}

TEST_F(SyncMainFixture, TheAlternativeLoginAddressUsesTheEndpointsFile) {
    fs::create_directories(home.path / "Orvane");
    // The file is written before the start, because the core reads it then. It replaces the
    // sign-in address and client id for this provider.
    std::ofstream(home.path / "Orvane" / "endpoints.json")
        << R"({"od": {"auth_url": "http://127.0.0.1:9/auth", "client_id": "test-client"},
              "connect": {"connect_url": "http://127.0.0.1:9/connect"}})";
    auto main = start();
    ASSERT_TRUE(main);
    const std::string url = api::accountsapi::get_alternative_login_url.submit(api::accountsapi::Cloud::OD).get();
    // The prefix check includes the question mark: the configured address must be used whole, with
    // the fields added after it.
    EXPECT_EQ(url.rfind("http://127.0.0.1:9/auth?", 0), 0u) << url;
    EXPECT_NE(url.find("client_id=test-client"), std::string::npos) << url;
    async::run(main->halt()).get();
}

TEST_F(SyncMainFixture, ABrokenEndpointsFileStopsTheStart) {
    fs::create_directories(home.path / "Orvane");
    // This is valid JSON but a list where named sections are expected. The start is given up
    // instead of going on with default endpoints.
    std::ofstream(home.path / "Orvane" / "endpoints.json") << "[1, 2]";
    auto main = async::run(init(env(), platforms())).get();
    EXPECT_FALSE(main);
}

}  // namespace
}  // namespace orvane::core
