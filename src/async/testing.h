#pragma once
// For tests of any module: a core loop on the virtual clock, started by the constructor and
// stopped by the destructor, and a way to run a coroutine to completion from the test thread.
//
//   orvane::async::testing::TestLoop loop;
//   int n = loop.run(count_files(dir));           // result, or the coroutine's exception
//   loop.run([&]() -> Task<void> { co_await sleep(42.0); }());   // takes microseconds
//   EXPECT_EQ(loop.reports().size(), 1u);        // unretrieved-exception reports so far

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/clock.h"
#include "async/coreloop.h"
#include "async/task.h"

namespace orvane::async::testing {

class TestLoop {
public:
    // A virtual clock unless real_clock is true. Throws when a loop is already running.
    explicit TestLoop(bool real_clock = false);
    TestLoop(const TestLoop&) = delete;
    TestLoop& operator=(const TestLoop&) = delete;
    ~TestLoop();

    // Runs the coroutine on the loop and waits for its result (rethrows its exception).
    template <class T>
    T run(Task<T> task) {
        if (!clock_) return async::run(std::move(task)).get();
        return async::run(counted(std::move(task), clock_)).get();
    }
    template <class T>
    T run(Co<T> co) {
        return run(as_task(std::move(co)));
    }
    // Runs a callable on the loop and waits for its result.
    template <class F>
    auto call(F fn) {
        return async::call(std::move(fn)).get();
    }

    // The virtual clock stands still between runs: time passes only inside run(), never while
    // the test thread is between two calls. A test whose loop is driven by another party (a
    // client on a socket, a worker) lets it run freely instead.
    void let_clock_run_freely() {
        if (clock_) clock_->hold_between_runs(false);
    }

    // The virtual clock (null on the real clock). Read and advance it on the loop thread only.
    VirtualClock* clock() const { return clock_.get(); }

    // The reports of exceptions nobody retrieved, in order.
    std::vector<ExceptionReport> reports() const;

    // Stops the loop now (the destructor does it otherwise).
    void stop();

private:
    // A run counts on the loop thread, from the moment it starts to the moment it ends, before
    // its result is handed back: counted any earlier (on the test thread, before the hand-off)
    // an idle loop could jump the held clock through every timer before the run had begun.
    template <class T>
    static Task<T> counted(Task<T> task, std::shared_ptr<VirtualClock> clock) {
        clock->run_begin();
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                clock->run_end();
                co_return;
            } else {
                T value = co_await task;
                clock->run_end();
                co_return std::move(value);
            }
        } catch (...) {
            clock->run_end();
            throw;
        }
    }

    std::shared_ptr<VirtualClock> clock_;
    struct Reports {
        mutable std::mutex mutex;
        std::vector<ExceptionReport> items;
    };
    std::shared_ptr<Reports> reports_;
};

}  // namespace orvane::async::testing
