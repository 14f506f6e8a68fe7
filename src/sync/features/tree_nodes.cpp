/*
 * Keeps the pending and saved sync choices of a tree in an in-memory SQLite table and works out
 * how one choice changes its neighbours. A row holds saved flags beside optional new ones, and the
 * new ones win wherever both exist. It also has two parents: the real one, and the display one,
 * which is cleared when the row shows as a root of its own. A choice is stored on its node, spread
 * down over displayed children, then summed up through the ancestors, all in one transaction, and
 * the changed rows are returned for the views. Restore marks travel the same two ways but
 * independently of the sync flags.
 */
#include "sync/features/tree_nodes.h"

#include <deque>

namespace orvane::sync {

namespace {

// An empty string counts as no location, the same as a missing one.
bool tree_nodes_location_empty(const std::optional<std::string>& location) {
    return !location || location->empty();
}

// The display parent a row has with these effective flags.
bool tree_nodes_is_display_root(SyncFlag flags) {
    // This test is repeated in SQL by update_parent_id and reset, with the flag values written as
    // numbers. All three must agree, or a row lands under a different display parent depending on
    // which method touched it last.
    return any_flag(flags, SyncFlag::EXT) && flags != TreeNodes::BACKUP_TOP;
}

// A pending choice that equals the saved one cancels out, unless it moves the node elsewhere.
std::pair<std::optional<SyncFlag>, std::optional<std::string>> tree_nodes_resolve(
    SyncFlag current, const std::optional<std::string>& current_location,
    std::optional<SyncFlag> pending, std::optional<std::string> new_location) {
    // With SYNCED saved at "/a", a pending SYNCED without a location or with "/a" gives nothing
    // pending, while SYNCED with "/b" stays pending, because the move is itself a change.
    if (pending && *pending == current) {
        if (tree_nodes_location_empty(new_location)) return {std::nullopt, std::nullopt};
        if (new_location == current_location) return {std::nullopt, std::nullopt};
    }
    return {pending, std::move(new_location)};
}

}  // namespace

SyncOption sync_option_of(SyncFlag flags) {
    // PEG is tested first and hides the direction, so PEGGED | DOWNLOAD reads as PARTIAL, not
    // DOWNLOAD. EXT has no influence on the option.
    if (any_flag(flags, SyncFlag::PEG)) return SyncOption::PARTIAL;
    bool up = any_flag(flags, SyncFlag::UPLOAD);
    bool down = any_flag(flags, SyncFlag::DOWNLOAD);
    if (up && down) return SyncOption::SYNC;
    if (up) return SyncOption::UPLOAD;
    if (down) return SyncOption::DOWNLOAD;
    return SyncOption::UNSYNC;
}

// The cascade hangs on real_parent_id because parent_id is NULL for rows shown as roots; a cascade
// on parent_id would miss those when their real ancestor goes.
const db::BasicTable TreeNodes::nodes{
    "nodes",
    {"node_id INTEGER PRIMARY KEY", "parent_id INTEGER",
     "real_parent_id INTEGER REFERENCES nodes(node_id) ON DELETE CASCADE",
     "current_sync_flags INTEGER NOT NULL", "current_location TEXT", "new_sync_flags INTEGER",
     "new_location TEXT", "to_restore INTEGER", "cl_type TEXT NOT NULL"},
    {},
    {"parent_id", "real_parent_id", "new_sync_flags"}};

// Private to one connection: no journal, no lock to hold, nothing to sync to disk.
const db::DBClass TreeNodes::CLASS{"TreeNodes", 0, {&TreeNodes::nodes}, "OFF", false, "MEMORY"};

// The integrity check is skipped because a fresh in-memory database has no earlier content that
// could be damaged.
TreeNodes::TreeNodes() : SqliteDB(CLASS, MEMORY, db::Options{.check_integrity = false}) {
    init_schema();
}

// Adds a node or overwrites the one with the same id, pending choice included. Passing no new
// flags for a known node therefore drops the choice it had.
void TreeNodes::add(std::int64_t node_id, std::optional<std::int64_t> parent_id, CloudType cl_type,
                    SyncFlag current_sync_flags, std::optional<std::string> current_location,
                    std::optional<SyncFlag> new_sync_flags, std::optional<std::string> new_location,
                    bool to_restore) {
    auto [pending, location] = tree_nodes_resolve(current_sync_flags, current_location,
                                                  new_sync_flags, std::move(new_location));
    // The display parent follows the effective flags: a node whose new flags carry EXT becomes a
    // display root at once, before anything is saved.
    SyncFlag effective = new_sync_flags.value_or(current_sync_flags);
    std::optional<std::int64_t> display_parent = parent_id;
    if (tree_nodes_is_display_root(effective)) display_parent.reset();
    // The upsert changes an existing row in place. INSERT OR REPLACE would delete the old row
    // first, and the cascade on real_parent_id could then take its children along.
    execute(
        "INSERT INTO nodes (node_id, parent_id, real_parent_id, current_sync_flags, "
        "current_location, "
        "new_sync_flags, new_location, to_restore, cl_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (node_id) DO UPDATE SET parent_id = excluded.parent_id, real_parent_id = "
        "excluded.real_parent_id, current_sync_flags = excluded.current_sync_flags, "
        "current_location = "
        "excluded.current_location, new_sync_flags = excluded.new_sync_flags, new_location = "
        "excluded.new_location, to_restore = excluded.to_restore, cl_type = excluded.cl_type",
        {node_id, display_parent, parent_id, current_sync_flags, current_location, pending,
         location, to_restore ? 1 : 0, cl_type});
}

// The shared reader behind the small getters and the spreading methods. The result is a snapshot:
// after a write the row must be read again to see the stored values.
std::optional<TreeNodes::RowState> TreeNodes::get_row(std::int64_t node_id) {
    auto row = get_first(
        "SELECT real_parent_id, current_sync_flags, current_location, new_sync_flags, "
        "new_location, cl_type "
        "FROM nodes WHERE node_id = ?",
        {node_id});
    if (!row) return std::nullopt;
    return RowState{row->get<std::optional<std::int64_t>>(0), row->get<SyncFlag>(1),
                    row->get<std::optional<std::string>>(2),  row->get<std::optional<SyncFlag>>(3),
                    row->get<std::optional<std::string>>(4),  row->get<CloudType>(5)};
}

// The outer optional is empty for an unknown node, the second member for a known node without a
// pending choice.
std::optional<std::pair<SyncFlag, std::optional<SyncFlag>>> TreeNodes::get_sync_flags_pair(
    std::int64_t node_id) {
    auto row = get_row(node_id);
    if (!row) return std::nullopt;
    return std::pair{row->current, row->pending};
}

// Gives the effective location, whereas get_current_location gives the saved one. Both return
// nothing for an unknown node as well as for a node without a location.
std::optional<std::string> TreeNodes::get_location(std::int64_t node_id) {
    auto row = get_row(node_id);
    return row ? row->effective_location() : std::nullopt;
}

std::optional<std::string> TreeNodes::get_current_location(std::int64_t node_id) {
    auto row = get_row(node_id);
    return row ? row->current_location : std::nullopt;
}

std::optional<CloudType> TreeNodes::get_cl_type(std::int64_t node_id) {
    auto row = get_row(node_id);
    if (!row) return std::nullopt;
    return row->cl_type;
}

bool TreeNodes::contains(std::int64_t node_id) {
    return get_first("SELECT 1 FROM nodes WHERE node_id = ?", {node_id}).has_value();
}

bool TreeNodes::remove(std::int64_t node_id) {
    return execute("DELETE FROM nodes WHERE node_id = ?", {node_id}).rowcount > 0;
}

std::size_t TreeNodes::size() {
    // COUNT(*) yields a row even for an empty table, so the result can be dereferenced without a
    // check.
    return static_cast<std::size_t>(get_first("SELECT COUNT(*) FROM nodes")->get<std::int64_t>(0));
}

// Selects by display parent, so besides nodes without a real parent it returns those detached
// because they are synced to a location of their own.
std::vector<std::int64_t> TreeNodes::get_root_node_ids() {
    std::vector<std::int64_t> out;
    for (const auto& row :
         get_all("SELECT node_id FROM nodes WHERE parent_id IS NULL ORDER BY node_id"))
        out.push_back(row.get<std::int64_t>(0));
    return out;
}

// Nothing is returned both for an unknown node and for one without a parent; use contains to tell
// them apart.
std::optional<std::int64_t> TreeNodes::get_real_parent_id(std::int64_t node_id) {
    auto row = get_first("SELECT real_parent_id FROM nodes WHERE node_id = ?", {node_id});
    return row ? row->get<std::optional<std::int64_t>>(0) : std::nullopt;
}

std::optional<std::int64_t> TreeNodes::get_parent_id(std::int64_t node_id) {
    auto row = get_first("SELECT parent_id FROM nodes WHERE node_id = ?", {node_id});
    return row ? row->get<std::optional<std::int64_t>>(0) : std::nullopt;
}

std::vector<std::int64_t> TreeNodes::get_real_child_ids(std::int64_t node_id) {
    std::vector<std::int64_t> out;
    for (const auto& row :
         get_all("SELECT node_id FROM nodes WHERE real_parent_id = ? ORDER BY node_id", {node_id}))
        out.push_back(row.get<std::int64_t>(0));
    return out;
}

bool TreeNodes::has_children(std::int64_t parent_id) {
    return get_first("SELECT 1 FROM nodes WHERE parent_id = ? LIMIT 1", {parent_id}).has_value();
}

// Looks for one counterexample among the displayed children, by effective flags: bit 4 set, or no
// flags at all. A parent without displayed children therefore yields true, as it does in the
// sibling checks below.
bool TreeNodes::has_all_children_directly_synced(std::int64_t parent_id) {
    return !get_first(
                "SELECT 1 FROM nodes WHERE parent_id = ? AND (coalesce(new_sync_flags, "
                "current_sync_flags) & 4 != 0 "
                "OR coalesce(new_sync_flags, current_sync_flags) = 0) LIMIT 1",
                {parent_id})
                .has_value();
}

// Files are left out of the test, so a folder that holds only files yields true.
bool TreeNodes::has_all_children_folder_directly_synced(std::int64_t parent_id) {
    return !get_first(
                "SELECT 1 FROM nodes WHERE parent_id = ? AND cl_type = 'F' AND "
                "(coalesce(new_sync_flags, "
                "current_sync_flags) & 4 != 0 OR coalesce(new_sync_flags, current_sync_flags) = 0) "
                "LIMIT 1",
                {parent_id})
                .has_value();
}

bool TreeNodes::has_all_children_unsynced(std::int64_t parent_id) {
    return !get_first(
                "SELECT 1 FROM nodes WHERE parent_id = ? AND coalesce(new_sync_flags, "
                "current_sync_flags) != 0 LIMIT 1",
                {parent_id})
                .has_value();
}

bool TreeNodes::has_new_sync_flags() {
    return get_first("SELECT 1 FROM nodes WHERE new_sync_flags IS NOT NULL LIMIT 1").has_value();
}

// Finds only choices that would turn a node off; a node that is unsynced already and has no
// pending flags does not count.
bool TreeNodes::has_new_unsync_flags() {
    return get_first("SELECT 1 FROM nodes WHERE new_sync_flags = 0 LIMIT 1").has_value();
}

// Writes the pair as given. Callers first cancel out choices equal to the saved one and afterwards
// call update_parent_id, since new flags can change where the row is shown.
void TreeNodes::store_pending(std::int64_t node_id, std::optional<SyncFlag> pending,
                              std::optional<std::string> new_location) {
    execute("UPDATE nodes SET new_sync_flags = ?, new_location = ? WHERE node_id = ?",
            {pending, new_location, node_id});
}

// Works in both directions: gaining EXT detaches the row from its display parent, and losing it
// puts the row back under real_parent_id.
void TreeNodes::update_parent_id(std::int64_t node_id) {
    // Written as one statement so that it reads the row's flags as they are now.
    execute(
        "UPDATE nodes SET parent_id = CASE WHEN coalesce(new_sync_flags, current_sync_flags) & 8 "
        "!= 0 AND "
        "coalesce(new_sync_flags, current_sync_flags) != 25 THEN NULL ELSE real_parent_id END "
        "WHERE node_id = ?",
        {node_id});
}

void TreeNodes::set_new_sync_flags(std::int64_t node_id, SyncFlag current,
                                   std::optional<SyncFlag> pending,
                                   std::optional<std::string> current_location,
                                   std::optional<std::string> new_location) {
    // A base root is never fully synced or fully unsynced by choice: it stays pegged, so that new
    // children follow their own choices.
    if (is_special_node_id(node_id) && pending) {
        // Only an unsynced root asked to be unsynced stays as it is; every other request becomes
        // pegged, keeping the saved DOWNLOAD bit. Asking for SYNCED without a location on a root
        // saved as PEGGED gives PEGGED again, which then cancels out.
        if (*pending == SyncFlag::UNSYNCED && current == SyncFlag::UNSYNCED)
            pending.reset();
        else
            pending = any_flag(current, SyncFlag::DOWNLOAD) ? SyncFlag::PEGGED | SyncFlag::DOWNLOAD
                                                            : SyncFlag::PEGGED;
    }
    auto [flags, location] =
        tree_nodes_resolve(current, current_location, pending, std::move(new_location));
    store_pending(node_id, flags, std::move(location));
    // Must follow store_pending, because it reads the flags from the stored row.
    update_parent_id(node_id);
}

// Returns a finished copy of the children with their effective flags, so spread_down can change
// rows while it goes through the list.
std::vector<std::pair<std::int64_t, SyncFlag>> TreeNodes::display_children(std::int64_t parent_id,
                                                                           bool folders_only) {
    std::vector<std::pair<std::int64_t, SyncFlag>> out;
    auto rows = folders_only
                    ? get_all(
                          "SELECT node_id, coalesce(new_sync_flags, current_sync_flags) FROM nodes "
                          "WHERE parent_id = ? AND cl_type = 'F' ORDER BY node_id",
                          {parent_id})
                    : get_all(
                          "SELECT node_id, coalesce(new_sync_flags, current_sync_flags) FROM nodes "
                          "WHERE parent_id = ? ORDER BY node_id",
                          {parent_id});
    out.reserve(rows.size());
    for (const auto& row : rows) out.emplace_back(row.get<std::int64_t>(0), row.get<SyncFlag>(1));
    return out;
}

// Walks the displayed tree breadth first and appends the changed rows to `out`. Descendants shown
// as roots of their own are not listed as children and so keep their choice. `flags` must come
// without EXT, or the children would be detached too.
void TreeNodes::spread_down(std::int64_t start_id, SyncFlag flags, std::optional<SyncMode> mode,
                            std::vector<ChangedChoice>& out) {
    // Choosing one-way for a whole root reaches its folders only: files keep their own choice.
    bool folders_only = mode == SyncMode::DOWNLOAD_ONLY && is_special_node_id(start_id);
    std::deque<std::int64_t> queue{start_id};
    while (!queue.empty()) {
        std::int64_t parent = queue.front();
        queue.pop_front();
        for (auto [child_id, effective] : display_children(parent, folders_only)) {
            // A child synced the other way round keeps that choice for its whole subtree.
            if (effective == SyncFlag::DOWNLOAD && mode == SyncMode::TWO_WAY) continue;
            if (effective == SyncFlag::SYNCED && mode == SyncMode::DOWNLOAD_ONLY) continue;
            // A child that already has these flags is not queued, so its subtree stays untouched.
            // Spreading SYNCED in TWO_WAY mode over children with DOWNLOAD, SYNCED and UNSYNCED
            // changes and descends into the third only.
            if (effective == flags) continue;
            auto row = get_row(child_id);
            set_new_sync_flags(child_id, row->current, flags, row->current_location, std::nullopt);
            out.push_back({child_id, sync_option_of(flags), std::nullopt});
            queue.push_back(child_id);
        }
    }
}

// Derives the flags of the ancestors from their displayed children. The node's own row must be
// stored before, since the first ancestor is judged by it.
void TreeNodes::spread_up(std::int64_t node_id, std::vector<ChangedChoice>& out) {
    // The first step takes the real parent: the node may just have become a display root, with no
    // display parent, yet the folder it left has to be judged anew. Later steps use the display
    // parent, so the climb ends at a root of its own.
    auto ancestor = get_real_parent_id(node_id);
    // The step limit ends the walk even if the parent links were to form a loop.
    for (int steps = 0; ancestor && steps < 100000; ++steps) {
        auto row = get_row(*ancestor);
        if (!row) break;
        SyncFlag flags;
        auto location = row->effective_location();
        // Asked first because a folder without displayed children passes both tests. If its only
        // child moves to a location of its own, the folder becomes UNSYNCED, not SYNCED.
        if (has_all_children_unsynced(*ancestor)) {
            flags = SyncFlag::UNSYNCED;
        } else {
            // Two SYNCED children make the folder SYNCED; one SYNCED and one UNSYNCED make it
            // PEGGED. A folder with a location keeps EXT, as it would otherwise fall back under
            // its real parent.
            flags =
                has_all_children_directly_synced(*ancestor) ? SyncFlag::SYNCED : SyncFlag::PEGGED;
            if (location) flags = flags | SyncFlag::EXT;
        }
        set_new_sync_flags(*ancestor, row->current, flags, row->current_location, location);
        // Read back because set_new_sync_flags may have replaced the flags, as it does for a base
        // root; the views must get what was stored.
        auto stored = get_row(*ancestor);
        out.push_back(
            {*ancestor, sync_option_of(stored->effective()), stored->effective_location()});
        ancestor = get_parent_id(*ancestor);
    }
}

// Applies a choice to a node and its surroundings and returns the rows touched, the node itself
// first. An unknown node yields an empty list and changes nothing.
std::vector<ChangedChoice> TreeNodes::set_synced(std::int64_t node_id, SyncFlag flags,
                                                 SyncMode mode) {
    std::vector<ChangedChoice> out;
    auto row = get_row(node_id);
    if (!row) return out;
    exec_transaction([&] {
        SyncFlag own = flags;
        std::optional<std::string> location;
        // A node with a saved location stays there. For one saved as SYNCED | EXT at "/a",
        // choosing SYNCED gives the same flags and place again, so nothing remains pending.
        // Without EXT it would count as a change.
        if (flags != SyncFlag::UNSYNCED && row->current_location) {
            own = own | SyncFlag::EXT;
            location = row->current_location;
        }
        set_new_sync_flags(node_id, row->current, own, row->current_location, location);
        auto stored = get_row(node_id);
        out.push_back({node_id, sync_option_of(stored->effective()), row->current_location});
        // The children get the plain flags, not `own`, as the location belongs to this node alone.
        spread_down(node_id, flags, mode, out);
        spread_up(node_id, out);
    });
    return out;
}

// Changes where a node is synced and keeps its effective choice; `flags` serves only a node that
// is unsynced so far. A missing or empty location takes the node back to its place under the real
// parent.
std::vector<ChangedChoice> TreeNodes::set_synced_to_location(
    std::int64_t node_id, std::optional<std::string> new_location, SyncFlag flags,
    std::optional<SyncMode> mode) {
    std::vector<ChangedChoice> out;
    auto row = get_row(node_id);
    if (!row) return out;
    exec_transaction([&] {
        SyncFlag own = row->effective();
        if (own == SyncFlag::UNSYNCED) own = flags;
        // An UNSYNCED node given SYNCED and "/x" ends as SYNCED | EXT and turns into a display
        // root; with an empty location it ends as SYNCED under its parent.
        own = tree_nodes_location_empty(new_location) ? own & ~SyncFlag::EXT : own | SyncFlag::EXT;
        set_new_sync_flags(node_id, row->current, own, row->current_location, new_location);
        auto stored = get_row(node_id);
        out.push_back({node_id, sync_option_of(stored->effective()), new_location});
        // Only these two modes shield children synced the other way round. With any other value,
        // or none, the spreading passes over just the children that already have the flags.
        std::optional<SyncMode> spread_mode;
        if (mode == SyncMode::TWO_WAY || mode == SyncMode::DOWNLOAD_ONLY) spread_mode = mode;
        spread_down(node_id, own & ~SyncFlag::EXT, spread_mode, out);
        spread_up(node_id, out);
    });
    return out;
}

// Sets the choice of this one row and keeps its pending location. Neither children nor ancestors
// follow, and the special rule for base roots is not applied.
void TreeNodes::choose(std::int64_t node_id, SyncFlag flags) {
    auto row = get_row(node_id);
    if (!row) return;
    auto [pending, location] =
        tree_nodes_resolve(row->current, row->current_location, flags, row->new_location);
    store_pending(node_id, pending, std::move(location));
    update_parent_id(node_id);
}

// Takes over a changed saved state and weighs the pending choice against it again. With UNSYNCED
// saved and SYNCED pending, a new saved SYNCED clears the pending choice unless a different
// location is still wanted. Returns what remains pending.
std::pair<std::optional<SyncFlag>, std::optional<std::string>> TreeNodes::set_current_sync_flags(
    std::int64_t node_id, SyncFlag current_sync_flags,
    std::optional<std::string> current_location) {
    auto row = get_row(node_id);
    if (!row) return {std::nullopt, std::nullopt};
    // EXT without a location would lose the known place, so the earlier one is kept.
    if (any_flag(current_sync_flags, SyncFlag::EXT) && !current_location)
        current_location = row->current_location;
    auto resolved =
        tree_nodes_resolve(current_sync_flags, current_location, row->pending, row->new_location);
    execute(
        "UPDATE nodes SET current_sync_flags = ?, current_location = ?, new_sync_flags = ?, "
        "new_location = ? "
        "WHERE node_id = ?",
        {current_sync_flags, current_location, resolved.first, resolved.second, node_id});
    // The effective flags may have changed with the saved ones, so the display parent is worked
    // out again.
    update_parent_id(node_id);
    return resolved;
}

// Drops the pending choices and returns the affected nodes with their saved option and location.
// Restore marks stay.
std::vector<ChangedChoice> TreeNodes::reset() {
    std::vector<ChangedChoice> out;
    exec_transaction([&] {
        // Collected before the update, which erases the very column that tells the changed rows.
        for (const auto& row : get_all("SELECT node_id, current_sync_flags, current_location FROM "
                                       "nodes WHERE new_sync_flags IS NOT NULL "
                                       "ORDER BY node_id"))
            out.push_back({row.get<std::int64_t>(0), sync_option_of(row.get<SyncFlag>(1)),
                           row.get<std::optional<std::string>>(2)});
        execute("UPDATE nodes SET new_sync_flags = NULL, new_location = NULL");
        // Nothing is pending any more, so the saved flags alone decide the display parent, for the
        // whole table in one statement.
        execute(
            "UPDATE nodes SET parent_id = CASE WHEN current_sync_flags & 8 != 0 AND "
            "current_sync_flags != 25 "
            "THEN NULL ELSE real_parent_id END");
    });
    return out;
}

namespace {
// Expects the columns in the order id, new flags, new location; every query handed to it must keep
// that order.
std::vector<PendingChoice> tree_nodes_pending_rows(const std::vector<db::Row>& rows) {
    std::vector<PendingChoice> out;
    out.reserve(rows.size());
    for (const auto& row : rows)
        out.push_back({row.get<std::int64_t>(0), row.get<std::optional<SyncFlag>>(1),
                       row.get<std::optional<std::string>>(2)});
    return out;
}
}  // namespace

// Besides rows with a pending choice it returns those whose saved flags have bit 4, so callers
// must expect entries with empty new flags.
std::vector<PendingChoice> TreeNodes::get_child_new_sync_flags(
    std::optional<std::int64_t> parent_id) {
    // The roots need a query of their own because in SQL a comparison with "= NULL" matches no
    // row.
    if (!parent_id)
        return tree_nodes_pending_rows(get_all(
            "SELECT node_id, new_sync_flags, new_location FROM nodes WHERE parent_id IS NULL AND "
            "(new_sync_flags IS NOT NULL OR current_sync_flags & 4 != 0) ORDER BY node_id"));
    return tree_nodes_pending_rows(
        get_all("SELECT node_id, new_sync_flags, new_location FROM nodes WHERE parent_id = ? AND "
                "(new_sync_flags IS NOT NULL OR current_sync_flags & 4 != 0) ORDER BY node_id",
                {*parent_id}));
}

// Finds nodes saved with a location of their own that are about to be unsynced. Their pending
// flags lack EXT, so those with a real parent are back under it and no longer appear among the
// display roots.
std::vector<PendingChoice> TreeNodes::get_ext_unsynced_sync_flags() {
    return tree_nodes_pending_rows(
        get_all("SELECT node_id, new_sync_flags, new_location FROM nodes WHERE current_sync_flags "
                "& 8 != 0 AND "
                "new_sync_flags = 0 ORDER BY node_id"));
}

// Empty only for an unknown node; a known one without a pending choice gives an entry with empty
// flags.
std::optional<PendingChoice> TreeNodes::get_pending(std::int64_t node_id) {
    auto rows = get_all("SELECT node_id, new_sync_flags, new_location FROM nodes WHERE node_id = ?",
                        {node_id});
    if (rows.empty()) return std::nullopt;
    return tree_nodes_pending_rows(rows).front();
}

// ---- restore marks ----

std::optional<bool> TreeNodes::get_restore_flag(std::int64_t node_id) {
    auto row = get_first("SELECT to_restore FROM nodes WHERE node_id = ?", {node_id});
    if (!row) return std::nullopt;
    auto mark = row->get<std::optional<std::int64_t>>(0);
    if (!mark) return std::nullopt;
    return *mark != 0;
}

// Marks the node and its displayed descendants, then recomputes the ancestors. All rows written
// are returned, ancestors included even if their mark stays the same.
std::vector<RestoreMark> TreeNodes::set_restore(std::int64_t node_id, bool to_restore) {
    std::vector<RestoreMark> out;
    if (!contains(node_id)) return out;
    std::int64_t mark = to_restore ? 1 : 0;
    exec_transaction([&] {
        execute("UPDATE nodes SET to_restore = ? WHERE node_id = ?", {mark, node_id});
        out.push_back({node_id, to_restore});
        std::deque<std::int64_t> queue{node_id};
        while (!queue.empty()) {
            std::int64_t parent = queue.front();
            queue.pop_front();
            // NULL is tested by itself because "to_restore != ?" is not true for NULL, which would
            // leave out unmarked children. A child that already has the mark is passed over
            // together with its subtree.
            for (const auto& row : get_all("SELECT node_id FROM nodes WHERE parent_id = ? AND "
                                           "(to_restore IS NULL OR to_restore != ?) "
                                           "ORDER BY node_id",
                                           {parent, mark})) {
                auto child = row.get<std::int64_t>(0);
                execute("UPDATE nodes SET to_restore = ? WHERE node_id = ?", {mark, child});
                out.push_back({child, to_restore});
                queue.push_back(child);
            }
        }
        auto ancestor = get_real_parent_id(node_id);
        for (int steps = 0; ancestor && steps < 100000; ++steps) {
            // With children marked 1 and NULL the ancestor gets 0; once the second is marked as
            // well, it gets 1.
            bool all = has_all_children_to_restore(*ancestor);
            execute("UPDATE nodes SET to_restore = ? WHERE node_id = ?", {all ? 1 : 0, *ancestor});
            out.push_back({*ancestor, all});
            ancestor = get_parent_id(*ancestor);
        }
    });
    return out;
}

// Reports every node as not to restore, marked or not, and sets the marks back to NULL rather than
// 0.
std::vector<RestoreMark> TreeNodes::reset_restore() {
    std::vector<RestoreMark> out;
    for (const auto& row : get_all("SELECT node_id FROM nodes ORDER BY node_id"))
        out.push_back({row.get<std::int64_t>(0), false});
    execute("UPDATE nodes SET to_restore = NULL");
    return out;
}

bool TreeNodes::has_all_children_to_restore(std::int64_t parent_id) {
    return !get_first(
                "SELECT 1 FROM nodes WHERE parent_id = ? AND (to_restore IS NULL OR to_restore = "
                "0) LIMIT 1",
                {parent_id})
                .has_value();
}

// A NULL mark counts as not to restore, since the comparison does not match it.
bool TreeNodes::has_all_children_not_to_restore(std::int64_t parent_id) {
    return !get_first("SELECT 1 FROM nodes WHERE parent_id = ? AND to_restore != 0 LIMIT 1",
                      {parent_id})
                .has_value();
}

// Searches the whole table, not the children of one node.
bool TreeNodes::has_children_to_restore() {
    return get_first("SELECT 1 FROM nodes WHERE to_restore = 1 LIMIT 1").has_value();
}

// Keeps the three states apart: an unmarked child has an empty flag, not false.
std::vector<RestoreMark> TreeNodes::get_child_restore_flags(std::int64_t parent_id) {
    std::vector<RestoreMark> out;
    for (const auto& row :
         get_all("SELECT node_id, to_restore FROM nodes WHERE parent_id = ? ORDER BY node_id",
                 {parent_id})) {
        auto mark = row.get<std::optional<std::int64_t>>(1);
        out.push_back(
            {row.get<std::int64_t>(0), mark ? std::optional<bool>(*mark != 0) : std::nullopt});
    }
    return out;
}

}  // namespace orvane::sync
