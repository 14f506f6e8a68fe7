#pragma once
// The sync database: one SQLite file per account ("data/<cloud>-<account id>.db") holding the
// engine's picture of both sides of every item, the pending selective-sync choices and the
// account's sync preferences. The read-write connection (SYNC_DB) belongs to the core loop; a
// read-only one (SYNC_RDB) serves other threads. Every operation is synchronous; those that
// change several rows run as one savepoint block.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "sync/db/sync_records.h"
#include "utils/errors.h"

namespace orvane::sync {

class SyncDBError : public orvane::Error {
public:
    using orvane::Error::Error;
};

// The AUTO_SYNC_PARTIAL preference, read once per account and shared by both connections so a
// write through one is seen through the other.
class AutoSyncPartialCache {
public:
    std::optional<bool> get() const;
    void set(bool value) { state_.store(value ? 1 : 0); }

private:
    std::atomic<int> state_{-1};  // -1: not read yet
};

// A database table declared with its exact text, plus index statements the declaration form
// cannot express (an index on an expression).
class SyncTable : public db::BasicTable {
public:
    SyncTable(std::string name, std::vector<db::SqlText> columns, std::vector<IndexDecl> indexes,
              std::vector<db::SqlText> extra_ddl = {});
    std::vector<std::string> get_ddl() const override;

private:
    std::vector<db::SqlText> extra_ddl_;
};

class SyncDB : public db::SqliteDB {
public:
    static constexpr int SCHEMA_VERSION = 9;
    // A walk up the parents longer than this means a damaged file with a parent cycle.
    static constexpr int MAX_PARENT_STEPS = 1000;

    static inline const SyncTable nodes{
        "nodes",
        {"node_id INTEGER PRIMARY KEY AUTOINCREMENT", "parent_id INTEGER REFERENCES nodes(node_id) ON DELETE RESTRICT",
         "sync_flags INT NOT NULL"},
        {"parent_id"}};
    static inline const SyncTable fs_items{
        "fs_items",
        {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE", "fs_name TEXT NOT NULL",
         "fs_type TEXT NOT NULL", "fs_mtime REAL NOT NULL", "fs_size INTEGER NOT NULL", "fs_ino TEXT NOT NULL",
         "fs_flags INTEGER NOT NULL DEFAULT 0"},
        {"fs_name", "fs_flags"}};
    static inline const SyncTable cl_items{
        "cl_items",
        {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE", "cl_id TEXT NOT NULL",
         "cl_name TEXT NOT NULL", "cl_type TEXT NOT NULL", "cl_mtime REAL NOT NULL", "cl_size INTEGER",
         "cl_mime_type TEXT", "cl_checksum TEXT", "cl_flags INTEGER NOT NULL DEFAULT 0"},
        {"cl_id", "cl_name", "cl_type"}};
    // Versions 1 and 2 had no index on sync_choices.
    static inline const SyncTable sync_choices_v1{
        "sync_choices",
        {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE", "chosen_sync_flags INT NOT NULL",
         "chosen_location TEXT"},
        {}};
    static inline const SyncTable sync_choices{
        "sync_choices",
        {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE", "chosen_sync_flags INT NOT NULL",
         "chosen_location TEXT"},
        {},
        {"CREATE INDEX sync_choices_is_ext ON sync_choices (chosen_sync_flags & 8)"}};
    static inline const db::KeyValueTable sync_prefs{"sync_prefs"};
    static inline const SyncTable pending_restores{
        "pending_restores", {"storage_node_id TEXT NOT NULL", "node_id INTEGER NOT NULL"}, {"storage_node_id"}};
    static inline const SyncTable paused_backup_paths{
        "paused_backup_paths", {"storage_node_id TEXT NOT NULL", "path TEXT NOT NULL"}, {"storage_node_id"}};
    static inline const SyncTable last_backup_time{
        "last_backup_time",
        {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE", "last_backup_time REAL NOT NULL"},
        {}};
    static inline const SyncTable starred_items{
        "starred_items", {"node_id INTEGER PRIMARY KEY REFERENCES nodes(node_id) ON DELETE CASCADE"}, {}};

    // Natural joins on node_id.
    static inline const db::Join fs_nodes{{&nodes, &fs_items}};
    static inline const db::Join cl_nodes{{&nodes, &cl_items}};
    static inline const db::Join synced_items{{&nodes, &fs_items, &cl_items}};
    static inline const db::Join node_choices{{&nodes, &sync_choices}, true};
    static inline const db::Join cl_node_choices{{&cl_nodes, &sync_choices}, true};
    static inline const db::Join new_cl_node_choices{{&nodes, &cl_items, &sync_choices}};
    static inline const db::Join new_synced_item_choices{{&nodes, &fs_items, &cl_items, &sync_choices}};
    static inline const db::Join backed_up_items{{&synced_items, &last_backup_time}, true};

    static const db::DBClass CLASS;

    // `auto_sync_partial` is shared with the account's other connection; none makes a private one.
    explicit SyncDB(std::string path, db::Options options = {},
                    std::shared_ptr<AutoSyncPartialCache> auto_sync_partial = nullptr);

    using SqliteDB::get_schema;
    db::Schema get_schema(int version) const override;

    // ---- synced items ----
    std::optional<SyncedItem> get_synced_item(std::int64_t node_id);
    std::optional<FSNode> get_synced_fs_node(std::int64_t node_id);
    std::optional<SyncedItem> get_synced_item_by_cl_id(std::string_view cl_id);
    // Every synced TOP, a deeper root before the root that contains it.
    std::vector<SyncedItem> get_synced_roots();
    std::optional<SyncedItem> get_synced_root(std::string_view path);
    std::vector<std::int64_t> get_synced_child_node_ids(std::int64_t parent_id, const db::Conds& where = {});
    bool has_synced_child(std::int64_t parent_id, std::string_view name);
    std::vector<SyncedItem> get_synced_children(std::int64_t parent_id);
    std::optional<std::int64_t> get_fs_node_child_id(std::int64_t parent_id, std::string_view name);
    std::optional<std::string> get_fs_type(std::int64_t node_id);
    bool has_fs_node(std::int64_t node_id);
    std::optional<FSNode> get_fs_node(std::int64_t node_id);
    std::optional<FSLocation> get_fs_location(std::int64_t node_id);
    // Local children that live in the folder itself (external tops are elsewhere).
    std::map<std::int64_t, FSItem> get_fs_children(std::int64_t node_id);
    SyncedItem add_synced_item(std::optional<std::int64_t> parent_id, const FSItem& fs_item,
                               const CloudItem& cl_item, std::optional<std::int64_t> special_node_id = std::nullopt,
                               SyncFlag sync_flags = SyncFlag::SYNCED, FSFlag fs_flags = FSFlag::NONE,
                               CloudFlag cl_flags = CloudFlag::NONE);
    void update_synced_item(std::int64_t node_id, const db::Conds& node_fields, const db::Conds& fs_fields,
                            const db::Conds& cl_fields);
    SyncedItem add_synced_item_from_cl(std::int64_t node_id, const FSItem& fs_item, SyncFlag sync_flags,
                                       FSFlag fs_flags = FSFlag::NONE,
                                       std::optional<SyncFlag> descendant_flags = std::nullopt);
    void delete_synced_item_from_fs(std::int64_t node_id);
    void delete_cl_item(std::int64_t node_id);

    // ---- cloud nodes and choices ----
    CloudNode add_cl_node(const CloudItem& cl_item, std::optional<std::int64_t> parent_id,
                          std::optional<std::int64_t> node_id = std::nullopt, CloudFlag cl_flags = CloudFlag::NONE);
    void update_cl_node(std::int64_t node_id, const CloudItem& cl_item);
    std::optional<CloudNode> get_cl_node(std::int64_t node_id);
    bool has_cl_node(std::int64_t node_id);
    std::optional<CloudNode> get_cl_node_by_location(std::optional<std::int64_t> parent_id, std::string_view cl_id);
    std::optional<CloudNode> get_cl_node_by_name(std::optional<std::int64_t> parent_id, std::string_view cl_name);
    std::optional<CloudNodeChoice> get_cl_node_choice(std::int64_t node_id);
    std::vector<CloudNodeChoice> get_cl_node_choices(std::string_view cl_id);
    // Children that stay in the folder: their effective flags lack EXT.
    std::vector<std::int64_t> get_cl_child_node_ids(std::int64_t parent_id);
    std::vector<std::int64_t> get_all_cl_child_node_ids(std::int64_t parent_id);
    std::vector<CloudNodeChoice> get_all_cl_child_choices(std::int64_t parent_id);
    std::optional<CloudNodeChoice> get_new_cl_node_choice(std::int64_t node_id);
    // Children with a pending choice that is not external; no parent means the base roots.
    std::vector<CloudNodeChoice> get_new_cl_child_choices(std::optional<std::int64_t> parent_id);
    bool has_new_cl_child_choice(std::optional<std::int64_t> parent_id);
    std::vector<CloudNodeChoice> get_new_cl_ext_choices();
    // Synced external tops whose pending choice is to unsync them.
    std::vector<CloudNodeChoice> get_unsynced_ext_choices();
    std::optional<NodeChoice> get_node_choice(std::int64_t node_id);
    void save_node_choice(std::int64_t node_id, const SyncChoice& choice);
    void commit_choice(std::int64_t node_id, SyncFlag sync_flags);
    std::optional<CloudNodeChoice> get_matching_child_cl_node_choice(std::int64_t parent_id, std::string_view cl_name,
                                                                     CloudType cl_type);
    std::optional<CloudNodeChoice> get_child_cl_node_choice_by_id(std::int64_t parent_id, std::string_view cl_id);

    // ---- preferences ----
    std::string get_ignore_rules();
    void set_ignore_rules(std::string_view rules);
    std::optional<std::string> get_export_option();
    void set_export_option(std::string_view option);
    std::optional<std::string> get_migration_source();
    void set_migration_source(std::string_view source);
    bool get_auto_sync_partial();
    void set_auto_sync_partial(bool value);
    // The mapping from conflict case to option; none when never set.
    std::optional<db::Json> get_conflict_resolution_option();
    void set_conflict_resolution_option(const db::Json& options);
    std::optional<std::int64_t> get_backup_root_node_id();
    void set_backup_root_node_id(std::optional<std::int64_t> node_id);
    // Comma-separated cloud ids; none (and no row) when nothing is paused.
    std::optional<std::string> get_paused_storages();
    void set_paused_storages(std::optional<std::string> storages);

    // ---- backup and starred tables ----
    void add_pending_restore(std::string_view storage_id, std::int64_t node_id);
    bool has_pending_restores(std::string_view storage_id);
    void delete_pending_restores(std::string_view storage_id);
    void add_paused_backup_path(std::string_view storage_id, std::string_view path);
    std::vector<std::string> get_paused_backup_paths(std::string_view storage_id);
    void delete_paused_backup_paths(std::string_view storage_id);
    std::vector<CloudNodeChoice> get_starred_cl_node_choices();
    void add_to_starred(std::int64_t node_id);
    void remove_from_starred(std::int64_t node_id);

    // ---- paths ----
    // The cloud names from the base root down, joined by "/"; without the MAIN root's name when
    // include_root is false. None when a node on the way has no cloud half.
    std::optional<std::string> get_cloud_path(std::int64_t node_id, bool include_root = true);
    // The base root (a SpecialNodeID) above the node, or none when the chain ends first.
    std::optional<std::int64_t> get_root_node_id(std::int64_t node_id);

    // The user-facing name of a base root ("My Drive", "Shared with me", ...).
    static std::string get_base_name(std::string_view cloud, std::int64_t root_id);

protected:
    const std::shared_ptr<AutoSyncPartialCache>& auto_sync_partial_cache() const { return auto_sync_partial_; }

private:
    void set_pref(SyncPref key, const db::Json& value);
    std::optional<db::Json> get_pref(SyncPref key);
    void insert_fs_item(std::int64_t node_id, const FSItem& fs_item, FSFlag fs_flags);
    void commit_choice_rows(std::int64_t node_id, SyncFlag sync_flags);
    [[noreturn]] void parent_cycle(std::int64_t node_id) const;

    std::shared_ptr<AutoSyncPartialCache> auto_sync_partial_;
};

// Creates the file's schema or migrates an older file; closed before the engine opens SyncDB.
class SyncDBInstaller : public db::Installer<SyncDB> {
public:
    explicit SyncDBInstaller(std::string path) : Installer(std::move(path)) {}

protected:
    int min_schema_version() const override { return 1; }
    db::Migrations migrations() override;

private:
    int _from_1();
    int _from_2();
    int _from_3();
    int _from_4();
    int _from_5();
    int _from_6();
    int _from_7();
    int _from_8();
};

}  // namespace orvane::sync
