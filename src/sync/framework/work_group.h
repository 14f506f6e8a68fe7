#pragma once
// WorkGroup: the context in which works run — the account's variables (databases, services),
// the hub, the cancelled tasks still to be awaited, and the table that turns a generic work into
// a provider's work. A Syncer (one per account) and the SyncerSystem are work groups.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "async/task.h"
#include "sync/framework/group_var.h"
#include "sync/framework/hub.h"
#include "utils/errors.h"
#include "utils/record.h"

namespace orvane::sync {

class Work;
class WorkGroup;
// What a work's Fields must be: listed with ORVANE_RECORD_IN, or empty. Its text form (every
// log line about the work) comes from that list, so it cannot be forgotten.
template <class F>
concept WorkFields = Record<F> || std::is_empty_v<F>;

// A lookup of a group variable that was never set.
class LookupError : public Error {
  public:
    using Error::Error;
};

// The work group itself (never stored).
extern const GroupVar<WorkGroup> WORK_GROUP;
// The group's log context: account id and e-mail on every record of its works.
extern const GroupVar<async::LogContext> WORK_LOGGER;

// Per-group-class table of concrete works. A subclass's table is layered over its base class's:
// lookups fall through, registrations stay in the subclass's own table.
class TemplateTable {
  public:
    using Factory = std::function<std::shared_ptr<Work>(const void* fields)>;
    explicit TemplateTable(const TemplateTable* parent = nullptr) : parent_(parent) {}

    const Factory* find(std::type_index template_type) const;

    // Registers Concrete as what the given templates build in this group class. Concrete must be
    // constructible from each template's Fields.
    template <class Concrete, class... Templates>
    void register_concrete() {
        (register_one<Concrete, Templates>(), ...);
    }

  private:
    template <class Concrete, class Template>
    void register_one() {
        static_assert(std::is_base_of_v<Template, Concrete>,
                      "a concrete work derives from its template");
        own_[std::type_index(typeid(Template))] = [](const void* fields) -> std::shared_ptr<Work> {
            return std::make_shared<Concrete>(
                *static_cast<const typename Template::Fields*>(fields));
        };
    }
    const TemplateTable* parent_;
    std::unordered_map<std::type_index, Factory> own_;
};

// Inside a WorkGroup subclass: its own template table layered over Base's.
#define ORVANE_WORK_GROUP_CLASS(Base)                                      \
  public:                                                                  \
    static ::orvane::sync::TemplateTable& templates() {                    \
        static ::orvane::sync::TemplateTable table(&Base::templates());    \
        return table;                                                      \
    }                                                                      \
    const ::orvane::sync::TemplateTable& template_table() const override { \
        return templates();                                                \
    }                                                                      \
                                                                           \
  private:

// What tasks carry as their user context: the current group and the work they run for.
struct WorkContext {
    std::shared_ptr<WorkGroup> group;
    std::weak_ptr<Work> work;
};

class WorkGroup : public std::enable_shared_from_this<WorkGroup> {
  public:
    using CallbackId = std::uint64_t;

    WorkGroup();
    WorkGroup(const WorkGroup&) = delete;
    WorkGroup& operator=(const WorkGroup&) = delete;
    virtual ~WorkGroup();

    static TemplateTable& templates() {
        static TemplateTable table;
        return table;
    }
    virtual const TemplateTable& template_table() const { return templates(); }

    // The group's value for the key; WORK_GROUP is the group itself. LookupError when unset.
    template <class T>
    std::shared_ptr<T> get_var(const GroupVar<T>& key) {
        if constexpr (std::is_same_v<T, WorkGroup>) {
            (void)key;
            return shared_from_this();
        } else {
            return std::static_pointer_cast<T>(get_raw(key));
        }
    }
    template <class T>
    bool has_var(const GroupVar<T>& key) const {
        return vars_.contains(&key);
    }
    // Stores the value, then calls the key's callbacks in registration order with it.
    template <class T>
    void set_var(const GroupVar<T>& key, std::shared_ptr<T> value) {
        set_raw(key, std::move(value));
    }
    template <class T>
    CallbackId add_var_callback(const GroupVar<T>& key,
                                std::function<void(std::shared_ptr<T>)> fn) {
        return add_raw_callback(key, [fn = std::move(fn)](const std::shared_ptr<void>& v) {
            fn(std::static_pointer_cast<T>(v));
        });
    }
    // Removing a callback that is not registered is not an error.
    void remove_var_callback(const GroupVarBase& key, CallbackId id);

    std::shared_ptr<const async::LogContext> log_context();
    Hub& hub() { return hub_; }

    // Calls fn with this group current: works built and tasks created inside belong to it.
    template <class F>
    auto run(F&& fn) -> decltype(fn()) {
        Scope scope(*this);
        return fn();
    }

    // Builds and starts a work in this group; a template becomes this group class's concrete
    // work for it.
    template <class W>
    requires WorkFields<typename W::Fields> std::shared_ptr<W> make(typename W::Fields fields);

    // Tasks whose cancellation was requested and whose end is still to be awaited. A task leaves
    // the set by itself when it ends, so the set holds only what is still unwinding.
    void add_cancelled_task(async::TaskRef task);
    std::size_t cancelled_task_count() const { return cancelled_.size(); }
    // Waits for the cancelled tasks, at most `timeout` seconds in all.
    async::Task<void> wait_cancelled_tasks(double timeout);

    // Drops every variable except the keys given (and their callbacks stay). Service works stored
    // as variables hold their group (every work does): an owner that is done with its group lets
    // go of them here, or the group and everything it holds would never be freed.
    void clear_vars(const std::vector<const GroupVarBase*>& keep);

    // The group current for the running task or for the caller of run(); null when none.
    static std::shared_ptr<WorkGroup> current();

  private:
    // The group current on this thread (and for tasks created meanwhile) while it lives.
    class Scope {
      public:
        explicit Scope(WorkGroup& group);

      private:
        async::ContextScope scope_;
    };
    friend class Work;

    std::shared_ptr<void> get_raw(const GroupVarBase& key) const;
    void set_raw(const GroupVarBase& key, std::shared_ptr<void> value);
    CallbackId add_raw_callback(const GroupVarBase& key,
                                std::function<void(const std::shared_ptr<void>&)> fn);
    void start(const std::shared_ptr<Work>& work);

    std::unordered_map<const GroupVarBase*, std::shared_ptr<void>> vars_;
    std::unordered_map<
        const GroupVarBase*,
        std::vector<std::pair<CallbackId, std::function<void(const std::shared_ptr<void>&)>>>>
        callbacks_;
    CallbackId next_callback_ = 1;
    struct CancelledEntry {
        async::TaskRef task;
        std::uint64_t callback_id;
    };
    std::unordered_map<const async::TaskStateBase*, CancelledEntry> cancelled_;
    Hub hub_;
};

}  // namespace orvane::sync
