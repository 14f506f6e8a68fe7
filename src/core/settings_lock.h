#pragma once
// The settings database held open with an exclusive lock for the whole run: the lock is what
// refuses a second instance on the same configuration folder.
//
// Interim: only the lock. The settings layer replaces this with the settings database proper
// (its installer, AppSettings and DBLockedError); the refusal stays where it is.

#include <string>

#include "utils/errors.h"

struct sqlite3;

namespace orvane::core {

class SettingsLockedError : public orvane::Error {
public:
    using orvane::Error::Error;
};

class SettingsLock {
public:
    // Opens (creating if needed) and locks the file. Throws SettingsLockedError when another
    // process holds it, orvane::Error for any other failure.
    explicit SettingsLock(const std::string& path);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
    void close();

private:
    sqlite3* db_ = nullptr;
};

}  // namespace orvane::core
