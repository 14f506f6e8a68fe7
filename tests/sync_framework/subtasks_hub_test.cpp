/*
 * Exercises a set of running tasks and a publish/subscribe hub, with all of their work done inside
 * a TestLoop. Small coroutines supply the three endings a task can have: a result, an exception,
 * or a cancellation from outside. The hub checks publish numbered records and then compare what
 * each subscription has queued, so subscribing must come before publishing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "sync/framework/hub.h"
#include "sync/framework/subtasks.h"

namespace orvane::sync {
namespace {

using async::Task;

// Never returns by itself, so whoever spawns it has to cancel it.
Task<void> forever() {
    for (;;) co_await async::sleep(1000.0);
}

Task<int> answer(double after) {
    co_await async::sleep(after);
    co_return 42;
}

Task<void> fail_after(double after) {
    co_await async::sleep(after);
    throw std::runtime_error("broken");
}

TEST(SubTasks, AssociationsMergeAndEndedTasksLeave) {
    async::testing::TestLoop loop;
    loop.call([] {
        SubTasks subs;
        auto a = async::spawn(forever());
        auto b = async::spawn(forever());
        subs.add(a, {{"node", std::int64_t{1}}, {"kind", std::string("up")}});
        subs.add(b, {{"node", std::int64_t{2}}});
        subs.add(a, {{"node", std::int64_t{3}}});  // re-add: node overridden, kind kept
        EXPECT_EQ(subs.get_assoc(a, "kind"), AssocValue(std::string("up")));
        EXPECT_EQ(subs.get_assoc(a, "node"), AssocValue(std::int64_t{3}));
        EXPECT_FALSE(subs.get_by("node", std::int64_t{1}).has_value());
        EXPECT_EQ(subs.get_by("node", std::int64_t{3}), a);
        // One entry per task: a under 3, b under 2.
        EXPECT_EQ(subs.get_all_per("node").size(), 2u);
        EXPECT_TRUE(subs.has_assoc("kind"));
        subs.discard(b);
        EXPECT_EQ(subs.size(), 1u);
        // Neither task can finish alone, and b has already left the set, so both are cancelled
        // through their own references.
        a.cancel();
        b.cancel();
    });
}

struct Outcomes {
    int cancelled = 0, failed = 0, results = 0;
};

Task<void> run_handlers(std::shared_ptr<Outcomes> out) {
    SubTasks subs;
    // The lambdas hold the shared_ptr by value, so the counters outlive this coroutine's frame
    // whenever a handler runs.
    SubTaskHandlers h{[out](async::TaskRef) { ++out->cancelled; },
                      [out](async::TaskRef, std::exception_ptr) { ++out->failed; },
                      [out](async::TaskRef) { ++out->results; }};
    auto ok = async::spawn(answer(1));
    auto bad = async::spawn(fail_after(2));
    auto gone = async::spawn(forever());
    subs.add(ok, {}, h);
    subs.add(bad, {}, h);
    subs.add(gone, {}, h);
    // Without this, join() would wait for ever on the endless task.
    gone.cancel();
    co_await subs.join();
    EXPECT_TRUE(subs.empty());
    co_await async::yield_now();  // handlers run on a later turn
    // join() did not rethrow the failure; the task still holds it, and it is taken from there.
    bad.exception();
}

TEST(SubTasks, HandlersSeeHowEachTaskEnded) {
    async::testing::TestLoop loop;
    auto out = std::make_shared<Outcomes>();
    loop.run(run_handlers(out));
    EXPECT_EQ(out->cancelled, 1);
    EXPECT_EQ(out->failed, 1);
    EXPECT_EQ(out->results, 1);
}

struct Added : HubRecord {
    int id;
    explicit Added(int i) : id(i) {}
};
struct Removed : HubRecord {
    int id;
    explicit Removed(int i) : id(i) {}
};

Task<std::vector<int>> hub_flow() {
    Hub hub;
    hub.publish(Added(0));  // before anyone subscribed: nobody sees it
    auto all = hub.subscribe();
    auto only_removed = hub.subscribe<Removed>();
    {
        // Leaving the scope ends this subscription, taking the count from 3 to 2.
        auto dropped = hub.subscribe();
        EXPECT_EQ(hub.subscriber_count(), 3u);
    }
    EXPECT_EQ(hub.subscriber_count(), 2u);
    hub.publish(Added(1));
    hub.publish(Removed(2));
    EXPECT_EQ(all.pending(), 2u);
    EXPECT_EQ(only_removed.pending(), 1u) << "records of other classes are never queued";
    std::vector<int> seen;
    for (int i = 0; i < 2; ++i) {
        auto r = co_await all.next();
        // Added and Removed are siblings, so exactly one of the two casts matches a record.
        if (auto a = dynamic_cast<const Added*>(r.get())) seen.push_back(a->id);
        if (auto d = dynamic_cast<const Removed*>(r.get())) seen.push_back(d->id);
    }
    auto r = co_await only_removed.next();
    // Times 10 tells this delivery (20) from the same record's arrival through `all` (2).
    seen.push_back(dynamic_cast<const Removed&>(*r).id * 10);
    co_return seen;
}

TEST(Hub, NoReplayAndClassFilterAtPublish) {
    async::testing::TestLoop loop;
    EXPECT_EQ(loop.run(hub_flow()), (std::vector<int>{1, 2, 20}));
}

// Counts its live instances: what a subscriber's queue keeps alive.
struct Tracked : HubRecord {
    Tracked() { ++live; }
    // Copies must count too, since the destructor decrements for them as well.
    Tracked(const Tracked&) { ++live; }
    ~Tracked() override { --live; }
    static inline long live = 0;
};

TEST(Hub, ASubscriberForOneClassKeepsNothingOfAMillionOthers) {
    async::testing::TestLoop loop;
    loop.call([] {
        Hub hub;
        auto waiting_for_removals = hub.subscribe<Removed>();
        for (int i = 0; i < 1'000'000; ++i) hub.publish(Tracked());
        EXPECT_EQ(waiting_for_removals.pending(), 0u);
        EXPECT_EQ(Tracked::live, 0);
        // A matching record still arrives, so the zero above comes from filtering and not from a
        // dead subscription.
        hub.publish(Removed(1));
        EXPECT_EQ(waiting_for_removals.pending(), 1u);
    });
}

}  // namespace
}  // namespace orvane::sync
