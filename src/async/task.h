#pragma once
// Task<T>: the coroutine type of the core loop.
//
// A task is scheduled when it is created on the loop thread and starts on the next loop turn, so
// the code after the call runs before the body. Its shared state holds the result, the exception
// or the cancelled mark, plus done-callbacks, so any number of tasks may await one task. A task
// created on another thread stays inert until it is handed to the loop (run, send, spawn).
//
// Cancellation reaches the leaf: every awaitable of the runtime registers a cancel hook on the
// current task when it suspends; cancel() fires it, the awaitable completes as cancelled and its
// await_resume throws Cancelled. Awaitables written elsewhere use Waiter (below) to do the same.
//
//   Task<int> fetch(std::string id);            // parameters by value: the frame outlives the caller
//   int n = co_await fetch("a");
//   TaskRef t = spawn(watch(), "watch");        // named, fire and forget
//   t.cancel();
//
// g++ 12 mishandles aggregate and lambda temporaries inside a co_await expression (a braced list
// does not compile; a lambda's captures are destroyed twice). Build them in a named local first:
//   auto job = [p = std::move(path)] { return read(p); };  co_await exec(std::move(job));

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/control_flow.h"

namespace orvane::async {

// The account a task works for, shown on its log records. The work framework sets it on the tasks
// it creates; a task created inside another inherits its parent's.
struct LogContext {
    std::string account_id;
    std::string email;
};

class TaskStateBase;
template <class T>
class Task;

namespace detail {
// Implemented by the loop (coreloop.cpp); loop thread only unless noted.
void schedule(TaskStateBase* task);       // resume it on a later turn, after what is ready now
void start_task(TaskStateBase* task);     // hand an inert task to the loop
void task_finished(TaskStateBase* task);  // bookkeeping, report timer, done-callbacks
bool on_loop_thread() noexcept;           // any thread
bool loop_stopping() noexcept;            // the loop is cancelling everything: nothing may suspend
TaskStateBase* current() noexcept;        // the task being resumed on this thread, or null
}  // namespace detail

// The running task on the loop thread (null elsewhere and in plain callbacks).
TaskStateBase* current_task() noexcept;

// What every Task<T> shares, whatever its result type. Used on the loop thread only, except for a
// task that is still inert on the thread that created it.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
public:
    enum class Status : std::uint8_t { PENDING, SUCCEEDED, FAILED, CANCELLED };

    TaskStateBase();
    TaskStateBase(const TaskStateBase&) = delete;
    TaskStateBase& operator=(const TaskStateBase&) = delete;
    virtual ~TaskStateBase();

    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }
    const std::source_location& where() const { return where_; }
    void set_where(const std::source_location& where) { where_ = where; }
    // "Task" or "Future" (a worker job): the first word of the unretrieved-exception report.
    const char* kind() const { return kind_; }
    void set_kind(const char* kind) { kind_ = kind; }
    const std::shared_ptr<const LogContext>& log_context() const { return log_context_; }
    void set_log_context(std::shared_ptr<const LogContext> ctx) { log_context_ = std::move(ctx); }
    // The layer above's own context (the work framework's current work group), inherited like
    // the log context. Opaque here.
    const std::shared_ptr<void>& user_context() const { return user_context_; }
    void set_user_context(std::shared_ptr<void> ctx) { user_context_ = std::move(ctx); }

    Status status() const { return status_; }
    bool done() const { return status_ != Status::PENDING; }
    bool cancelled() const { return status_ == Status::CANCELLED; }
    bool failed() const { return status_ == Status::FAILED; }
    bool started() const { return started_; }

    // Requests cancellation: fires the cancel hook of the awaitable the task is suspended on, or
    // marks the task so that its next suspension (or its start) throws Cancelled. False when the
    // task has already ended.
    bool cancel();
    bool cancel_requested() const { return cancel_requested_; }

    // The exception a failed task ended with; reading it counts as retrieving it (no report).
    std::exception_ptr exception();
    bool exception_retrieved() const { return retrieved_; }

    // Runs on the loop thread when the task ends (also when cancelled); right away if it has.
    // The id removes a callback that has not run yet.
    std::uint64_t add_done_callback(std::function<void()> fn);
    void remove_done_callback(std::uint64_t id);

    // At most one hook: the awaitable the task is suspended on. Called at most once, by cancel().
    void set_cancel_hook(std::function<void()> hook) { cancel_hook_ = std::move(hook); }
    void clear_cancel_hook() { cancel_hook_ = nullptr; }

    // Internal to the runtime (the promise, the scheduler and the awaiters).
    void rethrow_outcome();  // throws Cancelled or the exception (retrieving it)
    void set_error(std::exception_ptr e) { error_ = std::move(e); }
    void mark_cancelled() { cancelled_mark_ = true; }
    void delivered_cancel() { cancel_requested_ = false; }
    std::coroutine_handle<> handle_{};
    // Where the loop resumes the task: the innermost lazy coroutine (Co) it is running, or its
    // root frame (handle_) when null.
    std::coroutine_handle<> resume_point() const { return resume_; }
    void set_resume_point(std::coroutine_handle<> h) { resume_ = h; }
    std::coroutine_handle<> resume_{};
    bool body_started_ = false;
    bool started_ = false;
    std::shared_ptr<TaskStateBase> self_;  // keeps the state alive while its frame runs
    TaskStateBase* live_prev_ = nullptr;   // the loop's list of started tasks
    TaskStateBase* live_next_ = nullptr;
    void finish_status();                  // decides status_ once the frame has ended
    std::vector<std::pair<std::uint64_t, std::function<void()>>> take_callbacks() {
        return std::move(callbacks_);
    }
    void mark_retrieved() { retrieved_ = true; }

private:
    std::string name_;
    std::source_location where_;
    const char* kind_ = "Task";
    std::shared_ptr<const LogContext> log_context_;
    std::shared_ptr<void> user_context_;
    std::exception_ptr error_;
    std::function<void()> cancel_hook_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
    std::uint64_t next_callback_id_ = 1;
    Status status_ = Status::PENDING;
    bool cancel_requested_ = false;
    bool cancelled_mark_ = false;
    bool retrieved_ = false;
};

template <class T>
class TaskState final : public TaskStateBase {
public:
    std::optional<T> value;
};

template <>
class TaskState<void> final : public TaskStateBase {};

// The building block of every awaitable: binds to the current task when suspending, carries the
// cancel hook, schedules the resume, and makes await_resume throw Cancelled when cancelled.
//
//   bool await_ready() { return !waiter.cancel_pending() && ready(); }
//   bool await_suspend(std::coroutine_handle<>) {
//       if (!waiter.arm([this] { unregister(); waiter.wake_cancelled(); })) return false;
//       register_me();   // later, on the loop thread: waiter.wake()
//       return true;
//   }
//   T await_resume() { waiter.check(); return take(); }
class Waiter {
public:
    enum class State : std::uint8_t { IDLE, ARMED, WOKEN, CANCELLED };

    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    // True when the current task must not wait (a cancellation is pending or the loop is
    // stopping): await_ready should return false so that await_suspend/await_resume throw.
    static bool cancel_pending() noexcept;

    // Binds to the current task and installs the cancel hook. False means "do not suspend":
    // the waiter is already cancelled and check() will throw. Throws AsyncError outside a task.
    bool arm(std::function<void()> on_cancel);
    // Completes the wait normally and schedules the task's resume (loop thread).
    void wake();
    // Completes the wait as cancelled (from the cancel hook) and schedules the resume.
    void wake_cancelled();
    // For awaitables that pass the cancellation on (to a child task) and keep waiting for it:
    // the eventual resume throws Cancelled whatever the child did.
    void note_cancel() { cancel_noted_ = true; }
    // After arm() refused: waits anyway, with no cancel hook, for a child that must end before
    // the task goes on (it was cancelled already); the resume then throws Cancelled.
    void arm_after_refusal();
    // In await_resume: throws Cancelled when the wait was cancelled.
    void check();

    State state() const { return state_; }
    bool armed() const { return state_ == State::ARMED; }
    TaskStateBase* task() const { return task_; }

private:
    TaskStateBase* task_ = nullptr;
    State state_ = State::IDLE;
    bool cancel_noted_ = false;
};

// A handle on a task of any result type: cancel it, wait for it, ask how it ended.
class TaskRef {
public:
    TaskRef() = default;
    explicit TaskRef(std::shared_ptr<TaskStateBase> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    explicit operator bool() const { return valid(); }
    bool done() const { return state_->done(); }
    bool cancelled() const { return state_->cancelled(); }
    bool cancel() const { return state_->cancel(); }
    const std::string& name() const { return state_->name(); }
    std::exception_ptr exception() const { return state_->exception(); }
    std::uint64_t add_done_callback(std::function<void()> fn) const {
        return state_->add_done_callback(std::move(fn));
    }
    const std::shared_ptr<TaskStateBase>& state() const { return state_; }

    // Waits for the task to end; rethrows its exception or Cancelled. Cancelling the waiter
    // cancels the task too.
    auto operator co_await() const;

    friend bool operator==(const TaskRef& a, const TaskRef& b) { return a.state_ == b.state_; }

private:
    std::shared_ptr<TaskStateBase> state_;
};

namespace detail {

struct PromiseBase {
    TaskStateBase* state = nullptr;

    struct InitialAwaiter {
        TaskStateBase* state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const {
            if (on_loop_thread()) start_task(state);
        }
        void await_resume() const noexcept {}
    };
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        void await_suspend(std::coroutine_handle<P> h) const noexcept {
            TaskStateBase* s = h.promise().state;
            // The frame goes first so that its destructors have run before anyone learns the
            // task ended; the state stays alive through the local reference.
            std::shared_ptr<TaskStateBase> keep = std::move(s->self_);
            s->handle_ = nullptr;
            h.destroy();
            task_finished(s);
        }
        void await_resume() const noexcept {}
    };

    InitialAwaiter initial_suspend() const noexcept { return {state}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() {
        try {
            throw;
        } catch (const Cancelled&) {
            state->mark_cancelled();
        } catch (...) {
            state->set_error(std::current_exception());
        }
    }
};

template <class T>
struct Promise : PromiseBase {
    Task<T> get_return_object();
    template <class U>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& v) {
        static_cast<TaskState<T>*>(state)->value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
    void return_void() const noexcept {}
};

// The result of a task that ended well. Several may await one task: the result is copied unless
// the caller holds the only reference (MOVE) or it cannot be copied.
template <class T, bool MOVE>
T take_result(const std::shared_ptr<TaskStateBase>& s) {
    if constexpr (!std::is_void_v<T>) {
        auto& v = static_cast<TaskState<T>*>(s.get())->value;
        if constexpr (!std::is_copy_constructible_v<T>) {
            return std::move(*v);
        } else if constexpr (MOVE) {
            if (s.use_count() == 1) return std::move(*v);
            return *v;
        } else {
            return *v;
        }
    }
}

// Awaits another task. Cancelling the awaiting task cancels the awaited one (cancellation to the
// leaf) and still waits for it to end, so its clean-up has run before the awaiter continues.
template <class T, bool MOVE>
class TaskAwaiter {
public:
    explicit TaskAwaiter(std::shared_ptr<TaskStateBase> s) : s_(std::move(s)) {}
    TaskAwaiter(const TaskAwaiter&) = delete;
    TaskAwaiter& operator=(const TaskAwaiter&) = delete;
    ~TaskAwaiter() {
        if (callback_) s_->remove_done_callback(callback_);
    }

    bool await_ready() const noexcept { return s_->done() && !Waiter::cancel_pending(); }
    bool await_suspend(std::coroutine_handle<>) {
        if (!s_->started()) start_task(s_.get());
        if (!waiter_.arm([this] {
                waiter_.note_cancel();
                s_->cancel();
            })) {
            // Cancelled before it could wait. The child runs already: it is cancelled too, and
            // awaited all the same, so that nothing it does outlives the awaiter.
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
        if (waiter_.state() != Waiter::State::IDLE) waiter_.check();
        s_->rethrow_outcome();
        return take_result<T, MOVE>(s_);
    }

private:
    std::shared_ptr<TaskStateBase> s_;
    Waiter waiter_;
    std::uint64_t callback_ = 0;
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using value_type = T;

    Task() = default;
    explicit Task(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    bool done() const { return state_->done(); }
    bool cancelled() const { return state_->cancelled(); }
    bool cancel() const { return state_->cancel(); }
    const std::string& name() const { return state_->name(); }
    void set_name(std::string name) const { state_->set_name(std::move(name)); }
    const std::shared_ptr<TaskState<T>>& state() const { return state_; }
    TaskRef ref() const { return TaskRef(state_); }
    operator TaskRef() const { return ref(); }  // NOLINT: a Task is a TaskRef with a type

    auto operator co_await() const& { return detail::TaskAwaiter<T, false>(state_); }
    auto operator co_await() && { return detail::TaskAwaiter<T, true>(std::move(state_)); }

private:
    std::shared_ptr<TaskState<T>> state_;
};

inline auto TaskRef::operator co_await() const { return detail::TaskAwaiter<void, false>(state_); }

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
    auto s = std::make_shared<TaskState<T>>();
    s->handle_ = std::coroutine_handle<Promise<T>>::from_promise(*this);
    state = s.get();
    return Task<T>(std::move(s));
}
inline Task<void> Promise<void>::get_return_object() {
    auto s = std::make_shared<TaskState<void>>();
    s->handle_ = std::coroutine_handle<Promise<void>>::from_promise(*this);
    state = s.get();
    return Task<void>(std::move(s));
}
}  // namespace detail

// Names a task and hands it to the loop (loop thread only). The creation place is the caller's.
template <class T>
TaskRef spawn(Task<T> task, std::string name = {},
              std::source_location where = std::source_location::current()) {
    auto& s = task.state();
    if (!name.empty()) s->set_name(std::move(name));
    s->set_where(where);
    if (!s->started()) detail::start_task(s.get());
    return TaskRef(s);
}

// The log context of the current task (null outside tasks or when none is set).
std::shared_ptr<const LogContext> current_log_context();

// While a ContextScope lives, tasks created on this thread take its contexts instead of their
// parent's, and current_user_context() answers with it: how code outside any task (or a task
// acting for another group) makes a context current for what it starts.
class ContextScope {
public:
    ContextScope(std::shared_ptr<void> user, std::shared_ptr<const LogContext> log);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    const ContextScope* previous_;
    std::shared_ptr<void> user_;
    std::shared_ptr<const LogContext> log_;
    friend class TaskStateBase;
    friend std::shared_ptr<void> current_user_context();
};

// The innermost ContextScope's user context on this thread, else the current task's.
std::shared_ptr<void> current_user_context();

}  // namespace orvane::async
