#pragma once
// "logs.db": one row per log record, tagged with the run that wrote it. The file is opened
// without an exclusive lock and without a journal, so `sqlite3 logs.db` can read it while the
// daemon runs and a debug-level record costs one cheap insert.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/installer.h"
#include "db/query.h"
#include "db/sqlite_db.h"
#include "db/table.h"
#include "utils/record.h"

namespace orvane::core {

// One row of the `logs` table, without its id and run id (the database adds those).
struct Log {
    std::optional<std::string> threadName;
    std::optional<double> created;
    std::optional<std::int64_t> levelno;
    std::optional<std::string> module;
    std::optional<std::string> funcName;
    std::optional<std::int64_t> lineno;
    std::optional<std::string> message;
    std::optional<std::string> exc_text;
    std::optional<std::string> stack_info;
    std::optional<std::string> task_name;
    std::optional<std::string> account_id;
    std::optional<std::string> email;
    std::optional<db::Json> extras;
    bool operator==(const Log&) const = default;
};
ORVANE_RECORD(Log, threadName, created, levelno, module, funcName, lineno, message, exc_text,
              stack_info, task_name, account_id, email, extras)

class LogsDB : public db::SqliteDB {
public:
    static inline const db::BasicTable logs{"logs",
                                            {"id INTEGER PRIMARY KEY", "run_id INTEGER NOT NULL",
                                             "threadName TEXT NOT NULL", "created REAL NOT NULL",
                                             "levelno INTEGER NOT NULL", "module TEXT",
                                             "funcName TEXT", "lineno INTEGER", "message TEXT",
                                             "exc_text TEXT", "stack_info TEXT", "task_name TEXT",
                                             "account_id TEXT", "email TEXT", "extras JSON"}};
    // The first version's tables: declared still, so every file has them; nothing writes them.
    static inline const db::BasicTable app_runs{
        "app_runs",
        {"id INTEGER PRIMARY KEY", "timestamp REAL NOT NULL", "app_version TEXT", "platform TEXT",
         "machine_fingerprint TEXT", "machine_name TEXT"}};
    static inline const db::BasicTable event_logs{
        "event_logs",
        {"id TEXT PRIMARY KEY", "run_id INTEGER NOT NULL", "thread_id TEXT NOT NULL",
         "thread_name TEXT NOT NULL", "checksum TEXT NOT NULL", "timestamp REAL NOT NULL",
         "level INTEGER NOT NULL", "culprit", "pathname TEXT", "lineno INTEGER", "user_id TEXT",
         "email TEXT", "message JSON", "exception JSON", "stacktrace JSON", "extra JSON"}};
    static inline const db::DBClass CLASS{"LogsDB",
                                          2,
                                          {&logs, &app_runs, &event_logs},
                                          "OFF",
                                          /*exclusive=*/false,
                                          "OFF",
                                          "INCREMENTAL",
                                          /*busy_timeout_ms=*/1000};

    // Opens and checks the file ("PRAGMA quick_check"; DBCorruptedError when it fails). Usable
    // from any thread: every call holds the connection's lock.
    explicit LogsDB(std::string path);

    db::Schema get_schema(int version) const override;

    // Computes this run's id and gives an older file incremental vacuuming.
    void setup();
    std::int64_t run_id() const { return run_id_; }

    void add(const Log& log);
    // One transaction for the lot: how the writer thread keeps up with many threads at once.
    void add_many(const std::vector<Log>& logs);
    std::int64_t count();
    bool has_log(const db::Conds& conditions);
    // Deletes the oldest rows down to max_logs, sparing rows with a traceback while it can and
    // always the run's first row. True when the last pass that ran deleted rows.
    bool prune_logs(std::int64_t max_logs);

private:
    std::int64_t run_id_ = 0;
};

// The same class with the steps that create the file or bring a first-version file up to date.
class LogsDBInstaller : public db::Installer<LogsDB> {
public:
    using Installer::Installer;

protected:
    db::Migrations migrations() override;
};

}  // namespace orvane::core
