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
        if (clock_) {
            // Ended on the loop thread before the result is handed back, so a held clock
            // cannot slip forward between the end of this run and the next line of the test.
            clock_->run_begin();
            task.state()->add_done_callback([c = clock_] { c->run_end(); });
        }
        return async::run(std::move(task)).get();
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
    std::shared_ptr<VirtualClock> clock_;
    struct Reports {
        mutable std::mutex mutex;
        std::vector<ExceptionReport> items;
    };
    std::shared_ptr<Reports> reports_;
};

}  // namespace orvane::async::testing
