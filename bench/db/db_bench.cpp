// Inserts and point queries through our layer against the raw SQLite C API, on the same file
// settings and the same statements, then the ratio of their rates (ours should stay within 1.5x).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "db/db.h"

namespace {

using namespace orvane;

// Both point-query benchmarks fill this same type, so each side pays for building a string and an
// optional. size is optional because its column may hold NULL.
struct Item {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> size;
    bool operator==(const Item&) const = default;
};
ORVANE_RECORD(Item, id, name, size)

class BenchDB : public db::SqliteDB {
public:
    // These columns must match the CREATE TABLE text in Raw. For the point queries Raw creates and
    // fills the file, and BenchDB then opens it without calling init_schema.
    static inline const db::BasicTable items{"items", {"id INTEGER PRIMARY KEY", "name TEXT NOT NULL", "size INTEGER"}};
    static inline const db::DBClass CLASS{"BenchDB", 1, {&items}};
    explicit BenchDB(std::string path) : SqliteDB(CLASS, std::move(path)) {}
};

constexpr int BATCH = 1000;       // inserts per transaction, for both sides
constexpr int PRELOADED = 100000; // rows the point queries pick from

// Returns a path in a directory named after the process id, with files left there by an earlier
// call removed. The benchmark library may call a benchmark function several times while it settles
// the iteration count. Each call inserts ids from 0 again, which would hit the primary key if the
// old rows were still there.
std::string temp_file(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / ("orvane-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    // The empty suffix removes the database itself. The other two are SQLite's side files, which
    // belong to the old database and must go with it.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    return path.string();
}

std::string item_name(std::int64_t i) { return "folder/sub/file-" + std::to_string(i) + ".txt"; }

// ---- raw C API ----

struct Raw {
    sqlite3* db = nullptr;
    // Opens the file and creates the table only if it is absent, so one path can be opened
    // repeatedly: the raw query benchmark does so three times, to create, to preload and to query.
    // The locking mode is exclusive, so each connection has to be closed before the next one uses
    // the file.
    explicit Raw(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        sqlite3_exec(db,
                     "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                     "PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = ON;"
                     "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, size INTEGER)",
                     nullptr, nullptr, nullptr);
    }
    ~Raw() { sqlite3_close_v2(db); }
    // The caller owns the statement and finalizes it before Raw closes the connection. The
    // persistent flag tells SQLite that the statement will be kept and reused many times.
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        return stmt;
    }
};

void BM_RawInsert(benchmark::State& state) {
    Raw raw(temp_file("raw-insert.db"));
    sqlite3_stmt* insert = raw.prepare("INSERT INTO items (id, name, size) VALUES (?, ?, ?)");
    std::int64_t i = 0;
    // Outside a transaction a SAVEPOINT opens one, and releasing that outermost savepoint commits
    // it.
    sqlite3_exec(raw.db, "SAVEPOINT TRANS", nullptr, nullptr, nullptr);
    for (auto _ : state) {
        std::string name = item_name(i);
        sqlite3_bind_int64(insert, 1, i);
        // SQLITE_STATIC makes SQLite read the string in place instead of copying it. name
        // therefore has to outlive the step below; the next iteration binds a new string before
        // stepping again.
        sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, i * 10);
        if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(insert);
        // i is both the next id and the count of rows so far: inserting id 999 raises it to 1000,
        // which commits the first batch and opens the next.
        if (++i % BATCH == 0) {
            sqlite3_exec(raw.db, "RELEASE TRANS", nullptr, nullptr, nullptr);
            sqlite3_exec(raw.db, "SAVEPOINT TRANS", nullptr, nullptr, nullptr);
        }
    }
    // Commits the last batch, which may be partial or empty.
    sqlite3_exec(raw.db, "RELEASE TRANS", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    state.SetItemsProcessed(state.iterations());
}

void BM_LayerInsert(benchmark::State& state) {
    BenchDB db(temp_file("layer-insert.db"));
    db.init_schema();
    auto items = db.query(BenchDB::items);
    std::int64_t i = 0;
    // The same savepoint batches as the raw side (a transaction block cannot span loop turns).
    db.execute("SAVEPOINT TRANS");
    for (auto _ : state) {
        items.insert({{"id", i}, {"name", item_name(i)}, {"size", i * 10}});
        if (++i % BATCH == 0) {
            db.execute("RELEASE TRANS");
            db.execute("SAVEPOINT TRANS");
        }
    }
    db.execute("RELEASE TRANS");
    state.SetItemsProcessed(state.iterations());
}

// Fills an empty items table with ids 0 to 99999 in one transaction, so the rows share a single
// commit. The connection closes on return, which frees the exclusively locked file for the
// benchmark.
void preload(const std::string& path) {
    Raw raw(path);
    sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = raw.prepare("INSERT INTO items (id, name, size) VALUES (?, ?, ?)");
    for (std::int64_t i = 0; i < PRELOADED; ++i) {
        std::string name = item_name(i);
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, i * 10);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
}

// A cheap pseudo-random walk over the preloaded ids, the same for both sides.
std::int64_t next_id(std::uint64_t& seed) {
    // The caller keeps the state in seed. The unsigned product and sum wrap modulo 2^64, which is
    // well defined.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so the top 31 are used. The
    // remainder then falls in 0 to 99999, which are exactly the preloaded ids.
    return static_cast<std::int64_t>((seed >> 33) % PRELOADED);
}

void BM_RawPointQuery(benchmark::State& state) {
    std::string path = temp_file("raw-query.db");
    { Raw create(path); }
    preload(path);
    Raw raw(path);
    sqlite3_stmt* select = raw.prepare("SELECT id, name, size FROM items WHERE id = ? LIMIT 1");
    // The layer benchmark starts from the same seed, so both sides look up the same sequence of
    // ids.
    std::uint64_t seed = 42;
    for (auto _ : state) {
        sqlite3_bind_int64(select, 1, next_id(seed));
        Item item;
        if (sqlite3_step(select) == SQLITE_ROW) {
            item.id = sqlite3_column_int64(select, 0);
            // The column pointer is valid only until the statement is stepped or reset, so the
            // text is copied out here, before the reset below.
            item.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                             static_cast<std::size_t>(sqlite3_column_bytes(select, 1)));
            if (sqlite3_column_type(select, 2) != SQLITE_NULL) item.size = sqlite3_column_int64(select, 2);
        } else {
            state.SkipWithError("row missing");
        }
        sqlite3_reset(select);
        benchmark::DoNotOptimize(item);
    }
    sqlite3_finalize(select);
    state.SetItemsProcessed(state.iterations());
}

void BM_LayerPointQuery(benchmark::State& state) {
    std::string path = temp_file("layer-query.db");
    { Raw create(path); }
    preload(path);
    BenchDB db(path);
    auto items = db.query(BenchDB::items);
    std::uint64_t seed = 42;
    for (auto _ : state) {
        auto item = items.select_first<Item>({{"id", next_id(seed)}});
        if (!item) state.SkipWithError("row missing");
        benchmark::DoNotOptimize(item);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawInsert);
BENCHMARK(BM_LayerInsert);
BENCHMARK(BM_RawPointQuery);
BENCHMARK(BM_LayerPointQuery);

// Prints the runs as usual and remembers each one's rate for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    // SetItemsProcessed is what adds the items_per_second counter. Runs without it are left out of
    // the map, and a repeated name keeps its last rate.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* what : {"Insert", "PointQuery"}) {
        auto raw = reporter.rates.find(std::string("BM_Raw") + what);
        auto ours = reporter.rates.find(std::string("BM_Layer") + what);
        // A benchmark that was filtered out on the command line has no rate, so its pair is
        // skipped.
        if (raw == reporter.rates.end() || ours == reporter.rates.end() || ours->second <= 0) continue;
        // Rates are inverse to times, so raw over layer gives the layer's relative time: 300000/s
        // against 200000/s is 1.50x, which still counts as OK.
        double ratio = raw->second / ours->second;
        std::printf("%-10s raw %.0f/s, layer %.0f/s: the layer takes %.2fx the raw time (target <= 1.5x) %s\n",
                    what, raw->second, ours->second, ratio, ratio <= 1.5 ? "OK" : "OVER");
    }
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("orvane-bench-" + std::to_string(::getpid())), ec);
    return 0;
}
