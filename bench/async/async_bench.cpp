// Costs of the runtime beside the same work done with bare Asio:
//  - a task switch: two tasks ping-ponging over a pair of Events, against two handlers that
//    post each other on an io_context;
//  - the round trip of run() from another thread, against posting a handler that fulfils a
//    std::promise;
//  - a nested await, depth 1, 4 and 16: a chain of lazy coroutines (Co) against the same chain of
//    tasks, each level created and awaited. Items are awaits (levels).
// The targets: our layer costs no more than 3 times bare Asio; a lazy await costs less than a
// tenth of a task creation and await. Wall time: the work happens on the loop thread while the
// benchmark thread waits.

#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "async/co.h"
#include "async/coreloop.h"
#include "async/sync_primitives.h"

namespace asio = boost::asio;
using namespace orvane::async;

namespace {

constexpr int SWITCHES = 10000;

struct Loop {
    Loop() {
        LoopOptions options;
        options.debug = false;
        start(options);
    }
    ~Loop() { stop(); }
};

Task<void> player(Event* mine, Event* other, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        co_await mine->wait();
        mine->clear();
        other->set();
    }
}

Task<void> ping_pong(int rounds) {
    Event a, b;
    Task<void> p1 = player(&a, &b, rounds);
    Task<void> p2 = player(&b, &a, rounds);
    a.set();
    co_await p1;
    co_await p2;
}

void BM_TaskSwitch_EventPingPong(benchmark::State& state) {
    Loop loop;
    for (auto _ : state) run(ping_pong(SWITCHES / 2)).get();
    state.SetItemsProcessed(state.iterations() * SWITCHES);
}
BENCHMARK(BM_TaskSwitch_EventPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

struct AsioPlayer {
    asio::io_context* ctx;
    AsioPlayer* other;
    int left;
    void hit() {
        if (left-- <= 0) return;
        asio::post(*ctx, [o = other] { o->hit(); });
    }
};

void BM_TaskSwitch_BareAsioPost(benchmark::State& state) {
    asio::io_context ctx(1);
    for (auto _ : state) {
        AsioPlayer a{&ctx, nullptr, SWITCHES / 2}, b{&ctx, &a, SWITCHES / 2};
        a.other = &b;
        asio::post(ctx, [&] { a.hit(); });
        ctx.run();
        ctx.restart();
    }
    state.SetItemsProcessed(state.iterations() * SWITCHES);
}
BENCHMARK(BM_TaskSwitch_BareAsioPost)->Unit(benchmark::kMillisecond)->UseRealTime();

Task<int> answer() { co_return 42; }

void BM_RoundTrip_Run(benchmark::State& state) {
    Loop loop;
    for (auto _ : state) benchmark::DoNotOptimize(run(answer()).get());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip_Run)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RoundTrip_BareAsioPost(benchmark::State& state) {
    asio::io_context ctx(1);
    auto guard = asio::make_work_guard(ctx);
    std::thread t([&] { ctx.run(); });
    for (auto _ : state) {
        std::promise<int> p;
        auto f = p.get_future();
        asio::post(ctx, [&p] { p.set_value(42); });
        benchmark::DoNotOptimize(f.get());
    }
    guard.reset();
    t.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip_BareAsioPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int CHAINS = 20000;

Co<int> lazy_chain(int depth) {
    if (depth == 0) co_return 0;
    int below = co_await lazy_chain(depth - 1);
    co_return below + 1;
}

Task<int> task_chain(int depth) {
    if (depth == 0) co_return 0;
    int below = co_await task_chain(depth - 1);
    co_return below + 1;
}

Task<long> run_lazy(int depth) {
    long sum = 0;
    for (int i = 0; i < CHAINS; ++i) sum += co_await lazy_chain(depth);
    co_return sum;
}

Task<long> run_tasks(int depth) {
    long sum = 0;
    for (int i = 0; i < CHAINS; ++i) sum += co_await task_chain(depth);
    co_return sum;
}

void BM_NestedAwait_Lazy(benchmark::State& state) {
    Loop loop;
    int depth = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(run(run_lazy(depth)).get());
    state.SetItemsProcessed(state.iterations() * CHAINS * depth);
}
BENCHMARK(BM_NestedAwait_Lazy)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_NestedAwait_Task(benchmark::State& state) {
    Loop loop;
    int depth = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(run(run_tasks(depth)).get());
    state.SetItemsProcessed(state.iterations() * CHAINS * depth);
}
BENCHMARK(BM_NestedAwait_Task)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
