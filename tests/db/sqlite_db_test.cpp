#include <gtest/gtest.h>

#include <thread>

#include "test_dbs.h"

namespace orvane::db {
namespace {

using testing::make_nodes_db;
using testing::NodesDB;
using testing::TempDir;

TEST(SqliteDB, OpenSequenceSetsThePragmas) {
    TempDir dir;
    auto db = make_nodes_db(dir.file("nodes.db"));
    EXPECT_EQ(db->get_first("PRAGMA locking_mode")->get<std::string>(0), "exclusive");
    EXPECT_EQ(db->get_first("PRAGMA journal_mode")->get<std::string>(0), "wal");
    EXPECT_EQ(db->get_first("PRAGMA synchronous")->get<int>(0), 2);  // FULL
    EXPECT_EQ(db->get_first("PRAGMA foreign_keys")->get<int>(0), 1);
    EXPECT_EQ(db->get_first("PRAGMA recursive_triggers")->get<int>(0), 1);
    EXPECT_EQ(db->get_user_version(), 3);
    EXPECT_TRUE(db->check_integrity());
    EXPECT_EQ(db->repr(), "NodesDB(path='" + dir.file("nodes.db") + "', schema_version=3)");
}

// Builds NodesDB directly, because make_nodes_db would already have created the schema and
// is_empty() could not be seen to change. The sizes table gets no automatic index: its INTEGER
// PRIMARY KEY is the rowid itself, while UNIQUE (parent_id, name) on nodes needs one.
TEST(SqliteDB, SchemaAndMasterTable) {
    auto db = std::make_unique<NodesDB>(SqliteDB::MEMORY);
    EXPECT_TRUE(db->is_empty());
    db->init_schema();
    EXPECT_FALSE(db->is_empty());
    std::vector<std::string> names;
    for (const auto& info : db->get_db_infos()) names.push_back(info.type + ":" + info.name);
    // Ordered by type, then name; the join has no DDL of its own.
    EXPECT_EQ(names, (std::vector<std::string>{"index:nodes_by_kind", "index:nodes_parent_id",
                                               "index:sqlite_autoindex_meta_1", "index:sqlite_autoindex_nodes_1",
                                               "table:meta", "table:nodes", "table:sizes"}));
    // Three, although the class lists four objects: the join is not a table.
    EXPECT_EQ(db->get_tables().size(), 3u);
    EXPECT_THROW(db->get_schema(2), DBError);
    // Sorting by type and name puts sizes last, so back() is its entry.
    EXPECT_EQ(db->get_db_infos().back().sql, "CREATE TABLE sizes (id INTEGER PRIMARY KEY, size INTEGER)");
}

TEST(SqliteDB, RawAccessAndRows) {
    auto db = make_nodes_db();
    auto cursor = db->execute("INSERT INTO nodes (name, mtime) VALUES (?, ?)", {"a", 1.5});
    EXPECT_EQ(cursor.rowcount, 1);
    EXPECT_EQ(cursor.lastrowid, 1);
    db->execute("INSERT INTO nodes (name) VALUES (?)", {"b"});
    auto rows = db->get_all("SELECT id, name, mtime FROM nodes ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["name"].as_text(), "a");
    EXPECT_EQ(rows[0][2].as_double(), 1.5);
    EXPECT_TRUE(rows[1]["mtime"].is_null());
    EXPECT_EQ(rows[1].keys(), (std::vector<std::string>{"id", "name", "mtime"}));
    EXPECT_FALSE(db->get_first("SELECT * FROM nodes WHERE id = ?", {99}).has_value());
    // SQLite counts the rows an UPDATE matches, even when the values stay the same, hence 2.
    EXPECT_EQ(db->execute("UPDATE nodes SET name = name").rowcount, 2);
    // -1 marks a statement that changes no rows by nature, as distinct from a write that matched
    // 0.
    EXPECT_EQ(db->execute("SELECT 1").rowcount, -1);

    db->executescript("CREATE TABLE x (a); INSERT INTO x VALUES (1); INSERT INTO x VALUES (2);");
    EXPECT_EQ(db->get_all("SELECT a FROM x").size(), 2u);

    // Unlike executescript above, execute takes a single statement and must refuse the text after
    // the semicolon.
    EXPECT_THROW(db->execute("SELECT 1; SELECT 2"), DBError);
    // SQLite itself reads an unbound parameter as NULL, so a missing argument has to be reported
    // by the wrapper.
    EXPECT_THROW(db->execute("SELECT ?", {}), DBError);
    try {
        db->execute("INSERT INTO nodes (name) VALUES (NULL)");
        ADD_FAILURE();
    } catch (const SqliteError& e) {
        EXPECT_TRUE(e.is_constraint());
        EXPECT_STREQ(e.what(), "NOT NULL constraint failed: nodes.name");
    }
}

// The same SELECT text runs before and after the ALTER, so column data kept from the first run
// would show up as size 2 instead of 3.
TEST(SqliteDB, SchemaChangesAreSeenByLaterStatements) {
    auto db = make_nodes_db();
    db->execute("INSERT INTO sizes (id, size) VALUES (1, 10)");
    EXPECT_EQ(db->get_first("SELECT * FROM sizes")->size(), 2u);
    db->execute("ALTER TABLE sizes ADD COLUMN note TEXT");
    auto row = db->get_first("SELECT * FROM sizes");
    EXPECT_EQ(row->size(), 3u);
    EXPECT_TRUE(row->has("note"));
}

TEST(SqliteDB, ClosedAndReadOnlyAndForeignThreadUseFailClearly) {
    TempDir dir;
    auto db = make_nodes_db(dir.file("a.db"));
    // Another thread may not use a connection that was not opened for sharing.
    std::string message;
    // The exception has to be caught inside the lambda, since one leaving a thread function ends
    // the process. The join comes before message is read, so the two threads never touch it at
    // once.
    std::thread([&] {
        try {
            db->get_first("SELECT 1");
        } catch (const DBError& e) {
            message = e.what();
        }
    }).join();
    EXPECT_NE(message.find("belongs to the thread that opened it"), std::string::npos);

    db->close();
    // A second close must be harmless.
    db->close();
    EXPECT_FALSE(db->is_open());
    EXPECT_THROW(db->get_first("SELECT 1"), DBError);
    EXPECT_THROW(db->query(NodesDB::nodes).count(), DBError);

    // Opened directly and after the close, so the first connection's exclusive locking is out of
    // the way; the schema it created is already in the file.
    NodesDB ro(dir.file("a.db"), {.read_only = true});
    EXPECT_EQ(ro.query(NodesDB::nodes).count(), 0);
    EXPECT_THROW(ro.execute("INSERT INTO sizes (id) VALUES (1)"), DBError);
    EXPECT_THROW(ro.executescript("DELETE FROM sizes"), DBError);
    EXPECT_THROW(ro.query(NodesDB::sizes).insert({{"id", 1}}), DBError);
    // A write that reaches SQLite through a reading call fails too.
    EXPECT_THROW(ro.get_all("INSERT INTO sizes (id) VALUES (1) RETURNING id"), DBError);
}

}  // namespace
}  // namespace orvane::db
