/*
 * Checks lazy coroutines (Co) against tasks (Task). A Co runs inside the task that awaits it,
 * without a turn of the loop in between, and sees that task's context; it starts only when awaited
 * or wrapped by as_task. The tests build chains of nested Co calls and look at what crosses every
 * level: values, exceptions, cancellation and the stop of the loop. Frames are counted by a local
 * object whose destructor runs as each one unwinds.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/co.h"
#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"

namespace orvane::async {
namespace {

using testing::TestLoop;

// Not caught by a handler for std::exception, which is what the pass-through test relies on.
struct Mark : ControlFlow {
    int depth;
    explicit Mark(int d) : depth(d) {}
};

// depth lazy levels down to a value, none of them waiting.
Co<int> nested(int depth) {
    // nested(4) makes five frames: the last returns 0 and the four above add one each, so the
    // result equals the depth.
    if (depth == 0) co_return 0;
    int below = co_await nested(depth - 1);
    co_return below + 1;
}

// What a lazy coroutine at the bottom of the chain saw of the task running it.
struct Seen {
    TaskStateBase* task = nullptr;
    std::shared_ptr<const LogContext> log;
    std::shared_ptr<void> user;
};

Co<void> nested_look(int depth, Seen* seen) {
    if (depth > 0) {
        co_await nested_look(depth - 1, seen);
        co_return;
    }
    seen->task = current_task();
    seen->log = current_log_context();
    seen->user = current_user_context();
}

TEST(Co, AwaitingOneThatDoesNotWaitCompletesInTheSameTurnWithNothingInBetween) {
    TestLoop loop;
    for (int depth : {1, 4, 16}) {
        SCOPED_TRACE(depth);
        loop.run([](int depth) -> Task<void> {
            bool other_ran = false;
            // Ready to run from now on: it would run at the first suspension of this task.
            Task<void> other = [](bool* ran) -> Task<void> {
                *ran = true;
                co_return;
            }(&other_ran);
            // Had any level of the chain given the loop a turn, the waiting task would have run
            // and set other_ran before the check below.
            int v = co_await nested(depth);
            EXPECT_EQ(v, depth);
            Seen seen;
            co_await nested_look(depth, &seen);
            EXPECT_FALSE(other_ran);
            EXPECT_EQ(seen.task, current_task());
            EXPECT_EQ(seen.log, current_log_context());
            EXPECT_EQ(seen.user, current_user_context());
            co_await other;
            EXPECT_TRUE(other_ran);
        }(depth));
    }
    // The same awaited through Task, for contrast: the other task runs in between.
    loop.run([]() -> Task<void> {
        bool other_ran = false;
        Task<void> other = [](bool* ran) -> Task<void> {
            *ran = true;
            co_return;
        }(&other_ran);
        // The new task needs a turn of the loop to start, so this one suspends and the task
        // already in line goes first.
        co_await as_task(nested(4));
        EXPECT_TRUE(other_ran);
        co_await other;
    }());
}

TEST(Co, RunsInTheAwaitingTasksContext) {
    TestLoop loop;
    Seen seen;
    auto task = [](Seen* seen) -> Task<void> { co_await nested_look(3, seen); }(&seen);
    task.set_name("work-7");
    auto ctx = std::make_shared<LogContext>(LogContext{"acc", "a@example.com"});
    // The task has not started yet, so context set here is in place before its first line runs.
    task.state()->set_log_context(ctx);
    auto user = std::make_shared<int>(5);
    task.state()->set_user_context(user);
    // Taken before the task is moved into run, and used only to compare addresses, never followed.
    TaskStateBase* state = task.state().get();
    loop.run(std::move(task));
    EXPECT_EQ(seen.task, state);
    EXPECT_EQ(seen.log, ctx);
    EXPECT_EQ(seen.user, user);
}

// The leaf waits of the runtime, each reached through four lazy levels (the leaf's own included).
struct LeafWait {
    const char* name;
    std::function<Co<void>(Event*, Queue<int>*)> wait;
};

Co<void> wait_below(int depth, std::function<Co<void>(Event*, Queue<int>*)> wait, Event* ev,
                    Queue<int>* q, int* unwound) {
    // One per frame, so the final count tells how many levels were unwound: a call with depth 3
    // makes four.
    struct Count {
        int* n;
        ~Count() { ++*n; }
    } count{unwound};
    if (depth == 0) {
        co_await wait(ev, q);
    } else {
        co_await wait_below(depth - 1, wait, ev, q, unwound);
    }
    // Reached only if the wait returned; an exception passing through skips it.
    ADD_FAILURE() << "the wait ended normally";
}

TEST(Co, CancellingTheAwaitingTaskReachesAWaitInsideNestedLazyCoroutines) {
    TestLoop loop;
    // None of these can end on its own within the test: the event is never set, the queue is
    // empty, and the sleep is an hour long.
    std::vector<LeafWait> leaves = {
        {"sleep", [](Event*, Queue<int>*) -> Co<void> { co_await sleep(3600.0); }},
        {"event", [](Event* ev, Queue<int>*) -> Co<void> { co_await ev->wait(); }},
        {"queue", [](Event*, Queue<int>* q) -> Co<void> { co_await q->get(); }},
    };
    for (auto& leaf : leaves) {
        SCOPED_TRACE(leaf.name);
        loop.run([](LeafWait* leaf) -> Task<void> {
            Event ev;
            Queue<int> q;
            int unwound = 0;
            bool cancelled_seen = false;
            Task<void> t = [](LeafWait* leaf, Event* ev, Queue<int>* q, int* unwound,
                              bool* seen) -> Task<void> {
                try {
                    co_await wait_below(3, leaf->wait, ev, q, unwound);
                } catch (const Cancelled&) {
                    *seen = true;
                    // Without the rethrow the task would end normally and awaiting it would not
                    // throw Cancelled.
                    throw;
                }
            }(leaf, &ev, &q, &unwound, &cancelled_seen);
            // Gives the task turns to start and get down to its leaf wait. Cancelled before that,
            // it would have no nested frames to unwind.
            co_await yield_now();
            co_await yield_now();
            EXPECT_FALSE(t.done());
            auto t0 = now();
            t.cancel();
            EXPECT_THROW(co_await t, Cancelled);
            EXPECT_TRUE(cancelled_seen);
            EXPECT_EQ(unwound, 4);
            // The cancel costs no loop time: the hour of sleep is dropped, not waited out.
            EXPECT_EQ(now(), t0);
            // Nothing was lost: the queue still hands its items to others.
            q.put_nowait(3);
            // If the cancelled getter were still registered with the queue, this item could be
            // handed to it and lost.
            EXPECT_EQ(co_await q.get(), 3);
        }(&leaf));
    }
}

// Throws at the bottom of the chain, either during the first run down or, with after_a_wait, once
// the loop has resumed the innermost frame. The exception then has to climb through frames that
// were suspended.
Co<int> throw_at(int depth, bool after_a_wait, std::function<void()> thrower) {
    if (depth == 0) {
        if (after_a_wait) co_await sleep(1.0);
        thrower();
        co_return 0;
    }
    co_return co_await throw_at(depth - 1, after_a_wait, thrower);
}

TEST(Co, ExceptionsAndMarksPassThroughUnchanged) {
    TestLoop loop;
    for (bool after_a_wait : {false, true}) {
        SCOPED_TRACE(after_a_wait);
        loop.run([](bool after_a_wait) -> Task<void> {
            // (Named first: g++ 12 mishandles lambda temporaries inside a co_await expression.)
            std::function<void()> error = [] { throw std::runtime_error("disk full"); };
            std::function<void()> mark = [] { throw Mark(4); };
            std::function<void()> cancelled = [] { throw Cancelled(); };
            try {
                co_await throw_at(4, after_a_wait, error);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "disk full");
            }
            bool swallowed = false;
            // The inner handler stands for ordinary error handling in between. The mark must pass
            // it and reach the outer one with its depth intact.
            try {
                try {
                    co_await throw_at(4, after_a_wait, mark);
                } catch (const std::exception&) {
                    swallowed = true;
                }
                ADD_FAILURE() << "no mark";
            } catch (const Mark& m) {
                EXPECT_EQ(m.depth, 4);
            }
            EXPECT_FALSE(swallowed);
            // A Cancelled thrown by code (not delivered by the loop) passes like the others.
            bool got_cancelled = false;
            try {
                co_await throw_at(2, after_a_wait, cancelled);
            } catch (const Cancelled&) {
                got_cancelled = true;
            }
            EXPECT_TRUE(got_cancelled);
        }(after_a_wait));
    }
    // And out of the task, to the thread that ran it.
    std::function<void()> mark = [] { throw Mark(3); };
    // Here the exception crosses three borders: the lazy chain, the task around it, and the loop
    // thread to the caller of run.
    EXPECT_THROW(loop.run(as_task(throw_at(3, true, mark))), Mark);
}

TEST(Co, ALazyCoroutineCanRunAsATask) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        Event ev;
        std::vector<std::string> order;
        auto lazy = [](Event* ev, std::vector<std::string>* order) -> Co<int> {
            order->push_back("lazy started");
            co_await ev->wait();
            co_return 7;
        };
        // The call only creates the frame. That is why "made" comes before "lazy started" in the
        // expected order.
        Co<int> made = lazy(&ev, &order);
        order.push_back("made");
        Task<int> t = as_task(std::move(made));
        TaskRef ref = spawn(t, "lazy");
        // Lets the task start and block on the event; without this turn "set" would be recorded
        // before "lazy started".
        co_await yield_now();
        order.push_back("set");
        ev.set();
        EXPECT_EQ(co_await t, 7);
        EXPECT_EQ(order, (std::vector<std::string>{"made", "lazy started", "set"}));
        EXPECT_EQ(ref.name(), "lazy");
    }());
}

// A lazy coroutine that is never awaited never runs, and its frame goes with it.
TEST(Co, OneNeverAwaitedNeverRuns) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        bool ran = false;
        {
            // The coroutine object dies at the end of this block without being awaited. The flag
            // lives outside it, and the turn given to the loop afterwards would show a body that
            // had been scheduled by mistake.
            Co<void> never = [](bool* ran) -> Co<void> {
                *ran = true;
                co_return;
            }(&ran);
        }
        co_await yield_now();
        EXPECT_FALSE(ran);
    }());
}

// Stopping the loop under a task suspended deep inside lazy coroutines unwinds the whole chain.
TEST(Co, StoppingTheLoopUnderANestedWaitUnwindsEveryFrame) {
    // Shared, because it is read after the loop is gone and the task needs it until its last frame
    // ends; the nested frames get just the raw pointer.
    auto unwound = std::make_shared<int>(0);
    {
        TestLoop loop;
        loop.call([unwound] {
            // The temporary event lives in the suspended frame for as long as the wait does.
            // Nobody else can reach it to set it, so only the stop ends this wait.
            std::function<Co<void>(Event*, Queue<int>*)> forever =
                [](Event*, Queue<int>*) -> Co<void> { co_await Event().wait(); };
            spawn([](std::function<Co<void>(Event*, Queue<int>*)> wait,
                     std::shared_ptr<int> unwound) -> Task<void> {
                co_await wait_below(2, wait, nullptr, nullptr, unwound.get());
            }(forever, unwound));
        });
    }
    // Depth 2 makes three frames, for levels 2, 1 and 0.
    EXPECT_EQ(*unwound, 3);
}

}  // namespace
}  // namespace orvane::async
