/*
 * Pins down how a Task starts, hands on its result or exception, and is cancelled. A task body
 * first runs on a turn after its creation, which leaves a gap in which the creator can cancel it
 * or set its name and log context. Cancellation surfaces as a Cancelled exception at an await, so
 * the frame unwinds like any other and destructors in it run. The tests watch this through flags
 * and vectors in the outer coroutine, passed in by pointer, and await the tasks before reading
 * them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/task.h"
#include "async/testing.h"

namespace orvane::async {
namespace {

using testing::TestLoop;

Task<int> add_one(int x) { co_return x + 1; }

Task<int> fail_with(std::string message) {
    throw std::runtime_error(message);
    // Never reached, but a co_return is what makes this function a coroutine. Without one, the
    // exception would leave the call itself instead of being kept in the task.
    co_return 0;
}

TEST(Task, StartsOnTheNextTurnAndReturnsItsResult) {
    TestLoop loop;
    auto order = loop.run([]() -> Task<std::vector<std::string>> {
        std::vector<std::string> order;
        auto body = [](std::vector<std::string>* order) -> Task<int> {
            order->push_back("body");
            co_return 41;
        };
        Task<int> t = body(&order);
        order.push_back("after creation");
        // The body gets its turn during this await, which is why "after creation" comes before
        // "body" in the result.
        int v = co_await t;
        order.push_back(std::to_string(v + 1));
        co_return order;
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"after creation", "body", "42"}));
}

TEST(Task, ManyAwaitersShareOneResultAndOneException) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Task<int> shared = add_one(1);
        // Taking the Task by value copies the handle, not the work: both waiters await the same
        // add_one(1), and 2 + 2 gives the 4 below.
        auto waiter = [](Task<int> t) -> Task<int> { co_return co_await t; };
        Task<int> a = waiter(shared);
        Task<int> b = waiter(shared);
        EXPECT_EQ(co_await a + co_await b, 4);
        EXPECT_EQ(co_await shared, 2);

        Task<int> failing = fail_with("nope");
        // Two rounds, because the stored exception must be thrown again for a later await and not
        // be used up by the first.
        for (int i = 0; i < 2; ++i) {
            try {
                co_await failing;
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "nope");
            }
        }
    }());
    // An exception that reached an awaiter counts as handled, so the loop has nothing to report.
    EXPECT_TRUE(loop.reports().empty());
}

TEST(Task, ExceptionReachesTheThreadThatRanIt) {
    TestLoop loop;
    EXPECT_THROW(loop.run(fail_with("x")), std::runtime_error);
    // The same loop must still run new work after a task that failed.
    EXPECT_EQ(loop.run(add_one(6)), 7);
}

TEST(Task, CancelledBeforeItsFirstTurnNeverRunsItsBody) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        bool ran = false;
        auto body = [](bool* ran) -> Task<void> {
            *ran = true;
            co_return;
        };
        Task<void> t = body(&ran);
        EXPECT_TRUE(t.cancel());
        EXPECT_THROW(co_await t, Cancelled);
        EXPECT_TRUE(t.cancelled());
        EXPECT_FALSE(ran);
        EXPECT_FALSE(t.cancel());  // already ended
    }());
}

// Sets a flag when destroyed: proves the frame of a cancelled task unwound.
struct Guard {
    bool* flag;
    ~Guard() { *flag = true; }
};

// One way of being blocked, with a name that SCOPED_TRACE prints when its round of the test fails.
struct Blocker {
    std::string name;
    // Builds the blocked task, given the objects it may block on.
    std::function<Task<void>(bool* destroyed)> make;
};

// Holds things that cannot be had, so a wait on them stays pending: an event nobody sets, an empty
// queue, a full one, a semaphore without permits and a pipe nobody writes to. Tasks keep
// references into it, so it has to outlive them.
struct Fixture {
    Event event;
    Queue<int> queue;
    Queue<int> full{1};
    Semaphore semaphore{0};
    int pipe_fds[2] = {-1, -1};
    Fixture() {
        // Takes the only place, so that a later put has to wait.
        full.put_nowait(0);
        EXPECT_EQ(::pipe(pipe_fds), 0);
    }
    ~Fixture() {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
    }
};

// Takes the function by value, which keeps it in this frame for as long as the wait runs. The
// coroutine it starts reads its captures from that function object, so the object must not die
// first.
Task<void> blocked_on(std::function<Task<void>()> wait, bool* destroyed) {
    Guard g{destroyed};
    co_await wait();
    ADD_FAILURE() << "the wait ended normally";
}

std::vector<Blocker> blockers(Fixture& f) {
    auto mk = [](std::string name, std::function<Task<void>()> wait) {
        // Captures wait by value because the returned list outlives this call.
        return Blocker{name, [wait](bool* d) { return blocked_on(wait, d); }};
    };
    return {
        mk("sleep", []() -> Task<void> { co_await sleep(3600.0); }),
        mk("event", [&f]() -> Task<void> { co_await f.event.wait(); }),
        mk("event with time-out", [&f]() -> Task<void> { co_await f.event.wait_for(seconds(60)); }),
        mk("queue get", [&f]() -> Task<void> { co_await f.queue.get(); }),
        mk("queue put", [&f]() -> Task<void> { co_await f.full.put(1); }),
        mk("semaphore", [&f]() -> Task<void> { co_await f.semaphore.acquire(); }),
        mk("child task", [&f]() -> Task<void> {
            co_await [](Event* e) -> Task<void> { co_await e->wait(); }(&f.event);
        }),
        mk("wait_for", [&f]() -> Task<void> {
            co_await wait_for(f.event, seconds(60));
        }),
        mk("exec", []() -> Task<void> {
            // usleep spends real time, not virtual time; 20 ms keep the call busy beyond the two
            // yields of the test.
            co_await exec([] { ::usleep(20000); });
        }),
        mk("readable", [&f]() -> Task<void> { co_await wait_readable(f.pipe_fds[0]); }),
        mk("yield", []() -> Task<void> {
            // This task is ready again after each yield and never truly blocks, so only a
            // cancellation delivered at a yield can end the loop.
            for (;;) co_await yield_now();
        }),
    };
}

TEST(Task, CancellingATaskBlockedOnAnyAwaitableEndsItAsCancelledAndUnwindsIt) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Fixture f;
        for (auto& b : blockers(f)) {
            SCOPED_TRACE(b.name);
            bool destroyed = false;
            Task<void> t = b.make(&destroyed);
            // blocked_on awaits a second task made by wait(), and each starts a turn after its
            // creation, so one yield would not bring the inner one to its wait.
            co_await yield_now();
            co_await yield_now();
            EXPECT_FALSE(t.done());
            EXPECT_TRUE(t.cancel());
            // The limit turns a task that ignores its cancellation into a failed check instead of
            // a test that hangs.
            bool ended = co_await wait_for(t, seconds(1));
            EXPECT_TRUE(ended);
            EXPECT_TRUE(t.cancelled());
            EXPECT_TRUE(destroyed);
        }
        // Nothing was lost on the way: the queue and the semaphore still work for others.
        f.queue.put_nowait(5);
        // The cancelled getter must have left the line, or it could have taken the 5.
        EXPECT_EQ(co_await f.queue.get(), 5);
        f.semaphore.release();
        EXPECT_TRUE(f.semaphore.try_acquire());
        // Still the one item from the Fixture constructor: the cancelled put added nothing.
        EXPECT_EQ(f.full.size(), 1u);
    }());
}

TEST(Task, CancellationIsNotAStdException) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        bool swallowed = false;
        auto body = [](bool* swallowed) -> Task<void> {
            try {
                co_await sleep(10.0);
            } catch (const std::exception&) {
                *swallowed = true;
            }
            // Reached only if the handler above caught the cancellation; a correct run leaves the
            // body at the first sleep.
            co_await sleep(10.0);
        };
        Task<void> t = body(&swallowed);
        co_await yield_now();
        t.cancel();
        EXPECT_THROW(co_await t, Cancelled);
        EXPECT_FALSE(swallowed);
    }());
}

TEST(Task, CancellingTheAwaiterCancelsTheAwaitedTaskAndWaitsForIt) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        bool child_unwound = false;
        Task<void> child = [](bool* unwound) -> Task<void> {
            Guard g{unwound};
            co_await sleep(100.0);
        }(&child_unwound);
        // The parent holds its own copy of the handle, so the test can still ask child how it
        // ended.
        Task<void> parent = [](Task<void> c) -> Task<void> { co_await c; }(child);
        co_await yield_now();
        parent.cancel();
        EXPECT_THROW(co_await parent, Cancelled);
        EXPECT_TRUE(child.cancelled());
        EXPECT_TRUE(child_unwound);
    }());
}

TEST(Task, CancelWhileReadyIsDeliveredAtTheNextSuspension) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Queue<int> q;
        std::vector<int> got;
        Task<void> t = [](Queue<int>* q, std::vector<int>* got) -> Task<void> {
            got->push_back(co_await q->get());
            co_await sleep(1.0);
            got->push_back(-1);
        }(&q, &got);
        co_await yield_now();
        q.put_nowait(7);  // wakes t: the item is its own now
        t.cancel();
        EXPECT_THROW(co_await t, Cancelled);
        // The 7 was already handed over, so get() returns it and it is recorded. The cancellation
        // then strikes at the sleep, before -1 is added.
        EXPECT_EQ(got, std::vector<int>{7});
    }());
}

// The parent is woken (ready to run), then cancelled before its turn: its next await of a child
// is refused. The child it already started must not be left behind: it is cancelled, and its
// clean-up has run by the time the parent sees Cancelled.
TEST(Task, AnAwaitRefusedByCancellationCancelsAndAwaitsTheStartedChild) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Queue<int> q;
        bool child_unwound = false;
        bool unwound_when_parent_resumed = false;
        bool child_done_when_parent_resumed = false;
        // Declared out here and filled in by the parent, so that the test can examine the child
        // after the parent has ended.
        Task<void> child;
        Task<void> parent = [](Queue<int>* q, bool* unwound, bool* seen_unwound, bool* seen_done,
                               Task<void>* child) -> Task<void> {
            *child = [](bool* unwound) -> Task<void> {
                Guard g{unwound};
                co_await sleep(100.0);
            }(unwound);
            co_await q->get();
            try {
                co_await *child;
            } catch (const Cancelled&) {
                *seen_unwound = *unwound;
                *seen_done = child->done();
                // Passes the cancellation on; swallowing it would let the parent end normally, and
                // the await below expects Cancelled.
                throw;
            }
        }(&q, &child_unwound, &unwound_when_parent_resumed, &child_done_when_parent_resumed, &child);
        co_await yield_now();
        co_await yield_now();  // the child now sleeps, the parent waits on the queue
        q.put_nowait(1);       // the parent is ready to run...
        parent.cancel();       // ...and cancelled before its turn
        EXPECT_THROW(co_await parent, Cancelled);
        EXPECT_TRUE(child_done_when_parent_resumed);
        EXPECT_TRUE(unwound_when_parent_resumed);
        EXPECT_TRUE(child.cancelled());
        auto t0 = now();
        co_await sleep(0.0);
        EXPECT_EQ(now(), t0);  // nothing was left sleeping on the virtual clock
    }());
}

// The same with a child created right at the refused await: it ends cancelled without running.
TEST(Task, AChildCreatedAtARefusedAwaitNeverRuns) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Queue<int> q;
        bool ran = false;
        Task<void> parent = [](Queue<int>* q, bool* ran) -> Task<void> {
            co_await q->get();
            // The child task is created while the parent's cancellation is already pending, so
            // this await is refused before the child has had a turn.
            co_await [](bool* ran) -> Task<void> {
                *ran = true;
                co_await sleep(100.0);
            }(ran);
        }(&q, &ran);
        co_await yield_now();
        q.put_nowait(1);
        parent.cancel();
        EXPECT_THROW(co_await parent, Cancelled);
        // Goes past the child's 100-second sleep, giving a child left behind ample time to show
        // that it ran.
        co_await sleep(200.0);
        EXPECT_FALSE(ran);
    }());
}

TEST(Task, ChildTasksInheritNameAndLogContext) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Task<std::string> outer = []() -> Task<std::string> {
            auto inner = []() -> Task<std::string> {
                auto ctx = current_log_context();
                // Evaluated inside the inner task, so it reports what that task inherited and not
                // what was set on it directly.
                co_return current_task()->name() + "/" + (ctx ? ctx->email : "none");
            };
            co_return co_await inner();
        }();
        // Name and context are set after creation but before the first turn, as nothing has
        // suspended yet. The inner task is created later, inside the body, and so picks both up.
        outer.set_name("work-1");
        outer.state()->set_log_context(
            std::make_shared<LogContext>(LogContext{"acc1", "a@example.com"}));
        EXPECT_EQ(co_await outer, "work-1/a@example.com");
    }());
}

}  // namespace
}  // namespace orvane::async
