#pragma once
// Backoff: the growing pause between retries (work retries, change-feed polling).
//
// The first wait lasts inc_ratio seconds, each wait multiplies the next by inc_ratio up to
// max_wait_time: with a cap of 42 the waits are 2, 4, 8, 16, 32, 42, 42, ... interrupt() ends a
// wait in progress (then the next one lasts inc_ratio squared: the interrupted wait still grows
// the time after reset() shrank it) or, with nobody waiting, makes the next wait return at once.
// Loop thread only; the Backoff must outlive a wait in progress.

#include "async/co.h"
#include "async/task.h"

namespace orvane::async {

class Backoff {
public:
    explicit Backoff(double max_wait_time, double inc_ratio = 2.0);

    bool is_waiting() const;
    // The next wait() will sleep.
    bool will_wait() const { return wait_time_ > 0; }
    double wait_time() const { return wait_time_; }

    // Sleeps for the current wait time, then grows it. An interrupt ends it normally;
    // cancelling the waiting task ends it with Cancelled.
    Co<void> wait();
    // The wait time falls back to at most inc_ratio (never raised: 0 stays 0).
    void reset();
    void interrupt();

private:
    double max_wait_time_;
    double inc_ratio_;
    double wait_time_;
    TaskRef sleep_task_;
};

}  // namespace orvane::async
