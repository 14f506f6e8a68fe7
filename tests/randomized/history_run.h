#pragma once
// Runs one history against a Drive syncer over real database files and a real folder, the fake
// Drive over loopback HTTP and the virtual clock, then lets everything settle and checks the two
// promises: both sides hold the same tree with the same contents, and no content the history
// wrote was lost.
//
// The watcher is played by the run: every local step hands the watcher's events for it (what the
// Linux watcher reports for the same calls) to the engine's file-system service, so the run is
// the same every time. A crash copies the database files at a moment between two loop turns
// (SQLite's committed state at that instant, as a killed process leaves it), halts the syncer,
// puts the copies back and starts a new syncer over them and the folder, as a daemon's restart
// does. What the halted works clean up on their way out (partial files, upload sessions) is the
// one way in which this is gentler than a kill.

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "drive_fixture.h"
#include "fs/events.h"
#include "gd/gd_works.h"
#include "history.h"
#include "sync/engine/dl_sub.h"
#include "sync/engine/update_records.h"

namespace orvane::sync::testing {

namespace stdfs = std::filesystem;

// Hands the run's events to the engine the way the Linux watcher does: from another thread,
// waiting until each is queued; watching a folder reports it present first.
class SimWatcher : public fs::FSWatcher {
  public:
    using fs::FSWatcher::FSWatcher;
    void watch(const std::string& path) override {
        {
            std::lock_guard lock(mu_);
            watched_.insert(path);
        }
        const bool present = stdfs::is_directory(path);
        emit(fs::FSRelocateEvent(path, present ? std::optional<std::string>(path) : std::nullopt,
                                 -1.0, fs::impl().get_file_info(path)));
    }
    void unwatch(const std::string& path) override {
        std::lock_guard lock(mu_);
        watched_.erase(path);
    }
    bool exists(const std::string& path) const override {
        std::lock_guard lock(mu_);
        return watched_.contains(path);
    }
    void emit(const fs::FSEvent& event) {
        if (is_running()) listener().on_event(event);
    }

  protected:
    void _start() override {}
    void _stop() override {}

  private:
    mutable std::mutex mu_;
    std::set<std::string> watched_;
};

class SimFS : public DriveTestFS {
  public:
    using DriveTestFS::DriveTestFS;
    std::shared_ptr<fs::FSWatcher> create_fs_watcher(
        std::shared_ptr<fs::FSWatcherListener> listener) override {
        auto watcher = std::make_shared<SimWatcher>(std::move(listener));
        std::lock_guard lock(mu_);
        current_ = watcher;
        return watcher;
    }
    std::shared_ptr<fs::FSWatcher> get_fs_watcher() const override { return watcher(); }
    std::shared_ptr<SimWatcher> watcher() const {
        std::lock_guard lock(mu_);
        return current_.lock();
    }

  private:
    mutable std::mutex mu_;
    std::weak_ptr<SimWatcher> current_;
};

// `size` bytes that only this seed's version has (a header, then seeded noise).
inline std::string history_content(std::uint64_t seed, std::int64_t version, std::int64_t size) {
    std::string out = "seed " + std::to_string(seed) + " v" + std::to_string(version) + "\n";
    std::mt19937_64 rng(seed * 1000003u + static_cast<std::uint64_t>(version));
    while (static_cast<std::int64_t>(out.size()) < size)
        out.push_back(static_cast<char>('0' + rng() % 75));
    out.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 1)));
    return out;
}

struct RunResult {
    std::string failure;  // empty: converged and nothing lost
    std::string trace;    // what each step did
};

class HistoryRun : public DriveTest {
  public:
    explicit HistoryRun(std::uint64_t seed) : seed_(seed) {}
    void TestBody() override {}

    // Sets up, runs the history, settles, checks, tears down.
    static RunResult run_one(std::uint64_t seed, const std::vector<randomized::Step>& steps);

  protected:
    void register_works() override {
        DriveSyncer::register_works();
        gd::register_gd_works(DriveSyncer::templates());
        // Cloud changes reach the engine through its own change feed here.
        DriveSyncer::templates().register_concrete<HandleCloudUpdates, HandleCloudUpdates>();
    }
    std::shared_ptr<DriveTestFS> make_test_fs(stdfs::path trash) override {
        auto sim = std::make_shared<SimFS>(std::move(trash));
        sim_ = sim.get();
        return sim;
    }

  private:
    using Step = randomized::Step;

    RunResult execute(const std::vector<Step>& steps);
    std::string apply(const Step& step);
    std::string apply_local(const Step& step);
    std::string apply_cloud(const Step& step);
    std::string apply_daemon(const Step& step);

    // ---- local ----
    void emit(fs::FSEventType type, const std::string& rel, bool with_info = false);
    void make_parents(const std::string& rel);
    std::string local_write(const std::string& rel, const std::string& content);
    std::map<std::string, std::string> local_files(const stdfs::path& top, bool with_partials);

    // ---- cloud ----
    std::string account_id() { return account_json["id"].get<std::string>(); }
    dfc::Json cloud_items();
    dfc::Json user_op(dfc::Json operation);
    // The one item at that path that is in My Drive and not trashed (null if none).
    dfc::Json live_item(const dfc::Json& items, const std::string& rel);
    bool cloud_trashed(const dfc::Json& items, const dfc::Json& item);

    // ---- daemon ----
    void crash(const std::string& kind, std::int64_t turns);
    void restart(std::optional<std::int64_t> crash_after_turns);
    bool wait_for_transfer(std::uint64_t since);
    void snapshot_databases();
    void restore_databases();
    void watch_prompts();
    std::string answer_prompts();
    std::string settle();

    // ---- checks ----
    std::set<std::string> present_contents();
    void spare_if_gone(const std::set<std::string>& destroyed);
    std::string check(bool partial_files);

    std::uint64_t seed_;
    SimFS* sim_ = nullptr;
    std::map<std::string, std::string> written_;  // md5 -> the step that wrote it
    std::set<std::string> spared_;                // md5s the history itself destroyed
    std::shared_ptr<Subscription> prompt_sub_;
    std::vector<std::shared_ptr<Prompt>> open_prompts_;
    std::vector<std::string> trace_;
    std::vector<std::string> warnings_;
    std::mutex warnings_mu_;
    int log_sink_ = 0;
};

}  // namespace orvane::sync::testing
