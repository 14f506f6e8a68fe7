#pragma once
// The store over one settings file: accounts (oldest first), the global pause flag and the
// key-value settings. Every call may come from any thread: the connection is shared and each
// call holds its lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/cloud/account.h"

namespace orvane::core {

class SettingsDB;

class Settings {
public:
    using Json = nlohmann::ordered_json;

    // Our own file: created with mode 0600 when missing (it holds refresh tokens and the proxy
    // password), installed or migrated, then held open with its exclusive lock until close.
    // Throws db::DBLockedError when another process holds it.
    explicit Settings(const std::string& path);
    // Another user's file, for diagnosis: opened read-only as a snapshot, never created, locked
    // or migrated, so the owner's program finds it exactly as it left it. Writes throw DBError.
    static std::unique_ptr<Settings> open_for_diagnosis(const std::string& path);

    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const std::string& path() const { return path_; }
    bool read_only() const;
    void close();  // repeatable; later calls throw DBError

    // Writes every field: updates the row with the account's id, or inserts one.
    void add_account(const cloud::Account& account);
    std::vector<cloud::Account> get_accounts();  // oldest added_at first
    std::optional<cloud::Account> get_account(const std::string& id);
    void remove_account(const std::string& id);

    bool get_paused();
    void set_paused(bool paused);

    // The stored value; nothing when the key is missing or holds null.
    std::optional<Json> get_setting(std::string_view key);
    Json get_setting(std::string_view key, Json default_value);
    void save_setting(std::string_view key, const Json& value);

private:
    class ReadOnlyFile;
    struct DiagnosisTag {};
    Settings(DiagnosisTag, const std::string& path);
    void check_writable() const;

    std::string path_;
    std::unique_ptr<SettingsDB> db_;
    std::unique_ptr<ReadOnlyFile> snapshot_;
};

// added_at as the file stores it: "YYYY-MM-DD HH:MM:SS" in UTC, whole seconds.
std::string format_added_at(double seconds);
// Also accepts a "T" separator, a fraction and plain numbers (seconds since the epoch).
std::optional<double> parse_added_at(std::string_view text);

}  // namespace orvane::core
