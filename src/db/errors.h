#pragma once
// The storage layer's exceptions. Every failure that leaves src/db is a DBError, so a caller can
// catch the layer's failures in one place and still tell a locked or corrupted file apart.

#include <string>
#include <string_view>

#include "utils/errors.h"

namespace orvane::db {

class DBError : public orvane::Error {
public:
    using orvane::Error::Error;
};

// Another process holds the file (also after the busy wait).
class DBLockedError : public DBError {
public:
    explicit DBLockedError(std::string_view db_class);
};

// The file is not a database, or its integrity check failed.
class DBCorruptedError : public DBError {
public:
    explicit DBCorruptedError(std::string_view db_class);
};

// An error reported by SQLite itself, with its extended result code. The message is SQLite's own
// text; the statement is kept apart (it never holds bound values) so logs can show it on demand.
class SqliteError : public DBError {
public:
    SqliteError(int code, const std::string& message, std::string sql = {});
    int code() const { return code_; }              // extended result code
    int primary_code() const { return code_ & 0xff; }
    bool is_constraint() const;                     // SQLITE_CONSTRAINT and its variants
    const std::string& sql() const { return sql_; }

private:
    int code_;
    std::string sql_;
};

}  // namespace orvane::db
