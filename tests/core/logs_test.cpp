/*
 * Exercises the logging code from a single record to the files it ends in. Records reach a
 * database handler either directly or through a sink of the log module, and a second, independent
 * connection then reads the rows back. Other cases cover pruning of the database and of out.txt,
 * the formatting of lines and tracebacks, the whole set-up with a restart, the error-report link
 * and the stacks written on a fatal signal. A handler has to be flushed or closed before its rows
 * are read, and sinks are removed before the objects they refer to go away.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "core/logs/error_reporting.h"
#include "core/logs/fatal_signals.h"
#include "core/logs/logging_setup.h"
#include "core/logs/logs_db.h"
#include "core/logs/logs_db_handler.h"
#include "core/logs/logs_formatter.h"
#include "core/logs/out_txt.h"
#include "utils/concealed.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace orvane::core {
namespace {

namespace stdfs = std::filesystem;

// A folder of its own for each case, deleted with its contents at the end. Declare it before
// handlers and readers: locals are destroyed in reverse order, so the files are then closed before
// the folder is removed.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (stdfs::temp_directory_path() / "orvane-logs-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the string itself, so it needs a writable buffer.
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error code remove_all reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        stdfs::remove_all(path, ec);
    }
    stdfs::path path;
};

// A connection of its own (not the process's shared cache), as `sqlite3 logs.db` would open it.
class Reader {
public:
    explicit Reader(const stdfs::path& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, nullptr);
    }
    ~Reader() { sqlite3_close_v2(db_); }
    // The first column of every row, as text ("" for NULL).
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            // A failed prepare marks the test as failed but doesn't stop it; the caller gets an
            // empty list and there is no statement to finalize.
            ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(st, 0);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        // Finalizing ends the read, so a reader that stays open holds no lock between queries.
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string& sql) {
        auto rows = column(sql);
        return rows.empty() ? std::string("<none>") : rows.front();
    }

private:
    sqlite3* db_ = nullptr;
};

// Only level and message vary. The fixed file, function and line are what the formatter test
// expects to see as "syncer:Syncer::run:42".
log::Record record(log::Level level, std::string message) {
    log::Record r;
    r.level = level;
    r.message = std::move(message);
    r.created = 1700000000.5;
    r.thread_name = "TestThread";
    r.file = "/src/sync/engine/syncer.cpp";
    r.function = "void orvane::sync::Syncer::run(int)";
    r.line = 42;
    return r;
}

// ---- the database ----

TEST(LogsDB, AFreshFileHasItsTablesVersionVacuumingAndNoExclusiveLock) {
    TempDir dir;
    const auto path = dir.path / "logs.db";
    LogsDBHandler handler(path.string(), "", "", false);
    handler.emit(record(log::Level::INFO, "hello"));
    handler.flush();

    Reader reader(path);  // while the handler still has the file open
    EXPECT_EQ(reader.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
              (std::vector<std::string>{"logs", "app_runs", "event_logs"}));
    EXPECT_EQ(reader.one("PRAGMA user_version"), "2");
    // In SQLite the value 2 means incremental vacuuming, 1 full and 0 none.
    EXPECT_EQ(reader.one("PRAGMA auto_vacuum"), "2");
    EXPECT_EQ(reader.one("SELECT message FROM logs"), "hello");
    EXPECT_EQ(reader.one("SELECT run_id FROM logs"), "1");
}

// A run's id is the id its first row will get, one past the last row in the file. With three rows
// for each run the ids are 1, 4 and 7. The handler is destroyed at the end of each turn, and its
// rows must be in the file by then, or the next run would start from a lower number.
TEST(LogsDB, RunIdsGrowAcrossOpeningsAndTheRunsFirstRowHasItsId) {
    TempDir dir;
    const auto path = (dir.path / "logs.db").string();
    std::vector<std::int64_t> runs;
    for (int run = 0; run < 3; ++run) {
        LogsDBHandler handler(path, "", "", false);
        // The id is known before the first record is emitted.
        runs.push_back(handler.run_id());
        for (int i = 0; i < 3; ++i) handler.emit(record(log::Level::DEBUG, fmt::format("run {} row {}", run, i)));
    }
    EXPECT_EQ(runs, (std::vector<std::int64_t>{1, 4, 7}));
    Reader reader(path);
    EXPECT_EQ(reader.one("SELECT message FROM logs WHERE id = 4"), "run 1 row 0");
    EXPECT_EQ(reader.one("SELECT COUNT(*) FROM logs WHERE run_id = 7"), "3");
}

TEST(LogsDB, AFirstVersionFileGainsTheLogsTableAndIncrementalVacuuming) {
    TempDir dir;
    const auto path = dir.path / "logs.db";
    {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // A version 1 file has app_runs but no logs table. Its single row must still be there
        // after the upgrade.
        sqlite3_exec(db,
                     "CREATE TABLE app_runs (id INTEGER PRIMARY KEY, timestamp REAL NOT NULL, app_version TEXT, "
                     "platform TEXT, machine_fingerprint TEXT, machine_name TEXT);"
                     "INSERT INTO app_runs (timestamp) VALUES (1.0);"
                     "PRAGMA user_version = 1;",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // This connection stays open while the handler upgrades the file. Its query is finished, so it
    // doesn't stand in the way of the rewrite.
    Reader before(path);
    ASSERT_EQ(before.one("PRAGMA auto_vacuum"), "0");
    {
        LogsDBHandler handler(path.string(), "", "", false);
        handler.emit(record(log::Level::INFO, "after migration"));
    }
    Reader reader(path);
    EXPECT_EQ(reader.one("PRAGMA user_version"), "2");
    // On a file that already has tables, SQLite switches from no vacuuming to incremental only
    // through a full VACUUM, so a changed value here shows that the file was rebuilt.
    EXPECT_EQ(reader.one("PRAGMA auto_vacuum"), "2");
    EXPECT_EQ(reader.one("SELECT COUNT(*) FROM app_runs"), "1");
    EXPECT_EQ(reader.one("SELECT message FROM logs"), "after migration");
}

TEST(LogsDB, ACorruptedFileIsDeletedAndCreatedAnew) {
    TempDir dir;
    const auto path = dir.path / "logs.db";
    // Eight kilobytes of 'x' lack the SQLite header, so the file can't be read as a database. The
    // temporary stream closes at the end of the statement, which puts the bytes on disk before the
    // handler opens it.
    std::ofstream(path) << std::string(8192, 'x');
    std::vector<std::string> logged;
    std::mutex m;
    // The sink holds references to the list and the mutex and is removed while both still exist.
    // The mutex is there for records that come from other threads.
    int sink = log::add_sink([&](const log::Record& r) {
        std::lock_guard lock(m);
        logged.push_back(r.message);
    });
    {
        LogsDBHandler handler(path.string(), "", "", false);
        handler.emit(record(log::Level::INFO, "fresh"));
    }
    log::remove_sink(sink);
    // The replacement must not be silent: the failure to open is logged before the new file is
    // used.
    EXPECT_NE(std::find(logged.begin(), logged.end(), "While opening logs database"), logged.end());
    Reader reader(path);
    EXPECT_EQ(reader.one("SELECT message FROM logs"), "fresh");
}

// ---- pruning ----

// Rows 1..total; the rows in `with_traceback` carry an exception text.
void fill(LogsDB& db, int total, const std::set<int>& with_traceback) {
    // No id is set. In an empty table SQLite numbers the rows from 1, so row i has id i and
    // message i, and a larger id means an older row is further back.
    std::vector<Log> rows;
    for (int i = 1; i <= total; ++i) {
        Log log;
        log.threadName = "T";
        log.created = i;
        log.levelno = 20;
        log.message = std::to_string(i);
        if (with_traceback.count(i)) log.exc_text = "orvane::Error: boom\n  at f";
        rows.push_back(std::move(log));
    }
    db.add_many(rows);
}

// Lists in ascending order which of the ids 1..total are gone, so a test can state exactly what
// pruning removed and not just how much.
std::vector<std::int64_t> missing_ids(LogsDB& db, int total) {
    std::set<std::int64_t> present;
    for (const auto& row : db.get_all("SELECT id FROM logs")) present.insert(row[0].as_int());
    std::vector<std::int64_t> out;
    for (int i = 1; i <= total; ++i)
        if (!present.count(i)) out.push_back(i);
    return out;
}

TEST(LogsDBPruning, OrdinaryRowsGoFirstAndTracebacksStay) {
    TempDir dir;
    LogsDBInstaller((dir.path / "logs.db").string()).install();
    LogsDB db((dir.path / "logs.db").string());
    db.setup();  // run 1: the file was empty
    std::set<int> tracebacks;
    for (int i = 1; i <= 10; ++i) tracebacks.insert(i);
    // Row 1 is also the run's first row; rows 1..10 carry tracebacks.
    fill(db, 50010, tracebacks);
    // There are 50010 rows and 50000 may stay, so ten must go. Rows 1 to 10 are the oldest but are
    // kept for their tracebacks, which makes 11 to 20 the oldest ordinary rows.
    EXPECT_TRUE(db.prune_logs(LogsDBHandler::max_logs));
    EXPECT_EQ(db.count(), 50000);
    std::vector<std::int64_t> expected;
    for (int i = 11; i <= 20; ++i) expected.push_back(i);
    EXPECT_EQ(missing_ids(db, 50010), expected);
    // The result says whether anything was deleted; at exactly the limit it is false.
    EXPECT_FALSE(db.prune_logs(LogsDBHandler::max_logs));  // nothing left to do
}

TEST(LogsDBPruning, SmallCases) {
    struct Case {
        const char* name;
        int total;
        int max;
        std::set<int> tracebacks;
        bool deleted;
        std::vector<std::int64_t> missing;
    };
    // The number deleted is total minus max. In the first case 10 - 5 = 5 rows go, and as row 1 is
    // kept these are 2 to 6. In the second 6 - 2 = 4 go, and rows 1 and 6 remain: the newest
    // ordinary row outlives the older tracebacks. In the last 5 - 3 = 2 go, the oldest tracebacks
    // after row 1.
    const std::vector<Case> cases = {
        {"the run's first row survives although it is the oldest", 10, 5, {}, true, {2, 3, 4, 5, 6}},
        {"too few ordinary rows: tracebacks go in the second pass", 6, 2, {2, 3, 4}, true, {2, 3, 4, 5}},
        {"at the limit nothing goes", 5, 5, {}, false, {}},
        {"only tracebacks beyond the first row", 5, 3, {2, 3, 4, 5}, true, {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The installer prepares the file before LogsDB opens it, and setup starts the run before
        // rows are added. Row 1 is then the run's first row, which the expected lists rely on.
        LogsDBInstaller((dir.path / "logs.db").string()).install();
        LogsDB db((dir.path / "logs.db").string());
        db.setup();
        fill(db, c.total, c.tracebacks);
        EXPECT_EQ(db.prune_logs(c.max), c.deleted);
        EXPECT_EQ(missing_ids(db, c.total), c.missing);
    }
}

// ---- formatting ----

std::string frames(int n) {
    // Gives n lines in all: the heading and n - 1 frames. Counted from 0, line i is therefore "at
    // frame i", which makes the cut easy to check.
    std::string out = "orvane::Error: boom\n";
    for (int i = 1; i < n; ++i) out += fmt::format("  at frame{}\n", i);
    return out;
}

TEST(LogsFormatter, LongTracebacksAreCutInTheMiddle) {
    LogsFormatter formatter;
    // 50 lines: stored whole.
    EXPECT_EQ(formatter.format_exception(frames(50)), frames(50).substr(0, frames(50).size() - 1));
    // 51 lines: 20, the marker, 20.
    auto cut = formatter.format_exception(frames(51));
    std::istringstream lines(cut);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 41u);
    EXPECT_EQ(got[0], "orvane::Error: boom");
    EXPECT_EQ(got[19], "  at frame19");
    EXPECT_EQ(got[20], "**[Truncated 11 lines]**");
    EXPECT_EQ(got[21], "  at frame31");
    EXPECT_EQ(got[40], "  at frame50");
    // Each section on its own: a short cause after a long trace stays whole.
    auto two = formatter.format_exception(frames(60) + "Traceback of the cause\n  at x\n");
    // The 60 lines of the first section lose 60 - 40 = 20. Had the two sections been counted as
    // one text of 62 lines, the marker would say 22.
    EXPECT_NE(two.find("**[Truncated 20 lines]**"), std::string::npos);
    EXPECT_NE(two.find("Traceback of the cause\n  at x"), std::string::npos);
}

TEST(LogsFormatter, TheTerminalLineAndNames) {
    LogsFormatter formatter{std::string(LOGGING_FORMAT)};
    auto r = record(log::Level::INFO, "hello");
    auto line = formatter.format(r);
    // The level is padded to eight characters and followed by a space, so "INFO" takes up nine.
    EXPECT_EQ(line.substr(0, 9), "INFO     ");
    EXPECT_NE(line.find(" [syncer:Syncer::run:42] hello"), std::string::npos) << line;
    // Without an exception the record stays on one line; with one, its text starts on a new line
    // after the message.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    r.exc_text = "orvane::Error: boom\n  at f\n";
    EXPECT_NE(formatter.format(r).find("hello\norvane::Error: boom\n  at f"), std::string::npos);

    // The return type, the parameters and the namespaces go, while a class name stays. The Task
    // case has a space inside its template arguments, so cutting at the first space would give a
    // wrong name. A lambda is named after the function that contains it.
    const std::pair<const char*, const char*> functions[] = {
        {"void orvane::sync::Syncer::run(int)", "Syncer::run"},
        {"int main(int, char**)", "main"},
        {"void orvane::core::{anonymous}::fill(LogsDB&, int)", "fill"},
        {"orvane::async::Task<std::vector<int> > orvane::gd::GDClient::list(std::string)", "GDClient::list"},
        {"orvane::core::LogsMain::LogsMain(Environment, Platforms)::<lambda()>", "LogsMain::LogsMain"},
    };
    for (const auto& [signature, name] : functions) EXPECT_EQ(function_of(signature), name) << signature;
    EXPECT_EQ(module_of("/a/b/sync_db.cpp"), "sync_db");
    EXPECT_EQ(module_of("main.cpp"), "main");
}

// ---- the handler: what a row holds ----

class HandlerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        handler = std::make_shared<LogsDBHandler>((dir.path / "logs.db").string(), "", "", false);
        // The sink keeps its own shared pointer, so the handler lives at least as long as the sink
        // does.
        sink = log::add_sink([h = handler](const log::Record& r) { h->emit(r); });
        log::set_stderr(false);
    }
    void TearDown() override {
        // The sink goes first, so that no record is passed on to a handler that is already closed.
        log::remove_sink(sink);
        log::set_stderr(true);
        handler->close();
    }
    // Declared before the handler and so destroyed after it: the folder is removed last.
    TempDir dir;
    std::shared_ptr<LogsDBHandler> handler;
    int sink = 0;
};

// Eight threads write 2000 records each, 16000 in all. The plain count shows that none is lost,
// and the count of distinct messages that none was stored twice in place of another. The thread
// name is what lets the queries leave out records from elsewhere.
TEST_F(HandlerFixture, ManyThreadsAtOnceLoseNoRecord) {
    constexpr int THREADS = 8;
    constexpr int EACH = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t] {
            log::set_thread_name(fmt::format("Writer{}", t));
            for (int i = 0; i < EACH; ++i) log::debug("{} {}", t, i);
        });
    for (auto& t : threads) t.join();
    // Joining the threads only means that their records were handed over; flushing gets them into
    // the file before it is read.
    handler->flush();
    Reader reader(dir.path / "logs.db");
    EXPECT_EQ(reader.one("SELECT COUNT(*) FROM logs WHERE threadName LIKE 'Writer%'"),
              std::to_string(THREADS * EACH));
    EXPECT_EQ(reader.one("SELECT COUNT(DISTINCT message) FROM logs WHERE threadName LIKE 'Writer%'"),
              std::to_string(THREADS * EACH));
    // Each thread's records keep their order.
    EXPECT_EQ(reader.one("SELECT message FROM logs WHERE threadName = 'Writer3' ORDER BY id DESC LIMIT 1"),
              fmt::format("3 {}", EACH - 1));
}

async::Task<void> log_inside_an_account_task() {
    // The context belongs to the running task, so it has to be set inside the task. Records logged
    // there afterwards carry its account id and email.
    async::current_task()->set_log_context(
        std::make_shared<async::LogContext>(async::LogContext{"acc-1", "u@example.com"}));
    log::info("inside {}", "work");
    // With no co_await in the body, this statement is what makes the function a coroutine.
    co_return;
}

async::Task<void> run_named_task() {
    // The name given here ends up in the task_name column. Waiting for the task keeps the loop
    // running until its record has been logged.
    auto task = async::spawn(log_inside_an_account_task(), "upload_file");
    co_await async::wait_done(task);
}

TEST_F(HandlerFixture, RowsCarryLocationTaskAccountExtrasAndExceptions) {
    {
        async::testing::TestLoop loop;
        loop.run(run_named_task());
    }
    try {
        throw Error("No such file: '/home/u/a.txt'");
    } catch (...) {
        log::error_exc(std::current_exception(), "Upload failed");
    }
    try {
        // A thrown int has no message and no stack of its own, so the stored text is just the name
        // of its type.
        throw 42;
    } catch (...) {
        log::error_exc(std::current_exception(), "Odd failure");
    }
    // The secret goes in by both routes, through the message and through the extras. Each must
    // show only the masked form.
    log::write(log::Level::WARNING, fmt::format("token {}", conceal("s3cr3t")), std::source_location::current(),
               nullptr, {{"token", repr(conceal("s3cr3t"))}, {"count", 3}});
    handler->flush();

    Reader reader(dir.path / "logs.db");
    // The message is put between quotes in the SQL, so it can't contain any itself. The token row
    // does, and is therefore looked up by its level, 30.
    auto q = [&](const char* column, const char* message) {
        return reader.one(fmt::format("SELECT {} FROM logs WHERE message = '{}'", column, message));
    };
    EXPECT_EQ(q("task_name", "inside work"), "upload_file");
    EXPECT_EQ(q("account_id", "inside work"), "acc-1");
    EXPECT_EQ(q("email", "inside work"), "u@example.com");
    EXPECT_EQ(q("threadName", "inside work"), "CoreLoopThread");
    EXPECT_EQ(q("levelno", "inside work"), "20");
    EXPECT_EQ(q("module", "inside work"), "logs_test");
    EXPECT_EQ(q("funcName", "inside work"), "log_inside_an_account_task");
    EXPECT_EQ(q("exc_text", "inside work"), "");

    EXPECT_EQ(q("levelno", "Upload failed"), "40");
    // rfind with position 0 matches only at the start. The type and message must come first,
    // followed by at least one stack line.
    EXPECT_EQ(q("exc_text", "Upload failed").rfind("orvane::Error: No such file: '/home/u/a.txt'\n  at ", 0), 0u);
    EXPECT_EQ(q("exc_text", "Odd failure"), "int");

    EXPECT_EQ(reader.one("SELECT message FROM logs WHERE levelno = 30"), "token '***'");
    // Extras are stored as JSON with every value here turned into text, so the number 3 becomes
    // "3". They keep the order in which they were given: token comes before count.
    EXPECT_EQ(reader.one("SELECT extras FROM logs WHERE levelno = 30"), R"({"token":"'***'","count":"3"})");
    EXPECT_EQ(reader.one("SELECT COUNT(*) FROM logs WHERE message LIKE '%s3cr3t%' OR extras LIKE '%s3cr3t%'"), "0");
}

// ---- the pruner ----

// The pruner's waits, stepped by the test.
struct SteppedSleep {
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> asked;
    // How many sleeps may end. It is a count and not a flag, so a release that comes before its
    // sleep isn't lost.
    int released = 0;
    bool stop = false;

    // Takes the place of the pruner's real wait and notes the seconds asked for. The n-th call
    // returns once n releases have been made: the first has turn 1 and needs released >= 1. After
    // end() it returns false, which tells the pruner to stop.
    bool sleep(double seconds) {
        std::unique_lock lock(m);
        asked.push_back(seconds);
        cv.notify_all();
        int turn = static_cast<int>(asked.size());
        cv.wait(lock, [&] { return released >= turn || stop; });
        return !stop;
    }
    // Returns once the pruner has begun its n-th wait, and so has finished the work before it.
    void wait_asked(std::size_t n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return asked.size() >= n; });
    }
    void release() {
        std::lock_guard lock(m);
        ++released;
        cv.notify_all();
    }
    void end() {
        std::lock_guard lock(m);
        stop = true;
        cv.notify_all();
    }
};

TEST(LogsPruner, WaitsAMinuteThenPrunesEveryTwentyMinutes) {
    TempDir dir;
    const auto out = dir.path / "out.txt";
    const auto copy = dir.path / "new-out.txt";
    auto sleeper = std::make_shared<SteppedSleep>();
    // The sleeper is shared with the callback by value, so it can't vanish while the pruner is
    // waiting in it.
    LogsDBHandler::Options options{true, [sleeper](double s) { return sleeper->sleep(s); }};
    LogsDBHandler handler((dir.path / "logs.db").string(), out.string(), copy.string(), options);
    int sink = log::add_sink([&](const log::Record& r) { handler.emit(r); });

    sleeper->wait_asked(1);
    // The pruner is held in its first wait here, so it can't touch the file while it is written.
    // Ten bytes over the limit are enough to make a pruning necessary.
    std::ofstream(out) << std::string(MAX_OUT_TXT_SIZE + 10, 'a');
    EXPECT_EQ(stdfs::file_size(out), MAX_OUT_TXT_SIZE + 10);  // nothing before the first minute
    sleeper->release();
    // The second wait begins only after a full round of pruning, so from here on the results can
    // be checked without a race.
    sleeper->wait_asked(2);
    EXPECT_EQ(sleeper->asked, (std::vector<double>{60.0, 1200.0}));
    EXPECT_EQ(stdfs::file_size(out), MAX_OUT_TXT_SIZE);
    handler.flush();
    Reader reader(dir.path / "logs.db");
    // The pruner's own records come back through the sink into the same database. Their order
    // shows that the database is done before out.txt.
    EXPECT_EQ(reader.column("SELECT message FROM logs WHERE threadName = 'LogsPruner' ORDER BY id"),
              (std::vector<std::string>{"Pruning logs DB...", "...done pruning logs DB.", "Pruning out.txt...",
                                        "...done pruning out.txt."}));
    // The sink refers to the handler, so it is removed before closing. This sleep wakes only on
    // release or end, so end has to come before close; otherwise a close that waits for the pruner
    // would hang.
    log::remove_sink(sink);
    sleeper->end();
    handler.close();
}

TEST(LogsPruner, ClosingEndsItsWaitAtOnce) {
    TempDir dir;
    auto handler = std::make_shared<LogsDBHandler>((dir.path / "logs.db").string(), "", "", true);
    // The pruner now sleeps its first 60 seconds; closing must not wait for them.
    auto closing = std::async(std::launch::async, [handler] { handler->close(); });
    // Thirty seconds is half of the first wait, so a close that sat it out would miss this limit.
    // On a normal run the result is there long before.
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// ---- out.txt ----

TEST(OutTxt, KeepsExactlyItsLastBytesAndLaterWritesLandInTheNewFile) {
    TempDir dir;
    const auto out = dir.path / "out.txt";
    const auto copy = dir.path / "new-out.txt";
    constexpr std::uintmax_t SIZE = 30 * 1024 * 1024;
    {
        std::ofstream f(out, std::ios::binary);
        // Each kilobyte starts one letter further on, so a misplaced cut shows.
        std::string pattern;
        while (pattern.size() < 1024 + 26) pattern += "abcdefghijklmnopqrstuvwxyz";
        // The pattern grows to 41 alphabets, 1066 letters. The furthest block starts at 25 and
        // ends at 25 + 1024 = 1049, so no write reads past its end.
        for (std::uintmax_t i = 0; i < SIZE / 1024; ++i) f.write(pattern.data() + i % 26, 1024);
    }
    std::string tail;
    {
        std::ifstream f(out, std::ios::binary);
        // What must survive is read before the pruning, starting MAX_OUT_TXT_SIZE bytes before the
        // end.
        f.seekg(static_cast<std::streamoff>(SIZE - MAX_OUT_TXT_SIZE));
        tail.resize(MAX_OUT_TXT_SIZE);
        f.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    }
    // A descriptor writing to out.txt, as standard output and error are in the daemon.
    int writer = ::open(out.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    // This one belongs to another file but is passed in as well. Only descriptors that refer to
    // out.txt may be pointed at the new file.
    int bystander = ::open((dir.path / "other.txt").c_str(), O_WRONLY | O_CREAT, 0600);

    EXPECT_TRUE(prune_out_txt(out, copy, MAX_OUT_TXT_SIZE, {writer, bystander}));
    EXPECT_FALSE(stdfs::exists(copy));
    ASSERT_EQ(stdfs::file_size(out), MAX_OUT_TXT_SIZE);
    {
        std::ifstream f(out, std::ios::binary);
        std::string kept(MAX_OUT_TXT_SIZE, '\0');
        f.read(kept.data(), static_cast<std::streamsize>(kept.size()));
        EXPECT_TRUE(kept == tail);
    }
    // The writer was opened on the old file. Had it not been moved over, these six bytes would go
    // to a file that no longer has a name, and out.txt would not grow.
    ASSERT_EQ(::write(writer, "later\n", 6), 6);
    EXPECT_EQ(stdfs::file_size(out), MAX_OUT_TXT_SIZE + 6);
    EXPECT_EQ(stdfs::file_size(dir.path / "other.txt"), 0u);
    ::close(writer);
    ::close(bystander);

    EXPECT_FALSE(prune_out_txt(out, copy, MAX_OUT_TXT_SIZE * 2));  // small enough
}

TEST(OutTxt, AnInterruptedPruningIsRecoveredAtStart) {
    TempDir dir;
    std::ofstream(dir.path / "out.txt") << "old";
    // This is the state after a stop between writing the shortened copy and putting it in place.
    // The copy wins over the old out.txt.
    std::ofstream(dir.path / "new-out.txt") << "pruned";
    recover_out_txt(dir.path / "out.txt", dir.path / "new-out.txt");
    EXPECT_FALSE(stdfs::exists(dir.path / "new-out.txt"));
    std::ifstream f(dir.path / "out.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "pruned");
    recover_out_txt(dir.path / "out.txt", dir.path / "new-out.txt");  // nothing left: no error
}

// ---- the set-up ----

// Standard error into a file while it lives.
class CaptureStderr {
public:
    explicit CaptureStderr(const stdfs::path& path) : path_(path) {
        // Text still buffered belongs to the earlier target, so it is flushed before the
        // descriptor is switched.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CaptureStderr() { restore(); }
    std::string text() {
        // Ending the capture first flushes what is left into the file. Anything written to
        // standard error after this call is not captured.
        restore();
        std::ifstream f(path_);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

private:
    void restore() {
        // Runs from both text() and the destructor. The -1 makes the second call do nothing, so a
        // closed descriptor isn't used again.
        if (saved_ < 0) return;
        // Must come before the switch back, or the last captured text would land on the real
        // standard error.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    stdfs::path path_;
    int saved_ = -1;
};

TEST(LoggingSetup, TheStartRecordOpensEachRunAndDebugRowsAreKeptAtDebugZero) {
    TempDir dir;
    async::testing::TestLoop loop;
    Environment env;
    env.app_name = "orvane";
    env.debug = 0;
    env.log_to_stderr = true;  // the terminal handler, not out.txt (this is the test's own stderr)
    env.skip_logs_pruning = true;
    LoggingInfo info{dir.path.string(), "1.2.3.4", "Linux-x86_64-debian/12", "Testbox"};

    std::string terminal;
    {
        CaptureStderr capture(dir.path / "stderr.txt");
        setup_logging(env, info);
        log::debug("a debug detail");
        log::info("an info line");
        terminal = capture.text();
    }
    ASSERT_TRUE(logs_db_handler());
    // The first run's rows are written out and its id is read now, because the next set-up puts
    // another handler in this place.
    logs_db_handler()->flush();
    const auto first_run = logs_db_handler()->run_id();
    setup_logging(env, info);  // a restart
    const auto second_run = logs_db_handler()->run_id();
    // Closing stores the second run's rows before the reader looks for them.
    close_logging();

    EXPECT_GT(second_run, first_run);
    Reader reader(dir.path / "logs.db");
    for (auto run : {first_run, second_run}) {
        // A run's id is also the id of its first row, so finding the start record there shows that
        // nothing was stored before it in either run.
        EXPECT_EQ(reader.one(fmt::format("SELECT message FROM logs WHERE id = {}", run)),
                  "Core(app_version=1.2.3.4, platform=Linux-x86_64-debian/12) initialized");
        EXPECT_EQ(reader.one(fmt::format("SELECT run_id FROM logs WHERE id = {}", run)), std::to_string(run));
    }
    EXPECT_EQ(reader.one(fmt::format("SELECT json_extract(extras, '$.machine_name') FROM logs WHERE id = {}",
                                     first_run)),
              "Testbox");
    // Thirty-two characters are just enough to show that the environment is written with field
    // names, quoted values and the app name first, without tying the test to its other fields.
    EXPECT_EQ(reader.one(fmt::format("SELECT substr(json_extract(extras, '$.env'), 1, 32) FROM logs WHERE id = {}",
                                     first_run)),
              "Environment(app_name='orvane', p");
    // Debug level zero limits the terminal, not the database, which keeps the record at level 10.
    EXPECT_EQ(reader.one("SELECT levelno FROM logs WHERE message = 'a debug detail'"), "10");

    // The terminal gets the info line in the logging format, not the debug one.
    EXPECT_NE(terminal.find("] an info line"), std::string::npos) << terminal;
    EXPECT_EQ(terminal.rfind("INFO     ", 0), 0u) << terminal;
    EXPECT_EQ(terminal.find("a debug detail"), std::string::npos) << terminal;
}

// ---- the error-report link ----

TEST(ErrorReporting, PathsAreConcealed) {
    // A quoted text counts as a path if it starts with a slash or a dot, so 'a/b' stays. It ends
    // at the next quote: in '/home/u/it''s' the part up to "it" is replaced and the rest is left.
    // An apostrophe inside a word doesn't open a quote, and a quote that is never closed changes
    // nothing. Paths in square brackets, as filesystem errors print them, go together with their
    // brackets.
    const std::pair<const char*, const char*> cases[] = {
        {"No such file: '/home/u/My Files/a.txt'", "No such file: <path>"},
        {"moved './a/b/' to '../c' and '.'", "moved <path> to <path> and <path>"},
        {"filesystem error: cannot remove: Permission denied [/home/u/x y] [/tmp/z]",
         "filesystem error: cannot remove: Permission denied <path> <path>"},
        {"'plain words' and 'a/b' stay", "'plain words' and 'a/b' stay"},
        {"it's '/home/u/it''s'", "it's <path>'s'"},
        {"unclosed '/home/u", "unclosed '/home/u"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(conceal_paths(text), expected) << text;
}

TEST(ErrorReporting, TheLinkCarriesTheFieldsInOrder) {
    std::exception_ptr error;
    try {
        throw Error("No such file: '/home/u/My Files/a.txt'");
    } catch (...) {
        // The pointer keeps the exception alive after the catch block has ended.
        error = std::current_exception();
    }
    auto report = make_error_report(error, "1.2.3.4", "Linux-x86_64-debian/12", "u+x@example.com", "UploadWork",
                                    "/home/u/.config/Orvane");
    std::string opened;
    // The address is handed to a callback, so the test sees it and no browser is needed.
    open_report_url("https://example.com/report", report, [&](const std::string& url) { opened = url; });
    // Values are encoded as form fields: a space becomes "+", so a real plus sign has to be
    // written as %2B. The path inside the error message is concealed, while the folder passed as
    // the last argument is sent as it is.
    EXPECT_EQ(opened,
              "https://example.com/report?app_ver=1.2.3.4&os=Linux-x86_64-debian%2F12&email=u%2Bx%40example.com"
              "&work=UploadWork&exception=orvane%3A%3AError&err_msg=No+such+file%3A+%3Cpath%3E"
              "&path=%2Fhome%2Fu%2F.config%2FOrvane");
}

// ---- the fatal-signal report ----

TEST(FatalSignals, AllThreadsStacksAreWrittenBeforeTheProcessDies) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The crash happens in a child process, so the test itself survives. The child's standard
    // error is the pipe that the parent reads.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        install_fatal_signal_handler();
        // Static, so that the thread's function can use it without a capture. The child waits for
        // it before raising the signal; otherwise the thread might not exist or have its name yet
        // when the stacks are written.
        static std::atomic<bool> named{false};
        std::thread other([] {
            pthread_setname_np(pthread_self(), "BystanderThr");
            named = true;
            ::pause();
        });
        other.detach();
        while (!named) std::this_thread::yield();
        ::raise(SIGSEGV);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string output;
    char buf[4096];
    // read returns 0 once no write end is open: the parent has closed its own, and the child's
    // goes with the child. Reading comes before waitpid because a child with much to say would
    // block on a full pipe and never exit.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The signal then takes its previous course: death by it, or a sanitizer's report and exit.
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(output.find("Fatal signal 11 (SEGV)"), std::string::npos) << output;
    EXPECT_NE(output.find("[the failing thread]"), std::string::npos) << output;
    EXPECT_NE(output.find("(BystanderThr)"), std::string::npos) << output;
}

}  // namespace
}  // namespace orvane::core
