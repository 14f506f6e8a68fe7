#pragma once
// Owns the inotify descriptor, the watch tables and the reader thread ("Inotify loop"), which
// turns kernel records into Events on a FIFO queue for the watcher's dispatcher.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fs/unique_fd.h"

namespace orvane::headless {

// One raw notification. `path` is the watched folder joined with the child name.
struct Event {
    int wd = 0;
    uint32_t mask = 0;
    uint32_t cookie = 0;
    std::optional<std::string> name;
    std::string path;
    bool from_symlink = false;

    bool is_ignored() const;
    bool is_dir() const;
    bool is_overflow() const;
    // The first of CLOSE_WRITE, CREATE, DELETE, DELETE_SELF, MOVE_SELF, MOVED_FROM, MOVED_TO,
    // UNMOUNT whose bit is set, or absent.
    std::optional<std::string_view> event_type() const;
    // "Event(wd=1, mask=256, cookie=0, name='a', path='/b/a')"
    std::string repr() const;
};

class INotifyManager {
public:
    static constexpr uint32_t DIR_MASK = 0x00000008 | 0x00000100 | 0x00000200 | 0x00000040 |
                                         0x00000080 | 0x00002000;  // close-write create delete moves unmount
    static constexpr uint32_t BASE_MASK = DIR_MASK | 0x00000400 | 0x00000800;  // + delete-self move-self

    // `tables_mu` guards the watch tables: every caller of add_watch, rm_watch and the lookups
    // holds it (the watcher shares it for its own tables). Throws fs::Error when inotify cannot
    // be initialised.
    explicit INotifyManager(std::mutex& tables_mu);
    ~INotifyManager();
    INotifyManager(const INotifyManager&) = delete;
    INotifyManager& operator=(const INotifyManager&) = delete;

    // Watches the folder and every folder below it. A base folder may be a link (it is followed);
    // below it links are skipped. Folders the kernel refuses to watch (limit, permission) are
    // appended to `failed`; their subfolders are still tried. Caller holds the lock.
    void add_watch(const std::string& path, bool is_base_dir, std::vector<std::string>* failed = nullptr);
    // Forgets the watch of `path` (and with `recursive` every watch below it), telling the kernel
    // only when `call_inotify` (not when it dropped the watch itself). Caller holds the lock.
    void rm_watch(const std::string& path, bool call_inotify, bool recursive);
    // The kernel dropped this descriptor (IN_IGNORED): forget it. Caller holds the lock.
    void forget_wd(int wd);

    bool has_watch(const std::string& path) const;           // caller holds the lock
    std::optional<std::string> path_of(int wd) const;        // caller holds the lock
    std::vector<std::string> watched_paths() const;           // caller holds the lock

    // Starts the reader; stop() ends it promptly (an eventfd wakes its poll) and puts an end
    // marker on the queue. Neither holds the lock.
    void start();
    void stop();
    // The next event, blocking; absent once stopped.
    std::optional<Event> next_event();

private:
    void pull_loop();
    void parse(const char* buf, size_t len);
    void push(std::optional<Event> event);

    std::mutex& tables_mu_;
    fs::UniqueFd fd_;
    fs::UniqueFd wake_fd_;
    std::unordered_map<int, std::string> watches_;
    std::map<std::string, int> paths_;  // ordered: a folder's descendants form one range

    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::optional<Event>> queue_;

    std::atomic<bool> active_{false};
    std::thread reader_;
};

}  // namespace orvane::headless
