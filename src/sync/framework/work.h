#pragma once
// Work: every activity of the sync engine and its features. A work is built inside a work group
// (`group.make<W>({...})`), starts at once, and ends by returning, by a mark (Drop, Complete,
// Retry), by cancellation or by an error that its resiliency lets through. Errors it may retry
// wait 2, 4, 8, 16, 32, then 42 seconds between runs.
//
// A work's declared fields are one aggregate, `Fields`, listed with ORVANE_RECORD_IN (a work
// whose Fields is neither listed nor empty does not compile). The group keeps the one copy for
// the work's life and derives the work's text form from it; the class keeps a reference:
//
//   class MoveCloudItem : public SyncedFileWork {
//   public:
//       struct Fields {
//           SyncedFileWork::Fields synced;  // the inherited part, first: shown flat
//           std::string new_parent_id;
//           std::string new_name;
//           ORVANE_RECORD_IN(Fields, synced, new_parent_id, new_name)
//       };
//       explicit MoveCloudItem(const Fields& f) : SyncedFileWork(f.synced), f(f) {}
//       const Fields& f;
//   protected:
//       async::Task<void> _do() override;
//   };
//   group.make<MoveCloudItem>({.synced = {.synced_id = 7}, .new_parent_id = "p", .new_name = "n"});
//   // MoveCloudItem(synced_id=7, new_parent_id='p', new_name='n')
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

// A member of a work's Fields that holds another work's Fields: the part it inherits.
template <class V>
constexpr bool is_inherited_fields() {
    if constexpr (Record<V>)
        return record_name<V>() == "Fields";
    else
        return false;
}

template <Record R>
void append_record_body(std::string& out, const R& rec) {
    for_each_field(rec, [&](std::string_view name, const auto& value) {
        using V = std::remove_cvref_t<decltype(value)>;
        if constexpr (is_inherited_fields<V>()) {
            append_record_body(out, value);
        } else {
            if (!out.empty()) out += ", ";
            out += name;
            out += '=';
            out += repr(value);
        }
    });
}

// The fields of a record as "a=1, b='x'" (inherited parts flat, first), for the text form of works.
template <Record R>
std::string record_body(const R& rec) {
    std::string out;
    append_record_body(out, rec);
    return out;
}

// No longer needed (the text form comes from the Fields type); kept so that works written before
// still build, with the same text.
#define ORVANE_WORK_FIELDS(member)                  \
    std::string fields_text() const override {      \
        return ::orvane::sync::record_body(member); \
    }

namespace detail {
// The fields make() is building a work from, handed to the Work constructor beside the arguments.
struct HeldFields {
    std::shared_ptr<const void> fields;
    std::string (*text)(const void*) = nullptr;
};
class PendingFields {
  public:
    explicit PendingFields(HeldFields held);
    ~PendingFields();
    PendingFields(const PendingFields&) = delete;
    PendingFields& operator=(const PendingFields&) = delete;
    static HeldFields take();

  private:
    HeldFields previous_;
};
template <class F>
std::string fields_text_of(const void* fields) {
    if constexpr (Record<F>)
        return record_body(*static_cast<const F*>(fields));
    else
        return {};
}
}  // namespace detail

// In the class body of a generic work that providers may refine.
#define ORVANE_WORK_TEMPLATE(Name) using work_template = Name;

template <class W>
concept DirectWorkTemplate = requires {
    typename W::work_template;
}
&&std::is_same_v<typename W::work_template, W>;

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
    // "field=value, ...": the declared fields, from the Fields the work was made from.
    virtual std::string fields_text() const;

    // Advisory: bodies poll is_interrupted() at their own check points. Reaches sub-works too.
    void interrupt();
    bool is_interrupted() const { return interrupted_.is_set(); }

    // True once the work ended normally or by Complete.
    bool completed() const { return completed_; }
    // The work's number in this process: never given to another work, so it can key what
    // outlives the work (an address can come back for the next work).
    std::uint64_t number() const { return number_; }
    async::TaskRef task() const { return task_; }
    // True or false once the work ended by returning or by a mark; empty before, or when it
    // failed or was cancelled.
    std::optional<bool> result() const { return result_; }

    SubTasks& subs() { return subs_; }
    const SubTasks& subs() const { return subs_; }
    WorkGroup& group() const { return *group_; }
    const std::shared_ptr<WorkGroup>& group_ptr() const { return group_; }
    // The work whose task was running when this one was built, if any, or the one set since.
    std::shared_ptr<Work> parent() const { return parent_.lock(); }
    // Replaces the parent link: a node work adopts the works it registers as its sub-works (and
    // lets go when they end), so that a work finds the node work it belongs to.
    void set_parent(const std::shared_ptr<Work>& parent) { parent_ = parent; }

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
    detail::HeldFields fields_;
    std::uint64_t number_;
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
requires WorkFields<typename W::Fields> std::shared_ptr<W> WorkGroup::make(
    typename W::Fields fields) {
    static_assert(std::is_base_of_v<Work, W>, "make builds works");
    using F = typename W::Fields;
    Scope scope(*this);
    auto held = std::make_shared<const F>(std::move(fields));
    detail::PendingFields pending({held, &detail::fields_text_of<F>});
    std::shared_ptr<Work> work;
    if constexpr (DirectWorkTemplate<W>) {
        if (const auto* factory = template_table().find(std::type_index(typeid(W))))
            work = (*factory)(held.get());
    }
    if (!work) {
        if constexpr (std::is_abstract_v<W>) {
            throw LookupError(std::string("no concrete work is registered for ") +
                              typeid(W).name());
        } else {
            work = std::make_shared<W>(*held);
        }
    }
    start(work);
    return std::static_pointer_cast<W>(work);
}

// Builds a work in the current work group (LookupError when there is none).
template <class W>
requires WorkFields<typename W::Fields> std::shared_ptr<W> make_work(typename W::Fields fields) {
    auto group = WorkGroup::current();
    if (!group) throw LookupError("a work was built outside any work group");
    return group->make<W>(std::move(fields));
}

// The HTTP client's time-out: the one error a NETWORK work retries.
bool is_network_timeout(std::exception_ptr error);

}  // namespace orvane::sync
