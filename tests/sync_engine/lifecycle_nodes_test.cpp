/*
 * Takes a syncer from running through pause, resume and removal to halted, and checks that nothing
 * of it stays behind: works end, services are released and files are closed. The tests hold weak
 * pointers to the supervisor and services, so that their own references do not hide a leak. A work
 * that sleeps across the shutdown and then uses the database covers late access. State that
 * belongs to the loop is read through it, and the virtual clock decides when the sleeping work
 * wakes.
 */
#include <gtest/gtest.h>

#include "nodes_fixture.h"

namespace orvane::sync::testing {
namespace {

using LifecycleNodesTest = NodesTest;

// Outlives the halt on purpose: not a sub-work of the supervisor, it touches the database late.
class LifecycleStraggler : public FileWork {
  public:
    struct Fields {};
    explicit LifecycleStraggler(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }

  protected:
    Task<void> _do() override {
        // Taken before the sleep, so the call after it reaches the database of the halted syncer.
        auto db = sync_db();
        co_await async::sleep(30.0);
        db->get_synced_roots();
    }
};

TEST_F(LifecycleNodesTest, BootPauseResumeHaltEndsEveryWorkAndClosesEveryFile) {
    std::weak_ptr<Supervisor> supervisor = sup();
    std::weak_ptr<FileSystem> first_fs = loop.call([&] { return syncer->get_var(FS); });
    std::weak_ptr<cloudwork::CloudService> cloud =
        loop.call([&] { return syncer->get_var(cloudwork::CLOUD); });
    EXPECT_TRUE(loop.call([&] { return first_fs.lock()->is_watched(root); }));
    EXPECT_GT(open_files_under(dir.path), 0);

    // Works in flight, and a backup storage paused.
    loop.call([&] {
        // As a sub-work of f's changer, the sleeper has to be ended by the pause. The next test
        // makes one without a parent, which survives the halt.
        sup()->get_changer_work(f)->new_sub_work("", syncer->make<LifecycleStraggler>({}));
    });
    loop.run([](std::shared_ptr<NodesSyncer> s) -> Task<void> {
        auto prefs = s->get_var(SYNC_PREFS);
        std::set<std::string> storages;
        storages.insert("storage-1");
        auto setting = prefs->set_paused_storages(storages);
        co_await setting;
    }(syncer));

    loop.run(syncer->pause());
    EXPECT_EQ(syncer->state(), SyncerState::PAUSED);
    EXPECT_TRUE(first_fs.lock()->task().done());
    EXPECT_TRUE(loop.call([&] { return sup()->is_idle(); }));
    EXPECT_EQ(loop.call([&] { return sup()->get_changer_work(f); }), nullptr);
    // The pause also clears the set of paused storages saved above.
    EXPECT_TRUE(loop.run([](std::shared_ptr<NodesSyncer> s) -> Task<std::set<std::string>> {
                        auto prefs = s->get_var(SYNC_PREFS);
                        co_return co_await prefs->get_paused_storages();
                    }(syncer))
                    .empty());

    loop.run(syncer->resume());
    EXPECT_EQ(syncer->state(), SyncerState::SYNCING);
    auto second_fs = loop.call([&] { return syncer->get_var(FS); });
    EXPECT_NE(second_fs, first_fs.lock());
    EXPECT_TRUE(loop.call([&] { return second_fs->is_watched(root) && second_fs->is_started(); }));
    EXPECT_NE(loop.call([&] { return sup()->get_changer_work(f); }), nullptr);
    // A strong reference left here would keep the file system alive past the removal.
    second_fs.reset();

    std::weak_ptr<Syncer> weak = syncer;
    EXPECT_EQ(loop.run(system->remove_syncer("n1")), syncer);
    EXPECT_EQ(syncer->state(), SyncerState::HALTED);
    // The fixture's own reference must go before the weak pointer can expire. The turns that
    // follow let the loop drop those still held by finished tasks.
    syncer.reset();
    loop.run(turns(20));
    EXPECT_TRUE(loop.call([&] { return weak.expired(); })) << "nothing holds a removed syncer";
    EXPECT_TRUE(loop.call([&] { return supervisor.expired() && cloud.expired(); }));
    EXPECT_EQ(open_files_under(dir.path), 0);
}

TEST_F(LifecycleNodesTest, ADatabaseClosedUnderAStragglingWorkFailsItWithDBError) {
    // Started and halted without the loop ever idle in between: the virtual clock stays put.
    auto straggler =
        loop.run([](std::shared_ptr<NodesSyncer> s) -> Task<std::shared_ptr<LifecycleStraggler>> {
            auto work = s->make<LifecycleStraggler>({});
            co_await turns(5);
            // Called while the work sleeps; passing 60 s afterwards takes it beyond its 30 s and
            // into the closed database.
            co_await s->halt();
            co_return work;
        }(syncer));
    pass(60);
    ASSERT_TRUE(straggler->task().done());
    auto error = straggler->task().exception();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), db::DBError);
}

TEST_F(LifecycleNodesTest, HaltCancelsTheSupervisorWithItsServices) {
    std::weak_ptr<Supervisor> supervisor = sup();
    auto fs = loop.call([&] { return syncer->get_var(FS); });
    // The task is kept because the supervisor can no longer be reached from the syncer after the
    // halt.
    auto sup_task = supervisor.lock()->task();
    loop.run(syncer->halt());
    EXPECT_TRUE(sup_task.cancelled());
    EXPECT_TRUE(fs->task().done());
    EXPECT_FALSE(loop.call([&] { return syncer->has_var(SUPERVISOR); }));
}

}  // namespace
}  // namespace orvane::sync::testing
