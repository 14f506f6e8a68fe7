/*
 * Checks what prompts say, which answers they accept, and how an answer, a cancel or the loss of
 * the last waiter ends them. Tests make prompts and works on a TestLoop through loop.call, then
 * step the loop so that waiting tasks reach their co_await before the test acts. The first answer
 * settles a prompt and releases the tasks blocked in wait_prompt or wait_option; a cancel makes
 * those waits throw async::Cancelled instead. The text, option and equality tests cancel the
 * prompts they hold before the loop goes away, since a prompt has a task of its own.
 */
#include "sync/engine/prompts.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "sync/framework/work.h"
#include "utils/log.h"

namespace orvane::sync {
namespace {

using api::noticeapi::NoticeType;
using api::syncprefsapi::ConflictCase;
using api::syncprefsapi::ConflictResolutionOption;
using async::Task;

// Adds nothing to WorkGroup; the tests need a group because works are made through group->make.
class TestGroup : public WorkGroup {};

// Turns off logging to stderr for one test. Declare it first, so that it is destroyed last and the
// loop and group are torn down quietly too. The destructor switches stderr on whatever the state
// was before, so two of these must not be nested.
struct QuietLogs {
    QuietLogs() { log::set_stderr(false); }
    ~QuietLogs() { log::set_stderr(true); }
};

// A work that synced "report.pdf" and failed: what error prompts are raised about.
class UploadThing : public Work, public NamedWork {
  public:
    struct Fields {
        std::string name;
        ORVANE_RECORD_IN(Fields, name)
    };
    explicit UploadThing(Fields f) : f(std::move(f)) {}
    const Fields f;
    ORVANE_WORK_FIELDS(f)
    std::optional<std::string> work_name() const override {
        // Without a name the messages leave out the whole "while syncing ..." part instead of
        // ending in a blank; the unnamed case in the text test depends on it.
        if (f.name.empty()) return std::nullopt;
        return f.name;
    }

  protected:
    // Finishes at once, so a test can run the work to its end and then let go of it.
    Task<void> _do() override { co_return; }
};

// Only the cloud code varies, since the texts under test take the provider's name from it: "od"
// reads as OneDrive.
cloud::Account account_of(std::string cloud) {
    cloud::Account account;
    account.cloud = std::move(cloud);
    account.id = "u1";
    account.email = "ann@example.com";
    return account;
}

// Each call makes a new exception object, even for the same message. TextFormAndEquality relies on
// this to get two errors that read alike but are not the same failure.
std::exception_ptr error_of(const std::string& message) {
    return std::make_exception_ptr(std::runtime_error(message));
}

TEST(Prompts, TextsJoinTheirFieldsExactly) {
    QuietLogs quiet;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    loop.call([&] {
        auto named = group->make<UploadThing>({.name = "report.pdf"});
        auto unnamed = group->make<UploadThing>({.name = ""});
        // The members are the work, its error and the node id. Three cases below share these
        // fields, and each passes its own copy to make_prompt.
        const WorkErrorFields failure{{named}, {error_of("disk on fire")}, 7};

        // One prompt with the text for the desktop and the text for a machine without a user
        // interface. An empty headless text means that both are the same.
        struct Case {
            std::shared_ptr<Prompt> prompt;
            std::string desktop;
            std::string headless;
        };
        // The cases come in pairs to reach both branches of a text. Cloud "dx" is named Dropbox
        // while the unknown "zz" becomes "the cloud provider"; a parent name adds " to B" and
        // nullopt drops it; a missing reason brings in the default sentence; DIR says "directory
        // name" and REG "file name". The path "/home/ann/Drive/Docs/" must lose its trailing slash
        // before it splits into Docs and /home/ann/Drive. Headless texts drop the advice to click
        // on something.
        const std::vector<Case> cases = {
            {make_prompt<InvalidAddToBaseInfoPrompt>({.node_id = 1,
                                                      .base_folder_name = "Shared",
                                                      .added_name = "a.txt",
                                                      .cloud = "dx"}),
             "You cannot add a.txt to the root of the Shared as this is not allowed by Dropbox. To "
             "remove this error, move a.txt out of the root location.",
             ""},
            {make_prompt<InvalidAddToBaseInfoPrompt>(
                 {.node_id = 1, .base_folder_name = "Team", .added_name = "b", .cloud = "zz"}),
             "You cannot add b to the root of the Team as this is not allowed by the cloud "
             "provider. To remove this error, move b out of the root location.",
             ""},
            {make_prompt<BadRequestErrorPrompt>(WorkErrorFields(failure)),
             "An unexpected error occurred doing UploadThing: the server has received an invalid "
             "request while syncing report.pdf.\n You may report this error before retrying by "
             "clicking on REPORT.",
             "An unexpected error occurred doing UploadThing: the server has received an invalid "
             "request while syncing report.pdf."},
            {make_prompt<BadRequestErrorPrompt>({{unnamed}, {error_of("x")}, std::nullopt}),
             "An unexpected error occurred doing UploadThing: the server has received an invalid "
             "request.\n You may report this error before retrying by clicking on REPORT.",
             "An unexpected error occurred doing UploadThing: the server has received an invalid "
             "request."},
            {make_prompt<UnhandledErrorPrompt>(WorkErrorFields(failure)),
             "An unexpected error occurred doing UploadThing.\n The error message reads: disk on "
             "fire\n Please report this error by clicking REPORT on the dropdown menu.",
             "An unexpected error occurred doing UploadThing.\n The error message reads: disk on "
             "fire"},
            {make_prompt<UnhandledServerErrorPrompt>(WorkErrorFields(failure)),
             "An unexpected server error occurred doing UploadThing.\n The error message reads: "
             "disk on fire. \n Please retry after a few moments.",
             "An unexpected error occurred doing UploadThing.\n The error message reads: disk on "
             "fire"},
            {make_prompt<TrashDescendantUnhandledErrorPrompt>(
                 {{named}, {error_of("busy")}, 7, "Photos", "cat.jpg"}),
             "Unexpected error while trashing cat.jpg under the folder Photos.\n The error message "
             "reads: busy",
             ""},
            {make_prompt<LocalPermissionErrorPrompt>(
                 {.node_id = 2, .action = "create folder", .path = "/home/ann/Drive/Docs/"}),
             "Cannot create folder Docs in /home/ann/Drive. Please edit the file properties to "
             "allow Read and Write permissions.",
             ""},
            {make_prompt<CannotDownloadInfoPrompt>(
                 {.node_id = 2, .fs_name = "a.bin", .reason = std::nullopt}),
             "File a.bin has been restricted for download by the owner. Please gain the necessary "
             "permissions and retry.",
             ""},
            {make_prompt<CannotDownloadInfoPrompt>(
                 {.node_id = 2, .fs_name = "a.bin", .reason = "It may contain malware"}),
             "File a.bin has been restricted for download. It may contain malware.", ""},
            {make_prompt<CloudPermissionErrorPrompt>(
                 {.node_id = 3, .action = "move", .name = "a", .parent_name = "B"}),
             "You don't have permission to move a to B. Please gain the necessary permissions and "
             "retry.",
             ""},
            {make_prompt<ModifyCloudPermissionErrorPrompt>(
                 {.node_id = 3, .action = "modify", .name = "a", .parent_name = std::nullopt}),
             "You don't have permission to modify a. Please gain the necessary permissions and "
             "retry.",
             ""},
            {make_prompt<LeadingOrTrailingIllegalCharactersPrompt>({.node_id = 4,
                                                                    .fs_name = " x",
                                                                    .fs_type = fs::FileType::DIR,
                                                                    .character = "spaces"}),
             " x cannot be added to OneDrive due to the directory name having leading or trailing "
             "spaces. Please rename the file and try again.",
             ""},
            {make_prompt<LeadingOrTrailingIllegalCharactersPrompt>({.node_id = 4,
                                                                    .fs_name = "x.",
                                                                    .fs_type = fs::FileType::REG,
                                                                    .character = "periods"}),
             "x. cannot be added to OneDrive due to the file name having trailing periods. Please "
             "rename the file and try again.",
             ""},
            {make_prompt<ModifyConflictPrompt>({.node_id = 5, .name = "n.txt", .cause = "cloud"}),
             "There is a later cloud edit of n.txt that is causing a conflict. Please choose an "
             "action from the dropdown menu.",
             "There is a later cloud edit of n.txt that is causing a conflict."},
            {make_prompt<LocalModifyUnsyncConflictPrompt>({.node_id = 5, .name = "n.txt"}),
             "There is a file conflict for n.txt in which a local edit happened at the same time "
             "as unsync. Please choose an action from the dropdown menu.",
             "There is a file conflict for n.txt in which a local edit happened at the same time "
             "as unsync."},
            {make_prompt<ResourceLockedErrorPrompt>(
                 {.node_id = 6, .action = "rename", .name = "a", .parent_name = std::nullopt}),
             "You can't rename a because another user is editing it on the web. Please retry when "
             "the user has stopped editing.",
             ""},
            {make_prompt<CannotRemoveDirectoryInfoPrompt>({.node_id = 8, .path = "/home/ann/Old"}),
             "To avoid data loss, the folder Old was not removed completely as there are ignored "
             "items or items that haven't finished uploading yet. Please remove these items to "
             "continue unsyncing.",
             ""},
            {make_prompt<ReauthenticationPrompt>(
                 {.account = account_of("gd"), .reason = "has expired"}),
             "Your authentication token has expired. Please try logging in again.", ""},
            {make_prompt<InsufficientSpacePrompt>({.account = account_of("od")}),
             "Unable to sync to OneDrive as storage quota has been exceeded. Please free up space "
             "before retrying.",
             ""},
        };
        for (const auto& c : cases) {
            // The checks share the same lines for all cases, so the trace is what names the prompt
            // that failed.
            SCOPED_TRACE(c.prompt->repr());
            EXPECT_EQ(c.prompt->get_message(), c.desktop);
            // Falls back to the desktop text, so a prompt that has no special headless wording is
            // checked for that as well.
            EXPECT_EQ(c.prompt->get_headless_message(),
                      c.headless.empty() ? c.desktop : c.headless);
            // Nobody answers these prompts, so they are cancelled here rather than left waiting
            // when the loop ends.
            c.prompt->cancel();
        }
    });
}

TEST(Prompts, OptionsAndClassification) {
    QuietLogs quiet;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    loop.call([&] {
        auto work = group->make<UploadThing>({.name = "a"});
        using Ids = std::vector<std::string>;
        // Puts each option into one string, such as "RETRY=Retry", so a single comparison covers
        // the ids, the labels and their order.
        auto ids = [](const Prompt& p) {
            Ids out;
            for (const auto& o : p.get_options())
                out.push_back(std::string(o.id) + "=" + std::string(o.text));
            return out;
        };
        auto origin = make_prompt<MissingOriginInfoPrompt>({.node_id = 1, .origin_path = "/m"});
        EXPECT_EQ(ids(*origin),
                  (Ids{"LOCATE=Locate", "UNSYNC=Unsync files", "RETRY=Retry", "DISMISS=Dismiss"}));
        EXPECT_TRUE(origin->is_retriable() && origin->is_dismissable());
        EXPECT_EQ(origin->notice_type(), NoticeType::ERROR);
        // notice_type() and is_error() are separate questions: this prompt has the notice type
        // ERROR and still does not count as an error prompt.
        EXPECT_FALSE(origin->is_error()) << "info prompts get a desktop notification";

        auto modify = make_prompt<ModifyCloudPermissionErrorPrompt>(
            {.node_id = 2, .action = "modify", .name = "a", .parent_name = std::nullopt});
        EXPECT_EQ(ids(*modify), (Ids{"RETRY=Retry", "REVERT=Revert"}));
        EXPECT_TRUE(modify->is_error());
        // The modify prompt derives from the general permission prompt, so code that looks for the
        // base class finds it too.
        EXPECT_TRUE(dynamic_cast<const CloudPermissionErrorPrompt*>(modify.get()));

        auto conflict =
            make_prompt<LocalDeleteCloudModifyConflictPrompt>({.node_id = 3, .name = "c"});
        EXPECT_EQ(conflict->notice_type(), NoticeType::CONFLICT);
        EXPECT_EQ(dynamic_cast<const ConflictPrompt&>(*conflict).conflict_case(),
                  ConflictCase::LOCAL_DELETE_CLOUD_EDIT);
        // A conflict has to be settled by one of its own options; retrying or dismissing would
        // leave it undecided.
        EXPECT_FALSE(conflict->is_retriable() || conflict->is_dismissable());
        EXPECT_EQ(conflict->about_node(), 3);

        auto login = make_prompt<ReauthenticationPrompt>(
            {.account = account_of("dx"), .reason = "is invalid"});
        EXPECT_EQ(login->notice_type(), NoticeType::ACTION);
        EXPECT_EQ(ids(*login), (Ids{"REAUTHENTICATE=Login"}));
        // This prompt concerns an account, not a file, so there is no node to report.
        EXPECT_EQ(login->about_node(), std::nullopt);

        auto symlink = make_prompt<SymlinkNotSupportedInfoPrompt>({.path = "/l"});
        EXPECT_EQ(symlink->notice_type(), NoticeType::ERROR);
        // In spite of its name and its notice type ERROR, this prompt is not an InfoPrompt; code
        // that selects by that class passes it over.
        EXPECT_FALSE(dynamic_cast<const InfoPrompt*>(symlink.get()));
        EXPECT_EQ(ids(*symlink), (Ids{"DISMISS=Dismiss",
                                      "DISMISS_AND_DONT_SHOW_AGAIN=Dismiss and don't show these "
                                      "prompts in the future"}));

        // The help link is a separate argument after the fields; the prompt made next without one
        // reports nullopt.
        auto replaced = make_prompt<InvalidCharactersReplacedPrompt>(
            {.node_id = 4, .fs_name = "a:b", .cl_name = "a_b"}, std::string("https://help/x"));
        EXPECT_EQ(replaced->help_article_url(), "https://help/x");
        EXPECT_EQ(make_prompt<CannotDownloadInfoPrompt>(
                      {.node_id = 1, .fs_name = "f", .reason = std::nullopt})
                      ->help_article_url(),
                  std::nullopt);

        auto unhandled = make_prompt<UnhandledErrorPrompt>({{work}, {error_of("e")}, std::nullopt});
        EXPECT_TRUE(unhandled->is_retriable());
        EXPECT_FALSE(unhandled->is_dismissable());
        // An answer the prompt does not offer throws. That differs from a second answer to a
        // settled prompt, which just returns false (see ChoiceIsOneShotAndEndsTheTask).
        EXPECT_THROW(unhandled->dismiss(), PromptError);
        EXPECT_THROW(unhandled->choose("KEEP_LOCAL"), PromptError);
        // The check also covers option values taken from another prompt class: REVERT belongs to
        // the modify prompt and is not on offer here.
        EXPECT_THROW(unhandled->choose(ModifyCloudPermissionErrorPrompt::option(
                         ModifyCloudPermissionErrorPrompt::Option::REVERT)),
                     PromptError);
        // The prompts have different types, so the vector of base pointers lets one loop cancel
        // them. The three refused answers left unhandled open, so it is in the list too.
        for (auto p : std::vector<std::shared_ptr<Prompt>>{origin, modify, conflict, login, symlink,
                                                           replaced, unhandled})
            p->cancel();
    });
}

TEST(Prompts, TextFormAndEquality) {
    QuietLogs quiet;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    loop.call([&] {
        auto a =
            make_prompt<ModifyConflictPrompt>({.node_id = 3, .name = "a.txt", .cause = "cloud"});
        auto same =
            make_prompt<ModifyConflictPrompt>({.node_id = 3, .name = "a.txt", .cause = "cloud"});
        auto other =
            make_prompt<ModifyConflictPrompt>({.node_id = 3, .name = "a.txt", .cause = "local"});
        // Fields appear in the order they are declared, with strings in single quotes and numbers
        // bare.
        EXPECT_EQ(a->repr(), "ModifyConflictPrompt(node_id=3, name='a.txt', cause='cloud')");
        // Equality goes by class and fields, not by object: these are two prompts that ask the
        // same question.
        EXPECT_TRUE(a->same_as(*same));
        EXPECT_FALSE(a->same_as(*other));

        const CloudActionFields fields{
            .node_id = 1, .action = "modify", .name = "n", .parent_name = std::nullopt};
        auto plain = make_prompt<CloudPermissionErrorPrompt>(CloudActionFields(fields));
        auto modify = make_prompt<ModifyCloudPermissionErrorPrompt>(CloudActionFields(fields));
        // One class derives from the other and the fields are equal, so comparing fields alone
        // would wrongly match them.
        EXPECT_FALSE(plain->same_as(*modify)) << "same fields, another class";

        auto work = group->make<UploadThing>({.name = "r"});
        // e1 and e2 share this one exception object, while e3 gets a new one with the same text.
        auto error = error_of("boom");
        auto e1 = make_prompt<UnhandledErrorPrompt>({{work}, {error}, 9});
        auto e2 = make_prompt<UnhandledErrorPrompt>({{work}, {error}, 9});
        auto e3 = make_prompt<UnhandledErrorPrompt>({{work}, {error_of("boom")}, 9});
        EXPECT_TRUE(e1->same_as(*e2));
        // Errors are compared by the exception object and not by message, so the same failure text
        // from a later attempt raises a new question.
        EXPECT_FALSE(e1->same_as(*e3)) << "another failure is another question";
        // The work is shown in its own text form, and the exception by its type without the
        // namespace, followed by its message.
        EXPECT_EQ(e1->repr(),
                  "UnhandledErrorPrompt(work=UploadThing(name='r'), "
                  "exception=runtime_error('boom'), node_id=9)");

        auto login = make_prompt<ReauthenticationPrompt>(
            {.account = account_of("gd"), .reason = "has expired"});
        // rfind with position 0 matches at the start or not at all, so this is a prefix check. It
        // leaves the rest of the account's text open.
        EXPECT_EQ(login->repr().rfind("ReauthenticationPrompt(account=Account(cloud='gd'", 0), 0u);
        for (auto p :
             std::vector<std::shared_ptr<Prompt>>{a, same, other, plain, modify, e1, e2, e3, login})
            p->cancel();
    });
}

// Holds the work by value, so it stays alive while the coroutine waits; that reference is gone
// once loop.run returns.
Task<void> work_done(std::shared_ptr<Work> work) {
    co_await async::wait_done(work->task());
}

TEST(Prompts, AnErrorPromptDoesNotKeepItsWorkAlive) {
    QuietLogs quiet;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    auto work = loop.call([&] { return group->make<UploadThing>({.name = "r.txt"}); });
    // The work must be finished first. While its task is running it may be held from there, and
    // the check for expiry below would then say nothing about the prompt.
    loop.run(work_done(work));
    auto prompt = loop.call([&] {
        return make_prompt<BadRequestErrorPrompt>({{work}, {error_of("bad")}, std::nullopt});
    });
    std::weak_ptr<Work> weak = work;
    work.reset();
    // The test held the last strong reference, so neither the group nor the prompt owns a finished
    // work. A new strong reference in either one makes this fail.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(prompt->f.work.lock(), nullptr);
    // The text still names UploadThing and r.txt although the work is gone, so the prompt has to
    // take both from the work while it exists and not when asked for the message.
    EXPECT_EQ(prompt->get_headless_message(),
              "An unexpected error occurred doing UploadThing: the server has received an invalid "
              "request while syncing r.txt.");
    loop.call([&] { prompt->cancel(); });
}

// Takes the pointer by value because the coroutine can run on after the caller's expression has
// ended; a reference parameter could dangle by then.
Task<PromptOption> answer_later(std::shared_ptr<Prompt> prompt) {
    co_return co_await wait_prompt(prompt);
}

TEST(Prompts, ChoiceIsOneShotAndEndsTheTask) {
    QuietLogs quiet;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    auto prompt =
        loop.call([&] { return make_prompt<FailedUploadPrompt>({.node_id = 1, .fs_name = "a"}); });
    loop.call([&] {
        EXPECT_EQ(prompt->chosen_option(), "Not chosen yet");
        // Leads from a task back to the prompt it belongs to. Once the prompt is done the same
        // lookup gives nullptr, as checked below.
        EXPECT_EQ(Prompt::of_task(prompt->task()), prompt);
        EXPECT_TRUE(prompt->is_open());
        EXPECT_TRUE(prompt->choose("DISMISS"));
        EXPECT_FALSE(prompt->retry()) << "a second answer changes nothing";
        // The prompt closes within choose() itself, before the loop has run again. done() is
        // checked further down, after the loop has had its turns.
        EXPECT_FALSE(prompt->is_open());
    });
    EXPECT_EQ(loop.run(answer_later(prompt)).id, "DISMISS");
    // wait_option gives the enum of the prompt's own class, where wait_prompt gives the general
    // PromptOption with its id.
    EXPECT_EQ(loop.run(wait_option(prompt)), FailedUploadPrompt::Option::DISMISS)
        << "an answered prompt answers every later waiter";
    loop.call([&] {
        EXPECT_TRUE(prompt->done());
        EXPECT_EQ(prompt->chosen_option(), "DISMISS");
        EXPECT_EQ(Prompt::of_task(prompt->task()), nullptr);
    });

    auto cancelled =
        loop.call([&] { return make_prompt<TopMoveFailedPrompt>({.new_path = "/new"}); });
    loop.call([&] { cancelled->cancel(); });
    // The prompt was cancelled before anyone waited, and a waiter that comes later still gets
    // Cancelled instead of hanging.
    EXPECT_THROW(loop.run(answer_later(cancelled)), async::Cancelled);
    loop.call([&] {
        EXPECT_EQ(cancelled->chosen_option(), "Cancelled before choice");
        EXPECT_FALSE(cancelled->retry()) << "a cancelled prompt takes no answer";
        // choice() is empty when no answer was given; the text of chosen_option() is what tells a
        // cancelled prompt from one that is still open.
        EXPECT_EQ(cancelled->choice(), std::nullopt);
    });
}

// Raises an unexpected-error prompt on each of its first runs and retries on the answer, as file
// works do; on REPORT it would report first.
class PromptingWork : public Work {
  public:
    struct Fields {
        // How many runs ask the user. With 1, the first run raises a prompt and the second one
        // finishes.
        int prompts = 1;
        ORVANE_RECORD_IN(Fields, prompts)
    };
    explicit PromptingWork(Fields f) : f(f) {}
    const Fields f;
    ORVANE_WORK_FIELDS(f)
    int runs = 0;
    // The loop's clock in seconds at the start of each run, from which a test can see whether a
    // delay was put between runs.
    std::vector<double> run_times;
    // The latest prompt, kept so that a test can answer or cancel it from outside. The prompt
    // refers back to its work weakly, so the two do not keep each other alive.
    std::shared_ptr<UnhandledErrorPrompt> prompt;

  protected:
    // Suspends at wait_option until the prompt is settled, then ends the run by throwing: Retry
    // asks the framework for another run, Drop gives the work up. If the prompt is cancelled, the
    // wait itself throws and neither of them is reached.
    Task<void> _do() override {
        ++runs;
        run_times.push_back(async::to_seconds(async::now().time_since_epoch()));
        // runs has already been raised, so with prompts = 1 the first run compares 1 > 1 and goes
        // on to ask, while the second compares 2 > 1 and completes.
        if (runs > f.prompts) co_return;
        prompt = make_prompt<UnhandledErrorPrompt>(
            {{shared_from_this()}, {error_of("boom")}, std::nullopt});
        const auto answer = co_await wait_option(prompt);
        if (answer == UnhandledErrorPrompt::Option::RETRY) throw Retry("retried by the user");
        throw Drop("reported");
    }
};

Task<void> settle(std::shared_ptr<Work> work) {
    co_await async::wait_done(work->task());
}
// Hands control to the other tasks n times, so that they get as far as their next wait. Use it
// where a task is meant to be blocked and waiting for it to end would never return.
Task<void> turns(int n) {
    for (int i = 0; i < n; ++i) co_await async::yield_now();
}

TEST(Prompts, RetryLetsTheWaitingWorkRunAgainAtOnce) {
    QuietLogs quiet;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    auto work = loop.call([&] { return group->make<PromptingWork>({.prompts = 1}); });
    // Gives the work time to start, raise its prompt and block on it.
    loop.run(turns(3));
    // Fatal on purpose: the next step goes through this pointer.
    ASSERT_TRUE(loop.call([&] { return work->prompt != nullptr; }));
    loop.call([&] { EXPECT_TRUE(work->prompt->retry()); });
    loop.run(settle(work));
    EXPECT_EQ(work->runs, 2);
    EXPECT_TRUE(work->completed());
    // Compares the clock readings exactly. A back-off would have moved the loop's clock between
    // the first and the second run.
    EXPECT_EQ(work->run_times.front(), work->run_times.back()) << "no back-off after an answer";
}

TEST(Prompts, CancellingAPromptCancelsItsWaitingWork) {
    QuietLogs quiet;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    auto work = loop.call([&] { return group->make<PromptingWork>({.prompts = 1}); });
    loop.run(turns(3));
    // The cancel comes out of the work's co_await as an exception and leaves _do(), so the task
    // ends as cancelled. It is not taken for a failure to retry, which is why runs stays at 1.
    loop.call([&] { work->prompt->cancel(); });
    loop.run(settle(work));
    EXPECT_TRUE(work->task().cancelled());
    EXPECT_EQ(work->runs, 1);
    EXPECT_EQ(work->prompt->chosen_option(), "Cancelled before choice");
}

TEST(Prompts, OnePromptReleasesEveryWaiterAndOutlivesAllButTheLast) {
    QuietLogs quiet;
    async::testing::TestLoop loop;
    auto prompt = loop.call([&] {
        return make_prompt<CloudPermissionErrorPrompt>(
            {.node_id = 1, .action = "upload", .name = "n", .parent_name = std::nullopt});
    });
    // Two works of one item hit the same error: one answer releases both.
    auto first = loop.call([&] { return async::spawn(answer_later(prompt)); });
    auto second = loop.call([&] { return async::spawn(answer_later(prompt)); });
    // Both tasks must be waiting before the answer comes; otherwise this would only test late
    // waiters, which ChoiceIsOneShotAndEndsTheTask covers.
    loop.run(turns(2));
    loop.call([&] { prompt->retry(); });
    loop.run(async::wait_done(first));
    loop.run(async::wait_done(second));
    EXPECT_FALSE(first.cancelled() || second.cancelled());

    // A waiter that goes away leaves the question for the other; the last one takes it along.
    auto open = loop.call([&] {
        return make_prompt<ResourceLockedErrorPrompt>(
            {.node_id = 1, .action = "move", .name = "n", .parent_name = "P"});
    });
    auto a = loop.call([&] { return async::spawn(answer_later(open)); });
    auto b = loop.call([&] { return async::spawn(answer_later(open)); });
    loop.run(turns(2));
    loop.call([&] { a.cancel(); });
    loop.run(async::wait_done(a));
    // The first waiter has gone, but b still needs the answer, so the prompt must not close yet.
    EXPECT_TRUE(loop.call([&] { return open->is_open(); }));
    loop.call([&] { b.cancel(); });
    loop.run(async::wait_done(b));
    // The prompt is cancelled as a consequence of b ending, so it gets a few more turns after b is
    // done to finish its own task.
    loop.run(turns(2));
    EXPECT_TRUE(loop.call([&] { return open->done(); }));
    // The test still holds a pointer to the prompt here. What keeps a question open is a task
    // waiting for it, not a reference to it.
    EXPECT_EQ(loop.call([&] { return open->chosen_option(); }), "Cancelled before choice");
}

TEST(Prompts, AConflictPreferenceAnswersOpenConflicts) {
    QuietLogs quiet;
    async::testing::TestLoop loop;
    loop.call([&] {
        auto modify =
            make_prompt<ModifyConflictPrompt>({.node_id = 1, .name = "a", .cause = "local"});
        auto& conflict = dynamic_cast<ConflictPrompt&>(*modify);
        // "Always ask" names no answer, so the prompt is left to the user and the call reports
        // false.
        EXPECT_FALSE(conflict.choose_preference(ConflictResolutionOption::ALWAYS_ASK));
        EXPECT_FALSE(conflict.choose_preference(ConflictResolutionOption::KEEP_UNSYNC))
            << "an option this conflict does not offer";
        // Both refusals return false rather than throw and leave the prompt open, so a preference
        // that fits can still answer it.
        EXPECT_TRUE(modify->is_open());
        EXPECT_TRUE(conflict.choose_preference(ConflictResolutionOption::KEEP_CLOUD));
        EXPECT_EQ(modify->chosen_option(), "KEEP_CLOUD");
        // The preference has already answered, and as with choose() a second answer is turned
        // down; KEEP_CLOUD stands.
        EXPECT_FALSE(conflict.choose_preference(ConflictResolutionOption::KEEP_LOCAL));

        auto unsync = make_prompt<LocalModifyUnsyncConflictPrompt>({.node_id = 1, .name = "a"});
        // The same preference that the modify conflict refused is accepted here, because this
        // conflict does offer KEEP_UNSYNC.
        EXPECT_TRUE(dynamic_cast<ConflictPrompt&>(*unsync).choose_preference(
            ConflictResolutionOption::KEEP_UNSYNC));
        EXPECT_EQ(unsync->choice(), LocalModifyUnsyncConflictPrompt::option(
                                        LocalModifyUnsyncConflictPrompt::Option::KEEP_UNSYNC));
    });
}

}  // namespace
}  // namespace orvane::sync
