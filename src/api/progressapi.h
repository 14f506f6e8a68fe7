/*
 * Describes running work to a user interface through an abstract feed. A caller obtains it from
 * get_progress_feed, reads the current items with get_progress_items and then follows changes with
 * get_updates, keyed by Progress::id.
 */
#pragma once
// The progress API: transfers and scans in progress.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_function.h"
#include "api/treeapi.h"
#include "async/task.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::progressapi {

ORVANE_STRING_ENUM(ProgressType, UPLOAD, DOWNLOAD, SCAN, REMOVE, UNSYNC)

struct Progress {
    std::string id;
    ProgressType type = ProgressType::UPLOAD;
    std::string account_id;
    treeapi::NodeType node_type = treeapi::NodeType::REGULAR;
    std::string filename;
    // Both byte counts start at 0, so code that derives a percentage must check for a size of 0
    // before dividing. With size 200 and transferred_bytes 50 it is 25 percent.
    int64_t size = 0;
    int64_t transferred_bytes = 0;
    std::optional<std::string> icon_url;
    bool operator==(const Progress&) const = default;
};
ORVANE_RECORD(Progress, id, type, account_id, node_type, filename, size, transferred_bytes, icon_url)

struct ProgressFeedUpdate {
    std::vector<Progress> add;
    // Whole records, not maps of changed fields, so a receiver can replace the entry with the same
    // id.
    std::vector<Progress> update;
    std::vector<std::string> remove;
    bool operator==(const ProgressFeedUpdate&) const = default;
};
ORVANE_RECORD(ProgressFeedUpdate, add, update, remove)

// Every operation runs on the core loop.
class ProgressFeed {
public:
    virtual ~ProgressFeed() = default;
    virtual async::Task<std::vector<Progress>> get_progress_items() = 0;
    // Waits until there is an update.
    virtual async::Task<std::vector<ProgressFeedUpdate>> get_updates() = 0;
    virtual async::Task<void> select_progress(std::string progress_id) = 0;
};

inline ApiFunction<std::shared_ptr<ProgressFeed>()> get_progress_feed{"progressapi.get_progress_feed"};

}  // namespace orvane::api::progressapi
