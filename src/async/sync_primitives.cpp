/*
 * Suspends coroutines on the loop thread until a timer fires, tasks end, an event is set or a
 * permit is free. Each await_suspend first arms its Waiter with a cancel hook; when arm refuses,
 * it returns false and the coroutine goes straight on to await_resume. Otherwise it registers a
 * timer, a task callback or a list node, and these hold a bare pointer to the awaiter. So
 * whichever source ends the wait first must unregister the others before it wakes the task.
 */
#include "async/sync_primitives.h"

namespace orvane::async {

namespace detail {

bool SleepAwaiter::await_suspend(std::coroutine_handle<>) {
    if (!waiter_.arm([this] {
            cancel_timer(timer_);
            timer_ = {};
            waiter_.wake_cancelled();
        }))
        return false;
    // A negative d counts as zero: sleep(-2.0) sets a timer for now() and still suspends.
    timer_ = add_timer(now() + (d_ > Duration::zero() ? d_ : Duration::zero()), [this] {
        timer_ = {};
        waiter_.wake();
    });
    return true;
}

// Waits for some tasks to end, with an optional time-out; the leaf of wait_done, wait_for and
// wait_all.
class DoneAwaiter {
public:
    DoneAwaiter(std::vector<TaskRef> tasks, std::optional<Duration> timeout)
        : tasks_(std::move(tasks)), timeout_(timeout) {
        // Of three tasks with one already ended, remaining_ starts at 2; an empty list leaves it
        // 0, so the await need not suspend.
        for (auto& t : tasks_)
            if (!t.done()) ++remaining_;
    }
    DoneAwaiter(const DoneAwaiter&) = delete;
    DoneAwaiter& operator=(const DoneAwaiter&) = delete;
    ~DoneAwaiter() { cleanup(); }

    bool await_ready() const noexcept { return remaining_ == 0 && !Waiter::cancel_pending(); }
    bool await_suspend(std::coroutine_handle<>) {
        if (!waiter_.arm([this] {
                cleanup();
                waiter_.wake_cancelled();
            }))
            return false;
        callbacks_.assign(tasks_.size(), 0);
        for (std::size_t i = 0; i < tasks_.size(); ++i) {
            // An ended task was not counted, so a callback for it would take remaining_ below its
            // true value.
            if (tasks_[i].done()) continue;
            callbacks_[i] = tasks_[i].add_done_callback([this, i] {
                // Zeroed first, so that cleanup does not try to remove the callback that is
                // running now.
                callbacks_[i] = 0;
                if (--remaining_ == 0) {
                    cleanup();
                    waiter_.wake();
                }
            });
        }
        if (timeout_) {
            timer_ = add_timer(now() + *timeout_, [this] {
                timer_ = {};
                timed_out_ = true;
                // The tasks themselves go on; only their callbacks are dropped, so a later end
                // cannot reach this awaiter.
                cleanup();
                waiter_.wake();
            });
        }
        return true;
    }
    bool await_resume() {
        // IDLE means await_ready was true and the Waiter was never armed, so there is no outcome
        // to check.
        if (waiter_.state() != Waiter::State::IDLE) waiter_.check();
        return !timed_out_;
    }

private:
    // May run repeatedly, from the hook, a callback, the timer and the destructor, because each id
    // is zeroed once used.
    void cleanup() {
        cancel_timer(timer_);
        timer_ = {};
        for (std::size_t i = 0; i < callbacks_.size(); ++i) {
            if (callbacks_[i]) tasks_[i].state()->remove_done_callback(callbacks_[i]);
            callbacks_[i] = 0;
        }
    }

    std::vector<TaskRef> tasks_;
    std::optional<Duration> timeout_;
    std::vector<std::uint64_t> callbacks_;
    std::size_t remaining_ = 0;
    Waiter waiter_;
    TimerId timer_;
    bool timed_out_ = false;
};

}  // namespace detail

Co<void> sleep(Duration d) { co_await detail::SleepAwaiter(d); }

Co<void> sleep(double seconds) { co_await detail::SleepAwaiter(async::seconds(seconds)); }

bool YieldAwaiter::await_suspend(std::coroutine_handle<>) {
    // Already queued to resume; a cancellation only has to be remembered for await_resume.
    if (!waiter_.arm([this] { waiter_.note_cancel(); })) return false;
    // Nothing takes this callback back, so it keeps the task state alive and tests done() before
    // touching this, which may have gone with the ended task's frame.
    call_soon([task = waiter_.task()->shared_from_this(), this] {
        if (task->done()) return;
        waiter_.wake();
    });
    return true;
}

// Waiters woken here return true even if clear() runs before they resume, since await_resume looks
// at timed_out_ and not at set_.
void Event::set() {
    set_ = true;
    while (auto* n = waiters_.pop_front()) {
        auto* a = static_cast<Awaiter*>(n);
        cancel_timer(a->timer_);
        a->timer_ = {};
        a->waiter_.wake();
    }
}

Event::Awaiter::~Awaiter() {
    ev_.waiters_.remove(this);
    cancel_timer(timer_);
}

bool Event::Awaiter::await_suspend(std::coroutine_handle<>) {
    if (!waiter_.arm([this] {
            ev_.waiters_.remove(this);
            cancel_timer(timer_);
            timer_ = {};
            waiter_.wake_cancelled();
        }))
        return false;
    ev_.waiters_.push_back(this);
    if (timeout_) {
        timer_ = add_timer(now() + *timeout_, [this] {
            timer_ = {};
            timed_out_ = true;
            // Once unlinked, a set() that comes before the task resumes neither wakes it again nor
            // turns the false result into true.
            ev_.waiters_.remove(this);
            waiter_.wake();
        });
    }
    return true;
}

bool Event::Awaiter::await_resume() {
    if (waiter_.state() != Waiter::State::IDLE) waiter_.check();
    return !timed_out_;
}

bool Semaphore::try_acquire() {
    if (value_ > 0 && waiters_.empty()) {
        --value_;
        return true;
    }
    return false;
}

// A handed-over permit never passes through value_: with value_ 0 and two waiters, two releases
// leave it at 0 and a third makes it 1.
void Semaphore::release() {
    if (auto* n = waiters_.pop_front()) {
        auto* a = static_cast<Awaiter*>(n);
        a->granted_ = true;
        a->waiter_.wake();
        return;
    }
    ++value_;
}

Semaphore::Awaiter::~Awaiter() {
    s_.waiters_.remove(this);
    // Granted but its task never came back for it (destroyed at close): pass the permit on.
    if (granted_ && !consumed_) s_.release();
}

bool Semaphore::Awaiter::await_suspend(std::coroutine_handle<>) {
    if (!waiter_.arm([this] {
            s_.waiters_.remove(this);
            waiter_.wake_cancelled();
        }))
        return false;
    s_.waiters_.push_back(this);
    return true;
}

void Semaphore::Awaiter::await_resume() {
    // A granted waiter was woken, which removed its cancel hook: it cannot be cancelled here.
    if (waiter_.state() != Waiter::State::IDLE) waiter_.check();
    // Without a grant, await_ready saw a free permit, which is taken from the count here; a
    // granted one was never added to it.
    if (!granted_) --s_.value_;
    consumed_ = true;
}

// The Permit keeps a pointer to this semaphore, which must outlive it.
Co<Semaphore::Permit> Semaphore::permit() {
    co_await acquire();
    co_return Permit(this);
}

// (The vectors are built before the co_await: g++ 12 rejects an initializer list inside one.)
Co<void> wait_done(TaskRef task) {
    std::vector<TaskRef> tasks(1, std::move(task));
    co_await detail::DoneAwaiter(std::move(tasks), std::nullopt);
}

Co<bool> wait_for(TaskRef task, Duration timeout) {
    std::vector<TaskRef> tasks(1, std::move(task));
    co_return co_await detail::DoneAwaiter(std::move(tasks), timeout);
}

Co<bool> wait_for(Event& event, Duration timeout) { co_return co_await event.wait_for(timeout); }

// One time-out covers the whole set, not each task in turn.
Co<bool> wait_all(std::vector<TaskRef> tasks, Duration timeout) {
    co_return co_await detail::DoneAwaiter(std::move(tasks), timeout);
}

Co<void> wait_all(std::vector<TaskRef> tasks) {
    co_await detail::DoneAwaiter(std::move(tasks), std::nullopt);
}

}  // namespace orvane::async
