/*
 * Drives LinuxFSWatcher with real inotify events on a temporary folder and checks what it reports.
 * The watcher calls a Recorder, which stores events, rescan requests and base path changes under
 * one mutex and wakes the waiting test. The usual order is watch, start, change the disk, wait for
 * the last expected event, and only then look at earlier events or at the watcher's state. File
 * events carry a path relative to their origin, the watched base folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs_impl.h"
#include "headless/fs/fs_watcher.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using orvane::fs::FSEvent;
using orvane::fs::FSEventType;
using orvane::headless::LinuxFSWatcher;
using orvane::headless::LinuxFSWatcherOptions;
using orvane::testing::TempDir;

namespace {

class Recorder : public orvane::fs::FSWatcherListener {
public:
    bool on_event(const FSEvent& event) override {
        std::lock_guard lock(mu_);
        // The event is copied, so the test can inspect it long after this call has returned.
        events_.push_back(event);
        cv_.notify_all();
        return true;
    }
    void on_rescan_needed(const std::string& origin) override {
        std::lock_guard lock(mu_);
        rescans_.push_back(origin);
        cv_.notify_all();
    }
    void on_base_paths_changed() override {
        std::lock_guard lock(mu_);
        ++base_changes_;
        cv_.notify_all();
    }

    // Waits (bounded) until `pred` holds over what was recorded.
    bool wait(const std::function<bool()>& pred) {
        // The predicate runs with mu_ held. It may use find, count_unlocked, has_rescan and
        // base_changes, but index_of, count and event would lock mu_ again on the same thread. On
        // a timeout the result is the predicate's last value, so the test fails after ten seconds
        // and does not hang.
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, pred);
    }
    // Index of the first event after `from` of this type, origin and path.
    std::optional<size_t> find(FSEventType type, const std::string& origin, std::optional<std::string_view> path,
                               size_t from = 0) const {
        // Takes no lock, so the caller must hold mu_. A path of nullopt matches only an event that
        // has no path, as when a base folder is gone.
        for (size_t i = from; i < events_.size(); ++i)
            if (events_[i].type == type && events_[i].origin == origin && events_[i].path == path) return i;
        return std::nullopt;
    }
    bool wait_for_event(FSEventType type, const std::string& origin, std::optional<std::string_view> path) {
        // Events recorded before this call count too, so nothing is missed between the disk change
        // and the wait. For a second event of the same kind, count instead.
        return wait([&] { return find(type, origin, path).has_value(); });
    }
    FSEvent event(size_t i) {
        std::lock_guard lock(mu_);
        // Returns a copy, because a later push_back may move the vector's storage. An index out of
        // range throws.
        return events_.at(i);
    }
    std::optional<size_t> index_of(FSEventType type, const std::string& origin, std::optional<std::string_view> path) {
        // Looks once and does not wait, so it suits events that must already be there, or must not
        // be.
        std::lock_guard lock(mu_);
        return find(type, origin, path);
    }
    size_t count(FSEventType type, const std::string& path) {
        std::lock_guard lock(mu_);
        return count_unlocked(type, path);
    }
    // The helpers below read without locking: use them inside wait() predicates only.
    size_t count_unlocked(FSEventType type, const std::string& path) const {
        size_t n = 0;
        // Each comparison adds 0 or 1. The origin is not looked at.
        for (const auto& e : events_) n += e.type == type && e.path == path;
        return n;
    }
    bool has_rescan(const std::string& origin) const {
        return std::find(rescans_.begin(), rescans_.end(), origin) != rescans_.end();
    }
    int base_changes() const { return base_changes_; }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    // In order of arrival. Nothing is ever removed, so an index stays valid and two indexes can be
    // compared to tell which event came first.
    std::vector<FSEvent> events_;
    std::vector<std::string> rescans_;
    int base_changes_ = 0;
};

void write_file(const std::string& path, const std::string& content = "x") {
    // The stream closes at the end of the statement, so one call both creates the file and
    // finishes writing it.
    std::ofstream(path, std::ios::binary) << content;
}

class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    }
    void make_watcher(LinuxFSWatcherOptions options = {}) {
        // Neither watches nor starts, so a test can set options, add several bases or let events
        // queue up first.
        watcher = std::make_unique<LinuxFSWatcher>(recorder, options);
    }
    void start_watching() {
        make_watcher();
        watcher->watch(base);
        watcher->start();
    }

    // Members are destroyed in reverse order: the watcher goes first, while the recorder and the
    // folder still exist. base is built from root and has to stay below it.
    TempDir root;
    std::string base = root / "base";
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<LinuxFSWatcher> watcher;
};

}  // namespace

TEST_F(WatcherTest, WatchReportsWhereTheBaseFolderIs) {
    make_watcher();
    watcher->watch(base);
    // No wait is needed: watch() makes this report before it returns, even though the watcher has
    // not been started.
    const auto at = recorder->index_of(FSEventType::RELOCATE, base, base);
    ASSERT_TRUE(at);
    const auto e = recorder->event(*at);
    EXPECT_EQ(e.changestamp, -1.0);
    ASSERT_TRUE(e.file_info);
    EXPECT_TRUE(e.file_info->is_dir());
    EXPECT_TRUE(watcher->exists(base));

    const std::string missing = root / "missing";
    watcher->watch(missing);
    // A missing base is no error. It is reported with no path and counts as disconnected.
    const auto gone = recorder->index_of(FSEventType::RELOCATE, missing, std::nullopt);
    ASSERT_TRUE(gone);
    EXPECT_EQ(recorder->event(*gone).changestamp, -1.0);
    EXPECT_TRUE(watcher->is_disconnected(missing));
    EXPECT_FALSE(watcher->exists(missing));
}

TEST_F(WatcherTest, RenameGivesDeleteThenAddWithTheSameNode) {
    start_watching();
    write_file(base + "/a.txt");
    // MODIFY is the later of the two events for a new file, so once it is here the ADD can be
    // checked without waiting.
    ASSERT_TRUE(recorder->wait_for_event(FSEventType::MODIFY, base, "a.txt"));
    EXPECT_TRUE(recorder->index_of(FSEventType::ADD, base, "a.txt"));
    // Taken before the rename, to show afterwards that the added file is the same node and not a
    // new one.
    const auto node = orvane::fs::impl().get_file_info(base + "/a.txt")->node_id;

    ASSERT_EQ(::rename((base + "/a.txt").c_str(), (base + "/b.txt").c_str()), 0);
    // The ADD comes last in the pair, so the DELETE must already be recorded when this wait ends.
    ASSERT_TRUE(recorder->wait_for_event(FSEventType::ADD, base, "b.txt"));
    const auto del = recorder->index_of(FSEventType::DELETE, base, "a.txt");
    const auto add = recorder->index_of(FSEventType::ADD, base, "b.txt");
    ASSERT_TRUE(del);
    EXPECT_LT(*del, *add);
    // The old path no longer leads to anything, so there is no info to attach.
    EXPECT_FALSE(recorder->event(*del).file_info);
    const auto added = recorder->event(*add);
    ASSERT_TRUE(added.file_info);
    EXPECT_EQ(added.file_info->node_id, node);
    EXPECT_GT(added.changestamp, 0);
}

TEST_F(WatcherTest, AFolderMovedInIsWatchedWithAllItsSubfoldersAndUnwatchedWhenMovedOut) {
    start_watching();
    // Built outside the base, so its creation gives no events. The rename then brings in the tree
    // in one step and the kernel names only x; the watcher has to walk down to y and z itself.
    orvane::fs::impl().create_dir(root / "out/x/y/z", true);
    ASSERT_EQ(::rename((root / "out/x").c_str(), (base + "/x").c_str()), 0);
    ASSERT_TRUE(recorder->wait_for_event(FSEventType::ADD, base, "x"));
    EXPECT_EQ(recorder->count(FSEventType::ADD, "x/y"), 0u);  // one event for the whole folder
    for (const char* p : {"/x", "/x/y", "/x/y/z"}) EXPECT_TRUE(watcher->exists(base + p)) << p;

    // A file three levels down proves that the deepest folder really has a working watch.
    write_file(base + "/x/y/z/new.txt");
    ASSERT_TRUE(recorder->wait_for_event(FSEventType::ADD, base, "x/y/z/new.txt"));

    ASSERT_EQ(::rename((base + "/x").c_str(), (root / "out/x").c_str()), 0);
    ASSERT_TRUE(recorder->wait_for_event(FSEventType::DELETE, base, "x"));
    // No event names the subfolders when x leaves, so the watcher has to drop them along with it.
    // Otherwise changes under out/x would still be reported with paths in base.
    for (const char* p : {"/x", "/x/y", "/x/y/z"}) EXPECT_FALSE(watcher->exists(base + p)) << p;
}

TEST_F(WatcherTest, ADeletedSubfolderRecreatedIsWatchedAgain) {
    start_watching();
    ASSERT_EQ(::mkdir((base + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(recorder->wait_for_event(FSEventType::ADD, base, "sub"));
    ASSERT_EQ(::rmdir((base + "/sub").c_str()), 0);
    ASSERT_TRUE(recorder->wait_for_event(FSEventType::DELETE, base, "sub"));
    EXPECT_FALSE(watcher->exists(base + "/sub"));
    ASSERT_EQ(::mkdir((base + "/sub").c_str(), 0755), 0);
    // The first ADD for "sub" is still on record, so wait_for_event would return at once. Only a
    // count of 2 shows that the new folder was seen.
    ASSERT_TRUE(recorder->wait([&] { return recorder->count_unlocked(FSEventType::ADD, "sub") == 2; }));
    EXPECT_TRUE(watcher->exists(base + "/sub"));
    write_file(base + "/sub/f");
    EXPECT_TRUE(recorder->wait_for_event(FSEventType::ADD, base, "sub/f"));
}

TEST_F(WatcherTest, ABaseFolderMovedAwayIsRelocatedToNowhere) {
    start_watching();
    ASSERT_EQ(::rename(base.c_str(), (root / "elsewhere").c_str()), 0);
    ASSERT_TRUE(recorder->wait([&] {
        // find is used because wait already holds the lock. The RELOCATE from watch() has base as
        // its path, so it cannot satisfy this search for one without a path.
        return recorder->find(FSEventType::RELOCATE, base, std::nullopt).has_value();
    }));
    EXPECT_TRUE(watcher->is_disconnected(base));
    EXPECT_FALSE(watcher->exists(base));
}

TEST_F(WatcherTest, ADeletedBaseFolderIsADeleteOfItself) {
    start_watching();
    ASSERT_EQ(::rmdir(base.c_str()), 0);
    // The base has no name relative to itself, so its own removal is reported as ".".
    ASSERT_TRUE(recorder->wait_for_event(FSEventType::DELETE, base, "."));
    EXPECT_FALSE(watcher->exists(base));
}

TEST_F(WatcherTest, ANestedBaseFolderOwnsItsEvents) {
    ASSERT_EQ(::mkdir((base + "/inner").c_str(), 0755), 0);
    make_watcher();
    watcher->watch(base);
    // inner lies in both trees, but its events must go to the nearest base only, with paths
    // relative to that one.
    watcher->watch(base + "/inner");
    watcher->start();
    write_file(base + "/inner/f");
    write_file(base + "/g");
    ASSERT_TRUE(recorder->wait_for_event(FSEventType::ADD, base + "/inner", "f"));
    ASSERT_TRUE(recorder->wait_for_event(FSEventType::ADD, base, "g"));
    // g was written after inner/f, so by now a wrong report from the outer base would have arrived
    // as well.
    EXPECT_FALSE(recorder->index_of(FSEventType::ADD, base, "inner/f"));

    // Unwatching the outer base keeps the nested one watched.
    watcher->unwatch(base);
    EXPECT_TRUE(watcher->exists(base + "/inner"));
    EXPECT_FALSE(watcher->exists(base));
    // exists() alone could be true with a dead watch; a new event proves that inner is still being
    // followed.
    write_file(base + "/inner/h");
    EXPECT_TRUE(recorder->wait_for_event(FSEventType::ADD, base + "/inner", "h"));
}

TEST_F(WatcherTest, ThePollerNoticesABaseFolderGoingAndComingBack) {
    LinuxFSWatcherOptions options;
    // Short enough for both changes to be noticed well within the ten seconds that wait allows.
    options.poll_interval = 10ms;
    make_watcher(options);
    watcher->watch(base);
    watcher->start();
    ASSERT_EQ(::rmdir(base.c_str()), 0);
    ASSERT_TRUE(recorder->wait([&] { return recorder->base_changes() >= 1; }));
    EXPECT_TRUE(watcher->is_disconnected(base));
    EXPECT_TRUE(watcher->base_paths().empty());  // unwatched until the engine watches it again
    // Recreated only after the loss was noticed. Done earlier, the folder could be back before the
    // next poll and the gap would go unseen.
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    ASSERT_TRUE(recorder->wait([&] { return recorder->base_changes() >= 2; }));
    // The folder counts as connected again although the test has not called watch for it a second
    // time.
    EXPECT_FALSE(watcher->is_disconnected(base));
}

TEST_F(WatcherTest, AnOverflowingBurstAsksForARescan) {
    long max_queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
    // Skipped if the limit cannot be read, as it then stays 0, or if it is so high that the test
    // would have to create far too many files.
    if (max_queued <= 0 || max_queued > 200000) GTEST_SKIP() << "queue limit " << max_queued;
    make_watcher();
    watcher->watch(base);
    // Nothing reads the descriptor before start, so the kernel queue fills: each file gives a
    // CREATE and a CLOSE_WRITE.
    for (long i = 0; i < max_queued / 2 + 16; ++i) {
        // With a limit of 16384 the loop makes 16384 / 2 + 16 = 8208 files, which give 16416
        // events, 32 more than fit.
        const std::string p = base + "/f" + std::to_string(i);
        int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    watcher->start();
    // Dropped events cannot be named, so the watcher asks for a new scan of the whole base.
    EXPECT_TRUE(recorder->wait([&] { return recorder->has_rescan(base); }));
}

TEST_F(WatcherTest, StartingTwiceFailsAndStoppingTwiceIsQuiet) {
    start_watching();
    EXPECT_TRUE(watcher->is_running());
    // The failed second start must leave the running watcher as it is, so that the stop below
    // still works.
    EXPECT_THROW(watcher->start(), orvane::fs::Error);
    watcher->stop();
    EXPECT_FALSE(watcher->is_running());
    watcher->stop();
    // And it can run again.
    watcher->start();
    // watch() is not called again after the restart, so the base set before the stop must still be
    // in force.
    write_file(base + "/after-restart");
    EXPECT_TRUE(recorder->wait_for_event(FSEventType::ADD, base, "after-restart"));
}

TEST_F(WatcherTest, UnwatchForgetsTheWholeTree) {
    // Made before the base is watched, so a and b can only be known from the walk that watch()
    // does, not from events.
    orvane::fs::impl().create_dir(base + "/a/b", true);
    start_watching();
    EXPECT_TRUE(watcher->exists(base + "/a/b"));
    watcher->unwatch(base);
    // The folders are all still on disk. exists() tells whether the watcher follows a path, not
    // whether the path is there.
    EXPECT_FALSE(watcher->exists(base));
    EXPECT_FALSE(watcher->exists(base + "/a/b"));
    EXPECT_TRUE(watcher->base_paths().empty());
}
