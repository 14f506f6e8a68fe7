#pragma once
// "settings.db": the per-user state that is not per account — the accounts, the global pause
// flag and the application settings. Other tools and diagnosis mode read this file, so its layout
// is a format: columns keep their names and declared types.

#include <string>

#include "db/db.h"

namespace orvane::core {

class SettingsDB : public db::SqliteDB {
public:
    static inline const db::BasicTable accounts{
        "accounts",
        {"id TEXT NOT NULL PRIMARY KEY", "cloud TEXT NOT NULL", "email TEXT NOT NULL",
         "name TEXT NOT NULL", "photo_url TEXT", "read_only BOOLEAN NOT NULL DEFAULT 0",
         "extras JSON NOT NULL", "added_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP"}};
    static inline const db::KeyValueTable settings{"settings"};
    static inline const db::DBClass CLASS{"SettingsDB", 2, {&accounts, &settings}};

    explicit SettingsDB(std::string path, db::Options options = {})
        : SqliteDB(CLASS, std::move(path), options) {}
};

class SettingsDBInstaller : public db::Installer<SettingsDB> {
public:
    explicit SettingsDBInstaller(std::string path) : Installer(std::move(path)) {}

    // Both versions hold the same two tables.
    db::Schema get_schema(int version) const override;

protected:
    int min_schema_version() const override { return 1; }
    db::Migrations migrations() override;
};

}  // namespace orvane::core
