/*
 * Keeps the sync tree in SQLite: a nodes row gives an id, a parent and sync flags, an fs_items row
 * the item's local side, a cl_items row its cloud side, and a sync_choices row a change asked for
 * but not yet carried out. A cloud node starts unsynced in add_cl_node, gets a choice from
 * save_node_choice, and reaches its new state through commit_choice or, when it gains a local
 * side, add_synced_item_from_cl. Changes that span several of these tables share one transaction,
 * so the parts stay in step. Preferences are JSON values by key, one of them mirrored in a shared
 * memory cache. The installer lifts older files one schema version at a time and has to agree with
 * get_schema.
 */
#include "sync/db/sync_db.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "utils/log.h"

namespace orvane::sync {

// Column lists in the order of the records' fields, so a row converts with db::to_record.
#define ORVANE_SYNC_NODE_COLS "node_id, parent_id, sync_flags"
#define ORVANE_FS_ITEM_COLS "fs_name, fs_type, fs_mtime, fs_size, fs_ino"
#define ORVANE_CLOUD_ITEM_COLS "cl_id, cl_name, cl_type, cl_mtime, cl_size, cl_mime_type, cl_checksum"
// Adjacent string literals join at compile time, so these lists can be pasted straight into a
// query. The order matters: rows convert by position, and moving fs_flags or cl_flags here without
// moving the record's field would put values in the wrong members.
#define ORVANE_SYNCED_ITEM_COLS \
    ORVANE_SYNC_NODE_COLS ", " ORVANE_FS_ITEM_COLS ", fs_flags, " ORVANE_CLOUD_ITEM_COLS ", cl_flags"
#define ORVANE_CL_NODE_CHOICE_COLS \
    ORVANE_SYNC_NODE_COLS ", chosen_sync_flags, chosen_location, " ORVANE_CLOUD_ITEM_COLS ", cl_flags"

namespace {

template <class R>
std::vector<R> to_records(const std::vector<db::Row>& rows) {
    std::vector<R> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(db::to_record<R>(row));
    return out;
}

// An absent row stays an absent record, so a lookup that finds nothing reaches the caller as
// nullopt rather than as a default-filled record.
template <class R>
std::optional<R> to_record(const std::optional<db::Row>& row) {
    if (!row) return std::nullopt;
    return db::to_record<R>(*row);
}

// Reads column 0 as the id, so a query passed through here has to select node_id first.
std::vector<std::int64_t> to_ids(const std::vector<db::Row>& rows) {
    std::vector<std::int64_t> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(row.get<std::int64_t>(0));
    return out;
}

// Serves two purposes: the condition that picks one node's row, and the first column of an insert,
// to which the callers append the remaining values.
db::Conds node_key(std::int64_t node_id) { return {{"node_id", node_id}}; }

}  // namespace

// The state has three meanings: negative is not yet known, 1 is true, and another non-negative
// number is false. Nullopt sends get_auto_sync_partial to the database.
std::optional<bool> AutoSyncPartialCache::get() const {
    const int state = state_.load();
    if (state < 0) return std::nullopt;
    return state == 1;
}

// The empty third argument means that a SyncTable has no table-level constraints; what the base
// class cannot express goes into extra_ddl.
SyncTable::SyncTable(std::string name, std::vector<db::SqlText> columns, std::vector<IndexDecl> indexes,
                     std::vector<db::SqlText> extra_ddl)
    : BasicTable(std::move(name), std::move(columns), {}, std::move(indexes)), extra_ddl_(std::move(extra_ddl)) {}

// The extra statements come after the base ones, so they can refer to what those create.
std::vector<std::string> SyncTable::get_ddl() const {
    auto out = BasicTable::get_ddl();
    for (const auto& statement : extra_ddl_) out.emplace_back(statement.text());
    return out;
}

// With the write-ahead journal, NORMAL keeps every commit across a crash of the program and waits
// for the disk only at checkpoints; FULL made every item's commit wait for the disk on the loop
// thread. A power cut can lose the last commits, never consistency, and what they recorded is
// found again by content on the next start (an adopted file, a feed read from an older token).
const db::DBClass SyncDB::CLASS{
    "SyncDB",
    SCHEMA_VERSION,
    {&nodes, &fs_items, &cl_items, &sync_choices, &sync_prefs, &pending_restores, &paused_backup_paths,
     &last_backup_time, &starred_items},
    "NORMAL",
};

// Instances given the same cache share one remembered auto-sync value, so a set through one is
// seen by the others. With a null pointer the instance makes a cache of its own.
SyncDB::SyncDB(std::string path, db::Options options, std::shared_ptr<AutoSyncPartialCache> auto_sync_partial)
    : SqliteDB(CLASS, std::move(path), options),
      auto_sync_partial_(auto_sync_partial ? std::move(auto_sync_partial)
                                           : std::make_shared<AutoSyncPartialCache>()) {}

// Describes the tables as they stood at a given version, and must match what the installer steps
// create. Version 5, for example, has nodes, fs_items, cl_items, sync_choices and sync_prefs.
// Versions 4, 5 and 6 add no table because the steps leading to them change data only.
db::Schema SyncDB::get_schema(int version) const {
    std::vector<const db::Table*> tables{&nodes, &fs_items, &cl_items, version >= 3 ? &sync_choices : &sync_choices_v1};
    if (version >= 2) tables.push_back(&sync_prefs);
    if (version >= 7) {
        tables.push_back(&pending_restores);
        tables.push_back(&paused_backup_paths);
    }
    if (version >= 8) tables.push_back(&last_backup_time);
    if (version >= 9) tables.push_back(&starred_items);
    return db::Schema(std::move(tables));
}

// Does not return. The message names the node the walk started from, not the one where it gave up,
// so look for the damage somewhere above that node.
void SyncDB::parent_cycle(std::int64_t node_id) const {
    throw SyncDBError(fmt::format("{}: the parents of node {} go on for more than {} steps (a parent cycle?)",
                                  class_name(), node_id, MAX_PARENT_STEPS));
}

// ---- synced items ----

std::optional<SyncedItem> SyncDB::get_synced_item(std::int64_t node_id) {
    return query(synced_items).select_first<SyncedItem>(node_key(node_id));
}

std::optional<FSNode> SyncDB::get_synced_fs_node(std::int64_t node_id) {
    return query(synced_items).select_first<FSNode>(node_key(node_id));
}

std::optional<SyncedItem> SyncDB::get_synced_item_by_cl_id(std::string_view cl_id) {
    return query(synced_items).select_first<SyncedItem>({{"cl_id", cl_id}});
}

// Descending order puts a nested root before the one that contains it: "/data/docs/work" sorts
// after its own prefix "/data/docs", so it comes first here. lower() makes the order ignore ASCII
// case.
std::vector<SyncedItem> SyncDB::get_synced_roots() {
    return to_records<SyncedItem>(get_all(
        "SELECT " ORVANE_SYNCED_ITEM_COLS " FROM nodes NATURAL JOIN fs_items NATURAL JOIN cl_items "
        "WHERE fs_flags = 1 ORDER BY lower(fs_name) DESC"));
}

// A root keeps its whole path in fs_name, unlike other items, so the path is compared with that
// column directly and needs no walk up the parents.
std::optional<SyncedItem> SyncDB::get_synced_root(std::string_view path) {
    return query(synced_items).select_first<SyncedItem>({{"fs_flags", FSFlag::TOP}, {"fs_name", path}});
}

// The caller's conditions are added after the parent condition, so they narrow the children and
// cannot widen the search to another folder.
std::vector<std::int64_t> SyncDB::get_synced_child_node_ids(std::int64_t parent_id, const db::Conds& where) {
    db::Conds conds{{"parent_id", parent_id}};
    conds.insert(conds.end(), where.begin(), where.end());
    return to_ids(query(synced_items).select_all({"node_id"}, conds));
}

bool SyncDB::has_synced_child(std::int64_t parent_id, std::string_view name) {
    return query(synced_items).has_one({{"parent_id", parent_id}, {"fs_name", name}});
}

std::vector<SyncedItem> SyncDB::get_synced_children(std::int64_t parent_id) {
    return query(synced_items).select_all<SyncedItem>({{"parent_id", parent_id}});
}

std::optional<std::int64_t> SyncDB::get_fs_node_child_id(std::int64_t parent_id, std::string_view name) {
    return query(fs_nodes).select_one<std::int64_t>("node_id", {{"parent_id", parent_id}, {"fs_name", name}});
}

std::optional<std::string> SyncDB::get_fs_type(std::int64_t node_id) {
    return query(fs_items).select_one<std::string>("fs_type", node_key(node_id));
}

bool SyncDB::has_fs_node(std::int64_t node_id) { return query(fs_items).has_one(node_key(node_id)); }

std::optional<FSNode> SyncDB::get_fs_node(std::int64_t node_id) {
    return query(fs_nodes).select_first<FSNode>(node_key(node_id));
}

// Nullopt means the node has no local row, while a location without a parent is what a root on
// disk gets. Callers need to keep the two apart.
std::optional<FSLocation> SyncDB::get_fs_location(std::int64_t node_id) {
    auto row = query(fs_nodes).select_first({"parent_id", "fs_name", "fs_flags"}, node_key(node_id));
    if (!row) return std::nullopt;
    FSLocation location{row->get<std::optional<std::int64_t>>(0), row->get<std::string>(1)};
    // A top's parent is its cloud parent, which says nothing about where it lives on disk.
    if (row->get<FSFlag>(2) == FSFlag::TOP) location.parent_id.reset();
    return location;
}

// Roots are left out because their parent_id is their cloud parent: a root can be a child of this
// node in the cloud yet live elsewhere on disk. The result is keyed by node id, not by name.
std::map<std::int64_t, FSItem> SyncDB::get_fs_children(std::int64_t node_id) {
    std::map<std::int64_t, FSItem> out;
    for (const auto& row : get_all("SELECT node_id, " ORVANE_FS_ITEM_COLS
                                   " FROM nodes NATURAL JOIN fs_items WHERE parent_id = ? AND fs_flags != 1",
                                   {node_id})) {
        // Built by hand because node_id takes column 0 and shifts the item's own columns by one. A
        // change to ORVANE_FS_ITEM_COLS has to be repeated in these indexes.
        FSItem item{row.get<std::string>(1), row.get<std::string>(2), row.get<double>(3), row.get<std::int64_t>(4),
                    row.get<std::string>(5)};
        out.emplace(row.get<std::int64_t>(0), std::move(item));
    }
    return out;
}

// Joins the node id, the item's fields and the flags into one insert. It opens no transaction
// itself; both callers run it inside theirs, together with the nodes row it belongs to.
void SyncDB::insert_fs_item(std::int64_t node_id, const FSItem& fs_item, FSFlag fs_flags) {
    db::Conds values = node_key(node_id);
    for (auto& v : db::values_of(fs_item)) values.push_back(std::move(v));
    values.emplace_back("fs_flags", fs_flags);
    query(fs_items).insert(values);
}

// Writes the three rows of an item that is new on both sides. The nodes row goes first because its
// id is the key of the other two. The returned record is put together from the arguments, without
// reading the rows back.
SyncedItem SyncDB::add_synced_item(std::optional<std::int64_t> parent_id, const FSItem& fs_item,
                                   const CloudItem& cl_item, std::optional<std::int64_t> special_node_id,
                                   SyncFlag sync_flags, FSFlag fs_flags, CloudFlag cl_flags) {
    return exec_transaction([&] {
        db::Conds node_values{{"parent_id", parent_id}, {"sync_flags", sync_flags}};
        // Special nodes such as the main root have fixed ids, so the id is given explicitly;
        // otherwise SQLite picks one. Either way lastrowid is then taken as the node id, which
        // relies on node_id being the rowid of the table.
        if (special_node_id) node_values.insert(node_values.begin(), db::Cond("node_id", *special_node_id));
        const std::int64_t node_id = query(nodes).insert(node_values).lastrowid;
        insert_fs_item(node_id, fs_item, fs_flags);
        db::Conds cl_values = node_key(node_id);
        for (auto& v : db::values_of(cl_item)) cl_values.push_back(std::move(v));
        cl_values.emplace_back("cl_flags", cl_flags);
        query(cl_items).insert(cl_values);
        return SyncedItem{{SyncNode{node_id, parent_id, sync_flags}, fs_item, fs_flags}, cl_item, cl_flags};
    });
}

// Each list holds just the columns to change, and an empty list skips its table, as an UPDATE with
// nothing to set is not valid SQL. An unknown node_id is not reported here.
void SyncDB::update_synced_item(std::int64_t node_id, const db::Conds& node_fields, const db::Conds& fs_fields,
                                const db::Conds& cl_fields) {
    exec_transaction([&] {
        if (!node_fields.empty()) query(nodes).update(node_fields, node_key(node_id));
        if (!fs_fields.empty()) query(fs_items).update(fs_fields, node_key(node_id));
        if (!cl_fields.empty()) query(cl_items).update(cl_fields, node_key(node_id));
    });
}

// Gives a local side to a node that so far has its cloud side: the nodes and cl_items rows are
// kept, and an fs_items row is added. A pending choice on the node itself is left in place; with
// descendant_flags, the choices below it are replaced by those flags.
SyncedItem SyncDB::add_synced_item_from_cl(std::int64_t node_id, const FSItem& fs_item, SyncFlag sync_flags,
                                           FSFlag fs_flags, std::optional<SyncFlag> descendant_flags) {
    return exec_transaction([&] {
        // Checked before the first write, since the cloud item may have been deleted between the
        // decision to sync it and this call. The node read here also supplies the parent and cloud
        // fields of the result.
        const auto cl_node = get_cl_node(node_id);
        if (!cl_node)
            throw SyncDBError(
                fmt::format("Cloud item {} ({}) does not exist anymore.", node_id, quote_text(fs_item.fs_name)));
        insert_fs_item(node_id, fs_item, fs_flags);
        query(nodes).update({{"sync_flags", sync_flags}}, node_key(node_id));
        if (descendant_flags) {
            // Breadth first; the visited set keeps a damaged file with a parent cycle from looping.
            std::unordered_set<std::int64_t> visited{node_id};
            std::deque<std::int64_t> pending{node_id};
            while (!pending.empty()) {
                const std::int64_t parent = pending.front();
                pending.pop_front();
                // This query skips children whose effective flags have bit 8 set. They are not
                // queued either, so such a child and what lies below it keep their flags and
                // choices.
                for (std::int64_t child : get_cl_child_node_ids(parent)) {
                    if (!visited.insert(child).second) continue;
                    // The row-level form is used because the transaction is already open here.
                    commit_choice_rows(child, *descendant_flags);
                    pending.push_back(child);
                }
            }
        }
        return SyncedItem{{SyncNode{node_id, cl_node->parent_id, sync_flags}, fs_item, fs_flags},
                          cl_node->as_CloudItem(), cl_node->cl_flags};
    });
}

// Takes away the local side and any pending choice and marks the node unsynced, without deleting
// its nodes or cl_items row, so it can go on as a plain cloud node. Nodes below it are not
// visited.
void SyncDB::delete_synced_item_from_fs(std::int64_t node_id) {
    exec_transaction([&] {
        query(fs_items).delete_rows(node_key(node_id));
        query(nodes).update({{"sync_flags", SyncFlag::UNSYNCED}}, node_key(node_id));
        query(sync_choices).delete_rows(node_key(node_id));
    });
}

void SyncDB::delete_cl_item(std::int64_t node_id) { query(cl_items).delete_rows(node_key(node_id)); }

// ---- cloud nodes and choices ----

CloudNode SyncDB::add_cl_node(const CloudItem& cl_item, std::optional<std::int64_t> parent_id,
                              std::optional<std::int64_t> node_id, CloudFlag cl_flags) {
    // Follows the same order as add_synced_item, nodes row first for its id, but writes no
    // fs_items row. The node therefore starts as UNSYNCED, and a later choice or
    // add_synced_item_from_cl changes that.
    return exec_transaction([&] {
        db::Conds node_values{{"parent_id", parent_id}, {"sync_flags", SyncFlag::UNSYNCED}};
        if (node_id) node_values.insert(node_values.begin(), db::Cond("node_id", *node_id));
        const std::int64_t id = query(nodes).insert(node_values).lastrowid;
        db::Conds cl_values = node_key(id);
        for (auto& v : db::values_of(cl_item)) cl_values.push_back(std::move(v));
        cl_values.emplace_back("cl_flags", cl_flags);
        query(cl_items).insert(cl_values);
        return CloudNode{SyncNode{id, parent_id, SyncFlag::UNSYNCED}, cl_item, cl_flags};
    });
}

// Replaces the item's cloud fields and leaves cl_flags, the parent and the sync flags as they are.
// A move to another parent has to go through update_synced_item's node fields.
void SyncDB::update_cl_node(std::int64_t node_id, const CloudItem& cl_item) {
    query(cl_items).update(db::values_of(cl_item), node_key(node_id));
}

std::optional<CloudNode> SyncDB::get_cl_node(std::int64_t node_id) {
    return query(cl_nodes).select_first<CloudNode>(node_key(node_id));
}

bool SyncDB::has_cl_node(std::int64_t node_id) { return query(cl_items).has_one(node_key(node_id)); }

std::optional<CloudNode> SyncDB::get_cl_node_by_location(std::optional<std::int64_t> parent_id,
                                                         std::string_view cl_id) {
    return query(cl_nodes).select_first<CloudNode>({{"parent_id", parent_id}, {"cl_id", cl_id}});
}

std::optional<CloudNode> SyncDB::get_cl_node_by_name(std::optional<std::int64_t> parent_id,
                                                     std::string_view cl_name) {
    return query(cl_nodes).select_first<CloudNode>({{"parent_id", parent_id}, {"cl_name", cl_name}});
}

std::optional<CloudNodeChoice> SyncDB::get_cl_node_choice(std::int64_t node_id) {
    return query(cl_node_choices).select_first<CloudNodeChoice>(node_key(node_id));
}

// Returns a list because a cloud id alone need not name one node: a resource can have several
// parents. get_cl_node_by_location takes the parent as well for that reason.
std::vector<CloudNodeChoice> SyncDB::get_cl_node_choices(std::string_view cl_id) {
    return query(cl_node_choices).select_all<CloudNodeChoice>({{"cl_id", cl_id}});
}

// A pending choice wins over the stored flags. With sync_flags 8 and a choice of 0 the child is
// listed; with sync_flags 0 and a choice of 8 it is not. In SQLite, unlike C++, & binds tighter
// than =, so the test reads (flags & 8) = 0.
std::vector<std::int64_t> SyncDB::get_cl_child_node_ids(std::int64_t parent_id) {
    return to_ids(get_all("SELECT node_id FROM nodes NATURAL JOIN cl_items NATURAL LEFT JOIN sync_choices "
                          "WHERE parent_id = ? AND IFNULL(chosen_sync_flags, sync_flags) & 8 = 0",
                          {parent_id}));
}

// Unlike get_cl_child_node_ids, this applies no flag test, so children with bit 8 are included.
std::vector<std::int64_t> SyncDB::get_all_cl_child_node_ids(std::int64_t parent_id) {
    return to_ids(query(cl_nodes).select_all({"node_id"}, {{"parent_id", parent_id}}));
}

std::vector<CloudNodeChoice> SyncDB::get_all_cl_child_choices(std::int64_t parent_id) {
    return query(cl_node_choices).select_all<CloudNodeChoice>({{"parent_id", parent_id}});
}

std::optional<CloudNodeChoice> SyncDB::get_new_cl_node_choice(std::int64_t node_id) {
    return query(new_cl_node_choices).select_first<CloudNodeChoice>(node_key(node_id));
}

// The inner join with sync_choices keeps just the children with a pending choice. IS is needed
// rather than = so that a null parent_id finds the nodes at the top; = NULL would match nothing.
std::vector<CloudNodeChoice> SyncDB::get_new_cl_child_choices(std::optional<std::int64_t> parent_id) {
    return to_records<CloudNodeChoice>(
        get_all("SELECT " ORVANE_CL_NODE_CHOICE_COLS " FROM nodes NATURAL JOIN cl_items NATURAL JOIN sync_choices "
                "WHERE parent_id IS ? AND chosen_sync_flags & 8 = 0",
                {parent_id}));
}

// Has to keep the same conditions as get_new_cl_child_choices, or a caller could be told of work
// that the list then lacks. LIMIT 1 lets SQLite stop at the first match.
bool SyncDB::has_new_cl_child_choice(std::optional<std::int64_t> parent_id) {
    return get_first("SELECT 1 FROM nodes NATURAL JOIN cl_items NATURAL JOIN sync_choices "
                     "WHERE parent_id IS ? AND chosen_sync_flags & 8 = 0 LIMIT 1",
                     {parent_id})
        .has_value();
}

// Searches the whole table instead of one folder: save_node_choice does not mark the ancestors of
// a choice with the EXT flag, so a walk down from the top could miss it.
std::vector<CloudNodeChoice> SyncDB::get_new_cl_ext_choices() {
    return to_records<CloudNodeChoice>(
        get_all("SELECT " ORVANE_CL_NODE_CHOICE_COLS " FROM nodes NATURAL JOIN cl_items NATURAL JOIN sync_choices "
                "WHERE chosen_sync_flags & 8 != 0"));
}

// Finds local roots that still have bit 8 in their stored flags but whose choice is to drop
// syncing altogether. Stored 9 with a choice of 0 matches; a choice of 1 does not.
// get_new_cl_ext_choices cannot find these, since their chosen flags no longer have the bit.
std::vector<CloudNodeChoice> SyncDB::get_unsynced_ext_choices() {
    return to_records<CloudNodeChoice>(get_all(
        "SELECT " ORVANE_CL_NODE_CHOICE_COLS
        " FROM nodes NATURAL JOIN fs_items NATURAL JOIN cl_items NATURAL JOIN sync_choices "
        "WHERE fs_flags = 1 AND sync_flags & 8 != 0 AND chosen_sync_flags = 0"));
}

std::optional<NodeChoice> SyncDB::get_node_choice(std::int64_t node_id) {
    return query(node_choices).select_first<NodeChoice>(node_key(node_id));
}

// Records what is wanted without touching sync_flags; the change takes effect when commit_choice
// or a similar call is made. Flags are required, and the node must exist, otherwise it throws
// before writing.
void SyncDB::save_node_choice(std::int64_t node_id, const SyncChoice& choice) {
    if (!choice.chosen_sync_flags) throw SyncDBError(fmt::format("A choice for node {} needs flags.", node_id));
    const SyncFlag flags = *choice.chosen_sync_flags;
    const auto current = get_node_choice(node_id);
    if (!current) throw SyncDBError(fmt::format("Node {} does not exist.", node_id));
    // Choosing the state the node already has would leave work with nothing to do. A choice with a
    // location is stored even then, because the place is itself a change.
    if (flags == current->current_sync_flags() && !choice.chosen_location) return;
    exec_transaction([&] {
        // REPLACE drops an earlier choice as a whole, including its location: a new choice without
        // one stores null rather than keeping the old place.
        query(sync_choices)
            .insert({{"node_id", node_id}, {"chosen_sync_flags", flags}, {"chosen_location", choice.chosen_location}},
                    db::OnConflict::REPLACE);
        // Choices with EXT are collected by get_new_cl_ext_choices without a walk from the top, so
        // no trail of ancestors is needed.
        if (any_flag(flags, SyncFlag::EXT)) return;
        // Mark each ancestor up to the first that already has a pending choice, so the folder
        // works on the way down visit the change.
        std::optional<std::int64_t> parent = current->parent_id;
        for (int steps = 0; parent; ++steps) {
            if (steps >= MAX_PARENT_STEPS) parent_cycle(node_id);
            const auto ancestor = get_node_choice(*parent);
            // A pending choice here means the trail above was laid when that one was saved. If B
            // under A under R gets a choice, rows are written for B, A and R; a later choice for
            // C, also under A, stops at A. A missing ancestor ends the walk as well.
            if (!ancestor || ancestor->has_choice()) break;
            // The ancestor's chosen flags are its present ones, so this row asks for no change by
            // itself and is there just to be found. Plain insert is enough, as the check above
            // showed that no row exists.
            query(sync_choices)
                .insert({{"node_id", *parent}, {"chosen_sync_flags", ancestor->sync_flags}, {"chosen_location", nullptr}});
            // An ancestor with EXT is marked first and then ends the walk: its row now has bit 8,
            // so get_new_cl_ext_choices finds it without help from the folders above.
            if (any_flag(ancestor->sync_flags, SyncFlag::EXT)) break;
            parent = ancestor->parent_id;
        }
    });
}

// Makes the flags current and removes the pending row. The two statements must share a
// transaction, or a stop between them would leave a choice that has already been applied; callers
// provide that transaction.
void SyncDB::commit_choice_rows(std::int64_t node_id, SyncFlag sync_flags) {
    query(nodes).update({{"sync_flags", sync_flags}}, node_key(node_id));
    query(sync_choices).delete_rows(node_key(node_id));
}

void SyncDB::commit_choice(std::int64_t node_id, SyncFlag sync_flags) {
    exec_transaction([&] { commit_choice_rows(node_id, sync_flags); });
}

// Looks for a cloud child that a local item of the same name and type could be paired with, so
// nodes that already have a local row are excluded. If several children share the name, which one
// is returned is not defined.
std::optional<CloudNodeChoice> SyncDB::get_matching_child_cl_node_choice(std::int64_t parent_id,
                                                                         std::string_view cl_name, CloudType cl_type) {
    // May be null when no backup root is set. IS NOT copes with that: node_id IS NOT NULL holds
    // for each node, whereas node_id != NULL would reject them all.
    const std::optional<std::int64_t> backup_root = get_backup_root_node_id();
    return to_record<CloudNodeChoice>(get_first(
        "SELECT " ORVANE_CL_NODE_CHOICE_COLS " FROM nodes NATURAL JOIN cl_items NATURAL LEFT JOIN sync_choices "
        "WHERE parent_id = ? AND cl_name = ? AND cl_type = ? AND node_id IS NOT ? "
        "AND NOT EXISTS (SELECT 1 FROM fs_items f WHERE f.node_id = nodes.node_id) LIMIT 1",
        {parent_id, cl_name, cl_type, backup_root}));
}

std::optional<CloudNodeChoice> SyncDB::get_child_cl_node_choice_by_id(std::int64_t parent_id,
                                                                      std::string_view cl_id) {
    return query(cl_node_choices).select_first<CloudNodeChoice>({{"parent_id", parent_id}, {"cl_id", cl_id}});
}

// ---- preferences ----

void SyncDB::set_pref(SyncPref key, const db::Json& value) { query(sync_prefs).set(to_text(key), value); }

std::optional<db::Json> SyncDB::get_pref(SyncPref key) { return query(sync_prefs).get(to_text(key)); }

// A missing value and one that is not a string both read as empty rules, so callers need no
// separate case for an account that never set any.
std::string SyncDB::get_ignore_rules() {
    auto value = get_pref(SyncPref::IGNORE_RULES);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

void SyncDB::set_ignore_rules(std::string_view rules) { set_pref(SyncPref::IGNORE_RULES, std::string(rules)); }

// An option stored as an empty string comes back as an empty string; nullopt means that it is
// missing or not a string.
std::optional<std::string> SyncDB::get_export_option() {
    auto value = get_pref(SyncPref::EXPORT_OPTION);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

void SyncDB::set_export_option(std::string_view option) { set_pref(SyncPref::EXPORT_OPTION, std::string(option)); }

std::optional<std::string> SyncDB::get_migration_source() {
    auto value = get_pref(SyncPref::MIGRATION_SOURCE);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

void SyncDB::set_migration_source(std::string_view source) {
    set_pref(SyncPref::MIGRATION_SOURCE, std::string(source));
}

// The first call reads the database and fills the cache; later ones do not query. A missing or
// non-boolean value counts as true, and that default is cached too. Writing the preference by
// another way than set_auto_sync_partial would leave the cache stale.
bool SyncDB::get_auto_sync_partial() {
    if (auto cached = auto_sync_partial_->get()) return *cached;
    auto value = get_pref(SyncPref::AUTO_SYNC_PARTIAL);
    const bool result = value && value->is_boolean() ? value->get<bool>() : true;
    auto_sync_partial_->set(result);
    return result;
}

// The database is written first, so if that throws, the cache still holds the value that was there
// before.
void SyncDB::set_auto_sync_partial(bool value) {
    set_pref(SyncPref::AUTO_SYNC_PARTIAL, value);
    auto_sync_partial_->set(value);
}

std::optional<db::Json> SyncDB::get_conflict_resolution_option() {
    return get_pref(SyncPref::CONFLICT_RESOLUTION_OPTION);
}

void SyncDB::set_conflict_resolution_option(const db::Json& options) {
    set_pref(SyncPref::CONFLICT_RESOLUTION_OPTION, options);
}

std::optional<std::int64_t> SyncDB::get_backup_root_node_id() {
    auto value = get_pref(SyncPref::BACKUP_ROOT);
    if (!value || !value->is_number_integer()) return std::nullopt;
    return value->get<std::int64_t>();
}

// No node removes the key rather than storing a JSON null, and get_backup_root_node_id then
// returns nullopt.
void SyncDB::set_backup_root_node_id(std::optional<std::int64_t> node_id) {
    if (node_id) set_pref(SyncPref::BACKUP_ROOT, *node_id);
    else query(sync_prefs).unset(to_text(SyncPref::BACKUP_ROOT));
}

std::optional<std::string> SyncDB::get_paused_storages() {
    auto value = get_pref(SyncPref::PAUSED_STORAGES);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An empty string is treated like no value and removes the key, so get_paused_storages does not
// return an empty text for a value set here.
void SyncDB::set_paused_storages(std::optional<std::string> storages) {
    if (storages && !storages->empty()) set_pref(SyncPref::PAUSED_STORAGES, *storages);
    else query(sync_prefs).unset(to_text(SyncPref::PAUSED_STORAGES));
}

// ---- backup and starred tables ----

void SyncDB::add_pending_restore(std::string_view storage_id, std::int64_t node_id) {
    // The tables made by _from_6 have no unique key, so adding the same pair twice there leaves
    // two rows. Deleting goes by storage id and removes them together.
    query(pending_restores).insert({{"storage_node_id", storage_id}, {"node_id", node_id}});
}

bool SyncDB::has_pending_restores(std::string_view storage_id) {
    return query(pending_restores).has_one({{"storage_node_id", storage_id}});
}

void SyncDB::delete_pending_restores(std::string_view storage_id) {
    query(pending_restores).delete_rows({{"storage_node_id", storage_id}});
}

void SyncDB::add_paused_backup_path(std::string_view storage_id, std::string_view path) {
    query(paused_backup_paths).insert({{"storage_node_id", storage_id}, {"path", path}});
}

// Paths come back in no promised order, and a path added twice can appear twice.
std::vector<std::string> SyncDB::get_paused_backup_paths(std::string_view storage_id) {
    std::vector<std::string> out;
    for (const auto& row : query(paused_backup_paths).select_all({"path"}, {{"storage_node_id", storage_id}}))
        out.push_back(row.get<std::string>(0));
    return out;
}

void SyncDB::delete_paused_backup_paths(std::string_view storage_id) {
    query(paused_backup_paths).delete_rows({{"storage_node_id", storage_id}});
}

// The left join keeps starred nodes that have no pending choice; their chosen columns are null. A
// starred node without a cloud row is left out by the inner join with cl_items.
std::vector<CloudNodeChoice> SyncDB::get_starred_cl_node_choices() {
    return to_records<CloudNodeChoice>(
        get_all("SELECT " ORVANE_CL_NODE_CHOICE_COLS " FROM nodes NATURAL JOIN cl_items NATURAL LEFT JOIN sync_choices "
                "WHERE node_id IN (SELECT node_id FROM starred_items)"));
}

// Starring a node again is harmless: node_id is the table's key, and IGNORE drops the duplicate
// instead of failing.
void SyncDB::add_to_starred(std::int64_t node_id) {
    query(starred_items).insert(node_key(node_id), db::OnConflict::IGNORE);
}

void SyncDB::remove_from_starred(std::int64_t node_id) { query(starred_items).delete_rows(node_key(node_id)); }

// ---- paths ----

std::optional<std::string> SyncDB::get_cloud_path(std::int64_t node_id, bool include_root) {
    // Names are gathered from the node upwards and joined in reverse. For a.txt in Docs under the
    // main root the list is a.txt, Docs and the path "Docs/a.txt"; with include_root the main
    // root's own name goes in front.
    std::vector<std::string> names;
    std::optional<std::int64_t> current = node_id;
    for (int steps = 0; current; ++steps) {
        if (steps >= MAX_PARENT_STEPS) parent_cycle(node_id);
        auto row = get_first("SELECT parent_id, cl_name FROM nodes NATURAL JOIN cl_items WHERE node_id = ?",
                             {*current});
        // A node missing anywhere on the way, or one without a cloud row, makes the whole result
        // nullopt, so a caller does not get a path with its upper part cut off.
        if (!row) return std::nullopt;
        auto parent = row->get<std::optional<std::int64_t>>(0);
        // Leaves out just the main root; another parentless node keeps its name in the path even
        // without include_root. For the main root itself the result is an empty string, which is
        // not the same as nullopt.
        if (!parent && !include_root && *current == sync::node_id(SpecialNodeID::MAIN)) break;
        names.push_back(row->get<std::string>(1));
        current = parent;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        // The separator is skipped while the path is empty, so the result has no leading slash.
        if (!path.empty()) path += '/';
        path += *it;
    }
    return path;
}

std::optional<std::int64_t> SyncDB::get_root_node_id(std::int64_t node_id) {
    std::optional<std::int64_t> current = node_id;
    for (int steps = 0; current; ++steps) {
        if (steps >= MAX_PARENT_STEPS) parent_cycle(node_id);
        // Tested before the query, so a special id is its own root and is returned even if it has
        // no row. The first special id on the way up wins. A chain that ends without meeting one
        // gives nullopt.
        if (is_special_node_id(*current)) return current;
        auto row = get_first("SELECT parent_id FROM nodes WHERE node_id = ?", {*current});
        if (!row) return std::nullopt;
        current = row->get<std::optional<std::int64_t>>(0);
    }
    return std::nullopt;
}

std::string SyncDB::get_base_name(std::string_view cloud, std::int64_t root_id) {
    struct Names {
        std::string_view cloud, main, shared, team;
    };
    static constexpr Names TABLE[] = {
        {"gd", "My Drive", "Shared with me", "Shared Drives"},
        {"od", "Files", "Shared", "SharePoint"},
        {"dx", "All files", "Incoming Shares", "Team Folders"},
    };
    // These names serve a cloud that the table lacks. An entry whose key matches replaces all of
    // them at once: "dx" with TEAM gives "Team Folders", an unlisted cloud gives "Team".
    Names names{cloud, "Main", "Shared", "Team"};
    for (const auto& entry : TABLE)
        if (entry.cloud == cloud) names = entry;
    switch (static_cast<SpecialNodeID>(root_id)) {
        case SpecialNodeID::MAIN: return std::string(names.main);
        case SpecialNodeID::SHARED: return std::string(names.shared);
        case SpecialNodeID::TEAM: return std::string(names.team);
        default: throw SyncDBError(fmt::format("Node {} is not a base root.", root_id));
    }
}

// ---- installer ----

db::Migrations SyncDBInstaller::migrations() {
    // Each key is the version a step starts from, and the step returns the version it reaches, one
    // higher. A file at version 6 thus runs _from_6, _from_7 and _from_8 and ends at 9. A new
    // version needs a step here as well as a change in get_schema.
    return {{1, [this] { return _from_1(); }}, {2, [this] { return _from_2(); }}, {3, [this] { return _from_3(); }},
            {4, [this] { return _from_4(); }}, {5, [this] { return _from_5(); }}, {6, [this] { return _from_6(); }},
            {7, [this] { return _from_7(); }}, {8, [this] { return _from_8(); }}};
}

// The steps spell out their SQL instead of using the table declarations, so a later change to a
// declaration does not alter what an old step creates.
int SyncDBInstaller::_from_1() {
    execute("CREATE TABLE sync_prefs (key TEXT PRIMARY KEY, encoded_value BLOB)");
    return 2;
}

// An index on an expression helps a query that uses the same expression, so the searches by
// chosen_sync_flags & 8 have to keep that form.
int SyncDBInstaller::_from_2() {
    execute("CREATE INDEX sync_choices_is_ext ON sync_choices (chosen_sync_flags & 8)");
    return 3;
}

int SyncDBInstaller::_from_3() {
    // The main root became pegged with downloads: record that as a choice the engine carries out.
    auto row = get_first("SELECT IFNULL(chosen_sync_flags, sync_flags) FROM nodes NATURAL LEFT JOIN sync_choices "
                         "WHERE node_id = ?",
                         {sync::node_id(SpecialNodeID::MAIN)});
    // The value read is the pending choice if there is one, else the stored flags. Zero means that
    // the main root is not synced, or is about to stop being so, and it is left alone; a missing
    // row is skipped too. Otherwise REPLACE overwrites any earlier choice.
    if (row && row->get<std::int64_t>(0) != 0)
        execute("INSERT OR REPLACE INTO sync_choices (node_id, chosen_sync_flags, chosen_location) VALUES (?, ?, NULL)",
                {sync::node_id(SpecialNodeID::MAIN), SyncFlag::PEGGED | SyncFlag::DOWNLOAD});
    return 4;
}

// False has to be stored explicitly, because get_auto_sync_partial takes a missing value as true.
// The step relies on sync_prefs, which _from_1 creates.
int SyncDBInstaller::_from_4() {
    // Upgraded accounts keep the old behaviour: no automatic sync of new children of pegged folders.
    set_auto_sync_partial(false);
    return 5;
}

int SyncDBInstaller::_from_5() {
    auto kv = query(sync_prefs);
    auto old = kv.get(to_text(SyncPref::CONFLICT_RESOLUTION_OPTION));
    // An object is already in the new form and is kept as it is; just the version moves on.
    if (old && old->is_object()) return 6;
    db::Json options = db::Json::object();
    // The old single string becomes the entry for this one kind of conflict: a stored "X" turns
    // into {"LOCAL_EDIT_CLOUD_EDIT": "X"}. A missing value or one of another type becomes
    // "ALWAYS_ASK".
    options["LOCAL_EDIT_CLOUD_EDIT"] = old && old->is_string() ? old->get<std::string>() : std::string("ALWAYS_ASK");
    kv.set(to_text(SyncPref::CONFLICT_RESOLUTION_OPTION), options);
    return 6;
}

// Both tables are looked up and cleared by storage id, hence an index on that column in each.
int SyncDBInstaller::_from_6() {
    execute("CREATE TABLE pending_restores (storage_node_id TEXT NOT NULL, node_id INTEGER NOT NULL)");
    execute("CREATE INDEX pending_restores_storage_node_id ON pending_restores (storage_node_id)");
    execute("CREATE TABLE paused_backup_paths (storage_node_id TEXT NOT NULL, path TEXT NOT NULL)");
    execute("CREATE INDEX paused_backup_paths_storage_node_id ON paused_backup_paths (storage_node_id)");
    return 7;
}

int SyncDBInstaller::_from_7() {
    execute("CREATE TABLE last_backup_time (node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE, "
            "last_backup_time REAL NOT NULL)");
    return 8;
}

// As the key is also a reference to nodes, a node has at most one star, and with foreign keys
// enforced the star goes away when the node is deleted.
int SyncDBInstaller::_from_8() {
    execute("CREATE TABLE starred_items (node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE)");
    return 9;
}

}  // namespace orvane::sync
