/*
 * Turns condition lists and value maps into SQL text with a parameter list, then runs it on one
 * connection. Sql only builds text; Query chooses the statement, passes it to db_.run in READ or
 * WRITE mode and shapes the result; KeyValueQuery keeps JSON values on top of Query. Column names
 * are checked before they enter the text, while values stay outside it as bound parameters, except
 * in trigger bodies. Parameters meet their marks by position, so builders append them in the order
 * the marks appear. An update that may be followed by an insert holds the connection's lock across
 * both.
 */
#include "db/query.h"

#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "db/sqlite_db.h"

namespace orvane::db {

namespace {

bool is_special(std::string_view key) {
    return key == "order_by" || key == "limit_by" || key == "offset_by";
}

// A plain value under "_" has no free part and throws here, so a text such as "size > 5" passed as
// a value is never run as SQL.
const FreeSql& free_sql_of(const Cond& cond) {
    if (!cond.free)
        throw DBError("Free SQL must be written in code with db::sql(\"...\", params...), not given as a value.");
    return *cond.free;
}

void check_key(const Cond& cond) {
    if (cond.free) throw DBError(fmt::format("Free SQL can only be given under the key \"_\", not {}.", quote_text(cond.key)));
    check_identifier(cond.key, "column", true);
}

// "mtime DESC, name": columns, each optionally followed by ASC or DESC.
std::string checked_order_by(const Value& value) {
    if (value.kind() != Value::Kind::TEXT) throw DBError("order_by must be a text naming columns.");
    std::string_view text = value.as_text();
    std::string out;
    if (text.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        // For "mtime DESC, name" the comma is at 10, so the first item is "mtime DESC"; start
        // becomes 11 and the second item is " name" before trimming.
        auto item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        auto space = item.find(' ');
        auto column = item.substr(0, space);
        check_identifier(column, "order_by column", true);
        if (!out.empty()) out += ", ";
        out += column;
        if (space != std::string_view::npos) {
            auto direction = item.substr(space + 1);
            while (!direction.empty() && direction.front() == ' ') direction.remove_prefix(1);
            std::string upper;
            for (char c : direction) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Any case passes, so "desc" becomes DESC, but the rest of the item must be that one
            // word: "DESC NULLS LAST" throws.
            if (upper != "ASC" && upper != "DESC")
                throw DBError(fmt::format("Invalid order_by: {}.", quote_text(text)));
            out += ' ';
            out += upper;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// The number is written into the statement text rather than bound, so 20 passes while -1 and the
// text "20" throw. Null gives 0, which leaves the clause out.
std::int64_t checked_count(const Value& value, std::string_view key) {
    if (value.is_null()) return 0;
    if (value.kind() != Value::Kind::INTEGER || value.as_int() < 0)
        throw DBError(fmt::format("{} must be a whole number, not {}.", key, value.repr()));
    return value.as_int();
}

// A stored value: JSON in UTF-8 bytes (older files may hold it as text).
Json decode_stored(const Value& value, std::string_view key) {
    std::string_view text;
    if (value.kind() == Value::Kind::BLOB)
        text = std::string_view(reinterpret_cast<const char*>(value.as_blob().data()), value.as_blob().size());
    else if (value.kind() == Value::Kind::TEXT)
        text = value.as_text();
    else
        return from_value<Json>(value, key);
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw DBError(fmt::format("Key {}: the stored value is not JSON ({}).", quote_text(key), e.what()));
    }
}

void append_params(Params& params, const std::vector<Value>& more) {
    params.insert(params.end(), more.begin(), more.end());
}

}  // namespace

// ---- Sql ----

std::string Sql::condition(const Conds& where, Params& params) const {
    std::string out;
    // Free SQL waits until the loop ends, wherever it stands in the list, so its parameters follow
    // the plain ones. {"_", sql("size > ?", 5)} before {"id", 7} gives "id = ? AND (size > ?)"
    // with parameters 7, 5.
    const Cond* free = nullptr;
    for (const auto& cond : where) {
        if (cond.key == "_") {
            free = &cond;
            continue;
        }
        if (is_special(cond.key))
            throw DBError(fmt::format("{} is only allowed in selects.", cond.key));
        check_key(cond);
        if (!out.empty()) out += " AND ";
        out += cond.key;
        // In SQL "= NULL" is never true, so a null needs its own operator and adds no parameter.
        if (cond.value.is_null()) {
            out += " IS NULL";
        } else {
            out += " = ?";
            params.push_back(cond.value);
        }
    }
    if (free) {
        const auto& sql = free_sql_of(*free);
        if (!out.empty()) out += " AND ";
        // AND binds tighter than OR: without the parentheses "id = ? AND size > ? OR pinned" would
        // match pinned rows with any id.
        out += '(';
        out += sql.sql.text();
        out += ')';
        append_params(params, sql.params);
    }
    // The constant 1 is true for each row, so an empty list selects, updates or deletes the whole
    // table.
    return out.empty() ? "1" : out;
}

std::string Sql::select(const Fields& fields, const Conds& where, Params& params, bool first) const {
    Conds conds;
    conds.reserve(where.size());
    std::string order_by;
    std::int64_t limit_by = 0;
    std::int64_t offset_by = 0;
    for (const auto& cond : where) {
        if (cond.key == "order_by") order_by = cond.value.is_null() ? "" : checked_order_by(cond.value);
        else if (cond.key == "limit_by") limit_by = checked_count(cond.value, cond.key);
        else if (cond.key == "offset_by") offset_by = checked_count(cond.value, cond.key);
        else conds.push_back(cond);
    }
    // This replaces a limit_by given by the caller but keeps offset_by, so offset_by 2 makes
    // select_first return the third match.
    if (first) limit_by = 1;
    std::string out = "SELECT ";
    if (fields.empty()) {
        out += '*';
    } else {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            check_identifier(fields[i].name, "column", true);
            if (i) out += ", ";
            out += fields[i].name;
        }
    }
    out += " FROM ";
    out += name_;
    out += " WHERE ";
    out += condition(conds, params);
    if (!order_by.empty()) out += " ORDER BY " + order_by;
    if (limit_by) out += fmt::format(" LIMIT {}", limit_by);
    if (offset_by) {
        // SQLite's grammar allows OFFSET only after LIMIT. With limit_by 20 and offset_by 40 the
        // text ends in " LIMIT 20 OFFSET 40".
        if (!limit_by) throw DBError("offset_by needs limit_by.");
        out += fmt::format(" OFFSET {}", offset_by);
    }
    return out;
}

// Returns no parameters: the caller must bind the values in the same order as the columns. Keys id
// and name give "(id, name) VALUES (?, ?)".
std::string Sql::insert(std::span<const Cond> values, std::optional<OnConflict> on_conflict) const {
    if (values.empty()) throw DBError(fmt::format("An insert into {} needs at least one value.", name_));
    std::string out = on_conflict ? fmt::format("INSERT OR {} INTO ", to_text(*on_conflict)) : "INSERT INTO ";
    out += name_;
    out += " (";
    std::string marks;
    for (std::size_t i = 0; i < values.size(); ++i) {
        check_key(values[i]);
        if (i) {
            out += ", ";
            marks += ", ";
        }
        out += values[i].key;
        marks += '?';
    }
    return out + ") VALUES (" + marks + ")";
}

std::string Sql::update(const Conds& values, const Conds& where, Params& params) const {
    std::string out = "UPDATE ";
    out += name_;
    out += " SET ";
    std::string sets;
    const Cond* free = nullptr;
    for (const auto& cond : values) {
        if (cond.key == "_") {
            free = &cond;
            continue;
        }
        check_key(cond);
        if (!sets.empty()) sets += ", ";
        sets += cond.key;
        sets += " = ?";
        // A null is bound like any other value here, since "name = ?" in SET must assign NULL, not
        // test for it.
        params.push_back(cond.value);
    }
    if (free) {
        const auto& sql = free_sql_of(*free);
        if (!sets.empty()) sets += ", ";
        sets += sql.sql.text();
        append_params(params, sql.params);
    }
    // With nothing to set, the statement still counts the matching rows (and fires triggers).
    out += sets.empty() ? "rowid = rowid" : sets;
    out += " WHERE ";
    out += condition(where, params);
    return out;
}

std::string Sql::delete_rows(const Conds& where, Params& params) const {
    return fmt::format("DELETE FROM {} WHERE {}", name_, condition(where, params));
}

std::string Sql::count(const Conds& where, Params& params) const {
    return fmt::format("SELECT COUNT(*) FROM {} WHERE {}", name_, condition(where, params));
}

std::string Sql::exists(const Conds& where, Params& params) const {
    return fmt::format("SELECT 1 FROM {} WHERE {} LIMIT 1", name_, condition(where, params));
}

std::string Sql::temp_trigger(std::string_view trigger_name, SqlText clause, const Conds& when,
                              const std::vector<FreeSql>& statements) const {
    check_identifier(trigger_name, "trigger");
    Params params;
    std::string text = fmt::format("CREATE TEMP TRIGGER {} {} ON {}", trigger_name, clause.text(), name_);
    // WHEN comes before the body, so its parameters must be collected first for the substitution
    // below to meet them in order.
    if (!when.empty()) text += " WHEN " + condition(when, params);
    text += " BEGIN";
    for (const auto& statement : statements) {
        text += ' ';
        text += statement.sql.text();
        text += ';';
        append_params(params, statement.params);
    }
    text += " END";
    // One left-to-right pass: a "?" inside an inlined literal is never substituted again.
    std::string out;
    out.reserve(text.size() + params.size() * 8);
    std::size_t next = 0;
    for (char c : text) {
        if (c != '?') {
            out += c;
            continue;
        }
        if (next >= params.size())
            throw DBError(fmt::format("Trigger {} has more \"?\" marks than parameters.", trigger_name));
        out += params[next++].sql_literal();
    }
    if (next != params.size())
        throw DBError(fmt::format("Trigger {} has more parameters than \"?\" marks.", trigger_name));
    return out;
}

// ---- Query ----

void Query::check_writable() const {
    if (!table_.is_real()) throw DBError(fmt::format("{} is a join: it can only be read.", table_.name()));
}

namespace {

// The last insert text per table and thread. Bulk writes insert row after row with the same
// columns, and rebuilding and re-checking the same text each time cost as much as SQLite's own
// work. The text depends only on the table name, the columns and the conflict clause, and those
// are compared in full, so a table object reused at the same address cannot get a wrong text.
struct InsertText {
    std::string table;
    std::optional<OnConflict> on_conflict;
    std::vector<std::string> columns;
    std::string text;

    // Column order matters: (id, name) does not match (name, id), because values are bound by
    // position. A free SQL entry forces a miss, so Sql::insert runs and check_key throws.
    bool matches(std::string_view name, std::span<const Cond> values, std::optional<OnConflict> conflict) const {
        if (table != name || on_conflict != conflict || columns.size() != values.size()) return false;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i].free || columns[i] != values[i].key) return false;
        return true;
    }
};

constexpr std::size_t INSERT_TEXT_CACHE_SIZE = 64;

const std::string& insert_text(const Table& table, const Sql& sql, std::span<const Cond> values,
                               std::optional<OnConflict> on_conflict) {
    // One cache per thread needs no lock, and another thread cannot replace the text behind the
    // returned reference.
    thread_local std::unordered_map<const Table*, InsertText> cache;
    auto found = cache.find(&table);
    if (found != cache.end() && found->second.matches(table.name(), values, on_conflict)) return found->second.text;
    InsertText entry{std::string(table.name()), on_conflict, {}, sql.insert(values, on_conflict)};
    entry.columns.reserve(values.size());
    for (const auto& cond : values) entry.columns.push_back(cond.key);
    // Only a new table can trigger the clear: the 65th drops the other 64 entries, while new
    // columns for a known table just overwrite its slot.
    if (found == cache.end() && cache.size() >= INSERT_TEXT_CACHE_SIZE) cache.clear();
    auto& slot = cache[&table];
    slot = std::move(entry);
    return slot.text;
}

}  // namespace

Cursor Query::insert(std::span<const Cond> values, std::optional<OnConflict> on_conflict) {
    check_writable();
    // An insert hands no rows to callbacks, so nothing can replace the cached text while it runs.
    const std::string& text = insert_text(table_, sql_, values, on_conflict);
    // Reads value i straight from the Cond array, so no Params vector is built; values must stay
    // alive until run returns.
    auto at = [](const void* items, std::size_t i) -> const Value& { return static_cast<const Cond*>(items)[i].value; };
    return db_.run(text, SqliteDB::ParamSource{values.data(), values.size(), at}, SqliteDB::Mode::WRITE);
}

std::vector<Row> Query::select_all(const Fields& fields, const Conds& where) {
    Params params;
    auto text = sql_.select(fields, where, params);
    std::vector<Row> rows;
    db_.run(text, params, SqliteDB::Mode::READ, &rows);
    return rows;
}

void Query::each(const Fields& fields, const Conds& where, const std::function<void(const Row&)>& f) {
    Params params;
    auto text = sql_.select(fields, where, params);
    // The largest size_t stands where select_first passes 1, so no row limit cuts the scan; the
    // null pointer means rows go to f and are not collected.
    db_.run(text, params, SqliteDB::Mode::READ, nullptr, static_cast<std::size_t>(-1), &f);
}

std::optional<Row> Query::select_first(const Fields& fields, const Conds& where) {
    Params params;
    auto text = sql_.select(fields, where, params, true);
    std::vector<Row> rows;
    db_.run(text, params, SqliteDB::Mode::READ, &rows, 1);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Two empty results differ: no matching row gives nullopt, while a row whose field is NULL gives a
// Value that is null.
std::optional<Value> Query::select_one(const Field& field, const Conds& where) {
    auto row = select_first({field}, where);
    if (!row) return std::nullopt;
    return (*row)[0];
}

bool Query::has_one(const Conds& where) {
    Params params;
    auto text = sql_.exists(where, params);
    std::vector<Row> rows;
    db_.run(text, params, SqliteDB::Mode::READ, &rows, 1);
    return !rows.empty();
}

std::int64_t Query::count(const Conds& where) {
    Params params;
    auto text = sql_.count(where, params);
    std::vector<Row> rows;
    db_.run(text, params, SqliteDB::Mode::READ, &rows, 1);
    // COUNT(*) without GROUP BY yields one row even when nothing matches, so at(0) finds a 0 then.
    return rows.at(0)[0].as_int();
}

Cursor Query::update(const Conds& values, const Conds& where) {
    check_writable();
    Params params;
    auto text = sql_.update(values, where, params);
    return db_.run(text, params, SqliteDB::Mode::WRITE);
}

void Query::update_or_insert(const Conds& values, const Conds& keys) {
    check_writable();
    // Both steps under the connection's lock, so no other thread's row can slip in between.
    auto guard = db_.lock();
    // Without values an update could only set rowid to itself, so has_one answers whether the row
    // exists without a write.
    if (!values.empty()) {
        // rowcount is the number of rows matched, not altered, so a row that already holds these
        // values still counts and is not inserted twice.
        if (update(values, keys).rowcount > 0) return;
    } else if (has_one(keys)) {
        return;
    }
    // The keys become columns of the new row: values {size, 3} with keys {id, 8} insert id 8, size
    // 3. Free SQL in keys therefore throws in the insert.
    Conds row = keys;
    row.insert(row.end(), values.begin(), values.end());
    insert(row);
}

Cursor Query::delete_rows(const Conds& where) {
    check_writable();
    Params params;
    auto text = sql_.delete_rows(where, params);
    return db_.run(text, params, SqliteDB::Mode::WRITE);
}

Cursor Query::temp_trigger(std::string_view trigger_name, SqlText clause, const Conds& when,
                           const std::vector<FreeSql>& statements) {
    check_writable();
    auto text = sql_.temp_trigger(trigger_name, clause, when, statements);
    return db_.run(text, nullptr, 0, SqliteDB::Mode::WRITE);
}

// ---- KeyValueQuery ----

void KeyValueQuery::set(std::string_view key, const Json& value) {
    // A JSON null is stored as the four bytes "null", not as SQL NULL; get() returns nothing for
    // either.
    std::string text = value.dump();
    Blob encoded(text.begin(), text.end());
    auto guard = db_.lock();
    // encoded is copied for the update because the insert still needs it when no row matched; only
    // the insert may move it.
    if (update({{"encoded_value", encoded}}, {{"key", key}}).rowcount == 0)
        insert({{"key", key}, {"encoded_value", std::move(encoded)}});
}

std::optional<Json> KeyValueQuery::get(std::string_view key) {
    auto value = select_one("encoded_value", {{"key", key}});
    if (!value || value->is_null()) return std::nullopt;
    Json json = decode_stored(*value, key);
    if (json.is_null()) return std::nullopt;
    return json;
}

// Unlike get(), this keeps nulls as JSON null, so the result has one entry per row; without an
// order_by, their order is not guaranteed.
std::vector<Json> KeyValueQuery::get_all() {
    std::vector<Json> out;
    for (const auto& row : select_all({"key", "encoded_value"})) {
        const Value& value = row[1];
        if (value.is_null()) {
            out.emplace_back();
            continue;
        }
        out.push_back(decode_stored(value, row[0].is_null() ? std::string() : from_value<std::string>(row[0])));
    }
    return out;
}

void KeyValueQuery::unset(std::string_view key) { delete_rows({{"key", key}}); }

}  // namespace orvane::db
