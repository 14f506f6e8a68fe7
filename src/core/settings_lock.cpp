#include "core/settings_lock.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace orvane::core {

SettingsLock::SettingsLock(const std::string& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    auto fail = [&](int code) {
        std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        close();
        if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
            throw SettingsLockedError(fmt::format("{} is locked by another process", path));
        throw orvane::Error(fmt::format("Cannot open {}: {}", path, text));
    };
    if (rc != SQLITE_OK) fail(rc);
    sqlite3_extended_result_codes(db_, 1);
    // In exclusive locking mode the connection keeps every lock it takes until it closes;
    // BEGIN EXCLUSIVE takes the write lock at once, so a second instance fails here.
    rc = sqlite3_exec(db_, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;", nullptr,
                      nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
}

SettingsLock::~SettingsLock() { close(); }

void SettingsLock::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

}  // namespace orvane::core
