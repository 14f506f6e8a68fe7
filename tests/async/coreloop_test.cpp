/*
 * Checks the core loop as seen from other threads and from its own tasks: handing work over,
 * stopping, cancelling, worker jobs, reports of forgotten failures, and log context. Most tests
 * own a TestLoop, whose scope bounds the life of the loop; only one loop may exist at a time. Work
 * enters through send, run, call or a managed function, and results come back through futures that
 * must not be waited for on the loop thread. Time inside the loop is virtual, so long sleeps cost
 * little, while work on other threads takes real time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "utils/log.h"

namespace orvane::async {
namespace {

using testing::TestLoop;

Task<int> fail_after(double delay) {
    co_await sleep(delay);
    throw std::runtime_error("late failure");
}

TEST(CoreLoop, SendsBeforeStartRunInOrderOnceTheLoopStarts) {
    // Shared with the tasks, since the first five are sent before there is a loop to run them.
    auto order = std::make_shared<std::vector<int>>();
    auto record = [](std::shared_ptr<std::vector<int>> order, int i) -> Task<void> {
        order->push_back(i);
        co_return;
    };
    for (int i = 0; i < 5; ++i) send(record(order, i));
    TestLoop loop;
    send(record(order, 5));
    // A hand-off made after the sends cannot overtake them.
    loop.run([]() -> Task<void> { co_await yield_now(); }());
    // Blocks until the loop has run this call.
    loop.call([] {});
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(CoreLoop, RunCallAndIsInside) {
    EXPECT_FALSE(is_inside());
    TestLoop loop;
    // Owning a running loop does not put this thread on it; only code run by the loop is inside.
    EXPECT_FALSE(is_inside());
    EXPECT_TRUE(loop.call([] { return is_inside(); }));
    EXPECT_EQ(loop.call([] { return std::string("on loop"); }), "on loop");
    // The call itself does not throw: the error is kept in the future and comes out of get.
    auto f = call([] { throw std::logic_error("bad"); });
    EXPECT_THROW(f.get(), std::logic_error);
}

TEST(CoreLoop, SecondLoopIsRefused) {
    TestLoop loop;
    try {
        start();
        FAIL() << "a second loop started";
    } catch (const AsyncError& e) {
        EXPECT_STREQ(e.what(), "coreloop has already been set");
    }
    EXPECT_THROW(init(), AsyncError);
    EXPECT_EQ(loop.call([] { return 1; }), 1);  // the first one still runs
}

TEST(CoreLoop, StopWithNoLoopReturnsAtOnceAndRunFailsAtOnce) {
    stop();
    // Unlike send, which keeps its task until a loop starts, these throw straight away and do not
    // return a future that nothing would complete.
    EXPECT_THROW(run([]() -> Task<int> { co_return 1; }()), LoopNotRunning);
    EXPECT_THROW(call([] {}), LoopNotRunning);
}

TEST(CoreLoop, StopCancelsEveryTaskAndReturnsOnlyAfterAllEnded) {
    auto unwound = std::make_shared<std::atomic<int>>(0);
    ThreadFuture<int> pending;
    {
        TestLoop loop;
        struct Count {
            std::shared_ptr<std::atomic<int>> n;
            ~Count() { ++*n; }
        };
        // Handed over from outside, this task counts as one; the three spawned below bring the
        // total to 4.
        pending = run([](std::shared_ptr<std::atomic<int>> n) -> Task<int> {
            Count c{n};
            Event never;
            co_await never.wait();
            co_return 1;
        }(unwound));
        loop.call([unwound] {
            for (int i = 0; i < 3; ++i) {
                spawn([](std::shared_ptr<std::atomic<int>> n) -> Task<void> {
                    Count c{n};
                    // Clean-up that tries to wait again is not allowed to hold the stop up.
                    try {
                        co_await sleep(1e6);
                    } catch (const Cancelled&) {
                    }
                    // The first Cancelled was swallowed, so the task waits again. The count of 4
                    // after the stop shows that this frame was unwound all the same.
                    co_await sleep(1e6);
                }(unwound));
            }
        });
        loop.stop();
        EXPECT_EQ(unwound->load(), 4);
        // The future of a task ended by the stop reports Cancelled, so its holder is not left
        // blocked.
        EXPECT_THROW(pending.get(), Cancelled);
        EXPECT_THROW(run([]() -> Task<int> { co_return 1; }()), LoopNotRunning);
    }
}

TEST(CoreLoop, StopAndThreadFutureOnTheLoopThreadThrowInsteadOfDeadlocking) {
    TestLoop loop;
    auto threw = loop.call([] {
        int n = 0;
        try {
            // Here stop would wait for the end of the very thread it is called on.
            stop();
        } catch (const AsyncError&) {
            ++n;
        }
        auto f = run([]() -> Task<int> { co_return 1; }());
        try {
            // The task can run only on this thread, so blocking here would keep its result from
            // ever coming.
            f.get();
        } catch (const AsyncError&) {
            ++n;
        }
        return n;
    });
    EXPECT_EQ(threw, 2);
}

TEST(CoreLoop, ThreadFutureCancelCancelsTheTask) {
    TestLoop loop;
    auto f = run([]() -> Task<int> {
        // Nobody can set this temporary event, so the cancel is the only way out.
        co_await Event().wait();
        co_return 1;
    }());
    EXPECT_FALSE(f.wait_for(std::chrono::milliseconds(1)));
    EXPECT_TRUE(f.cancel());
    EXPECT_THROW(f.get(), Cancelled);
}

// The loop is busy when the task is handed over, so the cancel comes before the loop has taken
// the task in: it must still reach the task.
TEST(CoreLoop, ThreadFutureCancelBeforeTheLoopTookTheTaskIsNotLost) {
    TestLoop loop;
    std::promise<void> release;
    // Keeps the loop thread blocked in a plain wait until the promise is set, so the task sent
    // next stays in line, not yet taken in.
    auto busy = call([gate = release.get_future().share()] { gate.wait(); });
    auto f = run([]() -> Task<int> {
        co_await Event().wait();
        co_return 1;
    }());
    EXPECT_TRUE(f.cancel());
    release.set_value();
    busy.get();
    // A lost cancel fails here after 30 s; going straight to get would hang the test.
    ASSERT_TRUE(f.wait_for(std::chrono::seconds(30)));
    EXPECT_THROW(f.get(), Cancelled);
}

TEST(CoreLoop, ExecRunsOnAWorkerAndHandsBackItsResultOrError) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        auto loop_thread = std::this_thread::get_id();
        auto worker = co_await exec([] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, loop_thread);
        // After the worker is done the coroutine goes on back on the loop thread.
        EXPECT_TRUE(is_inside());
        // A job owns what it captures. (Named first: g++ 12 destroys a capturing lambda made
        // inside a co_await expression twice.)
        auto job = [p = std::make_unique<int>(5)] { return *p * 2; };
        int v = co_await exec(std::move(job));
        EXPECT_EQ(v, 10);
        EXPECT_THROW(co_await exec([]() -> int { throw std::runtime_error("disk"); }),
                     std::runtime_error);
        // Many at once: the pool grows, at most to its cap.
        std::vector<Task<int>> jobs;
        for (int i = 0; i < 100; ++i) jobs.push_back(exec([i] { return i; }));
        int sum = 0;
        // Awaited in the order they were made, whatever order the workers finish in; 0 to 99 add
        // up to 4950.
        for (auto& j : jobs) sum += co_await j;
        EXPECT_EQ(sum, 4950);
    }());
}

TEST(CoreLoop, UnretrievedFailureIsReportedOnceAfterThreeSeconds) {
    TestLoop loop;
    loop.run([&loop]() -> Task<void> {
        // Both tasks fail at 1.0 s. Only this one is left alone, so its report is due at 4.0 s.
        TaskRef failed = spawn(fail_after(1.0), "doomed");
        Task<int> awaited = fail_after(1.0);
        co_await sleep(1.5);
        // Asking whether it is done does not count as retrieving the error.
        EXPECT_TRUE(failed.done());
        EXPECT_THROW(co_await awaited, std::runtime_error);  // retrieved in time: no report
        co_await sleep(2.4);  // 3.9 s: 2.9 s after the failure
        EXPECT_TRUE(loop.reports().empty());
        // Now at 4.1 s, just past the due time.
        co_await sleep(0.2);
        EXPECT_EQ(loop.reports().size(), 1u);
        // Leaves ample time for a second report, which the count after the run would show.
        co_await sleep(100.0);
    }());
    auto reports = loop.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Task exception was never retrieved after 3.0 seconds");
    EXPECT_EQ(reports[0].task_name, "doomed");
    // The reported place lies in this test's own file, not in the runtime.
    EXPECT_NE(std::string(reports[0].where.file_name()).find("coreloop_test.cpp"), std::string::npos);
    EXPECT_THROW(std::rethrow_exception(reports[0].error), std::runtime_error);
}

TEST(CoreLoop, UnretrievedWorkerFailureIsReportedAsAFuture) {
    TestLoop loop;
    loop.run([]() -> Task<void> {
        spawn(exec([] { throw std::runtime_error("worker"); }));
        co_await sleep(10.0);
    }());
    auto reports = loop.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Future exception was never retrieved after 3.0 seconds");
}

TEST(CoreLoop, SentTaskFailureIsReported) {
    TestLoop loop;
    send([]() -> Task<void> {
        throw std::runtime_error("sent");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
        // lambda at once, before send got a task.
        co_return;
    }());
    // Carries the clock past the three seconds after which a failure is reported.
    loop.run(sleep(5.0));
    EXPECT_EQ(loop.reports().size(), 1u);
}

TEST(CoreLoop, VirtualClockJumpsOverLongWaits) {
    TestLoop loop;
    auto real_start = std::chrono::steady_clock::now();
    double elapsed = loop.run([]() -> Task<double> {
        auto t0 = now();
        co_await sleep(42.0);
        co_await sleep(3600.0);
        co_return to_seconds(now() - t0);
    }());
    EXPECT_DOUBLE_EQ(elapsed, 3642.0);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(10));
}

TEST(CoreLoop, LogRecordsCarryTheTaskAndItsAccount) {
    // The sink is called from the loop thread and from a worker, so the list needs a lock.
    std::mutex m;
    std::vector<log::Record> records;
    int sink = log::add_sink([&](const log::Record& r) {
        std::lock_guard l(m);
        records.push_back(r);
    });
    log::set_stderr(false);
    {
        // The loop ends with this block, before the sink is removed, and the sink is removed
        // before the locals it refers to go away.
        TestLoop loop;
        loop.run([]() -> Task<void> {
            Task<void> t = []() -> Task<void> {
                log::info("in task");
                // The job runs on another thread, yet its record must carry the name and account
                // of the task that started it.
                co_await exec([] { log::info("in worker"); });
            }();
            t.set_name("Syncer.work");
            t.state()->set_log_context(std::make_shared<LogContext>(LogContext{"42", "u@x.org"}));
            co_await t;
        }());
    }
    log::remove_sink(sink);
    log::set_stderr(true);
    std::lock_guard l(m);
    int seen = 0;
    for (auto& r : records) {
        // Other records may come in from the runtime; only the two written above are checked.
        if (r.message != "in task" && r.message != "in worker") continue;
        ++seen;
        EXPECT_EQ(r.task_name, "Syncer.work");
        EXPECT_EQ(r.account_id, "42");
        EXPECT_EQ(r.email, "u@x.org");
        EXPECT_EQ(r.thread_name, r.message == "in task" ? "CoreLoopThread" : "CoreWorker-1");
    }
    EXPECT_EQ(seen, 2);
}

TEST(CoreLoop, ManageHasThreeExplicitEntryPoints) {
    TestLoop loop;
    auto gate = std::make_shared<Event>();
    auto wait_gate = manage([](std::shared_ptr<Event> g, int v) -> Task<int> {
        co_await g->wait();
        co_return v;
    });
    // On the loop: the coroutine itself.
    EXPECT_EQ(loop.run([](auto f) -> Task<int> {
        auto open = std::make_shared<Event>();
        open->set();
        co_return co_await f(open, 7);
    }(wait_gate)),
              7);
    // From another thread inside auto_result: a timeout, the coroutine goes on.
    {
        auto guard = auto_result(0.05);
        // The gate is still shut, so the blocking call gives up after 0.05 s.
        EXPECT_THROW(wait_gate.call_sync(gate, 1), TimeoutError);
    }
    auto later = wait_gate.submit(gate, 2);
    // submit does not block: it hands back a future while the coroutine waits at the gate.
    EXPECT_FALSE(later.ready());
    loop.call([gate] { gate->set(); });
    EXPECT_EQ(later.get(), 2);
    EXPECT_EQ(wait_gate.call_sync(gate, 3), 3);
    // A blocking call on the loop thread would hold up the loop that has to run it, so it is
    // refused even with the gate open.
    EXPECT_THROW(loop.call([&] { return wait_gate.call_sync(gate, 4); }), AsyncError);
}

TEST(CoreLoop, AutoResultBlocksNestAndRestore) {
    EXPECT_FALSE(detail::auto_deadline());
    {
        auto outer = auto_result();
        // Kept to check that the same deadline comes back after the inner block, not one counted
        // afresh.
        auto d1 = *detail::auto_deadline();
        {
            auto inner = auto_result(1.0);
            // One second from now must lie before the outer default deadline.
            EXPECT_LT(*detail::auto_deadline(), d1);
        }
        EXPECT_EQ(*detail::auto_deadline(), d1);
    }
    EXPECT_FALSE(detail::auto_deadline());
}

// The virtual clock never jumps while work outside the loop is in flight: a time-out on the
// virtual clock does not fire because a worker or a writer takes 200 ms of real time.
TEST(CoreLoop, VirtualClockWaitsForWorkInFlightOutsideTheLoop) {
    TestLoop loop;
    struct Case {
        const char* name;
        std::function<Task<void>(int rfd, int wfd)> work;
    };
    std::vector<Case> cases = {
        {"exec job",
         [](int, int) -> Task<void> {
             co_await exec([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
         }},
        {"descriptor wait",
         [](int rfd, int wfd) -> Task<void> {
             std::thread writer([wfd] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 EXPECT_EQ(::write(wfd, "x", 1), 1);
             });
             co_await wait_readable(rfd);
             writer.join();
             char c = 0;
             EXPECT_EQ(::read(rfd, &c, 1), 1);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        auto [virtual_s, real_s] = loop.run([](Case* c, int rfd, int wfd) -> Task<std::pair<double, double>> {
            auto v0 = now();
            auto r0 = std::chrono::steady_clock::now();
            // A timer of the virtual clock is pending all along.
            Task<void> ticker = as_task(sleep(0.5));
            co_await with_timeout(c->work(rfd, wfd), seconds(1.0));
            co_await ticker;
            co_return std::pair{to_seconds(now() - v0),
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count()};
        }(&c, fds[0], fds[1]));
        // Only the ticker moved the virtual clock, though the work took at least 0.2 s of real
        // time.
        EXPECT_DOUBLE_EQ(virtual_s, 0.5);
        EXPECT_GE(real_s, 0.2);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

TEST(CoreLoop, WaitReadableWakesWhenDataArrives) {
    TestLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Declared outside the coroutine, so it can be joined once the run is over.
    std::thread writer;
    loop.run([](int rfd, int wfd, std::thread* writer) -> Task<void> {
        *writer = std::thread([wfd] { EXPECT_EQ(::write(wfd, "x", 1), 1); });
        // The byte may be written before or after this wait begins; the wait must end in both
        // cases.
        co_await wait_readable(rfd);
        char c = 0;
        EXPECT_EQ(::read(rfd, &c, 1), 1);
        EXPECT_EQ(c, 'x');
        // The pipe is empty again after the read, so it has room and this does not block.
        co_await wait_writable(wfd);
    }(fds[0], fds[1], &writer));
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace orvane::async
