// The file manager's status questions over a large account, on a real sync database file: each
// path of a folder of N synced files is asked for from another thread, the way the socket asks
// (a hop to the core loop, the path's location under the synced roots, then its status walk).
// Reported per path; a file manager asking for every file of a 10,000-file folder needs each
// answer well within 5 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/coreloop.h"
#include "sync/db/sync_db.h"
#include "sync/engine/file_system.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/vars.h"
#include "sync/features/shell_services.h"
#include "sync/framework/work_group.h"

using namespace orvane;
using namespace orvane::sync;

namespace {

// Fills a database with one synced root and N synced files by plain SQL, starts the file system,
// supervisor and status service on the core loop, then asks for each file's status from the
// benchmark thread. The loop object must outlive the account, since both the account's constructor
// and destructor post work to the loop and wait for it; declaring the loop first gives that order.
// The generated rows and the list of paths follow the same naming rule, and the count of SYNCED
// answers shows whether they met.
struct ShellBenchLoop {
    ShellBenchLoop() {
        async::LoopOptions options;
        options.debug = false;
        async::start(options);
    }
    ~ShellBenchLoop() { async::stop(); }
};

class ShellBenchGroup : public WorkGroup {};

// MAIN synced at <dir>/root with `files` synced files directly under it.
struct ShellBenchAccount {
    // The order is fixed: directory and database first, then the connections, the rows, and last
    // the services that work on them.
    explicit ShellBenchAccount(int files) {
        // mkdtemp writes the final name over the X characters, so it needs a writable string and
        // not a literal.
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "orvane-shell-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        root = (dir / "root").string();
        std::filesystem::create_directories(root);
        const std::string path = (dir / "sync.db").string();
        SyncDBInstaller(path).install();
        // The whole set-up runs on the loop, and get() holds the constructor until it is done, so
        // the members are filled before it returns.
        async::call([&] {
            group = std::make_shared<ShellBenchGroup>();
            auto cache = std::make_shared<AutoSyncPartialCache>();
            auto rw = std::make_shared<SyncDB>(path, db::Options{}, cache);
            group->set_var(SYNC_DB, rw);
            // A second, read-only connection to the same file, opened for use from other threads.
            // Both connections share one cache object.
            group->set_var(SYNC_RDB,
                           std::make_shared<SyncDB>(path,
                                                    db::Options{.allow_other_threads = true,
                                                                .read_only = true,
                                                                .check_integrity = false},
                                                    cache));
            // Node -1 is the synced root, and the files inserted below name it as their parent.
            rw->execute("INSERT INTO nodes (node_id, parent_id, sync_flags) VALUES (-1, NULL, 7)");
            // The root's fs_name is its full path, passed as a bound value; the files store only
            // their bare names.
            rw->execute(
                "INSERT INTO fs_items (node_id, fs_name, fs_type, fs_mtime, fs_size, fs_ino, "
                "fs_flags) VALUES (-1, ?, 'D', 1, 0, '1/1', 1)",
                {root});
            rw->execute(
                "INSERT INTO cl_items (node_id, cl_id, cl_name, cl_type, cl_mtime) "
                "VALUES (-1, 'root', 'Main', 'F', 1)");
            // Generates ids 1 to N in one statement: N = 3 gives 1, 2 and 3. N must be at least 1,
            // because the first row is produced before the limit is tested.
            rw->execute(
                "INSERT INTO nodes (node_id, parent_id, sync_flags) "
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
                "SELECT x, -1, 3 FROM c",
                {files});
            // Node 7 becomes 'n7' with inode '1/7'. The condition leaves out the root, whose row
            // already exists.
            rw->execute(
                "INSERT INTO fs_items (node_id, fs_name, fs_type, fs_mtime, fs_size, fs_ino) "
                "SELECT node_id, 'n' || node_id, 'R', 1, 5, '1/' || node_id FROM nodes WHERE "
                "node_id > 0");
            // The cloud name repeats the local name, so node 7 is 'n7' on both sides.
            rw->execute(
                "INSERT INTO cl_items (node_id, cl_id, cl_name, cl_type, cl_mtime) "
                "SELECT node_id, 'c' || node_id, 'n' || node_id, 'B', 1 FROM nodes WHERE node_id > "
                "0");
            auto fs = group->make<FileSystem>({});
            group->set_var(FS, fs);
            // Registers the root as a base path, under which the paths asked for later are
            // located.
            fs->add_base_path(root);
            supervisor = group->make<Supervisor>({});
            group->set_var(SUPERVISOR, supervisor);
            status = supervisor->launch_service<StatusService>();
        }).get();
        // Must match the names generated in SQL: i = 7 gives <root>/n7. A mismatch would turn the
        // answers into UNKNOWN.
        for (int i = 1; i <= files; ++i) paths.push_back(root + "/n" + std::to_string(i));
    }
    // Tears down on the loop, so the loop must still be running. Tasks are cancelled before the
    // databases close, and the databases close before their directory is deleted.
    ~ShellBenchAccount() {
        async::call([&] {
            supervisor->task().cancel();
            group->get_var(FS)->task().cancel();
            group->get_var(SYNC_DB)->close();
            group->get_var(SYNC_RDB)->close();
            group->clear_vars({});
        }).get();
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::string root;
    std::vector<std::string> paths;
    std::shared_ptr<ShellBenchGroup> group;
    std::shared_ptr<Supervisor> supervisor;
    std::shared_ptr<StatusService> status;
};

void BM_FileStatusOfEveryFileInAFolder(benchmark::State& state) {
    ShellBenchLoop loop;
    const int files = static_cast<int>(state.range(0));
    ShellBenchAccount account(files);
    std::size_t synced = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter shows the last pass alone: 10,000 when every file was
        // found, however many passes ran.
        synced = 0;
        for (const auto& path : account.paths) {
            // get() waits for each answer, so one question is open at a time and capturing path by
            // reference is sound. The thread hop is part of the measured cost.
            auto answer = async::call([&] {
                              auto location = account.status->find_location(path);
                              if (!location) return api::shellapi::Status::UNKNOWN;
                              return account.status->get_status_by_location(location->first,
                                                                            location->second);
                          }).get();
            synced += answer == api::shellapi::Status::SYNCED ? 1 : 0;
        }
    }
    // Turns the total into a rate per path: a pass of 100 ms over 10,000 files means 10
    // microseconds each.
    state.SetItemsProcessed(state.iterations() * files);
    // Every file must have been found: a benchmark of UNKNOWN answers measures nothing.
    state.counters["synced"] = static_cast<double>(synced);
}
// The work runs on the loop thread, so real time is reported. The argument is the number of files,
// read through range(0).
BENCHMARK(BM_FileStatusOfEveryFileInAFolder)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
