#pragma once
// The logger's database sink. A log call only copies the record into a queue (a few hundred
// nanoseconds, on any thread, the loop thread included); the "LogsWriter" thread formats the
// queued records and inserts them in one transaction per batch. The "LogsPruner" thread keeps
// the database at 50000 rows and out.txt at its last 25 MiB.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logs/logs_db.h"
#include "core/logs/logs_formatter.h"
#include "utils/log.h"

namespace orvane::core {

class LogsDBHandler {
public:
    static constexpr std::int64_t max_logs = 50000;
    static constexpr double pruning_interval = 1200.0;
    static constexpr double first_pruning = 60.0;
    // Records waiting beyond this are dropped (and counted in a warning row) rather than let a
    // database that cannot be written grow the process without bound.
    static constexpr std::size_t max_pending = 200000;
    // Once woken, the writer lets records gather this long: one wake-up and one transaction per
    // batch instead of per record keeps a log call free of system calls.
    static constexpr double batch_delay = 0.005;

    struct Options {
        bool prune = true;
        // The pruner's wait: returns false when the handler closed meanwhile. Empty: a wait on
        // the real clock that ends at once when the handler closes.
        std::function<bool(double seconds)> sleep;
    };

    // Opens (installing or migrating) the database; a file that cannot be opened is deleted
    // and created anew, a second failure propagates.
    LogsDBHandler(std::string logs_path, std::string out_txt_path, std::string copy_path,
                  Options options);
    LogsDBHandler(std::string logs_path, std::string out_txt_path, std::string copy_path,
                  bool prune = true)
        : LogsDBHandler(std::move(logs_path), std::move(out_txt_path), std::move(copy_path),
                        Options{prune, {}}) {}
    ~LogsDBHandler();
    LogsDBHandler(const LogsDBHandler&) = delete;
    LogsDBHandler& operator=(const LogsDBHandler&) = delete;

    // Any thread. Queues the record; nothing is written after close.
    void emit(const log::Record& record);
    // Waits until every record emitted before the call is in the database (or was dropped).
    void flush();
    // Ends the pruner (at once, also mid-wait), writes what is queued, closes the database and
    // forgets the paths. Repeatable.
    void close();

    std::int64_t run_id() const { return run_id_; }
    const std::string& logs_path() const { return logs_path_; }
    // One round of the pruner's work: the database, then out.txt.
    void prune();

    // The row for one record: the formatted message and exception text, the other attributes.
    static Log to_log(const log::Record& record, const LogsFormatter& formatter);

private:
    void open_db();
    void writer_main();
    void pruner_main();
    bool wait_closed(double seconds);

    std::string logs_path_;
    Options options_;
    LogsFormatter formatter_;
    std::shared_ptr<LogsDB> db_;
    std::int64_t run_id_ = 0;

    // Queue of records for the writer.
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;    // the writer waits for records or the end
    std::condition_variable written_cv_;  // flush waits for the writer
    std::vector<log::Record> queue_;
    std::uint64_t queued_seq_ = 0;
    std::uint64_t written_seq_ = 0;
    std::uint64_t dropped_ = 0;
    bool writer_waiting_ = false;
    bool flush_requested_ = false;
    bool stopping_ = false;

    // The pruner's paths and its wake-up.
    std::mutex state_mutex_;
    std::condition_variable closed_cv_;
    bool closed_ = false;
    std::string out_txt_path_;
    std::string copy_path_;

    std::thread writer_;
    std::thread pruner_;
};

}  // namespace orvane::core
