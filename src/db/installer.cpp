/*
 * Brings an open database file to the schema version its class declares: an empty file gets the
 * whole schema at once, an older one goes through its migration steps inside a single transaction,
 * and a file at or above that version is left as it is.
 */
#include "db/installer.h"

#include <fmt/format.h>

#include "utils/log.h"

namespace orvane::db::detail {

bool is_applicable(SqliteDB& db, int min_schema_version) {
    return db.is_empty() || db.get_user_version() >= min_schema_version;
}

void install(SqliteDB& db, Migrations migrations) {
    auto name = db.class_name();
    int target = db.schema_version();
    if (db.is_empty()) {
        db.init_schema(target);
        return;
    }
    int version = db.get_user_version();
    if (version == target) return;
    if (version > target) {
        log::warning("{}: App's DB version is lower than the user's DB version.", name);
        return;
    }
    log::debug("{}: Migrating from version {} to {}...", name, version, target);
    db.execute("PRAGMA foreign_keys = OFF");
    bool migrated = false;
    try {
        db.exec_transaction([&] {
            while (version < target) {
                auto step = migrations.find(version);
                if (step == migrations.end())
                    throw DBError(fmt::format("{}: no migration from version {}.", name, version));
                int reached = step->second();
                // A step that does not move forward would be looked up and run again without end.
                if (reached <= version)
                    throw DBError(fmt::format("{}: the migration from version {} reached version {}.",
                                              name, version, reached));
                db.set_user_version(reached);
                version = reached;
                migrated = true;
            }
        });
    } catch (...) {
        db.execute("PRAGMA foreign_keys = ON");
        throw;
    }
    // VACUUM cannot run inside a transaction either.
    if (migrated) db.vacuum();
    db.execute("PRAGMA foreign_keys = ON");
    log::debug("{}: Finished migrating.", name);
}

}  // namespace orvane::db::detail
