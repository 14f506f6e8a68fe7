#pragma once
// The installer: a database class plus the steps that create it from its declared schema or
// migrate an older file to the current version, one `_from_<n>` step at a time.
//
//   class SettingsInstaller : public db::Installer<SettingsDB> {
//   public:
//       using Installer::Installer;
//   protected:
//       Migrations migrations() override {
//           return {{1, [this] { return _from_1(); }}, {2, [this] { return _from_2(); }}};
//       }
//   private:
//       int _from_1() { execute("ALTER TABLE accounts ADD COLUMN read_only BOOLEAN NOT NULL DEFAULT 0"); return 2; }
//       int _from_2() { ...; return 3; }
//   };
//
//   { SettingsInstaller installer(path); installer.install(); }   // closed before the real one opens
//   SettingsDB db(path, {.allow_other_threads = true});

#include <functional>
#include <map>
#include <string>

#include "db/sqlite_db.h"

namespace orvane::db {

// version -> the step that migrates a file of that version; it returns the version it reached.
using Migrations = std::map<int, std::function<int()>>;

namespace detail {
void install(SqliteDB& db, Migrations migrations);
bool is_applicable(SqliteDB& db, int min_schema_version);
}  // namespace detail

template <class DB>
class Installer : public DB {
public:
    using DB::DB;

    // Creates the schema on an empty file, migrates an older one, and leaves a newer one alone
    // (with a warning). A failed migration leaves the file exactly as it was.
    void install() { detail::install(*this, migrations()); }
    // The file is empty or its version is at least min_schema_version().
    bool is_applicable() { return detail::is_applicable(*this, min_schema_version()); }

protected:
    virtual int min_schema_version() const { return 0; }
    virtual Migrations migrations() { return {}; }
};

}  // namespace orvane::db
