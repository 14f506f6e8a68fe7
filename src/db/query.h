#pragma once
// Queries on one declared table or join of an open database: conditions are key = value pairs
// taken in order ("IS NULL" for a null value), plus these special keys:
//   "_"          free SQL from db::sql("size > ? OR pinned", 5), placed last in parentheses
//   "order_by"   one or more columns, each optionally ASC or DESC ("mtime DESC, name")
//   "limit_by", "offset_by"   integers (0 means none)
//
//   auto q = db.query(SyncDB::nodes);
//   q.insert({{"id", 7}, {"name", "a.txt"}, {"extras", Json::object()}});
//   auto kids = q.select_all<Node>({{"parent_id", 7}, {"order_by", "name"}});
//   q.update({{"name", "b.txt"}}, {{"id", 7}});
//   q.update_or_insert({{"size", 3}}, {{"id", 8}});

#include <cstdint>
#include <initializer_list>
#include <span>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/row.h"
#include "db/table.h"
#include "db/value.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::db {

class SqliteDB;

ORVANE_STRING_ENUM(OnConflict, ROLLBACK, ABORT, FAIL, IGNORE, REPLACE)

// What a write statement reports: the last inserted row id and the number of rows it changed
// (for UPDATE, the rows it matched); -1 for statements that are not INSERT, UPDATE or DELETE.
struct Cursor {
    std::int64_t lastrowid = 0;
    std::int64_t rowcount = -1;
};

using Params = std::vector<Value>;

// One key = value pair of a condition list or value map.
struct Cond {
    Cond(std::string key, Value value) : key(std::move(key)), value(std::move(value)) {}
    Cond(std::string key, FreeSql sql) : key(std::move(key)), free(std::move(sql)) {}

    std::string key;
    Value value;
    std::optional<FreeSql> free;
};
using Conds = std::vector<Cond>;

// A selected column (a name, never an expression).
struct Field {
    Field(const char* name) : name(name) {}          // NOLINT
    Field(std::string name) : name(std::move(name)) {}  // NOLINT
    Field(std::string_view name) : name(name) {}     // NOLINT
    std::string name;
};
using Fields = std::vector<Field>;

// A record's fields as a value map, in declaration order: q.insert(db::values_of(node)).
template <Record R>
Conds values_of(const R& record) {
    Conds out;
    for_each_field(record, [&](std::string_view name, const auto& value) {
        out.emplace_back(std::string(name), Value(value));
    });
    return out;
}

template <Record R>
Fields fields_of() {
    Fields out;
    std::apply([&](const auto&... field) { (out.emplace_back(std::string(field.name)), ...); },
               record_fields<R>());
    return out;
}

// The text of each statement for one table or join name; parameters are appended to `params`.
class Sql {
public:
    explicit Sql(std::string_view name) : name_(name) {}
    std::string_view name() const { return name_; }

    std::string condition(const Conds& where, Params& params) const;
    std::string select(const Fields& fields, const Conds& where, Params& params, bool first = false) const;
    std::string insert(std::span<const Cond> values, std::optional<OnConflict> on_conflict) const;
    std::string update(const Conds& values, const Conds& where, Params& params) const;
    std::string delete_rows(const Conds& where, Params& params) const;
    std::string count(const Conds& where, Params& params) const;
    std::string exists(const Conds& where, Params& params) const;
    // Trigger bodies take no bound parameters: every value is written into the text as a literal.
    std::string temp_trigger(std::string_view trigger_name, SqlText clause, const Conds& when,
                             const std::vector<FreeSql>& statements) const;

private:
    std::string_view name_;
};

class Query {
public:
    Query(SqliteDB& db, const Table& table) : db_(db), table_(table), sql_(table.name()) {}

    const Sql& sql() const { return sql_; }
    const Table& table() const { return table_; }

    Cursor insert(const Conds& values, std::optional<OnConflict> on_conflict = std::nullopt) {
        return insert(std::span<const Cond>(values), on_conflict);
    }
    // A braced list binds from the list itself: no copy into a vector on the per-row path.
    Cursor insert(std::initializer_list<Cond> values, std::optional<OnConflict> on_conflict = std::nullopt) {
        return insert(std::span<const Cond>(values.begin(), values.size()), on_conflict);
    }
    Cursor insert(std::span<const Cond> values, std::optional<OnConflict> on_conflict = std::nullopt);

    std::vector<Row> select_all(const Fields& fields = {}, const Conds& where = {});
    template <Record R>
    std::vector<R> select_all(const Conds& where = {}) {
        std::vector<R> out;
        for (const auto& row : select_all(fields_of<R>(), where)) out.push_back(to_record<R>(row));
        return out;
    }

    // Each matching row in turn, without holding them all (scans of many rows).
    void each(const Fields& fields, const Conds& where, const std::function<void(const Row&)>& f);
    template <Record R, class F>
    void each(const Conds& where, F&& f) {
        each(fields_of<R>(), where, [&](const Row& row) { f(to_record<R>(row)); });
    }

    std::optional<Row> select_first(const Fields& fields = {}, const Conds& where = {});
    template <Record R>
    std::optional<R> select_first(const Conds& where = {}) {
        auto row = select_first(fields_of<R>(), where);
        if (!row) return std::nullopt;
        return to_record<R>(*row);
    }

    // The field of the first matching row; nothing when no row matches.
    std::optional<Value> select_one(const Field& field, const Conds& where = {});
    // The same, converted; a NULL reads as nothing too.
    template <class T>
    std::optional<T> select_one(const Field& field, const Conds& where = {}) {
        auto value = select_one(field, where);
        if (!value || value->is_null()) return std::nullopt;
        return from_value<T>(*value, field.name);
    }

    bool has_one(const Conds& where = {});
    std::int64_t count(const Conds& where = {});
    Cursor update(const Conds& values, const Conds& where = {});
    void update_or_insert(const Conds& values, const Conds& keys);
    Cursor delete_rows(const Conds& where = {});
    Cursor temp_trigger(std::string_view trigger_name, SqlText clause, const Conds& when,
                        const std::vector<FreeSql>& statements);

protected:
    void check_writable() const;

    SqliteDB& db_;
    const Table& table_;
    Sql sql_;
};

class KeyValueQuery : public Query {
public:
    using Query::Query;

    void set(std::string_view key, const Json& value);
    template <class T>
    void set(std::string_view key, const T& value) {
        set(key, Json(value));
    }
    // The decoded value; a stored JSON null reads as nothing, like a missing key.
    std::optional<Json> get(std::string_view key);
    template <class T>
    std::optional<T> get(std::string_view key) {
        auto json = get(key);
        if (!json) return std::nullopt;
        try {
            return json->template get<T>();
        } catch (const std::exception& e) {
            throw DBError(fmt::format("Key {}: {}", quote_text(key), e.what()));
        }
    }
    std::vector<Json> get_all();
    void unset(std::string_view key);
};

}  // namespace orvane::db
