#include "sync/framework/work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "async/coreloop.h"
#include "async/testing.h"
#include "common/log_lines.h"
#include "net/errors.h"
#include "utils/log.h"

namespace orvane::sync {
namespace {

using async::Task;
using orvane::testing::LogLines;

double now_s() {
    return async::to_seconds(async::now().time_since_epoch());
}

// Waits for a work to end and gives its result (false when dropped; rethrows failures).
Task<bool> finish(std::shared_ptr<Work> work) {
    co_await work->task();
    co_return work->result().value_or(false);
}

Task<void> settle(std::shared_ptr<Work> work) {
    co_await async::wait_done(work->task());
}

class TestGroup : public WorkGroup {};

// Fails `failures` times (with a time-out error if asked), recording when each run started.
class Flaky : public Work {
  public:
    struct Fields {
        int failures = 0;
        Resiliency resiliency = Resiliency::FULL;
        bool timeout_error = false;
        double run_time = 0;
        ORVANE_RECORD_IN(Fields, failures, resiliency, timeout_error, run_time)
    };
    explicit Flaky(Fields f) : f(f) {}
    const Fields f;
    std::vector<double> starts;
    Resiliency resiliency() const override { return f.resiliency; }
    ORVANE_WORK_FIELDS(f)

  protected:
    Task<void> _do() override {
        starts.push_back(now_s());
        if (f.run_time > 0) co_await async::sleep(f.run_time);
        if (static_cast<int>(starts.size()) <= f.failures) {
            if (f.timeout_error) std::rethrow_exception(net::make_curl_error(28, "timed out"));
            throw std::runtime_error("boom");
        }
    }
};

std::vector<double> gaps(const std::vector<double>& starts) {
    std::vector<double> out;
    for (std::size_t i = 1; i < starts.size(); ++i)
        out.push_back(std::round(starts[i] - starts[i - 1]));
    return out;
}

TEST(Work, FullResiliencyBacksOffUpTo42AndResetsAfterLongRuns) {
    LogLines logs;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    auto work = loop.call([&] { return group->make<Flaky>({.failures = 7}); });
    EXPECT_TRUE(loop.run(finish(work)));
    EXPECT_EQ(gaps(work->starts), (std::vector<double>{2, 4, 8, 16, 32, 42, 42}));
    EXPECT_TRUE(work->completed());
    EXPECT_EQ(logs.count_prefix("While running Flaky("), 7);

    // A run longer than 100 s since the last recovery starts the back-off again at 2 s.
    auto slow = loop.call([&] { return group->make<Flaky>({.failures = 3, .run_time = 101}); });
    EXPECT_TRUE(loop.run(finish(slow)));
    EXPECT_EQ(gaps(slow->starts), (std::vector<double>{101 + 2, 101 + 2, 101 + 2}));
}

TEST(Work, ResiliencyDecidesWhatIsRetried) {
    LogLines logs;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    struct Case {
        Resiliency resiliency;
        bool timeout_error;
        bool retried;
    };
    for (Case c : {Case{Resiliency::NONE, false, false}, Case{Resiliency::NONE, true, false},
                   Case{Resiliency::NETWORK, false, false}, Case{Resiliency::NETWORK, true, true},
                   Case{Resiliency::FULL, false, true}}) {
        logs.clear();
        auto work = loop.call([&] {
            return group->make<Flaky>(
                {.failures = 1, .resiliency = c.resiliency, .timeout_error = c.timeout_error});
        });
        if (c.retried) {
            EXPECT_TRUE(loop.run(finish(work)));
            EXPECT_EQ(work->starts.size(), 2u);
        } else {
            EXPECT_ANY_THROW(loop.run(finish(work)));
            EXPECT_EQ(work->starts.size(), 1u);
            EXPECT_FALSE(work->result().has_value());
        }
        // One error, one log line: the retried one by the run loop, the final one by the
        // task-exception logger.
        loop.run(async::sleep(0.0));
        EXPECT_EQ(logs.count_prefix("While running Flaky("), 1);
    }
    EXPECT_TRUE(loop.reports().empty()) << "the task-exception logger retrieves failures";
}

// Ends by the mark it is given, from its body or from its recovery step.
class Marked : public Work {
  public:
    struct Fields {
        std::string mark;
        bool from_recovery = false;
        ORVANE_RECORD_IN(Fields, mark, from_recovery)
    };
    explicit Marked(Fields f) : f(std::move(f)) {}
    const Fields f;
    int runs = 0;
    ORVANE_WORK_FIELDS(f)

  protected:
    Task<void> _do() override {
        ++runs;
        if (f.from_recovery) throw std::runtime_error("fail");
        if (f.mark == "drop") throw Drop("gave up");
        if (f.mark == "complete") throw Complete();
        if (f.mark == "retry" && runs < 3) throw Retry("again");
        co_return;
    }
    Task<void> _recover_on_error(std::exception_ptr) override {
        if (f.mark == "drop") throw Drop();
        if (f.mark == "retry") throw Retry();
        co_return;
    }
};

TEST(Work, MarksEndTheWork) {
    LogLines logs;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    auto make = [&](Marked::Fields f) { return loop.call([&] { return group->make<Marked>(f); }); };

    auto dropped = make({"drop"});
    EXPECT_FALSE(loop.run(finish(dropped)));
    EXPECT_FALSE(dropped->completed());
    EXPECT_TRUE(logs.has("DROP Marked(mark='drop', from_recovery=False) -- gave up"));

    auto completed = make({"complete"});
    EXPECT_TRUE(loop.run(finish(completed)));
    EXPECT_TRUE(completed->completed());
    EXPECT_TRUE(logs.has("COMPLETE Marked(mark='complete', from_recovery=False)"));

    auto retried = make({"retry"});
    EXPECT_TRUE(loop.run(finish(retried)));
    EXPECT_EQ(retried->runs, 3);
    EXPECT_TRUE(logs.has("RETRY Marked(mark='retry', from_recovery=False) -- again"));

    auto drop_in_recovery = make({"drop", true});
    EXPECT_FALSE(loop.run(finish(drop_in_recovery)));
    EXPECT_EQ(drop_in_recovery->runs, 1);

    auto retry_in_recovery = make({"retry", true});
    loop.run(settle(retry_in_recovery));
    EXPECT_TRUE(retry_in_recovery->task().exception() != nullptr) << "Retry from recovery fails";
    EXPECT_FALSE(retry_in_recovery->result().has_value());
}

// Retries for ever without ever suspending.
class Spinner : public Work {
  public:
    struct Fields {};
    explicit Spinner(Fields) {}
    int runs = 0;

  protected:
    Task<void> _do() override {
        ++runs;
        throw Retry();
        co_return;
    }
};

Task<bool> probe_runs() {
    co_await async::yield_now();
    co_return true;
}

TEST(Work, RetryingForeverDoesNotStarveTheLoop) {
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    auto spinner = loop.call([&] { return group->make<Spinner>({}); });
    EXPECT_TRUE(loop.run(probe_runs()));
    // Read on the loop thread: the spinner keeps running there.
    EXPECT_GT(loop.call([&] { return spinner->runs; }), 0);
    loop.call([&] { spinner->task().cancel(); });
    loop.run(settle(spinner));
    EXPECT_TRUE(spinner->task().cancelled());
}

// Runs until cancelled; its clean-up then waits for `cleanup_gate` when one is set.
async::Event* cleanup_gate = nullptr;

class Sleeper : public Work {
  public:
    struct Fields {
        bool slow_cleanup = false;
        ORVANE_RECORD_IN(Fields, slow_cleanup)
    };
    explicit Sleeper(Fields f) : f(f) {}
    const Fields f;

  protected:
    Task<void> _do() override {
        std::exception_ptr cancelled;
        try {
            co_await _wait_forever();
        } catch (const async::Cancelled&) {
            cancelled = std::current_exception();
        }
        if (f.slow_cleanup && cleanup_gate) co_await cleanup_gate->wait();
        std::rethrow_exception(cancelled);
    }
};

// A parent that starts two sub-works that run until cancelled.
class Parent : public Work {
  public:
    struct Fields {
        bool slow_cleanup = false;
        ORVANE_RECORD_IN(Fields, slow_cleanup)
    };
    explicit Parent(Fields f) : f(f) {}
    const Fields f;
    std::vector<std::shared_ptr<Sleeper>> children;

  protected:
    Task<void> _do() override {
        for (int i = 0; i < 2; ++i) {
            auto child = make_work<Sleeper>({f.slow_cleanup});
            subs().add(child->task(), {{"child", std::int64_t{i}}});
            children.push_back(child);
        }
        co_await _wait_forever();
    }
};

TEST(Work, EndingCancelsSubTasksAndGroupAwaitsThem) {
    LogLines logs;
    async::testing::TestLoop loop;
    async::Event gate;
    cleanup_gate = &gate;
    auto group = std::make_shared<TestGroup>();
    auto parent = loop.call([&] { return group->make<Parent>({.slow_cleanup = true}); });
    loop.run(async::sleep(1.0));
    ASSERT_EQ(parent->children.size(), 2u);
    EXPECT_EQ(parent->children[0]->parent(), parent);
    EXPECT_TRUE(logs.has("INIT Sleeper(slow_cleanup=True)"));

    loop.call([&] { parent->task().cancel(); });
    loop.run(settle(parent));
    EXPECT_TRUE(parent->task().cancelled());
    EXPECT_TRUE(logs.has("CANCEL Parent(slow_cleanup=True)"));
    EXPECT_EQ(loop.call([&] { return group->cancelled_task_count(); }), 2u)
        << "the children are still cleaning up";

    // A time-out of 0 gives up at once and says so, leaving the set for a later wait.
    loop.run(group->wait_cancelled_tasks(0));
    EXPECT_TRUE(logs.has("Cancellations of 2 tasks wasn't awaited."));
    EXPECT_EQ(loop.call([&] { return group->cancelled_task_count(); }), 2u);

    // Within the time-out, the wait ends once the children have ended; they left the set.
    loop.call([&] { gate.set(); });
    loop.run(group->wait_cancelled_tasks(10));
    EXPECT_TRUE(parent->children[0]->task().cancelled());
    EXPECT_TRUE(parent->children[1]->task().cancelled());
    EXPECT_EQ(loop.call([&] { return group->cancelled_task_count(); }), 0u);
    cleanup_gate = nullptr;
}

// Counts its live instances; optionally runs a sub-task that takes a while to unwind.
class Counted : public Work {
  public:
    struct Fields {
        bool with_child = false;
        ORVANE_RECORD_IN(Fields, with_child)
    };
    explicit Counted(Fields f) : f(f) { ++live; }
    ~Counted() override { --live; }
    const Fields f;
    static inline long live = 0;

  protected:
    Task<void> _do() override {
        if (f.with_child) {
            auto child = make_work<Sleeper>({});
            subs().add(child->task());
        }
        co_await _wait_forever();
    }
};

TEST(Work, MemoryStaysFlatOverManyWorksCancelledInOneGroup) {
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    constexpr int BATCHES = 100;
    constexpr int PER_BATCH = 1000;
    long most_live = 0;
    std::size_t most_cancelled = 0;
    for (int b = 0; b < BATCHES; ++b) {
        auto batch = loop.call([&] {
            std::vector<async::TaskRef> tasks;
            for (int i = 0; i < PER_BATCH; ++i)
                tasks.push_back(group->make<Counted>({.with_child = i % 4 == 0})->task());
            return tasks;
        });
        // Started, then cancelled: each cancelled parent hands its child to the group's set.
        loop.run(async::sleep(0.0));
        loop.call([&] {
            for (auto& t : batch) t.cancel();
        });
        loop.run(async::wait_all(batch));
        most_cancelled =
            std::max(most_cancelled, loop.call([&] { return group->cancelled_task_count(); }));
        batch.clear();
        loop.run(async::sleep(0.0));
        most_live = std::max(most_live, loop.call([] { return Counted::live; }));
    }
    // One batch at most is ever alive or waiting, whatever the number of batches.
    EXPECT_LE(most_live, PER_BATCH);
    EXPECT_LE(most_cancelled, static_cast<std::size_t>(PER_BATCH));
    loop.run(async::sleep(1.0));
    EXPECT_EQ(loop.call([] { return Counted::live; }), 0);
    EXPECT_EQ(loop.call([&] { return group->cancelled_task_count(); }), 0u)
        << "ended tasks leave the set by themselves";
}

// Its done-callbacks look the work up through a weak pointer, as progress does.
class Brief : public Work {
  public:
    struct Fields {};
    explicit Brief(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }

  protected:
    Task<void> _do() override {
        co_await async::sleep(1.0);
        throw std::runtime_error("the full error text");
    }
};

TEST(Work, DoneCallbacksRunWhileTheWorkIsAlive) {
    LogLines logs;
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    bool seen_alive = false;
    std::weak_ptr<Work> weak = loop.call([&] {
        auto work = group->make<Brief>({});
        std::weak_ptr<Work> w = work;
        work->task().add_done_callback([w, &seen_alive] { seen_alive = w.lock() != nullptr; });
        return w;
    });
    // Only the run loop holds the work now.
    loop.run(async::sleep(2.0));
    EXPECT_TRUE(seen_alive);
    EXPECT_TRUE(loop.call([&] { return weak.expired(); })) << "freed once its callbacks ran";
    EXPECT_EQ(logs.count_prefix("While running Brief()"), 1);
}

// The body's operation: a step it waits for, then the operation it then starts and awaits.
async::Event* step_done = nullptr;
int operations_run = 0;

Task<void> operation() {
    ++operations_run;
    co_return;
}

class Operating : public Work {
  public:
    struct Fields {};
    explicit Operating(Fields) {}

  protected:
    Task<void> _do() override {
        co_await step_done->wait();
        co_await operation();
    }
};

TEST(Work, ACancelledWorksOperationNeverRunsAfterItEnded) {
    // The body's `co_await operation()` is refused (the cancellation is pending) after the
    // operation's task was created: the runtime must cancel and await that task.
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    async::Event step;
    step_done = &step;
    operations_run = 0;
    auto work = loop.call([&] { return group->make<Operating>({}); });
    loop.run(async::sleep(0.0));
    // The step ends and, in the same turn, the work is cancelled: it is ready to run, with the
    // cancellation pending, when it reaches the operation.
    loop.call([&] {
        step.set();
        work->task().cancel();
    });
    loop.run(settle(work));
    EXPECT_TRUE(work->task().cancelled());
    loop.run(async::sleep(1.0));
    EXPECT_EQ(operations_run, 0);
    step_done = nullptr;
}

// Template resolution: a generic work and two provider groups.
class Upload : public Work {
  public:
    ORVANE_WORK_TEMPLATE(Upload)
    struct Fields {
        std::string path;
        ORVANE_RECORD_IN(Fields, path)
    };
    explicit Upload(Fields f) : f(std::move(f)) {}
    const Fields f;
    virtual std::string kind() const { return "generic"; }

  protected:
    Task<void> _do() override { co_return; }
};

class GDUpload : public Upload {
  public:
    using Upload::Upload;
    std::string kind() const override { return "gd"; }
};

class Syncer : public WorkGroup {
    ORVANE_WORK_GROUP_CLASS(WorkGroup)
};
class GDSyncer : public Syncer {
    ORVANE_WORK_GROUP_CLASS(Syncer)
};
class ODSyncer : public Syncer {
    ORVANE_WORK_GROUP_CLASS(Syncer)
};

TEST(Work, TemplatesResolvePerGroupClass) {
    GDSyncer::templates().register_concrete<GDUpload, Upload>();
    async::testing::TestLoop loop;
    auto gd = std::make_shared<GDSyncer>();
    auto od = std::make_shared<ODSyncer>();
    auto plain = std::make_shared<Syncer>();
    EXPECT_EQ(loop.call([&] { return gd->make<Upload>({"a"})->kind(); }), "gd");
    EXPECT_EQ(loop.call([&] { return od->make<Upload>({"a"})->kind(); }), "generic");
    EXPECT_EQ(loop.call([&] { return plain->make<Upload>({"a"})->kind(); }), "generic");
    // A provider class is built as itself.
    EXPECT_EQ(loop.call([&] { return od->make<GDUpload>({"a"})->kind(); }), "gd");
    EXPECT_THROW(loop.call([] { return make_work<Upload>({"a"}); }), LookupError);
}

// Fields through a hierarchy: each level's part is stored once, by the group, and read by
// reference; the text form shows the inherited fields first, flat.
class FileLike : public Work {};

class SyncedFileLike : public FileLike {
  public:
    struct Fields {
        std::int64_t synced_id = 0;
        ORVANE_RECORD_IN(Fields, synced_id)
    };
    explicit SyncedFileLike(const Fields& f) : synced(f) {}
    const Fields& synced;

  protected:
    Task<void> _do() override { co_return; }
};

class MoveLike : public SyncedFileLike {
  public:
    struct Fields {
        SyncedFileLike::Fields synced;
        std::string new_parent_id;
        std::string new_name;
        ORVANE_RECORD_IN(Fields, synced, new_parent_id, new_name)
    };
    explicit MoveLike(const Fields& f) : SyncedFileLike(f.synced), f(f) {}
    const Fields& f;
};

// Fields that are neither listed nor empty: such a work cannot be made.
class Unlisted : public Work {
  public:
    struct Fields {
        int n = 0;
    };
    explicit Unlisted(Fields) {}

  protected:
    Task<void> _do() override { co_return; }
};

template <class W>
concept Makeable = requires(WorkGroup& g, typename W::Fields f) {
    g.make<W>(f);
};
static_assert(Makeable<MoveLike>);
static_assert(!Makeable<Unlisted>, "a work's fields must be listed for its text form");

TEST(Work, FieldsThroughAHierarchyAreStoredOnceAndShownFlat) {
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    auto work = loop.call([&] {
        return group->make<MoveLike>(
            {.synced = {.synced_id = 7}, .new_parent_id = "p", .new_name = "n"});
    });
    EXPECT_EQ(work->repr(), "MoveLike(synced_id=7, new_parent_id='p', new_name='n')");
    EXPECT_EQ(work->synced.synced_id, 7);
    EXPECT_EQ(&work->synced, &work->f.synced) << "the base reads the one copy";
    loop.run(settle(work));
}

TEST(WorkGroup, VariablesAndCallbacks) {
    static const GroupVar<int> COUNT("COUNT");
    async::testing::TestLoop loop;
    auto group = std::make_shared<TestGroup>();
    EXPECT_THROW(group->get_var(COUNT), LookupError);
    EXPECT_EQ(group->get_var(WORK_GROUP), group);
    std::vector<int> seen;
    auto id =
        group->add_var_callback<int>(COUNT, [&](std::shared_ptr<int> v) { seen.push_back(*v); });
    group->set_var(COUNT, std::make_shared<int>(1));
    group->remove_var_callback(COUNT, id);
    group->remove_var_callback(COUNT, id);  // not registered any more: ignored
    group->set_var(COUNT, std::make_shared<int>(2));
    EXPECT_EQ(seen, std::vector<int>{1});
    EXPECT_EQ(*group->get_var(COUNT), 2);
}

}  // namespace
}  // namespace orvane::sync
