#pragma once
// The Linux watcher: turns inotify notifications below the synced base folders into FSEvents for
// the listener. Threads: "Inotify loop" (reads the descriptor), "Sync loop" (runs the handlers,
// changes the tables, calls the listener), "Poll base paths loop" (notices base folders that go
// missing or come back). One mutex guards every table; the listener is never called under it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/events.h"
#include "headless/fs/inotify_manager.h"

namespace orvane::headless {

struct LinuxFSWatcherOptions {
    // How often the poller looks for base folders that went missing or came back.
    std::chrono::milliseconds poll_interval{32'000};
    // Moves whose MOVED_TO never comes (moved out of every watched tree) are dropped after this
    // long or beyond this many; the kernel delivers the two halves of a move back to back.
    std::chrono::milliseconds pending_move_age{60'000};
    size_t max_pending_moves = 4096;
};

class LinuxFSWatcher : public fs::FSWatcher {
public:
    explicit LinuxFSWatcher(std::shared_ptr<fs::FSWatcherListener> listener, LinuxFSWatcherOptions options = {});
    ~LinuxFSWatcher() override;

    // Starts watching a base folder and reports where it is: a RELOCATE with its path (or with
    // none when it does not exist), stamped -1.0, on the calling thread.
    void watch(const std::string& path) override;
    void unwatch(const std::string& path) override;
    // True when a watch is held for exactly this path.
    bool exists(const std::string& path) const override;
    // Sets the access time of the path and everything below it to now, so file managers re-query
    // their status emblems.
    void clear_badging(const std::string& path);

    std::vector<std::string> base_paths() const;
    bool is_disconnected(const std::string& path) const;

protected:
    void _start() override;
    void _stop() override;
    std::string_view _name() const override { return "LinuxFSWatcher"; }

private:
    struct PendingMove {
        Event event;
        std::chrono::steady_clock::time_point at;
    };
    // What a handler decided, delivered after the lock is released.
    struct Outcome {
        std::vector<fs::FSEvent> events;
        std::set<std::string> rescans;
    };

    void sync_loop();
    void poll_loop();
    void deliver(Outcome& outcome);

    // All below: caller holds mu_.
    void handle(Event& event, Outcome& out);
    void add_tree(const std::string& path, bool is_base, Outcome& out);
    void unwatch_locked(const std::string& path);
    std::optional<std::string> origin_of(const std::string& path) const;
    void emit(Outcome& out, fs::FSEventType type, const std::string& path, std::optional<fs::FileInfo> info = std::nullopt);
    bool is_base(const std::string& path) const;
    void record_link(const std::string& link);
    void drop_link(const std::string& link);
    void prune_pending_moves();

    LinuxFSWatcherOptions options_;
    mutable std::mutex mu_;
    INotifyManager manager_;
    std::vector<std::string> base_paths_;  // descending: a nested base folder matches first
    std::set<std::string> disconnected_;
    std::deque<PendingMove> pending_moves_;
    std::map<std::string, std::string> link_target_;  // link path -> resolved target
    std::map<std::string, std::string> target_link_;  // resolved target -> link path

    std::atomic<bool> running_{false};
    std::thread sync_thread_;
    std::thread poll_thread_;
    std::mutex poll_mu_;
    std::condition_variable poll_cv_;
    bool poll_stop_ = false;
};

}  // namespace orvane::headless
