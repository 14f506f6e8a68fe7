#pragma once
// Operations: what the engine decides to do about one synced item, handed to that item's changer
// work (`new_op`). Plain value records; `op_name` is the class name the changer works register
// their running tasks under, and the text form is what their log lines show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/file_info.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::sync {

struct LocalRefresh {
    bool operator==(const LocalRefresh&) const = default;
};
struct LocalAdd {
    std::string name;
    bool consider_move = true;
    bool from_refresh = false;
    bool operator==(const LocalAdd&) const = default;
};
struct LocalMove {
    std::string name;
    std::int64_t moved_id = 0;
    bool operator==(const LocalMove&) const = default;
};
struct LocalDelete {
    std::optional<fs::FileInfo> file_info;
    bool missing_file = false;
    bool operator==(const LocalDelete&) const = default;
};
struct LocalIgnore {
    bool operator==(const LocalIgnore&) const = default;
};
struct ChoiceChange {
    bool operator==(const ChoiceChange&) const = default;
};
struct CloudRefresh {
    bool operator==(const CloudRefresh&) const = default;
};
struct CloudAdd {
    std::string name;
    std::int64_t cl_node_id = 0;
    bool operator==(const CloudAdd&) const = default;
};
struct TopMount {
    bool operator==(const TopMount&) const = default;
};
struct TopMove {
    std::string new_path;
    bool operator==(const TopMove&) const = default;
};
struct CloudRename {
    bool operator==(const CloudRename&) const = default;
};
struct CloudMove {
    std::int64_t new_parent_id = 0;
    bool operator==(const CloudMove&) const = default;
};
// Why an item is removed locally: gone in the cloud, unsynced by the user (an item or a root),
// or inside a folder that is being removed.
ORVANE_STRING_ENUM(CloudDeleteSource, CLOUD, SELSYNC, SELSYNC_TOP, INDIRECT)
struct CloudDelete {
    CloudDeleteSource source = CloudDeleteSource::CLOUD;
    bool operator==(const CloudDelete&) const = default;
};
struct LocalModify {
    bool operator==(const LocalModify&) const = default;
};
struct CloudModify {
    bool overwrite_local_changes = false;
    bool operator==(const CloudModify&) const = default;
};
struct ChoiceResync {
    bool operator==(const ChoiceResync&) const = default;
};

ORVANE_RECORD(LocalAdd, name, consider_move, from_refresh)
ORVANE_RECORD(LocalMove, name, moved_id)
ORVANE_RECORD(LocalDelete, file_info, missing_file)
ORVANE_RECORD(CloudAdd, name, cl_node_id)
ORVANE_RECORD(TopMove, new_path)
ORVANE_RECORD(CloudMove, new_parent_id)
ORVANE_RECORD(CloudDelete, source)
ORVANE_RECORD(CloudModify, overwrite_local_changes)

using Operation = std::variant<LocalRefresh, LocalAdd, LocalMove, LocalDelete, LocalIgnore,
                               ChoiceChange, CloudRefresh, CloudAdd, TopMount, TopMove, CloudRename,
                               CloudMove, CloudDelete, LocalModify, CloudModify, ChoiceResync>;

// "CloudDelete"
std::string_view op_name(const Operation& op);
// "CloudDelete(source='SELSYNC')"
std::string op_repr(const Operation& op);

// Modification times count as different only a whole second apart: clouds and file systems keep
// them at different precisions.
inline bool are_mtimes_different(double a, double b, double threshold = 1.0) {
    return (a > b ? a - b : b - a) >= threshold;
}

// Which kind of changer work takes the operation.
bool accepted_by_dir(const Operation& op);
bool accepted_by_file(const Operation& op);

}  // namespace orvane::sync
