/*
 * Fills in the event values and guards the start and stop steps that watchers share. Each event
 * constructor fixes its kind and moves the arguments into the FSEvent base. start and stop hold
 * the state's mutex while they call the derived class's _start and _stop, so a hook that called
 * either on the same watcher would deadlock.
 */
#include "fs/events.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "fs/errors.h"
#include "utils/record.h"

namespace orvane::fs {

std::string FSEvent::repr() const {
    return fmt::format("FSEvent(type={}, origin={}, path={})", orvane::repr(type),
                       orvane::repr(origin), orvane::repr(path));
}

FSAddEvent::FSAddEvent(std::string origin, std::string path, double changestamp,
                       std::optional<FileInfo> info)
    : FSEvent{FSEventType::ADD, std::move(origin), std::move(path), changestamp, std::move(info)} {}

FSModifyEvent::FSModifyEvent(std::string origin, std::string path, double changestamp,
                             std::optional<FileInfo> info)
    : FSEvent{FSEventType::MODIFY, std::move(origin), std::move(path), changestamp,
              std::move(info)} {}

FSDeleteEvent::FSDeleteEvent(std::string origin, std::string path, double changestamp,
                             std::optional<FileInfo> info)
    : FSEvent{FSEventType::DELETE, std::move(origin), std::move(path), changestamp,
              std::move(info)} {}

FSRelocateEvent::FSRelocateEvent(std::string origin, std::optional<std::string> path,
                                 double changestamp, std::optional<FileInfo> info)
    : FSEvent{FSEventType::RELOCATE, std::move(origin),
              path && !path->empty() ? std::move(path) : std::nullopt, changestamp,
              std::move(info)} {}

double now_stamp() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Start and stop may come from different threads (a worker starts, the stop thread stops), so
// they take turns; is_running never waits, so a listener may ask it while a stop joins threads.
struct FSWatcher::State {
    std::mutex mu;
    std::atomic<bool> running{false};
};

FSWatcher::FSWatcher(std::shared_ptr<FSWatcherListener> listener)
    : listener_(std::move(listener)), state_(std::make_unique<State>()) {}

// Defined here because unique_ptr needs the complete State to delete it. It does not call stop:
// the derived part is already destroyed by now, so a derived class has to end its own threads.
FSWatcher::~FSWatcher() = default;

bool FSWatcher::is_running() const { return state_->running; }

void FSWatcher::start() {
    std::lock_guard lock(state_->mu);
    if (state_->running) throw Error(fmt::format("{} is already running.", orvane::repr(std::string(_name()))));
    // running is set only after _start returns, so a _start that throws leaves the watcher stopped
    // and start can be tried again.
    _start();
    state_->running = true;
}

void FSWatcher::stop() {
    std::lock_guard lock(state_->mu);
    if (!state_->running) return;
    // Cleared before _stop, so is_running already answers false while _stop is still at work.
    state_->running = false;
    _stop();
}

}  // namespace orvane::fs
