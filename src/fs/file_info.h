#pragma once
// What the layer knows about one item on disk, and about one mounted volume.

#include <cstdint>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::fs {

// Stored as one character in the sync database.
ORVANE_STRING_ENUM_VALUES(FileType, (REG, "R"), (DIR, "D"), (LINK, "L"), (UNKNOWN, "?"))

// Built from lstat: links are never followed. The modification time is kept as whole
// milliseconds (truncated toward zero) so that two reads of one file always compare equal and a
// database round trip through a double cannot drift.
struct FileInfo {
    FileType type = FileType::UNKNOWN;
    int64_t mtime_ms = 0;
    int64_t size = 0;
    // "<st_dev>/<st_ino>": the local identity of an item across renames.
    std::string node_id;

    double mtime() const { return static_cast<double>(mtime_ms) / 1000.0; }
    bool is_dir() const { return type == FileType::DIR; }
    const std::string& ino() const { return node_id; }

    bool operator==(const FileInfo&) const = default;
};
ORVANE_RECORD(FileInfo, type, mtime_ms, size, node_id)

FileType file_type_of(mode_t mode);
FileInfo file_info_from_stat(const struct stat& st);
// Milliseconds since the epoch, truncated toward zero (also for times before 1970).
int64_t mtime_ms_of(const struct stat& st);
std::string node_id_of(const struct stat& st);

struct VolumeInfo {
    std::string device_id;  // decimal st_dev of the mount point, as in the first half of a node id
    std::string device;
    std::string mount_point;
    std::string fs_type;
    std::string opts;

    bool operator==(const VolumeInfo&) const = default;
};
ORVANE_RECORD(VolumeInfo, device_id, device, mount_point, fs_type, opts)

}  // namespace orvane::fs
