/*
 * Drives events, queues, semaphores, timed waits and sleeps on a TestLoop, whose virtual clock
 * lets the tests compare elapsed times with exact figures. Each test runs one coroutine to its end
 * in loop.run(). The tasks it creates get their first turn only after it suspends, so a
 * yield_now() usually stands between creating a task and checking what it did. Tasks that hold
 * pointers to the coroutine's locals are awaited before those locals go away.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async/sync_primitives.h"
#include "async/testing.h"

namespace orvane::async {
namespace {

using testing::TestLoop;

double elapsed_since(TimePoint t0) { return to_seconds(now() - t0); }

struct SetOnDestroy {
    bool* flag;
    ~SetOnDestroy() { *flag = true; }
};

TEST(SyncPrimitives, EventWakesEveryWaiterAndTimesOut) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Event ev;
        int woken = 0;
        // The lambda takes pointers as parameters instead of capturing: parameters are copied into
        // the coroutine frame, while captures stay in the closure object, which may be gone when
        // the body resumes.
        auto waiter = [](Event* ev, int* woken) -> Task<void> {
            co_await ev->wait();
            ++*woken;
        };
        Task<void> a = waiter(&ev, &woken), b = waiter(&ev, &woken);
        // Gives both waiters a turn to reach the wait. Without it, woken would be 0 merely because
        // neither had started.
        co_await yield_now();
        EXPECT_EQ(woken, 0);
        ev.set();
        co_await a;
        co_await b;
        EXPECT_EQ(woken, 2);
        co_await ev.wait();  // stays set
        ev.clear();
        auto t0 = now();
        // Nothing sets the event during this wait, so it gives up and returns false when the 2.5
        // seconds are over.
        EXPECT_FALSE(co_await ev.wait_for(seconds(2.5)));
        EXPECT_DOUBLE_EQ(elapsed_since(t0), 2.5);
        Task<void> setter = [](Event* ev) -> Task<void> {
            co_await sleep(1.0);
            ev->set();
        }(&ev);
        // The setter is created at 2.5 seconds and sleeps for 1, so the event is set at 3.5, ahead
        // of the limit at 7.5.
        EXPECT_TRUE(co_await wait_for(ev, seconds(5)));
        EXPECT_DOUBLE_EQ(elapsed_since(t0), 3.5);
        co_await setter;
    }());
}

TEST(SyncPrimitives, QueueIsFifoAndABoundedPutWaitsForRoom) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Queue<std::string> q(2);
        q.put_nowait("a");
        // Takes the second of the two places, so it ends without a reader; the next put_nowait
        // finds no room and throws.
        co_await q.put("b");
        EXPECT_THROW(q.put_nowait("x"), QueueFull);
        Task<void> third = [](Queue<std::string>* q) -> Task<void> { co_await q->put("c"); }(&q);
        co_await yield_now();
        EXPECT_FALSE(third.done());
        // Taking "a" frees one place, which lets the blocked put of "c" finish behind "b".
        EXPECT_EQ(co_await q.get(), "a");
        co_await third;
        EXPECT_EQ(q.drain(), (std::vector<std::string>{"b", "c"}));
        EXPECT_FALSE(q.get_nowait());
    }());
}

TEST(SyncPrimitives, AnItemIsNeverLostToACancelledGetter) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Queue<int> q;
        Task<int> first = [](Queue<int>* q) -> Task<int> { co_return co_await q->get(); }(&q);
        Task<int> second = [](Queue<int>* q) -> Task<int> { co_return co_await q->get(); }(&q);
        co_await yield_now();
        first.cancel();
        // No suspension lies between the cancel and this put, so the item arrives before the
        // cancelled getter has been awaited to its end. It has to pass to the second getter, which
        // would otherwise have nothing to return.
        q.put_nowait(1);
        EXPECT_THROW(co_await first, Cancelled);
        EXPECT_EQ(co_await second, 1);
    }());
}

TEST(SyncPrimitives, SemaphoreGrantsInOrderAndPassesPermitsOn) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Semaphore sem(1);
        std::vector<int> order;
        auto user = [](Semaphore* sem, std::vector<int>* order, int id) -> Task<void> {
            // The permit belongs to this local, so it goes back to the semaphore when the frame
            // ends, by a normal return or by an exception.
            auto permit = co_await sem->permit();
            order->push_back(id);
            co_await sleep(1.0);
        };
        Task<void> a = user(&sem, &order, 1);
        Task<void> b = user(&sem, &order, 2);
        Task<void> c = user(&sem, &order, 3);
        co_await yield_now();
        co_await yield_now();
        b.cancel();  // waiting: it must not consume a permit
        std::vector<TaskRef> all{a, b, c};
        co_await wait_all(all);
        // The first user holds the only permit for a second, the second leaves the line, and the
        // permit goes on to the third.
        EXPECT_EQ(order, (std::vector<int>{1, 3}));
        EXPECT_EQ(sem.value(), 1);
    }());
}

TEST(SyncPrimitives, WaitForAndWaitAllHonourTheirTimeOutsWithoutCancelling) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        auto t0 = now();
        Task<void> slow = as_task(sleep(10.0));
        Task<void> quick = as_task(sleep(1.0));
        std::vector<TaskRef> both{slow, quick};
        // At 5 seconds quick has ended (at 1) but slow has not (due at 10), so the wait returns
        // false and leaves slow running.
        EXPECT_FALSE(co_await wait_all(both, seconds(5)));
        EXPECT_DOUBLE_EQ(elapsed_since(t0), 5.0);
        EXPECT_TRUE(quick.done());
        EXPECT_FALSE(slow.done());
        // This limit counts from now, 5 + 6 = 11 seconds, so slow still ends in time at 10.
        EXPECT_TRUE(co_await wait_for(slow, seconds(6)));
        EXPECT_DOUBLE_EQ(elapsed_since(t0), 10.0);
        EXPECT_FALSE(slow.cancelled());
    }());
}

TEST(SyncPrimitives, WithTimeoutCancelsTheLateTask) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Task<int> late = []() -> Task<int> {
            co_await sleep(10.0);
            co_return 1;
        }();
        EXPECT_THROW(co_await with_timeout(late, seconds(2)), TimeoutError);
        EXPECT_TRUE(late.cancelled());
        EXPECT_EQ(co_await with_timeout([]() -> Task<int> { co_return 5; }(), seconds(1)), 5);
    }());
}

// Cancelling the task that runs with_timeout cancels the wrapped task and waits for its end.
TEST(SyncPrimitives, CancellingWithTimeoutCancelsAndAwaitsTheWrappedTask) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        bool unwound = false;
        Task<int> inner = [](bool* unwound) -> Task<int> {
            SetOnDestroy g{unwound};
            co_await sleep(100.0);
            co_return 1;
        }(&unwound);
        Task<int> outer = with_timeout(inner, seconds(10));
        co_await sleep(1.0);
        outer.cancel();
        auto t0 = now();
        EXPECT_THROW(co_await outer, Cancelled);
        EXPECT_TRUE(inner.cancelled());
        EXPECT_TRUE(unwound);
        // The 100-second sleep is cut short: the wrapped task unwinds without any virtual time
        // passing.
        EXPECT_EQ(now(), t0);
    }());
}

// The outer cancellation wins over a time-out that runs out while the wrapped task still cleans
// up, and over one that ran out before it.
TEST(SyncPrimitives, WithTimeoutTellsATimeOutFromACancellation) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        // Slow clean-up: 5 seconds after its cancellation.
        auto slow_to_end = []() -> Task<int> {
            try {
                co_await sleep(100.0);
            } catch (const Cancelled&) {
            }
            // This wait stands after the handler because co_await is not allowed inside a catch
            // block. The explicit throw then ends the task as cancelled, 5 seconds late.
            co_await sleep(5.0);
            throw Cancelled();
        };
        // Limit at 2 seconds, cancellation at 1, clean-up from 1 to 6: the limit falls within the
        // clean-up.
        Task<int> cancelled_first = with_timeout(slow_to_end(), seconds(2));
        co_await sleep(1.0);
        cancelled_first.cancel();  // the time-out runs out during the clean-up
        EXPECT_THROW(co_await cancelled_first, Cancelled);

        // Here the limit comes first: it passes at 2 seconds, clean-up lasts until 7, and the
        // cancellation arrives at 3.
        Task<int> timed_out_first = with_timeout(slow_to_end(), seconds(2));
        co_await sleep(3.0);
        timed_out_first.cancel();  // during the clean-up after the time-out
        EXPECT_THROW(co_await timed_out_first, Cancelled);

        Task<int> timed_out = with_timeout(slow_to_end(), seconds(2));
        auto t0 = now();
        EXPECT_THROW(co_await timed_out, TimeoutError);
        // 2 seconds to the limit plus 5 of clean-up: the time-out is only thrown once the wrapped
        // task has ended.
        EXPECT_DOUBLE_EQ(elapsed_since(t0), 7.0);
    }());
}

TEST(SyncPrimitives, SleepOrdersByDeadlineThenByCreation) {
    TestLoop loop;
    auto order = loop.run([]() -> Task<std::vector<int>> {
        std::vector<int> order;
        auto at = [](double s, int id, std::vector<int>* order) -> Task<void> {
            co_await sleep(s);
            order->push_back(id);
        };
        // A braced list is evaluated from left to right, so the creation order is certain. Tasks 1
        // and 3 share the 2-second deadline and must finish in that order, after 4 (at 0) and 2
        // (at 1).
        std::vector<TaskRef> all{at(2, 1, &order), at(1, 2, &order), at(2, 3, &order),
                                 at(0, 4, &order)};
        co_await wait_all(all);
        co_return order;
    }());
    EXPECT_EQ(order, (std::vector<int>{4, 2, 1, 3}));
}

}  // namespace
}  // namespace orvane::async
