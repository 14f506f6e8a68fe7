#pragma once
// SubTasks: a work's registry of child tasks, each with key/value associations so the work can
// find "the upload of node 12" or "every task of folder 7" again. Ended tasks leave by themselves.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "async/task.h"

namespace orvane::sync {

using AssocValue = std::variant<std::int64_t, std::string>;
using Assoc = std::map<std::string, AssocValue>;

struct SubTaskHandlers {
    std::function<void(async::TaskRef)> on_cancel;
    std::function<void(async::TaskRef, std::exception_ptr)> on_error;
    std::function<void(async::TaskRef)> on_result;
    bool any() const { return on_cancel || on_error || on_result; }
};

// Waits for a task that others may be waiting for too (a listing several lookups share, one
// prompt several uploads wait on): cancelling this waiter leaves the task running for the
// others. The task's failure is rethrown here (and counts as retrieved, so it is reported once);
// false when someone cancelled it, which is theirs to handle, not this waiter's.
async::Task<bool> wait_shared(async::TaskRef task);

class SubTasks {
  public:
    SubTasks() = default;
    SubTasks(const SubTasks&) = delete;
    SubTasks& operator=(const SubTasks&) = delete;
    ~SubTasks();

    // Registers the task under each association. A task added again keeps its old associations
    // unless the new ones override them. Handlers run on a later loop turn once the task ends.
    void add(async::TaskRef task, Assoc assoc = {}, SubTaskHandlers handlers = {});
    void discard(const async::TaskRef& task);

    std::optional<async::TaskRef> get_by(const std::string& key, const AssocValue& value) const;
    std::vector<async::TaskRef> get_all() const;
    std::vector<std::pair<async::TaskRef, Assoc>> get_all_with_assoc() const;
    std::vector<async::TaskRef> get_all_per(const std::string& key) const;
    // Matching tasks, plus the matches inside the registries of those that are works.
    std::vector<async::TaskRef> get_all_by(const std::string& key, const AssocValue& value) const;
    bool has_assoc(const std::string& key) const;
    std::optional<AssocValue> get_assoc(const async::TaskRef& task, const std::string& key) const;
    bool empty() const { return tasks_.empty(); }
    std::size_t size() const { return tasks_.size(); }

    // Waits until the registry is empty, including tasks added while it waits.
    async::Task<void> join();

  private:
    struct Entry {
        async::TaskRef task;
        Assoc assoc;
        std::uint64_t callback_id = 0;
    };
    using Key = const async::TaskStateBase*;
    void unindex(Key key, const Assoc& assoc);

    std::unordered_map<Key, Entry> tasks_;
    std::map<std::string, std::map<AssocValue, std::set<Key>>> index_;
    // Lets done-callbacks that outlive this registry see that it is gone.
    std::shared_ptr<SubTasks*> alive_ = std::make_shared<SubTasks*>(this);
};

}  // namespace orvane::sync
