/*
 * Carries a coroutine task from pending to its outcome and ties cancellation, completion callbacks
 * and inherited context to the loop. A suspending awaitable arms a Waiter, which leaves a hook on
 * the current task; cancel() fires that hook, the Waiter schedules the task, and check() throws
 * Cancelled once it resumes. Two per-thread sources supply context to new tasks: the innermost
 * ContextScope and the task being resumed.
 */
#include "async/task.h"

#include <atomic>

#include <fmt/format.h>

#include "async/coreloop.h"

namespace orvane::async {

namespace {
std::atomic<std::uint64_t> g_task_counter{0};
}

namespace {
thread_local const ContextScope* t_context_scope = nullptr;
}  // namespace

TaskStateBase::TaskStateBase() {
    // A task created inside another carries on its name and account on the log records.
    if (TaskStateBase* parent = detail::current()) {
        name_ = parent->name_;
        log_context_ = parent->log_context_;
        user_context_ = parent->user_context_;
    } else {
        name_ = fmt::format("Task-{}", ++g_task_counter);
    }
    // A scope overrides the parent, and its null pointers replace inherited contexts too; the name
    // is unaffected.
    if (t_context_scope) {
        user_context_ = t_context_scope->user_;
        log_context_ = t_context_scope->log_;
    }
}

ContextScope::ContextScope(std::shared_ptr<void> user, std::shared_ptr<const LogContext> log)
    : previous_(t_context_scope), user_(std::move(user)), log_(std::move(log)) {
    t_context_scope = this;
}

// Scopes link into a stack through previous_, so they must end in reverse order on the thread that
// created them.
ContextScope::~ContextScope() { t_context_scope = previous_; }

std::shared_ptr<void> current_user_context() {
    if (t_context_scope) return t_context_scope->user_;
    auto* t = detail::current();
    return t ? t->user_context() : nullptr;
}

TaskStateBase::~TaskStateBase() {
    // Never handed to a loop: the frame is ours to destroy.
    if (handle_ && !started_) handle_.destroy();
    if (status_ == Status::FAILED && !retrieved_) {
        report_exception({fmt::format("{} exception was never retrieved", kind_), error_, name_, where_});
    }
}

bool TaskStateBase::cancel() {
    if (done()) return false;
    cancel_requested_ = true;
    if (cancel_hook_) {
        // Moved to a local first, so the hook can clear or replace cancel_hook_ without destroying
        // the function being run.
        auto hook = std::move(cancel_hook_);
        cancel_hook_ = nullptr;
        hook();
    }
    return true;
}

std::exception_ptr TaskStateBase::exception() {
    retrieved_ = true;
    return error_;
}

std::uint64_t TaskStateBase::add_done_callback(std::function<void()> fn) {
    if (done()) {
        fn();
        return 0;
    }
    // Ids start at 1, which leaves the 0 returned above to mean that nothing is registered.
    auto id = next_callback_id_++;
    callbacks_.emplace_back(id, std::move(fn));
    return id;
}

void TaskStateBase::remove_done_callback(std::uint64_t id) {
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->first == id) {
            callbacks_.erase(it);
            return;
        }
    }
}

void TaskStateBase::rethrow_outcome() {
    if (status_ == Status::CANCELLED) throw Cancelled();
    if (status_ == Status::FAILED) {
        retrieved_ = true;
        std::rethrow_exception(error_);
    }
}

void TaskStateBase::finish_status() {
    if (error_) status_ = Status::FAILED;
    else if (cancelled_mark_) status_ = Status::CANCELLED;
    else status_ = Status::SUCCEEDED;
}

TaskStateBase* current_task() noexcept { return detail::current(); }

std::shared_ptr<const LogContext> current_log_context() {
    auto* t = detail::current();
    return t ? t->log_context() : nullptr;
}

Waiter::~Waiter() {
    // The hook may capture the awaitable that is being destroyed, so a later cancel() must not
    // find it.
    if (state_ == State::ARMED && task_) task_->clear_cancel_hook();
}

bool Waiter::cancel_pending() noexcept {
    auto* t = detail::current();
    return (t && t->cancel_requested()) || detail::loop_stopping();
}

bool Waiter::arm(std::function<void()> on_cancel) {
    task_ = detail::current();
    if (!task_) throw AsyncError("awaited outside a core loop task");
    cancel_noted_ = false;
    if (task_->cancel_requested() || detail::loop_stopping()) {
        state_ = State::CANCELLED;
        return false;
    }
    state_ = State::ARMED;
    task_->set_cancel_hook(std::move(on_cancel));
    return true;
}

void Waiter::arm_after_refusal() {
    task_ = detail::current();
    state_ = State::ARMED;
    // Set in advance because wake() will leave the state WOKEN, which alone would let check()
    // pass.
    cancel_noted_ = true;
}

void Waiter::wake() {
    // Only the first completion counts: a wake() after wake_cancelled() finds CANCELLED and does
    // not schedule the task twice.
    if (state_ != State::ARMED) return;
    task_->clear_cancel_hook();
    state_ = State::WOKEN;
    detail::schedule(task_);
}

void Waiter::wake_cancelled() {
    if (state_ != State::ARMED) return;
    state_ = State::CANCELLED;
    detail::schedule(task_);
}

void Waiter::check() {
    // The noted flag covers a wait that ended through wake(), as when a cancelled child task
    // finishes and its callback wakes the awaiter.
    if (state_ == State::CANCELLED || cancel_noted_) {
        state_ = State::IDLE;
        cancel_noted_ = false;
        // Delivered: a task that handles its cancellation may await again (clean-up).
        task_->delivered_cancel();
        throw Cancelled();
    }
    state_ = State::IDLE;
}

}  // namespace orvane::async
