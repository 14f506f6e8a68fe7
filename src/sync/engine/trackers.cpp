/*
 * Finds the waiting deletion that a newly seen local item really is, and takes it out. items_ owns
 * the entries; two indexes, by inode and by shape, lead to them by node id. track() fills all
 * three and untrack(), which reclaim() uses too, empties them together.
 */
#include "sync/engine/trackers.h"

namespace orvane::sync {

DeletionTracker::Shape DeletionTracker::shape_of(const std::string& name,
                                                 const fs::FileInfo& info) {
    return {name, info.type, info.size, info.mtime_ms};
}

void DeletionTracker::track(std::int64_t node_id, std::string name, fs::FileInfo info) {
    // Without this, emplace would keep the node's old entry beside the new keys.
    untrack(node_id);
    if (!info.node_id.empty()) by_ino_[info.node_id] = node_id;
    by_shape_[shape_of(name, info)] = node_id;
    items_.emplace(node_id, Item{std::move(name), std::move(info)});
}

bool DeletionTracker::untrack(std::int64_t node_id) {
    auto it = items_.find(node_id);
    if (it == items_.end()) return false;
    const auto& [name, info] = it->second;
    // An index entry may belong to another node by now: with 7 and then 9 tracked under the same
    // name, type, size and time, by_shape_ holds 9, and untracking 7 must leave it.
    if (auto ino = by_ino_.find(info.node_id); ino != by_ino_.end() && ino->second == node_id)
        by_ino_.erase(ino);
    if (auto shape = by_shape_.find(shape_of(name, info));
        shape != by_shape_.end() && shape->second == node_id)
        by_shape_.erase(shape);
    items_.erase(it);
    return true;
}

std::optional<std::int64_t> DeletionTracker::reclaim(const std::string& name,
                                                     const fs::FileInfo& info) {
    std::optional<std::int64_t> hit;
    // Inode numbers are reused at once: a deleted folder's node must not become a new file.
    if (auto ino = by_ino_.find(info.node_id); !info.node_id.empty() && ino != by_ino_.end() &&
                                               items_.at(ino->second).info.type == info.type)
        hit = ino->second;
    else if (auto shape = by_shape_.find(shape_of(name, info)); shape != by_shape_.end())
        hit = shape->second;
    if (!hit) return std::nullopt;
    untrack(*hit);
    return hit;
}

}  // namespace orvane::sync
