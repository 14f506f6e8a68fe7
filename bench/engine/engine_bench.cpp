// The supervisor over a large account, on a real sync database file:
//  - changer works: N synced files under one root each get a changer work (the root's is shared),
//    then all of them end once idle; reported per item, with the works still alive afterwards
//    (the "live_after" counter must be 0: an account at rest holds no changer works);
//  - live paths: the local path of an item D folders deep, read through the read-only connection;
//  - a local refresh that finds nothing changed among N synced files of one folder (the 1 s
//    settling delay left out), next to `find -printf` listing the same folder with the same
//    fields: the refresh should stay within a few times of it.
// Wall time: the works run on the loop thread while the benchmark thread waits.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fs/fs_impl.h"
#include "sync/engine/changer_works.h"

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "sync/db/sync_db.h"
#include "sync/engine/file_system.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/vars.h"
#include "sync/framework/work_group.h"

using namespace orvane;
using namespace orvane::sync;

namespace {

struct EngineBenchLoop {
    EngineBenchLoop() {
        async::LoopOptions options;
        options.debug = false;
        async::start(options);
    }
    ~EngineBenchLoop() { async::stop(); }
};

class EngineBenchGroup : public WorkGroup {};

// A sync database with MAIN synced at <dir>/root and `files` files under it, or a chain of
// `depth` folders.
struct EngineBenchAccount {
    EngineBenchAccount(int files, int depth) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "orvane-engine-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        root = (dir / "root").string();
        std::filesystem::create_directories(root);
        const std::string path = (dir / "sync.db").string();
        SyncDBInstaller(path).install();
        async::call([&] {
            group = std::make_shared<EngineBenchGroup>();
            auto cache = std::make_shared<AutoSyncPartialCache>();
            auto rw = std::make_shared<SyncDB>(path, db::Options{}, cache);
            group->set_var(SYNC_DB, rw);
            group->set_var(SYNC_RDB,
                           std::make_shared<SyncDB>(path,
                                                    db::Options{.allow_other_threads = true,
                                                                .read_only = true,
                                                                .check_integrity = false},
                                                    cache));
            rw->execute("INSERT INTO nodes (node_id, parent_id, sync_flags) VALUES (-1, NULL, 7)");
            rw->execute(
                "INSERT INTO fs_items (node_id, fs_name, fs_type, fs_mtime, fs_size, fs_ino, "
                "fs_flags) VALUES (-1, ?, 'D', 1, 0, '1/1', 1)",
                {root});
            rw->execute(
                "INSERT INTO cl_items (node_id, cl_id, cl_name, cl_type, cl_mtime) "
                "VALUES (-1, 'root', 'Main', 'F', 1)");
            rw->execute(
                "INSERT INTO nodes (node_id, parent_id, sync_flags) "
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
                "SELECT x, -1, 3 FROM c",
                {files});
            rw->execute(
                "INSERT INTO nodes (node_id, parent_id, sync_flags) "
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
                "SELECT 10000000 + x, CASE x WHEN 1 THEN -1 ELSE 10000000 + x - 1 END, 3 FROM c",
                {depth});
            rw->execute(
                "INSERT INTO fs_items (node_id, fs_name, fs_type, fs_mtime, fs_size, fs_ino) "
                "SELECT node_id, 'n' || node_id, CASE WHEN node_id > 10000000 THEN 'D' "
                "ELSE 'R' END, 1, 5, '1/' || node_id FROM nodes WHERE node_id > 0");
            rw->execute(
                "INSERT INTO cl_items (node_id, cl_id, cl_name, cl_type, cl_mtime) "
                "SELECT node_id, 'c' || node_id, 'n' || node_id, CASE WHEN node_id > 10000000 "
                "THEN 'F' ELSE 'B' END, 1 FROM nodes WHERE node_id > 0");
            auto fs = group->make<FileSystem>({});
            group->set_var(FS, fs);
            fs->add_base_path(root);
            supervisor = group->make<Supervisor>({});
            group->set_var(SUPERVISOR, supervisor);
        }).get();
    }
    ~EngineBenchAccount() {
        async::call([&] {
            supervisor->task().cancel();
            group->get_var(FS)->task().cancel();
            group->get_var(SYNC_DB)->close();
            group->get_var(SYNC_RDB)->close();
            group->clear_vars({});
        }).get();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::string root;
    std::shared_ptr<EngineBenchGroup> group;
    std::shared_ptr<Supervisor> supervisor;
};

void BM_ChangerWorksComeAndGo(benchmark::State& state) {
    EngineBenchLoop loop;
    const int files = static_cast<int>(state.range(0));
    EngineBenchAccount account(files, 1);
    std::size_t live_after = 0;
    for (auto _ : state) {
        async::call([&] {
            for (int id = 1; id <= files; ++id)
                benchmark::DoNotOptimize(account.supervisor->get_changer_work(id));
        }).get();
        async::run(account.supervisor->wait_to_idle()).get();
        live_after = async::call([&] { return account.supervisor->changer_work_count(); }).get();
    }
    state.SetItemsProcessed(state.iterations() * files);
    state.counters["live_after"] = static_cast<double>(live_after);
}
BENCHMARK(BM_ChangerWorksComeAndGo)
    ->UseRealTime()
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

void BM_LivePathOfADeepItem(benchmark::State& state) {
    EngineBenchLoop loop;
    const int depth = static_cast<int>(state.range(0));
    EngineBenchAccount account(0, depth);
    const std::int64_t deepest = 10000000 + depth;
    for (auto _ : state) {
        auto path = async::call([&] { return account.supervisor->get_live_path(deepest); }).get();
        benchmark::DoNotOptimize(path);
    }
}
BENCHMARK(BM_LivePathOfADeepItem)
    ->UseRealTime()
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);

// Lays the account's N files (and its one folder) out on disk with exactly their stored values.
void engine_bench_write_files(const EngineBenchAccount& account, int files) {
    std::filesystem::create_directories(account.root + "/n10000001");
    for (int id = 1; id <= files; ++id) {
        const std::string path = account.root + "/n" + std::to_string(id);
        std::ofstream(path, std::ios::binary) << "hello";
        fs::impl().set_mtime(path, 1.0);
    }
}

void BM_LocalRefreshWithoutChanges(benchmark::State& state) {
    EngineBenchLoop loop;
    const int files = static_cast<int>(state.range(0));
    EngineBenchAccount account(files, 0);
    engine_bench_write_files(account, files);
    std::size_t issued = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        async::run([](std::shared_ptr<Supervisor> sup) -> async::Task<void> {
            auto root = sup->get_changer_work(-1);
            auto scan = root->new_op(LocalRefresh{});
            co_await async::wait_done(*scan);
        }(account.supervisor)).get();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count() - ChangeSyncedDir::REFRESH_DELAY);
        async::run(account.supervisor->wait_to_idle()).get();
        issued = async::call([&] { return account.supervisor->changer_work_count(); }).get();
    }
    state.SetItemsProcessed(state.iterations() * files);
    // Nothing changed, so nothing may be left to do.
    state.counters["works_after"] = static_cast<double>(issued);
}
BENCHMARK(BM_LocalRefreshWithoutChanges)
    ->UseManualTime()
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_FindPrintfOfTheSameFolder(benchmark::State& state) {
    EngineBenchLoop loop;
    const int files = static_cast<int>(state.range(0));
    EngineBenchAccount account(files, 0);
    engine_bench_write_files(account, files);
    const std::string command = "find '" + account.root + "' -printf '%f %y %T@ %s %i\\n' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    }
    state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_FindPrintfOfTheSameFolder)
    ->UseRealTime()
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
