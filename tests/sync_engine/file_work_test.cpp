/*
 * Runs works that fail on purpose and checks what the recovery around them does: retry with
 * back-off, prompt on the supervisor, wait for a login, end as a drop, or pause the tree.
 * FlakyWork throws whatever its fault function throws and counts its runs, while FetchWork catches
 * the result of a single download. A test starts a work on the loop, lets virtual time or some
 * loop turns go by, then compares run counts, prompts and scripted cloud calls. The script behind
 * nodes_script() is shared state, so tests with several cases reset it before each one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "fs/errors.h"
#include "nodes_fixture.h"

namespace orvane::sync::testing {
namespace {

using FileWorkTest = NodesTest;

// Raises the error its script gives until told to succeed; counts its runs.
class FlakyWork : public SyncedFileWork {
  public:
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    explicit FlakyWork(const Fields& fields) : SyncedFileWork(fields.synced) {}
    std::function<void(FlakyWork&)> fault;
    int runs = 0;
    using FileWork::_check_tree;
    using FileWork::_shall_ignore_checksum;

  protected:
    Task<void> _do() override {
        // Counted before the fault is called, so a run that throws is included. The fault receives
        // the work itself and can therefore call the checks made public above.
        ++runs;
        if (fault) fault(*this);
        co_return;
    }
};

// Differs from its base only in refusing a retry, which is what sends the work to a prompt after
// its first run.
class NoRetryError : public cloud::Error {
  public:
    using cloud::Error::Error;
    bool should_retry() const override { return false; }
};

class FileWorkFixture : public FileWorkTest {
  protected:
    // The fault is set before the work goes under the supervisor, because an empty fault counts as
    // success and a run without it would complete the work.
    std::shared_ptr<FlakyWork> start(std::function<void(FlakyWork&)> fault) {
        return loop.call([&] {
            auto work = syncer->make<FlakyWork>({.synced = {.synced_id = g}});
            work->fault = fault;
            sup()->new_sub_work("g.txt", work);
            return work;
        });
    }
    // The one open error prompt on the supervisor, if any.
    std::shared_ptr<Prompt> open_error_prompt() {
        // The return type is spelled out because the two returns, a shared pointer and nullptr,
        // would otherwise deduce different types.
        return loop.call([&]() -> std::shared_ptr<Prompt> {
            for (const auto& p : sup()->get_prompts<Prompt>())
                if (p->is_error() && p->is_open()) return p;
            return nullptr;
        });
    }
};

TEST_F(FileWorkFixture, TheRecoveryTablePromptsOnlyForRepeatedOrUnretriableFailures) {
    struct Case {
        const char* name;
        std::function<void(FlakyWork&)> fault;
        int runs_before_prompt;  // 0: never prompts
        std::string prompt_class;
    };
    // The run count includes the first attempt: 4 is one run plus three retries, and 1 means no
    // retry took place. Rate limits, outages, a missing parent and checksum mismatches must stay
    // silent however often they repeat.
    const Case cases[] = {
        {"other error", [](FlakyWork&) { throw std::runtime_error("disk on fire"); }, 4,
         "UnhandledErrorPrompt"},
        {"server error", [](FlakyWork&) { throw cloud::InternalServerError("boom"); }, 4,
         "UnhandledServerErrorPrompt"},
        {"unretriable", [](FlakyWork&) { throw NoRetryError("refused for good"); }, 1,
         "UnhandledErrorPrompt"},
        {"bad request", [](FlakyWork&) { throw cloud::BadRequest("bad"); }, 4,
         "BadRequestErrorPrompt"},
        {"rate limit", [](FlakyWork&) { throw cloud::RateLimitExceeded("slow down"); }, 0, ""},
        {"unavailable", [](FlakyWork&) { throw cloud::ServiceUnavailableError("later"); }, 0, ""},
        {"parent not found", [](FlakyWork&) { throw cloudwork::ParentNotFoundError("no parent"); },
         0, ""},
        {"checksum", [](FlakyWork&) { throw cloud::ChecksumMismatchError("bytes differ"); }, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto work = start(c.fault);
        pass(600);
        auto prompt = open_error_prompt();
        const int runs = loop.call([&] { return work->runs; });
        if (c.runs_before_prompt == 0) {
            // With those waits, 21 retries take 462 seconds and three more at 42 seconds reach
            // 588, so about 25 runs fit into 600 seconds. The bound of 15 leaves slack.
            EXPECT_EQ(prompt, nullptr);
            // Retried with back-off all along: 2 + 4 + ... + 42 + 42 ... seconds.
            EXPECT_GT(runs, 15);
        } else {
            ASSERT_NE(prompt, nullptr);
            EXPECT_EQ(prompt->class_name(), c.prompt_class);
            EXPECT_EQ(runs, c.runs_before_prompt);
        }
        // The supervisor is shared by all cases, and open_error_prompt() returns the first open
        // error prompt it meets. The work is cancelled and given turns to unwind so that its
        // prompt isn't taken for the next case's.
        loop.call([&] { work->task().cancel(); });
        loop.run(turns(10));
    }
}

TEST_F(FileWorkFixture, AnsweringTheUnhandledErrorPromptRunsTheBodyAgainAtOnceWithTheCounterReset) {
    auto work = start([](FlakyWork&) { throw std::runtime_error("disk on fire"); });
    pass(600);
    auto prompt = open_error_prompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(work->runs, 4);
    EXPECT_EQ(work->general_retries(), 3);

    // Read before the loop is idle again: the virtual clock moves only then.
    const int runs_after_answer =
        loop.run([](std::shared_ptr<Prompt> p, std::shared_ptr<FlakyWork> w) -> Task<int> {
            // The turns below only yield, so no back-off wait can run out during them, and a fifth
            // run must come straight from the answer.
            p->choose("REPORT");
            co_await turns(20);
            co_return w->runs;
        }(prompt, work));
    EXPECT_EQ(runs_after_answer, 5);  // no back-off after an answer
    EXPECT_EQ(system->reports, std::vector<std::string>{"FlakyWork"});
    // Three more failures before the next prompt.
    pass(600);
    // Five runs so far plus three retries make 8. Had the counter not been reset, the fifth
    // failure would have prompted at once and the count would have stayed at 5.
    EXPECT_EQ(work->runs, 8);
    EXPECT_NE(open_error_prompt(), nullptr);
}

TEST_F(FileWorkFixture, AnInvalidTokenShowsOneLoginPromptAndWaitsForTheNewLogin) {
    // The account is read on every run, so updating it on the syncer is enough to turn the next
    // run into a success.
    auto fault = [](FlakyWork& w) {
        if (w.account()->name != "renewed") throw cloud::InvalidToken("token expired");
    };
    std::vector<std::shared_ptr<FlakyWork>> works;
    for (int i = 0; i < 5; ++i) works.push_back(start(fault));
    pass(600);
    // One prompt for the account, and no work ran again meanwhile: nobody asks for tokens.
    EXPECT_EQ(nodes_script().reauth_calls, std::vector<std::string>{"n1 has expired"});
    for (const auto& w : works) EXPECT_EQ(w->runs, 1);

    loop.call([&] {
        auto account = *syncer->account();
        account.name = "renewed";
        syncer->update_account(account);
    });
    loop.run(turns(20));
    for (const auto& w : works) {
        EXPECT_EQ(w->runs, 2);
        EXPECT_TRUE(w->completed());
    }
}

TEST_F(FileWorkFixture, AfterThreeChecksumMismatchesTheNextDownloadAcceptsTheContent) {
    // Runs 1 to 3 throw; on run 4 the check allows the mismatch and the body returns normally,
    // after which the retry counter is back at 0.
    auto work = start([](FlakyWork& w) {
        if (!w._shall_ignore_checksum()) throw cloud::ChecksumMismatchError("bytes differ");
    });
    pass(600);
    EXPECT_TRUE(work->completed());
    EXPECT_EQ(work->runs, 4);
    EXPECT_EQ(work->checksum_retries(), 0);
}

// Runs a download and records how it ended.
class FetchWork : public FileWork {
  public:
    struct Fields {};
    explicit FetchWork(Fields) {}
    std::string outcome;

  protected:
    Task<void> _do() override {
        CloudItem item{"cf", "f.txt", CloudType::BLOB, 1, 5, std::nullopt, std::nullopt};
        try {
            // A false result and a thrown Drop are recorded differently: a Drop raised inside the
            // download comes back as false, while an error that _download maps to a drop arrives
            // as an exception.
            const bool done = co_await _download(7, "/nowhere/partial", item);
            outcome = done ? "downloaded" : "dropped";
        } catch (const Drop& d) {
            outcome = "drop: " + d.reason.value_or("");
        } catch (const std::exception& e) {
            outcome = "error: " + unqualified_name(type_name(typeid(e)));
        }
    }
};

TEST_F(FileWorkFixture, DownloadErrorsAreMappedToMarksOrAFreshLookAtTheCloud) {
    FullCloudResource current;
    current.cl_id = "cf";
    current.cl_name = "f.txt";
    current.cl_mtime = 2;
    current.cl_parent_ids = {"ca"};
    current.props = db::Json::object({{"id", "cf"}});
    struct Case {
        const char* name;
        std::function<void()> fault;
        bool in_cloud;
        std::string outcome;
        bool asked_cloud;
    };
    // Only a checksum mismatch or an unsatisfiable range leads to a new look at the cloud: if the
    // file is still there the error goes on, otherwise it becomes a drop. NotFound drops without
    // asking, even though the script still lists the file.
    const Case cases[] = {
        {"ok", nullptr, true, "downloaded", false},
        {"dropped", [] { throw Drop("changed"); }, true, "dropped", false},
        {"gone in the cloud", [] { throw cloud::NotFound("gone"); }, true,
         "drop: File no longer exists", false},
        {"local folder gone",
         [] {
             throw std::filesystem::filesystem_error(
                 "open", "/nowhere", std::make_error_code(std::errc::no_such_file_or_directory));
         },
         true, "drop: Parent directory or file is missing", false},
        {"stale content, still there", [] { throw cloud::ChecksumMismatchError("differs"); }, true,
         "error: ChecksumMismatchError", true},
        {"stale range, gone", [] { throw cloud::RangeNotSatisfiable("416"); }, false,
         "drop: File no longer exists", true},
        {"invalid name elsewhere", [] { throw fs::InvalidFilenameError("too long", "/x"); }, true,
         "error: InvalidFilenameError", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nodes_script().downloads = 0;
        nodes_script().download_faults.clear();
        if (c.fault) nodes_script().download_faults.push_back(c.fault);
        nodes_script().files.clear();
        if (c.in_cloud) nodes_script().files["cf"] = current;
        nodes_script().files_asked.clear();
        auto work = loop.call([&] { return syncer->make<FetchWork>({}); });
        loop.run(turns(20));
        EXPECT_EQ(work->outcome, c.outcome);
        EXPECT_EQ(!nodes_script().files_asked.empty(), c.asked_cloud);
    }
}

TEST_F(FileWorkFixture, AnInvalidNameRetryRestoresTheChoiceInForceBefore) {
    const auto item = loop.call([&] {
        auto d = db();
        const auto id =
            d->add_cl_node(nodes_cl_item("c-bad", "bad:name", false), NODES_MAIN).node_id;
        // A download-only external item.
        d->commit_choice(id, SyncFlag::DOWNLOAD | SyncFlag::EXT);
        return id;
    });
    // Only one fault is queued, so the first download fails and the one after the retry succeeds.
    nodes_script().download_faults.push_back(
        [] { throw fs::InvalidFilenameError("invalid name", "/x/bad:name"); });
    auto work = loop.call([&] {
        auto w = syncer->make<AddLocalItem>({.cl_node_id = item});
        sup()->new_sub_work("bad:name", w);
        return std::static_pointer_cast<NodesAddLocal>(w);
    });
    loop.run(turns(20));
    auto prompts = prompts_on<DownloadInvalidFilenamePrompt>(*sup());
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(loop.call([&] { return db()->get_node_choice(item)->sync_flags; }),
              SyncFlag::UNSYNCED);

    loop.call([&] { prompts[0]->retry(); });
    loop.run(turns(20));
    // Both flags must return, not just DOWNLOAD, since the choice was UNSYNCED while the prompt
    // was open.
    EXPECT_EQ(loop.call([&] { return db()->get_node_choice(item)->sync_flags; }),
              SyncFlag::DOWNLOAD | SyncFlag::EXT);
    EXPECT_EQ(work->outcomes, std::vector<std::string>{"downloaded"});
    EXPECT_TRUE(logs.has_prefix("RETRY AddLocalItem") || logs.has_prefix("RETRY NodesAddLocal"));
}

TEST_F(FileWorkFixture, CheckTreePausesTheTreeAndDropsTheWorkOnlyWhenTheRootIsGone) {
    auto start_under_root = [&] {
        return loop.call([&] {
            // The work goes under the tree's own changer work rather than directly under the
            // supervisor, so that pausing the tree reaches it.
            auto top = sup()->get_changer_work(NODES_MAIN);
            auto w = syncer->make<FlakyWork>({.synced = {.synced_id = g}});
            w->fault = [](FlakyWork& self) { self._check_tree(); };
            top->new_sub_work("g.txt", w);
            return w;
        });
    };
    auto present = start_under_root();
    loop.run(turns(20));
    EXPECT_TRUE(present->completed());

    std::filesystem::rename(root, root + ".gone");
    auto missing = start_under_root();
    loop.run(turns(20));
    // Pausing the tree cancels the tree's works, this one among them: it ends, not completed.
    EXPECT_TRUE(missing->task().done());
    EXPECT_FALSE(missing->completed());
    EXPECT_TRUE(logs.has("Origin is missing: " + root));
    EXPECT_FALSE(loop.call([&] { return syncer->get_var(FS)->is_watched(root); }));
    EXPECT_EQ(prompts_on<MissingOriginInfoPrompt>(*sup()).size(), 1u);
    // A failed EXPECT doesn't end the test, so the root is still moved back after one.
    std::filesystem::rename(root + ".gone", root);
}

}  // namespace
}  // namespace orvane::sync::testing
