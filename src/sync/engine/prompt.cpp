/*
 * Puts questions to the user and lets works wait for the answers. Each prompt runs as a task of
 * its own: start() spawns body(), which sleeps until choose() stores an option and sets chosen_,
 * and the option becomes the task's result. The end of the task, by answer or by cancellation,
 * sets settled_, which wakes the works suspended in wait_prompt(). The rest describes prompts,
 * their works and their errors as text, and answers conflicts from a stored preference.
 */
#include "sync/engine/prompt.h"

#include <unordered_map>

#include "sync/framework/work.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

// Which prompt owns which task (loop thread only), so node works can find a prompt among their
// sub-tasks. Entries leave when the task ends.
std::unordered_map<const async::TaskStateBase*, std::weak_ptr<Prompt>>& task_prompts() {
    static std::unordered_map<const async::TaskStateBase*, std::weak_ptr<Prompt>> map;
    return map;
}

}  // namespace

std::string get_cloud_provider_name(std::string_view cloud) {
    if (cloud == cloud::CLOUD_GD) return "Google Drive";
    if (cloud == cloud::CLOUD_OD) return "OneDrive";
    if (cloud == cloud::CLOUD_DX) return "Dropbox";
    return "the cloud provider";
}

Prompt::~Prompt() = default;

std::string Prompt::class_name() const {
    return unqualified_name(type_name(typeid(*this)));
}

std::string Prompt::repr() const {
    return class_name() + "(" + fields_text() + ")";
}

// The order of the casts decides: a prompt that is both an AccountPrompt and a ConflictPrompt
// counts as ACTION. Whatever is neither gets ERROR, even where is_error() is false.
api::noticeapi::NoticeType Prompt::notice_type() const {
    if (dynamic_cast<const AccountPrompt*>(this)) return api::noticeapi::NoticeType::ACTION;
    if (dynamic_cast<const ConflictPrompt*>(this)) return api::noticeapi::NoticeType::CONFLICT;
    return api::noticeapi::NoticeType::ERROR;
}

bool Prompt::is_error() const {
    return dynamic_cast<const ErrorPrompt*>(this) != nullptr;
}

// The pointer leads into the list that get_options() hands out, so that list has to outlive this
// call.
const PromptOption* Prompt::find_text(std::string_view text) const {
    for (const auto& option : get_options())
        if (option.text == text) return &option;
    return nullptr;
}

void Prompt::start() {
    task_ = body(shared_from_this());
    auto ref = async::spawn(task_, class_name());
    const auto* key = ref.state().get();
    task_prompts()[key] = weak_from_this();
    // The waiters learn the outcome only once the task has ended, so what they see (answer or
    // cancellation) is what the task ended with.
    std::weak_ptr<Prompt> weak = weak_from_this();
    // The key is an address, which a later task may get again, so the entry has to go even when
    // the prompt itself is gone.
    ref.add_done_callback([key, weak] {
        task_prompts().erase(key);
        if (auto self = weak.lock()) self->settled_.set();
    });
}

async::Task<PromptOption> Prompt::body(std::shared_ptr<Prompt> self) {
    // The frame holds the prompt: an open prompt lives as long as its task, whoever else lets go.
    co_await self->chosen_.wait();
    co_return *self->choice_;
}

// A prompt built without make_prompt has no task: it can be neither answered nor waited for.
bool Prompt::is_open() const {
    // A requested cancellation or a stored choice closes the prompt before its task has ended, so
    // a second answer in that gap is refused.
    return task_.valid() && !task_.done() && !task_.state()->cancel_requested() && !choice_;
}

bool Prompt::done() const {
    return task_.valid() && task_.done();
}

bool Prompt::choose(const PromptOption& option) {
    bool offered = false;
    // Checked before is_open(): an option that isn't offered throws even on a closed prompt, while
    // a late but valid one just returns false.
    for (const auto& own : get_options()) offered = offered || own == option;
    if (!offered)
        throw PromptError(
            fmt::format("{} has no option {} \"{}\"", class_name(), option.id, option.text));
    if (!is_open()) {
        log::debug("Answer {} to {} ignored: the prompt is no longer open", option.id, repr());
        return false;
    }
    // Stored before the event is set, since body() dereferences choice_ as soon as it wakes.
    choice_ = option;
    chosen_.set();
    return true;
}

bool Prompt::choose(std::string_view option_id) {
    for (const auto& option : get_options())
        if (option.id == option_id) return choose(option);
    throw PromptError(fmt::format("{} has no option '{}'", class_name(), option_id));
}

bool Prompt::retry() {
    const auto* option = find_text(RETRY_TEXT);
    if (!option) throw PromptError(class_name() + " cannot be retried");
    return choose(*option);
}

bool Prompt::dismiss() {
    const auto* option = find_text(DISMISS_TEXT);
    if (!option) throw PromptError(class_name() + " cannot be dismissed");
    return choose(*option);
}

void Prompt::cancel() {
    if (task_.valid()) task_.cancel();
}

std::optional<PromptOption> Prompt::choice() const {
    // Cancellation outranks the answer: choice_ may be set already when the task is cancelled
    // before body() resumes.
    if (task_.valid() && task_.cancelled()) return std::nullopt;
    return choice_;
}

std::string Prompt::chosen_option() const {
    if (task_.valid() && task_.cancelled()) return std::string(CANCELLED_BEFORE_CHOICE);
    if (choice_) return std::string(choice_->id);
    return std::string(NOT_CHOSEN_YET);
}

std::shared_ptr<Prompt> Prompt::of_task(const async::TaskRef& task) {
    if (!task) return nullptr;
    auto& map = task_prompts();
    auto it = map.find(task.state().get());
    return it == map.end() ? nullptr : it->second.lock();
}

async::Task<PromptOption> wait_prompt(std::shared_ptr<Prompt> prompt) {
    if (!prompt->task_.valid())
        throw PromptError(prompt->class_name() + " was not started with make_prompt");
    // Counts the works waiting on this prompt. With two waiters, cancelling the first leaves 1 and
    // the question stays open; cancelling the second leaves 0 and withdraws it, unless it was
    // answered meanwhile.
    ++prompt->waiters_;
    bool left = false;
    try {
        co_await prompt->settled_.wait();
    } catch (const async::Cancelled&) {
        left = true;
    }
    --prompt->waiters_;
    if (left) {
        if (prompt->waiters_ == 0 && prompt->is_open()) prompt->cancel();
        throw async::Cancelled();
    }
    // Here the prompt itself was cancelled, not the waiter; the waiter ends as cancelled too, as
    // there may be no choice_ to return.
    if (prompt->task_.cancelled()) throw async::Cancelled();
    co_return *prompt->choice_;
}

bool ConflictPrompt::choose_preference(api::syncprefsapi::ConflictResolutionOption preference) {
    if (preference == api::syncprefsapi::ConflictResolutionOption::ALWAYS_ASK) return false;
    auto* prompt = dynamic_cast<Prompt*>(this);
    if (!prompt || !prompt->is_open()) return false;
    const std::string_view id = to_text(preference);
    // Searched here because choose() by id throws on an unknown id; a preference this prompt
    // doesn't offer returns false and leaves the question open.
    for (const auto& option : prompt->get_options())
        if (option.id == id) return prompt->choose(option);
    return false;
}

PromptWork::PromptWork(const std::shared_ptr<Work>& work) : work_(work) {
    if (!work) {
        repr_ = class_name_ = "None";
        return;
    }
    // The texts are taken now, so they show the work as it was when the prompt was built.
    repr_ = work->repr();
    class_name_ = work->class_name();
    if (const auto* named = dynamic_cast<const NamedWork*>(work.get()))
        work_name_ = named->work_name();
}

std::string PromptException::repr() const {
    if (!error) return "None";
    return unqualified_name(exception_type_name(error)) + "(" + quote_text(message()) + ")";
}

}  // namespace orvane::sync
