/*
 * Holds a group's variables, their change callbacks and its cancelled tasks, and makes the group
 * current for code that builds works. Scope installs a context naming the group, and current()
 * reads it back from whatever runs under that context. Scope also reads WORK_LOGGER, so that
 * variable must be set, which the constructor sees to. Cancelled tasks enter through
 * add_cancelled_task(), leave by their own done-callback and are awaited by
 * wait_cancelled_tasks().
 */
#include "sync/framework/work_group.h"

#include <algorithm>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "utils/log.h"

namespace orvane::sync {

// Variables are stored under the address of these key objects; the name serves only the error
// text.
const GroupVar<WorkGroup> WORK_GROUP("WORK_GROUP");
const GroupVar<async::LogContext> WORK_LOGGER("WORK_LOGGER");

// The nearest table wins, so a subclass's registration hides its base's. Null means no layer has
// one.
const TemplateTable::Factory* TemplateTable::find(std::type_index template_type) const {
    for (const TemplateTable* t = this; t; t = t->parent_) {
        auto it = t->own_.find(template_type);
        if (it != t->own_.end()) return &it->second;
    }
    return nullptr;
}

WorkGroup::WorkGroup() {
    // The process root logger until an owner (a Syncer) sets the account's.
    vars_[&WORK_LOGGER] = std::make_shared<async::LogContext>();
}

WorkGroup::~WorkGroup() {
    for (auto& [key, entry] : cancelled_)
        if (!entry.task.done()) entry.task.state()->remove_done_callback(entry.callback_id);
}

// Throws only when the key has no entry; a null pointer that was stored comes back as null.
std::shared_ptr<void> WorkGroup::get_raw(const GroupVarBase& key) const {
    auto it = vars_.find(&key);
    if (it == vars_.end())
        throw LookupError("the group variable " + std::string(key.name()) + " is not set");
    return it->second;
}

void WorkGroup::set_raw(const GroupVarBase& key, std::shared_ptr<void> value) {
    vars_[&key] = value;
    auto it = callbacks_.find(&key);
    if (it == callbacks_.end()) return;
    // A callback may add or remove callbacks: call a copy.
    auto callbacks = it->second;
    // Because of the copy, a callback removed by an earlier one still gets this value, and one
    // added meanwhile first hears of the next.
    for (const auto& [id, fn] : callbacks) fn(value);
}

WorkGroup::CallbackId WorkGroup::add_raw_callback(
    const GroupVarBase& key, std::function<void(const std::shared_ptr<void>&)> fn) {
    CallbackId id = next_callback_++;
    callbacks_[&key].emplace_back(id, std::move(fn));
    return id;
}

void WorkGroup::remove_var_callback(const GroupVarBase& key, CallbackId id) {
    auto it = callbacks_.find(&key);
    if (it == callbacks_.end()) return;
    std::erase_if(it->second, [id](const auto& entry) { return entry.first == id; });
}

std::shared_ptr<const async::LogContext> WorkGroup::log_context() {
    return std::static_pointer_cast<const async::LogContext>(get_raw(WORK_LOGGER));
}

std::shared_ptr<WorkGroup> WorkGroup::current() {
    // The cast is unchecked, so any user context set on a task must be a WorkContext.
    auto ctx = std::static_pointer_cast<WorkContext>(async::current_user_context());
    return ctx ? ctx->group : nullptr;
}

namespace {
// The group must already be owned by a shared_ptr, or shared_from_this() throws; a Scope therefore
// cannot be opened in a group's constructor.
std::shared_ptr<void> context_for(WorkGroup& group) {
    auto ctx = std::static_pointer_cast<WorkContext>(async::current_user_context());
    // The work running now stays current, so a work built here knows its parent.
    return std::make_shared<WorkContext>(
        WorkContext{group.shared_from_this(), ctx ? ctx->work : std::weak_ptr<Work>()});
}
}  // namespace

WorkGroup::Scope::Scope(WorkGroup& group) : scope_(context_for(group), group.log_context()) {}

void WorkGroup::add_cancelled_task(async::TaskRef task) {
    if (!task || task.done()) return;
    const auto* key = task.state().get();
    if (cancelled_.contains(key)) return;
    // Weak, so a task slow to unwind does not keep the group alive.
    std::weak_ptr<WorkGroup> weak = weak_from_this();
    auto id = task.add_done_callback([weak, key] {
        if (auto self = weak.lock()) self->cancelled_.erase(key);
    });
    cancelled_.emplace(key, CancelledEntry{std::move(task), id});
}

// Leave WORK_LOGGER in the list if works are still to be built here, since opening a Scope throws
// without it.
void WorkGroup::clear_vars(const std::vector<const GroupVarBase*>& keep) {
    // Moved out first: a value's destructor may come back to the group.
    auto old = std::move(vars_);
    vars_.clear();
    for (const auto* key : keep)
        if (auto it = old.find(key); it != old.end()) vars_.emplace(key, it->second);
    // The dropped values are released here, when vars_ already holds just the kept ones, so a
    // destructor that calls back finds a settled map.
    old.clear();
}

async::Task<void> WorkGroup::wait_cancelled_tasks(double timeout) {
    // Keeps the group alive while this coroutine is suspended.
    auto self = shared_from_this();
    // Fixed once, so the rounds share the limit: with a timeout of 5, a first wait of 3 seconds
    // leaves 2 for tasks cancelled meanwhile.
    const auto deadline = async::now() + async::seconds(timeout);
    for (;;) {
        std::vector<async::TaskRef> snapshot;
        snapshot.reserve(self->cancelled_.size());
        for (const auto& [key, entry] : self->cancelled_) snapshot.push_back(entry.task);
        if (snapshot.empty()) co_return;
        auto remaining = deadline - async::now();
        if (remaining <= async::Duration::zero()) {
            log::info("Cancellations of {} tasks wasn't awaited.", snapshot.size());
            co_return;
        }
        log::debug("Waiting for the cancellations of {} tasks", snapshot.size());
        // Ended tasks leave the set by themselves.
        co_await async::wait_all(std::move(snapshot), remaining);
    }
}

}  // namespace orvane::sync
