/*
 * Checks the system object that owns the list of syncers: building and removing them, pausing them
 * together, finding one by path, and halting. Syncers are made through build_syncer and brought up
 * with boot, and the results are read from their states, from the hub's records and from the
 * script's shared list of steps. Calls that return a task go through loop.run, and plain calls
 * that need the loop go through loop.call.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace orvane::sync::testing {
namespace {

// Takes a pointer, so the event has to outlive the task waiting on it.
Task<void> wait_on(async::Event* event) { co_await event->wait(); }

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestSyncer::register_works();
        // The script is shared by the tests, so each starts from a fresh one.
        script() = Script{};
        system = loop.call([this] { return std::make_shared<TestSystem>(dir.path); });
    }
    // Runs after a test that has already halted the system too, so a second halt has to be
    // harmless.
    void TearDown() override { loop.run(system->halt()); }

    std::shared_ptr<TestSyncer> booted(const std::string& id, std::vector<std::string> base_paths = {}) {
        auto syncer = std::static_pointer_cast<TestSyncer>(
            loop.call([&] { return system->build_syncer(make_account("gd", id)); }));
        // Set between building and booting, so the paths are there when the boot runs.
        syncer->base_paths = std::move(base_paths);
        loop.run(syncer->boot());
        return syncer;
    }
    // Keeps just the PausedUpdate records, in the order published; other records on the hub are
    // passed over.
    std::vector<bool> paused_updates(Subscription& sub) {
        std::vector<bool> out;
        for (const auto& r : loop.run(drain(&sub)))
            if (auto u = dynamic_cast<const PausedUpdate*>(r.get())) out.push_back(u->paused);
        return out;
    }

    async::testing::TestLoop loop;
    TempFolder dir;
    LogLines logs;
    std::shared_ptr<TestSystem> system;
};

TEST_F(SystemTest, AProviderWithoutASyncerClassGetsNoSyncer) {
    auto syncer = loop.call([&] { return system->build_syncer(make_account("dx", "d1")); });
    EXPECT_EQ(syncer, nullptr);
    // A provider that yields no syncer must leave no trace in the lists either.
    EXPECT_TRUE(system->syncers().empty());
    EXPECT_TRUE(system->get_accounts().empty());
}

TEST_F(SystemTest, AccountsAndLookupsFollowTheSyncerList) {
    auto a = booted("a");
    auto b = booted("b");
    auto accounts = system->get_accounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].id, "a");
    EXPECT_EQ(accounts[1].id, "b");
    EXPECT_EQ(system->get_syncer("b"), b);
    EXPECT_EQ(system->get_syncer("zzz"), nullptr);

    auto changed = make_account("gd", "b");
    changed.name = "Renamed";
    // Saving an account also hands it to the running syncer with the same id.
    loop.call([&] { system->save_account(changed); });
    EXPECT_EQ(b->account()->name, "Renamed");

    auto removed = loop.run(system->remove_syncer("a"));
    EXPECT_EQ(removed, a);
    EXPECT_EQ(a->state(), SyncerState::HALTED);
    EXPECT_EQ(system->syncers(), std::vector<std::shared_ptr<Syncer>>{b});
    // An account without a syncer is still forgotten in the settings.
    EXPECT_EQ(loop.run(system->remove_syncer("gone")), nullptr);
    EXPECT_EQ(system->removed, (std::vector<std::string>{"a", "gone"}));
}

TEST_F(SystemTest, PausingAllPublishesOnlyChanges) {
    auto a = booted("a");
    auto b = booted("b");
    // Subscribed after both boots, so their records are not in the way.
    auto sub = loop.call([&] { return system->hub().subscribe<>(); });
    loop.run(system->set_paused(false));  // unchanged
    EXPECT_TRUE(paused_updates(sub).empty());

    loop.run(system->set_paused(true));
    EXPECT_TRUE(system->is_paused());
    EXPECT_TRUE(a->is_paused());
    EXPECT_TRUE(b->is_paused());
    loop.run(system->set_paused(true));  // unchanged
    loop.run(system->set_paused(false));
    EXPECT_EQ(a->state(), SyncerState::SYNCING);
    // Four calls, with false, true, true and false, leave two records, because the first and third
    // change nothing.
    EXPECT_EQ(paused_updates(sub), (std::vector<bool>{true, false}));
    EXPECT_EQ(script().steps,
              (std::vector<std::string>{"Load", "Boot", "Load", "Boot", "Pause", "Pause", "Resume", "Resume"}));
}

TEST_F(SystemTest, OneSyncerThatCannotPauseDoesNotStopTheOthers) {
    // Built first, so it comes before b in the list and its refusal is met before b's turn.
    auto in_setup = std::static_pointer_cast<TestSyncer>(
        loop.call([&] { return system->build_syncer(make_account("gd", "s")); }));
    loop.run(in_setup->setup());
    auto b = booted("b");
    loop.run(system->set_paused(true));
    EXPECT_EQ(in_setup->state(), SyncerState::SETUP_STARTED);
    EXPECT_TRUE(b->is_paused());
}

TEST_F(SystemTest, OnlineFlagPublishesOnlyChanges) {
    auto sub = loop.call([&] { return system->hub().subscribe<>(); });
    loop.call([&] {
        system->set_online(true);
        system->set_online(false);
        system->set_online(false);
        system->set_online(true);
    });
    std::vector<bool> seen;
    for (const auto& r : loop.run(drain(&sub)))
        if (auto u = dynamic_cast<const NetworkUpdate*>(r.get())) seen.push_back(u->is_online);
    // The flag starts as online, so the first call is silent, as is the repeated false.
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST_F(SystemTest, FindSyncerTakesTheDeepestBaseFolderHoldingThePath) {
    auto outer = booted("outer", {"/home/u/Cloud"});
    auto inner = booted("inner", {"/home/u/Cloud/Work", "/mnt/other"});
    EXPECT_EQ(system->find_syncer("/home/u/Cloud/Work/report.txt"), inner);
    EXPECT_EQ(system->find_syncer("/home/u/Cloud/Work"), inner);
    // Workshop begins with the letters of Work but is a different folder, so the match goes by
    // whole components and falls back to outer.
    EXPECT_EQ(system->find_syncer("/home/u/Cloud/Workshop/x"), outer);
    EXPECT_EQ(system->find_syncer("/home/u/Cloud"), outer);
    EXPECT_EQ(system->find_syncer("/mnt/other/a"), inner);
    // A folder above the base folders belongs to no syncer.
    EXPECT_EQ(system->find_syncer("/home/u"), nullptr);
    EXPECT_EQ(system->get_base_paths(),
              (std::vector<std::string>{"/home/u/Cloud", "/home/u/Cloud/Work", "/mnt/other"}));
}

TEST_F(SystemTest, HaltHaltsEverySyncerAndCancelsSystemWorks) {
    auto a = booted("a");
    auto b = booted("b");
    // One syncer is halted while syncing and the other while paused.
    loop.run(b->pause());
    // Waits on an event nobody sets: the virtual clock cannot end it while the loop idles.
    async::Event never;
    auto forever = loop.call([&] {
        auto t = async::spawn(wait_on(&never), "system work");
        // Being in works() is what ties the task to the system and gets it cancelled by the halt.
        system->works().add(t);
        return t;
    });
    loop.run(system->halt());
    EXPECT_EQ(a->state(), SyncerState::HALTED);
    EXPECT_EQ(b->state(), SyncerState::HALTED);
    EXPECT_TRUE(forever.cancelled());
    EXPECT_TRUE(system->syncers().empty());
}

}  // namespace
}  // namespace orvane::sync::testing
