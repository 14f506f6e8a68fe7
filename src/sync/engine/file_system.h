#pragma once
// FileSystem: the account's local file-system service (the FS group variable). It decides which
// root folders are watched: the watched set changes at once when a root is added or removed, and
// the requests queue up in order for the watcher, which follows once start_watching() was called.
// The supervisor asks it whether a tree is active (`is_watched`); a tree that is not watched is
// paused and gets no changer works.
//
// Turning requests into inotify watches, polling network roots and handing the watcher's events
// to the loop belong to local change detection, which refines `_apply_request` and feeds the
// pending-event queue; this class keeps the bookkeeping every step of the lifecycle relies on.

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

  protected:
    async::Task<void> _do() override;
    // Carries out one request once watching started. This generic service records it; the
    // watcher-backed service watches or unwatches the folder.
    virtual async::Task<void> _apply_request(bool watch, std::string path);

  private:
    async::Event started_;
    async::Queue<std::pair<bool, std::string>> requests_;
    async::Queue<fs::FSEvent> events_;
    std::set<std::string> watched_;
    std::vector<std::pair<bool, std::string>> applied_;
};

}  // namespace orvane::sync
