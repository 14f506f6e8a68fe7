#include "sync/engine/file_system.h"

#include <atomic>
#include <exception>

#include "async/coreloop.h"
#include "fs/errors.h"
#include "fs/fs_impl.h"
#include "sync/db/sync_db.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::sync {

// The watcher's side of the service. Lives as long as the watcher holds it; forwards to the
// service while it exists and has not stopped.
class FileSystem::Listener : public fs::FSWatcherListener {
  public:
    explicit Listener(std::weak_ptr<FileSystem> service) : service_(std::move(service)) {}

    void stop() { stopped_.store(true); }

    bool on_event(const fs::FSEvent& event) override {
        if (stopped_.load()) return false;
        std::weak_ptr<FileSystem> weak = service_;
        auto hand_over = [weak, event] {
            auto self = weak.lock();
            if (!self) return;
            self->on_watcher_event(event);
        };
        try {
            if (async::is_inside()) {
                hand_over();
            } else {
                // Waiting keeps the watcher's order: the next event is read only once this one is
                // queued.
                async::call(std::move(hand_over)).get();
            }
            return true;
        } catch (const std::exception& e) {
            log::debug("Local event not handed over ({}): {}", e.what(), event.repr());
            return false;
        }
    }

    void on_rescan_needed(const std::string& origin) override {
        if (stopped_.load()) return;
        std::weak_ptr<FileSystem> weak = service_;
        try {
            async::post([weak, origin] {
                if (auto self = weak.lock()) self->request_rescan(origin);
            });
        } catch (const std::exception& e) {
            log::debug("Rescan of {} not requested: {}", origin, e.what());
        }
    }

    void on_base_paths_changed() override {
        if (stopped_.load()) return;
        if (auto self = service_.lock()) self->check_base_paths();
    }

  private:
    std::weak_ptr<FileSystem> service_;
    std::atomic<bool> stopped_{false};
};

FileSystem::~FileSystem() {
    if (listener_) listener_->stop();
}

void FileSystem::add_base_path(const std::string& path) {
    watched_.insert(path);
    requests_.put_nowait({true, path});
}

void FileSystem::remove_base_path(const std::string& path) {
    watched_.erase(path);
    requests_.put_nowait({false, path});
}

async::Task<fs::FSEvent> FileSystem::get_pending_event() {
    co_return co_await events_.get();
}

void FileSystem::put_event(fs::FSEvent event) {
    events_.put_nowait(std::move(event));
}

void FileSystem::on_watcher_event(fs::FSEvent event) {
    // A vanished root is paused before anything else of it is looked at: its later events
    // (the deletions of everything below it) must not read as the user deleting files. A root
    // let go of already (its base folder being moved elsewhere) still sends what the watcher read
    // before the unwatch: that is no longer ours to pause.
    if (event.type == fs::FSEventType::RELOCATE && !event.path && is_watched(event.origin) &&
        group().has_var(SUPERVISOR))
        var(SUPERVISOR)->pause_tree(event.origin);
    put_event(std::move(event));
}

void FileSystem::request_rescan(const std::string& origin) {
    if (!is_watched(origin) || !group().has_var(SUPERVISOR)) return;
    auto root = var(SYNC_DB)->get_synced_root(origin);
    if (!root) return;
    log::info("Local changes below {} may have been missed: refreshing it", origin);
    if (auto work = var(SUPERVISOR)->get_changer_work(root->node_id)) work->new_op(LocalRefresh{});
}

void FileSystem::check_base_paths() {
    std::weak_ptr<Work> weak = weak_from_this();
    auto checking = async::run([](std::weak_ptr<Work> weak) -> async::Task<void> {
        auto self = std::static_pointer_cast<FileSystem>(weak.lock());
        if (!self || !self->group().has_var(SUPERVISOR)) co_return;
        auto supervisor = self->var(SUPERVISOR);
        co_await supervisor->check_synced_roots();
    }(weak));
    checking.get();
}

async::Task<void> FileSystem::_apply_request(bool watch, std::string path) {
    auto watcher = watcher_;
    try {
        if (watch) {
            if (watcher && !watcher->exists(path)) {
                // Named before awaiting: g++ 12 destroys a temporary lambda twice.
                auto job = [watcher, path] { watcher->watch(path); };
                auto watching = async::exec(std::move(job));
                co_await std::move(watching);
            }
            if (fs::impl().requires_polling(path)) {
                log::info("Polling {} for changes: it cannot be watched", path);
                polling_.insert(path);
                start_polling();
            }
        } else {
            if (watcher && watcher->exists(path)) {
                auto job = [watcher, path] { watcher->unwatch(path); };
                auto unwatching = async::exec(std::move(job));
                co_await std::move(unwatching);
            }
            polling_.erase(path);
            if (polling_.empty()) stop_polling();
        }
    } catch (const async::Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        // One root that cannot be watched must not stop the others; the root checks and the
        // refreshes find what this one misses.
        log::warning("Could not {} {}: {}", watch ? "watch" : "unwatch", path, e.what());
    }
    if (!watcher) log::debug("{} {}", watch ? "Watching" : "Unwatching", path);
}

void FileSystem::start_polling() {
    if (polling_task_ && !polling_task_->done()) return;
    auto self = std::static_pointer_cast<FileSystem>(shared_from_this());
    polling_task_ = async::spawn(run_polling(self), "polling of " + repr());
}

void FileSystem::stop_polling() {
    polling_.clear();
    if (polling_task_) polling_task_->cancel();
    polling_task_.reset();
}

async::Task<void> FileSystem::run_polling(std::shared_ptr<FileSystem> self) {
    std::weak_ptr<FileSystem> weak = self;
    self.reset();
    for (;;) {
        co_await async::sleep(POLLING_INTERVAL);
        auto me = weak.lock();
        if (!me || me->task().done()) co_return;
        if (!me->group().has_var(SUPERVISOR)) continue;
        auto supervisor = me->var(SUPERVISOR);
        auto db = me->var(SYNC_DB);
        const std::set<std::string> paths = me->polling_;
        for (const auto& path : paths) {
            auto root = db->get_synced_root(path);
            if (!root) continue;
            if (auto work = supervisor->get_changer_work(root->node_id))
                work->new_op(LocalRefresh{});
        }
    }
}

void FileSystem::stop_watcher() {
    if (listener_) listener_->stop();
    auto watcher = std::move(watcher_);
    if (!watcher) return;
    // Stopping joins the watcher's threads, which may be waiting for this loop: never on it.
    async::spawn(async::exec([watcher] { watcher->stop(); }), "stopping the local watcher");
}

async::Task<void> FileSystem::_do() {
    std::exception_ptr failure;
    try {
        co_await started_.wait();
        listener_ = std::make_shared<Listener>(
            std::static_pointer_cast<FileSystem>(shared_from_this()));
        try {
            watcher_ = fs::impl().create_fs_watcher(listener_);
        } catch (const fs::NotSupportedError& e) {
            log::info("Local changes are found by refreshes only: {}", e.what());
        }
        if (watcher_) {
            auto watcher = watcher_;
            auto job = [watcher] { watcher->start(); };
            auto starting = async::exec(std::move(job));
            co_await std::move(starting);
        }
        for (;;) {
            auto request = co_await requests_.get();
            applied_.push_back(request);
            co_await _apply_request(request.first, request.second);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // An ended service watches nothing: until its successor is stored, no tree is active.
    watched_.clear();
    stop_polling();
    stop_watcher();
    std::rethrow_exception(failure);
}

}  // namespace orvane::sync
