#pragma once
// Co<T>: the lazy coroutine, for what is simply awaited in line (helpers, database wrappers,
// request steps). Calling it only makes the frame; `co_await` starts it right there, inside the
// awaiting task: same cancellation, same current task, same log and group context. It suspends
// only where a real wait inside it does, and hands control back to its awaiter directly when it
// ends (symmetric transfer), so awaiting one that does not wait completes in the same loop turn
// and no other task runs in between. Exceptions, Cancelled and the work marks reach the awaiter
// unchanged.
//
//   Co<int> count_rows(std::shared_ptr<DB> db);     // parameters by value, as for Task
//   int n = co_await count_rows(db);                 // runs now, in this task
//   spawn(as_task(count_rows(db)), "count");         // concurrently: make it a Task
//
// A Co is awaited once, as a temporary (or moved); one that is never awaited never runs.
// Task<T> stays the type of what runs beside its caller (spawned tasks, sub-tasks, works).

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/task.h"

namespace orvane::async {

template <class T = void>
class Co;

namespace detail {

// Where lazy frames live (co.cpp): recycled per thread, as they come and go at every await.
void* co_frame_alloc(std::size_t n);
void co_frame_free(void* p, std::size_t n) noexcept;

struct CoPromiseBase {
    static void* operator new(std::size_t n) { return co_frame_alloc(n); }
    static void operator delete(void* p, std::size_t n) noexcept { co_frame_free(p, n); }

    std::coroutine_handle<> continuation;
    // The task running the frame, and what it resumed before this frame started (the awaiter's
    // own frame when that is a Co, else nothing: the task's root frame).
    TaskStateBase* task = nullptr;
    std::coroutine_handle<> outer_resume;
    std::exception_ptr error;

    std::suspend_always initial_suspend() const noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
            CoPromiseBase& p = h.promise();
            if (p.task) p.task->set_resume_point(p.outer_resume);
            return p.continuation;
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() const noexcept { return {}; }
    // Everything, Cancelled and the marks included, goes to the awaiter as it was thrown.
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct CoPromise : CoPromiseBase {
    std::optional<T> value;
    Co<T> get_return_object() noexcept;
    template <class U>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct CoPromise<void> : CoPromiseBase {
    Co<void> get_return_object() noexcept;
    void return_void() const noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Co {
public:
    using promise_type = detail::CoPromise<T>;
    using value_type = T;

    Co() = default;
    explicit Co(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
    Co(Co&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Co& operator=(Co&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Co(const Co&) = delete;
    Co& operator=(const Co&) = delete;
    // A frame suspended inside a wait goes with its awaiter's frame (the task was destroyed at
    // close); its awaiters unregister themselves on the way.
    ~Co() {
        if (h_) h_.destroy();
    }

    bool valid() const noexcept { return static_cast<bool>(h_); }

    class Awaiter {
    public:
        explicit Awaiter(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
            auto& p = h_.promise();
            p.continuation = awaiter;
            p.task = detail::current();
            if (p.task) {
                // A wait inside the frame resumes the task here, not at its root.
                p.outer_resume = p.task->resume_point();
                p.task->set_resume_point(h_);
            }
            return h_;
        }
        T await_resume() {
            auto& p = h_.promise();
            if (p.error) std::rethrow_exception(p.error);
            if constexpr (!std::is_void_v<T>) return std::move(*p.value);
        }

    private:
        std::coroutine_handle<promise_type> h_;
    };

    Awaiter operator co_await() && noexcept { return Awaiter(h_); }

private:
    std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Co<T> CoPromise<T>::get_return_object() noexcept {
    return Co<T>(std::coroutine_handle<CoPromise<T>>::from_promise(*this));
}
inline Co<void> CoPromise<void>::get_return_object() noexcept {
    return Co<void>(std::coroutine_handle<CoPromise<void>>::from_promise(*this));
}
}  // namespace detail

// A lazy coroutine made into a task of its own, for the places that run it concurrently (spawn,
// a sub-task, a stored Task). Scheduled at once, like any Task.
template <class T>
Task<T> as_task(Co<T> co) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(co);
    } else {
        co_return co_await std::move(co);
    }
}

}  // namespace orvane::async
