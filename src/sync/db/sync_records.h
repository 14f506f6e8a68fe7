#pragma once
// The sync database's enumerations and records: the engine's picture of one item on both sides.
// Composite records are their parts' fields in order (SyncedItem = SyncNode + FSItem + fs_flags +
// CloudItem + cl_flags) and convert back to each part with as_<Part>().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::sync {

// Fixed node ids of the base roots. BACKUP and STARRED name browser trees; no row carries them.
enum class SpecialNodeID : std::int64_t { MAIN = -1, SHARED = -2, TEAM = -3, BACKUP = -4, STARRED = -5 };

constexpr std::int64_t node_id(SpecialNodeID id) { return static_cast<std::int64_t>(id); }
constexpr bool is_special_node_id(std::int64_t id) { return id <= -1 && id >= -5; }

// Cloud ids of the SHARED and TEAM pseudo roots, also used as pseudo parent ids.
ORVANE_STRING_ENUM(SpecialCloudID, SHARED, TEAM)

enum class SyncFlag : std::int64_t {
    UNSYNCED = 0,
    UPLOAD = 1,
    DOWNLOAD = 2,
    SYNCED = 3,
    PEG = 4,
    PEGGED = 5,
    EXT = 8,
    BACKUP = 16,
};
ORVANE_ENUM_FLAGS(SyncFlag)

// Non-zero flags that lack UPLOAD or DOWNLOAD (a pegged folder counts, as it lacks DOWNLOAD).
constexpr bool is_one_way_syncing(SyncFlag flags) {
    return flags != SyncFlag::UNSYNCED && (!has_flag(flags, SyncFlag::UPLOAD) || !has_flag(flags, SyncFlag::DOWNLOAD));
}
constexpr bool any_flag(SyncFlag set, SyncFlag flag) { return (set & flag) != SyncFlag::UNSYNCED; }

// TOP is tested by equality: the other bits are reserved and never set by the engine.
enum class FSFlag : std::int64_t { NONE = 0, TOP = 1, IGNORED = 2, BACKEDUP = 4 };
ORVANE_ENUM_FLAGS(FSFlag)

enum class CloudFlag : std::int64_t { NONE = 0 };

ORVANE_STRING_ENUM_VALUES(CloudType, (FOLDER, "F"), (BLOB, "B"), (SPECIAL, "S"))

// Keys of the sync_prefs table; values are stored as JSON text.
ORVANE_STRING_ENUM(SyncPref, IGNORE_RULES, EXPORT_OPTION, MIGRATION_SOURCE, AUTO_SYNC_PARTIAL,
                   CONFLICT_RESOLUTION_OPTION, BACKUP_ROOT, PAUSED_STORAGES)

struct NodeID {
    std::int64_t node_id = 0;
    bool operator==(const NodeID&) const = default;
};
ORVANE_RECORD(NodeID, node_id)

struct SyncNode {
    std::int64_t node_id = 0;
    std::optional<std::int64_t> parent_id;  // none for a base root
    SyncFlag sync_flags = SyncFlag::UNSYNCED;

    // Local-to-cloud one-way: flags set, without PEG and without DOWNLOAD.
    bool is_l2c_synced() const {
        return sync_flags != SyncFlag::UNSYNCED && !any_flag(sync_flags, SyncFlag::PEG) &&
               !any_flag(sync_flags, SyncFlag::DOWNLOAD);
    }
    bool operator==(const SyncNode&) const = default;
};
ORVANE_RECORD(SyncNode, node_id, parent_id, sync_flags)

struct FSItem {
    std::string fs_name;  // bare name, or the absolute path of a TOP item
    std::string fs_type;  // "R" file, "D" directory, "L" link, "?" other
    double fs_mtime = 0;  // seconds, millisecond precision
    std::int64_t fs_size = 0;
    std::string fs_ino;  // "<device>/<inode>"

    bool is_dir() const { return fs_type == "D"; }
    bool operator==(const FSItem&) const = default;
};
ORVANE_RECORD(FSItem, fs_name, fs_type, fs_mtime, fs_size, fs_ino)

struct FSLocation {
    std::optional<std::int64_t> parent_id;  // none for a top
    std::string path;                       // name, or the absolute path of a top

    bool is_top() const { return !parent_id.has_value(); }
    bool operator==(const FSLocation&) const = default;
};
ORVANE_RECORD(FSLocation, parent_id, path)

struct CloudItem {
    std::string cl_id;
    std::string cl_name;
    CloudType cl_type = CloudType::BLOB;
    double cl_mtime = 0;
    std::optional<std::int64_t> cl_size;
    std::optional<std::string> cl_mime_type;
    std::optional<std::string> cl_checksum;  // "<algorithm>:<hex digest>"

    bool is_folder() const { return cl_type == CloudType::FOLDER; }
    bool operator==(const CloudItem&) const = default;
};
ORVANE_RECORD(CloudItem, cl_id, cl_name, cl_type, cl_mtime, cl_size, cl_mime_type, cl_checksum)

struct FSNode : SyncNode, FSItem {
    FSFlag fs_flags = FSFlag::NONE;

    bool is_top() const { return fs_flags == FSFlag::TOP; }
    ORVANE_AS(SyncNode)
    ORVANE_AS(FSItem)
    bool operator==(const FSNode&) const = default;
};
ORVANE_RECORD_EXTENDS2(FSNode, SyncNode, FSItem, fs_flags)

struct CloudNode : SyncNode, CloudItem {
    CloudFlag cl_flags = CloudFlag::NONE;

    ORVANE_AS(SyncNode)
    ORVANE_AS(CloudItem)
    bool operator==(const CloudNode&) const = default;
};
ORVANE_RECORD_EXTENDS2(CloudNode, SyncNode, CloudItem, cl_flags)

struct SyncedItem : FSNode, CloudItem {
    CloudFlag cl_flags = CloudFlag::NONE;

    ORVANE_AS(FSNode)
    ORVANE_AS(CloudItem)
    SyncNode as_SyncNode() const { return static_cast<const SyncNode&>(*this); }
    FSItem as_FSItem() const { return static_cast<const FSItem&>(*this); }
    CloudNode as_CloudNode() const { return CloudNode{as_SyncNode(), as_CloudItem(), cl_flags}; }
    bool operator==(const SyncedItem&) const = default;
};
ORVANE_RECORD_EXTENDS2(SyncedItem, FSNode, CloudItem, cl_flags)

struct FullCloudItem : CloudItem {
    std::vector<std::string> cl_parent_ids;

    ORVANE_AS(CloudItem)
    bool operator==(const FullCloudItem&) const = default;
};
ORVANE_RECORD_EXTENDS(FullCloudItem, CloudItem, cl_parent_ids)

struct SyncChoice {
    // None when read from a node that has no pending choice.
    std::optional<SyncFlag> chosen_sync_flags;
    std::optional<std::string> chosen_location;  // absolute local path of an external top

    bool operator==(const SyncChoice&) const = default;
};
ORVANE_RECORD(SyncChoice, chosen_sync_flags, chosen_location)

struct NodeChoice : SyncNode, SyncChoice {
    bool has_choice() const { return chosen_sync_flags.has_value(); }
    SyncFlag current_sync_flags() const { return chosen_sync_flags.value_or(sync_flags); }

    ORVANE_AS(SyncNode)
    ORVANE_AS(SyncChoice)
    bool operator==(const NodeChoice&) const = default;
};
ORVANE_RECORD_EXTENDS2(NodeChoice, SyncNode, SyncChoice)

struct CloudNodeChoice : NodeChoice, CloudItem {
    CloudFlag cl_flags = CloudFlag::NONE;

    ORVANE_AS(NodeChoice)
    ORVANE_AS(CloudItem)
    SyncNode as_SyncNode() const { return static_cast<const SyncNode&>(*this); }
    SyncChoice as_SyncChoice() const { return static_cast<const SyncChoice&>(*this); }
    CloudNode as_CloudNode() const { return CloudNode{as_SyncNode(), as_CloudItem(), cl_flags}; }
    bool operator==(const CloudNodeChoice&) const = default;
};
ORVANE_RECORD_EXTENDS2(CloudNodeChoice, NodeChoice, CloudItem, cl_flags)

struct BackedUpItem : SyncedItem {
    std::optional<double> last_backup_time;

    ORVANE_AS(SyncedItem)
    bool operator==(const BackedUpItem&) const = default;
};
ORVANE_RECORD_EXTENDS(BackedUpItem, SyncedItem, last_backup_time)

}  // namespace orvane::sync
