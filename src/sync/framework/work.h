#pragma once
// Work: every activity of the sync engine and its features. A work is built inside a work group
// (`group.make<W>(W::Fields{...})`), starts at once, and ends by returning, by a mark (Drop,
// Complete, Retry), by cancellation or by an error that its resiliency lets through. Errors it
// may retry wait 2, 4, 8, 16, 32, then 42 seconds between runs.
//
//   class MoveCloudItem : public Work {
//   public:
//       struct Fields {
//           std::int64_t synced_id; std::string new_parent_id; std::string new_name;
//           ORVANE_RECORD_IN(Fields, synced_id, new_parent_id, new_name)
//       };
//       explicit MoveCloudItem(Fields f) : f(std::move(f)) {}
//       const Fields f;
//       ORVANE_WORK_FIELDS(f)
//   protected:
//       async::Task<void> _do() override;
//   };
//
// A generic work that providers refine declares ORVANE_WORK_TEMPLATE(Name); a provider's group
// class registers its subclass with `templates().register_concrete<GDName, Name>()`.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "async/backoff.h"
#include "async/clock.h"
#include "async/sync_primitives.h"
#include "async/task.h"
#include "sync/framework/marks.h"
#include "sync/framework/subtasks.h"
#include "sync/framework/work_group.h"
#include "utils/record.h"

namespace orvane::sync {

enum class Resiliency : int { NONE = 0, NETWORK = 1, FULL = 2 };

// The fields of a record as "a=1, b='x'", for the text form of works.
template <Record R>
std::string record_body(const R& rec) {
    std::string out;
    for_each_field(rec, [&](std::string_view name, const auto& value) {
        if (!out.empty()) out += ", ";
        out += name;
        out += '=';
        out += repr(value);
    });
    return out;
}

#define ORVANE_WORK_FIELDS(member) \
    std::string fields_text() const override { return ::orvane::sync::record_body(member); }

// In the class body of a generic work that providers may refine.
#define ORVANE_WORK_TEMPLATE(Name) using work_template = Name;

template <class W>
concept DirectWorkTemplate = requires { typename W::work_template; } &&
                             std::is_same_v<typename W::work_template, W>;

class Work : public std::enable_shared_from_this<Work> {
public:
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    virtual ~Work();

    virtual Resiliency resiliency() const { return Resiliency::FULL; }
    // "ClassName(field=value, ...)": the form every log line about the work uses.
    std::string repr() const;
    // The class's name without its namespaces.
    std::string class_name() const;
    virtual std::string fields_text() const { return {}; }

    // Advisory: bodies poll is_interrupted() at their own check points. Reaches sub-works too.
    void interrupt();
    bool is_interrupted() const { return interrupted_.is_set(); }

    // True once the work ended normally or by Complete.
    bool completed() const { return completed_; }
    async::TaskRef task() const { return task_; }
    // True or false once the work ended by returning or by a mark; empty before, or when it
    // failed or was cancelled.
    std::optional<bool> result() const { return result_; }

    SubTasks& subs() { return subs_; }
    WorkGroup& group() const { return *group_; }
    const std::shared_ptr<WorkGroup>& group_ptr() const { return group_; }
    // The work whose task was running when this one was built, if any.
    std::shared_ptr<Work> parent() const { return parent_.lock(); }

    // Registers a callback on the group for as long as this work runs.
    template <class T>
    void add_var_callback(const GroupVar<T>& key, std::function<void(std::shared_ptr<T>)> fn) {
        var_callbacks_.emplace_back(&key, group_->add_var_callback(key, std::move(fn)));
    }

    // The work that owns a task, or the work of the running task.
    static std::shared_ptr<Work> of_task(const async::TaskRef& task);
    static std::shared_ptr<Work> current();

protected:
    // Built through WorkGroup::make, which makes its group current (LookupError otherwise).
    Work();

    virtual async::Task<void> _do() = 0;
    // The pause before the body runs again after an error it may retry.
    virtual async::Task<void> _recover_on_error(std::exception_ptr error);
    // Until the delay passes or the work is interrupted; never fails on time-out.
    async::Task<void> _wait(double seconds);
    // The body of service works that exist only to be cancelled.
    async::Task<void> _wait_forever();

    template <class T>
    std::shared_ptr<T> var(const GroupVar<T>& key) const {
        return group_->get_var(key);
    }

private:
    friend class WorkGroup;
    static async::Task<bool> run_loop(std::shared_ptr<Work> self);
    void end_sub_tasks();

    std::shared_ptr<WorkGroup> group_;
    std::weak_ptr<Work> parent_;
    SubTasks subs_;
    async::Event interrupted_;
    async::TaskRef task_;
    bool completed_ = false;
    std::optional<bool> result_;
    std::unique_ptr<async::Backoff> backoff_;
    std::optional<async::TimePoint> last_recovery_;
    std::vector<std::pair<const GroupVarBase*, WorkGroup::CallbackId>> var_callbacks_;
};

template <class W>
std::shared_ptr<W> WorkGroup::make(typename W::Fields fields) {
    static_assert(std::is_base_of_v<Work, W>, "make builds works");
    Scope scope(*this);
    std::shared_ptr<Work> work;
    if constexpr (DirectWorkTemplate<W>) {
        if (const auto* factory = template_table().find(std::type_index(typeid(W))))
            work = (*factory)(&fields);
    }
    if (!work) {
        if constexpr (std::is_abstract_v<W>) {
            throw LookupError(std::string("no concrete work is registered for ") + typeid(W).name());
        } else {
            work = std::make_shared<W>(std::move(fields));
        }
    }
    start(work);
    return std::static_pointer_cast<W>(work);
}

// Builds a work in the current work group (LookupError when there is none).
template <class W>
std::shared_ptr<W> make_work(typename W::Fields fields) {
    auto group = WorkGroup::current();
    if (!group) throw LookupError("a work was built outside any work group");
    return group->make<W>(std::move(fields));
}

// The HTTP client's time-out: the one error a NETWORK work retries.
bool is_network_timeout(std::exception_ptr error);

}  // namespace orvane::sync
