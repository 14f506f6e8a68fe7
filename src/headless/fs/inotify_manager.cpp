/*
 * Keeps inotify watches on folder trees and hands their events to a consumer through a queue.
 * watches_ maps a descriptor to its path and paths_ the reverse. Both are guarded by the mutex the
 * owner passes in, which must be held around add_watch, rm_watch, forget_wd and the lookups, as
 * these take no lock themselves. The reader thread waits in pull_loop, and parse turns raw records
 * into Events under that same mutex. queue_mu_ guards just the queue that next_event empties, and
 * stop ends both sides: an eventfd wakes the reader, an empty entry wakes the consumer.
 */
#include "headless/fs/inotify_manager.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "fs/errors.h"
#include "fs/naming.h"
#include "utils/log.h"
#include "utils/record.h"

namespace orvane::headless {

// Breaks the build if the masks declared in the class stop matching the kernel's flags.
static_assert(INotifyManager::DIR_MASK ==
              (IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_UNMOUNT));
static_assert(INotifyManager::BASE_MASK == (INotifyManager::DIR_MASK | IN_DELETE_SELF | IN_MOVE_SELF));

namespace {

constexpr std::pair<uint32_t, std::string_view> EVENT_TYPES[] = {
    {IN_CLOSE_WRITE, "CLOSE_WRITE"}, {IN_CREATE, "CREATE"},         {IN_DELETE, "DELETE"},
    {IN_DELETE_SELF, "DELETE_SELF"}, {IN_MOVE_SELF, "MOVE_SELF"},   {IN_MOVED_FROM, "MOVED_FROM"},
    {IN_MOVED_TO, "MOVED_TO"},       {IN_UNMOUNT, "UNMOUNT"}};

std::string errno_text(int err) { return std::generic_category().message(err); }

void log_max_user_watches() {
    // Logged once per process, however many managers are created.
    static std::once_flag once;
    std::call_once(once, [] {
        std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
        long value = 0;
        if (in >> value) log::info("MAX USER WATCHES: {}", value);
        else log::warning("inotify/max_user_watches is missing!");
    });
}

}  // namespace

bool Event::is_ignored() const { return mask & IN_IGNORED; }
bool Event::is_dir() const { return mask & IN_ISDIR; }
bool Event::is_overflow() const { return mask & IN_Q_OVERFLOW; }

// A folder's CREATE also carries IN_ISDIR and still gives "CREATE". Flags outside the table, such
// as IN_IGNORED alone, give nothing, and the caller handles those separately.
std::optional<std::string_view> Event::event_type() const {
    for (const auto& [bit, name] : EVENT_TYPES)
        if (mask & bit) return name;
    return std::nullopt;
}

std::string Event::repr() const {
    return fmt::format("Event(wd={}, mask={}, cookie={}, name={}, path={})", wd, mask, cookie,
                       orvane::repr(name), orvane::repr(path));
}

INotifyManager::INotifyManager(std::mutex& tables_mu) : tables_mu_(tables_mu) {
    log_max_user_watches();
    // Non-blocking, so a read that finds nothing after poll returns EAGAIN instead of hanging the
    // reader thread.
    fd_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd_) {
        log::error("unable to initialize inotify! {}", errno_text(errno));
        throw fs::Error("unable to initialize inotify");
    }
    // Lets stop interrupt a poll that has no timeout.
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_) throw fs::Error(fmt::format("unable to create an eventfd: {}", errno_text(errno)));
}

INotifyManager::~INotifyManager() { stop(); }

void INotifyManager::add_watch(const std::string& path, bool is_base_dir, std::vector<std::string>* failed) {
    struct stat st {};
    // A base folder may be a link and is followed to its target; below it lstat sees the link
    // itself, which is then skipped, so a link cycle cannot cause endless recursion.
    if ((is_base_dir ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        log::warning("Exception was raised when attempting to watch: {}, {}", path, errno_text(errno));
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        log::warning("adding a watch for symlink, skipping: {}", path);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        log::warning("adding a watch for non-dir, skipping: {}", path);
        return;
    }
    // Two links can lead to one folder; a base folder is re-added only to give it the base mask.
    if (!is_base_dir && paths_.count(path)) {
        log::debug("path already watched, skipping: {}", path);
        return;
    }
    // IN_ONLYDIR and, below a base folder, IN_DONT_FOLLOW: the folder may be swapped for a file
    // or a link between the check above and this call.
    const uint32_t mask = (is_base_dir ? BASE_MASK : DIR_MASK | IN_DONT_FOLLOW) | IN_ONLYDIR;
    // For a folder that is already watched the kernel returns the same descriptor and replaces the
    // mask, which is how a nested folder gains the base events.
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), mask);
    if (wd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
            // Gone or replaced meanwhile: its own event tells the engine.
            log::warning("Exception was raised when attempting to watch: {}, {}", path, errno_text(err));
            return;
        }
        // Reached for instance with ENOSPC, when the user's watch limit is used up. The path goes
        // into failed and the listing below still runs, so each subfolder gets its own attempt.
        log::warning("Inotify failed to watch: {} ({})", path, errno_text(err));
        if (failed) failed->push_back(path);
    } else {
        // The same descriptor under another path means one folder reached by two names. The old
        // name leaves paths_ so that the two tables stay the inverse of each other.
        if (auto it = watches_.find(wd); it != watches_.end() && it->second != path) {
            log::warning("{} and {} are one folder; watching it as {}", it->second, path, path);
            paths_.erase(it->second);
        }
        watches_[wd] = path;
        paths_[path] = wd;
        log::debug("[inotify] Adding watch: {}", path);
        log::debug("[inotify] Current watches: {}", paths_.size());
    }

    // Listed after the watch is set: a subfolder created in between is then found by the listing
    // or announced by an event. In the other order it could be missed by both.
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        if (errno == EACCES) log::warning("Orvane does not have read access to {}.", repr(path));
        else log::warning("Cannot list {}: {}", repr(path), errno_text(errno));
        return;
    }
    // Names first, then recursion, so a deep tree holds one open folder at a time.
    std::vector<std::string> children;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        // Without a type from the file system the entry is examined directly, again without
        // following a link.
        if (e->d_type == DT_UNKNOWN) {
            struct stat cst {};
            is_dir = ::fstatat(::dirfd(dir), e->d_name, &cst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cst.st_mode);
        }
        if (!is_dir) continue;
        // Leaves out the whole subtree, as children holds the names that are descended into.
        if (!fs::is_valid_utf8(name)) {
            log::warning("bad folder name: {}, {}", repr(path), repr(std::string(name)));
            continue;
        }
        children.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& child : children) add_watch(fs::join_path(path, child), false, failed);
}

void INotifyManager::rm_watch(const std::string& path, bool call_inotify, bool recursive) {
    std::vector<std::string> targets;
    if (paths_.count(path)) targets.push_back(path);
    if (recursive) {
        // The trailing slash keeps siblings out: removing "/d/a" matches "/d/a/x" but not "/d/ab".
        const std::string prefix = path == "/" ? path : path + "/";
        // paths_ is sorted, so the paths below the prefix are neighbours. They are collected
        // first, because erasing during this walk would invalidate the iterator.
        for (auto it = paths_.lower_bound(prefix); it != paths_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            targets.push_back(it->first);
    }
    if (targets.empty()) {
        log::debug("no watch to remove for {}", path);
        return;
    }
    for (const auto& p : targets) {
        auto it = paths_.find(p);
        const int wd = it->second;
        paths_.erase(it);
        // The descriptor may by now belong to another name for the same folder, whose entry must
        // stay.
        if (auto w = watches_.find(wd); w != watches_.end() && w->second == p) watches_.erase(w);
        // A failure is just logged; the table entries are gone either way, and the kernel may
        // already have dropped the watch.
        if (call_inotify && ::inotify_rm_watch(fd_.get(), wd) != 0)
            log::warning("INOTIFY ERROR - invalid watch descriptor: {}, {}", wd, p);
        log::debug("[inotify] Removing watch: {}", p);
    }
    log::debug("[inotify] Current watches: {}", paths_.size());
}

// For a watch the kernel has already ended, so inotify is not called. The path is erased only
// while it still maps to this descriptor: a folder deleted and created again can hold the same
// path under a new one.
void INotifyManager::forget_wd(int wd) {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    if (auto p = paths_.find(it->second); p != paths_.end() && p->second == wd) paths_.erase(p);
    watches_.erase(it);
}

bool INotifyManager::has_watch(const std::string& path) const { return paths_.count(path) > 0; }

std::optional<std::string> INotifyManager::path_of(int wd) const {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> INotifyManager::watched_paths() const {
    std::vector<std::string> out;
    out.reserve(paths_.size());
    for (const auto& [p, wd] : paths_) out.push_back(p);
    return out;
}

// Does nothing while a reader exists. Watches set earlier are kept.
void INotifyManager::start() {
    if (reader_.joinable()) return;
    uint64_t drained = 0;
    // Resets the counter a previous stop wrote; otherwise the new reader would see a wake-up and
    // leave at once. The descriptor is non-blocking, so the loop ends when the counter is zero.
    while (::read(wake_fd_.get(), &drained, sizeof drained) > 0) {
    }
    {
        std::lock_guard lock(queue_mu_);
        queue_.clear();
    }
    // Set before the thread starts, since pull_loop tests it first.
    active_ = true;
    reader_ = std::thread([this] { pull_loop(); });
}

void INotifyManager::stop() {
    // Returns at once when nothing was started or a stop has already finished, so the destructor
    // can call it again.
    if (!active_.exchange(false) && !reader_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
    if (reader_.joinable()) {
        // Joining itself would deadlock, so a stop called on the reader thread detaches it.
        if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
        else reader_.join();
    }
    // Pushed after the join, so no event of the reader can follow the marker.
    push(std::nullopt);
}

// Blocks until an entry is there. An empty result is the end marker, never a timeout.
std::optional<Event> INotifyManager::next_event() {
    std::unique_lock lock(queue_mu_);
    queue_cv_.wait(lock, [&] { return !queue_.empty(); });
    auto event = std::move(queue_.front());
    queue_.pop_front();
    return event;
}

void INotifyManager::push(std::optional<Event> event) {
    {
        std::lock_guard lock(queue_mu_);
        queue_.push_back(std::move(event));
    }
    queue_cv_.notify_one();
}

void INotifyManager::pull_loop() {
    log::set_thread_name("Inotify loop");
    std::vector<char> buf(8192);
    while (active_) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::error("poll on the inotify descriptor failed: {}", errno_text(errno));
            break;
        }
        // Checked before the inotify descriptor, so a stop is not delayed by a steady flow of
        // events.
        if (fds[1].revents || !active_) break;
        if (!(fds[0].revents & POLLIN)) continue;
        int ready = 0;
        // Asks how many bytes are waiting so that one read can take them all. With 20000 waiting,
        // the buffer grows from 8192 to 20000 and keeps that size; if the question fails, the
        // current size is used.
        if (::ioctl(fd_.get(), FIONREAD, &ready) < 0) {
            log::warning("ioctl FIONREAD failed: {}", errno_text(errno));
            ready = static_cast<int>(buf.size());
        }
        if (ready <= 0) continue;
        if (static_cast<size_t>(ready) > buf.size()) {
            log::debug("GROWING READ BUFFER {}", ready);
            buf.resize(static_cast<size_t>(ready));
        }
        const ssize_t n = ::read(fd_.get(), buf.data(), static_cast<size_t>(ready));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            log::error("reading the inotify descriptor failed: {}", errno_text(errno));
            break;
        }
        parse(buf.data(), static_cast<size_t>(n));
    }
}

// Splits one read into Events. The tables' mutex is released before queue_mu_ is taken, so the two
// are never held together here.
void INotifyManager::parse(const char* buf, size_t len) {
    std::vector<Event> batch;
    size_t off = 0;
    {
        // The owner holds this mutex during add_watch, so an event for a brand-new descriptor
        // waits here until the tables know its path.
        std::lock_guard lock(tables_mu_);
        while (off + sizeof(inotify_event) <= len) {
            inotify_event header;
            // Copied into a real struct, so the char buffer need not be aligned for it.
            std::memcpy(&header, buf + off, sizeof header);
            const char* name_ptr = buf + off + sizeof header;
            // Advanced before any continue, so a skipped record cannot stall the loop. A 16-byte
            // header with a name field of 16 moves on by 32.
            off += sizeof header + header.len;
            if (off > len) break;
            // An overflow has no watch and hence no path; it must be caught before the table
            // lookup, which would drop it.
            if (header.wd == -1 && (header.mask & IN_Q_OVERFLOW)) {
                batch.push_back(Event{-1, header.mask, 0, std::nullopt, {}, false});
                continue;
            }
            if (header.wd == 0) {
                log::debug("inotify reports an invalid ID");
                continue;
            }
            std::optional<std::string> name;
            if (header.len) {
                // The kernel pads names with null bytes, so header.len can exceed the real length:
                // "a.txt" in a field of 16 is cut to 5 characters.
                std::string_view n(name_ptr, ::strnlen(name_ptr, header.len));
                if (!fs::is_valid_utf8(n)) {
                    log::warning("Skipping an event for a name that is not valid UTF-8: {}",
                                 repr(std::string(n)));
                    continue;
                }
                name = std::string(n);
            }
            auto it = watches_.find(header.wd);
            // A late event of a watch that has been removed meanwhile; there is no path left to
            // report it under.
            if (it == watches_.end()) continue;
            std::string path = name ? fs::join_path(it->second, *name) : it->second;
            batch.push_back(Event{header.wd, header.mask, header.cookie, std::move(name), std::move(path), false});
        }
    }
    if (batch.empty()) return;
    {
        std::lock_guard lock(queue_mu_);
        // The whole batch goes in under one lock with one wake-up. That suffices for a single
        // consumer, because next_event looks at the queue before it waits.
        for (auto& e : batch) queue_.push_back(std::move(e));
    }
    queue_cv_.notify_one();
}

}  // namespace orvane::headless
