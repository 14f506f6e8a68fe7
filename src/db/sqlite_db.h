#pragma once
// SqliteDB: one open SQLite connection with our open sequence (busy wait, exclusive lock, WAL,
// integrity check), raw statements, savepoint transaction blocks and the declared schema.
//
//   class LiveDB : public db::SqliteDB {
//   public:
//       static inline const db::BasicTable acts{"acts", {"id INTEGER PRIMARY KEY", "props JSON"}};
//       static inline const db::KeyValueTable meta{"meta"};
//       static inline const db::DBClass CLASS{"LiveDB", 2, {&acts, &meta}};
//       explicit LiveDB(std::string path, db::Options options = {})
//           : SqliteDB(CLASS, std::move(path), options) {}
//   };
//
// A connection belongs to the thread that opened it unless it was opened with
// allow_other_threads; then each call, and each transaction block from SAVEPOINT to RELEASE, holds
// the connection's re-entrant lock.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/errors.h"
#include "db/query.h"
#include "db/row.h"
#include "db/table.h"
#include "db/value.h"

namespace orvane::db {

struct Options {
    bool allow_other_threads = false;
    bool read_only = false;
    bool check_integrity = true;
};

class SqliteDB {
public:
    // SQLite's name for a private in-memory database.
    static constexpr const char* MEMORY = ":memory:";

    SqliteDB(const DBClass& db_class, std::string path, Options options = {});
    virtual ~SqliteDB();
    SqliteDB(const SqliteDB&) = delete;
    SqliteDB& operator=(const SqliteDB&) = delete;

    const DBClass& db_class() const { return class_; }
    std::string_view class_name() const { return class_.name; }
    int schema_version() const { return class_.schema_version; }
    const std::string& path() const { return path_; }
    const Options& options() const { return options_; }

    bool is_open() const;
    void close();  // repeatable

    // ---- raw access ----
    Cursor execute(SqlText sql, const Params& params = {});
    void executescript(SqlText sql);
    std::optional<Row> get_first(SqlText sql, const Params& params = {});
    std::vector<Row> get_all(SqlText sql, const Params& params = {});
    // Hands each row to f as it is read, without holding them all: for scans of many rows.
    // f may run other statements on this database.
    void each(SqlText sql, const Params& params, const std::function<void(const Row&)>& f);

    // ---- the database ----
    bool is_empty();
    int get_user_version();
    void set_user_version(int version);
    bool check_integrity();
    std::vector<DBInfo> get_db_infos();
    void begin();
    void commit();
    void rollback();
    void vacuum();

    // Runs f inside a savepoint block: released (committed when outermost) when f returns,
    // rolled back to the savepoint when anything leaves f by an exception, which then propagates.
    template <class F>
    decltype(auto) exec_transaction(F&& f);

    // ---- schema ----
    std::vector<const Table*> get_tables() const { return class_.get_tables(); }
    // The tables of this class's own version; an installer overrides it for older layouts.
    virtual Schema get_schema(int version) const;
    Schema get_schema() const { return get_schema(schema_version()); }
    // In one block: every DDL statement of that version, then user_version.
    void init_schema(std::optional<int> version = std::nullopt);

    Query query(const Table& table) { return Query(*this, table); }
    KeyValueQuery query(const KeyValueTable& table) { return KeyValueQuery(*this, table); }

    // "<ClassName>(path='<path>', schema_version=<n>)"
    std::string repr() const;

private:
    friend class Query;
    friend class KeyValueQuery;
    friend class StatementRunner;
    struct Impl;

    using Guard = std::unique_lock<std::recursive_mutex>;
    Guard lock();

    enum class Mode { READ, WRITE };
    using RowFn = std::function<void(const Row&)>;
    // The parameters of one statement wherever the caller holds them, so hot paths (an insert per
    // row) bind straight from their own values instead of copying each into a Params first.
    struct ParamSource {
        const void* items = nullptr;
        std::size_t count = 0;
        const Value& (*at)(const void* items, std::size_t i) = nullptr;
    };
    // Runs one statement; collects up to max_rows rows into rows, or hands each row to each.
    Cursor run(std::string_view sql, ParamSource params, Mode mode, std::vector<Row>* rows = nullptr,
               std::size_t max_rows = static_cast<std::size_t>(-1), const RowFn* each = nullptr);
    Cursor run(std::string_view sql, const Value* params, std::size_t count, Mode mode,
               std::vector<Row>* rows = nullptr, std::size_t max_rows = static_cast<std::size_t>(-1),
               const RowFn* each = nullptr) {
        auto at = [](const void* items, std::size_t i) -> const Value& {
            return static_cast<const Value*>(items)[i];
        };
        return run(sql, ParamSource{params, count, at}, mode, rows, max_rows, each);
    }
    Cursor run(std::string_view sql, const Params& params, Mode mode, std::vector<Row>* rows = nullptr,
               std::size_t max_rows = static_cast<std::size_t>(-1), const RowFn* each = nullptr) {
        return run(sql, params.data(), params.size(), mode, rows, max_rows, each);
    }

    Guard enter_savepoint();
    void release_savepoint();
    void rollback_savepoint() noexcept;

    void open_sequence();

    const DBClass& class_;
    std::string path_;
    Options options_;
    std::unique_ptr<Impl> impl_;
};

template <class F>
decltype(auto) SqliteDB::exec_transaction(F&& f) {
    using R = std::invoke_result_t<F&>;
    Guard guard = enter_savepoint();
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(f)();
            release_savepoint();
        } else {
            R result = std::forward<F>(f)();
            release_savepoint();
            return result;
        }
    } catch (...) {
        rollback_savepoint();
        throw;
    }
}

}  // namespace orvane::db
