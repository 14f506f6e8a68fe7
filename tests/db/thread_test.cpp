#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "test_dbs.h"

namespace orvane::db {
namespace {

using testing::make_nodes_db;
using testing::NodesDB;
using testing::TempDir;

// The sync database's pattern: the loop thread writes, another thread reads through a read-only
// connection of the same process that shares the writer's page cache.
TEST(Threads, AReaderBesideAWriterNeverSeesALockError) {
    TempDir dir;
    std::string path = dir.file("sync.db");
    auto writer = make_nodes_db(path);
    NodesDB reader(path, {.allow_other_threads = true, .read_only = true});

    constexpr int BATCHES = 60;
    std::atomic<bool> done{false};
    std::string reader_error;
    std::int64_t last_seen = 0;
    bool went_backwards = false;
    std::thread reading([&] {
        try {
            while (!done.load()) {
                auto n = reader.query(NodesDB::nodes).count();
                went_backwards |= n < last_seen;
                last_seen = n;
                reader.query(NodesDB::nodes).select_all({"id", "name"}, {{"order_by", "id DESC"}, {"limit_by", 5}});
                reader.query(NodesDB::meta).get("batch");
            }
        } catch (const std::exception& e) {
            reader_error = e.what();
        }
    });
    for (int batch = 0; batch < BATCHES; ++batch) {
        writer->exec_transaction([&] {
            for (int i = 0; i < 20; ++i)
                writer->query(NodesDB::nodes).insert({{"name", fmt::format("{}-{}", batch, i)}});
            writer->query(NodesDB::meta).set("batch", batch);
        });
        writer->query(NodesDB::nodes).update({{"mtime", 1.0}}, {{"_", db::sql("id % 7 = ?", batch % 7)}});
    }
    done = true;
    reading.join();
    EXPECT_EQ(reader_error, "");
    EXPECT_FALSE(went_backwards);
    EXPECT_EQ(reader.query(NodesDB::nodes).count(), BATCHES * 20);
    EXPECT_EQ(reader.query(NodesDB::meta).get<int>("batch"), BATCHES - 1);
}

// A transaction block on a shared connection holds the connection from SAVEPOINT to RELEASE: a
// statement of another thread waits for it, and is neither rolled back nor committed with it.
TEST(Threads, AnotherThreadsStatementNeverRunsInsideOurBlock) {
    auto db = make_nodes_db(SqliteDB::MEMORY, {.allow_other_threads = true});
    auto sizes = db->query(NodesDB::sizes);
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false;
    std::atomic<bool> other_started{false};
    std::thread other;
    EXPECT_THROW(db->exec_transaction([&] {
        sizes.insert({{"id", 1}});
        other = std::thread([&] {
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return inside; });
            }
            other_started = true;
            db->query(NodesDB::sizes).insert({{"id", 2}});
        });
        {
            std::lock_guard lock(mutex);
            inside = true;
        }
        cv.notify_all();
        while (!other_started.load()) std::this_thread::yield();
        // Give the other thread's insert the chance to run now, as it would without the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::runtime_error("undo");
    }),
                 std::runtime_error);
    other.join();
    auto ids = sizes.select_all({"id"});
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].get<int>(0), 2);
}

}  // namespace
}  // namespace orvane::db
