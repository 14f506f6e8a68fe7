// The account's file-system service with the real Linux watcher behind it: inotify events cross
// from the watcher's threads to the loop in order and reach the changer works as operations, and
// a root that vanishes is paused before anything else of it is looked at.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "headless/fs/linux_fs_impl.h"
#include "nodes_fixture.h"

namespace orvane::sync::testing {
namespace {

class WatcherWiringTest : public NodesTest {
  protected:
    void SetUp() override {
        previous_ = fs::set_impl(std::make_shared<headless::LinuxFSImpl>());
        NodesTest::SetUp();
    }
    void TearDown() override {
        NodesTest::TearDown();
        fs::set_impl(previous_);
    }
    // Real inotify events arrive on their own time: waits (up to 10 s) until the condition,
    // read on the loop, holds.
    bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (loop.call([&] { return condition(); })) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool issued(const std::string& op) {
        return eventually([&] {
            const auto& ops = nodes_script().ops;
            return std::find(ops.begin(), ops.end(), op) != ops.end();
        });
    }

  private:
    std::shared_ptr<fs::DefaultFSImpl> previous_;
};

TEST_F(WatcherWiringTest, LocalChangesReachTheChangerWorksThroughTheWatcher) {
    EXPECT_TRUE(loop.call([&] { return syncer->get_var(FS)->has_watcher(); }));
    // Watching the root reports it present.
    EXPECT_TRUE(issued(std::to_string(NODES_MAIN) + " TopMount()"));

    std::ofstream(root + "/a/new.txt") << "new";
    EXPECT_TRUE(issued(std::to_string(a) + " LocalAdd(name='new.txt', consider_move=True, from_refresh=False)"));
    std::ofstream(root + "/g.txt", std::ios::app) << "more";
    EXPECT_TRUE(issued(std::to_string(g) + " LocalModify()"));
    // The synced f.txt comes back (an addition of a synced file is its modification) and goes.
    std::ofstream(root + "/a/f.txt") << "hello";
    EXPECT_TRUE(issued(std::to_string(f) + " LocalModify()"));
    std::filesystem::remove(root + "/a/f.txt");
    EXPECT_TRUE(eventually([&] {
        for (const auto& op : nodes_script().ops)
            if (op.rfind(std::to_string(f) + " LocalDelete(", 0) == 0) return true;
        return false;
    }));
}

TEST_F(WatcherWiringTest, AVanishedRootIsPausedNotDeleted) {
    ASSERT_TRUE(issued(std::to_string(NODES_MAIN) + " TopMount()"));
    loop.call([&] { nodes_script().ops.clear(); });
    std::filesystem::rename(root, root + ".gone");
    EXPECT_TRUE(eventually([&] { return !syncer->get_var(FS)->is_watched(root); }));
    // Everything below it went with it, yet nothing is taken for a deletion.
    for (const auto& op : loop.call([&] { return nodes_script().ops; }))
        EXPECT_EQ(op.find("LocalDelete"), std::string::npos) << op;
    std::filesystem::rename(root + ".gone", root);
}

TEST_F(WatcherWiringTest, ARootLetGoOfIsNotPausedByWhatTheWatcherStillSends) {
    ASSERT_TRUE(issued(std::to_string(NODES_MAIN) + " TopMount()"));
    // As a base folder being moved does: the watch is let go of, then the folder moves, and the
    // watcher may read the move before the unwatch reaches it.
    loop.call([&] {
        syncer->get_var(FS)->remove_base_path(root);
        std::filesystem::rename(root, root + ".moved");
    });
    EXPECT_TRUE(eventually([&] {
        const auto& applied = syncer->get_var(FS)->applied_requests();
        return !applied.empty() && applied.back() == std::make_pair(false, root);
    }));
    pass(1.0);
    EXPECT_FALSE(logs.has_prefix("Pausing tree"));
    std::filesystem::rename(root + ".moved", root);
}

}  // namespace
}  // namespace orvane::sync::testing
