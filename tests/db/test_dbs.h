/*
 * Provides the fixtures of the storage tests: a folder that lives as long as its object, and a
 * database class whose tables cover the column and index kinds under test. make_nodes_db ties them
 * together by opening a path and creating the schema when there is none yet.
 */
#pragma once
// Small database classes and a temporary folder shared by the storage tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/db.h"

namespace orvane::db::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-db-XXXXXX").string();
        // mkdtemp writes the final name over the six X characters, so it needs the string's own
        // writable buffer.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

ORVANE_STRING_ENUM(Kind, FILE, FOLDER)

struct Node {
    std::int64_t id = 0;
    std::optional<std::int64_t> parent_id;
    std::string name;
    Kind kind = Kind::FILE;
    std::optional<double> mtime;
    bool operator==(const Node&) const = default;
};
ORVANE_RECORD(Node, id, parent_id, name, kind, mtime)

// A sync-like database: typed columns, a JSON column, a secret column, indexes, a key-value table.
class NodesDB : public SqliteDB {
public:
    // SQLite treats NULLs as distinct in UNIQUE, so two nodes without a parent may share a name.
    static inline const BasicTable nodes{
        "nodes",
        {"id INTEGER PRIMARY KEY", "parent_id INTEGER REFERENCES nodes (id) ON DELETE CASCADE",
         "name TEXT NOT NULL", "kind TEXT NOT NULL DEFAULT 'FILE'", "mtime REAL", "extras JSON",
         "token SECRET_TEXT"},
        {"UNIQUE (parent_id, name)"},
        {"parent_id", Index{"by_kind", "kind, name DESC"}}};
    static inline const BasicTable sizes{"sizes", {"id INTEGER PRIMARY KEY", "size INTEGER"}};
    static inline const KeyValueTable meta{"meta"};
    static inline const Join nodes_sizes{{&nodes, &sizes}, true, {"id"}};
    // Stores the addresses of the objects above, which are static and so outlive each database
    // instance.
    static inline const DBClass CLASS{"NodesDB", 3, {&nodes, &sizes, &meta, &nodes_sizes}};

    explicit NodesDB(std::string path, Options options = {}) : SqliteDB(CLASS, std::move(path), options) {}
};

// A fresh NodesDB with its schema.
inline std::unique_ptr<NodesDB> make_nodes_db(const std::string& path = SqliteDB::MEMORY, Options options = {}) {
    auto db = std::make_unique<NodesDB>(path, options);
    // The check lets a test call this again on the same path to reopen a file and find its earlier
    // rows.
    if (db->is_empty()) db->init_schema();
    return db;
}

}  // namespace orvane::db::testing
