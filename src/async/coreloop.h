#pragma once
// The core loop: one process-wide event loop on the thread "CoreLoopThread", where all core
// state lives, and the hand-off functions by which other threads reach it.
//
//   start();                                    // start-up thread
//   int n = run(count_files()).get();           // any other thread: a coroutine
//   auto v = call([] { return settings.get(); }).get();   // any thread: a plain callable
//   send(register_api());                       // fire and forget, also before start
//   auto job = [p] { return fs::file_size(p); };
//   auto size = co_await exec(std::move(job));   // loop → worker pool
//   stop();                                     // stop thread: cancel everything, close
//
// The loop owns a Clock (real, or virtual in tests), the timers, and a worker pool of at most 64
// threads for blocking calls.

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "async/clock.h"
#include "async/co.h"
#include "async/control_flow.h"
#include "async/detail/unique_function.h"
#include "async/task.h"
#include "async/thread_future.h"

namespace boost::asio {
class io_context;
}

namespace orvane::async {

// Seconds an exception of a finished task may stay unretrieved before it is reported.
inline constexpr double LOG_DELAY = 3.0;
inline constexpr int MAX_WORKERS = 64;

struct LoopOptions {
    // Report callbacks that hold the loop for more than 0.1 s (real time).
    bool debug = true;
    // Report a task still pending when the loop closes and has to destroy it.
    bool log_destroy_pending = true;
    // Null: the real clock.
    std::shared_ptr<Clock> clock;
};

// Starts "CoreLoopThread" and blocks until the loop exists. Throws AsyncError ("coreloop has
// already been set") when a loop exists.
void start(LoopOptions options = {});
// Cancels every pending task, runs the loop until all of them have ended, closes it, and only
// then returns. Returns at once when there is no loop. Throws AsyncError on the loop thread
// (it would wait for itself forever).
void stop();

// The building blocks of start's thread, for a thread that wants to be the loop thread itself:
// init() creates the loop bound to the calling thread (AsyncError "coreloop has already been
// set" when one exists) and submits what send() queued; run_loop() runs until stop() and then
// cancels and drains every task; close() closes the loop and wakes stop().
void init(LoopOptions options = {});
void run_loop();
void close();

// True on the loop thread while the loop exists.
bool is_inside() noexcept;
// Turns the report of slow callbacks (LoopOptions::debug) on or off; loop thread only.
void set_debug(bool enabled);
// Blocks until a loop exists.
void wait_for_set_loop();

// The loop's clock (loop thread).
Clock& clock();
TimePoint now();

// The loop's reactor, for code that drives Asio objects on the loop (loop thread only). Complete
// tasks from its handlers through Waiter::wake, never by resuming a coroutine inline.
boost::asio::io_context& io_context();

// Runs fn on the loop thread on a later turn. post: from any thread, throws LoopNotRunning when
// there is no loop; call_soon: on the loop thread, after what is ready now.
void post(std::function<void()> fn);
void call_soon(std::function<void()> fn);

// Timers of the loop's clock (loop thread). The callback runs on the loop; cancel_timer is a
// no-op for a timer that has fired.
struct TimerId {
    TimePoint when{};
    std::uint64_t seq = 0;
    explicit operator bool() const { return seq != 0; }
};
TimerId add_timer(TimePoint when, std::function<void()> fn);
void cancel_timer(TimerId id);

// The report of a failure nobody retrieved, handed to the loop's exception handler.
struct ExceptionReport {
    std::string message;  // "Task exception was never retrieved after 3.0 seconds", ...
    std::exception_ptr error;
    std::string task_name;
    std::source_location where;
};
using ExceptionHandler = std::function<void(const ExceptionReport&)>;
// Process-wide; null restores the default, which logs the report at error level.
void set_exception_handler(ExceptionHandler handler);
void report_exception(const ExceptionReport& report);

namespace detail {
// Hands a task to the loop from any thread; false when there is no loop.
bool submit(std::function<void()> fn);
// Runs work on a worker thread, then on_done on the loop (loop thread).
void submit_job(UniqueFunction work, std::function<void()> on_done);
// Work outside the loop that may still wake it (a worker job, a descriptor wait, an HTTP
// transfer): the virtual clock does not jump while any is in flight.
void external_begin() noexcept;
void external_end() noexcept;
// The lock-protected queue of coroutines sent before the loop existed.
bool send_or_queue(Task<void> task);
std::optional<std::chrono::steady_clock::time_point> auto_deadline();

template <class T>
void resolve_from(const std::shared_ptr<TaskStateBase>& s, FutureResolver<T>& r) {
    if (s->cancelled()) return r.set_cancelled();
    if (s->failed()) return r.set_error(s->exception());
    if constexpr (std::is_void_v<T>) {
        r.set_value();
    } else {
        auto& v = static_cast<TaskState<T>*>(s.get())->value;
        if constexpr (std::is_copy_constructible_v<T>) r.set_value(*v);
        else r.set_value(std::move(*v));
    }
}
}  // namespace detail

// Submits a coroutine to the loop from any thread; the future resolves with its result, its
// exception or Cancelled. Throws LoopNotRunning when there is no loop.
template <class T>
ThreadFuture<T> run(Task<T> task, std::source_location where = std::source_location::current()) {
    auto [future, resolver] = detail::make_future<T>();
    auto state = task.state();
    if (!state->started()) state->set_where(where);
    bool ok = detail::submit([state, resolver]() {
        resolver->set_canceller([weak = std::weak_ptr<TaskStateBase>(state)] {
            detail::submit([weak] {
                if (auto s = weak.lock()) s->cancel();
            });
        });
        if (!state->started()) detail::start_task(state.get());
        state->add_done_callback([state, resolver] { detail::resolve_from<T>(state, *resolver); });
    });
    if (!ok) throw LoopNotRunning();
    return std::move(future);
}

// A lazy coroutine runs as a task of its own.
template <class T>
ThreadFuture<T> run(Co<T> co, std::source_location where = std::source_location::current()) {
    return run(as_task(std::move(co)), where);
}

namespace detail {
template <class R, class F>
Task<R> call_task(F fn) {
    if constexpr (std::is_void_v<R>) {
        fn();
        co_return;
    } else {
        co_return fn();
    }
}
}  // namespace detail

// Runs a plain callable on the loop thread from any thread.
template <class F>
auto call(F fn, std::source_location where = std::source_location::current())
    -> ThreadFuture<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    return run(detail::call_task<R>(std::move(fn)), where);
}

// Fire and forget from any thread, also before the loop exists (then queued in order and
// submitted when it starts). Nobody retrieves the result: a failure is reported after LOG_DELAY.
void send(Task<void> task, std::source_location where = std::source_location::current());

namespace detail {
template <class R>
struct ExecShared {
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
    Waiter* waiter = nullptr;  // loop thread only; null once the awaiter gave up
};

template <class R, class F>
class ExecAwaiter {
public:
    explicit ExecAwaiter(F fn) : fn_(std::move(fn)) {}
    ExecAwaiter(const ExecAwaiter&) = delete;
    ExecAwaiter& operator=(const ExecAwaiter&) = delete;
    ~ExecAwaiter() { abandon(); }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>) {
        if (!waiter_.arm([this] {
                abandon();
                waiter_.wake_cancelled();
            }))
            return false;
        shared_ = std::make_shared<ExecShared<R>>();
        shared_->waiter = &waiter_;
        external_begin();
        submit_job(
            [sh = shared_, fn = std::move(fn_)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        sh->value.emplace(true);
                    } else {
                        sh->value.emplace(fn());
                    }
                } catch (...) {
                    sh->error = std::current_exception();
                }
            },
            [sh = shared_] {
                if (!sh->waiter) return;
                external_end();
                Waiter* w = sh->waiter;
                sh->waiter = nullptr;
                w->wake();
            });
        return true;
    }
    R await_resume() {
        waiter_.check();
        if (shared_->error) std::rethrow_exception(shared_->error);
        if constexpr (!std::is_void_v<R>) return std::move(*shared_->value);
    }

private:
    void abandon() {
        if (shared_ && shared_->waiter) {
            shared_->waiter = nullptr;
            external_end();
        }
    }
    F fn_;
    Waiter waiter_;
    std::shared_ptr<ExecShared<R>> shared_;
};

template <class R, class F>
Task<R> exec_task(F fn) {
    co_return co_await ExecAwaiter<R, F>(std::move(fn));
}
}  // namespace detail

// Runs a blocking callable on the worker pool (loop thread only); await the result. The job
// must own what it captures and touch core state only through call/run. Cancelling the awaiting
// task abandons the job's result at once; a job already running is not interrupted.
template <class F>
auto exec(F fn, std::source_location where = std::source_location::current())
    -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto t = detail::exec_task<R>(std::move(fn));
    t.state()->set_kind("Future");
    t.state()->set_where(where);
    return t;
}

// Waits until a file descriptor is readable / writable (loop thread). Cancellation-aware.
// One wait per descriptor and direction at a time.
class FdWait {
public:
    FdWait(int fd, bool write) : fd_(fd), write_(write) {}
    FdWait(const FdWait&) = delete;
    FdWait& operator=(const FdWait&) = delete;
    ~FdWait();

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>);
    void await_resume();  // Cancelled, or std::system_error when the descriptor cannot be waited on

    struct Impl;

private:
    void release();
    int fd_;
    bool write_;
    Waiter waiter_;
    std::shared_ptr<Impl> impl_;
};
inline FdWait wait_readable(int fd) { return FdWait(fd, false); }
inline FdWait wait_writable(int fd) { return FdWait(fd, true); }

// auto_result: inside such a block, Managed::call_sync waits for the result at most until the
// block's deadline (10000 seconds by default). Blocks nest; each thread sees only its own.
class AutoResult {
public:
    explicit AutoResult(double timeout_seconds = 10000.0);
    AutoResult(const AutoResult&) = delete;
    AutoResult& operator=(const AutoResult&) = delete;
    ~AutoResult();

private:
    bool prev_active_;
    std::chrono::steady_clock::time_point prev_deadline_;
};
inline AutoResult auto_result(double timeout_seconds = 10000.0) {
    return AutoResult(timeout_seconds);
}

// manage(f): one coroutine function, three explicit entry points.
//   co_await f(args...)        on the loop
//   f.submit(args...)          any thread → ThreadFuture
//   f.call_sync(args...)       another thread: blocks for the result; inside an auto_result block
//                              at most until its deadline (TimeoutError; the coroutine goes on)
template <class F>
class Managed {
public:
    explicit Managed(F fn) : fn_(std::move(fn)) {}

    template <class... A>
    auto operator()(A&&... args) const {
        return fn_(std::forward<A>(args)...);
    }
    template <class... A>
    auto submit(A&&... args) const {
        return run(fn_(std::forward<A>(args)...));
    }
    template <class... A>
    auto call_sync(A&&... args) const {
        if (is_inside())
            throw AsyncError("call_sync on the core loop thread would block the loop; co_await it");
        auto future = submit(std::forward<A>(args)...);
        if (auto deadline = detail::auto_deadline()) {
            auto left = *deadline - std::chrono::steady_clock::now();
            return future.get_for(left > left.zero() ? left : left.zero());
        }
        return future.get();
    }

private:
    F fn_;
};
template <class F>
Managed<F> manage(F fn) {
    return Managed<F>(std::move(fn));
}

}  // namespace orvane::async
