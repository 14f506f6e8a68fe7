/*
 * Checks when a batching queue lets its items go: at the end of a time window, or at once when an
 * unbatched item arrives. A helper task takes one batch and notes the loop time it took, which the
 * tests compare exactly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "async/batching_queue.h"
#include "async/testing.h"

namespace orvane::async {
namespace {

using testing::TestLoop;

struct Batch {
    std::vector<int> items;
    double at;
};

Task<Batch> next_batch(BatchingQueue<int>* q, TimePoint t0) {
    auto items = co_await q->get_batch();
    co_return Batch{items, to_seconds(now() - t0)};
}

TEST(BatchingQueue, BatchedItemsWaitForTheWindowAndAFlushSendsThemAtOnce) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        BatchingQueue<int> q(1.0);
        auto t0 = now();
        Task<Batch> first = next_batch(&q, t0);
        q.put_nowait(1, true);
        co_await sleep(0.2);
        q.put_nowait(2, true);
        co_await sleep(0.3);
        q.put_nowait(3, true);
        Batch b = co_await first;
        EXPECT_EQ(b.items, (std::vector<int>{1, 2, 3}));
        // The window runs from the first item, at 0 s. Counted from the last one, put at 0.5 s,
        // the batch would come at 1.5 s.
        EXPECT_DOUBLE_EQ(b.at, 1.0);

        t0 = now();
        Task<Batch> second = next_batch(&q, t0);
        q.put_nowait(4, true);
        co_await sleep(0.4);
        q.put_nowait(5);  // not batched: out it goes, with what came before
        b = co_await second;
        EXPECT_EQ(b.items, (std::vector<int>{4, 5}));
        EXPECT_DOUBLE_EQ(b.at, 0.4);

        // A flush set before the call sends the next batch at once.
        q.put_nowait(6);
        b = co_await next_batch(&q, now());
        EXPECT_EQ(b.items, std::vector<int>{6});
        EXPECT_DOUBLE_EQ(b.at, 0.0);
    }());
}

TEST(BatchingQueue, CancelledGetBatchLosesNothing) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        BatchingQueue<int> q(1.0);
        Task<Batch> waiting = next_batch(&q, now());
        q.put_nowait(1, true);
        co_await sleep(0.5);
        waiting.cancel();
        EXPECT_THROW(co_await waiting, Cancelled);
        // The item was put 0.5 s before the cancel, with the window still open; it must stay in
        // the queue and not go down with the waiter.
        EXPECT_EQ(q.drain(), std::vector<int>{1});
    }());
}

}  // namespace
}  // namespace orvane::async
