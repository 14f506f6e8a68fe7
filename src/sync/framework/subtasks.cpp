/*
 * Keeps unfinished tasks in tasks_ and, beside it, index_, which leads from association key to
 * value to the tasks that carry it. Both name a task by the address of its state and must change
 * together, because lookups go from index_ straight to tasks_.at(). add() fills both and hooks a
 * done-callback, which calls discard() when the task ends and then queues the handlers. The
 * getters return copies, so a caller may add or discard tasks while walking a result.
 */
#include "sync/framework/subtasks.h"

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "sync/framework/work.h"

namespace orvane::sync {

async::Task<bool> wait_shared(async::TaskRef task) {
    co_await async::wait_done(task);
    if (task.cancelled()) co_return false;
    // Reading it marks it retrieved: the others that wait learn it too, nobody reports it.
    if (auto error = task.exception()) std::rethrow_exception(error);
    co_return true;
}

SubTasks::~SubTasks() {
    *alive_ = nullptr;
    for (auto& [key, entry] : tasks_)
        if (entry.callback_id && !entry.task.done())
            entry.task.state()->remove_done_callback(entry.callback_id);
}

// Prunes sets and maps as they empty, because has_assoc() only asks whether the key is present.
// With tasks A and B both under folder=7, removing A leaves {B}; removing B then drops the value 7
// and, if it was the last one, "folder" itself.
void SubTasks::unindex(Key key, const Assoc& assoc) {
    for (const auto& [k, v] : assoc) {
        auto by_key = index_.find(k);
        if (by_key == index_.end()) continue;
        auto by_value = by_key->second.find(v);
        if (by_value != by_key->second.end()) {
            by_value->second.erase(key);
            if (by_value->second.empty()) by_key->second.erase(by_value);
        }
        if (by_key->second.empty()) index_.erase(by_key);
    }
}

void SubTasks::add(async::TaskRef task, Assoc assoc, SubTaskHandlers handlers) {
    Key key = task.state().get();
    if (auto it = tasks_.find(key); it != tasks_.end()) {
        // Old associations survive unless overridden by the new ones.
        Assoc merged = it->second.assoc;
        // A task held with {a:1, b:2} and added again with {b:3} ends up with {a:1, b:3}. The old
        // pairs leave the index first, or b=2 would still lead to it.
        for (auto& [k, v] : assoc) merged[k] = v;
        unindex(key, it->second.assoc);
        // The old callback carries the old handlers, so adding a running task again replaces them,
        // even when the new call brings none.
        if (it->second.callback_id && !task.done())
            task.state()->remove_done_callback(it->second.callback_id);
        tasks_.erase(it);
        assoc = std::move(merged);
    }
    if (task.done()) {
        // An ended task is never registered, but its handlers still run.
        if (handlers.any()) {
            // Queued rather than called here, so a handler never runs before add() has returned,
            // whether or not the task had already ended.
            async::call_soon([task, handlers] {
                if (task.cancelled()) {
                    if (handlers.on_cancel) handlers.on_cancel(task);
                } else if (auto error = task.exception()) {
                    if (handlers.on_error) handlers.on_error(task, error);
                } else if (handlers.on_result) {
                    handlers.on_result(task);
                }
            });
        }
        return;
    }
    // Must come before the associations are moved into the entry below.
    for (const auto& [k, v] : assoc) index_[k][v].insert(key);
    Entry entry{task, std::move(assoc), 0};
    std::weak_ptr<SubTasks*> alive = alive_;
    entry.callback_id = task.add_done_callback([alive, task, handlers] {
        // Both tests are needed: a suspended join() also holds the shared pointer, so lock() can
        // succeed after the registry is destroyed, and then only the null inside tells. Leaving
        // the registry happens at once, ahead of the queued handlers.
        if (auto self = alive.lock(); self && *self) (*self)->discard(task);
        if (!handlers.any()) return;
        // Handlers run on a later turn, never inside the ending task's bookkeeping.
        async::call_soon([task, handlers] {
            if (task.cancelled()) {
                if (handlers.on_cancel) handlers.on_cancel(task);
            } else if (auto error = task.exception()) {
                if (handlers.on_error) handlers.on_error(task, error);
            } else if (handlers.on_result) {
                handlers.on_result(task);
            }
        });
    });
    tasks_.emplace(key, std::move(entry));
}

void SubTasks::discard(const async::TaskRef& task) {
    auto it = tasks_.find(task.state().get());
    if (it == tasks_.end()) return;
    unindex(it->first, it->second.assoc);
    tasks_.erase(it);
}

// When several tasks share the pair, the one whose state has the lowest address is returned, which
// says nothing about which was added first.
std::optional<async::TaskRef> SubTasks::get_by(const std::string& key,
                                               const AssocValue& value) const {
    auto by_key = index_.find(key);
    if (by_key == index_.end()) return std::nullopt;
    auto by_value = by_key->second.find(value);
    if (by_value == by_key->second.end() || by_value->second.empty()) return std::nullopt;
    return tasks_.at(*by_value->second.begin()).task;
}

std::vector<async::TaskRef> SubTasks::get_all() const {
    std::vector<async::TaskRef> out;
    out.reserve(tasks_.size());
    for (const auto& [key, entry] : tasks_) out.push_back(entry.task);
    return out;
}

std::vector<std::pair<async::TaskRef, Assoc>> SubTasks::get_all_with_assoc() const {
    std::vector<std::pair<async::TaskRef, Assoc>> out;
    for (const auto& [key, entry] : tasks_) out.emplace_back(entry.task, entry.assoc);
    return out;
}

std::vector<async::TaskRef> SubTasks::get_all_per(const std::string& key) const {
    std::vector<async::TaskRef> out;
    auto by_key = index_.find(key);
    if (by_key == index_.end()) return out;
    std::set<Key> seen;
    for (const auto& [value, keys] : by_key->second)
        for (Key k : keys)
            if (seen.insert(k).second) out.push_back(tasks_.at(k).task);
    return out;
}

// Descends only into works that match themselves: a match below a task without the pair is not
// found. Each parent comes before its nested matches.
std::vector<async::TaskRef> SubTasks::get_all_by(const std::string& key,
                                                 const AssocValue& value) const {
    std::vector<async::TaskRef> out;
    auto by_key = index_.find(key);
    if (by_key == index_.end()) return out;
    auto by_value = by_key->second.find(value);
    if (by_value == by_key->second.end()) return out;
    for (Key k : by_value->second) {
        const auto& task = tasks_.at(k).task;
        out.push_back(task);
        if (auto work = Work::of_task(task)) {
            auto nested = work->subs().get_all_by(key, value);
            out.insert(out.end(), nested.begin(), nested.end());
        }
    }
    return out;
}

bool SubTasks::has_assoc(const std::string& key) const {
    return index_.contains(key);
}

// Empty both when the task is not registered, for example because it has ended, and when it lacks
// the key.
std::optional<AssocValue> SubTasks::get_assoc(const async::TaskRef& task,
                                              const std::string& key) const {
    auto it = tasks_.find(task.state().get());
    if (it == tasks_.end()) return std::nullopt;
    auto a = it->second.assoc.find(key);
    if (a == it->second.assoc.end()) return std::nullopt;
    return a->second;
}

// Takes a fresh snapshot each round, which is how tasks added during a wait are covered.
async::Task<void> SubTasks::join() {
    // After a suspension the registry may be gone, so the loop goes through this copy and touches
    // no member directly.
    auto alive = alive_;
    while (*alive && !(*alive)->tasks_.empty()) {
        auto snapshot = (*alive)->get_all();
        co_await async::wait_all(std::move(snapshot));
    }
}

}  // namespace orvane::sync
