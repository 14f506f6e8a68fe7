#pragma once
// Storage devices with mounted file systems, from /dev/disk/by-id, /dev/disk/by-label,
// /proc/partitions and /proc/mounts. The roots are injectable so the rules run on fixtures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/platform.h"

namespace orvane::headless {

struct SpaceInfo {
    int64_t total = 0;
    int64_t free = 0;
};

struct StorageSources {
    std::filesystem::path dev_root = "/dev";
    std::filesystem::path proc_root = "/proc";
    std::function<SpaceInfo(const std::string& mount_point)> space;  // default: statvfs
    std::function<bool(const std::string& path)> is_mount;           // default: a real mount point
};

std::vector<core::StorageDevice> list_storages(const StorageSources& sources, bool allow_duplicates);

// "My\x20Disk" → "My Disk": the escapes udev writes into link names.
std::string decode_udev_escapes(std::string_view name);

// Whether the mounted device names a partition of (or is) the disk: the rest of its name is
// empty, digits, or "p" and digits ("/dev/sda1", "/dev/nvme0n1p2"; never "/dev/sdaa1").
bool is_partition_of(std::string_view partition, std::string_view disk);

}  // namespace orvane::headless
