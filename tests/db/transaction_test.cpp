#include <gtest/gtest.h>

#include "test_dbs.h"

namespace orvane::db {
namespace {

using testing::make_nodes_db;
using testing::NodesDB;
using testing::TempDir;

struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
};
// Not a std::exception, like the runtime's cancellation and work marks.
struct Mark {};

TEST(Transaction, NestedFailureUndoesOnlyTheInnerBlock) {
    TempDir dir;
    {
        auto db = make_nodes_db(dir.file("t.db"));
        auto sizes = db->query(NodesDB::sizes);
        int result = db->exec_transaction([&] {
            sizes.insert({{"id", 1}});
            EXPECT_THROW(db->exec_transaction([&] {
                sizes.insert({{"id", 2}});
                throw Boom();
            }),
                         Boom);
            EXPECT_FALSE(sizes.has_one({{"id", 2}}));
            db->exec_transaction([&] { sizes.insert({{"id", 3}}); });
            return 42;
        });
        EXPECT_EQ(result, 42);
    }
    // Reopened: the outer block and the second inner block were committed.
    auto db = make_nodes_db(dir.file("t.db"));
    auto ids = db->query(NodesDB::sizes).select_all({"id"}, {{"order_by", "id"}});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].get<int>(0), 1);
    EXPECT_EQ(ids[1].get<int>(0), 3);
}

TEST(Transaction, FailureLeavingTheOuterBlockUndoesEverythingAndAutocommitResumes) {
    TempDir dir;
    {
        auto db = make_nodes_db(dir.file("t.db"));
        auto sizes = db->query(NodesDB::sizes);
        EXPECT_THROW(db->exec_transaction([&] {
            sizes.insert({{"id", 1}});
            db->exec_transaction([&] {
                sizes.insert({{"id", 2}});
                throw Mark();
            });
        }),
                     Mark);
        EXPECT_EQ(sizes.count(), 0);
        // Back in autocommit mode: this write is committed at once.
        sizes.insert({{"id", 5}});
        // A failing statement inside a block rolls the block back as well.
        EXPECT_THROW(db->exec_transaction([&] {
            sizes.insert({{"id", 6}});
            sizes.insert({{"id", 6}});
        }),
                     SqliteError);
    }
    auto db = make_nodes_db(dir.file("t.db"));
    auto ids = db->query(NodesDB::sizes).select_all({"id"});
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].get<int>(0), 5);
}

TEST(Transaction, TwoDatabasesNest) {
    auto a = make_nodes_db();
    auto b = make_nodes_db();
    EXPECT_THROW(a->exec_transaction([&] {
        a->query(NodesDB::sizes).insert({{"id", 1}});
        b->exec_transaction([&] { b->query(NodesDB::sizes).insert({{"id", 1}}); });
        throw Boom();
    }),
                 Boom);
    EXPECT_EQ(a->query(NodesDB::sizes).count(), 0);
    EXPECT_EQ(b->query(NodesDB::sizes).count(), 1);  // its own block had committed
}

TEST(Transaction, PlainStatementsAndRollback) {
    auto db = make_nodes_db();
    db->begin();
    db->query(NodesDB::sizes).insert({{"id", 1}});
    db->rollback();
    db->begin();
    db->query(NodesDB::sizes).insert({{"id", 2}});
    db->commit();
    EXPECT_EQ(db->query(NodesDB::sizes).select_one<int>("id"), 2);
}

// When SQLite has already rolled the whole transaction back (here: COMMIT ran inside the block),
// "ROLLBACK TO TRANS" fails; the error that left the block is the one the caller sees.
TEST(Transaction, TheOriginalErrorSurvivesAFailedRollback) {
    auto db = make_nodes_db();
    try {
        db->exec_transaction([&] {
            db->query(NodesDB::sizes).insert({{"id", 1}});
            db->rollback();
            throw Boom();
        });
        ADD_FAILURE();
    } catch (const Boom&) {
    }
    db->query(NodesDB::sizes).insert({{"id", 2}});
    EXPECT_EQ(db->query(NodesDB::sizes).count(), 1);
    db->exec_transaction([&] { db->query(NodesDB::sizes).insert({{"id", 3}}); });
    EXPECT_EQ(db->query(NodesDB::sizes).count(), 2);
}

}  // namespace
}  // namespace orvane::db
