#include <gtest/gtest.h>

#include "test_dbs.h"

namespace orvane::db {
namespace {

using testing::Kind;
using testing::make_nodes_db;
using testing::Node;
using testing::NodesDB;

class QueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = make_nodes_db();
        auto q = nodes();
        q.insert({{"id", 1}, {"name", "root"}, {"kind", Kind::FOLDER}});
        q.insert({{"id", 2}, {"parent_id", 1}, {"name", "b.txt"}, {"mtime", 2.5}});
        q.insert({{"id", 3}, {"parent_id", 1}, {"name", "a.txt"}});
        q.insert({{"id", 4}, {"parent_id", 1}, {"name", "docs"}, {"kind", Kind::FOLDER}});
    }
    Query nodes() { return db->query(NodesDB::nodes); }
    std::unique_ptr<NodesDB> db;
};

TEST_F(QueryTest, SelectsRowsAndRecords) {
    EXPECT_EQ(nodes().select_all().size(), 4u);  // no conditions: every row
    auto kids = nodes().select_all<Node>({{"parent_id", 1}, {"order_by", "name"}});
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0], (Node{3, 1, "a.txt", Kind::FILE, std::nullopt}));
    EXPECT_EQ(kids[1].mtime, 2.5);
    EXPECT_EQ(kids[2].kind, Kind::FOLDER);

    // A null condition matches NULL columns, never "= NULL".
    auto roots = nodes().select_all<Node>({{"parent_id", std::optional<std::int64_t>()}});
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].name, "root");
    EXPECT_EQ(nodes().count({{"mtime", nullptr}}), 3);

    auto page = nodes().select_all({"id"}, {{"order_by", "id DESC"}, {"limit_by", 2}, {"offset_by", 1}});
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].get<int>("id"), 3);
    EXPECT_EQ(page[1].get<int>("id"), 2);

    EXPECT_EQ(nodes().select_first<Node>({{"kind", Kind::FOLDER}, {"order_by", "name DESC"}})->name, "root");
    EXPECT_FALSE(nodes().select_first<Node>({{"id", 99}}).has_value());
    EXPECT_EQ(nodes().select_one<std::string>("name", {{"id", 2}}), "b.txt");
    EXPECT_EQ(nodes().select_one<double>("mtime", {{"id", 3}}), std::nullopt);  // NULL reads as nothing
    EXPECT_EQ(nodes().select_one("name", {{"id", 99}}), std::nullopt);
    EXPECT_TRUE(nodes().has_one({{"_", db::sql("name LIKE ?", "%.txt")}}));
    EXPECT_FALSE(nodes().has_one({{"name", "zzz"}}));
    EXPECT_EQ(nodes().count({{"parent_id", 1}, {"_", db::sql("kind = ? OR mtime > ?", "FOLDER", 2)}}), 2);
}

TEST_F(QueryTest, UpdatesDeletesAndUpdateOrInsert) {
    // An empty value map changes nothing but reports the matching rows.
    EXPECT_EQ(nodes().update({}, {{"parent_id", 1}}).rowcount, 3);
    EXPECT_EQ(nodes().update({{"mtime", 9.0}, {"_", db::sql("name = name || ?", "~")}}, {{"id", 3}}).rowcount, 1);
    EXPECT_EQ(nodes().select_one<std::string>("name", {{"id", 3}}), "a.txt~");

    // Identical values still match the row: no second row is inserted.
    nodes().update_or_insert({{"name", "b.txt"}, {"parent_id", 1}}, {{"id", 2}});
    EXPECT_EQ(nodes().count(), 4);
    nodes().update_or_insert({{"name", "new"}, {"parent_id", 1}}, {{"id", 5}});
    EXPECT_EQ(nodes().select_one<std::string>("name", {{"id", 5}}), "new");
    // With no values: insert only when the key is absent.
    db->query(NodesDB::sizes).update_or_insert({}, {{"id", 7}});
    db->query(NodesDB::sizes).update_or_insert({}, {{"id", 7}});
    EXPECT_EQ(db->query(NodesDB::sizes).count(), 1);

    EXPECT_EQ(nodes().delete_rows({{"id", 4}}).rowcount, 1);
    // The foreign key cascades: the children of the root go with it.
    nodes().delete_rows({{"id", 1}});
    EXPECT_EQ(nodes().count(), 0);

    EXPECT_EQ(nodes().insert({{"id", 8}, {"name", "x"}}, OnConflict::IGNORE).rowcount, 1);
    EXPECT_EQ(nodes().insert({{"id", 8}, {"name", "y"}}, OnConflict::IGNORE).rowcount, 0);
    EXPECT_THROW(nodes().insert({{"id", 8}, {"name", "y"}}), SqliteError);
    nodes().insert({{"id", 8}, {"name", "y"}}, OnConflict::REPLACE);
    EXPECT_EQ(nodes().select_one<std::string>("name", {{"id", 8}}), "y");
}

TEST_F(QueryTest, RepeatedInsertsKeepTheirOwnColumns) {
    // The per-table insert text is reused only for the very same columns in the same order.
    nodes().insert({{"id", 10}, {"name", "x"}});
    nodes().insert({{"name", "y"}, {"id", 11}});
    db->query(NodesDB::sizes).insert({{"id", 10}, {"size", 7}});
    nodes().insert({{"id", 12}, {"name", "z"}}, OnConflict::REPLACE);
    nodes().insert({{"id", 12}, {"name", "z2"}}, OnConflict::REPLACE);
    EXPECT_EQ(nodes().select_one<std::string>("name", {{"id", 11}}), "y");
    EXPECT_EQ(db->query(NodesDB::sizes).select_one<int>("size", {{"id", 10}}), 7);
    EXPECT_EQ(nodes().select_one<std::string>("name", {{"id", 12}}), "z2");
    // Free SQL under a column that was inserted before is still refused.
    EXPECT_THROW(nodes().insert({{"id", 13}, {"name", db::sql("'w'")}}), DBError);
    EXPECT_FALSE(nodes().has_one({{"id", 13}}));
}

TEST_F(QueryTest, RecordsGoInAndComeBack) {
    Node node{10, 1, "it's.txt", Kind::FILE, 1700000000.25};
    nodes().insert(values_of(node));
    EXPECT_EQ(nodes().select_first<Node>({{"id", 10}}), node);
    // A NULL in a field that cannot hold one is an error, not a silent default.
    db->execute("CREATE TABLE loose (id INTEGER, parent_id INTEGER, name TEXT, kind TEXT, mtime REAL)");
    db->execute("INSERT INTO loose (id) VALUES (1)");
    EXPECT_THROW(db->query(BasicTable("loose", {"id"})).select_all<Node>(), DBError);
}

TEST_F(QueryTest, ColumnsConvertByDeclaredType) {
    Json extras{{"tags", {"x", "y"}}, {"n", 1}};
    nodes().update({{"extras", extras}, {"token", conceal("refresh-123")}}, {{"id", 2}});
    auto row = nodes().select_first({"extras", "token", "name"}, {{"id", 2}});
    EXPECT_EQ(row->get<Json>("extras"), extras);
    EXPECT_EQ((*row)["token"].kind(), Value::Kind::SECRET);
    EXPECT_EQ(row->get<ConcealedStr>("token").value(), "refresh-123");
    EXPECT_EQ(row->repr(), R"(Row(extras={"tags":["x","y"],"n":1}, token='***', name='b.txt'))");
    // JSON columns have numeric affinity: numbers come back as JSON numbers.
    nodes().update({{"extras", Json(5)}}, {{"id", 3}});
    EXPECT_EQ(nodes().select_one<Json>("extras", {{"id", 3}}), Json(5));
    // A JSON column holding text that is not JSON gives a clear error.
    db->execute("UPDATE nodes SET extras = '{oops' WHERE id = 4");
    EXPECT_THROW(nodes().select_one("extras", {{"id", 4}}), DBError);
}

TEST_F(QueryTest, JoinsAreReadOnlyViews) {
    db->query(NodesDB::sizes).insert({{"id", 2}, {"size", 100}});
    auto q = db->query(NodesDB::nodes_sizes);
    auto rows = q.select_all({"name", "size"}, {{"parent_id", 1}, {"order_by", "id"}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].get<std::int64_t>("size"), 100);
    EXPECT_TRUE(rows[1]["size"].is_null());
    EXPECT_THROW(q.insert({{"id", 1}}), DBError);
    EXPECT_THROW(q.delete_rows(), DBError);
}

TEST_F(QueryTest, KeyValueTable) {
    auto meta = db->query(NodesDB::meta);
    meta.set("paused", true);
    meta.set("proxy", Json{{"host", "h"}, {"port", 8080}});
    meta.set("paused", false);
    meta.set("nothing", nullptr);
    EXPECT_EQ(meta.get<bool>("paused"), false);
    EXPECT_EQ(meta.get("proxy")->at("port"), 8080);
    // A stored null reads as nothing, like an unknown key.
    EXPECT_EQ(meta.get("nothing"), std::nullopt);
    EXPECT_EQ(meta.get("unknown"), std::nullopt);
    EXPECT_EQ(meta.get_all(), (std::vector<Json>{false, Json{{"host", "h"}, {"port", 8080}}, nullptr}));
    // Stored as UTF-8 JSON bytes.
    EXPECT_EQ(meta.select_one("encoded_value", {{"key", "paused"}})->kind(), Value::Kind::BLOB);
    meta.unset("paused");
    EXPECT_EQ(meta.get("paused"), std::nullopt);
    EXPECT_EQ(meta.count(), 2);
    meta.insert({{"key", "broken"}, {"encoded_value", "{"}});
    EXPECT_THROW(meta.get("broken"), DBError);
    EXPECT_THROW(meta.get<int>("proxy"), DBError);
}

TEST_F(QueryTest, TempTriggerRunsWithInlinedTexts) {
    db->execute("CREATE TEMP TABLE renames (old TEXT, new TEXT, note TEXT)");
    nodes().temp_trigger("log_rename", "AFTER UPDATE OF name", {{"old.kind", "FILE"}},
                         {db::sql("INSERT INTO renames VALUES (old.name, new.name, ?)", "it's a '?'")});
    nodes().update({{"name", "c.txt"}}, {{"id", 2}});
    nodes().update({{"name", "folder"}}, {{"id", 4}});  // a folder: the WHEN clause skips it
    auto rows = db->get_all("SELECT * FROM renames");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>("old"), "b.txt");
    EXPECT_EQ(rows[0].get<std::string>("note"), "it's a '?'");
}

}  // namespace
}  // namespace orvane::db

namespace orvane::db {
namespace {

// A scan hands rows over one at a time; the callback may query the same table, even with the
// very statement that is running.
TEST_F(QueryTest, EachStreamsRowsAndAllowsNestedQueries) {
    std::vector<std::string> seen;
    nodes().each<Node>({{"parent_id", 1}, {"order_by", "name"}}, [&](const Node& node) {
        auto again = nodes().select_all<Node>({{"parent_id", 1}, {"order_by", "name"}});
        EXPECT_EQ(again.size(), 3u);
        nodes().update({{"mtime", 7.0}}, {{"id", node.id}});
        seen.push_back(node.name);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b.txt", "docs"}));
    EXPECT_EQ(nodes().count({{"mtime", 7.0}}), 3);
    int n = 0;
    db->each("SELECT id FROM nodes WHERE id > ?", {1}, [&](const Row& row) { n += row.get<int>(0); });
    EXPECT_EQ(n, 2 + 3 + 4);
}

}  // namespace
}  // namespace orvane::db
