/*
 * Keeps the last known state of the cloud in SQLite: resources, their links to parents, listing
 * times, change tokens, extras and the log of acts. Resources and links are separate rows, so one
 * item can sit under several parents, and the rowid of a link gives both the order of children and
 * a way to tell newer links from older ones. A folder's children count as known once a listing
 * time is stored for it. Extras belong to a resource row and vanish with it, so the resource has
 * to be saved first; resync times and upload sessions are stored this way. The installer at the
 * end raises older databases one version at a time.
 */
#include "sync/db/live_db.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_set>

#include <glib.h>

#include <fmt/format.h>

namespace orvane::sync {

// upsert_resource binds its values in this order, so a column added here also needs a placeholder,
// a value and a SET entry there.
#define ORVANE_RESOURCE_COLS "props, cl_id, cl_name, cl_type, cl_mtime, cl_size, cl_mime_type, cl_checksum"

namespace {

std::vector<CloudResource> to_resources(const std::vector<db::Row>& rows) {
    std::vector<CloudResource> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(db::to_record<CloudResource>(row));
    return out;
}

// Resync times share cl_extras with other data; the prefix keeps their keys apart.
std::string resync_key(std::string_view top_id) { return std::string(CloudExtra::RESYNC_PREFIX) + std::string(top_id); }

}  // namespace

// NORMAL, as the sync database: see there.
const db::DBClass LiveDB::CLASS{
    "LiveDB",
    SCHEMA_VERSION,
    {&cl_resources, &cl_parents, &cl_refreshes, &cl_change_tokens, &cl_extras, &acts, &act_parts},
    "NORMAL",
};

LiveDB::LiveDB(std::string path, db::Options options) : SqliteDB(CLASS, std::move(path), options) {}

// Describes the tables as they stood at a given version: four at version 1, five at 2 and seven
// from 3 on. The step from 3 to 4 rewrites data without touching tables, so it has no branch here.
db::Schema LiveDB::get_schema(int version) const {
    std::vector<const db::Table*> tables{&cl_resources, &cl_parents, &cl_refreshes, &cl_change_tokens};
    if (version >= 2) tables.push_back(&cl_extras);
    if (version >= 3) {
        tables.push_back(&acts);
        tables.push_back(&act_parts);
    }
    return db::Schema(std::move(tables));
}

// ---- resources ----

// An upsert, not INSERT OR REPLACE: replacing would delete the row first, and the cascade would
// take the resource's extras (upload sessions, revision marks) and parent links with it.
void LiveDB::upsert_resource(const CloudResource& r) {
    execute("INSERT INTO cl_resources (" ORVANE_RESOURCE_COLS ") VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (cl_id) DO UPDATE SET props = excluded.props, cl_name = excluded.cl_name, "
            "cl_type = excluded.cl_type, cl_mtime = excluded.cl_mtime, cl_size = excluded.cl_size, "
            "cl_mime_type = excluded.cl_mime_type, cl_checksum = excluded.cl_checksum",
            {r.props, r.cl_id, r.cl_name, r.cl_type, r.cl_mtime, r.cl_size, r.cl_mime_type, r.cl_checksum});
}

// The resource carries its full list of parents, so the old links are dropped and written anew,
// and a parent it has left disappears. The transaction keeps readers from seeing the item without
// its links.
void LiveDB::save_resource(const FullCloudResource& resource) {
    exec_transaction([&] {
        upsert_resource(resource.as_CloudResource());
        execute("DELETE FROM cl_parents WHERE cl_id = ?", {resource.cl_id});
        for (const auto& parent : resource.cl_parent_ids)
            execute("INSERT OR IGNORE INTO cl_parents (cl_id, parent_id) VALUES (?, ?)", {resource.cl_id, parent});
    });
}

// Replaces the links a listing is entitled to replace, those with a rowid up to last_rowid, and
// returns the children it kept although the listing lacks them. With links 3, 5 and 9 and
// last_rowid 5, links 3 and 5 are deleted and 9 stays; its resource is returned unless the listing
// has it too.
std::vector<CloudResource> LiveDB::save_children(std::string_view parent_id,
                                                 const std::vector<CloudResource>& resources, double refresh_time,
                                                 std::int64_t last_rowid) {
    return exec_transaction([&] {
        // Deletes links, not resources: a child that vanished from this folder may still be held
        // by another one.
        execute("DELETE FROM cl_parents WHERE parent_id = ? AND rowid <= ?", {parent_id, last_rowid});
        std::unordered_set<std::string> listed;
        for (const auto& r : resources) {
            upsert_resource(r);
            // A listed child may still have its link, if that was newer than last_rowid; the
            // insert then leaves it alone.
            execute("INSERT OR IGNORE INTO cl_parents (cl_id, parent_id) VALUES (?, ?)", {r.cl_id, parent_id});
            listed.insert(r.cl_id);
        }
        // Written for an empty listing too, which is how a folder known to be empty differs from
        // one not yet listed.
        execute("INSERT OR REPLACE INTO cl_refreshes (parent_id, refresh_time) VALUES (?, ?)",
                {parent_id, refresh_time});
        std::vector<CloudResource> kept;
        // The links inserted just above can also have rowids beyond last_rowid, so the query may
        // return the listing's own children; the check against listed drops them.
        for (auto& r : to_resources(get_all("SELECT " ORVANE_RESOURCE_COLS
                                            " FROM cl_resources NATURAL JOIN cl_parents "
                                            "WHERE parent_id = ? AND cl_parents.rowid > ? ORDER BY cl_parents.rowid",
                                            {parent_id, last_rowid})))
            if (!listed.count(r.cl_id)) kept.push_back(std::move(r));
        return kept;
    });
}

void LiveDB::delete_resource(std::string_view cl_id) {
    exec_transaction([&] {
        execute("DELETE FROM cl_resources WHERE cl_id = ?", {cl_id});
        // The cascade covers the item's links and extras but not this row. If it stayed,
        // get_children would go on treating the deleted folder as listed.
        execute("DELETE FROM cl_refreshes WHERE parent_id = ?", {cl_id});
    });
}

// With a parent given, a resource that is stored but not linked under that parent counts as not
// found.
std::optional<CloudResource> LiveDB::get_resource(std::string_view cl_id, std::optional<std::string_view> parent_id) {
    std::optional<db::Row> row;
    if (parent_id)
        row = get_first("SELECT " ORVANE_RESOURCE_COLS " FROM cl_resources NATURAL JOIN cl_parents "
                        "WHERE cl_id = ? AND parent_id = ?",
                        {cl_id, *parent_id});
    else
        row = get_first("SELECT " ORVANE_RESOURCE_COLS " FROM cl_resources WHERE cl_id = ?", {cl_id});
    if (!row) return std::nullopt;
    return db::to_record<CloudResource>(*row);
}

// Parents come back in rowid order. A resource without links, such as a top, gets an empty list.
std::optional<FullCloudResource> LiveDB::get_full_resource(std::string_view cl_id) {
    auto resource = get_resource(cl_id);
    if (!resource) return std::nullopt;
    FullCloudResource full{*resource, {}};
    for (const auto& row : get_all("SELECT parent_id FROM cl_parents WHERE cl_id = ? ORDER BY rowid", {cl_id}))
        full.cl_parent_ids.push_back(row.get<std::string>(0));
    return full;
}

bool LiveDB::has_resource(std::string_view cl_id) {
    return get_first("SELECT 1 FROM cl_resources WHERE cl_id = ?", {cl_id}).has_value();
}

// No value means the folder has no listing time, even if save_resource has already linked some
// children to it. An empty vector means it was listed and has none. Callers have to keep the two
// apart.
std::optional<std::vector<CloudResource>> LiveDB::get_children(std::string_view parent_id) {
    if (!get_refresh_time(parent_id)) return std::nullopt;
    // NATURAL JOIN matches on the column names both tables share, here cl_id. Giving both tables
    // another column of the same name would silently change the result of each such query.
    return to_resources(get_all("SELECT " ORVANE_RESOURCE_COLS " FROM cl_resources NATURAL JOIN cl_parents "
                                "WHERE parent_id = ? ORDER BY cl_parents.rowid",
                                {parent_id}));
}

// Follows the same rule as get_children but leaves out props, which spares parsing them for large
// folders.
std::optional<std::vector<CloudItem>> LiveDB::get_child_items(std::string_view parent_id) {
    if (!get_refresh_time(parent_id)) return std::nullopt;
    std::vector<CloudItem> out;
    for (const auto& row : get_all("SELECT cl_id, cl_name, cl_type, cl_mtime, cl_size, cl_mime_type, cl_checksum "
                                   "FROM cl_resources NATURAL JOIN cl_parents "
                                   "WHERE parent_id = ? ORDER BY cl_parents.rowid",
                                   {parent_id}))
        out.push_back(db::to_record<CloudItem>(row));
    return out;
}

// Siblings may share a name, and without an ORDER BY it is open which of them is returned. The
// listing time is not checked, so no result does not prove that the cloud has no such child.
std::optional<CloudResource> LiveDB::get_child_with_name(std::string_view parent_id, std::string_view name) {
    auto row = get_first("SELECT " ORVANE_RESOURCE_COLS " FROM cl_resources NATURAL JOIN cl_parents "
                         "WHERE parent_id = ? AND cl_name = ?",
                         {parent_id, name});
    if (!row) return std::nullopt;
    return db::to_record<CloudResource>(*row);
}

// Gives the mark that save_children expects as last_rowid. A folder without links yields 0, below
// the rowids SQLite assigns by itself, so nothing would count as old. An aggregate query returns a
// row even when nothing matches, so the result can be dereferenced unchecked.
std::int64_t LiveDB::get_max_children_rowid(std::string_view parent_id) {
    return get_first("SELECT IFNULL(MAX(rowid), 0) FROM cl_parents WHERE parent_id = ?", {parent_id})
        ->get<std::int64_t>(0);
}

// ---- listing times ----

std::optional<double> LiveDB::get_refresh_time(std::string_view parent_id) {
    auto row = get_first("SELECT refresh_time FROM cl_refreshes WHERE parent_id = ?", {parent_id});
    if (!row) return std::nullopt;
    return row->get<double>(0);
}

// Makes get_children answer that the folder is unknown until its next listing; the links
// themselves remain.
void LiveDB::delete_cl_refreshes_entry(std::string_view parent_id) {
    execute("DELETE FROM cl_refreshes WHERE parent_id = ?", {parent_id});
}

// Returns one match per call, so a caller that loops must refresh or delete that entry before
// asking again. The prefix "a_" finds "a_1" but not "ab1", which LIKE would also accept.
std::optional<std::string> LiveDB::get_stale_refreshed_id(std::string_view prefix, double older_than) {
    // A plain prefix comparison: ids may hold "%" or "_", which LIKE would take as wildcards.
    auto row = get_first("SELECT parent_id FROM cl_refreshes WHERE substr(parent_id, 1, length(?)) = ? "
                         "AND refresh_time < ? LIMIT 1",
                         {prefix, prefix, older_than});
    if (!row) return std::nullopt;
    return row->get<std::string>(0);
}

std::optional<double> LiveDB::get_resync_time(std::string_view top_id) {
    auto value = get_cl_extras(top_id, resync_key(top_id));
    // A value that is not a number is treated as no pending resync.
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// The extras row refers to the top's resource, so the top must be stored already; start_resync
// checks this first.
void LiveDB::set_resync_time(std::string_view top_id, double time) {
    set_cl_extras(top_id, resync_key(top_id), time);
}

void LiveDB::clear_resync_time(std::string_view top_id) { delete_cl_extras(top_id, resync_key(top_id)); }

// ---- change feed ----

std::optional<std::string> LiveDB::get_change_token(std::string_view top_id) {
    auto row = get_first("SELECT change_token FROM cl_change_tokens WHERE top_id = ?", {top_id});
    if (!row) return std::nullopt;
    return row->get<std::string>(0);
}

// Each top has one token, and a new one replaces it. Changes before the stored token are not
// fetched again, so it should be moved forward only once they have been applied.
void LiveDB::set_change_token(std::string_view top_id, std::string_view token) {
    execute("INSERT OR REPLACE INTO cl_change_tokens (top_id, change_token) VALUES (?, ?)", {top_id, token});
}

// ---- extras ----

std::optional<db::Json> LiveDB::get_cl_extras(std::string_view cl_id, std::string_view key) {
    auto row = get_first("SELECT value FROM cl_extras WHERE cl_id = ? AND key = ?", {cl_id, key});
    if (!row) return std::nullopt;
    return row->get<db::Json>(0);
}

void LiveDB::set_cl_extras(std::string_view cl_id, std::string_view key, const db::Json& value) {
    execute("INSERT OR REPLACE INTO cl_extras (cl_id, key, value) VALUES (?, ?, ?)", {cl_id, key, value});
}

void LiveDB::delete_cl_extras(std::string_view cl_id, std::string_view key) {
    execute("DELETE FROM cl_extras WHERE cl_id = ? AND key = ?", {cl_id, key});
}

// ---- acts ----

std::int64_t LiveDB::add_act(const StoredAct& act) {
    return exec_transaction([&] {
        const std::int64_t id =
            execute("INSERT INTO acts (act_type, generated_at, did_at) VALUES (?, ?, ?)",
                    {act.act_type, act.generated_at, act.did_at})
                .lastrowid;
        for (const auto& [key, content] : act.parts)
            execute("INSERT INTO act_parts (id, part_key, part_content) VALUES (?, ?, ?)", {id, key, content});
        return id;
    });
}

std::map<PartKey, std::string> LiveDB::get_parts(std::int64_t id) {
    std::map<PartKey, std::string> parts;
    // A part stored as NULL reads as an empty string, so callers cannot tell the two apart.
    for (const auto& row : get_all("SELECT part_key, part_content FROM act_parts WHERE id = ?", {id}))
        parts.emplace(row.get<PartKey>(0), row.get<std::optional<std::string>>(1).value_or(std::string()));
    return parts;
}

// Returns acts newest first, in pages. With ids 1 to 5 and a limit of 2, the first call gives 5
// and 4; passing 4 as last_id gives 3 and 2. Without last_id the largest integer serves as the
// bound, so one query text fits both cases.
std::vector<StoredAct> LiveDB::get_acts(std::int64_t limit, std::optional<std::int64_t> last_id,
                                        const std::vector<ActType>& act_types) {
    db::Params params{last_id.value_or(std::numeric_limits<std::int64_t>::max())};
    std::vector<db::Row> rows;
    // An empty list means acts of every type, and it needs its own query because IN () would match
    // nothing.
    if (act_types.empty()) {
        params.emplace_back(limit);
        rows = get_all("SELECT id, act_type, generated_at, did_at FROM acts WHERE id < ? ORDER BY id DESC LIMIT ?",
                       params);
    } else {
        // Parameters must follow the order of the placeholders: the id bound, the types, then the
        // limit. Two types make four parameters in all.
        for (auto type : act_types) params.emplace_back(type);
        params.emplace_back(limit);
        rows = get_all(db::SqlText("SELECT id, act_type, generated_at, did_at FROM acts WHERE id < ? AND act_type IN (") +
                           db::SqlText::placeholders(act_types.size()) + db::SqlText(") ORDER BY id DESC LIMIT ?"),
                       params);
    }
    std::vector<StoredAct> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        StoredAct act{row.get<std::int64_t>(0), row.get<ActType>(1), row.get<double>(2),
                      row.get<std::optional<double>>(3), {}};
        // Runs one more query per act, so the cost grows with the page size.
        act.parts = get_parts(*act.id);
        out.push_back(std::move(act));
    }
    return out;
}

std::optional<StoredAct> LiveDB::get_act(std::int64_t id) {
    auto row = get_first("SELECT id, act_type, generated_at, did_at FROM acts WHERE id = ?", {id});
    if (!row) return std::nullopt;
    return StoredAct{id, row->get<ActType>(1), row->get<double>(2), row->get<std::optional<double>>(3), get_parts(id)};
}

// The key is compared as well, since another kind of part, such as a name, could hold the same
// text as a cloud id.
bool LiveDB::has_act(std::string_view cl_id) {
    return get_first("SELECT 1 FROM act_parts WHERE part_content = ? AND part_key = ? LIMIT 1",
                     {cl_id, PartKey::CLOUD_ID})
        .has_value();
}

// ---- installer ----

db::Migrations LiveDBInstaller::migrations() {
    // Each step is listed under the version it starts from and returns the version it leaves
    // behind, so a database at version 1 passes through 2 and 3 to reach 4.
    return {{1, [this] { return _from_1(); }}, {2, [this] { return _from_2(); }}, {3, [this] { return _from_3(); }}};
}

int LiveDBInstaller::_from_1() {
    // The cascade is what removes extras when delete_resource deletes their resource.
    execute("CREATE TABLE cl_extras (cl_id TEXT NOT NULL REFERENCES cl_resources(cl_id) ON DELETE CASCADE, "
            "key TEXT NOT NULL, value JSON NOT NULL, PRIMARY KEY (cl_id, key))");
    return 2;
}

int LiveDBInstaller::_from_2() {
    execute("CREATE TABLE acts (id INTEGER PRIMARY KEY AUTOINCREMENT, act_type INTEGER NOT NULL, "
            "generated_at REAL NOT NULL, did_at REAL)");
    // The id has no foreign key to acts, so code that deletes an act must delete its parts itself.
    execute("CREATE TABLE act_parts (id INTEGER NOT NULL, part_key INTEGER NOT NULL, part_content TEXT, "
            "PRIMARY KEY (id, part_key))");
    // Serves has_act, which searches by content; the primary key starts with the act id and cannot
    // help there.
    execute("CREATE INDEX act_parts_part_content ON act_parts (part_content)");
    return 3;
}

// Lower-cases the stored paths, turning "/Docs/Été.TXT" into "/docs/été.txt". This is done in code
// because SQLite's built-in lower() folds just ASCII letters and would leave the "É".
int LiveDBInstaller::_from_3() {
    // Dropbox compares paths without case; earlier versions stored them as displayed. Only the
    // Dropbox service writes "path" extras. Full Unicode lower case, as the provider's own.
    for (const auto& row : get_all("SELECT cl_id, value FROM cl_extras WHERE key = 'path'")) {
        const auto value = row.get<db::Json>(1);
        if (!value.is_string()) continue;
        const auto text = value.get<std::string>();
        // GLib allocates the result, so it has to be released with g_free and not with delete. Its
        // length in bytes may differ from that of the input.
        std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size())),
                                                        &g_free);
        if (!lower) continue;
        execute("UPDATE cl_extras SET value = ? WHERE cl_id = ? AND key = 'path'",
                {db::Json(std::string(lower.get())), row.get<std::string>(0)});
    }
    return 4;
}

// transfers

bool LiveDB::save_upload_session(std::string_view cl_id, std::string_view key, const db::Json& session) {
    // The check and the write share a transaction, so the resource cannot vanish between them.
    // False tells the caller that there is no resource to attach the session to; inserting
    // regardless would break the foreign key.
    return exec_transaction([&] {
        if (!has_resource(cl_id)) return false;
        set_cl_extras(cl_id, key, session);
        return true;
    });
}

std::optional<db::Json> LiveDB::get_upload_session(std::string_view cl_id, std::string_view key) {
    return get_cl_extras(cl_id, key);
}

void LiveDB::delete_upload_session(std::string_view cl_id, std::string_view key) { delete_cl_extras(cl_id, key); }

}  // namespace orvane::sync
