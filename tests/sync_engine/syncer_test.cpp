/*
 * Takes a single syncer through its life: set-up or boot, pause and resume, and halt, including
 * operations that overlap or come in the wrong state. The script decides how a step behaves, such
 * as a Load that throws or a Boot that waits on an event, and records the steps that ran; the hubs
 * record the changes of state. Overlaps are made by spawning an operation, giving the loop some
 * turns until it is held, and then spawning the next. Tests that look at files count or check them
 * under the temporary folder of the system.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine_fixture.h"

namespace orvane::sync::testing {
namespace {

namespace fsys = std::filesystem;

class SyncerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestSyncer::register_works();
        script() = Script{};
        system = loop.call([this] { return std::make_shared<TestSystem>(dir.path); });
    }
    void TearDown() override {
        loop.run(system->halt());
        // The script may hold pointers to events that were local to the test, so they are dropped
        // once the system has halted.
        script() = Script{};
    }

    std::shared_ptr<Syncer> build(const std::string& cloud = "gd", const std::string& id = "a1") {
        return loop.call([&] { return system->build_syncer(make_account(cloud, id)); });
    }
    // The states a syncer went through, from its hub.
    std::vector<SyncerState> states(Subscription& sub) {
        std::vector<SyncerState> out;
        for (const auto& record : loop.run(drain(&sub)))
            if (auto changed = dynamic_cast<const SyncerStateChanged*>(record.get()))
                out.push_back(changed->new_state);
        return out;
    }
    template <class R>
    int count(Subscription& sub) {
        int n = 0;
        // A matching record adds one, because the comparison with null converts to 1 or 0.
        for (const auto& record : loop.run(drain(&sub)))
            n += dynamic_cast<const R*>(record.get()) != nullptr;
        return n;
    }

    async::testing::TestLoop loop;
    TempFolder dir;
    LogLines logs;
    std::shared_ptr<TestSystem> system;
};

using S = SyncerState;

TEST_F(SyncerTest, BootPauseResumeHaltRunTheirStepsInOrder) {
    // Subscribed before the build, since SyncerAdded is published while the syncer is being built.
    auto system_sub = loop.call([&] { return system->hub().subscribe<>(); });
    auto syncer = build();
    auto sub = loop.call([&] { return syncer->hub().subscribe<>(); });
    EXPECT_EQ(syncer->state(), S::INIT);
    EXPECT_EQ(syncer->repr(), "TestSyncer(email=a1@example.com)");

    loop.run(syncer->boot());
    EXPECT_EQ(syncer->state(), S::SYNCING);
    loop.run(syncer->pause());
    loop.run(syncer->pause());  // already paused: nothing
    EXPECT_TRUE(syncer->is_paused());
    loop.run(syncer->resume());
    loop.run(syncer->resume());  // already syncing: nothing
    loop.run(syncer->halt());
    loop.run(syncer->halt());  // already halted: nothing

    // Each repeated call is left out of the steps and the states alike. Halt adds no step of its
    // own here, while the states show it as HALTING and HALTED.
    EXPECT_EQ(script().steps, (std::vector<std::string>{"Load", "Boot", "Pause", "Resume"}));
    EXPECT_EQ(states(sub), (std::vector<S>{S::BOOTING, S::SYNCING, S::PAUSED, S::RESUMING,
                                           S::SYNCING, S::HALTING, S::HALTED}));
    EXPECT_EQ(count<SyncerAdded>(system_sub), 1);
    EXPECT_TRUE(logs.has("SYNCING TestSyncer(email=a1@example.com) from BOOTING"));
}

TEST_F(SyncerTest, BootPublishesSyncerBootedOnTheSystemHub) {
    auto system_sub = loop.call([&] { return system->hub().subscribe<>(); });
    auto syncer = build();
    loop.run(syncer->boot());
    EXPECT_EQ(count<SyncerBooted>(system_sub), 1);
}

TEST_F(SyncerTest, AFailedLoadEndsInLoadFailedWherePauseAndResumeDoNothing) {
    // A Load that is missing or throws is logged as an error; one that is dropped ends in the same
    // state without that message.
    struct Case {
        const char* name;
        std::string cloud;  // "od": a syncer class with no Load at all
        Script::LoadOutcome load;
        bool logged;
    };
    const Case cases[] = {
        {"no Load registered", "od", Script::LoadOutcome::OK, true},
        {"Load raised", "gd", Script::LoadOutcome::THROW, true},
        {"Load dropped", "gd", Script::LoadOutcome::DROP, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script() = Script{};
        script().load = c.load;
        logs.clear();
        // Ids f0, f1 and f2, so the cases do not share an account or its databases.
        auto syncer = build(c.cloud, "f" + std::to_string(n++));
        loop.run(syncer->boot());
        EXPECT_EQ(syncer->state(), S::LOAD_FAILED);
        EXPECT_EQ(logs.has("While loading syncer"), c.logged);
        // In this state a pause returns quietly, whereas in INIT it throws.
        loop.run(syncer->pause());
        loop.run(syncer->resume());
        EXPECT_EQ(syncer->state(), S::LOAD_FAILED);
        loop.run(syncer->halt());
        EXPECT_EQ(syncer->state(), S::HALTED);
        // Neither Boot nor Pause, Resume or Halt's own steps ran.
        for (const auto& step : script().steps) EXPECT_EQ(step, "Load");
    }
}

TEST_F(SyncerTest, OperationsInTheWrongStateFailWithTheStateNamed) {
    // The failed calls must leave the syncer in INIT, since the boot further down depends on it.
    auto syncer = build();
    try {
        loop.run(syncer->complete_setup());
        FAIL() << "complete_setup in INIT must fail";
    } catch (const SyncerStateError& e) {
        EXPECT_STREQ(e.what(), "Invalid syncer state: SyncerState.INIT");
    }
    EXPECT_THROW(loop.run(syncer->abort_setup()), SyncerStateError);
    EXPECT_THROW(loop.run(syncer->pause()), SyncerStateError);
    loop.run(syncer->boot());
    // A running syncer refuses a second boot and a set-up, and stays in SYNCING.
    EXPECT_THROW(loop.run(syncer->boot()), SyncerStateError);
    EXPECT_THROW(loop.run(syncer->setup()), SyncerStateError);
    EXPECT_EQ(syncer->state(), S::SYNCING);
}

TEST_F(SyncerTest, SyncPreferencesAreServedOnlyOnceLoaded) {
    // Declared before the syncer starts, because the script keeps its address and the held Boot
    // waits on it.
    async::Event release;
    script().hold_boot = true;
    script().release_boot = &release;
    auto syncer = build();
    auto booting = loop.call([&] { return async::spawn(syncer->boot(), "boot"); });
    // Let Load finish and Boot start.
    loop.run(turns(20));
    EXPECT_EQ(syncer->state(), S::BOOTING);
    // Load has finished by now, but the preferences are withheld while the syncer is still
    // booting.
    EXPECT_EQ(loop.call([&] { return syncer->get_sync_preferences(); }), nullptr);
    EXPECT_TRUE(logs.has("Sync Preferences is not yet loaded"));

    // A pause during BOOTING waits for the boot to end: one operation at a time.
    auto pausing = loop.call([&] { return async::spawn(syncer->pause(), "pause"); });
    loop.run(turns(20));
    // The pause has been started, yet its step is absent until the boot has ended.
    EXPECT_EQ(script().steps, (std::vector<std::string>{"Load", "Boot"}));
    loop.call([&] { release.set(); });
    // The tasks are passed as parameters, which are copied into the coroutine, so it does not
    // depend on captures of the lambda.
    loop.run([](async::TaskRef a, async::TaskRef b) -> Task<void> {
        co_await a;
        co_await b;
    }(booting, pausing));
    EXPECT_EQ(syncer->state(), S::PAUSED);
    EXPECT_EQ(script().steps, (std::vector<std::string>{"Load", "Boot", "Pause"}));
    EXPECT_NE(loop.call([&] { return syncer->get_sync_preferences(); }), nullptr);
}

// Both tasks are already running when they get here, so waiting for one after the other does not
// impose an order on them.
Task<void> both(async::TaskRef a, async::TaskRef b) {
    co_await a;
    co_await b;
}

TEST_F(SyncerTest, HaltDuringBootEndsHaltedAndNeverSyncing) {
    // This event is not set in the test, so Boot can end here only by being cancelled.
    async::Event release;
    script().hold_boot = true;
    script().release_boot = &release;
    auto syncer = build();
    auto sub = loop.call([&] { return syncer->hub().subscribe<SyncerStateChanged>(); });
    auto booting = loop.call([&] { return async::spawn(syncer->boot(), "boot"); });
    loop.run(turns(20));
    ASSERT_EQ(syncer->state(), S::BOOTING);
    // The halt does not wait for Boot: it cancels it, and the boot gives way.
    auto halting = loop.call([&] { return async::spawn(syncer->halt(), "halt"); });
    loop.run(both(booting, halting));
    EXPECT_EQ(syncer->state(), S::HALTED);
    // SYNCING must not appear between BOOTING and HALTING: a cancelled boot may not go on to
    // report success.
    EXPECT_EQ(states(sub), (std::vector<S>{S::BOOTING, S::HALTING, S::HALTED}));
    EXPECT_EQ(open_files_under(dir.path), 0) << "the halt closed the databases";
}

TEST_F(SyncerTest, PauseRacingHaltEndsHalted) {
    async::Event release;
    script().hold_pause = true;
    script().release_pause = &release;
    auto syncer = build();
    loop.run(syncer->boot());
    // Subscribed after the boot, so the list holds just what the pause and the halt do.
    auto sub = loop.call([&] { return syncer->hub().subscribe<SyncerStateChanged>(); });
    auto pausing = loop.call([&] { return async::spawn(syncer->pause(), "pause"); });
    loop.run(turns(20));
    // Makes sure that the pause is inside its step when the halt arrives, and not still waiting to
    // begin.
    ASSERT_EQ(script().steps.back(), "Pause");
    auto halting = loop.call([&] { return async::spawn(syncer->halt(), "halt"); });
    loop.run(both(pausing, halting));
    EXPECT_EQ(syncer->state(), S::HALTED);
    // PAUSED is missing because the halt took over before the pause could finish.
    EXPECT_EQ(states(sub), (std::vector<S>{S::HALTING, S::HALTED}));
}

TEST_F(SyncerTest, TwoPausesInOneTurnRunPauseOnce) {
    auto syncer = build();
    loop.run(syncer->boot());
    // Both are spawned in one call, before either result can be seen from outside. The second has
    // to find the syncer paused when its turn comes and do nothing.
    auto [first, second] = loop.call([&] {
        return std::pair{async::spawn(syncer->pause(), "pause 1"),
                         async::spawn(syncer->pause(), "pause 2")};
    });
    loop.run(both(first, second));
    EXPECT_EQ(syncer->state(), S::PAUSED);
    EXPECT_EQ(script().steps, (std::vector<std::string>{"Load", "Boot", "Pause"}));
}

TEST_F(SyncerTest, RemovingAnAccountFreesItsSyncerAndClosesItsDatabases) {
    // Weak pointers observe the syncer and its service without keeping them alive.
    std::weak_ptr<Syncer> weak;
    std::weak_ptr<Service> service;
    {
        auto syncer = build();
        loop.run(syncer->boot());
        weak = syncer;
        service = loop.call([&] { return syncer->get_var(SERVICE); });
        // Shows that the count does notice open databases, so the 0 at the end means that they
        // were closed.
        EXPECT_GT(open_files_under(dir.path), 0);
        EXPECT_EQ(loop.run(system->remove_syncer("a1")), syncer);
        EXPECT_EQ(syncer->state(), S::HALTED);
    }
    // Gives finished tasks a few turns to let go of their references; the local pointer went with
    // the block above.
    loop.run(turns(5));
    EXPECT_TRUE(loop.call([&] { return weak.expired(); })) << "nothing holds a removed syncer";
    EXPECT_TRUE(loop.call([&] { return service.expired(); }));
    EXPECT_EQ(open_files_under(dir.path), 0);
}

TEST_F(SyncerTest, CompletingASetUpWhileThePausedSystemEndsPaused) {
    auto system_sub = loop.call([&] { return system->hub().subscribe<>(); });
    auto syncer = build();
    // The syncer is still in INIT here, where a direct pause would throw, so the system has to get
    // past it without failing.
    loop.run(system->set_paused(true));
    loop.run(syncer->setup());
    EXPECT_EQ(syncer->state(), S::SETUP_STARTED);
    EXPECT_NE(loop.call([&] { return syncer->get_sync_preferences(); }), nullptr);
    loop.run(syncer->complete_setup());
    EXPECT_EQ(syncer->state(), S::PAUSED);
    // Load runs once, during the set-up. Completing it boots the syncer and then pauses it,
    // because the system is paused.
    EXPECT_EQ(script().steps, (std::vector<std::string>{"Load", "Setup", "Boot", "Pause"}));
    // Completing keeps the account: saved in the settings and handed to the syncer.
    EXPECT_EQ(system->saved, std::vector<std::string>{"a1"});
    EXPECT_EQ(count<SyncerBooted>(system_sub), 1);
}

TEST_F(SyncerTest, SetUpStartsFromEmptyDatabases) {
    auto syncer = build();
    auto account = make_account("gd", "a1");
    const std::string db = system->get_db_uri(account);
    // Left over from an earlier set-up of the same account.
    touch(db);
    // The log file that SQLite keeps beside a database has to go as well, or it would be left next
    // to a new database it does not belong to.
    touch(db + "-wal");
    touch(system->get_live_db_uri(account));
    script().load = Script::LoadOutcome::DROP;  // so the new files are not recreated
    // A set-up whose Load is dropped fails with an error, where a boot ends in LOAD_FAILED without
    // one.
    EXPECT_THROW(loop.run(syncer->setup()), EngineError);
    EXPECT_FALSE(fsys::exists(db));
    EXPECT_FALSE(fsys::exists(db + "-wal"));
    EXPECT_FALSE(fsys::exists(system->get_live_db_uri(account)));
}

TEST_F(SyncerTest, HaltDuringSetUpAbortsItDeletesTheNewDatabasesAndRemovesTheSyncer) {
    auto system_sub = loop.call([&] { return system->hub().subscribe<>(); });
    auto syncer = build();
    loop.run(syncer->setup());
    auto account = make_account("gd", "a1");
    // Confirms that the set-up created the file, so its absence after the halt is due to the halt.
    ASSERT_TRUE(fsys::exists(system->get_db_uri(account)));

    loop.run(syncer->halt());
    EXPECT_EQ(syncer->state(), S::HALTED);
    EXPECT_FALSE(fsys::exists(system->get_db_uri(account)));
    EXPECT_FALSE(fsys::exists(system->get_db_uri(account) + "-wal"));
    EXPECT_FALSE(fsys::exists(system->get_live_db_uri(account)));
    EXPECT_TRUE(system->syncers().empty());
    // The account is dropped from the settings and was not saved at any point, so an aborted
    // set-up leaves nothing to start from next time.
    EXPECT_EQ(system->removed, std::vector<std::string>{"a1"});
    EXPECT_TRUE(system->saved.empty());
    EXPECT_EQ(count<SyncerRemoved>(system_sub), 1);
}

TEST_F(SyncerTest, UpdateAccountReplacesTheVariableAndRunsItsCallbacks) {
    auto syncer = build();
    std::string seen;
    loop.call([&] {
        // The callback writes to a local by reference. That works because it has run by the time
        // update_account returns, as the check on seen requires.
        std::function<void(std::shared_ptr<cloud::Account>)> fn =
            [&](std::shared_ptr<cloud::Account> a) { seen = a->email; };
        syncer->add_var_callback(ACCOUNT, fn);
        auto changed = make_account("gd", "a1");
        changed.email = "new@example.com";
        syncer->update_account(changed);
    });
    EXPECT_EQ(seen, "new@example.com");
    EXPECT_EQ(syncer->account()->email, "new@example.com");
    // The log context has to follow the account too, or messages would keep the old address.
    EXPECT_EQ(syncer->log_context()->email, "new@example.com");
}

TEST_F(SyncerTest, SetUpErrorsSurfaceWhenTheSetUpEnds) {
    script().setup_fails = true;
    auto completing = build("gd", "c1");
    // The failing step does not make setup() itself throw; the error is kept until the set-up is
    // completed or aborted.
    loop.run(completing->setup());
    EXPECT_THROW(loop.run(completing->complete_setup()), std::runtime_error);
    // The syncer stays at this point and its account is not saved. It also remains in the system's
    // list, as the last check shows.
    EXPECT_EQ(completing->state(), S::SETUP_COMPLETING);
    EXPECT_TRUE(system->saved.empty());

    // Aborting still halts and removes the syncer, then reports the error.
    auto aborting = build("gd", "c2");
    loop.run(aborting->setup());
    EXPECT_THROW(loop.run(aborting->abort_setup()), std::runtime_error);
    EXPECT_EQ(aborting->state(), S::HALTED);
    EXPECT_EQ(system->get_syncer("c2"), nullptr);
    EXPECT_NE(system->get_syncer("c1"), nullptr);
}

}  // namespace
}  // namespace orvane::sync::testing
