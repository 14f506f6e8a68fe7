/*
 * Computes retry delays that grow with a retry count and end in a random part, and suspends the
 * calling coroutine for them.
 */
#include "net/waiters.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace orvane::net {

BaseWaiter::BaseWaiter(double max_time, double base_time) : max_time_(max_time), base_time_(base_time) {}

double BaseWaiter::backoff_period() const {
    // The exponent at which the power equals max_time_; for base 1.8 and maximum 60 it is about
    // 6.97, so the seventh retry gives 60. The base must be above 1, since log(1) is zero.
    double limit = std::log(max_time_) / std::log(base_time_);
    return std::pow(base_time_, std::min(static_cast<double>(retries_), limit));
}

double BaseWaiter::random_interval() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 2.0)(rng);
}

RetryWaiter::RetryWaiter(double max_time, double base_time) : BaseWaiter(max_time, base_time) { gate_.set(); }

async::Task<void> RetryWaiter::wait() {
    // A gate left open would end the wait below at once.
    gate_.clear();
    ++retries_;
    co_await gate_.wait_for(async::seconds(backoff_period()));
    co_await async::sleep(random_interval());
}

bool RetryWaiter::ok() {
    if (retries_ <= 0) return false;
    retries_ = 0;
    gate_.set();
    return true;
}

async::Co<void> RateLimitWaiter::wait() {
    ++retries_;
    co_await async::sleep(backoff_period() + random_interval());
}

}  // namespace orvane::net
