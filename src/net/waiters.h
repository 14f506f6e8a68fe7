#pragma once
// The waiters that pace retries. A RetryWaiter is shared by every request of one client that
// waits for the network to come back: one success anywhere opens its gate and releases them all.

#include "async/sync_primitives.h"
#include "async/task.h"

namespace orvane::net {

class BaseWaiter {
public:
    explicit BaseWaiter(double max_time, double base_time = 1.8);

    int retries() const { return retries_; }
    // base_time ** min(retries, the exponent at which it reaches max_time): 1.8, 3.24, 5.832,
    // 10.498, 18.896, 34.012, then max_time.
    double backoff_period() const;
    // Uniform in [0, 2) seconds, so that many waiters do not retry in step.
    static double random_interval();

protected:
    double max_time_;
    double base_time_;
    int retries_ = 0;
};

class RetryWaiter : public BaseWaiter {
public:
    explicit RetryWaiter(double max_time, double base_time = 1.8);
    // Closes the gate, counts a retry and waits until the gate opens or backoff_period passes,
    // then a random interval.
    async::Task<void> wait();
    // Opens the gate (releasing every waiter) when it had been backing off; returns whether it
    // had.
    bool ok();
    bool gate_open() const { return gate_.is_set(); }

private:
    async::Event gate_;
};

class RateLimitWaiter : public BaseWaiter {
public:
    using BaseWaiter::BaseWaiter;
    // Counts a retry and sleeps backoff_period plus a random interval.
    async::Co<void> wait();
    void ok() { retries_ = 0; }
};

}  // namespace orvane::net
