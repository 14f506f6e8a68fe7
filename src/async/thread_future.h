#pragma once
// ThreadFuture<T>: how a thread other than the loop's waits for work it handed to the loop.
// It resolves with the result, the exception, or as Cancelled when the task was cancelled or the
// loop closed before running it. Waiting on it from the loop thread would wait forever, so it
// throws instead.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/control_flow.h"

namespace orvane::async {

namespace detail {

void check_may_block();  // throws AsyncError on the loop thread
[[noreturn]] void throw_future_timeout(double seconds);

template <class T>
struct FutureValue {
    std::optional<T> value;
};
template <>
struct FutureValue<void> {};

template <class T>
struct FutureState : FutureValue<T> {
    std::mutex mutex;
    std::condition_variable cond;
    bool ready = false;
    bool cancelled = false;
    bool taken = false;
    // cancel() came before the loop installed the canceller: it runs as soon as it is.
    bool cancel_requested = false;
    std::exception_ptr error;
    std::function<void()> canceller;  // asks the loop to cancel the producing task

    template <class F>
    void settle(F&& f) {
        {
            std::lock_guard lock(mutex);
            if (ready) return;
            f();
            ready = true;
            canceller = nullptr;
        }
        cond.notify_all();
    }
};

// The producing side. The last copy to go without having settled the future resolves it as
// Cancelled, so work that the loop drops at close (a queued hand-off never run) never leaves a
// thread waiting forever.
template <class T>
class FutureResolver {
public:
    explicit FutureResolver(std::shared_ptr<FutureState<T>> s) : s_(std::move(s)) {}
    FutureResolver(const FutureResolver&) = delete;
    FutureResolver& operator=(const FutureResolver&) = delete;
    ~FutureResolver() {
        if (s_) s_->settle([&] { s_->cancelled = true; });
    }
    template <class... V>
    void set_value(V&&... v) {
        s_->settle([&] {
            if constexpr (!std::is_void_v<T>) s_->value.emplace(std::forward<V>(v)...);
        });
    }
    void set_error(std::exception_ptr e) {
        s_->settle([&] { s_->error = std::move(e); });
    }
    void set_cancelled() {
        s_->settle([&] { s_->cancelled = true; });
    }
    void set_canceller(std::function<void()> fn) {
        {
            std::lock_guard lock(s_->mutex);
            if (s_->ready) return;
            if (!s_->cancel_requested) {
                s_->canceller = std::move(fn);
                return;
            }
        }
        fn();
    }

private:
    std::shared_ptr<FutureState<T>> s_;
};

}  // namespace detail

template <class T>
class ThreadFuture {
public:
    ThreadFuture() = default;
    explicit ThreadFuture(std::shared_ptr<detail::FutureState<T>> s) : s_(std::move(s)) {}

    bool valid() const { return s_ != nullptr; }
    bool ready() const {
        std::lock_guard lock(s_->mutex);
        return s_->ready;
    }

    void wait() const {
        detail::check_may_block();
        std::unique_lock lock(s_->mutex);
        s_->cond.wait(lock, [&] { return s_->ready; });
    }
    // True when it resolved within the time.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        detail::check_may_block();
        std::unique_lock lock(s_->mutex);
        return s_->cond.wait_for(lock, timeout, [&] { return s_->ready; });
    }

    // The result (moved out: call once), the exception, or Cancelled.
    T get() {
        wait();
        return take();
    }
    // As get(), or TimeoutError when it has not resolved in time (the work goes on).
    template <class Rep, class Period>
    T get_for(std::chrono::duration<Rep, Period> timeout) {
        if (!wait_for(timeout))
            detail::throw_future_timeout(std::chrono::duration<double>(timeout).count());
        return take();
    }

    // Asks the loop to cancel the task behind this future; it then resolves as Cancelled (unless
    // it ended first). False when it has already resolved.
    bool cancel() {
        std::function<void()> fn;
        {
            std::lock_guard lock(s_->mutex);
            if (s_->ready) return false;
            s_->cancel_requested = true;
            fn = s_->canceller;
        }
        if (fn) fn();
        return true;
    }

private:
    T take() {
        std::lock_guard lock(s_->mutex);
        if (s_->cancelled) throw Cancelled();
        if (s_->error) std::rethrow_exception(s_->error);
        if constexpr (!std::is_void_v<T>) {
            if (s_->taken) throw AsyncError("ThreadFuture result taken twice");
            s_->taken = true;
            return std::move(*s_->value);
        }
    }

    std::shared_ptr<detail::FutureState<T>> s_;
};

namespace detail {
template <class T>
std::pair<ThreadFuture<T>, std::shared_ptr<FutureResolver<T>>> make_future() {
    auto s = std::make_shared<FutureState<T>>();
    return {ThreadFuture<T>(s), std::make_shared<FutureResolver<T>>(s)};
}
}  // namespace detail

}  // namespace orvane::async
