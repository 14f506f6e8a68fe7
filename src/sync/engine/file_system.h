#pragma once
// FileSystem: the account's local file-system service (the FS group variable). It decides which
// root folders are watched: the watched set changes at once when a root is added or removed, and
// the requests queue up in order for the watcher, which follows once start_watching() was called.
// The supervisor asks it whether a tree is active (`is_watched`); a tree that is not watched is
// paused and gets no changer works.
//
// It owns the platform's watcher: watch and unwatch calls run on worker threads, one at a time
// in request order. The watcher calls back on its own threads; each event is handed to the loop
// and the calling thread waits until it is queued, so events keep the watcher's order. A root
// that vanished is paused on the loop before its event is queued, so nothing later from that
// root is taken for a user's deletion. Roots on file systems inotify cannot see (network mounts)
// are refreshed every POLLING_INTERVAL seconds instead. Where the platform has no watcher (tests,
// other systems) the requests are only recorded.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/sync_primitives.h"
#include "async/task.h"
#include "fs/events.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class FileSystem : public Work {
  public:
    ORVANE_WORK_TEMPLATE(FileSystem)
    static constexpr double POLLING_INTERVAL = 10.0;
    struct Fields {};
    explicit FileSystem(Fields) {}
    ~FileSystem() override;

    // Queues a watch request; the path counts as watched from now on.
    void add_base_path(const std::string& path);
    // Queues an unwatch request; the path no longer counts as watched.
    void remove_base_path(const std::string& path);
    bool is_watched(const std::string& path) const { return watched_.contains(path); }
    const std::set<std::string>& watched_paths() const { return watched_; }
    // Lets the service process its requests (queued ones first, in order).
    void start_watching() { started_.set(); }
    bool is_started() const { return started_.is_set(); }
    // The next local event, waiting for one.
    async::Task<fs::FSEvent> get_pending_event();
    // Queues an event for the local event handler (the watcher's hand-off ends here).
    void put_event(fs::FSEvent event);
    // Requests processed so far, in order (watch, path).
    const std::vector<std::pair<bool, std::string>>& applied_requests() const { return applied_; }
    // Roots refreshed by polling rather than watched.
    const std::set<std::string>& polling_paths() const { return polling_; }
    bool has_watcher() const { return watcher_ != nullptr; }

    // Changes below the root may have been missed (the watcher's queue overflowed): refreshes it.
    void request_rescan(const std::string& origin);

    // ---- called on other threads ----
    // Runs the supervisor's check of the root folders on the loop and waits for it.
    void check_base_paths();

  protected:
    async::Task<void> _do() override;
    // Carries out one request once watching started.
    virtual async::Task<void> _apply_request(bool watch, std::string path);

  private:
    class Listener;
    friend class Listener;
    // On the loop: the watcher's event, after a vanished root was paused.
    void on_watcher_event(fs::FSEvent event);
    void start_polling();
    void stop_polling();
    static async::Task<void> run_polling(std::shared_ptr<FileSystem> self);
    void stop_watcher();

    async::Event started_;
    async::Queue<std::pair<bool, std::string>> requests_;
    async::Queue<fs::FSEvent> events_;
    std::set<std::string> watched_;
    std::vector<std::pair<bool, std::string>> applied_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<fs::FSWatcher> watcher_;
    std::set<std::string> polling_;
    std::optional<async::TaskRef> polling_task_;
};

}  // namespace orvane::sync
