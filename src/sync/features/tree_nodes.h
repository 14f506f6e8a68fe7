#pragma once
// TreeNodes: the working table behind one open selective-sync tree. For every cloud node the tree
// has shown it keeps the saved sync flags and location, the pending ones the user chose but has
// not saved, and the restore mark of backup views; it owns the rules by which one choice spreads
// to descendants and ancestors, cancels out, or makes an externally located folder a top of its
// own. It never touches the sync database, the cloud or the disk.
//
// A private in-memory SQLite database, so that the tests over all children of a folder and the
// walks down a subtree are one indexed query per node even for trees of many thousand items.
//
// Two parents per row: `real_parent_id` is the cloud parent (removing a row removes its cloud
// subtree), `parent_id` the display parent, NULL for the tree's root and for every externally
// located node, which the views show as a top of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/treeapi.h"
#include "db/db.h"
#include "sync/db/sync_records.h"

namespace orvane::sync {

using api::treeapi::SyncMode;
using api::treeapi::SyncOption;

// A node whose shown choice changed: its option and the location to show with it.
struct ChangedChoice {
    std::int64_t node_id = 0;
    SyncOption option = SyncOption::UNSYNC;
    std::optional<std::string> location;
    bool operator==(const ChangedChoice&) const = default;
};
ORVANE_RECORD(ChangedChoice, node_id, option, location)

// A node's pending choice as saving reads it.
struct PendingChoice {
    std::int64_t node_id = 0;
    std::optional<SyncFlag> new_sync_flags;
    std::optional<std::string> new_location;
    bool operator==(const PendingChoice&) const = default;
};
ORVANE_RECORD(PendingChoice, node_id, new_sync_flags, new_location)

struct RestoreMark {
    std::int64_t node_id = 0;
    std::optional<bool> to_restore;
    bool operator==(const RestoreMark&) const = default;
};
ORVANE_RECORD(RestoreMark, node_id, to_restore)

// The option a set of flags shows: PEG first, then the two directions; EXT and BACKUP do not count.
SyncOption sync_option_of(SyncFlag flags);

class TreeNodes : public db::SqliteDB {
  public:
    static const db::BasicTable nodes;
    static const db::DBClass CLASS;

    // The top backup folder keeps its display parent although it is EXT.
    static constexpr SyncFlag BACKUP_TOP = SyncFlag::BACKUP | SyncFlag::EXT | SyncFlag::UPLOAD;

    TreeNodes();

    // Inserts the row or replaces its values (its subtree stays).
    void add(std::int64_t node_id, std::optional<std::int64_t> parent_id, CloudType cl_type,
             SyncFlag current_sync_flags,
             std::optional<std::string> current_location = std::nullopt,
             std::optional<SyncFlag> new_sync_flags = std::nullopt,
             std::optional<std::string> new_location = std::nullopt, bool to_restore = false);

    // (current flags, pending flags)
    std::optional<std::pair<SyncFlag, std::optional<SyncFlag>>> get_sync_flags_pair(
        std::int64_t node_id);
    // The pending location, else the saved one.
    std::optional<std::string> get_location(std::int64_t node_id);
    std::optional<std::string> get_current_location(std::int64_t node_id);
    bool contains(std::int64_t node_id);
    // Removes the row and its cloud subtree; false when there was no row.
    bool remove(std::int64_t node_id);
    std::optional<CloudType> get_cl_type(std::int64_t node_id);

    std::vector<std::int64_t> get_root_node_ids();
    std::optional<std::int64_t> get_real_parent_id(std::int64_t node_id);
    std::vector<std::int64_t> get_real_child_ids(std::int64_t node_id);
    std::optional<std::int64_t> get_parent_id(std::int64_t node_id);
    bool has_children(std::int64_t parent_id);
    bool has_all_children_directly_synced(std::int64_t parent_id);
    bool has_all_children_folder_directly_synced(std::int64_t parent_id);
    bool has_all_children_unsynced(std::int64_t parent_id);
    bool has_new_sync_flags();
    bool has_new_unsync_flags();
    std::size_t size();

    // Chooses flags for the node; the choice spreads to its subtree and its ancestors. Returns
    // every node whose shown choice changed.
    std::vector<ChangedChoice> set_synced(std::int64_t node_id, SyncFlag flags, SyncMode mode);
    // Chooses an external location for the node (none takes it back into its parent's folder).
    // Without a mode no child keeps its own one-way or two-way choice.
    std::vector<ChangedChoice> set_synced_to_location(std::int64_t node_id,
                                                      std::optional<std::string> new_location,
                                                      SyncFlag flags, std::optional<SyncMode> mode);
    // Sets the pending flags as they are (no spreading), cancelling out against the saved ones.
    void choose(std::int64_t node_id, SyncFlag flags);
    // Makes the saved values the row's current ones and re-resolves its pending choice. With EXT
    // and no location the previous saved location stays. Returns the pending pair.
    std::pair<std::optional<SyncFlag>, std::optional<std::string>> set_current_sync_flags(
        std::int64_t node_id, SyncFlag current_sync_flags,
        std::optional<std::string> current_location);
    // Every pending choice, reported with the saved option and location, then forgotten.
    std::vector<ChangedChoice> reset();

    // Display children (display roots for none) with a pending choice or a pegged saved one.
    std::vector<PendingChoice> get_child_new_sync_flags(std::optional<std::int64_t> parent_id);
    // Externally located nodes whose pending choice is to unsync them.
    std::vector<PendingChoice> get_ext_unsynced_sync_flags();
    // The display children's pending choices (for the descent of the save warnings).
    std::optional<PendingChoice> get_pending(std::int64_t node_id);

    // ---- restore marks ----
    std::optional<bool> get_restore_flag(std::int64_t node_id);
    std::vector<RestoreMark> set_restore(std::int64_t node_id, bool to_restore);
    std::vector<RestoreMark> reset_restore();
    bool has_all_children_to_restore(std::int64_t parent_id);
    bool has_all_children_not_to_restore(std::int64_t parent_id);
    bool has_children_to_restore();
    std::vector<RestoreMark> get_child_restore_flags(std::int64_t parent_id);

  private:
    struct RowState {
        std::optional<std::int64_t> real_parent_id;
        SyncFlag current;
        std::optional<std::string> current_location;
        std::optional<SyncFlag> pending;
        std::optional<std::string> new_location;
        CloudType cl_type = CloudType::BLOB;
        SyncFlag effective() const { return pending.value_or(current); }
        std::optional<std::string> effective_location() const {
            return new_location ? new_location : current_location;
        }
    };
    std::optional<RowState> get_row(std::int64_t node_id);
    std::vector<std::pair<std::int64_t, SyncFlag>> display_children(std::int64_t parent_id,
                                                                    bool folders_only);
    // Applies the root rule and the cancelling rule, stores the pending pair and re-parents the
    // row.
    void set_new_sync_flags(std::int64_t node_id, SyncFlag current, std::optional<SyncFlag> pending,
                            std::optional<std::string> current_location,
                            std::optional<std::string> new_location);
    void store_pending(std::int64_t node_id, std::optional<SyncFlag> pending,
                       std::optional<std::string> new_location);
    void update_parent_id(std::int64_t node_id);
    void spread_down(std::int64_t start_id, SyncFlag flags, std::optional<SyncMode> mode,
                     std::vector<ChangedChoice>& out);
    void spread_up(std::int64_t node_id, std::vector<ChangedChoice>& out);
};

}  // namespace orvane::sync
