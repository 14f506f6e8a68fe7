#pragma once
// Prompt: a question the engine asks the user about one item or one account. A prompt is a task
// on the core loop whose result is the chosen option, so the work that raised it simply waits and
// then acts on the answer:
//
//   auto prompt = make_prompt<FailedUploadPrompt>({.node_id = id, .fs_name = name});
//   auto answer = co_await wait_option(prompt);         // FailedUploadPrompt::Option
//   if (answer == FailedUploadPrompt::Option::DISMISS) throw Drop("...");
//
// Node works hold and publish prompts; the notice feed shows them and calls `choose` with the
// user's answer. Cancelling a prompt ends the wait of every work waiting on it with Cancelled.
//
// A prompt class names its options once with ORVANE_PROMPT_OPTIONS((RETRY, "Retry"), ...): the
// member name is the id the notice feed exposes and answers with, the text is the label.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "api/noticeapi.h"
#include "api/syncprefsapi.h"
#include "async/sync_primitives.h"
#include "async/task.h"
#include "sync/cloud/account.h"
#include "utils/errors.h"
#include "utils/macros.h"
#include "utils/record.h"

namespace orvane::sync {

// The option texts the notice feed's retry-all and dismiss-all actions, and the error-report
// action, look for.
inline constexpr std::string_view RETRY_TEXT = api::noticeapi::RETRY_ID;
inline constexpr std::string_view DISMISS_TEXT = api::noticeapi::DISMISS_ID;
inline constexpr std::string_view REPORT_TEXT = api::noticeapi::REPORT_ID;
inline constexpr std::string_view REVERT_TEXT = api::noticeapi::REVERT_ID;

inline constexpr std::string_view NOT_CHOSEN_YET = "Not chosen yet";
inline constexpr std::string_view CANCELLED_BEFORE_CHOICE = "Cancelled before choice";

// One option of a prompt class. Both views point at the class's static table.
struct PromptOption {
    std::string_view id;    // the member name: "RETRY"
    std::string_view text;  // the label: "Retry"
    bool operator==(const PromptOption&) const = default;
};

// A prompt asked to do what it cannot: an option it does not offer, retry() without a retry option.
class PromptError : public orvane::Error {
  public:
    using orvane::Error::Error;
};

// "Google Drive", "OneDrive", "Dropbox", else "the cloud provider".
std::string get_cloud_provider_name(std::string_view cloud);

class Prompt : public std::enable_shared_from_this<Prompt> {
  public:
    Prompt(const Prompt&) = delete;
    Prompt& operator=(const Prompt&) = delete;
    virtual ~Prompt();

    // The text of the desktop edition, and that of the headless edition (the same by default).
    virtual std::string get_message() const = 0;
    virtual std::string get_headless_message() const { return get_message(); }
    // The class's options in declaration order.
    virtual std::span<const PromptOption> get_options() const = 0;

    // The declared fields as "a=1, b='x'" and the whole text form "ClassName(a=1, b='x')".
    virtual std::string fields_text() const = 0;
    std::string repr() const;
    std::string class_name() const;
    // Same class and equal fields: a node work shows one prompt for both.
    virtual bool same_as(const Prompt& other) const = 0;
    // The item the prompt is about, when it is about one.
    virtual std::optional<std::int64_t> about_node() const { return std::nullopt; }

    // Account prompts are ACTION notices, conflict prompts CONFLICT, all others ERROR.
    api::noticeapi::NoticeType notice_type() const;
    // An ErrorPrompt: shown as a notice without a desktop notification.
    bool is_error() const;

    bool is_retriable() const { return find_text(RETRY_TEXT) != nullptr; }
    bool is_dismissable() const { return find_text(DISMISS_TEXT) != nullptr; }

    // Answers the prompt. False (and nothing changes) once it has been answered or cancelled; an
    // option the class does not offer is a PromptError.
    bool choose(const PromptOption& option);
    // The notice feed's answer: the option with that member name.
    bool choose(std::string_view option_id);
    // Answer with the class's own option labelled "Retry" / "Dismiss" (PromptError without one).
    bool retry();
    bool dismiss();
    // Ends the prompt without an answer; its waiting works end with Cancelled.
    void cancel();

    // The member name of the answer, "Cancelled before choice" or "Not chosen yet".
    std::string chosen_option() const;
    std::optional<PromptOption> choice() const;
    // Answered or cancelled.
    bool done() const;
    // Open: neither answered nor cancelled, nor about to be.
    bool is_open() const;

    // The prompt's task: registered by node works among their sub-tasks, ends with the answer.
    const async::Task<PromptOption>& task() const { return task_; }
    // The prompt whose task this is (null for other tasks or once it ended).
    static std::shared_ptr<Prompt> of_task(const async::TaskRef& task);

  protected:
    Prompt() = default;

  private:
    template <class P, class... Extra>
    friend std::shared_ptr<P> make_prompt(typename P::Fields fields, Extra&&... extra);
    friend async::Task<PromptOption> wait_prompt(std::shared_ptr<Prompt> prompt);

    const PromptOption* find_text(std::string_view text) const;
    void start();
    static async::Task<PromptOption> body(std::shared_ptr<Prompt> self);

    async::Task<PromptOption> task_;
    async::Event chosen_;   // the answer is in choice_
    async::Event settled_;  // the task has ended (answered or cancelled)
    std::optional<PromptOption> choice_;
    int waiters_ = 0;
};

// Builds a prompt and starts its task (core loop thread, inside the raising work's context).
template <class P, class... Extra>
std::shared_ptr<P> make_prompt(typename P::Fields fields, Extra&&... extra) {
    static_assert(std::is_base_of_v<Prompt, P>, "make_prompt builds prompts");
    auto prompt = std::make_shared<P>(std::move(fields), std::forward<Extra>(extra)...);
    prompt->start();
    return prompt;
}

// Waits for the answer. Cancelled when the prompt is cancelled. A waiter that is cancelled itself
// leaves the prompt open for the others, and cancels it when it was the last one waiting, so no
// question stays on screen that nobody will act on.
async::Task<PromptOption> wait_prompt(std::shared_ptr<Prompt> prompt);

// The same, as a member of the class's own option enumeration (P is the most derived class).
template <class P>
async::Task<typename P::Option> wait_option(std::shared_ptr<P> prompt) {
    const PromptOption answer = co_await wait_prompt(prompt);
    co_return P::option_of(answer);
}

// ---- the base classes: mixed into a concrete prompt next to Prompt ----

// About one item of the sync database (the notice shows its local and cloud path).
class NodePrompt {
  public:
    virtual ~NodePrompt() = default;
    std::int64_t node_id() const { return node_id_; }

  protected:
    template <class F>
    explicit NodePrompt(const F& fields) : node_id_(fields.node_id) {}

  private:
    std::int64_t node_id_;
};

// A piece of information; may carry a help article.
class InfoPrompt {
  public:
    virtual ~InfoPrompt() = default;
    virtual std::optional<std::string> help_article_url() const { return std::nullopt; }

  protected:
    template <class F>
    explicit InfoPrompt(const F&) {}
};

// An error the engine cannot get past alone.
class ErrorPrompt {
  public:
    virtual ~ErrorPrompt() = default;

  protected:
    template <class F>
    explicit ErrorPrompt(const F&) {}
};

// About the account as a whole.
class AccountPrompt {
  public:
    virtual ~AccountPrompt() = default;
    const cloud::Account& account() const { return account_; }

  protected:
    template <class F>
    explicit AccountPrompt(const F& fields) : account_(fields.account) {}

  private:
    cloud::Account account_;
};

// A conflict the engine must not decide alone. Its options' member names are the conflict
// preference's option names, so a changed preference can answer open conflicts.
class ConflictPrompt : public NodePrompt {
  public:
    const std::string& name() const { return name_; }
    virtual api::syncprefsapi::ConflictCase conflict_case() const = 0;
    // Answers with the option named like the preference; false for ALWAYS_ASK, an option this
    // conflict does not offer, or a prompt no longer open.
    bool choose_preference(api::syncprefsapi::ConflictResolutionOption preference);

    static constexpr std::string_view DESKTOP_SUFFIX =
        " Please choose an action from the dropdown menu.";

  protected:
    template <class F>
    explicit ConflictPrompt(const F& fields) : NodePrompt(fields), name_(fields.name) {}

  private:
    std::string name_;
};

// The fields, text form and equality every concrete prompt shares; Kinds are the base classes
// above that the prompt belongs to.
template <Record F, class... Kinds>
class PromptBody : public Prompt, public Kinds... {
  public:
    using Fields = F;
    explicit PromptBody(Fields fields) : Kinds(fields)..., f(std::move(fields)) {}
    const Fields f;

    std::string fields_text() const override {
        std::string out;
        for_each_field(f, [&](std::string_view name, const auto& value) {
            if (!out.empty()) out += ", ";
            out += name;
            out += '=';
            out += orvane::repr(value);
        });
        return out;
    }
    bool same_as(const Prompt& other) const override {
        // The same most derived class also shares this base and its Fields.
        return typeid(other) == typeid(*this) && static_cast<const PromptBody&>(other).f == f;
    }
    std::optional<std::int64_t> about_node() const override {
        if constexpr (requires(const Fields& x) { x.node_id; })
            return f.node_id;
        else
            return std::nullopt;
    }
};

// A conflict: the headless text is the question, the desktop adds where to answer it.
template <Record F>
class ConflictBody : public PromptBody<F, ConflictPrompt> {
  public:
    using PromptBody<F, ConflictPrompt>::PromptBody;
    std::string get_message() const override {
        return this->get_headless_message() + std::string(ConflictPrompt::DESKTOP_SUFFIX);
    }
};

// A work field of an error prompt: the work that failed. Held weakly, since the work may keep its
// prompt, with what the texts need taken when the prompt is built. Its text form is the work's own.
class Work;
class PromptWork {
  public:
    PromptWork(const std::shared_ptr<Work>& work);  // NOLINT: built from the work, as a field
    // The work, while it exists.
    std::shared_ptr<Work> lock() const { return work_.lock(); }
    const std::string& repr() const { return repr_; }
    // The work's class name, as its text form starts.
    const std::string& class_name() const { return class_name_; }
    // The name of the item the work syncs, when it says (NamedWork).
    const std::optional<std::string>& work_name() const { return work_name_; }
    // The same work.
    bool operator==(const PromptWork& other) const {
        return !work_.owner_before(other.work_) && !other.work_.owner_before(work_);
    }

  private:
    std::weak_ptr<Work> work_;
    std::string repr_;
    std::string class_name_;
    std::optional<std::string> work_name_;
};

// An exception field of an error prompt. Equal only to the same exception object.
struct PromptException {
    std::exception_ptr error;
    std::string repr() const;
    // The message alone, as error prompts quote it.
    std::string message() const { return exception_message(error); }
    bool operator==(const PromptException&) const = default;
};

// Implemented by works whose fields include the name of the item they sync, so that error prompts
// can say what was being synced.
class NamedWork {
  public:
    virtual ~NamedWork() = default;
    virtual std::optional<std::string> work_name() const = 0;
};

}  // namespace orvane::sync

#define ORVANE_PROMPT_OPT3(m, s) ::orvane::sync::PromptOption{#m, s},
#define ORVANE_PROMPT_OPT2(...) ORVANE_PROMPT_OPT3(__VA_ARGS__)
#define ORVANE_PROMPT_OPT(ctx, p) ORVANE_PROMPT_OPT2(ORVANE_PP_UNPAREN p)
#define ORVANE_PROMPT_FIRST_(m, s) m
#define ORVANE_PROMPT_FIRST(ctx, p) ORVANE_PROMPT_FIRST_ p,

// In a concrete prompt's class body: ORVANE_PROMPT_OPTIONS((RETRY, "Retry"), (REPORT, "Report"))
// declares `enum class Option`, the table OPTIONS, get_options(), option(Option) and option_of().
#define ORVANE_PROMPT_OPTIONS(...)                                                 \
    enum class Option { ORVANE_PP_FOR_EACH(ORVANE_PROMPT_FIRST, _, __VA_ARGS__) }; \
    static constexpr ::orvane::sync::PromptOption OPTIONS[] = {                    \
        ORVANE_PP_FOR_EACH(ORVANE_PROMPT_OPT, _, __VA_ARGS__)};                    \
    std::span<const ::orvane::sync::PromptOption> get_options() const override {   \
        return OPTIONS;                                                            \
    }                                                                              \
    static constexpr const ::orvane::sync::PromptOption& option(Option o) {        \
        return OPTIONS[static_cast<std::size_t>(o)];                               \
    }                                                                              \
    static Option option_of(const ::orvane::sync::PromptOption& answer) {          \
        for (std::size_t i = 0; i < std::size(OPTIONS); ++i)                       \
            if (OPTIONS[i] == answer) return static_cast<Option>(i);               \
        throw ::orvane::sync::PromptError("not an option of this prompt: " +       \
                                          std::string(answer.id));                 \
    }
