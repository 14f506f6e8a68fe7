// Saving selective-sync choices for a large tree: 50 folders ticked in the view, each holding 1,000
// files the view never showed, so the save walks the sync database for 50,000 items in one
// transaction. A ticker on the same loop measures the longest time the loop was kept from running
// other tasks (target: under 50 ms per step), beside the whole save's time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "async/sync_primitives.h"
#include "async/testing.h"
#include "sync/cloud/account.h"
#include "sync/db/sync_db.h"
#include "sync/engine/vars.h"
#include "sync/features/tree.h"
#include "utils/log.h"

namespace {

using namespace orvane;
using orvane::async::Task;
namespace stdfs = std::filesystem;

// Builds a fresh database of 50 folders with 1,000 files each, ticks the folders in a tree that
// knows nothing of the files, and times the save that must carry the choice down to them. The
// benchmark thread prepares the data and then hands selb_save to the loop, where a ticker
// coroutine runs beside it and records the longest gap between its wake-ups. Afterwards one file's
// stored choice is checked, so a save that skipped the files is reported as an error.
constexpr int SELB_FOLDERS = 50;
constexpr int SELB_FILES_PER_FOLDER = 1000;
constexpr std::int64_t SELB_MAIN = sync::node_id(sync::SpecialNodeID::MAIN);

class SelbGroup : public sync::WorkGroup {
    ORVANE_WORK_GROUP_CLASS(sync::WorkGroup)
};

// The provider part does not matter here: only the base folder's name.
class SelbTree : public sync::Tree {
  public:
    explicit SelbTree(const Fields& fields) : Tree(fields) {}

  protected:
    std::optional<std::string> default_base_name() const override { return "Drive"; }
};

// Shared by the ticker and the save, which run on the same loop, so plain fields are enough. The
// benchmark thread reads max_gap only after the loop's run has returned.
struct SelbTicker {
    double max_gap = 0;
    bool stop = false;
};

// Each gap includes the ticker's own 1 ms sleep, so a step that holds the loop for 30 ms shows as
// about 31 ms.
Task<void> selb_tick(std::shared_ptr<SelbTicker> ticker) {
    auto last = std::chrono::steady_clock::now();
    while (!ticker->stop) {
        co_await async::sleep(0.001);
        auto now = std::chrono::steady_clock::now();
        ticker->max_gap =
            std::max(ticker->max_gap, std::chrono::duration<double>(now - last).count());
        last = now;
    }
}

// The order matters: fill the tree, tick the folders, let the ticker settle, save, then stop the
// ticker and wait for it.
Task<void> selb_save(std::shared_ptr<sync::Tree> tree, std::shared_ptr<SelbTicker> ticker,
                     std::vector<std::int64_t> folders) {
    co_await tree->get_nodes();
    // The folders start as UNSYNCED, so choosing SYNC below is a real change. Their files are not
    // added here, which leaves the save to find them in the database.
    for (auto id : folders)
        tree->nodes().add(id, SELB_MAIN, sync::CloudType::FOLDER, sync::SyncFlag::UNSYNCED);
    for (auto id : folders) co_await tree->set_sync_option(id, api::treeapi::SyncOption::SYNC);
    auto tick = async::spawn(selb_tick(ticker), "ticker");
    // Gives the ticker time to start and take its first ticks. The reset that follows discards
    // gaps from before the save.
    co_await async::sleep(0.005);
    ticker->max_gap = 0;
    co_await tree->save_sync_options();
    // If the save's last step held the loop, the ticker has yet to wake and record that gap. It
    // does so once more before it sees the flag, which is why the task is awaited and not
    // cancelled.
    ticker->stop = true;
    co_await async::wait_done(tick);
}

void BM_SaveChoicesFor50000Items(benchmark::State& state) {
    log::set_stderr(false);
    // Must precede make<sync::Tree> below, which asks for the base type.
    SelbGroup::templates().register_concrete<SelbTree, sync::Tree>();
    // The process id keeps runs at the same time in separate directories.
    const auto dir =
        stdfs::temp_directory_path() / fmt::format("orvane-bench-selsync-{}", ::getpid());
    for (auto _ : state) {
        // Building the database and the group is kept out of the reported time.
        state.PauseTiming();
        stdfs::remove_all(dir);
        stdfs::create_directories(dir / "home");
        const std::string path = (dir / "gd-1.db").string();
        // The database is installed before anything opens it.
        sync::SyncDBInstaller(path).install();
        std::vector<std::int64_t> folders;
        {
            sync::SyncDB db(path);
            // All 50,051 rows (the root, 50 folders and 50,000 files) go into one transaction
            // instead of one each.
            db.exec_transaction([&] {
                db.add_cl_node({"root", "My Drive", sync::CloudType::SPECIAL, 0, {}, {}, {}},
                               std::nullopt, SELB_MAIN);
                // One counter serves folders and files, so cloud ids never repeat: d0, f1 to
                // f1000, then d1001.
                int n = 0;
                for (int f = 0; f < SELB_FOLDERS; ++f) {
                    auto folder = db.add_cl_node({fmt::format("d{}", n++),
                                                  fmt::format("Folder {}", f),
                                                  sync::CloudType::FOLDER,
                                                  0,
                                                  {},
                                                  {},
                                                  {}},
                                                 SELB_MAIN);
                    // The id comes from the database; it is both the parent of the files below and
                    // the folder ticked later.
                    folders.push_back(folder.node_id);
                    for (int i = 0; i < SELB_FILES_PER_FOLDER; ++i)
                        db.add_cl_node({fmt::format("f{}", n++),
                                        fmt::format("file {}.txt", i),
                                        sync::CloudType::BLOB,
                                        0,
                                        10,
                                        {},
                                        {}},
                                       folder.node_id);
                }
            });
        }
        double seconds = 0;
        double max_gap = 0;
        {
            async::testing::TestLoop loop(true);
            auto ticker = std::make_shared<SelbTicker>();
            auto group = loop.call([&] {
                auto g = std::make_shared<SelbGroup>();
                // Opens the file anew; the connection that filled it was closed at the end of its
                // block.
                g->set_var(sync::SYNC_DB, std::make_shared<sync::SyncDB>(path));
                cloud::Account account;
                account.email = "bench@example.com";
                g->set_var(sync::ACCOUNT, std::make_shared<cloud::Account>(account));
                return g;
            });
            auto tree = loop.call([&] {
                return group->make<sync::Tree>({.tree_id = SELB_MAIN,
                                                .app_folder_name = "orvane",
                                                .home = (dir / "home").string()});
            });
            // The clock covers all of selb_save, so loading the tree, ticking the folders and the
            // 5 ms wait count towards save_s too.
            state.ResumeTiming();
            auto start = std::chrono::steady_clock::now();
            loop.run(selb_save(tree, ticker, folders));
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.PauseTiming();
            max_gap = ticker->max_gap;
            auto check = loop.call([&] {
                auto db = group->get_var(sync::SYNC_DB);
                // Relies on ids being handed out in sequence: a folder with id 101 has files 102
                // to 1101, so adding 1,000 gives its last file. A missing row fails the check as
                // well.
                auto last = db->get_node_choice(folders.back() + SELB_FILES_PER_FOLDER);
                return last && last->current_sync_flags() == sync::SyncFlag::SYNCED;
            });
            if (!check) state.SkipWithError("the last file did not get the folder's choice");
            // The tree's task is cancelled and the group's variables are dropped on the loop. The
            // short sleep after this lets the cancellation run before the loop stops.
            loop.call([&] {
                tree->task().cancel();
                group->clear_vars({});
            });
            loop.run(async::sleep(0.01));
            loop.stop();
        }
        state.counters["save_s"] = seconds;
        state.counters["max_loop_block_ms"] = max_gap * 1000;
        // The timer has to be running again when the pass ends, because the next one begins by
        // pausing it.
        state.ResumeTiming();
    }
    stdfs::remove_all(dir);
}

BENCHMARK(BM_SaveChoicesFor50000Items)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
