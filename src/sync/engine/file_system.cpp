#include "sync/engine/file_system.h"

#include "utils/log.h"

namespace orvane::sync {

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

async::Task<void> FileSystem::_apply_request(bool watch, std::string path) {
    log::debug("{} {}", watch ? "Watching" : "Unwatching", path);
    co_return;
}

async::Task<void> FileSystem::_do() {
    try {
        co_await started_.wait();
        for (;;) {
            auto request = co_await requests_.get();
            applied_.push_back(request);
            co_await _apply_request(request.first, request.second);
        }
    } catch (...) {
        // An ended service watches nothing: until its successor is stored, no tree is active.
        watched_.clear();
        throw;
    }
}

}  // namespace orvane::sync
