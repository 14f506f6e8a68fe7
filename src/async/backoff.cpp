/*
 * Sleeps in a separate task whose handle sits in sleep_task_ for as long as the wait lasts; that
 * handle tells interrupt() whether to cut a sleep short or to zero the time, so that the next
 * wait() returns at once.
 */
#include "async/backoff.h"

#include <algorithm>
#include <exception>

#include "async/sync_primitives.h"

namespace orvane::async {

Backoff::Backoff(double max_wait_time, double inc_ratio)
    : max_wait_time_(max_wait_time), inc_ratio_(inc_ratio), wait_time_(inc_ratio) {}

bool Backoff::is_waiting() const { return sleep_task_.valid() && !sleep_task_.done(); }

Co<void> Backoff::wait() {
    if (wait_time_ == 0) {
        wait_time_ = inc_ratio_;
        co_return;
    }
    // A task of its own, so that interrupt() can end it without cancelling the waiter.
    Task<void> sleeper = as_task(sleep(wait_time_));
    sleep_task_ = sleeper.ref();
    std::exception_ptr cancelled;
    try {
        co_await wait_done(sleeper.ref());
    } catch (const Cancelled&) {
        cancelled = std::current_exception();
    }
    sleep_task_ = {};
    if (cancelled) {
        sleeper.cancel();
        std::rethrow_exception(cancelled);
    }
    // Reached after a full sleep or an interrupt; a cancelled wait has rethrown above, so its time
    // does not grow.
    wait_time_ = std::min(wait_time_ * inc_ratio_, max_wait_time_);
}

void Backoff::reset() { wait_time_ = std::min(wait_time_, inc_ratio_); }

void Backoff::interrupt() {
    if (is_waiting()) {
        reset();
        sleep_task_.cancel();
    } else {
        wait_time_ = 0;
    }
}

}  // namespace orvane::async
