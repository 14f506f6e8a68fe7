#pragma once
// NodeWork: a work that stands for a place in the synced tree (the supervisor, or the changer
// work of one item). It owns named sub-works and the prompts raised about that place, ends when
// the last of them ends, and tells the rest of the program through the group's hub when
// sub-works and prompts come and go (WorkAdded, WorkDone, PromptAdded, PromptDone,
// PromptChanged).
//
// NodeWork is the interface; NodeWorkOf<Base> makes a work class a node work, so that a changer
// work can be a synced-file work and a node work at once without a second Work base:
//
//   class Supervisor : public NodeWorkOf<Work> { ... };
//   class ChangeSyncedItem : public NodeWorkOf<SyncedFileWork> { ... };
//
// Sub-works are registered with the associations `name` (the child's name, an absolute path for
// a root, "" for the node's own operations) and `origin_path` (the absolute path of the root of
// the tree the sub-work belongs to); prompts under `prompt_id`. An open prompt is a sub-task like
// any other, so a node work does not end while one of its prompts is open.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "sync/engine/prompt.h"
#include "sync/framework/subtasks.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class NodeWork {
  public:
    virtual ~NodeWork() = default;
    virtual Work& work() = 0;
    virtual const Work& work() const = 0;
    virtual bool is_supervisor() const { return false; }

    // Makes this node work the work's parent and registers it under `name` and its origin: the
    // name itself when it is an absolute path, else (with has_origin) this node work's own.
    // Publishes WorkAdded now and WorkDone when the work ends.
    std::shared_ptr<Work> new_sub_work(std::string name, std::shared_ptr<Work> sub,
                                       bool has_origin = true, Assoc extra = {});
    template <class W>
    std::shared_ptr<W> new_sub_work(std::string name, std::shared_ptr<W> sub,
                                    bool has_origin = true, Assoc extra = {}) {
        new_sub_work(std::move(name), std::static_pointer_cast<Work>(sub), has_origin,
                     std::move(extra));
        return sub;
    }

    std::optional<async::TaskRef> get_sub_work_by(const std::string& key,
                                                  const AssocValue& value) const;
    std::vector<async::TaskRef> get_all_sub_works() const;
    std::optional<AssocValue> get_task_assoc(const async::TaskRef& task,
                                             const std::string& key) const;
    // The root path of the tree this node work belongs to, as its parent node work registered it.
    std::optional<std::string> origin_path() const;

    // Registers the prompt, or returns the open one of the same class with equal fields (and
    // publishes nothing). The has-prompt flags of this node work and its node-work ancestors are
    // set at once and cleared when the prompt finishes.
    std::shared_ptr<Prompt> add_prompt(std::shared_ptr<Prompt> prompt);
    template <class P>
    std::shared_ptr<P> add_prompt(std::shared_ptr<P> prompt) {
        // An equal prompt has the same most derived class.
        return std::static_pointer_cast<P>(add_prompt(std::static_pointer_cast<Prompt>(prompt)));
    }

    // The open prompts of class P (or a subclass) that `match` accepts (all without one).
    template <class P>
    std::vector<std::shared_ptr<P>> get_prompts(std::function<bool(const P&)> match = {}) const {
        std::vector<std::shared_ptr<P>> out;
        for (const auto& prompt : registered_prompts())
            if (auto p = std::dynamic_pointer_cast<P>(prompt); p && (!match || match(*p)))
                out.push_back(std::move(p));
        return out;
    }
    // Dismisses the matching prompts that offer a dismiss option.
    template <class P>
    void remove_prompt(std::function<bool(const P&)> match = {}) {
        for (const auto& p : get_prompts<P>(std::move(match))) dismiss_logged(*p);
    }
    template <class P>
    void cancel_prompt(std::function<bool(const P&)> match = {}) {
        for (const auto& p : get_prompts<P>(std::move(match))) cancel_logged(*p, "cancelled");
    }
    void clear_prompts();
    // Cancels the prompts about a child of that name (the child was deleted locally).
    void clear_child_prompts(const std::string& name);

    // Whether a prompt is open here or in any node work below.
    bool has_prompt();

  protected:
    // The body: waits until every sub-work and prompt has ended, then _complete(); _finish() in
    // every case. Sub-works added while _complete() ran are waited for too.
    async::Task<void> _run_node();
    virtual async::Task<void> _complete();
    virtual void _finish() {}
    // A prompt was raised (raised) or finished somewhere in this node work's subtree.
    // `flag_was_set`: the has-prompt flag was set before (only meaningful when finished).
    virtual void _on_subtree_prompt(bool /*raised*/, bool /*flag_was_set*/) {}

  private:
    std::vector<std::shared_ptr<Prompt>> registered_prompts() const;
    std::shared_ptr<NodeWork> self_ptr();
    // This node work and every node work above it.
    std::vector<std::shared_ptr<NodeWork>> self_and_ancestors();
    void publish(HubRecordPtr record);
    static void dismiss_logged(Prompt& prompt);
    static void cancel_logged(Prompt& prompt, std::string_view how);

    std::optional<bool> has_prompt_;
};

template <class Base = Work>
class NodeWorkOf : public Base, public NodeWork {
  public:
    Work& work() override { return *this; }
    const Work& work() const override { return *this; }

  protected:
    using Base::Base;
    async::Task<void> _do() override { return this->_run_node(); }
};

// The origin of any work: its `origin_path` association in its parent node work, if it has one.
std::optional<std::string> origin_of(const Work& work);
// The nearest node work among the work and its ancestors.
std::shared_ptr<NodeWork> node_work_of(const std::shared_ptr<Work>& work);

}  // namespace orvane::sync
