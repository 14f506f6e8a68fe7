#pragma once
// Table declarations. A database class declares its tables as static members and lists them, in
// declaration order, in its DBClass; the declarations give both the schema (DDL) and the queries.
//
//   static inline const db::BasicTable nodes{"nodes",
//       {"id INTEGER PRIMARY KEY", "parent_id INTEGER", "name TEXT NOT NULL", "extras JSON"},
//       {"UNIQUE (parent_id, name)"},          // table constraints
//       {"parent_id", db::Index{"by_name", "name, parent_id"}}};  // indexes
//   static inline const db::KeyValueTable meta{"meta"};
//   static inline const db::Join nodes_meta{{&nodes, &other}, /*outer=*/true};

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "utils/record.h"

namespace orvane::db {

// An index: the suffix of its name ("<table>_<name>") and its column list text.
struct Index {
    std::string name;
    std::string cols;
    bool operator==(const Index&) const = default;
};
ORVANE_RECORD(Index, name, cols)

// One entry of the master table, without its root page.
struct DBInfo {
    std::string type;
    std::string name;
    std::string tbl_name;
    std::optional<std::string> sql;
    bool operator==(const DBInfo&) const = default;
};
ORVANE_RECORD(DBInfo, type, name, tbl_name, sql)

class Table {
public:
    virtual ~Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // The SQL name: the table name, or a join expression.
    const std::string& name() const { return name_; }
    // A real table has DDL and belongs to a schema; a join does not.
    virtual bool is_real() const { return false; }
    virtual std::vector<std::string> get_ddl() const { return {}; }

protected:
    explicit Table(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

class BasicTable : public Table {
public:
    // An index given as text "a, b" is named after its columns ("a_b").
    struct IndexDecl {
        IndexDecl(Index index) : index(std::move(index)) {}  // NOLINT
        template <std::size_t N>
        IndexDecl(const char (&cols)[N]) : IndexDecl(std::string_view(cols, N - 1)) {}  // NOLINT
        explicit IndexDecl(std::string_view cols);
        Index index;
    };

    BasicTable(std::string name, std::vector<SqlText> columns, std::vector<SqlText> constraints = {},
               std::vector<IndexDecl> indexes = {});

    bool is_real() const override { return true; }
    std::vector<std::string> get_ddl() const override;
    const std::vector<Index>& indexes() const { return indexes_; }

private:
    std::vector<SqlText> columns_;
    std::vector<SqlText> constraints_;
    std::vector<Index> indexes_;
};

// "key TEXT PRIMARY KEY", "encoded_value BLOB": values are stored as JSON in UTF-8 bytes.
class KeyValueTable : public BasicTable {
public:
    explicit KeyValueTable(std::string name);
};

// A read-only view for selects over tables joined naturally, or on `using` columns.
class Join : public Table {
public:
    explicit Join(std::vector<const Table*> tables, bool outer = false,
                  std::vector<std::string> using_columns = {});
};

// An ordered list of tables with their DDL.
class Schema {
public:
    Schema() = default;
    explicit Schema(std::vector<const Table*> tables);

    const std::vector<const Table*>& tables() const { return tables_; }
    std::vector<std::string> get_ddl() const;
    const Table& table(std::string_view name) const;  // DBError "Schema has no table 'x'."

private:
    std::vector<const Table*> tables_;
};

// What a database class declares: its name (used in errors and logs), the schema version this
// program writes, its tables in declaration order (a derived class lists its base's first), and
// the level of the synchronous pragma.
struct DBClass {
    std::string_view name;
    int schema_version = 0;
    std::vector<const Table*> tables;
    std::string_view synchronous = "FULL";
    // How the connection holds the file. The default keeps it to itself (exclusive lock, write-
    // ahead journal); a diagnostic file that other tools read while we run takes no lock and may
    // go without a journal.
    bool exclusive = true;
    std::string_view journal_mode = "WAL";
    // Set before the schema is created, when given ("INCREMENTAL").
    std::string_view auto_vacuum = {};
    int busy_timeout_ms = 2000;

    // The real tables, in declaration order.
    std::vector<const Table*> get_tables() const;
};

}  // namespace orvane::db
