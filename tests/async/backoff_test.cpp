#include <gtest/gtest.h>

#include <vector>

#include "async/backoff.h"
#include "async/sync_primitives.h"
#include "async/testing.h"

namespace orvane::async {
namespace {

using testing::TestLoop;

Task<double> timed_wait(Backoff* b) {
    auto t0 = now();
    co_await b->wait();
    co_return to_seconds(now() - t0);
}

TEST(Backoff, GrowsToItsCapAndHonoursInterruptAndReset) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Backoff b(12.0);
        EXPECT_TRUE(b.will_wait());
        std::vector<double> waits;
        for (int i = 0; i < 5; ++i) waits.push_back(co_await timed_wait(&b));
        EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 12, 12}));

        // Interrupting a running wait ends it at once; the next one lasts inc_ratio squared.
        Task<double> running = timed_wait(&b);
        co_await sleep(1.0);
        EXPECT_TRUE(b.is_waiting());
        b.interrupt();
        EXPECT_DOUBLE_EQ(co_await running, 1.0);
        EXPECT_FALSE(running.cancelled());
        EXPECT_DOUBLE_EQ(co_await timed_wait(&b), 4.0);

        // Interrupting an idle backoff: the next wait returns at once, the one after waits 2.
        b.interrupt();
        EXPECT_FALSE(b.will_wait());
        EXPECT_DOUBLE_EQ(co_await timed_wait(&b), 0.0);
        EXPECT_DOUBLE_EQ(co_await timed_wait(&b), 2.0);

        // reset never raises the wait time.
        b.interrupt();
        b.reset();
        EXPECT_EQ(b.wait_time(), 0.0);
    }());
}

TEST(Backoff, CancellingTheWaiterIsNotAnInterrupt) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Backoff b(42.0);
        Task<double> running = timed_wait(&b);
        co_await sleep(1.0);
        running.cancel();
        EXPECT_THROW(co_await running, Cancelled);
        EXPECT_FALSE(b.is_waiting());
        EXPECT_DOUBLE_EQ(b.wait_time(), 2.0);
    }());
}

}  // namespace
}  // namespace orvane::async
