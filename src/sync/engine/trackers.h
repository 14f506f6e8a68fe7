#pragma once
// The supervisor's two trackers of local items in flight. DeletionTracker holds items whose local
// deletion waits to be carried out, so that an item appearing elsewhere meanwhile is recognised
// as moved (by device/inode on one file system, by name, type, size and time across file
// systems). MoveTracker holds moves of local items being carried out to the cloud, so that path
// look-ups see the new place before the database does.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "fs/file_info.h"

namespace orvane::sync {

class DeletionTracker {
  public:
    void track(std::int64_t node_id, std::string name, fs::FileInfo info);
    // True if the item was still tracked (and is no longer), false if it was reclaimed meanwhile.
    bool untrack(std::int64_t node_id);
    // The tracked item this one is, by device/inode first, then by name, type, size and time; a
    // hit is untracked.
    std::optional<std::int64_t> reclaim(const std::string& name, const fs::FileInfo& info);
    std::size_t size() const { return items_.size(); }

  private:
    using Shape = std::tuple<std::string, fs::FileType, std::int64_t, std::int64_t>;
    static Shape shape_of(const std::string& name, const fs::FileInfo& info);
    struct Item {
        std::string name;
        fs::FileInfo info;
    };
    std::unordered_map<std::int64_t, Item> items_;
    std::unordered_map<std::string, std::int64_t> by_ino_;
    std::map<Shape, std::int64_t> by_shape_;
};

struct MovedLocation {
    std::optional<std::int64_t> new_parent_id;  // none for a root moved to a new path
    std::string new_name;
    bool operator==(const MovedLocation&) const = default;
};

class MoveTracker {
  public:
    void track(std::int64_t node_id, std::optional<std::int64_t> new_parent_id,
               std::string new_name) {
        moves_[node_id] = MovedLocation{new_parent_id, std::move(new_name)};
    }
    void untrack(std::int64_t node_id) { moves_.erase(node_id); }
    std::optional<MovedLocation> get_moved_location(std::int64_t node_id) const {
        auto it = moves_.find(node_id);
        if (it == moves_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const { return moves_.size(); }

  private:
    std::unordered_map<std::int64_t, MovedLocation> moves_;
};

}  // namespace orvane::sync
