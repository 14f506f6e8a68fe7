/*
 * Answers questions about Linux paths from the mount table, the kernel's file-system table and
 * GIO, and moves items to the trash. A name check goes from the parent folder through get_fs_type
 * to sorted_partitions, a cached list that is rebuilt when mount_table_changed reports a change.
 * The volume lookups bypass that cache and read both tables afresh on each call. partitions_mu_
 * guards the cache together with the state used to detect changes, and watcher_mu_ guards the most
 * recently created watcher.
 */
#include "headless/fs/linux_fs_impl.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gio/gio.h>
#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "fs/naming.h"
#include "headless/fs/fs_watcher.h"
#include "utils/log.h"
#include "utils/record.h"

namespace orvane::headless {

namespace {

constexpr std::string_view NETWORK_FS_TYPES[] = {"afp", "cifs", "nfs"};

bool is_network_type(std::string_view type) {
    return std::find(std::begin(NETWORK_FS_TYPES), std::end(NETWORK_FS_TYPES), type) !=
           std::end(NETWORK_FS_TYPES);
}

// "/run/user/<digits>/gvfs/": the desktop's user-space network mounts.
bool matches_network_share(std::string_view path) {
    // At least one digit is required. "/run/user/1000/gvfs/x" is cut to "1000/gvfs/x", four digits
    // are counted and "/gvfs/" follows them, so it matches; "/run/user//gvfs/" counts no digit and
    // does not.
    constexpr std::string_view prefix = "/run/user/";
    if (path.substr(0, prefix.size()) != prefix) return false;
    path.remove_prefix(prefix.size());
    size_t digits = 0;
    while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9') ++digits;
    return digits > 0 && path.substr(digits, 6) == "/gvfs/";
}

std::string ntfs_invalid_chars() {
    std::string chars = "\\/:*?\"<>|\n";
    // Appended one by one because the set includes the zero character, which would end a string
    // literal.
    for (char c = 0; c < 32; ++c) chars.push_back(c);
    return chars;
}

// Owns one GObject reference and drops it at the end of the scope, also when an exception leaves
// it. Keep instances local and uncopied: each copy would drop the same reference again.
template <class T>
struct GObjectPtr {
    T* p = nullptr;
    ~GObjectPtr() {
        if (p) g_object_unref(p);
    }
};

struct GErrorPtr {
    GError* p = nullptr;
    ~GErrorPtr() {
        if (p) g_error_free(p);
    }
};

}  // namespace

LinuxFSImpl::LinuxFSImpl(LinuxFSOptions options)
    : DefaultFSImpl(char_set("/")), options_(std::move(options)) {
    // File-system types without an entry here fall back to invalid_name_chars(). invalid_chars_for
    // returns references into this map, so entries must stay in place for as long as the object is
    // used.
    const CharSet posix = char_set("/");
    const CharSet ntfs = char_set(ntfs_invalid_chars());
    for (auto type : {"ext4", "apfs"}) fs_type_chars_[type] = posix;
    for (auto type : {"fuseblk", "exfat", "vfat", "ntfs"}) fs_type_chars_[type] = ntfs;
}

LinuxFSImpl::~LinuxFSImpl() {
    if (mounts_fd_ >= 0) ::close(mounts_fd_);
}

bool LinuxFSImpl::exists(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A prefix test of 15 characters, so a numbered name such as "Untitled Folder 2" matches too. The
// length must change along with the text.
bool LinuxFSImpl::is_default_temporary_dir_name(std::string_view name) const {
    return name.substr(0, 15) == "Untitled Folder";
}

bool LinuxFSImpl::is_default_temporary_reg_name(std::string_view name) const {
    return name.substr(0, 17) == "Untitled Document";
}

const fs::DefaultFSImpl::CharSet& LinuxFSImpl::invalid_chars_for(
    const std::optional<std::string>& parent) const {
    if (parent) {
        if (auto type = get_fs_type(*parent)) {
            if (auto it = fs_type_chars_.find(*type); it != fs_type_chars_.end()) return it->second;
        }
    }
    return invalid_name_chars();
}

std::shared_ptr<fs::FSWatcher> LinuxFSImpl::create_fs_watcher(std::shared_ptr<fs::FSWatcherListener> listener) {
    auto watcher = std::make_shared<LinuxFSWatcher>(std::move(listener));
    // Only the latest watcher is remembered; a second call drops this object's reference to the
    // first.
    std::lock_guard lock(watcher_mu_);
    watcher_ = watcher;
    return watcher;
}

std::shared_ptr<fs::FSWatcher> LinuxFSImpl::get_fs_watcher() const {
    std::lock_guard lock(watcher_mu_);
    return watcher_;
}

// Outside a KDE session a type reported by GIO settles the answer, even when it is a local one. In
// a KDE session, or when GIO reports no type, the device lookup decides first and the gvfs path
// pattern second.
bool LinuxFSImpl::is_remote(const std::string& path) const {
    const char* kde = std::getenv("KDE_FULL_SESSION");
    if (!kde || !*kde) {
        GObjectPtr<GFile> file{g_file_new_for_path(path.c_str())};
        GErrorPtr error;
        GObjectPtr<GFileInfo> info{
            g_file_query_filesystem_info(file.p, G_FILE_ATTRIBUTE_FILESYSTEM_TYPE, nullptr, &error.p)};
        if (info.p) {
            const char* type = g_file_info_get_attribute_string(info.p, G_FILE_ATTRIBUTE_FILESYSTEM_TYPE);
            if (type) return is_network_type(type);
        }
    }
    return is_network_type(get_filesystem_type(path)) || matches_network_share(path);
}

void LinuxFSImpl::move_to_trash(const std::string& path) {
    log::info("Moving to trash: {}", path);
    GObjectPtr<GFile> file{g_file_new_for_path(path.c_str())};
    GErrorPtr error;
    if (g_file_trash(file.p, nullptr, &error.p)) return;
    const std::string message = error.p ? error.p->message : "unknown error";
    if (error.p && error.p->domain == G_IO_ERROR) {
        // The throwing cases have no break, since they count on throw_os_error not returning.
        // Other codes and other error domains end in the general fs::Error below.
        switch (error.p->code) {
            case G_IO_ERROR_NOT_FOUND: fs::throw_os_error("move_to_trash", path, ENOENT);
            case G_IO_ERROR_PERMISSION_DENIED: fs::throw_os_error("move_to_trash", path, EACCES);
            case G_IO_ERROR_NOT_SUPPORTED:
                throw fs::NotSupportedError(fmt::format("No trash for {}: {}", repr(path), message));
            default: break;
        }
    }
    throw fs::Error(fmt::format("Could not move {} to the trash: {}", repr(path), message));
}

std::vector<LinuxFSImpl::Mount> LinuxFSImpl::read_mounts() const {
    std::vector<Mount> out;
    FILE* f = ::setmntent(options_.mounts_path.c_str(), "r");
    if (!f) {
        log::warning("Cannot read the mount table {}: {}", options_.mounts_path,
                     std::generic_category().message(errno));
        return out;
    }
    // getmntent decodes the octal escapes ("\040" for a space) of mount points.
    mntent entry{};
    // The strings in entry point into this buffer and are overwritten by the next getmntent_r, so
    // each row is copied into a Mount at once.
    char buf[4096];
    while (::getmntent_r(f, &entry, buf, sizeof buf))
        out.push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type, entry.mnt_opts});
    ::endmntent(f);
    return out;
}

std::vector<std::string> LinuxFSImpl::read_fs_types(bool network) const {
    std::vector<std::string> types;
    std::ifstream in(options_.filesystems_path);
    std::string line;
    while (std::getline(in, line)) {
        // A line is either "nodev", a tab and the type, or a tab and the type. "\text4" gives
        // ext4, which is kept in both modes; "nodev\tnfs" gives nfs, kept only with network;
        // "nodev\tproc" is dropped.
        const bool nodev = line.rfind("nodev", 0) == 0;
        auto tab = line.find('\t');
        std::string type = tab == std::string::npos ? line : line.substr(tab + 1);
        type.erase(0, type.find_first_not_of(" \t"));
        type.erase(type.find_last_not_of(" \t\r") + 1);
        if (type.empty()) continue;
        if (!nodev) types.push_back(type);
        else if (network ? (type == "zfs" || type == "ecryptfs" || is_network_type(type)) : type == "zfs")
            types.push_back(type);
    }
    return types;
}

// Keeps the table's order, which sorted_partitions relies on to tell the later of two mounts on
// one point.
std::vector<LinuxFSImpl::Mount> LinuxFSImpl::physical_partitions() const {
    const auto types = read_fs_types(false);
    std::vector<Mount> out;
    for (auto& m : read_mounts()) {
        if (m.device.empty() || m.device == "none") continue;
        if (std::find(types.begin(), types.end(), m.fs_type) == types.end()) continue;
        out.push_back(std::move(m));
    }
    return out;
}

bool LinuxFSImpl::mount_table_changed() const {
    bool changed = !partitions_;
    if (mounts_fd_ < 0) {
        mounts_fd_ = ::open(options_.mounts_path.c_str(), O_RDONLY | O_CLOEXEC);
        changed = true;
    } else {
        // The zero timeout makes this a check that returns at once instead of waiting for a
        // change.
        pollfd p{mounts_fd_, POLLPRI, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR))) changed = true;
    }
    struct stat st {};
    if (::stat(options_.mounts_path.c_str(), &st) == 0) {
        if (st.st_size != mounts_size_ || st.st_mtim.tv_sec != mounts_mtime_.tv_sec ||
            st.st_mtim.tv_nsec != mounts_mtime_.tv_nsec)
            changed = true;
        // Stored on every successful stat, so the next call compares with this one. A difference
        // is therefore seen once, and the caller has to rebuild the list when told of it.
        mounts_size_ = st.st_size;
        mounts_mtime_ = st.st_mtim;
    }
    // Without a way to learn of changes, never trust a cached table.
    return changed || mounts_fd_ < 0;
}

std::shared_ptr<const std::vector<LinuxFSImpl::Mount>> LinuxFSImpl::sorted_partitions() const {
    // Held through the check and the rebuild. The returned pointer is a snapshot: a later rebuild
    // installs a new vector and leaves this one intact for callers still reading it.
    std::lock_guard lock(partitions_mu_);
    if (mount_table_changed()) {
        auto parts = physical_partitions();
        // Of two mounts on one point the later one is visible: reverse, then sort stably.
        std::reverse(parts.begin(), parts.end());
        // Descending text order puts a folder before its ancestors, because a prefix sorts lower:
        // "/home/a", "/home", "/".
        std::stable_sort(parts.begin(), parts.end(),
                         [](const Mount& a, const Mount& b) { return a.mount_point > b.mount_point; });
        partitions_ = std::make_shared<const std::vector<Mount>>(std::move(parts));
    }
    return partitions_;
}

std::optional<std::string> LinuxFSImpl::get_fs_type(const std::string& path) const {
    if (path.empty()) return std::nullopt;
    const auto parts = sorted_partitions();
    // The first match is the deepest mount, thanks to the sort order.
    for (const auto& m : *parts)
        if (fs::is_same_or_below(path, m.mount_point)) return m.fs_type;
    return std::nullopt;
}

std::vector<fs::VolumeInfo> LinuxFSImpl::get_volume_infos() const {
    const auto types = read_fs_types(true);
    std::vector<fs::VolumeInfo> out;
    for (const auto& m : read_mounts()) {
        if (m.device.empty() || std::find(types.begin(), types.end(), m.fs_type) == types.end()) continue;
        struct stat st {};
        // A mount point that cannot be examined is left out, as it has no device number to report.
        if (::lstat(m.mount_point.c_str(), &st) != 0) continue;
        out.push_back({std::to_string(st.st_dev), m.device, m.mount_point, m.fs_type, m.opts});
    }
    return out;
}

// Matches by device number, so the path must exist, and a link is judged by its target. Gives an
// empty string when stat fails or no listed volume has the number.
std::string LinuxFSImpl::get_filesystem_type(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    const std::string dev = std::to_string(st.st_dev);
    for (const auto& v : get_volume_infos())
        if (v.device_id == dev) return v.fs_type;
    return {};
}

std::shared_ptr<LinuxFSImpl> use_this() {
    auto impl = std::make_shared<LinuxFSImpl>();
    fs::set_impl(impl);
    return impl;
}

}  // namespace orvane::headless
