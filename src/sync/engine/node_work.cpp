/*
 * Keeps sub-works and prompts in one subtask registry, told apart by their associations, and
 * reports their coming and going on the group's hub. Since _run_node() joins that registry, either
 * kind keeps the node work running until it ends. Done callbacks hold weak pointers and report
 * only while the node work still exists. Prompts also maintain a cached flag along the parent
 * chain: add_prompt() sets it, the end of a prompt empties it, and has_prompt() fills it again on
 * demand.
 */
#include "sync/engine/node_work.h"

#include "sync/engine/prompts.h"
#include "sync/engine/update_records.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

// The counter is shared by every node work, so ids start at 1 and are not reused within a run.
std::int64_t next_prompt_id() {
    static std::int64_t counter = 0;
    return ++counter;
}

bool node_work_is_absolute(const std::string& name) {
    return !name.empty() && name.front() == '/';
}

}  // namespace

std::optional<std::string> origin_of(const Work& work) {
    auto parent = work.parent();
    auto* node = dynamic_cast<NodeWork*>(parent.get());
    if (!node) return std::nullopt;
    // The association lives in the parent's registry, so a work without a parent, or whose direct
    // parent is not a node work, has no origin.
    auto origin = node->get_task_assoc(work.task(), "origin_path");
    if (!origin || !std::holds_alternative<std::string>(*origin)) return std::nullopt;
    return std::get<std::string>(*origin);
}

std::shared_ptr<NodeWork> node_work_of(const std::shared_ptr<Work>& work) {
    int steps = 0;
    // The step limit ends the walk even if parent links ever formed a cycle.
    for (auto w = work; w && steps < 10000; w = w->parent(), ++steps)
        if (auto node = std::dynamic_pointer_cast<NodeWork>(w)) return node;
    return nullptr;
}

bool NodeWorkUpdate::is_supervisor() const {
    return node_work && node_work->is_supervisor();
}

std::shared_ptr<NodeWork> NodeWork::self_ptr() {
    return std::dynamic_pointer_cast<NodeWork>(work().shared_from_this());
}

std::vector<std::shared_ptr<NodeWork>> NodeWork::self_and_ancestors() {
    std::vector<std::shared_ptr<NodeWork>> out;
    out.push_back(self_ptr());
    int steps = 0;
    for (auto w = work().parent(); w && steps < 10000; w = w->parent(), ++steps)
        if (auto node = std::dynamic_pointer_cast<NodeWork>(w)) out.push_back(std::move(node));
    return out;
}

void NodeWork::publish(HubRecordPtr record) {
    work().group().hub().publish(std::move(record));
}

std::optional<std::string> NodeWork::origin_path() const {
    return origin_of(work());
}

std::shared_ptr<Work> NodeWork::new_sub_work(std::string name, std::shared_ptr<Work> sub,
                                             bool has_origin, Assoc extra) {
    auto self = self_ptr();
    // The parent is set before WorkAdded goes out, because origin_of() reads it to find the
    // registry.
    sub->set_parent(work().shared_from_this());
    std::optional<std::string> origin;
    // "/data/x" becomes its own origin even with has_origin false, while "docs" or "" inherits
    // this node work's origin, which may itself be absent.
    if (node_work_is_absolute(name))
        origin = name;
    else if (has_origin)
        origin = origin_path();
    Assoc assoc = std::move(extra);
    assoc["name"] = name;
    if (origin) assoc["origin_path"] = *origin;
    const async::TaskRef task = sub->task();
    work().subs().add(task, std::move(assoc));
    // Weak captures keep the callback from prolonging the life of either work. If the sub-work is
    // already gone, WorkDone still goes out, with a null work.
    std::weak_ptr<NodeWork> weak_self = self;
    std::weak_ptr<Work> weak_sub = sub;
    task.add_done_callback([weak_self, weak_sub, name] {
        auto node = weak_self.lock();
        auto done = weak_sub.lock();
        if (done) done->set_parent(nullptr);
        if (node) node->publish(std::make_shared<const WorkDone>(node, name, done));
    });
    publish(std::make_shared<const WorkAdded>(self, name, sub));
    return sub;
}

std::optional<async::TaskRef> NodeWork::get_sub_work_by(const std::string& key,
                                                        const AssocValue& value) const {
    return work().subs().get_by(key, value);
}

std::vector<async::TaskRef> NodeWork::get_all_sub_works() const {
    return work().subs().get_all();
}

std::optional<AssocValue> NodeWork::get_task_assoc(const async::TaskRef& task,
                                                   const std::string& key) const {
    if (!task) return std::nullopt;
    return work().subs().get_assoc(task, key);
}

std::vector<std::shared_ptr<Prompt>> NodeWork::registered_prompts() const {
    std::vector<std::shared_ptr<Prompt>> out;
    for (const auto& task : work().subs().get_all_per("prompt_id"))
        if (auto prompt = Prompt::of_task(task); prompt && !prompt->done())
            out.push_back(std::move(prompt));
    return out;
}

std::shared_ptr<Prompt> NodeWork::add_prompt(std::shared_ptr<Prompt> prompt) {
    // One answered or being withdrawn is finished: an equal question is asked anew.
    for (const auto& open : registered_prompts())
        if (open->is_open() && open->same_as(*prompt)) return open;
    // A prompt without a task, or one already finished, is handed back unregistered: no flag
    // changes and nothing is published.
    if (!prompt->task().valid() || prompt->done()) return prompt;

    const async::TaskRef task = prompt->task().ref();
    work().subs().add(task, {{"prompt_id", next_prompt_id()}});

    auto chain = self_and_ancestors();
    for (const auto& node : chain) {
        // The flag is set before the event and the hook, so has_prompt() called from either
        // already answers true.
        node->has_prompt_ = true;
        node->publish(std::make_shared<const PromptChanged>(node));
        node->_on_subtree_prompt(true, false);
    }

    std::weak_ptr<NodeWork> weak_self = self_ptr();
    std::weak_ptr<Prompt> weak_prompt = prompt;
    task.add_done_callback([weak_self, weak_prompt] {
        auto self = weak_self.lock();
        auto done = weak_prompt.lock();
        if (!self) return;
        // The chain as it is now: the node work may have been adopted since.
        for (const auto& node : self->self_and_ancestors()) {
            const bool flag_was_set = node->has_prompt_.value_or(false);
            // Emptied rather than set to false, since another prompt may still be open. With two
            // open and one ending, the next has_prompt() searches again and finds the second. If
            // nobody asks in between, the second one's end reports flag_was_set as false.
            node->has_prompt_.reset();
            node->_on_subtree_prompt(false, flag_was_set);
            node->publish(std::make_shared<const PromptChanged>(node));
        }
        if (!done) return;
        self->publish(std::make_shared<const PromptDone>(self, done));
        log::info("Prompt done: {} chosen option={}", done->repr(), done->chosen_option());
    });

    publish(std::make_shared<const PromptAdded>(self_ptr(), prompt));
    log::info("Prompt added: {}", prompt->repr());
    return prompt;
}

void NodeWork::dismiss_logged(Prompt& prompt) {
    if (!prompt.is_dismissable() || !prompt.is_open()) return;
    prompt.dismiss();
    log::info("Prompt dismissed: {}", prompt.repr());
}

void NodeWork::cancel_logged(Prompt& prompt, std::string_view how) {
    // Tests done() and not is_open(), so a prompt that is no longer open but has not finished is
    // cancelled as well.
    if (prompt.done()) return;
    prompt.cancel();
    log::info("Prompt {}: {}", how, prompt.repr());
}

void NodeWork::clear_prompts() {
    // The loop runs over a separate list of shared pointers, so registry changes caused by a
    // cancel do not disturb it.
    for (const auto& prompt : registered_prompts()) cancel_logged(*prompt, "cleared");
}

// Permission prompts are matched only for uploads and lock prompts only for moves and renames;
// those about the same name with another action stay open.
void NodeWork::clear_child_prompts(const std::string& name) {
    cancel_prompt<InvalidAddToBaseInfoPrompt>(
        [&](const InvalidAddToBaseInfoPrompt& p) { return p.f.added_name == name; });
    cancel_prompt<CloudPermissionErrorPrompt>([&](const CloudPermissionErrorPrompt& p) {
        return p.f.action == "upload" && p.f.name == name;
    });
    cancel_prompt<ResourceLockedErrorPrompt>([&](const ResourceLockedErrorPrompt& p) {
        return (p.f.action == "move" || p.f.action == "rename") && p.f.name == name;
    });
    cancel_prompt<LeadingOrTrailingIllegalCharactersPrompt>(
        [&](const LeadingOrTrailingIllegalCharactersPrompt& p) { return p.f.fs_name == name; });
}

bool NodeWork::has_prompt() {
    // A negative answer is cached too, at each level searched. It holds until add_prompt()
    // overwrites the flag on the whole ancestor chain.
    if (has_prompt_) return *has_prompt_;
    bool found = !registered_prompts().empty();
    if (!found) {
        for (const auto& task : work().subs().get_all()) {
            auto* node = dynamic_cast<NodeWork*>(Work::of_task(task).get());
            if (node && node->has_prompt()) {
                found = true;
                break;
            }
        }
    }
    has_prompt_ = found;
    return found;
}

async::Task<void> NodeWork::_complete() {
    co_return;
}

async::Task<void> NodeWork::_run_node() {
    std::exception_ptr error;
    try {
        for (;;) {
            co_await work().subs().join();
            co_await _complete();
            // Checked with no suspension before _finish: nothing can join a node work that is
            // about to end.
            if (work().subs().empty()) break;
        }
    } catch (...) {
        // The error is kept so that _finish() runs before it is rethrown, whether join() or
        // _complete() failed. An exception from _finish() itself would replace it.
        error = std::current_exception();
    }
    _finish();
    if (error) std::rethrow_exception(error);
}

}  // namespace orvane::sync
