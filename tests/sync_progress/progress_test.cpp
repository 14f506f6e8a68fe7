/*
 * Drives transfer, scan and removal works by hand and checks the progress entries a feed would
 * show for them. A test makes works in a WorkGroup on the test loop, subscribes a FeedModel to the
 * group's hub, then begins, advances and ends the works, draining the feed between steps. Each
 * transfer owns its entry, while scans share the entry p1 and removals share p2. The shared
 * entries live in process-wide state, so a test must end or finish its works before it returns, or
 * TearDown fails.
 */
#include "sync/engine/progress.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/sync_primitives.h"
#include "async/testing.h"
#include "sync/engine/vars.h"
#include "sync/framework/marks.h"
#include "utils/log.h"

namespace orvane::sync {
namespace {

using async::Task;
using Kind = ProgressType;
using NT = ProgressNodeType;

// The id comes back as account_id in the progress records, which lets a test with two groups tell
// whose work is on show.
std::shared_ptr<WorkGroup> account_group(const std::string& id) {
    auto group = std::make_shared<WorkGroup>();
    cloud::Account account;
    account.cloud = "gd";
    account.id = id;
    account.email = id + "@example.com";
    group->set_var(ACCOUNT, std::make_shared<cloud::Account>(account));
    return group;
}

// A work that waits until the test tells it how to end, reporting progress when told to.
template <class Mixin>
class Driven : public Mixin {
  public:
    struct Fields {
        std::string name;
        ORVANE_RECORD_IN(Fields, name)
    };
    explicit Driven(Fields fields) : f(std::move(fields)) {}
    const Fields f;
    ORVANE_WORK_FIELDS(f)

    Resiliency resiliency() const override { return Resiliency::NONE; }
    Task<void> select_item() override {
        ++selected;
        co_return;
    }
    // "return", "drop" or "fail"; cancelling the task is the fourth way.
    void end(std::string how) {
        // The ending has to be stored before the event is set, because _do reads it once it wakes.
        ending = std::move(how);
        go.set();
    }
    int selected = 0;

  protected:
    // Waits on the event, so the work stays unfinished for as long as the test needs. Any ending
    // other than "drop" or "fail" falls through to a normal return; a cancel takes effect in the
    // wait, before the ending is looked at.
    Task<void> _do() override {
        co_await go.wait();
        if (ending == "drop") throw Drop("stop");
        if (ending == "fail") throw std::runtime_error("broken");
    }

  private:
    async::Event go;
    std::string ending;
};

// Gives the mixin's underscore-named calls public names, so that a test can fire each progress
// step at a moment it chooses.
struct Download : Driven<DownloadWork<>> {
    using Driven::Driven;
    void begin(std::string name, std::int64_t size) { _begin_download(std::move(name), size); }
    void bytes(std::int64_t n) { _download_bytes(n); }
    void reset() { _reset_progress(); }
};

struct Upload : Driven<UploadWork<>> {
    using Driven::Driven;
    void begin(std::string name, std::int64_t size) { _begin_upload(std::move(name), size); }
    void bytes(std::int64_t n) { _upload_bytes(n); }
    void reset() { _reset_progress(); }
};

struct Scan : Driven<ScanningWork<>> {
    using Driven::Driven;
    void begin(const std::string& path) { _begin_scan(path); }
    void finish(const std::string& path) { _end_scan(path); }
};

struct Remove : Driven<RemovingWork<>> {
    using Driven::Driven;
    // With unsync left at false the entry reads as a removal; true makes it read as an unsync of
    // the same path.
    void begin(const std::string& path, bool is_dir, bool unsync = false) {
        _begin_remove(path, is_dir, unsync);
    }
    void finish(const std::string& path) { _end_remove(path); }
};

// Consumes ProgressUpdates the way the progress feed does: it asks the work for its record when
// the update arrives, keeps works that have one and drops ids whose work has none or has ended.
class FeedModel {
  public:
    // Each group has its own hub, so a feed that should see several accounts needs one
    // subscription for each group.
    explicit FeedModel(std::vector<std::shared_ptr<WorkGroup>> groups) {
        for (auto& g : groups) subs_.push_back(g->hub().subscribe<ProgressUpdate>());
    }

    // Takes every update published so far (on the loop).
    Task<void> drain() {
        // The groups are read one after the other, so the logged ids and bytes keep publishing
        // order within a group but not between groups. A test that cares about order across groups
        // must drain after each step.
        for (auto& sub : subs_) {
            // Testing pending() first ends the drain when the queue is empty, instead of awaiting
            // a record that may never come.
            while (sub.pending() > 0) {
                auto record = co_await sub.next();
                apply(static_cast<const ProgressUpdate&>(*record));
            }
        }
    }

    // Asks every kept work for its record afresh, so the result shows the state now and not that
    // of the last update. A work whose record has gone since then is left out.
    std::map<std::string, Progress> entries() const {
        std::map<std::string, Progress> out;
        for (const auto& [id, work] : kept_)
            if (auto p = work->get_progress()) out[id] = *p;
        return out;
    }
    std::shared_ptr<Progressing> work_of(const std::string& id) const {
        auto it = kept_.find(id);
        return it == kept_.end() ? nullptr : it->second;
    }

    std::vector<std::string> ids;     // every update's id, in order
    std::vector<bool> batches;        // and its batch flag
    std::vector<std::int64_t> bytes;  // transferred bytes seen (-1 without a record)

  private:
    // The update carries the work, not a snapshot of its progress, so the bytes logged are those
    // at the time of draining. If a transfer publishes at 0 and at 7 and both updates are drained
    // together, both are logged as 7.
    void apply(const ProgressUpdate& u) {
        ids.push_back(u.progress_id);
        batches.push_back(u.batch);
        auto record = u.work->get_progress();
        bytes.push_back(record ? record->transferred_bytes : -1);
        // Both tests are needed: a reset transfer has no record although its work still runs, and
        // an ended work is dropped whether or not it has a record. Erasing an id that is not kept
        // does nothing.
        if (!record || u.work->progress_ended())
            kept_.erase(u.progress_id);
        else
            kept_[u.progress_id] = u.work;
    }
    std::vector<Subscription> subs_;
    // Keyed by progress id, so for a shared id the work of the latest update replaces the one
    // before. The pointer also keeps the work alive for as long as its entry is kept.
    std::map<std::string, std::shared_ptr<Progressing>> kept_;
};

// Takes the pointer by value so that the coroutine itself keeps the work alive until its task is
// done.
Task<void> settle(std::shared_ptr<Work> work) {
    co_await async::wait_done(work->task());
}

class ProgressTest : public ::testing::Test {
  protected:
    void SetUp() override { log::set_stderr(false); }
    void TearDown() override {
        // The scanning and removing entries are process-wide: nothing may be left behind.
        EXPECT_EQ(shared_progress::path_count(ProgressID::SCANNING), 0u);
        EXPECT_EQ(shared_progress::path_count(ProgressID::REMOVING), 0u);
        EXPECT_FALSE(shared_progress::record(ProgressID::SCANNING).has_value());
        EXPECT_FALSE(shared_progress::record(ProgressID::REMOVING).has_value());
        log::set_stderr(true);
    }
    // Ends the work on the loop and runs the loop until the task is done, so a drain afterwards
    // finds what the ending published. The ending "cancel" acts on the task; the others go through
    // Driven::end.
    template <class W>
    void end(const std::shared_ptr<W>& work, const std::string& how) {
        loop.call([&] {
            if (how == "cancel")
                work->task().cancel();
            else
                work->end(how);
        });
        loop.run(settle(work));
    }
    void drain(FeedModel& feed) { loop.run(feed.drain()); }
    // Runs fn on the loop, then lets the feed read what it published.
    template <class F>
    void step(FeedModel& feed, F fn) {
        loop.call(fn);
        drain(feed);
    }

    // Declared before group, so it is destroyed after it: members go in reverse order, and the
    // loop outlives the fixture's hold on the group.
    async::testing::TestLoop loop;
    std::shared_ptr<WorkGroup> group = account_group("acc-1");
};

TEST_F(ProgressTest, ATransferEntryCountsBytesAndGoesWhenTheWorkEndsHoweverItEnds) {
    // Each way of ending gets a new feed and a new work, so the exact counts below start from
    // nothing every time.
    for (std::string how : {"return", "drop", "fail", "cancel"}) {
        SCOPED_TRACE(how);
        FeedModel feed({group});
        auto work = loop.call([&] { return group->make<Download>({"d"}); });
        const std::string id = work->progress_id();
        step(feed, [&] { work->begin("photos/a.jpg", 100); });
        // Too soon after the first update to go out at once: it goes out a moment later.
        step(feed, [&] { work->bytes(40); });
        // Lets the held-back update go out while the count is still 40. Without this pause the
        // feed would never log 40, since it reads the count only when it drains.
        loop.run(async::sleep(1.0));
        drain(feed);
        // The last byte goes out at once.
        step(feed, [&] { work->bytes(60); });
        auto entries = feed.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.at(id), (Progress{id, Kind::DOWNLOAD, "acc-1", NT::REGULAR,
                                            "photos/a.jpg", 100, 100, std::nullopt}));
        // The begin shows 0, the delayed update 40, and reaching the full size of 100 publishes at
        // once. Draining after each step is what keeps the three counts apart.
        EXPECT_EQ(feed.bytes, (std::vector<std::int64_t>{0, 40, 100}));

        // The last byte count went out already; the end still publishes once more.
        end(work, how);
        drain(feed);
        // Three updates from the transfer and one from its end make four.
        EXPECT_EQ(feed.ids, (std::vector<std::string>(4, id)));
        EXPECT_EQ(feed.batches, (std::vector<bool>(4, true)));
        EXPECT_TRUE(feed.entries().empty());
    }
}

// Sleeping after each byte gives the loop turns between chunks, in which a delayed update can go
// out.
Task<void> download_in_small_chunks(std::shared_ptr<Download> work, int chunks) {
    for (int i = 0; i < chunks; ++i) {
        work->bytes(1);
        co_await async::sleep(0.001);
    }
}

TEST_F(ProgressTest, ATransferPublishesAFewUpdatesPerSecondWhateverTheChunkSize) {
    FeedModel feed({group});
    auto work = loop.call([&] { return group->make<Download>({"d"}); });
    loop.call([&] { work->begin("big.iso", 1'000'000); });
    // 10,000 chunks over 10 seconds.
    loop.run(download_in_small_chunks(work, 10'000));
    loop.run(async::sleep(1.0));
    drain(feed);
    const double per_second = 1.0 / TransferProgress::MIN_PUBLISH_INTERVAL;
    // 10,000 sleeps of 1 ms last about ten seconds, so 10 * per_second updates are expected, with
    // a margin of two either way for the first and last updates and for timing. An interval of
    // 0.25 s, for example, would allow 38 to 42.
    EXPECT_LE(feed.ids.size(), static_cast<std::size_t>(10 * per_second + 2));
    EXPECT_GE(feed.ids.size(), static_cast<std::size_t>(10 * per_second - 2));
    EXPECT_EQ(feed.bytes.back(), 10'000)
        << "the count reached goes out even with no chunk after it";
    end(work, "return");
}

TEST_F(ProgressTest, AWorkOnlyItsRunLoopHeldStillReleasesItsPathWhenItEnds) {
    // Only this weak pointer leaves the lambda, so after the call the test no longer keeps the
    // work alive and can see whether anything else still does.
    std::weak_ptr<Scan> weak;
    loop.call([&] {
        auto work = group->make<Scan>({"s"});
        work->begin("/data/photos");
        work->end("fail");  // ends on a later turn, still holding the path
        weak = work;
    });
    loop.run(async::sleep(1.0));
    EXPECT_TRUE(loop.call([&] { return weak.expired(); }));
    EXPECT_EQ(shared_progress::path_count(ProgressID::SCANNING), 0u);
    EXPECT_FALSE(shared_progress::record(ProgressID::SCANNING).has_value());
}

TEST_F(ProgressTest, EachTransferHasItsOwnEntry) {
    FeedModel feed({group});
    auto up = loop.call([&] { return group->make<Upload>({"u"}); });
    auto down = loop.call([&] { return group->make<Download>({"d"}); });
    EXPECT_NE(up->progress_id(), down->progress_id());
    // rfind with position 0 is a prefix test: the id has to start with p.
    EXPECT_EQ(up->progress_id().rfind('p', 0), 0u);
    loop.call([&] {
        up->begin("notes.txt", 7);
        down->begin("movie.mkv", 9000);
        up->bytes(7);
    });
    drain(feed);
    auto entries = feed.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(up->progress_id()).type, Kind::UPLOAD);
    EXPECT_EQ(entries.at(up->progress_id()).transferred_bytes, 7);
    EXPECT_EQ(entries.at(down->progress_id()).type, Kind::DOWNLOAD);
    EXPECT_EQ(entries.at(down->progress_id()).filename, "movie.mkv");

    // Ending one transfer must take away its own entry only; the download is still running and
    // stays on show.
    end(up, "return");
    drain(feed);
    EXPECT_EQ(feed.entries().size(), 1u);
    EXPECT_TRUE(feed.entries().contains(down->progress_id()));
    end(down, "return");
}

TEST_F(ProgressTest, AResetUploadLeavesNoEntryAndLaterBytesCountForNothing) {
    FeedModel feed({group});
    auto work = loop.call([&] { return group->make<Upload>({"u"}); });
    step(feed, [&] { work->begin("report.pdf", 50); });
    step(feed, [&] { work->bytes(10); });
    loop.run(async::sleep(1.0));
    drain(feed);
    step(feed, [&] { work->reset(); });
    step(feed, [&] { work->bytes(10); });  // a late chunk callback: no entry, nothing published
    EXPECT_TRUE(feed.entries().empty());
    // The begin logs 0 and the delayed update 10; the reset publishes an update for a work without
    // a record, logged as -1. The late bytes add no fourth value.
    EXPECT_EQ(feed.bytes, (std::vector<std::int64_t>{0, 10, -1}));
    EXPECT_FALSE(work->get_progress().has_value());

    end(work, "drop");
    drain(feed);
    EXPECT_TRUE(feed.entries().empty());
    EXPECT_EQ(feed.ids.size(), 4u) << "the end still publishes";
}

TEST_F(ProgressTest, ABegunUploadCanBeginAgainAndPublishesItsEndOnce) {
    FeedModel feed({group});
    auto work = loop.call([&] { return group->make<Upload>({"u"}); });
    loop.call([&] {
        work->begin("a.txt", 5);
        work->reset();
        work->begin("a.txt", 6);  // a retried upload starts over
    });
    drain(feed);
    // The first size is never seen: all three calls ran before the drain, and the feed reads the
    // record as it stands then.
    EXPECT_EQ(feed.entries().at(work->progress_id()).size, 6);
    end(work, "return");
    drain(feed);
    // Two begins, one reset and one end make four. Beginning twice must not make the end publish
    // twice.
    EXPECT_EQ(feed.ids.size(), 4u);
    EXPECT_TRUE(feed.entries().empty());
}

TEST_F(ProgressTest, TheScanEntryShowsTheLatestFolderStillBeingScanned) {
    auto other = account_group("acc-2");
    FeedModel feed({group, other});
    auto first = loop.call([&] { return group->make<Scan>({"first"}); });
    auto second = loop.call([&] { return other->make<Scan>({"second"}); });
    // Both works report the same id although they belong to different groups, because scans share
    // a single entry.
    EXPECT_EQ(first->progress_id(), "p1");
    EXPECT_EQ(second->progress_id(), "p1");

    loop.call([&] { first->begin("/home/u/Drive/a"); });
    drain(feed);
    EXPECT_EQ(feed.entries().at("p1"), (Progress{"p1", Kind::SCAN, "acc-1", NT::FOLDER,
                                                 "/home/u/Drive/a", 0, 0, std::nullopt}));

    // The newer folder takes over the entry and brings its own account with it. Once it is
    // finished below, the entry falls back to the older folder, which is still being scanned.
    loop.call([&] { second->begin("/home/u/Box/b"); });
    drain(feed);
    EXPECT_EQ(feed.entries().at("p1").filename, "/home/u/Box/b");
    EXPECT_EQ(feed.entries().at("p1").account_id, "acc-2");

    loop.call([&] { second->finish("/home/u/Box/b"); });
    drain(feed);
    EXPECT_EQ(feed.entries().at("p1").filename, "/home/u/Drive/a");
    EXPECT_EQ(feed.entries().at("p1").account_id, "acc-1");
    // The cast turns the Scan pointer into a pointer to its Progressing base, the type the feed
    // holds, so that the two can be compared.
    EXPECT_EQ(feed.work_of("p1").get(), static_cast<Progressing*>(first.get()))
        << "the entry is published as the progress of the work still scanning";

    loop.call([&] { first->finish("/home/u/Drive/a"); });
    drain(feed);
    EXPECT_TRUE(feed.entries().empty());
    EXPECT_EQ(feed.batches, (std::vector<bool>(4, false))) << "shared entries go out unbatched";
    end(first, "return");
    end(second, "return");
}

TEST_F(ProgressTest, FoldersOfEndedScansAreNotShown) {
    FeedModel feed({group});
    auto a = loop.call([&] { return group->make<Scan>({"a"}); });
    auto b = loop.call([&] { return group->make<Scan>({"b"}); });
    auto c = loop.call([&] { return group->make<Scan>({"c"}); });
    // The order of the begins decides what is shown: /c is the newest and comes first, then /b,
    // then /a.
    loop.call([&] {
        a->begin("/a");
        b->begin("/b");
        c->begin("/c");
    });

    // Cancelled while its folder was on show: the newest folder still scanned takes its place.
    end(c, "cancel");
    drain(feed);
    EXPECT_EQ(feed.entries().at("p1").filename, "/b");

    // Ended without ending its scan, under a folder still shown: the shown folder stays.
    end(a, "fail");
    drain(feed);
    EXPECT_EQ(feed.entries().at("p1").filename, "/b");

    // Nothing older is left running: the entry goes.
    loop.call([&] { b->finish("/b"); });
    drain(feed);
    EXPECT_TRUE(feed.entries().empty());
    end(b, "return");
}

TEST_F(ProgressTest, AFolderTakenOverByAnotherScanStaysShownUntilThatScanEnds) {
    FeedModel feed({group});
    auto a = loop.call([&] { return group->make<Scan>({"a"}); });
    auto b = loop.call([&] { return group->make<Scan>({"b"}); });
    // The second begin of the same path hands it to b, so when a finishes /x the path is no longer
    // its to remove. The entry stays, now published as the progress of b.
    loop.call([&] {
        a->begin("/x");
        b->begin("/x");
        a->finish("/x");
    });
    drain(feed);
    EXPECT_EQ(feed.entries().at("p1").filename, "/x");
    EXPECT_EQ(feed.work_of("p1").get(), static_cast<Progressing*>(b.get()));
    loop.call([&] { b->finish("/x"); });
    drain(feed);
    EXPECT_TRUE(feed.entries().empty());
    end(a, "return");
    end(b, "return");
}

TEST_F(ProgressTest, TheRemovalEntryShowsUnsyncOrRemoveForTheItemOnShow) {
    FeedModel feed({group});
    auto unsync = loop.call([&] { return group->make<Remove>({"unsync"}); });
    auto remove = loop.call([&] { return group->make<Remove>({"remove"}); });
    EXPECT_EQ(remove->progress_id(), "p2");

    loop.call([&] { unsync->begin("/base/Projects", true, true); });
    drain(feed);
    EXPECT_EQ(feed.entries().at("p2"), (Progress{"p2", Kind::UNSYNC, "acc-1", NT::FOLDER,
                                                 "/base/Projects", 0, 0, std::nullopt}));

    // The newest item decides the type and the node type of the shared entry. When it is finished,
    // the older unsync shows again with its own values, not with those of the removal.
    loop.call([&] { remove->begin("/base/old.txt", false); });
    drain(feed);
    EXPECT_EQ(feed.entries().at("p2").type, Kind::REMOVE);
    EXPECT_EQ(feed.entries().at("p2").node_type, NT::REGULAR);

    loop.call([&] { remove->finish("/base/old.txt"); });
    drain(feed);
    EXPECT_EQ(feed.entries().at("p2").type, Kind::UNSYNC);
    EXPECT_EQ(feed.entries().at("p2").node_type, NT::FOLDER);
    EXPECT_EQ(feed.entries().at("p2").filename, "/base/Projects");

    // Scanning and removing are separate entries.
    EXPECT_FALSE(shared_progress::record(ProgressID::SCANNING).has_value());

    // The work is dropped without finishing its path; its end alone has to release the path and
    // clear the entry.
    end(unsync, "drop");
    drain(feed);
    EXPECT_TRUE(feed.entries().empty());
    end(remove, "return");
}

TEST_F(ProgressTest, WorksCancelledTogetherRepublishOnlyWhenTheShownItemGoes) {
    FeedModel feed({group});
    std::vector<std::shared_ptr<Remove>> works;
    for (int i = 0; i < 3; ++i) {
        auto w = loop.call([&] { return group->make<Remove>({"r" + std::to_string(i)}); });
        loop.call([&] { w->begin("/base/item-" + std::to_string(i), false); });
        works.push_back(w);
    }
    drain(feed);
    const auto before = feed.ids.size();
    // The newest item, item-2, is on show. Cancelling the two older works removes their paths
    // without an update, while ending the third changes what is shown and so must publish.
    end(works[0], "cancel");
    end(works[1], "cancel");
    drain(feed);
    EXPECT_EQ(feed.ids.size(), before) << "the item on show did not change";
    EXPECT_EQ(feed.entries().at("p2").filename, "/base/item-2");
    end(works[2], "cancel");
    drain(feed);
    EXPECT_TRUE(feed.entries().empty());
}

TEST_F(ProgressTest, PickingAnEntryReachesItsWork) {
    FeedModel feed({group});
    auto work = loop.call([&] { return group->make<Download>({"d"}); });
    loop.call([&] { work->begin("x", 1); });
    drain(feed);
    // Calls through the Progressing pointer the feed kept, and still has to reach the override in
    // Driven that counts the selection.
    loop.run(feed.work_of(work->progress_id())->select_item());
    EXPECT_EQ(work->selected, 1);
    end(work, "return");
}

TEST_F(ProgressTest, ABeginAfterTheWorkEndedShowsNothing) {
    FeedModel feed({group});
    auto work = loop.call([&] { return group->make<Download>({"d"}); });
    end(work, "return");
    // Its task has ended: a late begin publishes, and the feed sees a finished work.
    loop.call([&] { work->begin("late", 1); });
    drain(feed);
    EXPECT_TRUE(feed.entries().empty());
}

}  // namespace
}  // namespace orvane::sync
