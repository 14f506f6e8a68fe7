#include "sync/framework/work.h"

#include <unordered_map>
#include <utility>

#include "async/coreloop.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

// Which work owns which task (loop thread only): parents, Work::current() and get_all_by.
std::unordered_map<const async::TaskStateBase*, std::weak_ptr<Work>>& task_works() {
    static std::unordered_map<const async::TaskStateBase*, std::weak_ptr<Work>> map;
    return map;
}

constexpr double MAX_RECOVERY_WAIT = 42.0;
constexpr double RECOVERY_GROWTH = 2.0;
constexpr double RECOVERY_RESET_AFTER = 100.0;

std::string with_reason(const std::string& text, const std::optional<std::string>& reason) {
    return reason ? text + " -- " + *reason : text;
}

std::uint64_t next_work_number() {
    static std::uint64_t counter = 0;
    return ++counter;
}

}  // namespace

namespace detail {
namespace {
thread_local HeldFields t_pending_fields;
}
PendingFields::PendingFields(HeldFields held)
    : previous_(std::exchange(t_pending_fields, std::move(held))) {}
PendingFields::~PendingFields() {
    t_pending_fields = std::move(previous_);
}
HeldFields PendingFields::take() {
    return std::exchange(t_pending_fields, HeldFields{});
}
}  // namespace detail

Work::Work()
    : group_(WorkGroup::current()),
      fields_(detail::PendingFields::take()),
      number_(next_work_number()),
      parent_(Work::current()) {
    if (!group_) throw LookupError("a work was built outside any work group");
}

Work::~Work() = default;

std::string Work::class_name() const {
    return unqualified_name(type_name(typeid(*this)));
}

std::string Work::fields_text() const {
    return fields_.text ? fields_.text(fields_.fields.get()) : std::string();
}

std::string Work::repr() const {
    return class_name() + "(" + fields_text() + ")";
}

void Work::interrupt() {
    interrupted_.set();
    for (const auto& task : subs_.get_all())
        if (auto work = of_task(task)) work->interrupt();
}

std::shared_ptr<Work> Work::of_task(const async::TaskRef& task) {
    if (!task) return nullptr;
    auto& map = task_works();
    auto it = map.find(task.state().get());
    return it == map.end() ? nullptr : it->second.lock();
}

std::shared_ptr<Work> Work::current() {
    auto ctx = std::static_pointer_cast<WorkContext>(async::current_user_context());
    return ctx ? ctx->work.lock() : nullptr;
}

async::Task<void> Work::_recover_on_error(std::exception_ptr) {
    if (!backoff_) backoff_ = std::make_unique<async::Backoff>(MAX_RECOVERY_WAIT, RECOVERY_GROWTH);
    // A body that ran long since the last recovery is not failing in a loop: start over at 2 s.
    if (last_recovery_ && async::to_seconds(async::now() - *last_recovery_) > RECOVERY_RESET_AFTER)
        backoff_->reset();
    co_await backoff_->wait();
    last_recovery_ = async::now();
}

async::Task<void> Work::_wait(double seconds) {
    co_await interrupted_.wait_for(async::seconds(seconds));
}

async::Task<void> Work::_wait_forever() {
    for (;;) co_await async::sleep(1000.0);
}

void Work::end_sub_tasks() {
    for (const auto& [key, id] : var_callbacks_) group_->remove_var_callback(*key, id);
    var_callbacks_.clear();
    if (!async::is_inside()) return;  // the loop is gone: nothing left to cancel
    for (const auto& task : subs_.get_all()) {
        if (task.done()) continue;
        task.cancel();
        group_->add_cancelled_task(task);
    }
}

async::Task<bool> Work::run_loop(std::shared_ptr<Work> self) {
    // Every task the body creates, at any depth, inherits this: its group and its work.
    async::current_task()->set_user_context(
        std::make_shared<WorkContext>(WorkContext{self->group_, self}));
    const std::string text = self->repr();
    try {
        for (;;) {
            log::debug("RUN {}", text);
            std::exception_ptr error;
            std::optional<std::optional<std::string>> retry;
            try {
                co_await self->_do();
                break;
            } catch (const Retry& mark) {
                retry = mark.reason;
            } catch (const std::exception&) {
                error = std::current_exception();
            }
            if (retry) {
                log::debug("{}", with_reason("RETRY " + text, *retry));
                // One loop turn before the next run: a body that retries before its first
                // suspension would otherwise hold the only loop thread for ever.
                co_await async::yield_now();
                continue;
            }
            auto res = self->resiliency();
            // An error that ends the work is logged once, by the task-exception logger.
            if (res == Resiliency::NONE ||
                (res == Resiliency::NETWORK && !is_network_timeout(error)))
                std::rethrow_exception(error);
            log::error_exc(error, "While running {}", text);
            co_await self->_recover_on_error(error);
        }
        self->completed_ = true;
        self->result_ = true;
        log::debug("COMPLETE {}", text);
    } catch (const Drop& mark) {
        self->result_ = false;
        log::debug("{}", with_reason("DROP " + text, mark.reason));
    } catch (const Complete& mark) {
        self->completed_ = true;
        self->result_ = true;
        log::debug("{}", with_reason("COMPLETE " + text, mark.reason));
    } catch (const async::Cancelled&) {
        log::debug("CANCEL {}", text);
        self->end_sub_tasks();
        throw;
    } catch (...) {
        self->end_sub_tasks();
        throw;
    }
    self->end_sub_tasks();
    co_return *self->result_;
}

void WorkGroup::start(const std::shared_ptr<Work>& work) {
    log::debug("INIT {}", work->repr());
    auto task = async::spawn(Work::run_loop(work), work->class_name());
    work->task_ = task;
    const auto* key = task.state().get();
    task_works()[key] = work;
    // The first done-callback, and it holds the work: the run loop's frame (which may have held
    // the last reference) is gone before any callback runs, and the callbacks registered after
    // this one (the last progress update, progress release) still need the work. The loop drops
    // all callbacks together once they have run, and the work with them.
    task.add_done_callback([task, key, work] {
        task_works().erase(key);
        if (task.cancelled()) return;
        // The task-exception logger: retrieving the error also spares it the unretrieved report.
        if (auto error = task.exception()) log::error_exc(error, "While running {}", work->repr());
    });
}

}  // namespace orvane::sync
