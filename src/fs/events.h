#pragma once
// Local change events and the watcher interface. A watcher (the Linux one lives in headless/fs)
// turns the operating system's notifications into FSEvents for one listener, the sync engine's
// file-system service.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fs/file_info.h"
#include "utils/string_enum.h"

namespace orvane::fs {

ORVANE_STRING_ENUM(FSEventType, ADD, MODIFY, DELETE, RELOCATE)

// One local change. `path` is relative to `origin` ("." for the base folder itself), except for
// RELOCATE, where it is the absolute place the base folder is now at, or absent when it is gone.
// `changestamp` is when the watcher made the event, -1.0 for the events of a first `watch`.
struct FSEvent {
    FSEventType type = FSEventType::ADD;
    std::string origin;
    std::optional<std::string> path;
    double changestamp = 0;
    std::optional<FileInfo> file_info;

    bool operator==(const FSEvent&) const = default;
    // "FSEvent(type='ADD', origin='/b', path='x')"
    std::string repr() const;
};

// The four kinds differ only in their type; they slice to FSEvent freely.
struct FSAddEvent : FSEvent {
    FSAddEvent(std::string origin, std::string path, double changestamp,
               std::optional<FileInfo> info = std::nullopt);
};
struct FSModifyEvent : FSEvent {
    FSModifyEvent(std::string origin, std::string path, double changestamp,
                  std::optional<FileInfo> info = std::nullopt);
};
struct FSDeleteEvent : FSEvent {
    FSDeleteEvent(std::string origin, std::string path, double changestamp,
                  std::optional<FileInfo> info = std::nullopt);
};
struct FSRelocateEvent : FSEvent {
    // An empty path becomes absent: the base folder is gone.
    FSRelocateEvent(std::string origin, std::optional<std::string> path, double changestamp,
                    std::optional<FileInfo> info = std::nullopt);
};

// Seconds since the epoch, as event stamps carry them.
double now_stamp();

// Implemented by the sync engine. Called on the watcher's own threads (and, for the events of
// `watch`, on the thread that called it); implementations hand the work to the core loop.
class FSWatcherListener {
public:
    virtual ~FSWatcherListener() = default;
    // Returns false to refuse the event because the listener is stopping (its loop no longer takes
    // work). The watcher then drops the event instead of waiting, so stopping never deadlocks on a
    // dispatcher blocked in this call.
    virtual bool on_event(const FSEvent& event) = 0;
    // Reserved: the Linux watcher never calls it.
    virtual void on_chdir(const std::string& /*new_path*/) {}
    // Changes below `origin` may have been missed (the kernel's event queue overflowed, or a
    // folder could not be watched): the listener should refresh that base folder.
    virtual void on_rescan_needed(const std::string& origin) = 0;
    // A base folder went missing or came back (found by the poller): re-check the base folders.
    virtual void on_base_paths_changed() = 0;
};

class FSWatcher {
public:
    explicit FSWatcher(std::shared_ptr<FSWatcherListener> listener);
    virtual ~FSWatcher();
    FSWatcher(const FSWatcher&) = delete;
    FSWatcher& operator=(const FSWatcher&) = delete;

    bool is_running() const;
    // Throws fs::Error "'<name>' is already running." when running.
    void start();
    // Does nothing when not running.
    void stop();

    virtual void watch(const std::string& path) = 0;
    virtual void unwatch(const std::string& path) = 0;
    virtual bool exists(const std::string& path) const = 0;

protected:
    virtual void _start() = 0;
    virtual void _stop() = 0;
    virtual std::string_view _name() const { return "FSWatcher"; }
    FSWatcherListener& listener() const { return *listener_; }

private:
    std::shared_ptr<FSWatcherListener> listener_;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvane::fs
