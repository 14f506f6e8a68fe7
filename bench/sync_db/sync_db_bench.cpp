// The sync database at the scale of a large account: 100,000 synced items in a tree shaped like a
// real drive (three levels of folders, about 90 files in each leaf folder). Reports the time of
// the queries the engine runs most (a folder's local children, an item's cloud path, a walk of the
// whole tree) and the file size, which feed the engine's memory and scale targets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>

#include <unistd.h>

#include "sync/db/sync_db.h"

namespace {

using namespace orvane::sync;
namespace fs = std::filesystem;

// Builds one 100,000-item database on first use and runs three read benchmarks over it: the
// children of a random leaf folder, the cloud path of a random file, and a breadth-first walk from
// the root. The fixture also records how long the inserts took and how large the file became,
// which two of the benchmarks publish as counters. The queries depend on the order in which the
// fixture stores folder ids, and the walk depends on its exact item count.
constexpr int ITEMS = 100000;
constexpr std::int64_t MAIN = node_id(SpecialNodeID::MAIN);

// Holds the open database and the ids the benchmarks draw from. It is costly to build and is only
// read afterwards, so one instance serves all of them.
struct Fixture {
    fs::path dir;
    std::unique_ptr<SyncDB> db;
    // In breadth-first order: MAIN, then 10, 100 and 1,000 folders. The last 1,000 entries are
    // therefore the leaves, which BM_GetFsChildren relies on.
    std::vector<std::int64_t> folders;
    std::vector<std::int64_t> files;
    double insert_seconds = 0;
    double file_bytes = 0;

    Fixture() {
        dir = fs::temp_directory_path() / fmt::format("orvane-bench-syncdb-{}", ::getpid());
        // Clears anything left in a directory of the same name, so the installer starts from
        // nothing.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string path = (dir / "gd-1.db").string();
        SyncDBInstaller(path).install();
        db = std::make_unique<SyncDB>(path);

        const auto start = std::chrono::steady_clock::now();
        // A single transaction covers all inserts, so the measured time includes one commit and
        // not one per item.
        db->exec_transaction([&] {
            int count = 0;
            // Reads count by reference at the time of the call. Size, type and hash are set only
            // for BLOB; folders carry none.
            auto cloud = [&](const std::string& name, CloudType type) {
                return CloudItem{fmt::format("1AbCdEfGhIjKlMnOpQrStUvWxYz{:08d}", count), name, type, 1700000000.5,
                                 type == CloudType::BLOB ? std::optional<std::int64_t>(123456) : std::nullopt,
                                 type == CloudType::BLOB ? std::optional<std::string>("application/pdf") : std::nullopt,
                                 type == CloudType::BLOB ? std::optional<std::string>(
                                                               "md5:0123456789abcdef0123456789abcdef")
                                                         : std::nullopt};
            };
            auto local = [&](const std::string& name, const char* type) {
                return FSItem{name, type, 1700000000.123, 123456, fmt::format("2049/{}", 1000000 + count)};
            };
            db->add_synced_item(std::nullopt, local("/home/user/Drive", "D"), cloud("My Drive", CloudType::FOLDER),
                                MAIN, SyncFlag::SYNCED, FSFlag::TOP);
            folders.push_back(MAIN);
            // Pairs of node id and depth. Taking from the front and adding at the back finishes
            // one level before the next begins.
            std::deque<std::pair<std::int64_t, int>> level{{MAIN, 0}};
            // 10 + 100 + 1000 folders, then files spread over the 1000 leaves.
            std::vector<std::int64_t> leaves;
            while (!level.empty()) {
                auto [parent, depth] = level.front();
                level.pop_front();
                // Folders at depth 3 get no subfolders and are kept as parents for the files.
                if (depth == 3) {
                    leaves.push_back(parent);
                    continue;
                }
                for (int i = 0; i < 10; ++i, ++count) {
                    const std::string name = fmt::format("Folder {} level {}", i, depth + 1);
                    const auto id = db->add_synced_item(parent, local(name, "D"), cloud(name, CloudType::FOLDER)).node_id;
                    folders.push_back(id);
                    level.emplace_back(id, depth + 1);
                }
            }
            // count arrives here as 1,110 and stops at 99,999, which makes 98,889 files. With
            // 1,110 folders and MAIN that is exactly 100,000 items.
            for (int i = 0; count < ITEMS - 1; ++i, ++count) {
                const std::string name = fmt::format("Report {:05d} final version.pdf", i);
                // Deals the files out in turn: i = 1000 returns to the first leaf, so each leaf
                // ends with 98 or 99 files.
                files.push_back(db->add_synced_item(leaves[i % leaves.size()], local(name, "R"),
                                                    cloud(name, CloudType::BLOB))
                                    .node_id);
            }
        });
        insert_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Moves the write-ahead log into the main file and truncates it, so the size read next
        // covers the inserted data. Whatever remains in the log is added below.
        db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
        std::error_code ec;
        file_bytes = static_cast<double>(fs::file_size(path, ec));
        if (fs::exists(path + "-wal")) file_bytes += static_cast<double>(fs::file_size(path + "-wal", ec));
    }
    ~Fixture() {
        // The database is closed before its directory is removed.
        db.reset();
        fs::remove_all(dir);
    }
};

// The library may call a benchmark function several times while it settles the iteration count;
// the static keeps the database from being rebuilt each time.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Scales to 100,000 items, so figures stay comparable if ITEMS changes: 20 MB for 50,000 items
// would show as 40. A MB here is 1,000,000 bytes.
void report(benchmark::State& state) {
    auto& f = fixture();
    state.counters["items"] = static_cast<double>(f.folders.size() + f.files.size());
    state.counters["file_MB_per_100k"] = f.file_bytes / 1e6 * 100000.0 / ITEMS;
    state.counters["insert_s_per_100k"] = f.insert_seconds * 100000.0 / ITEMS;
}

void BM_GetFsChildren(benchmark::State& state) {
    auto& f = fixture();
    // The fixed seed gives the same sequence of folders on every run. With 1,111 folders, the
    // index below falls between 111 and 1110, which are the leaves.
    std::mt19937 rng(1);
    size_t children = 0;
    for (auto _ : state) {
        // Leaf folders: the ones with ~90 files each.
        const auto id = f.folders[f.folders.size() - 1 - rng() % 1000];
        auto kids = f.db->get_fs_children(id);
        children += kids.size();
        benchmark::DoNotOptimize(kids);
    }
    // kAvgIterations divides the sum by the number of iterations, so the counter shows about 99
    // files per call.
    state.counters["children_per_call"] = benchmark::Counter(static_cast<double>(children), benchmark::Counter::kAvgIterations);
    report(state);
}
BENCHMARK(BM_GetFsChildren);

// Each file lies three folders below MAIN, so every path has the same depth whichever file is
// drawn.
void BM_GetCloudPath(benchmark::State& state) {
    auto& f = fixture();
    std::mt19937 rng(2);
    for (auto _ : state) {
        auto path = f.db->get_cloud_path(f.files[rng() % f.files.size()]);
        benchmark::DoNotOptimize(path);
    }
}
BENCHMARK(BM_GetCloudPath);

// One iteration queries every folder once, 1,111 calls in all, because files are counted but not
// queued.
void BM_FullWalk(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        size_t seen = 0;
        std::deque<std::int64_t> pending{MAIN};
        while (!pending.empty()) {
            const auto id = pending.front();
            pending.pop_front();
            for (const auto& [child, item] : f.db->get_fs_children(id)) {
                ++seen;
                if (item.is_dir()) pending.push_back(child);
            }
        }
        // MAIN is where the walk starts and is nobody's child here, so 99,999 items are seen and
        // one is added for it.
        if (seen + 1 != static_cast<size_t>(ITEMS)) state.SkipWithError("the walk missed items");
    }
    report(state);
}
BENCHMARK(BM_FullWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
