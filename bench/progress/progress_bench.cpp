// The shared removing entry under a large removal: one work per item, each recording its path.
//  - a folder of N items removed: every work begins, then ends its removal;
//  - a pause during that removal: every work is cancelled while still holding its path.
// A baseline runs the same works without progress, to show what the bookkeeping adds.
// The target: cost grows linearly with N (the complexity fit says O(N)), so removing or pausing
// hundreds of thousands of items never turns quadratic in the progress bookkeeping. Wall time:
// the works run on the loop thread while the benchmark thread waits.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "sync/engine/progress.h"

using namespace orvane;
using namespace orvane::sync;
using async::Task;

namespace {

struct Loop {
    Loop() {
        async::LoopOptions options;
        options.debug = false;
        async::start(options);
    }
    ~Loop() { async::stop(); }
};

class RemoveOne : public RemovingWork<> {
public:
    struct Fields {
        std::string path;
        std::shared_ptr<async::Event> go;
        bool end_it = true;
        ORVANE_RECORD_IN(Fields, path, end_it)
    };
    explicit RemoveOne(Fields fields) : f(std::move(fields)) {}
    const Fields f;
    ORVANE_WORK_FIELDS(f)
    Task<void> select_item() override { co_return; }

protected:
    Task<void> _do() override {
        _begin_remove(f.path, false);
        co_await f.go->wait();
        if (f.end_it) _end_remove(f.path);
    }
};

// The same works without progress: what the work framework alone costs.
class PlainOne : public Work {
public:
    using Fields = RemoveOne::Fields;
    explicit PlainOne(Fields fields) : f(std::move(fields)) {}
    const Fields f;
    ORVANE_WORK_FIELDS(f)

protected:
    Task<void> _do() override {
        ++started;
        co_await f.go->wait();
    }

public:
    static inline std::size_t started = 0;
};

template <class W>
std::size_t begun() {
    if constexpr (std::is_same_v<W, RemoveOne>) return shared_progress::path_count(ProgressID::REMOVING);
    else return PlainOne::started;
}

template <class W>
Task<void> remove_all(std::shared_ptr<WorkGroup> group, int count, bool pause) {
    auto go = std::make_shared<async::Event>();
    std::vector<std::shared_ptr<W>> works;
    works.reserve(count);
    PlainOne::started = 0;
    for (int i = 0; i < count; ++i)
        works.push_back(group->make<W>({"/base/folder/item-" + std::to_string(i), go, !pause}));
    while (begun<W>() < static_cast<std::size_t>(count)) co_await async::yield_now();
    if (pause) {
        for (auto& w : works) w->task().cancel();
    } else {
        go->set();
    }
    for (auto& w : works) co_await async::wait_done(w->task());
}

template <class W>
void run_removal(benchmark::State& state, bool pause) {
    Loop loop;
    auto group = async::call([] { return std::make_shared<WorkGroup>(); }).get();
    auto sub = async::call([&] { return group->hub().template subscribe<ProgressUpdate>(); }).get();
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        async::run(remove_all<W>(group, count, pause)).get();
        state.PauseTiming();
        // Updates the feed would have read: drop them between rounds.
        async::call([&] {
            auto fresh = group->hub().template subscribe<ProgressUpdate>();
            std::swap(sub, fresh);
        }).get();
        state.ResumeTiming();
    }
    state.SetComplexityN(count);
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_RemovingEntry_FolderRemoved(benchmark::State& state) { run_removal<RemoveOne>(state, false); }
void BM_RemovingEntry_PausedMidway(benchmark::State& state) { run_removal<RemoveOne>(state, true); }
void BM_WorksWithoutProgress_Ended(benchmark::State& state) { run_removal<PlainOne>(state, false); }

BENCHMARK(BM_RemovingEntry_FolderRemoved)
    ->RangeMultiplier(4)->Range(4096, 65536)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemovingEntry_PausedMidway)
    ->RangeMultiplier(4)->Range(4096, 65536)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorksWithoutProgress_Ended)
    ->RangeMultiplier(4)->Range(4096, 65536)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
