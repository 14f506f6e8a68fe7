/*
 * Builds the exception messages; the locked and corrupted errors carry the database class name
 * instead of SQLite's text.
 */
#include "db/errors.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace orvane::db {

DBLockedError::DBLockedError(std::string_view db_class)
    : DBError(fmt::format("The database file is currently locked ({}).", db_class)) {}

DBCorruptedError::DBCorruptedError(std::string_view db_class)
    : DBError(fmt::format("The database file is corrupted or unusable ({}).", db_class)) {}

SqliteError::SqliteError(int code, const std::string& message, std::string sql)
    : DBError(message), code_(code), sql_(std::move(sql)) {}

// Tests only the low byte, so SQLITE_CONSTRAINT_UNIQUE (2067 = 8 * 256 + 19) counts too.
bool SqliteError::is_constraint() const { return primary_code() == SQLITE_CONSTRAINT; }

}  // namespace orvane::db
