/*
 * Stores log records as SQLite rows tagged with a run id and trims the oldest ones. setup() has to
 * come before add() or add_many(), because it computes the run id that both write and that
 * prune_logs uses to spare a row. Rows pass through row_params and insert, whose column orders
 * must agree. LogsDBInstaller supplies the step that creates the logs table.
 */
#include "core/logs/logs_db.h"

namespace orvane::core {

LogsDB::LogsDB(std::string path) : SqliteDB(CLASS, std::move(path), {.allow_other_threads = true}) {}

// Version 1 had no logs table, so its schema lists just the two older tables; other versions are
// left to the base class.
db::Schema LogsDB::get_schema(int version) const {
    if (version == 1) return db::Schema({&app_runs, &event_logs});
    return SqliteDB::get_schema(version);
}

void LogsDB::setup() {
    auto last = get_first("SELECT MAX(id) FROM logs");
    // MAX over an empty table still returns one row, holding NULL, which gives run id 1. With a
    // highest id of 41 the run id is 42, which is also the id SQLite gives the next inserted row.
    // prune_logs relies on this when it spares the run's first row by "id != run_id_".
    std::int64_t max_id = last && !(*last)[0].is_null() ? (*last)[0].as_int() : 0;
    run_id_ = max_id + 1;
    // A file made before incremental vacuuming existed only takes the setting by a full rewrite.
    auto mode = get_first("PRAGMA auto_vacuum");
    if (mode && (*mode)[0].as_int() == 0) vacuum();
}

namespace {
// The values must follow the column list in insert(): run id, the three NOT NULL columns, then the
// remaining fields in the order for_each_field visits them. A new field in Log therefore needs a
// column and a placeholder there too.
db::Params row_params(const Log& log, std::int64_t run_id) {
    db::Params params;
    params.reserve(14);
    params.emplace_back(run_id);
    // Columns that may not be null get an empty value rather than refusing the record.
    params.emplace_back(log.threadName.value_or(std::string()));
    params.emplace_back(log.created.value_or(0.0));
    params.emplace_back(log.levelno.value_or(0));
    for_each_field(log, [&](std::string_view name, const auto& value) {
        if (name == "threadName" || name == "created" || name == "levelno") return;
        params.emplace_back(value);
    });
    return params;
}

void insert(LogsDB& db, const Log& log, std::int64_t run_id) {
    db.execute(
        "INSERT INTO logs (run_id, threadName, created, levelno, module, funcName, lineno, message, "
        "exc_text, stack_info, task_name, account_id, email, extras) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        row_params(log, run_id));
}
}  // namespace

void LogsDB::add(const Log& log) { insert(*this, log, run_id_); }

void LogsDB::add_many(const std::vector<Log>& batch) {
    if (batch.empty()) return;
    exec_transaction([&] {
        for (const auto& log : batch) insert(*this, log, run_id_);
    });
}

std::int64_t LogsDB::count() { return query(logs).count(); }

bool LogsDB::has_log(const db::Conds& conditions) { return query(logs).has_one(conditions); }

bool LogsDB::prune_logs(std::int64_t max_logs) {
    // With ids 1 to 10, run id 8, a traceback in row 2 and max_logs 6, the excess is 4. The
    // ordinary rows are 1, 3, 4, 5, 6, 7, 9 and 10, so offset 4 gives id 6 as the cut; 1, 3, 4 and
    // 5 go and six rows remain.
    std::int64_t excess = count() - max_logs;
    if (excess <= 0) return false;
    bool deleted = false;
    // First pass: ordinary rows only, so a traceback outlives the chatter around it.
    auto cut = get_first(
        "SELECT id FROM logs WHERE id != ? AND IFNULL(exc_text, '') = '' ORDER BY id LIMIT 1 OFFSET ?",
        {run_id_, excess});
    // The row at the cut survives, so a cut exists only if there are more candidates than the
    // excess; otherwise this pass deletes nothing and the next one takes rows with tracebacks as
    // well.
    if (cut) {
        auto done = execute("DELETE FROM logs WHERE id < ? AND id != ? AND IFNULL(exc_text, '') = ''",
                            {(*cut)[0].as_int(), run_id_});
        deleted = done.rowcount > 0;
        execute("PRAGMA incremental_vacuum");
    }
    // Counted afresh, because the first pass may have found no cut and other threads may have
    // added rows meanwhile.
    excess = count() - max_logs;
    if (excess > 0) {
        deleted = false;
        cut = get_first("SELECT id FROM logs WHERE id != ? ORDER BY id LIMIT 1 OFFSET ?", {run_id_, excess});
        if (cut) {
            auto done = execute("DELETE FROM logs WHERE id < ? AND id != ?", {(*cut)[0].as_int(), run_id_});
            deleted = done.rowcount > 0;
            execute("PRAGMA incremental_vacuum");
        }
    }
    return deleted;
}

db::Migrations LogsDBInstaller::migrations() {
    return {{1, [this] {
                 execute("CREATE TABLE logs (id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL, "
                         "threadName TEXT NOT NULL, created REAL NOT NULL, levelno INTEGER NOT NULL, "
                         "module TEXT, funcName TEXT, lineno INTEGER, message TEXT, exc_text TEXT, "
                         "stack_info TEXT, task_name TEXT, account_id TEXT, email TEXT, extras JSON)");
                 return 2;
             }}};
}

}  // namespace orvane::core
