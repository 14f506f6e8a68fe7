/*
 * Runs the sync preferences service against a real database file on a virtual-time loop and checks
 * what it stores, what it answers and which reactions its saves trigger. Every test calls launch
 * before any operation; launch builds the group, the database and the service on the loop thread.
 * Operations then go through op, while on_db reads or plants raw stored values behind the
 * service's back. The recording reactions object is shared between fixture and group, so a test
 * can change its roots in mid-run and drain its call list with take. TearDown closes the service
 * and waits for its task before the objects are released.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "async/coreloop.h"
#include "async/testing.h"
#include "sync/db/sync_db.h"
#include "sync/engine/vars.h"
#include "sync/features/sync_preferences.h"
#include "common/log_lines.h"
#include "utils/log.h"

namespace orvane::sync {
namespace {

namespace fs = std::filesystem;
using async::Task;
using orvane::testing::LogLines;
using api::syncprefsapi::ConflictCase;
using api::syncprefsapi::ConflictResolution;
using api::syncprefsapi::ConflictResolutionOption;
using api::syncprefsapi::ExportOption;
using api::syncprefsapi::MigrationSource;
using Strings = std::vector<std::string>;

class TestGroup : public WorkGroup {};

// Stands in for the supervisor: records every reaction in the order it came.
struct RecordingReactions final : PreferencesReactions {
    // Handed out by synced_roots in this order, which is why expected lists read "cloud 1" before
    // "cloud 42". Tests replace or clear it after launch to change what the next save finds.
    std::vector<std::int64_t> roots = {1, 42};
    // Zero matches none of the root ids used here, so no refresh throws until a test sets this.
    std::int64_t failing_root = 0;
    Strings calls;

    void update_ignore_rules() override { calls.push_back("update_ignore_rules"); }
    std::vector<std::int64_t> synced_roots() override { return roots; }
    void refresh_local(std::int64_t root) override {
        // The throw comes before the push_back, so a failed refresh leaves no entry in calls.
        if (root == failing_root) throw std::runtime_error("root work gone");
        calls.push_back(fmt::format("local {}", root));
    }
    void refresh_cloud(std::int64_t root) override {
        if (root == failing_root) throw std::runtime_error("root work gone");
        calls.push_back(fmt::format("cloud {}", root));
    }
    // Empties the list while handing it over, so the next comparison sees only calls made since
    // this one.
    Strings take() { return std::exchange(calls, {}); }
};


// A syncer-like group on the virtual clock with a real sync database file, the preferences
// service launched in it and, unless asked otherwise, the recording reactions stored.
class SyncPreferencesTest : public ::testing::Test {
protected:
    // The directory name joins the process id and the test name, so tests running at the same time
    // in separate processes do not share a database. The removal comes first because process ids
    // are reused and an interrupted run may have left its directory behind.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               fmt::format("orvane-prefs-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "gd-1.db").string();
        SyncDBInstaller(path_).install();
    }
    // A null group_ means launch never ran and there is nothing to close. Otherwise the order
    // matters: close, wait for the task, release the objects on the loop, stop the loop, and
    // delete the directory last, when the fixture no longer uses the database file.
    void TearDown() override {
        if (group_) {
            // The database is closed on the loop thread that opened it, once the work has ended.
            auto task = loop_.call([&] {
                prefs_->close();
                return prefs_->task();
            });
            loop_.run(async::wait_done(task));
            // The fixture drops its references on the loop thread as well, the service before the
            // database and the group it was launched with.
            loop_.call([&] {
                prefs_.reset();
                db_.reset();
                group_.reset();
            });
        }
        loop_.stop();
        fs::remove_all(dir_);
    }

    // The database is stored in the group before make creates the service there, so it is already
    // in place when the service starts. Passing false leaves PREFS_REACTIONS unset, the state of
    // preferences without a running sync.
    void launch(bool with_reactions = true) {
        loop_.call([&] {
            group_ = std::make_shared<TestGroup>();
            db_ = std::make_shared<SyncDB>(path_);
            group_->set_var(SYNC_DB, db_);
            // The conversion stores the pointer under its interface type while still sharing the
            // fixture's object, so calls made by the service show up in reactions_.
            if (with_reactions) group_->set_var(PREFS_REACTIONS, std::shared_ptr<PreferencesReactions>(reactions_));
            prefs_ = group_->make<SyncPreferences>({});
        });
    }

    // Calls an operation through the API's interface, as user interfaces reach the service, on
    // the loop (where the service and its database live), and waits for it.
    template <class F>
    auto op(F fn) {
        // Here fn only yields the operation's task. The run below waits for it and passes on its
        // result or its exception, which is how EXPECT_THROW around op can see a PreferenceError.
        auto task = loop_.call([&] { return fn(static_cast<api::syncprefsapi::SyncPreferences&>(*prefs_)); });
        return loop_.run(std::move(task));
    }
    // Goes past the service straight to the database, on the loop thread, to check the exact
    // stored text or to plant values that the service's typed interface could not be given.
    template <class F>
    auto on_db(F fn) {
        return loop_.call([&] { return fn(*db_); });
    }

    fs::path dir_;
    std::string path_;
    async::testing::TestLoop loop_;
    // Created with the fixture rather than in launch, so it exists even when the group does not
    // know it yet; one test stores it only after two saves.
    std::shared_ptr<RecordingReactions> reactions_ = std::make_shared<RecordingReactions>();
    // Set by launch; TearDown takes a non-null value as the sign that prefs_ and db_ are set too.
    std::shared_ptr<TestGroup> group_;
    std::shared_ptr<SyncDB> db_;
    std::shared_ptr<SyncPreferences> prefs_;
};

using P = api::syncprefsapi::SyncPreferences;

TEST_F(SyncPreferencesTest, FreshAccountAnswersTheDefaults) {
    launch();
    EXPECT_EQ(op([](P& p) { return p.get_export_option(); }), ExportOption::LINK);
    EXPECT_EQ(op([](P& p) { return p.get_ignore_rules(); }), "");
    EXPECT_TRUE(op([](P& p) { return p.get_conflict_resolution_option(); }).empty());
    EXPECT_FALSE(op([](P& p) { return p.get_migration_source(); }).has_value());
    EXPECT_TRUE(op([](P& p) { return p.get_paused_storages(); }).empty());
    // Walks the enum's own member list, so a conflict case added there is checked without touching
    // this test. The case is copied into c because C++17 lambdas cannot capture a structured
    // binding by name.
    for (const auto& [conflict_case, name] : enum_members<ConflictCase>())
        EXPECT_EQ(op([c = conflict_case](P& p) { return p.get_conflict_resolution_option_for_case(c); }),
                  ConflictResolutionOption::ALWAYS_ASK)
            << name;
    // Reading must not trigger reactions, even when every answer is a default.
    EXPECT_TRUE(reactions_->calls.empty());
}

TEST_F(SyncPreferencesTest, ValuesAreStoredInTheirTextForm) {
    launch();
    op([](P& p) { return p.save_migration_source(MigrationSource::ORVANE_1_5); });
    op([](P& p) { return p.save_ignore_rules("*.tmp\nbuild/\n"); });
    // The stored text has a dot where the enumerator has an underscore, so the enumerator's
    // spelling cannot be used as the stored form.
    EXPECT_EQ(on_db([](SyncDB& db) { return db.get_migration_source(); }), "ORVANE_1.5");
    EXPECT_EQ(op([](P& p) { return p.get_migration_source(); }), MigrationSource::ORVANE_1_5);
    EXPECT_EQ(op([](P& p) { return p.get_ignore_rules(); }), "*.tmp\nbuild/\n");

    op([](P& p) {
        return p.save_conflict_resolution_option({{ConflictCase::LOCAL_EDIT_UNSYNC, ConflictResolutionOption::KEEP_LOCAL}});
    });
    // The mapping is kept as a JSON object of names. Only the case that was given appears; the
    // missing LOCAL_EDIT_CLOUD_EDIT is answered with ALWAYS_ASK below.
    EXPECT_EQ(on_db([](SyncDB& db) { return db.get_conflict_resolution_option(); }),
              (db::Json{{"LOCAL_EDIT_UNSYNC", "KEEP_LOCAL"}}));
    EXPECT_EQ(op([](P& p) { return p.get_conflict_resolution_option_for_case(ConflictCase::LOCAL_EDIT_UNSYNC); }),
              ConflictResolutionOption::KEEP_LOCAL);
    EXPECT_EQ(op([](P& p) { return p.get_conflict_resolution_option_for_case(ConflictCase::LOCAL_EDIT_CLOUD_EDIT); }),
              ConflictResolutionOption::ALWAYS_ASK);
}

TEST_F(SyncPreferencesTest, OnlyAChangedExportOptionRefreshesEveryRootFromTheCloud) {
    launch();
    // An absent entry already means LINK: storing it changes nothing that is shown locally.
    op([](P& p) { return p.save_export_option(ExportOption::LINK); });
    // No refresh does not mean no write: the default is now stored explicitly.
    EXPECT_EQ(on_db([](SyncDB& db) { return db.get_export_option(); }), "LINK");
    EXPECT_EQ(reactions_->take(), Strings{});

    // LINK to MS_OFFICE is a real change and gives one cloud refresh per root; the repeated save
    // after it compares equal and gives none.
    op([](P& p) { return p.save_export_option(ExportOption::MS_OFFICE); });
    EXPECT_EQ(reactions_->take(), (Strings{"cloud 1", "cloud 42"}));
    op([](P& p) { return p.save_export_option(ExportOption::MS_OFFICE); });
    EXPECT_EQ(reactions_->take(), Strings{});
    EXPECT_EQ(op([](P& p) { return p.get_export_option(); }), ExportOption::MS_OFFICE);

    op([](P& p) { return p.save_export_option(ExportOption::LINK); });
    EXPECT_EQ(reactions_->take(), (Strings{"cloud 1", "cloud 42"}));
}

TEST_F(SyncPreferencesTest, AutomatingAnAskingCaseRefreshesEachRootOnceAndTheWayBackDoesNot) {
    launch();
    const ConflictResolution automated = {{ConflictCase::LOCAL_EDIT_CLOUD_EDIT, ConflictResolutionOption::KEEP_CLOUD}};
    const ConflictResolution asking = {{ConflictCase::LOCAL_EDIT_CLOUD_EDIT, ConflictResolutionOption::ALWAYS_ASK}};
    // The database is fresh, so the case counts as ALWAYS_ASK before this save, and moving it to
    // KEEP_CLOUD is what earns the local refresh.
    op([&](P& p) { return p.save_conflict_resolution_option(automated); });
    EXPECT_EQ(reactions_->take(), (Strings{"local 1", "local 42"}));
    op([&](P& p) { return p.save_conflict_resolution_option(automated); });
    EXPECT_EQ(reactions_->take(), Strings{}) << "an unchanged mapping";
    op([&](P& p) { return p.save_conflict_resolution_option(asking); });
    EXPECT_EQ(reactions_->take(), Strings{});
    // ALWAYS_ASK is stored as given: the entry comes back in the mapping instead of being dropped
    // as a default.
    EXPECT_EQ(op([](P& p) { return p.get_conflict_resolution_option(); }), asking);

    // Several cases leaving ALWAYS_ASK at once still give one refresh per root; a case moving
    // between two automatic options gives none.
    const ConflictResolution all_automatic = {
        {ConflictCase::LOCAL_EDIT_CLOUD_EDIT, ConflictResolutionOption::KEEP_LOCAL},
        {ConflictCase::LOCAL_EDIT_CLOUD_DELETE, ConflictResolutionOption::KEEP_LOCAL},
        {ConflictCase::LOCAL_DELETE_CLOUD_EDIT, ConflictResolutionOption::KEEP_CLOUD},
        {ConflictCase::LOCAL_EDIT_UNSYNC, ConflictResolutionOption::KEEP_UNSYNC}};
    // All four cases were asking until now, yet two roots give two calls, not eight.
    op([&](P& p) { return p.save_conflict_resolution_option(all_automatic); });
    EXPECT_EQ(reactions_->take(), (Strings{"local 1", "local 42"}));
    auto swapped = all_automatic;
    swapped[ConflictCase::LOCAL_EDIT_CLOUD_EDIT] = ConflictResolutionOption::KEEP_CLOUD;
    op([&](P& p) { return p.save_conflict_resolution_option(swapped); });
    EXPECT_EQ(reactions_->take(), Strings{});
    EXPECT_EQ(op([](P& p) { return p.get_conflict_resolution_option(); }), swapped);
}

TEST_F(SyncPreferencesTest, SavedIgnoreRulesRecompileTheMatcherEvenWhilePaused) {
    launch();
    op([](P& p) { return p.save_ignore_rules("*.log"); });
    // The order is part of the check: the matcher is recompiled before any root is refreshed, so
    // the refreshes can work with the new rules.
    EXPECT_EQ(reactions_->take(), (Strings{"update_ignore_rules", "local 1", "local 42"}));

    // A paused syncer has cancelled its changer works: no root to refresh, the matcher all the same.
    reactions_->roots.clear();
    op([](P& p) { return p.save_ignore_rules("*.log\nnode_modules/"); });
    EXPECT_EQ(reactions_->take(), Strings{"update_ignore_rules"});
    EXPECT_EQ(op([](P& p) { return p.get_ignore_rules(); }), "*.log\nnode_modules/");
}

TEST_F(SyncPreferencesTest, OneRootsFailedRefreshLeavesTheOthersTheirs) {
    LogLines logs;
    launch();
    // Root 7 sits between the other two, so the recorded "cloud 42" proves that the loop went on
    // after the failure.
    reactions_->roots = {1, 7, 42};
    reactions_->failing_root = 7;
    // The failed refresh does not reach the caller: op returns normally, the error goes to the
    // log, and the option stays saved.
    op([](P& p) { return p.save_export_option(ExportOption::OPEN_DOCUMENT); });
    EXPECT_EQ(reactions_->take(), (Strings{"cloud 1", "cloud 42"}));
    EXPECT_TRUE(logs.has_at(log::Level::ERROR, "Refreshing synced root 7 from the cloud failed"));
    EXPECT_EQ(op([](P& p) { return p.get_export_option(); }), ExportOption::OPEN_DOCUMENT);
}

TEST_F(SyncPreferencesTest, PausedStoragesAreJoinedByCommasAndAnEmptySetRemovesTheEntry) {
    launch();
    // Given as b then a but stored as a then b, because the ids pass through a sorted set.
    op([](P& p) { return p.set_paused_storages({"st-b", "st-a"}); });
    EXPECT_EQ(on_db([](SyncDB& db) { return db.get_paused_storages(); }), "st-a,st-b");
    EXPECT_EQ(op([](P& p) { return p.get_paused_storages(); }), (std::set<std::string>{"st-a", "st-b"}));

    // Ids that would not survive the joined form are refused and the stored set stays.
    for (std::string bad : {"a,b", ""}) {
        EXPECT_THROW(op([&](P& p) { return p.set_paused_storages({"st-c", bad}); }), PreferenceError) << bad;
        EXPECT_EQ(on_db([](SyncDB& db) { return db.get_paused_storages(); }), "st-a,st-b");
    }

    op([](P& p) { return p.set_paused_storages({}); });
    // Looks for the row itself, since an entry holding empty text would also read back as an empty
    // set.
    EXPECT_FALSE(on_db([](SyncDB& db) { return db.query(SyncDB::sync_prefs).has_one({{"key", "PAUSED_STORAGES"}}); }));
    EXPECT_TRUE(op([](P& p) { return p.get_paused_storages(); }).empty());
}

TEST_F(SyncPreferencesTest, UnreadableStoredValuesFallBackToTheDefaults) {
    LogLines logs;
    launch();
    on_db([](SyncDB& db) {
        db.set_export_option("PDF");
        db.set_migration_source("ORVANE_0.1");
        // One readable entry, one unknown case name and one known case holding a number instead of
        // text. Only the first may survive, so one bad entry does not cost the whole mapping.
        db.set_conflict_resolution_option(
            {{"LOCAL_EDIT_CLOUD_EDIT", "KEEP_CLOUD"}, {"FUTURE_CASE", "KEEP_LOCAL"}, {"LOCAL_EDIT_UNSYNC", 3}});
        return 0;
    });
    EXPECT_EQ(op([](P& p) { return p.get_export_option(); }), ExportOption::LINK);
    EXPECT_FALSE(op([](P& p) { return p.get_migration_source(); }).has_value());
    EXPECT_EQ(op([](P& p) { return p.get_conflict_resolution_option(); }),
              (ConflictResolution{{ConflictCase::LOCAL_EDIT_CLOUD_EDIT, ConflictResolutionOption::KEEP_CLOUD}}));
    EXPECT_TRUE(logs.has_at(log::Level::WARNING, "Unknown export option 'PDF'"));
    EXPECT_TRUE(logs.has_at(log::Level::WARNING, "Ignoring stored conflict resolution entry FUTURE_CASE"));

    on_db([](SyncDB& db) {
        // Now the whole value is a string and not an object, so no entry can be read from it and
        // the mapping comes back empty.
        db.set_conflict_resolution_option("KEEP_CLOUD");
        return 0;
    });
    EXPECT_TRUE(op([](P& p) { return p.get_conflict_resolution_option(); }).empty());

    // Saving over an unreadable export option stores the text again, without a refresh for LINK.
    op([](P& p) { return p.save_export_option(ExportOption::LINK); });
    EXPECT_EQ(on_db([](SyncDB& db) { return db.get_export_option(); }), "LINK");
    EXPECT_EQ(reactions_->take(), Strings{});
}

TEST_F(SyncPreferencesTest, WithoutARunningSyncSavesStoreAndSkipTheReactions) {
    LogLines logs;
    launch(false);
    op([](P& p) { return p.save_ignore_rules("*.bak"); });
    op([](P& p) { return p.save_export_option(ExportOption::MS_OFFICE); });
    EXPECT_EQ(op([](P& p) { return p.get_ignore_rules(); }), "*.bak");
    EXPECT_EQ(op([](P& p) { return p.get_export_option(); }), ExportOption::MS_OFFICE);
    EXPECT_TRUE(logs.has_at(log::Level::DEBUG, "No sync is running for these preferences yet: skipped recompiling"));

    // A supervisor stored later is found by the next save.
    loop_.call([&] { group_->set_var(PREFS_REACTIONS, std::shared_ptr<PreferencesReactions>(reactions_)); });
    op([](P& p) { return p.save_export_option(ExportOption::LINK); });
    EXPECT_EQ(reactions_->take(), (Strings{"cloud 1", "cloud 42"}));
}

TEST_F(SyncPreferencesTest, CloseEndsTheWorkAndTheOperationsKeepAnswering) {
    launch();
    // The task is fetched before close, so that its end can be awaited and its cancelled state
    // read afterwards.
    auto task = loop_.call([&] { return prefs_->task(); });
    loop_.call([&] { prefs_->close(); });
    loop_.run(async::wait_done(task));
    EXPECT_TRUE(loop_.call([&] { return task.cancelled(); }));

    // Saving, reading and the reactions must not depend on the service's running work. TearDown
    // closes the service a second time after this test, so close has to accept being repeated.
    op([](P& p) { return p.save_export_option(ExportOption::MS_OFFICE); });
    EXPECT_EQ(op([](P& p) { return p.get_export_option(); }), ExportOption::MS_OFFICE);
    EXPECT_EQ(reactions_->take(), (Strings{"cloud 1", "cloud 42"}));
}

}  // namespace
}  // namespace orvane::sync
