/*
 * Compares generated SQL with the exact text expected, without opening a database. Conditions and
 * values go into a statement builder, which returns text with question marks and appends the
 * values to a separate parameter list. Triggers differ, since their values are written into the
 * text. Names that are not plain identifiers, and values that have no SQL form, must throw
 * DBError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/query.h"

namespace orvane::db {
namespace {

TEST(Sql, SelectConditionsInOrderWithNullAndFreeSqlLast) {
    Sql sql("nodes");
    struct Case {
        Conds where;
        Fields fields;
        bool first;
        std::string text;
        std::size_t params;
    };
    // No condition gives "WHERE 1". Free SQL under "_" moves to the end and gets parentheses, so
    // its OR cannot absorb the conditions before it; its 5 is then bound after the 1 of b. Limits
    // are written as digits and add no parameter. An empty order and a limit of 0 count as absent,
    // and asking for the first row turns the limit of 5 into 1.
    const Case cases[] = {
        {{}, {}, false, "SELECT * FROM nodes WHERE 1", 0},
        {{{"b", 2}, {"a", 1}}, {"id", "name"}, false, "SELECT id, name FROM nodes WHERE b = ? AND a = ?", 2},
        {{{"parent_id", nullptr}}, {}, false, "SELECT * FROM nodes WHERE parent_id IS NULL", 0},
        {{{"_", db::sql("size > ? OR pinned", 5)}, {"a", std::optional<int>()}, {"b", 1}},
         {},
         false,
         "SELECT * FROM nodes WHERE a IS NULL AND b = ? AND (size > ? OR pinned)",
         2},
        {{{"order_by", "mtime desc, name"}, {"limit_by", 10}, {"offset_by", 20}, {"a", 1}},
         {},
         false,
         "SELECT * FROM nodes WHERE a = ? ORDER BY mtime DESC, name LIMIT 10 OFFSET 20",
         1},
        {{{"order_by", ""}, {"limit_by", 0}}, {}, false, "SELECT * FROM nodes WHERE 1", 0},
        {{{"limit_by", 5}}, {"id"}, true, "SELECT id FROM nodes WHERE 1 LIMIT 1", 0},
    };
    for (const auto& c : cases) {
        // A new list for each case, because the builder appends to the one it is given.
        Params params;
        EXPECT_EQ(sql.select(c.fields, c.where, params, c.first), c.text);
        EXPECT_EQ(params.size(), c.params) << c.text;
    }
}

TEST(Sql, WriteStatements) {
    Sql sql("t");
    Params params;
    EXPECT_EQ(sql.insert(Conds{{"a", 1}, {"b", "x"}}, std::nullopt), "INSERT INTO t (a, b) VALUES (?, ?)");
    EXPECT_EQ(sql.insert(Conds{{"a", 1}}, OnConflict::REPLACE), "INSERT OR REPLACE INTO t (a) VALUES (?)");
    // With nothing to set, assigning rowid to itself still touches the matching rows, so the row
    // count tells how many there are.
    EXPECT_EQ(sql.update({}, {{"a", 1}}, params), "UPDATE t SET rowid = rowid WHERE a = ?");
    EXPECT_EQ(sql.update({{"a", 1}, {"_", db::sql("n = n + ?", 1)}}, {}, params),
              "UPDATE t SET a = ?, n = n + ? WHERE 1");
    EXPECT_EQ(sql.delete_rows({{"a", nullptr}}, params), "DELETE FROM t WHERE a IS NULL");
    // The first update adds its condition and the second adds its value and the 1 in the free SQL,
    // which makes three. The NULL test in the delete binds nothing.
    EXPECT_EQ(params.size(), 3u);
    EXPECT_EQ(params[0], Value(1));
    EXPECT_EQ(params[2], Value(1));
}

TEST(Sql, DataNeverBecomesSqlText) {
    Sql sql("t");
    Params params;
    // Names that reach the text must be identifiers; values are always bound.
    const Conds bad_keys[] = {
        {{"a = 1 OR 1", 1}}, {{"a;", 1}}, {{"", 1}}, {{"1a", 1}}, {{"a b", 1}}, {{"é", 1}},
    };
    for (const auto& where : bad_keys) EXPECT_THROW(sql.select({}, where, params), DBError) << where[0].key;
    EXPECT_THROW(sql.select({"id; DROP TABLE t"}, {}, params), DBError);
    EXPECT_THROW(sql.select({}, {{"order_by", "id; DROP TABLE t"}}, params), DBError);
    // The direction must match as a whole word. Lower case is accepted, as "mtime desc" shows
    // above, but a longer word starting with DESC is not.
    EXPECT_THROW(sql.select({}, {{"order_by", "id DESCENDING"}}, params), DBError);
    EXPECT_THROW(sql.insert(Conds{{"a) VALUES (1); --", 1}}, std::nullopt), DBError);
    // Free SQL is only what db::sql() carries; a text value under "_" is refused.
    EXPECT_THROW(sql.select({}, {{"_", "1 = 1"}}, params), DBError);
    // The reverse case: free SQL is refused under an ordinary column name.
    EXPECT_THROW(sql.select({}, {{"a", db::sql("1 = 1")}}, params), DBError);
    // A value that looks like SQL is just a bound value.
    params.clear();
    EXPECT_EQ(sql.select({}, {{"a", "x' OR '1'='1"}}, params), "SELECT * FROM t WHERE a = ?");
    // The list was cleared above, so index 0 is the value from this call.
    EXPECT_EQ(params.at(0).as_text(), "x' OR '1'='1");
    // An order on a delete is refused, not silently ignored.
    EXPECT_THROW(Sql("t").delete_rows({{"order_by", "a"}}, params), DBError);
    EXPECT_THROW(sql.select({}, {{"offset_by", 3}}, params), DBError);  // SQLite needs a limit
    // SQLite takes a negative limit as no limit at all, so -1 would return every row.
    EXPECT_THROW(sql.select({}, {{"limit_by", -1}}, params), DBError);
}

TEST(Sql, TempTriggerInlinesLiteralsInOnePass) {
    Sql sql("nodes");
    // SQLite allows no bound parameters inside a trigger, so the values become literals: the quote
    // is doubled, true becomes 1 and the bytes 00 AB become X'00AB'. The question mark within the
    // first text must survive. A second pass over the result would take it for a placeholder and
    // put 42 there.
    auto text = sql.temp_trigger(
        "on_rename", "AFTER UPDATE OF name", {{"new.kind", "FOLDER"}, {"old.name", nullptr}},
        {db::sql("INSERT INTO log (name, note, n, f, b, x) VALUES (new.name, ?, ?, ?, ?, ?)",
                 "it's ? here", 42, 1.5, true, Blob{0x00, 0xab}),
         db::sql("DELETE FROM log WHERE n > ?", -7)});
    EXPECT_EQ(text,
              "CREATE TEMP TRIGGER on_rename AFTER UPDATE OF name ON nodes WHEN new.kind = 'FOLDER' AND "
              "old.name IS NULL BEGIN INSERT INTO log (name, note, n, f, b, x) VALUES (new.name, "
              "'it''s ? here', 42, 1.5, 1, X'00AB'); DELETE FROM log WHERE n > -7; END");

    // The explicit length keeps the zero byte in the string. SQL text ends at such a byte, so the
    // literal would be cut short.
    EXPECT_THROW(sql.temp_trigger("t", "AFTER INSERT", {}, {db::sql("SELECT ?", std::string("a\0b", 3))}), DBError);
    // Neither NaN nor infinity, tested next, can be written as an SQL number.
    EXPECT_THROW(sql.temp_trigger("t", "AFTER INSERT", {}, {db::sql("SELECT ?", std::nan(""))}), DBError);
    EXPECT_THROW(sql.temp_trigger("t", "AFTER INSERT", {},
                                  {db::sql("SELECT ?", std::numeric_limits<double>::infinity())}),
                 DBError);
    // Placeholders and values must match in number. Here a value is missing; the next line has one
    // too many.
    EXPECT_THROW(sql.temp_trigger("t", "AFTER INSERT", {}, {db::sql("SELECT ?, ?", 1)}), DBError);
    EXPECT_THROW(sql.temp_trigger("t", "AFTER INSERT", {}, {db::sql("SELECT 1", 1)}), DBError);
    EXPECT_THROW(sql.temp_trigger("t x", "AFTER INSERT", {}, {db::sql("SELECT 1")}), DBError);
}

TEST(Sql, SqlTextComposesOnlyFromLiteralsAndCheckedNames) {
    SqlText in = SqlText("id IN (") + SqlText::placeholders(3) + SqlText(")");
    EXPECT_EQ(in.text(), "id IN (?, ?, ?)");
    EXPECT_EQ((SqlText("SELECT * FROM ") + SqlText::identifier("nodes")).text(), "SELECT * FROM nodes");
    EXPECT_THROW(SqlText::identifier("nodes; DROP TABLE x"), DBError);
    // A caller with an empty list has to handle that case before building the IN clause.
    EXPECT_THROW(SqlText::placeholders(0), DBError);
    // Checked at compile time: a string built at run time cannot turn into SQL text by itself, so
    // each conversion has to be spelled out.
    static_assert(!std::is_convertible_v<std::string, SqlText>);
    static_assert(!std::is_convertible_v<const char*, SqlText>);
}

TEST(Sql, TableDeclarationsGiveDdl) {
    // Indexes are named after the table, since index names are shared across an SQLite database. A
    // plain column list supplies the rest, so "name, id" becomes nodes_name_id, while an Index
    // brings its own name.
    BasicTable nodes{"nodes",
                     {"id INTEGER PRIMARY KEY", "name TEXT NOT NULL"},
                     {"UNIQUE (name)"},
                     {"name, id", Index{"by_name", "name DESC"}}};
    EXPECT_EQ(nodes.get_ddl(), (std::vector<std::string>{
                                   "CREATE TABLE nodes (id INTEGER PRIMARY KEY, name TEXT NOT NULL, UNIQUE (name))",
                                   "CREATE INDEX nodes_name_id ON nodes (name, id)",
                                   "CREATE INDEX nodes_by_name ON nodes (name DESC)"}));
    KeyValueTable kv{"settings"};
    EXPECT_EQ(kv.get_ddl().at(0), "CREATE TABLE settings (key TEXT PRIMARY KEY, encoded_value BLOB)");

    BasicTable other{"other", {"id INTEGER"}};
    // Without columns the join is NATURAL; with columns it uses USING. The flag in second place
    // makes it a LEFT join.
    EXPECT_EQ(Join({&nodes, &other}).name(), "nodes NATURAL JOIN other");
    EXPECT_EQ(Join({&nodes, &other}, true).name(), "nodes NATURAL LEFT JOIN other");
    EXPECT_EQ(Join({&nodes, &other}, false, {"id", "name"}).name(), "nodes JOIN other USING (id, name)");
    EXPECT_EQ(Join({&nodes, &other}, true, {"id"}).name(), "nodes LEFT JOIN other USING (id)");
    // A join is only a way to read other tables, so it creates nothing.
    EXPECT_TRUE(Join({&nodes, &other}).get_ddl().empty());

    Schema schema({&nodes, &kv});
    // The table and two indexes of nodes, plus the one key-value table.
    EXPECT_EQ(schema.get_ddl().size(), 4u);
    // The addresses are equal: the schema points to the declared tables and does not copy them, so
    // they must outlive it.
    EXPECT_EQ(&schema.table("settings"), &kv);
    try {
        schema.table("nope");
        ADD_FAILURE();
    } catch (const DBError& e) {
        EXPECT_STREQ(e.what(), "Schema has no table 'nope'.");
    }
    // Names are checked on construction, so a bad one is caught before any DDL is built.
    EXPECT_THROW(BasicTable("bad name", {"id INTEGER"}), DBError);
    EXPECT_THROW(BasicTable("t", {"id INTEGER"}, {}, {"a; DROP TABLE t"}), DBError);
}

}  // namespace
}  // namespace orvane::db
