/*
 * Checks how a call through a named slot meets its provider: a late, early or second provider, the
 * thread it runs on, and how errors, deadlines, cancellation and a stopping loop reach the caller.
 * Blocking calls come from the test's thread or helper threads, while co_await calls run inside
 * loop.run(). Most tests build slots of their own under names not yet taken, since a duplicate
 * name throws. The reset test uses a process-wide slot and clears its provider afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "api/apibase.h"
#include "api/api_function.h"
#include "api/appapi.h"
#include "api/treeapi.h"
#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"

namespace orvane::api {
namespace {

using async::Task;
using async::testing::TestLoop;
using namespace std::chrono_literals;

Task<int> twice(int n) { co_return 2 * n; }

// Gives other tasks on the loop several turns, so a call that could finish has had the chance
// before the test looks at it.
Task<void> yield_a_few() {
    for (int i = 0; i < 5; ++i) co_await async::yield_now();
}

TEST(ApiFunction, CallBeforeProvideCompletesWhenTheProviderArrives) {
    ApiFunction<int(int)> slot{"test.twice_late"};
    TestLoop loop;
    // The coroutine reads its captures from this closure, so body must stay alive until loop.run()
    // has finished it.
    auto body = [&]() -> Task<int> {
        auto call = slot(21);  // scheduled now, waiting for a provider
        co_await yield_a_few();
        EXPECT_FALSE(call.done());
        EXPECT_FALSE(slot.provided());
        slot.provide([](int n) { return twice(n); });
        co_return co_await std::move(call);
    };
    EXPECT_EQ(loop.run(body()), 42);
    EXPECT_TRUE(slot.provided());
}

TEST(ApiFunction, OnlyTheFirstProviderCounts) {
    ApiFunction<std::string()> slot{"test.first_wins"};
    TestLoop loop;
    slot.provide([] { return std::string("first"); });
    auto second = slot.provide([] { return std::string("second"); });
    EXPECT_EQ(second(), "second");  // handed back unchanged, but not installed
    // Called twice, to show that the first provider stays installed after answering.
    EXPECT_EQ(slot.call(5s), "first");
    EXPECT_EQ(slot.call(5s), "first");
}

TEST(ApiFunction, PlainProvidersRunOnWorkersCoroutinesOnTheLoop) {
    ApiFunction<bool()> plain{"test.plain_where"};
    ApiFunction<bool()> coro{"test.coro_where"};
    TestLoop loop;
    // is_inside() acts as a probe: its answer tells the caller whether the provider ran on the
    // loop.
    plain.provide([] { return async::is_inside(); });
    coro.provide([]() -> Task<bool> {
        // A non-capturing lambda may be the coroutine itself; a capturing one must not.
        co_return async::is_inside();
    });
    EXPECT_FALSE(plain.call(5s));
    EXPECT_TRUE(coro.call(5s));
    // The same from a caller on the loop.
    auto body = [&]() -> Task<std::pair<bool, bool>> {
        bool p = co_await plain();
        bool c = co_await coro();
        co_return std::make_pair(p, c);
    };
    EXPECT_EQ(loop.run(body()), std::make_pair(false, true));
}

TEST(ApiFunction, ProvideBeforeTheLoopExistsIsKept) {
    ApiFunction<int(int, int)> slot{"test.early"};
    slot.provide([](int a, int b) { return a + b; });  // queued: no loop yet
    TestLoop loop;
    EXPECT_EQ(slot.call(5s, 40, 2), 42);
}

TEST(ApiFunction, ErrorsOfTheImplementationReachTheCaller) {
    ApiFunction<void(std::string)> slot{"test.fails"};
    TestLoop loop;
    slot.provide([](std::string path) {
        treeapi::InvalidPathError e;
        e.message = "Not a folder";
        e.path = std::move(path);
        raise(std::move(e));
    });
    try {
        slot.call(5s, "/etc/passwd");
        FAIL() << "no error";
    } catch (const ApiFailure& f) {
        EXPECT_EQ(f.type(), "InvalidPathError");
        // Comparing the dumped text also fixes the order of the keys, not just their values.
        EXPECT_EQ(f.record().dump(),
                  R"({"type":"InvalidPathError","message":"Not a folder","path":"/etc/passwd"})");
        auto typed = f.as<treeapi::InvalidPathError>();
        ASSERT_TRUE(typed);
        EXPECT_EQ(typed->path, "/etc/passwd");
        // Asking for a different error type gives an empty result and does not throw.
        EXPECT_FALSE(f.as<treeapi::OverlappingPathError>());
    }
}

TEST(ApiFunction, UnprovidedSlotWithADeadlineEndsWithAClearError) {
    ApiFunction<int()> slot{"test.never"};
    TestLoop loop;
    try {
        // With a deadline of zero the call gives up without the test having to wait.
        slot.call(0s);
        FAIL() << "no error";
    } catch (const ApiTimeout& e) {
        EXPECT_STREQ(e.what(), "test.never: nothing provides it yet (waited 0.0 s)");
    }
    // The timed-out call was cancelled: a provider arriving later answers new calls only.
    std::atomic<int> runs{0};
    slot.provide([&runs] { return ++runs; });
    EXPECT_EQ(slot.call(5s), 1);
    // If the timed-out call were still queued, it could run the provider too and the count could
    // reach 2.
    EXPECT_EQ(runs.load(), 1);
}

// Shared by the test, the provider and the coroutine's own parameter, so the event outlives
// whichever of them ends first. Nothing sets never, so the wait can end only by cancellation.
struct Hang {
    std::atomic<bool> started{false};
    async::Event never;
};

Task<int> hang(std::shared_ptr<Hang> h) {
    h->started = true;
    co_await h->never.wait();
    co_return 0;
}

TEST(ApiFunction, StoppingTheLoopEndsEveryWait) {
    ApiFunction<int()> unprovided{"test.stopped"};
    ApiFunction<int()> hanging{"test.hanging"};
    auto h = std::make_shared<Hang>();
    TestLoop loop;
    hanging.provide([h] { return hang(h); });

    std::exception_ptr waited_for_provider, waited_for_answer;
    // Set once submit() has returned. Stopping the loop earlier could make submit() itself throw
    // for want of a loop, and the test would miss the wait it is about.
    std::atomic<bool> submitted{false};
    std::thread first([&] {
        try {
            auto future = unprovided.submit();
            submitted = true;
            future.get();
        } catch (...) {
            waited_for_provider = std::current_exception();
        }
    });
    std::thread second([&] {
        try {
            // The deadline is far beyond the test's length, so the stop must be what ends this
            // call.
            hanging.call(1000s);
        } catch (...) {
            waited_for_answer = std::current_exception();
        }
    });
    while (!submitted || !h->started) std::this_thread::yield();
    loop.stop();
    first.join();  // either would hang if its wait outlived the loop
    second.join();
    ASSERT_TRUE(waited_for_provider);
    // A future from submit() passes on the bare Cancelled, while call() turns it into an
    // ApiUnavailable that names the slot.
    EXPECT_THROW(std::rethrow_exception(waited_for_provider), async::Cancelled);
    ASSERT_TRUE(waited_for_answer);
    try {
        std::rethrow_exception(waited_for_answer);
    } catch (const ApiUnavailable& e) {
        EXPECT_STREQ(e.what(), "test.hanging: the call was cancelled (the core is stopping)");
    }
    // With no loop at all, likewise an error naming the slot.
    EXPECT_THROW(unprovided.submit(), ApiUnavailable);
}

TEST(ApiFunction, CancelledWhileWaitingOnTheLoop) {
    ApiFunction<int()> slot{"test.cancel_wait"};
    TestLoop loop;
    auto body = [&]() -> Task<bool> {
        auto call = slot();
        // Lets the call start and begin waiting before it is cancelled; the later yields let the
        // cancellation take effect.
        co_await async::yield_now();
        call.cancel();
        co_await yield_a_few();
        co_return call.cancelled();
    };
    EXPECT_TRUE(loop.run(body()));
}

TEST(ApiRegistry, ModulesRegisterTheirSlotsByName) {
    const ApiSlot* slot = find_slot("appapi.get_paused");
    ASSERT_NE(slot, nullptr);
    // Compares addresses: the registry hands out the global slot itself, not a copy.
    EXPECT_EQ(slot, &appapi::get_paused);
    EXPECT_NE(find_slot("treeapi.get_tree"), nullptr);
    EXPECT_EQ(find_slot("appapi.no_such"), nullptr);
    EXPECT_THROW(ApiFunction<void()>{"appapi.get_paused"}, orvane::Error);
}

TEST(ApiRegistry, ResetForgetsProviders) {
    {
        TestLoop loop;
        appapi::get_paused.provide([] { return true; });
        EXPECT_TRUE(appapi::get_paused.call(5s));
    }
    // Without this the first provider would stay installed, the second would be handed back, and
    // the call below would still return true.
    reset_slots_for_testing();
    EXPECT_FALSE(appapi::get_paused.provided());
    TestLoop loop;
    appapi::get_paused.provide([] { return false; });
    EXPECT_FALSE(appapi::get_paused.call(5s));
    // The loop is stopped before the slots are reset, as in the block above, and the reset leaves
    // the global slot unprovided for other tests.
    loop.stop();
    reset_slots_for_testing();
}

}  // namespace
}  // namespace orvane::api
