#pragma once
// The Linux access object: naming per file-system type of the containing mount, the freedesktop
// trash (through GIO), volumes, remote-file-system detection and the inotify watcher.

#include <sys/types.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/fs_impl.h"

namespace orvane::headless {

// Where the kernel's mount and file-system tables are read (tests point these at fixtures).
struct LinuxFSOptions {
    std::string mounts_path = "/proc/self/mounts";
    std::string filesystems_path = "/proc/filesystems";
};

class LinuxFSImpl : public fs::DefaultFSImpl {
public:
    explicit LinuxFSImpl(LinuxFSOptions options = {});
    ~LinuxFSImpl() override;

    // True also for a dangling link: links are never followed.
    bool exists(const std::string& path) const override;
    bool is_default_temporary_dir_name(std::string_view name) const override;
    bool is_default_temporary_reg_name(std::string_view name) const override;

    std::shared_ptr<fs::FSWatcher> create_fs_watcher(std::shared_ptr<fs::FSWatcherListener> listener) override;
    std::shared_ptr<fs::FSWatcher> get_fs_watcher() const override;

    bool is_remote(const std::string& path) const override;
    // Moves the item to the user's freedesktop trash: the home trash, or the trash of the volume
    // that holds it. Throws NotSupportedError where the volume has no trash.
    void move_to_trash(const std::string& path) override;

    // Type of the physical partition whose mount point holds the path (deepest mount wins).
    std::optional<std::string> get_fs_type(const std::string& path) const override;
    std::vector<fs::VolumeInfo> get_volume_infos() const override;
    std::string get_filesystem_type(const std::string& path) const override;

protected:
    const CharSet& invalid_chars_for(const std::optional<std::string>& parent) const override;

private:
    struct Mount {
        std::string device, mount_point, fs_type, opts;
    };
    std::vector<Mount> read_mounts() const;
    // Block-device types from the file-system table; with `network`, also the network and
    // stacked types a volume may have (zfs, ecryptfs, afp, cifs, nfs).
    std::vector<std::string> read_fs_types(bool network) const;
    std::vector<Mount> physical_partitions() const;
    // The physical partitions, deepest mount point first, read again only after the mount table
    // changed: names are checked against them for every item, and the table rarely changes.
    std::shared_ptr<const std::vector<Mount>> sorted_partitions() const;
    bool mount_table_changed() const;  // under partitions_mu_

    LinuxFSOptions options_;
    mutable std::mutex partitions_mu_;
    mutable std::shared_ptr<const std::vector<Mount>> partitions_;
    // Open on the mount table: the kernel flags it (POLLPRI) when anything is mounted or
    // unmounted. A table that is a plain file (tests) is compared by its stat instead.
    mutable int mounts_fd_ = -1;
    mutable struct timespec mounts_mtime_ {};
    mutable off_t mounts_size_ = -1;
    std::map<std::string, CharSet, std::less<>> fs_type_chars_;
    mutable std::mutex watcher_mu_;
    std::shared_ptr<fs::FSWatcher> watcher_;
};

// Creates a LinuxFSImpl and installs it as the process's access object.
std::shared_ptr<LinuxFSImpl> use_this();

}  // namespace orvane::headless
