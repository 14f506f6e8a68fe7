/*
 * Takes log records from the threads that log and writes them to the database on a thread of its
 * own, so that logging does not wait for SQLite. emit() queues a record; writer_main takes the
 * whole queue at once, converts it with to_log and inserts it as one batch. Sequence numbers tell
 * flush() when the records it waits for have been handled. An optional second thread prunes the
 * database and out.txt at intervals. queue_mutex_ guards the queue and its counters, state_mutex_
 * the closed flag and the out.txt paths.
 */
#include "core/logs/logs_db_handler.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "core/logs/out_txt.h"
#include "utils/errors.h"

namespace orvane::core {

namespace {

std::optional<std::string> text_or_null(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// A record the database could not take: said on standard error, never by logging (which would
// come back here).
void report_failure(std::exception_ptr error) {
    std::string text = fmt::format("--- Logging error ---\nWhile writing log records to the database\n{}",
                                   exception_text(error));
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

LogsDBHandler::LogsDBHandler(std::string logs_path, std::string out_txt_path, std::string copy_path,
                             Options options)
    : logs_path_(std::move(logs_path)),
      options_(std::move(options)),
      out_txt_path_(std::move(out_txt_path)),
      copy_path_(std::move(copy_path)) {
    // The database is opened before either thread starts, because both use db_. If opening throws,
    // there is no thread yet to join.
    open_db();
    run_id_ = db_->run_id();
    writer_ = std::thread([this] { writer_main(); });
    if (options_.prune) pruner_ = std::thread([this] { pruner_main(); });
}

// An exception leaving a destructor would end the program, so a failed close is only reported.
LogsDBHandler::~LogsDBHandler() {
    try {
        close();
    } catch (...) {
        report_failure(std::current_exception());
    }
}

void LogsDBHandler::open_db() {
    // The installer's own connection is closed before LogsDB opens the same file.
    auto open = [this] {
        {
            LogsDBInstaller installer(logs_path_);
            installer.install();
            installer.close();
        }
        auto db = std::make_shared<LogsDB>(logs_path_);
        db->setup();
        return db;
    };
    try {
        db_ = open();
    } catch (const std::exception&) {
        // The previous logs are lost, but the program keeps its diagnostic record from now on.
        log::error_exc(std::current_exception(), "While opening logs database");
        std::error_code ec;
        std::filesystem::remove(logs_path_, ec);
        // A second failure is not caught here: it leaves the constructor, and the caller has to do
        // without this handler.
        db_ = open();
    }
}

void LogsDBHandler::emit(const log::Record& record) {
    // Copied before locking, so that the lock is held just for a move.
    log::Record copy = record;
    std::unique_lock lock(queue_mutex_);
    if (stopping_) return;
    // When the queue is full the new record is discarded, not an older one, and the logging thread
    // does not block. The writer later adds one warning row with the number dropped.
    if (queue_.size() >= max_pending) {
        ++dropped_;
        return;
    }
    queue_.push_back(std::move(copy));
    ++queued_seq_;
    // False while the writer is gathering a batch or inserting; it then looks at the queue again
    // by itself, so no notification is spent on it.
    bool wake = writer_waiting_;
    lock.unlock();
    if (wake) queue_cv_.notify_one();
}

void LogsDBHandler::flush() {
    std::unique_lock lock(queue_mutex_);
    // With 7 records queued and 4 written, this waits until the count reaches 7; records queued
    // after this point do not prolong the wait.
    auto target = queued_seq_;
    if (written_seq_ >= target) return;
    flush_requested_ = true;
    queue_cv_.notify_all();
    written_cv_.wait(lock, [&] { return written_seq_ >= target; });
}

// Empty texts and a line number of 0 become NULL columns. Extras are flattened to strings: the
// number 3 is stored as "3" and a nested object as its JSON text, while strings are kept as they
// are.
Log LogsDBHandler::to_log(const log::Record& r, const LogsFormatter& formatter) {
    Log log;
    log.threadName = r.thread_name;
    log.created = r.created;
    log.levelno = static_cast<std::int64_t>(r.level);
    if (!r.file.empty()) log.module = module_of(r.file);
    if (!r.function.empty()) log.funcName = function_of(r.function);
    if (r.line > 0) log.lineno = r.line;
    log.message = r.message;
    if (!r.exc_text.empty()) log.exc_text = formatter.format_exception(r.exc_text);
    log.stack_info = text_or_null(r.stack_info);
    log.task_name = text_or_null(r.task_name);
    log.account_id = text_or_null(r.account_id);
    log.email = text_or_null(r.email);
    if (r.extras.is_object() && !r.extras.empty()) {
        db::Json extras = db::Json::object();
        for (const auto& [key, value] : r.extras.items())
            extras[key] = value.is_string() ? value.get<std::string>() : value.dump();
        log.extras = std::move(extras);
    }
    return log;
}

void LogsDBHandler::writer_main() {
    log::set_thread_name("LogsWriter");
    std::vector<log::Record> batch;
    std::vector<Log> rows;
    bool failing = false;
    for (;;) {
        std::uint64_t seq = 0;
        std::uint64_t dropped = 0;
        {
            std::unique_lock lock(queue_mutex_);
            writer_waiting_ = true;
            if (failing) {
                // A database that refused the last batch is not retried in a tight loop.
                queue_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
            }
            queue_cv_.wait(lock, [&] { return !queue_.empty() || stopping_ || dropped_ > 0; });
            writer_waiting_ = false;
            // After the first record the writer waits up to batch_delay for more, so that a burst
            // shares one transaction. A flush or a close cuts the wait short.
            if (!stopping_ && !flush_requested_)
                queue_cv_.wait_for(lock, std::chrono::duration<double>(batch_delay),
                                   [&] { return stopping_ || flush_requested_; });
            flush_requested_ = false;
            // Leaves only with nothing left to write, so records accepted before stopping_ was set
            // still get their batch. The loop does end, because emit() adds nothing afterwards.
            if (queue_.empty() && dropped_ == 0 && stopping_) return;
            batch.swap(queue_);
            // Read under the same lock as the swap, so it covers exactly the records in this batch
            // and those before it. The swap also hands the emptied vector back to the queue with
            // its capacity.
            seq = queued_seq_;
            dropped = std::exchange(dropped_, 0);
        }
        rows.clear();
        rows.reserve(batch.size() + 1);
        for (const auto& record : batch) rows.push_back(to_log(record, formatter_));
        if (dropped > 0) {
            log::Record note;
            note.level = log::Level::WARNING;
            note.message = fmt::format("{} log records were dropped: the log database did not keep up", dropped);
            note.created = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            note.thread_name = log::thread_name();
            rows.push_back(to_log(note, formatter_));
        }
        batch.clear();
        try {
            db_->add_many(rows);
            failing = false;
        } catch (...) {
            report_failure(std::current_exception());
            failing = true;
        }
        {
            std::lock_guard lock(queue_mutex_);
            // Advances after a failed batch too: those rows are not tried again, and a flush()
            // waiting for them would otherwise never return.
            written_seq_ = seq;
        }
        written_cv_.notify_all();
    }
}

// True means the full time passed and the caller may go on; false means the handler was closed
// meanwhile. This is the same meaning pruner_main gives to the result of options_.sleep.
bool LogsDBHandler::wait_closed(double seconds) {
    std::unique_lock lock(state_mutex_);
    return !closed_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return closed_; });
}

void LogsDBHandler::prune() {
    std::string out_txt;
    std::string copy;
    {
        std::lock_guard lock(state_mutex_);
        if (closed_) return;
        // close() clears these paths under the same lock. Working on copies lets the slow pruning
        // run without holding it.
        out_txt = out_txt_path_;
        copy = copy_path_;
    }
    if (db_ && db_->is_open()) {
        log::debug("Pruning logs DB...");
        db_->prune_logs(max_logs);
        log::debug("...done pruning logs DB.");
    }
    if (!out_txt.empty()) {
        log::debug("Pruning out.txt...");
        prune_out_txt(out_txt, copy);
        log::debug("...done pruning out.txt.");
    }
}

void LogsDBHandler::pruner_main() {
    log::set_thread_name("LogsPruner");
    auto sleep = options_.sleep;
    if (!sleep) sleep = [this](double seconds) { return wait_closed(seconds); };
    auto closed = [this] {
        std::lock_guard lock(state_mutex_);
        return closed_;
    };
    // A sleep function supplied through the options is not woken by closed_cv_ and may return true
    // after a close, hence the separate check.
    if (!sleep(first_pruning) || closed()) return;
    for (;;) {
        // A failed pruning is logged and the thread carries on, trying again after the next
        // interval.
        try {
            prune();
        } catch (const std::exception&) {
            log::error_exc(std::current_exception(), "While pruning logs");
        }
        if (!sleep(pruning_interval) || closed()) return;
    }
}

// The order matters: the pruner is joined first, while the writer can still take the records it
// logs, then the writer empties the queue, and the database is closed once neither thread uses it.
// Must not be called from either of these threads, since a thread cannot join itself.
void LogsDBHandler::close() {
    {
        std::lock_guard lock(state_mutex_);
        closed_ = true;
        out_txt_path_.clear();
        copy_path_.clear();
    }
    closed_cv_.notify_all();
    if (pruner_.joinable()) pruner_.join();
    {
        std::lock_guard lock(queue_mutex_);
        // Set under the mutex so that the writer cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    queue_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    {
        std::lock_guard lock(queue_mutex_);
        written_seq_ = queued_seq_;
    }
    written_cv_.notify_all();
    if (db_) db_->close();
}

}  // namespace orvane::core
