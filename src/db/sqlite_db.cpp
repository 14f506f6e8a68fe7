/*
 * Opens and configures one SQLite connection and sends single statements through run, which takes
 * the lock, gets a prepared statement from Impl's cache or compiles one, binds, steps, and turns
 * the result into Rows or a Cursor. Scripts bypass that path and go to sqlite3_exec. Waits on
 * another connection of the shared cache use SQLite's unlock notification with a deadline, apart
 * from the connection's busy timeout. Transaction blocks are nested savepoints whose depth is kept
 * in Impl. The constructor must set the owner and mutex before the open sequence, because that
 * already uses run.
 */
#include "db/sqlite_db.h"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "utils/log.h"

namespace orvane::db {

namespace {

constexpr int BUSY_TIMEOUT_MS = 2000;
constexpr std::size_t STATEMENT_CACHE_SIZE = 256;

// Done once per process: the library must be recent enough, and every connection of the process
// to one file shares one page cache and one lock (the read-only companion connections see the
// writer's uncommitted pages through it, and never wait on the file lock it holds).
void module_setup() {
    // The static initializer runs once even with several threads arriving together; if it throws,
    // the next call tries again. Shared-cache mode affects only connections opened later, so this
    // must precede sqlite3_open_v2.
    static const bool done = [] {
        if (sqlite3_libversion_number() < 3009000)
            throw DBError(fmt::format("sqlite3 version used is not enough ({})", sqlite3_libversion()));
        sqlite3_enable_shared_cache(1);
        return true;
    }();
    (void)done;
}

// Skips leading whitespace and uppercases the letters that follow, stopping at the first other
// character: " create table t" gives "CREATE". The result is empty when the text starts with a
// non-letter.
std::string first_keyword(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
    return word;
}

bool is_only_space(std::string_view tail) {
    for (char c : tail)
        if (!std::isspace(static_cast<unsigned char>(c)) && c != ';') return false;
    return true;
}

enum class Conv : std::uint8_t { NONE, JSON, SECRET };

// Takes the declared type up to the first space or parenthesis, so "json NOT NULL" would count as
// JSON. SQLite reports no declared type for an expression column, which therefore gets no
// conversion.
Conv conv_of(const char* decltype_text) {
    if (!decltype_text) return Conv::NONE;
    std::string word;
    for (const char* p = decltype_text; *p && *p != ' ' && *p != '('; ++p)
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    if (word == "JSON") return Conv::JSON;
    if (word == "SECRET_TEXT") return Conv::SECRET;
    return Conv::NONE;
}

// Owns its sqlite3_stmt and finalizes it once, which is why copying is deleted. While busy is set,
// the cache must not drop it, since run is still stepping it.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Row::Names names;
    std::vector<Conv> convs;
    bool dml = false;
    bool schema_change = false;
    bool cached = false;
    bool busy = false;

    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt); }

    // Builds a new name list instead of editing the old one, because Rows already handed out share
    // the old list and must keep matching it.
    void describe() {
        int n = sqlite3_column_count(stmt);
        auto list = std::make_shared<std::vector<std::string>>();
        list->reserve(static_cast<std::size_t>(n));
        convs.assign(static_cast<std::size_t>(n), Conv::NONE);
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(stmt, i);
            list->emplace_back(name ? name : "");
            convs[static_cast<std::size_t>(i)] = conv_of(sqlite3_column_decltype(stmt, i));
        }
        names = std::move(list);
    }
};

// Together with std::equal_to<>, is_transparent lets the cache be searched with a string_view,
// without building a std::string for each lookup.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Waits until the shared-cache connection that blocks ours ends its transaction.
struct UnlockWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;

    // SQLite may call this on the thread that ends the blocking transaction. Notifying under the
    // mutex keeps the waiter, whose stack holds the UnlockWait, from returning and destroying cv
    // before notify_all has run.
    static void on_unlock(void** args, int count) {
        for (int i = 0; i < count; ++i) {
            auto* wait = static_cast<UnlockWait*>(args[i]);
            std::lock_guard lock(wait->mutex);
            wait->fired = true;
            wait->cv.notify_all();
        }
    }
};

// Returns true once the blocking transaction has ended, and false on a deadlock or when the
// deadline passes; the caller then reports the original error.
bool wait_for_unlock(sqlite3* db, std::chrono::steady_clock::time_point deadline) {
    UnlockWait wait;
    if (sqlite3_unlock_notify(db, &UnlockWait::on_unlock, &wait) != SQLITE_OK) return false;  // deadlock
    // Taken only after registering: if the blocker is already gone, SQLite runs the callback
    // inside sqlite3_unlock_notify, and the callback would block on this mutex if we held it. The
    // predicate then sees fired at once.
    std::unique_lock lock(wait.mutex);
    bool fired = wait.cv.wait_until(lock, deadline, [&] { return wait.fired; });
    // Must be released before cancelling: a callback in progress holds SQLite's global mutex and
    // wants this one, while the cancel wants the global one, so keeping it could deadlock both
    // threads.
    lock.unlock();
    // Cancelling takes the same global mutex as the notification, so none can run after this.
    if (!fired) sqlite3_unlock_notify(db, nullptr, nullptr);
    return fired;
}

// The stored type of this very value picks the case, since SQLite columns may mix types; conv only
// changes the wrapping. SQL NULL stays a null Value even in a JSON column.
Value read_column(sqlite3_stmt* stmt, int i, Conv conv, std::string_view column) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL: return Value();
        case SQLITE_INTEGER: {
            auto n = static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
            // A column declared JSON has numeric affinity in SQLite, so the JSON text 5 is stored
            // as the integer 5 and 1.5 as a float; both have to become Json again here.
            if (conv == Conv::JSON) return Value(Value::Variant(Json(n)));
            return Value(n);
        }
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(stmt, i);
            if (conv == Conv::JSON) return Value(Value::Variant(Json(d)));
            return Value(d);
        }
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            // The byte count is asked for after the text call, so it fits the converted text, and
            // it keeps embedded NUL characters that a strlen would cut off.
            std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
            if (conv == Conv::JSON) return Value(Value::Variant(detail::parse_json_text(text, column)));
            if (conv == Conv::SECRET) return Value(Value::Variant(ConcealedStr(std::string(text))));
            return Value(std::string(text));
        }
        default: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            if (conv == Conv::JSON)
                return Value(Value::Variant(
                    detail::parse_json_text(std::string_view(reinterpret_cast<const char*>(p), n), column)));
            if (conv == Conv::SECRET)
                return Value(Value::Variant(ConcealedStr(std::string(reinterpret_cast<const char*>(p), n))));
            // SQLite returns a null pointer for a zero-length blob; with n == 0 the range is empty
            // and gives an empty Blob.
            return Value(Blob(p, p + n));
        }
    }
}

}  // namespace

// A Value's variant holds a Json, which may not be constructed implicitly from an int64 above;
// spell the SQLite values' binding here, where sqlite3.h is known.
static int bind_value(sqlite3_stmt* stmt, int index, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::NULL_: return sqlite3_bind_null(stmt, index);
        case Value::Kind::INTEGER: return sqlite3_bind_int64(stmt, index, value.as_int());
        case Value::Kind::REAL: return sqlite3_bind_double(stmt, index, value.as_double());
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's values must
        // stay alive and unchanged until run clears the bindings on exit.
        case Value::Kind::TEXT:
            return sqlite3_bind_text64(stmt, index, value.as_text().data(), value.as_text().size(),
                                       SQLITE_STATIC, SQLITE_UTF8);
        case Value::Kind::SECRET:
            return sqlite3_bind_text64(stmt, index, value.as_secret().value().data(),
                                       value.as_secret().value().size(), SQLITE_STATIC, SQLITE_UTF8);
        case Value::Kind::BLOB:
            return sqlite3_bind_blob64(stmt, index, value.as_blob().data(), value.as_blob().size(),
                                       SQLITE_STATIC);
        case Value::Kind::JSON: {
            // This text dies at the end of the case, so SQLITE_TRANSIENT is needed to make SQLite
            // copy it.
            std::string text = value.as_json().dump();
            return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    }
    return SQLITE_MISUSE;
}

struct SqliteDB::Impl {
    sqlite3* db = nullptr;
    // Null unless the connection was opened with allow_other_threads; lock() then checks owner
    // instead. It is recursive because row callbacks and transaction blocks call run again while
    // holding it.
    std::unique_ptr<std::recursive_mutex> mutex;
    std::thread::id owner;
    int savepoint_depth = 0;
    std::unordered_map<std::string, std::unique_ptr<Statement>, StringHash, std::equal_to<>> cache;

    [[noreturn]] void fail(int rc, std::string_view sql) {
        // Prefers the connection's extended code, but only if its low byte agrees with rc: for rc
        // 5, a stored 517 is kept (517 & 0xff is 5), while a stored 1 belongs to something else
        // and rc is used.
        int code = db ? sqlite3_extended_errcode(db) : rc;
        if ((code & 0xff) != (rc & 0xff)) code = rc;
        throw SqliteError(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), std::string(sql));
    }

    // Statements that are running (under a row callback) stay; they are reset when they finish.
    void clear_cache() {
        std::erase_if(cache, [](const auto& entry) { return !entry.second->busy; });
    }

    // A prepared statement from the cache, or a new one; nullptr for SQL without a statement.
    Statement* prepare(std::string_view sql, std::unique_ptr<Statement>& uncached, bool fresh = false) {
        // The key is the exact SQL text. A hit may be busy; run checks that and asks again with
        // fresh set, which skips both the lookup and the storing.
        if (!fresh)
            if (auto it = cache.find(sql); it != cache.end()) return it->second.get();
        auto keyword = first_keyword(sql);
        auto statement = std::make_unique<Statement>();
        statement->schema_change = keyword == "CREATE" || keyword == "DROP" || keyword == "ALTER";
        bool cacheable = !fresh && !statement->schema_change && keyword != "PRAGMA" && keyword != "VACUUM" &&
                         keyword != "ATTACH" && keyword != "DETACH";
        const char* tail = nullptr;
        // Fixed before the loop, so repeated waits share one limit of 2000 ms. Compiling reads the
        // schema and can thus meet another connection's shared-cache lock.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
        for (;;) {
            int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                        cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &statement->stmt, &tail);
            if (rc == SQLITE_OK) break;
            if (rc == SQLITE_LOCKED_SHAREDCACHE && wait_for_unlock(db, deadline)) continue;
            fail(rc, sql);
        }
        if (!statement->stmt) return nullptr;
        // tail points into sql's own buffer, so the rest is what lies between it and the end:
        // "SELECT 1; SELECT 2" has 18 characters, tail is at offset 9, and the remaining 9 are
        // refused as a second statement.
        std::string_view rest(tail ? tail : "", tail ? static_cast<std::size_t>(sql.data() + sql.size() - tail) : 0);
        if (!is_only_space(rest)) {
            throw DBError("You can only execute one statement at a time.");
        }
        // WITH can introduce a SELECT or a write, so SQLite's read-only flag decides. The result
        // controls whether run fills in the Cursor.
        statement->dml = keyword == "INSERT" || keyword == "UPDATE" || keyword == "DELETE" ||
                         keyword == "REPLACE" || (keyword == "WITH" && !sqlite3_stmt_readonly(statement->stmt));
        statement->describe();
        if (!cacheable) {
            uncached = std::move(statement);
            return uncached.get();
        }
        // Drops every idle statement at 256 entries; busy ones stay, so the size can exceed the
        // limit. This must come before the new entry is added, which is not busy yet and would be
        // erased too.
        if (cache.size() >= STATEMENT_CACHE_SIZE) clear_cache();
        statement->cached = true;
        // The unique_ptr keeps the address stable when the map rehashes. It stays valid until the
        // entry is erased, so run has to mark it busy before running anything else.
        auto* raw = statement.get();
        cache.emplace(std::string(sql), std::move(statement));
        return raw;
    }

    Statement* prepare_fresh(std::string_view sql, std::unique_ptr<Statement>& uncached) {
        return prepare(sql, uncached, true);
    }
};

// ---- opening and closing ----

SqliteDB::SqliteDB(const DBClass& db_class, std::string path, Options options)
    : class_(db_class), path_(std::move(path)), options_(options), impl_(std::make_unique<Impl>()) {
    module_setup();
    auto level = class_.synchronous;
    // Checked before the file is opened or created, and with exact case: "normal" is refused.
    if (level != "OFF" && level != "NORMAL" && level != "FULL" && level != "EXTRA")
        throw DBError(fmt::format("{}: invalid synchronous level {}.", class_.name, quote_text(level)));
    impl_->owner = std::this_thread::get_id();
    if (options_.allow_other_threads) impl_->mutex = std::make_unique<std::recursive_mutex>();

    int rc = sqlite3_open_v2(path_.c_str(), &impl_->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It still has to be closed,
        // and its message copied first.
        std::string message = impl_->db ? sqlite3_errmsg(impl_->db) : sqlite3_errstr(rc);
        sqlite3_close_v2(impl_->db);
        impl_->db = nullptr;
        throw SqliteError(rc, fmt::format("{} ({})", message, quote_text(path_)));
    }
    // ~SqliteDB does not run when the constructor throws, so the handle has to be closed here.
    try {
        open_sequence();
    } catch (...) {
        close();
        throw;
    }
}

void SqliteDB::open_sequence() {
    // run and prepare compare against SQLITE_LOCKED_SHAREDCACHE, an extended code. Without this,
    // SQLite would return plain SQLITE_LOCKED and the unlock waits would never start.
    sqlite3_extended_result_codes(impl_->db, 1);
    sqlite3_busy_timeout(impl_->db, class_.busy_timeout_ms);
    auto pragma = [&](std::string_view sql) { run(sql, nullptr, 0, Mode::READ); };
    try {
        // Comes before the journal mode because a connection that is exclusive before it first
        // uses WAL keeps the WAL index in its own memory instead of a shared-memory file.
        if (class_.exclusive) pragma("PRAGMA locking_mode = EXCLUSIVE");
        pragma(fmt::format("PRAGMA journal_mode = {}", class_.journal_mode));
        pragma(fmt::format("PRAGMA synchronous = {}", class_.synchronous));
        pragma("PRAGMA foreign_keys = ON");
        pragma("PRAGMA recursive_triggers = ON");
        if (options_.read_only) {
            pragma("PRAGMA read_uncommitted = ON");
            // Writes must fail at once, also those that reach SQLite through a reading call.
            pragma("PRAGMA query_only = ON");
        } else {
            // The integrity check comes before the write that takes the lock, so a corrupted
            // file is never written to.
            if (options_.check_integrity && !check_integrity()) throw DBCorruptedError(class_.name);
            if (!class_.auto_vacuum.empty())
                pragma(fmt::format("PRAGMA auto_vacuum = {}", class_.auto_vacuum));
            // Writing the version back takes the exclusive lock now and keeps it until close.
            if (class_.exclusive) set_user_version(get_user_version());
        }
    } catch (const SqliteError& e) {
        // Extended codes are reduced to their primary one, so each kind of busy or corrupt result
        // maps to the same error; others propagate unchanged.
        switch (e.primary_code()) {
            case SQLITE_BUSY: throw DBLockedError(class_.name);
            case SQLITE_NOTADB:
            case SQLITE_CORRUPT: throw DBCorruptedError(class_.name);
            default: throw;
        }
    }
}

SqliteDB::~SqliteDB() {
    // An exception leaving a destructor would terminate the process, so a failed close is only
    // logged.
    try {
        close();
    } catch (...) {
        log::warning_exc(std::current_exception(), "{}: closing failed", class_.name);
    }
}

bool SqliteDB::is_open() const { return impl_->db != nullptr; }

void SqliteDB::close() {
    // Does not use lock(), which throws on a closed database; taking the mutex by hand keeps a
    // second close a no-op.
    Guard guard;
    if (impl_->mutex) guard = Guard(*impl_->mutex);
    if (!impl_->db) return;
    for (const auto& [sql, statement] : impl_->cache)
        if (statement->busy) throw DBError(fmt::format("{}: cannot close while a statement runs.", class_.name));
    impl_->cache.clear();
    int rc = sqlite3_close_v2(impl_->db);
    // Cleared before the result is checked, so the object counts as closed even if the error below
    // is thrown.
    impl_->db = nullptr;
    impl_->savepoint_depth = 0;
    if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errstr(rc));
}

SqliteDB::Guard SqliteDB::lock() {
    Guard guard;
    if (impl_->mutex) {
        guard = Guard(*impl_->mutex);
    } else if (std::this_thread::get_id() != impl_->owner) {
        throw DBError(fmt::format(
            "{}: this connection belongs to the thread that opened it (open it with "
            "allow_other_threads to share it).",
            class_.name));
    }
    // Checked after the mutex is held, because another thread may have closed the database while
    // we waited.
    if (!impl_->db) throw DBError(fmt::format("Cannot operate on a closed database ({}).", class_.name));
    return guard;
}

// ---- statements ----

Cursor SqliteDB::run(std::string_view sql, ParamSource params, Mode mode, std::vector<Row>* rows,
                     std::size_t max_rows, const RowFn* each) {
    const std::size_t count = params.count;
    Guard guard = lock();
    // Mode is what the caller declares, not something derived from the SQL; with a READ call,
    // query_only is what stops a write.
    if (mode == Mode::WRITE && options_.read_only)
        throw DBError(fmt::format("{} is open read-only: writes are not allowed.", class_.name));
    // Owns a statement that is not in the cache and finalizes it when run returns.
    std::unique_ptr<Statement> uncached;
    Statement* st = impl_->prepare(sql, uncached);
    if (!st) return Cursor{};
    // The same statement may be asked for again while it runs (a row callback that queries);
    // the nested call gets a fresh one instead of resetting ours.
    if (st->busy) st = impl_->prepare_fresh(sql, uncached);
    sqlite3_stmt* stmt = st->stmt;
    // Declared after guard and uncached, so it is destroyed first: the reset happens while the
    // statement still exists and the lock is held. It also covers exceptions from a row callback
    // and drops the bound pointers before the caller's values can go away.
    struct ResetOnExit {
        Statement* st;
        ~ResetOnExit() {
            sqlite3_reset(st->stmt);
            sqlite3_clear_bindings(st->stmt);
            st->busy = false;
        }
    } reset_on_exit{st};
    st->busy = true;

    int expected = sqlite3_bind_parameter_count(stmt);
    // SQLite treats unbound parameters as NULL without complaint, so a wrong count has to be
    // caught here.
    if (static_cast<std::size_t>(expected) != count)
        throw DBError(fmt::format(
            "Incorrect number of bindings supplied. The current statement uses {}, and there are {} supplied.",
            expected, count));
    for (std::size_t i = 0; i < count; ++i) {
        int rc = bind_value(stmt, static_cast<int>(i + 1), params.at(params.items, i));
        if (rc != SQLITE_OK) impl_->fail(rc, sql);
    }

    // Rows the caller already had are kept on a restart: with 3 rows on entry, only those from
    // index 3 on are erased.
    std::size_t first_row = rows ? rows->size() : 0;
    std::size_t delivered = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            if (!rows && !each) continue;
            // SQLite recompiles a statement by itself after a schema change, so SELECT * can
            // return more columns than described when it was prepared; names and conversions must
            // be rebuilt before reading.
            if (static_cast<std::size_t>(sqlite3_column_count(stmt)) != st->names->size()) st->describe();
            const auto& names = *st->names;
            std::vector<Value> values;
            values.reserve(names.size());
            for (std::size_t i = 0; i < names.size(); ++i)
                values.push_back(read_column(stmt, static_cast<int>(i), st->convs[i], names[i]));
            // max_rows is not applied on this path. The callback may run other statements, but
            // this one is busy and so survives any clearing of the cache.
            if (each) {
                ++delivered;
                (*each)(Row(st->names, std::move(values)));
                continue;
            }
            rows->emplace_back(st->names, std::move(values));
            // Stops without reaching SQLITE_DONE; the reset on exit ends the statement and frees
            // its read lock.
            if (rows->size() - first_row >= max_rows) break;
        } else if (rc == SQLITE_DONE) {
            break;
        } else if (rc == SQLITE_LOCKED_SHAREDCACHE) {
            // Another connection of this process holds a table we need: wait for its
            // transaction to end, then run the statement again from the start.
            // Rows already handed out cannot be taken back: starting over would repeat them.
            if (delivered) impl_->fail(rc, sql);
            sqlite3_reset(stmt);
            if (rows) rows->erase(rows->begin() + static_cast<std::ptrdiff_t>(first_row), rows->end());
            if (!wait_for_unlock(impl_->db, deadline)) impl_->fail(rc, sql);
        } else {
            impl_->fail(rc, sql);
        }
    }

    Cursor cursor;
    // Both numbers belong to the connection, not the statement: after a SELECT they would still
    // show the last write. They are read under the lock, before another statement can change them.
    if (st->dml) {
        cursor.rowcount = static_cast<std::int64_t>(sqlite3_changes64(impl_->db));
        cursor.lastrowid = static_cast<std::int64_t>(sqlite3_last_insert_rowid(impl_->db));
    }
    if (st->schema_change) impl_->clear_cache();
    return cursor;
}

Cursor SqliteDB::execute(SqlText sql, const Params& params) { return run(sql.text(), params, Mode::WRITE); }

void SqliteDB::executescript(SqlText sql) {
    Guard guard = lock();
    if (options_.read_only)
        throw DBError(fmt::format("{} is open read-only: writes are not allowed.", class_.name));
    // The script may change the schema that cached statements describe.
    impl_->clear_cache();
    // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
    std::string text(sql.text());
    char* error = nullptr;
    // Result rows are discarded. Statements run one after another, so those before a failing one
    // keep their effect unless the script opens its own transaction.
    int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(sqlite3_extended_errcode(impl_->db), message, text);
    }
}

std::optional<Row> SqliteDB::get_first(SqlText sql, const Params& params) {
    // A limit of 1 makes run stop at the first row, however many the query would give.
    std::vector<Row> rows;
    run(sql.text(), params, Mode::READ, &rows, 1);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<Row> SqliteDB::get_all(SqlText sql, const Params& params) {
    std::vector<Row> rows;
    run(sql.text(), params, Mode::READ, &rows);
    return rows;
}

void SqliteDB::each(SqlText sql, const Params& params, const std::function<void(const Row&)>& f) {
    run(sql.text(), params, Mode::READ, nullptr, static_cast<std::size_t>(-1), &f);
}

// ---- the database ----

bool SqliteDB::is_empty() {
    // Looks at schema objects only, so a file with just a user_version set still counts as empty.
    std::vector<Row> rows;
    run("SELECT 1 FROM sqlite_master LIMIT 1", nullptr, 0, Mode::READ, &rows);
    return rows.empty();
}

int SqliteDB::get_user_version() {
    std::vector<Row> rows;
    run("PRAGMA user_version", nullptr, 0, Mode::READ, &rows);
    return rows.empty() ? 0 : rows.front().get<int>(0);
}

void SqliteDB::set_user_version(int version) {
    run(fmt::format("PRAGMA user_version = {}", version), nullptr, 0, Mode::WRITE);
}

bool SqliteDB::check_integrity() {
    std::vector<Row> rows;
    run("PRAGMA quick_check", nullptr, 0, Mode::READ, &rows);
    // quick_check gives the single row "ok" for a sound file and otherwise rows that describe the
    // problems.
    return !rows.empty() && rows.front()[0].kind() == Value::Kind::TEXT && rows.front()[0].as_text() == "ok";
}

std::vector<DBInfo> SqliteDB::get_db_infos() {
    std::vector<Row> rows;
    // to_record fills fields by position, so the column order here must match the declaration
    // order of DBInfo's fields.
    run("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", nullptr, 0, Mode::READ, &rows);
    std::vector<DBInfo> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(to_record<DBInfo>(row));
    return out;
}

// These pass READ, so transactions also work on a read-only connection.
void SqliteDB::begin() { run("BEGIN", nullptr, 0, Mode::READ); }
void SqliteDB::commit() { run("COMMIT", nullptr, 0, Mode::READ); }
void SqliteDB::rollback() { run("ROLLBACK", nullptr, 0, Mode::READ); }
void SqliteDB::vacuum() { run("VACUUM", nullptr, 0, Mode::WRITE); }

// ---- transaction blocks ----

SqliteDB::Guard SqliteDB::enter_savepoint() {
    Guard guard = lock();
    run("SAVEPOINT TRANS", nullptr, 0, Mode::READ);
    ++impl_->savepoint_depth;
    return guard;
}

// Releasing the outermost savepoint commits when no BEGIN is open, and that can fail. The depth is
// then left alone, because exec_transaction goes on to rollback_savepoint, which lowers it.
void SqliteDB::release_savepoint() {
    run("RELEASE TRANS", nullptr, 0, Mode::READ);
    --impl_->savepoint_depth;
}

void SqliteDB::rollback_savepoint() noexcept {
    try {
        // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE is needed
        // to remove it.
        run("ROLLBACK TO TRANS", nullptr, 0, Mode::READ);
        run("RELEASE TRANS", nullptr, 0, Mode::READ);
    } catch (...) {
        // SQLite may have rolled the whole transaction back already (a full disk, an I/O error):
        // the error that brought us here is the one worth raising, not this one.
        log::warning_exc(std::current_exception(), "{}: rolling back a transaction block failed",
                         class_.name);
        try {
            // Only the outermost block may end the whole transaction, and only if SQLite still has
            // one open: autocommit is off exactly while a transaction is active.
            if (impl_->db && impl_->savepoint_depth == 1 && !sqlite3_get_autocommit(impl_->db))
                run("ROLLBACK", nullptr, 0, Mode::READ);
        } catch (...) {
            log::warning_exc(std::current_exception(), "{}: rollback failed", class_.name);
        }
    }
    // Comes last because the check above needs the old depth; the test prevents a negative count
    // after close() has set it to 0.
    if (impl_->savepoint_depth > 0) --impl_->savepoint_depth;
}

// ---- schema ----

Schema SqliteDB::get_schema(int version) const {
    if (version != schema_version())
        throw DBError(fmt::format("{} does not describe the schema of version {}.", class_.name, version));
    return Schema(get_tables());
}

void SqliteDB::init_schema(std::optional<int> version) {
    int target = version.value_or(schema_version());
    // Fetched before the transaction starts, so an unsupported version throws before anything is
    // written. The call is virtual, so an override can supply older layouts.
    Schema schema = get_schema(target);
    // DDL and user_version are both transactional in SQLite, so a failure midway leaves neither
    // some of the tables nor the new version number.
    exec_transaction([&] {
        for (const auto& statement : schema.get_ddl()) run(statement, nullptr, 0, Mode::WRITE);
        set_user_version(target);
    });
}

std::string SqliteDB::repr() const {
    return fmt::format("{}(path={}, schema_version={})", class_.name, quote_text(path_), schema_version());
}

}  // namespace orvane::db
