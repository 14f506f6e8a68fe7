#pragma once
// Loop-side waiting: sleep, Event, Queue<T>, Semaphore, wait_for / wait_all with time-outs,
// yield_now. All of them live on the loop thread, read time from the loop's clock, and are
// cancellation-aware: cancelling a task blocked on any of them ends the wait with Cancelled and
// loses nothing (an item or a permit handed to a waiter reaches it or goes back).

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/clock.h"
#include "async/co.h"
#include "async/coreloop.h"
#include "async/task.h"

namespace orvane::async {

namespace detail {
// The waiters of one primitive, in arrival order; nodes live in the awaiters (coroutine frames).
struct ListNode {
    ListNode* prev = nullptr;
    ListNode* next = nullptr;
    bool linked = false;
};
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    ~WaitList() {
        // A primitive destroyed under its waiters: they must not reach back into it.
        while (head_) pop_front();
    }
    bool empty() const { return head_ == nullptr; }
    void push_back(ListNode* n) {
        n->prev = tail_;
        n->next = nullptr;
        if (tail_) tail_->next = n;
        else head_ = n;
        tail_ = n;
        n->linked = true;
    }
    void remove(ListNode* n) {
        if (!n->linked) return;
        if (n->prev) n->prev->next = n->next;
        else head_ = n->next;
        if (n->next) n->next->prev = n->prev;
        else tail_ = n->prev;
        n->prev = n->next = nullptr;
        n->linked = false;
    }
    ListNode* pop_front() {
        ListNode* n = head_;
        if (n) remove(n);
        return n;
    }

private:
    ListNode* head_ = nullptr;
    ListNode* tail_ = nullptr;
};

// A wait on the loop's clock, the leaf under sleep() and every time-out.
class SleepAwaiter {
public:
    explicit SleepAwaiter(Duration d) : d_(d) {}
    SleepAwaiter(const SleepAwaiter&) = delete;
    SleepAwaiter& operator=(const SleepAwaiter&) = delete;
    ~SleepAwaiter() { cancel_timer(timer_); }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>);
    void await_resume() { waiter_.check(); }

private:
    Duration d_;
    Waiter waiter_;
    TimerId timer_;
};
}  // namespace detail

// Suspends the current task for d on the loop's clock (d <= 0: until the next turn). Lazy, like
// the other helpers here: as_task(sleep(d)) is a sleep of its own that others may await.
Co<void> sleep(Duration d);
Co<void> sleep(double seconds);

// Lets every other ready task run once before this one goes on.
class YieldAwaiter {
public:
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>);
    void await_resume() { waiter_.check(); }

private:
    Waiter waiter_;
};
inline YieldAwaiter yield_now() { return {}; }

class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool is_set() const { return set_; }
    // Wakes every waiter; later waits return at once until clear().
    void set();
    void clear() { set_ = false; }

    class Awaiter : detail::ListNode {
    public:
        Awaiter(Event& ev, std::optional<Duration> timeout) : ev_(ev), timeout_(timeout) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        ~Awaiter();
        bool await_ready() const noexcept { return ev_.set_ && !Waiter::cancel_pending(); }
        bool await_suspend(std::coroutine_handle<>);
        // True when the event was set, false when the time-out ran out.
        bool await_resume();

    private:
        friend class Event;
        Event& ev_;
        std::optional<Duration> timeout_;
        Waiter waiter_;
        TimerId timer_;
        bool timed_out_ = false;
    };

    // co_await ev.wait(): until set. co_await ev.wait_for(d): true if set within d.
    Awaiter wait() { return Awaiter(*this, std::nullopt); }
    Awaiter wait_for(Duration timeout) { return Awaiter(*this, timeout); }

private:
    detail::WaitList waiters_;
    bool set_ = false;
};

class Semaphore {
public:
    explicit Semaphore(int value = 1) : value_(value) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    int value() const { return value_; }
    bool locked() const { return value_ == 0; }
    bool try_acquire();
    // Hands the permit straight to the first waiter, so a newcomer cannot overtake it.
    void release();

    class Awaiter : detail::ListNode {
    public:
        explicit Awaiter(Semaphore& s) : s_(s) {}
        Awaiter(const Awaiter&) = delete;
        Awaiter& operator=(const Awaiter&) = delete;
        ~Awaiter();
        bool await_ready() const noexcept {
            return s_.value_ > 0 && s_.waiters_.empty() && !Waiter::cancel_pending();
        }
        bool await_suspend(std::coroutine_handle<>);
        void await_resume();

    private:
        friend class Semaphore;
        Semaphore& s_;
        Waiter waiter_;
        bool granted_ = false;
        bool consumed_ = false;
    };
    // co_await sem.acquire(); ... sem.release();
    Awaiter acquire() { return Awaiter(*this); }

    // co_await sem.permit() gives a permit that releases itself.
    class Permit {
    public:
        Permit() = default;
        explicit Permit(Semaphore* s) : s_(s) {}
        Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                reset();
                s_ = std::exchange(o.s_, nullptr);
            }
            return *this;
        }
        ~Permit() { reset(); }
        void reset() {
            if (s_) std::exchange(s_, nullptr)->release();
        }

    private:
        Semaphore* s_ = nullptr;
    };
    Co<Permit> permit();

private:
    detail::WaitList waiters_;
    int value_;
};

class QueueFull : public AsyncError {
public:
    QueueFull() : AsyncError("the queue is full") {}
};

// A FIFO queue between tasks; unbounded unless maxsize > 0 (then put waits for room).
template <class T>
class Queue {
public:
    explicit Queue(std::size_t maxsize = 0) : maxsize_(maxsize) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    bool full() const { return maxsize_ > 0 && items_.size() >= maxsize_; }

    // Throws QueueFull when the queue is bounded and full.
    void put_nowait(T item) {
        if (auto* n = getters_.pop_front()) {
            // Straight to the first waiting getter: nobody can take it from under it.
            auto* g = static_cast<GetAwaiter*>(n);
            g->slot_.emplace(std::move(item));
            g->waiter_.wake();
            return;
        }
        if (full()) throw QueueFull();
        items_.push_back(std::move(item));
    }
    std::optional<T> get_nowait() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        admit_putter();
        return item;
    }
    // Everything queued now, without waiting.
    std::vector<T> drain() {
        std::vector<T> out;
        while (auto item = get_nowait()) out.push_back(std::move(*item));
        return out;
    }

    class GetAwaiter : detail::ListNode {
    public:
        explicit GetAwaiter(Queue& q) : q_(q) {}
        GetAwaiter(const GetAwaiter&) = delete;
        GetAwaiter& operator=(const GetAwaiter&) = delete;
        ~GetAwaiter() { q_.getters_.remove(this); }
        bool await_ready() const noexcept { return !q_.items_.empty() && !Waiter::cancel_pending(); }
        bool await_suspend(std::coroutine_handle<>) {
            if (!waiter_.arm([this] {
                    q_.getters_.remove(this);
                    waiter_.wake_cancelled();
                }))
                return false;
            q_.getters_.push_back(this);
            return true;
        }
        T await_resume() {
            if (waiter_.state() != Waiter::State::IDLE) waiter_.check();
            if (slot_) return std::move(*slot_);
            return *q_.get_nowait();
        }

    private:
        friend class Queue;
        Queue& q_;
        Waiter waiter_;
        std::optional<T> slot_;
    };

    class PutAwaiter : detail::ListNode {
    public:
        PutAwaiter(Queue& q, T item) : q_(q), item_(std::move(item)) {}
        PutAwaiter(const PutAwaiter&) = delete;
        PutAwaiter& operator=(const PutAwaiter&) = delete;
        ~PutAwaiter() { q_.putters_.remove(this); }
        bool await_ready() const noexcept { return !q_.full() && !Waiter::cancel_pending(); }
        bool await_suspend(std::coroutine_handle<>) {
            if (!waiter_.arm([this] {
                    q_.putters_.remove(this);
                    waiter_.wake_cancelled();
                }))
                return false;
            q_.putters_.push_back(this);
            return true;
        }
        void await_resume() {
            if (waiter_.state() != Waiter::State::IDLE) waiter_.check();
            if (!admitted_) q_.put_nowait(std::move(*item_));
        }

    private:
        friend class Queue;
        Queue& q_;
        std::optional<T> item_;
        Waiter waiter_;
        bool admitted_ = false;
    };

    GetAwaiter get() { return GetAwaiter(*this); }
    PutAwaiter put(T item) { return PutAwaiter(*this, std::move(item)); }

private:
    void admit_putter() {
        if (full()) return;
        if (auto* n = putters_.pop_front()) {
            auto* p = static_cast<PutAwaiter*>(n);
            items_.push_back(std::move(*p->item_));
            p->admitted_ = true;
            p->waiter_.wake();
        }
    }

    std::deque<T> items_;
    std::size_t maxsize_;
    detail::WaitList getters_;
    detail::WaitList putters_;
};

// Waits until the task ends (not retrieving its outcome, not cancelling it). Cancelling the
// waiter leaves the task running.
Co<void> wait_done(TaskRef task);
// As wait_done, at most for timeout: true when the task ended in time.
Co<bool> wait_for(TaskRef task, Duration timeout);
// True when the event was set within the time-out.
Co<bool> wait_for(Event& event, Duration timeout);
// True when every task ended within the time-out. (Build the vector before the co_await: g++ 12
// rejects a braced list inside a co_await expression.)
Co<bool> wait_all(std::vector<TaskRef> tasks, Duration timeout);
Co<void> wait_all(std::vector<TaskRef> tasks);

namespace detail {
// Awaits a task for at most a time-out. When the time runs out the task is cancelled and still
// awaited, then TimeoutError is thrown; when the awaiter is cancelled, so is the task, and it is
// awaited too. Either way the task has ended when the awaiter goes on, and a cancellation of the
// awaiter wins over a time-out that runs out while the task cleans up.
template <class T>
class TimeoutAwaiter {
public:
    TimeoutAwaiter(std::shared_ptr<TaskStateBase> s, Duration timeout)
        : s_(std::move(s)), timeout_(timeout) {}
    TimeoutAwaiter(const TimeoutAwaiter&) = delete;
    TimeoutAwaiter& operator=(const TimeoutAwaiter&) = delete;
    ~TimeoutAwaiter() { release(); }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>) {
        if (!s_->started()) start_task(s_.get());
        if (waiter_.arm([this] {
                waiter_.note_cancel();
                cancel_timer(timer_);
                timer_ = {};
                s_->cancel();
            })) {
            if (!s_->done()) {
                timer_ = add_timer(now() + timeout_, [this] {
                    timer_ = {};
                    timed_out_ = true;
                    s_->cancel();
                });
            }
        } else {
            if (s_->done()) return false;
            s_->cancel();
            waiter_.arm_after_refusal();
        }
        callback_ = s_->add_done_callback([this] {
            callback_ = 0;
            waiter_.wake();
        });
        return true;
    }
    T await_resume() {
        release();
        if (waiter_.state() != Waiter::State::IDLE) waiter_.check();
        if (timed_out_) {
            throw TimeoutError(fmt::format("task {} did not end within {:.3f} seconds", s_->name(),
                                           to_seconds(timeout_)));
        }
        s_->rethrow_outcome();
        return take_result<T, true>(s_);
    }

private:
    void release() {
        cancel_timer(timer_);
        timer_ = {};
        if (callback_) s_->remove_done_callback(callback_);
        callback_ = 0;
    }

    std::shared_ptr<TaskStateBase> s_;
    Duration timeout_;
    Waiter waiter_;
    TimerId timer_;
    std::uint64_t callback_ = 0;
    bool timed_out_ = false;
};
}  // namespace detail

// The task's result, or TimeoutError after the time-out, having cancelled the task and waited
// for it to end. Cancelling the task that awaits this cancels the wrapped task and waits for it
// too: it never outlives its awaiter.
template <class T>
Task<T> with_timeout(Task<T> task, Duration timeout) {
    std::shared_ptr<TaskStateBase> state = task.state();
    task = {};
    co_return co_await detail::TimeoutAwaiter<T>(std::move(state), timeout);
}

}  // namespace orvane::async
