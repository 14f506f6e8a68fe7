/*
 * Checks that log records reach a sink with their message, source location, thread name and
 * exception text, and that none is lost when eight threads log at once. A Collector registers a
 * sink for its own lifetime and gathers the records. The tests read them without the lock, so they
 * must join the logging threads first.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "utils/errors.h"
#include "utils/log.h"

namespace {

struct Collector {
    std::mutex m;
    std::vector<orvane::log::Record> records;
    int id = 0;
    Collector() {
        // The sink captures this, so the Collector must not move or go away before its destructor
        // removes the sink. The lock is needed because records may arrive from several threads
        // together.
        id = orvane::log::add_sink([this](const orvane::log::Record& r) {
            std::lock_guard l(m);
            records.push_back(r);
        });
        orvane::log::set_stderr(false);
    }
    ~Collector() {
        orvane::log::remove_sink(id);
        orvane::log::set_stderr(true);
    }
};

TEST(Log, RecordsCarryLocationThreadAndException) {
    Collector c;
    std::thread t([] {
        orvane::log::set_thread_name("A rather long thread name");
        orvane::log::info("hello {}", 42);
        try {
            throw orvane::Error("boom");
        } catch (...) {
            orvane::log::error_exc(std::current_exception(), "failed {}", "x");
        }
    });
    t.join();
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0].message, "hello 42");
    EXPECT_EQ(c.records[0].thread_name, "A rather long thread name");
    EXPECT_NE(c.records[0].file.find("log_test.cpp"), std::string::npos);
    EXPECT_GT(c.records[0].line, 0);
    EXPECT_EQ(c.records[1].level, orvane::log::Level::ERROR);
    // The text has to start with the exception's type and message; the "  at " lines may come
    // anywhere after that.
    EXPECT_EQ(c.records[1].exc_text.rfind("orvane::Error: boom\n", 0), 0u) << c.records[1].exc_text;
    EXPECT_NE(c.records[1].exc_text.find("  at "), std::string::npos);
}

TEST(Log, ManyThreadsLoseNothing) {
    Collector c;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) orvane::log::debug("n {}", i);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.records.size(), 4000u);
}

}  // namespace
