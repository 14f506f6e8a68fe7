/*
 * Translates inotify notifications into ADD, MODIFY, DELETE and RELOCATE events for the base
 * folder they fall under. The sync thread takes each notification from manager_, runs handle under
 * mu_ to update the tables and fill an Outcome, and passes that on with deliver once mu_ is free.
 * The poll thread compares the base folders with the disk and tells the listener when one vanished
 * or returned. A move is reported as a DELETE and an ADD, with pending_moves_ linking the two
 * halves by cookie. The link tables tie a symbolic link to the folder it leads to, so that events
 * on the target can be traced back to the link.
 */
#include "headless/fs/fs_watcher.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "fs/fs_impl.h"
#include "fs/naming.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/record.h"

namespace orvane::headless {

namespace {

// stat follows links, so a link whose target is gone counts as missing.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void touch_atime_at(int dirfd, const char* name) {
    // The first entry is the access time, the second the modification time; UTIME_OMIT leaves the
    // latter alone, so a touched file does not look edited.
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    ::utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW);
}

// Touches every entry below the folder open at `fd` (owned here), never descending a link.
void touch_tree(int fd) {
    // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // Folders are collected first and entered after the listing is done. The stream stays open
    // meanwhile because openat resolves the names against it, so the walk holds one descriptor per
    // level.
    std::vector<std::string> folders;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        touch_atime_at(::dirfd(dir), e->d_name);
        // Some file systems do not fill in the type. An unknown entry is tried as a folder, and
        // O_DIRECTORY makes openat refuse it if it is something else.
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) folders.emplace_back(name);
    }
    for (const auto& name : folders) {
        int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) touch_tree(child);
    }
    ::closedir(dir);
}

}  // namespace

// manager_ keeps a reference to mu_ and locks it in its reader thread, so mu_ has to be declared
// before manager_.
LinuxFSWatcher::LinuxFSWatcher(std::shared_ptr<fs::FSWatcherListener> listener, LinuxFSWatcherOptions options)
    : FSWatcher(std::move(listener)), options_(options), manager_(mu_) {}

LinuxFSWatcher::~LinuxFSWatcher() { stop(); }

// ---------------------------------------------------------------------------------------------
// lifecycle and threads

void LinuxFSWatcher::_start() {
    log::info("LinuxFSWatcher._start");
    // Comes before the sync thread: start empties the queue, and an end marker left there by an
    // earlier stop would finish sync_loop at once.
    manager_.start();
    running_ = true;
    {
        std::lock_guard lock(poll_mu_);
        poll_stop_ = false;
    }
    sync_thread_ = std::thread([this] { sync_loop(); });
    poll_thread_ = std::thread([this] { poll_loop(); });
}

void LinuxFSWatcher::_stop() {
    log::info("LinuxFSWatcher._stop");
    running_ = false;
    // base_paths returns a copy taken under mu_, so the slow walk over the trees runs without the
    // lock.
    for (const auto& base : base_paths()) clear_badging(base);
    // Wakes a sync_loop blocked in next_event by queueing the end marker. Call it without mu_
    // held: it joins the reader thread, which needs mu_ to parse its events.
    manager_.stop();
    {
        // Set under poll_mu_, otherwise poll_loop could test the flag, miss the notification and
        // sleep for a whole interval more.
        std::lock_guard lock(poll_mu_);
        poll_stop_ = true;
    }
    poll_cv_.notify_all();
    for (auto* t : {&sync_thread_, &poll_thread_}) {
        if (!t->joinable()) continue;
        // A listener may stop the watcher from inside a callback on one of these threads.
        if (t->get_id() == std::this_thread::get_id()) t->detach();
        else t->join();
    }
}

void LinuxFSWatcher::sync_loop() {
    log::set_thread_name("Sync loop");
    while (running_) {
        auto event = manager_.next_event();
        // An empty entry is the end marker that the manager's stop pushes.
        if (!event) break;
        Outcome out;
        {
            std::lock_guard lock(mu_);
            handle(*event, out);
        }
        // Outside the lock, because a listener may call back into watch or unwatch, which lock mu_
        // themselves, and the mutex is not recursive.
        deliver(out);
    }
}

void LinuxFSWatcher::poll_loop() {
    log::set_thread_name("Poll base paths loop");
    for (;;) {
        {
            std::unique_lock lock(poll_mu_);
            // Gives true once poll_stop_ is set; a timeout gives false and starts the next check.
            if (poll_cv_.wait_for(lock, options_.poll_interval, [&] { return poll_stop_; })) return;
        }
        bool changed = false;
        {
            std::lock_guard lock(mu_);
            for (auto it = disconnected_.begin(); it != disconnected_.end();) {
                if (path_exists(*it)) {
                    log::info("Base folder is back: {}", *it);
                    // A returned folder just leaves disconnected_ here. Its watches are not
                    // restored by this loop; watch(path) sets them again.
                    it = disconnected_.erase(it);
                    changed = true;
                } else {
                    ++it;
                }
            }
            // A copy, because unwatch_locked erases from base_paths_ while this loop runs.
            const auto bases = base_paths_;
            for (const auto& base : bases) {
                if (disconnected_.count(base) || path_exists(base)) continue;
                log::info("Base folder is missing: {}", base);
                unwatch_locked(base);
                // unwatch_locked forgets the folder as a base, so this entry is what lets later
                // rounds notice its return.
                disconnected_.insert(base);
                changed = true;
            }
        }
        if (!changed) continue;
        try {
            listener().on_base_paths_changed();
        } catch (...) {
            log::error_exc(std::current_exception(), "Re-checking the base folders failed");
        }
    }
}

// Each callback has its own try block, so a listener that throws on one event still gets the rest.
// Events go out before rescan requests.
void LinuxFSWatcher::deliver(Outcome& out) {
    auto& l = listener();
    for (const auto& event : out.events) {
        try {
            if (!l.on_event(event)) log::debug("Listener is stopping; dropped {}", event.repr());
        } catch (...) {
            log::error_exc(std::current_exception(), "Listener failed on {}", event.repr());
        }
    }
    for (const auto& origin : out.rescans) {
        try {
            l.on_rescan_needed(origin);
        } catch (...) {
            log::error_exc(std::current_exception(), "Listener failed on a rescan of {}", origin);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// base folders

void LinuxFSWatcher::watch(const std::string& path) {
    log::info("watch origin: {}", path);
    Outcome out;
    {
        std::lock_guard lock(mu_);
        if (path_exists(path)) {
            if (!is_base(path)) {
                // Inserting at the upper bound for std::greater keeps the list descending, which
                // origin_of relies on: "/d/a/b" stands before "/d/a".
                base_paths_.insert(std::upper_bound(base_paths_.begin(), base_paths_.end(), path, std::greater<>()), path);
            }
            disconnected_.erase(path);
            const std::string real = fs::impl().get_real_path(path);
            struct stat st {};
            // The kernel has one watch per folder, whatever path led to it. A second link to a
            // target already recorded is therefore skipped, or it would take over the first link's
            // events.
            const bool is_link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            if (real == "/") {
                log::warning("Root partition detected, skipping: {}", repr(path));
            } else if (is_link && target_link_.count(real) && target_link_[real] != path) {
                log::warning("Symlink target already watched, skipping: {}", repr(path));
            } else {
                // Recorded before the watches are set, so that the target can already be traced to
                // this link when its events are handled.
                if (is_link) record_link(path);
                touch_atime_at(AT_FDCWD, path.c_str());
                add_tree(path, true, out);
            }
            // Sent even when the folder was skipped above, so the listener learns the location in
            // each of those cases.
            out.events.insert(out.events.begin(),
                              fs::FSRelocateEvent(path, path, -1.0, fs::impl().get_file_info(path)));
        } else {
            disconnected_.insert(path);
            out.events.push_back(fs::FSRelocateEvent(path, std::nullopt, -1.0));
        }
    }
    deliver(out);
}

void LinuxFSWatcher::unwatch(const std::string& path) {
    log::info("unwatching {}", path);
    {
        std::lock_guard lock(mu_);
        unwatch_locked(path);
        disconnected_.erase(path);
    }
    // After the lock is released, since this walks the whole tree.
    clear_badging(path);
}

// Accepts either a link or the target of one: the first drop_link covers a link path, the second
// finds the link that leads to a target.
void LinuxFSWatcher::unwatch_locked(const std::string& path) {
    drop_link(path);
    if (auto it = target_link_.find(path); it != target_link_.end()) drop_link(it->second);
    manager_.rm_watch(path, true, true);
    // Must precede the loop below, which would otherwise find the path itself and watch it again.
    std::erase(base_paths_, path);
    // A base folder nested below this one lost its watches with it: give them back.
    Outcome ignored;
    for (const auto& base : base_paths_)
        if (fs::is_same_or_below(base, path) && !disconnected_.count(base)) add_tree(base, true, ignored);
}

bool LinuxFSWatcher::exists(const std::string& path) const {
    std::lock_guard lock(mu_);
    return manager_.has_watch(path);
}

std::vector<std::string> LinuxFSWatcher::base_paths() const {
    std::lock_guard lock(mu_);
    return base_paths_;
}

bool LinuxFSWatcher::is_disconnected(const std::string& path) const {
    std::lock_guard lock(mu_);
    return disconnected_.count(path) > 0;
}

void LinuxFSWatcher::clear_badging(const std::string& path) {
    touch_atime_at(AT_FDCWD, path.c_str());
    // Without O_NOFOLLOW, so a base folder that is itself a link gets its contents touched; links
    // further down are not entered.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) touch_tree(fd);
}

// ---------------------------------------------------------------------------------------------
// handlers (mu_ held)

bool LinuxFSWatcher::is_base(const std::string& path) const {
    return std::find(base_paths_.begin(), base_paths_.end(), path) != base_paths_.end();
}

// Returns the innermost base. With bases "/d/a/b" and "/d/a", the path "/d/a/b/c" belongs to
// "/d/a/b" because the descending list meets it first.
std::optional<std::string> LinuxFSWatcher::origin_of(const std::string& path) const {
    for (const auto& base : base_paths_)
        if (fs::is_same_or_below(path, base)) return base;
    return std::nullopt;
}

void LinuxFSWatcher::emit(Outcome& out, fs::FSEventType type, const std::string& path,
                          std::optional<fs::FileInfo> info) {
    auto origin = origin_of(path);
    if (!origin) return;
    // The base itself is ".". Otherwise the base and its slash are cut off: origin "/d/a" has 4
    // characters, so "/d/a/x/y" is taken from index 5 and gives "x/y".
    std::string rel = path.size() == origin->size() ? std::string(".") : path.substr(origin->size() + 1);
    const double stamp = fs::now_stamp();
    switch (type) {
        case fs::FSEventType::ADD: out.events.push_back(fs::FSAddEvent(*origin, rel, stamp, std::move(info))); break;
        case fs::FSEventType::MODIFY: out.events.push_back(fs::FSModifyEvent(*origin, rel, stamp, std::move(info))); break;
        case fs::FSEventType::DELETE: out.events.push_back(fs::FSDeleteEvent(*origin, rel, stamp, std::move(info))); break;
        case fs::FSEventType::RELOCATE: out.events.push_back(fs::FSRelocateEvent(*origin, std::nullopt, stamp, std::move(info))); break;
    }
}

void LinuxFSWatcher::add_tree(const std::string& path, bool is_base_dir, Outcome& out) {
    std::vector<std::string> failed;
    manager_.add_watch(path, is_base_dir, &failed);
    // Changes in a folder the kernel refused to watch raise no events, so its base is marked for a
    // rescan. The set merges many failures below one base into one request.
    for (const auto& f : failed)
        if (auto origin = origin_of(f)) out.rescans.insert(*origin);
}

void LinuxFSWatcher::record_link(const std::string& link) {
    const std::string target = fs::impl().get_link_target(link);
    link_target_[link] = target;
    // A later link to the same target replaces the earlier one here, while link_target_ keeps
    // both.
    target_link_[target] = link;
}

void LinuxFSWatcher::drop_link(const std::string& link) {
    auto it = link_target_.find(link);
    if (it == link_target_.end()) return;
    // The reverse entry goes only if it still names this link, since another link to the same
    // target may have replaced it.
    if (auto t = target_link_.find(it->second); t != target_link_.end() && t->second == link) target_link_.erase(t);
    link_target_.erase(it);
}

void LinuxFSWatcher::prune_pending_moves() {
    const auto cutoff = std::chrono::steady_clock::now() - options_.pending_move_age;
    // Entries are appended in time order, so the front is the oldest and checking it is enough.
    // With the default limit, adding entry 4097 drops the first one.
    while (!pending_moves_.empty() &&
           (pending_moves_.size() > options_.max_pending_moves || pending_moves_.front().at < cutoff))
        pending_moves_.pop_front();
}

void LinuxFSWatcher::handle(Event& event, Outcome& out) {
    if (event.is_overflow()) {
        log::warning("The kernel's inotify queue overflowed: changes may have been missed");
        // Lost events cannot be reconstructed, so each connected base is rescanned; a disconnected
        // one has nothing to list.
        for (const auto& base : base_paths_)
            if (!disconnected_.count(base)) out.rescans.insert(base);
        return;
    }
    // The watch may have been removed while this event waited in the queue. Its stored path is
    // then stale and must not be reported.
    if (!manager_.path_of(event.wd)) {
        if (event.is_ignored()) log::debug("safe removal of watch ID = {}", event.wd);
        return;
    }
    const auto type = event.event_type();
    if (!type) {
        // The kernel dropped this watch itself (folder gone, file system unmounted).
        if (event.is_ignored()) manager_.forget_wd(event.wd);
        else log::debug("No handler for inotify.{}", event.mask);
        return;
    }
    const std::string& path = event.path;
    struct stat st {};

    if (*type == "CLOSE_WRITE") {
        emit(out, fs::FSEventType::MODIFY, path);
    } else if (*type == "CREATE") {
        if (manager_.has_watch(path)) {
            log::warning("creation of new path conflicts with a current watch folder: {}", path);
            return;
        }
        // Watches are set before the ADD goes out, so changes made while the listener looks at the
        // new folder already raise events. is_base restores the base mask when a nested base
        // folder is created again.
        if (event.is_dir()) add_tree(path, is_base(path), out);
        else if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) record_link(path);
        emit(out, fs::FSEventType::ADD, path);
    } else if (*type == "DELETE") {
        // No inotify call is needed, as the kernel drops the watch of a deleted folder itself.
        if (event.is_dir()) manager_.rm_watch(path, false, true);
        drop_link(path);
        emit(out, fs::FSEventType::DELETE, path);
    } else if (*type == "DELETE_SELF") {
        if (!manager_.has_watch(path)) return;
        // A base folder reached through a link: the link stays, only its record goes.
        if (auto it = target_link_.find(path); it != target_link_.end()) drop_link(it->second);
        manager_.rm_watch(path, false, true);
        emit(out, fs::FSEventType::DELETE, path);
    } else if (*type == "MOVED_FROM") {
        // Taken from the table because the old path is already gone and can no longer be examined.
        event.from_symlink = link_target_.count(path) > 0;
        pending_moves_.push_back({event, std::chrono::steady_clock::now()});
        prune_pending_moves();
        // The kernel's watch follows the folder to its new place and would go on reporting under
        // the old path, so here it has to be removed explicitly.
        if (manager_.has_watch(path) || event.is_dir()) manager_.rm_watch(path, true, true);
        emit(out, fs::FSEventType::DELETE, path, fs::impl().get_file_info(path));
    } else if (*type == "MOVED_TO") {
        // Searched from the newest back, because the matching MOVED_FROM was normally queued just
        // before.
        auto match = std::find_if(pending_moves_.rbegin(), pending_moves_.rend(),
                                  [&](const PendingMove& m) { return m.event.cookie == event.cookie; });
        if (match != pending_moves_.rend()) {
            if (match->event.from_symlink) {
                drop_link(match->event.path);
                record_link(path);
            }
            // A reverse iterator's base() lies one element further on. Stepping once first makes
            // it name the same element: for the last of three, std::next(match).base() is begin()
            // + 2.
            pending_moves_.erase(std::next(match).base());
        } else if (event.cookie) {
            log::debug("unknown cookie for inotify event received: {}", event.repr());
        }
        // Looks at the disk instead of the event, then watches the whole moved tree under its new
        // name; the old watches went with MOVED_FROM, and a tree from outside had none.
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) add_tree(path, is_base(path), out);
            else if (S_ISLNK(st.st_mode)) record_link(path);
        }
        emit(out, fs::FSEventType::ADD, path, fs::impl().get_file_info(path));
    } else if (*type == "MOVE_SELF") {
        for (auto it = pending_moves_.begin(); it != pending_moves_.end(); ++it) {
            if (it->event.path != path) continue;
            pending_moves_.erase(it);
            emit(out, fs::FSEventType::DELETE, path);
            return;
        }
        if (is_base(path)) {
            log::info("moving a base path. {}", path);
            manager_.rm_watch(path, true, true);
            // The path stays in base_paths_ but counts as disconnected, so poll_loop reports it
            // when something exists there again.
            disconnected_.insert(path);
            out.events.push_back(fs::FSRelocateEvent(path, std::nullopt, fs::now_stamp()));
        } else if (target_link_.count(path)) {
            manager_.rm_watch(path, false, true);
            emit(out, fs::FSEventType::DELETE, path);
        }
    } else if (*type == "UNMOUNT") {
        // Acts on the base folder alone; an unmount further down changes nothing here.
        if (event.name || !is_base(path)) return;
        manager_.rm_watch(path, false, true);
        disconnected_.insert(path);
        out.events.push_back(fs::FSRelocateEvent(path, std::nullopt, fs::now_stamp()));
    }
}

}  // namespace orvane::headless
