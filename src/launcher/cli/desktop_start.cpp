/*
 * Repairs the configuration folder's name and picks the display and cursor variables, both for the
 * desktop start. The repair first clears away folders without a settings database, then a
 * lower-case folder whose database counts zero accounts, then settles which of two remaining
 * folders is kept, and finally renames the lower-case one if the proper name is free. Each step
 * relies on the folders the earlier ones left, so their order matters. The environment half is a
 * function over lookups passed in, with a thin wrapper that feeds it the real environment and
 * writes the result back.
 */
#include "launcher/cli/desktop_start.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <set>

#include <fmt/format.h>

#include "headless/process.h"

namespace orvane::cli {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself, so a symbolic link to a directory gives false and the repair leaves
// it alone. An unreadable or missing path gives false too.
bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// A dangling link counts as existing here, which keeps the renames below from landing on a name
// that is already taken by one.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool has_settings(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(folder / "settings.db", ec));
}

// What the program itself writes there and a folder may lose without losing anything of the
// user's: the log database, out.txt, and (when asked) a settings database known to hold no account.
bool only_disposable(const fs::path& folder, bool settings_too) {
    static const std::set<std::string> LOGS = {"out.txt", "logs.db", "logs.db-wal", "logs.db-shm",
                                               "logs.db-journal"};
    static const std::set<std::string> SETTINGS = {"settings.db", "settings.db-wal", "settings.db-shm",
                                                   "settings.db-journal"};
    std::error_code ec;
    // An error while opening or advancing ends the loop, and the final return then answers false:
    // a folder that cannot be listed completely is never judged disposable.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        std::error_code type_ec;
        // is_regular_file follows links, so a link to a plain file would pass it; the second test
        // catches that. Subfolders also make the folder worth keeping.
        if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) return false;
        std::string name = entry.path().filename().string();
        if (LOGS.count(name)) continue;
        if (settings_too && SETTINGS.count(name)) continue;
        return false;
    }
    return !ec;
}

// Zero-padded to a fixed width, so a draw of 255 gives "000000ff".
std::string random_hex8() {
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> dist;
    return fmt::format("{:08x}", dist(device));
}

// Draws new suffixes until the name is unused, then renames within config_home. The rename has no
// error code argument, so a failure throws and the change is not recorded.
void set_aside(const fs::path& folder, const fs::path& config_home, std::vector<std::string>& changes) {
    fs::path aside;
    do {
        aside = config_home / ("Orvane.bak.6396." + random_hex8());
    } while (exists_no_follow(aside));
    fs::rename(folder, aside);
    changes.push_back(fmt::format("Renamed {} to {}", folder.string(), aside.string()));
}

void remove_or_set_aside(const fs::path& folder, bool settings_too, const fs::path& config_home,
                         std::vector<std::string>& changes) {
    if (only_disposable(folder, settings_too)) {
        fs::remove_all(folder);  // a real folder: links inside are removed, never followed
        changes.push_back(fmt::format("Removed {}", folder.string()));
    } else {
        set_aside(folder, config_home, changes);
    }
}

// Counts the accounts of a settings database without writing to it; nullopt when it cannot be
// read (not a database, no accounts table).
std::optional<std::int64_t> count_accounts(const fs::path& db_path) {
    sqlite3* db = nullptr;
    std::optional<std::int64_t> count;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Waits up to two seconds for a lock held by another connection before the query gives up
        // and the count stays nullopt.
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM accounts", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    // Reached after a failed open as well, because SQLite may hand out a handle even then; closing
    // a null one does nothing.
    sqlite3_close_v2(db);
    return count;
}

// Uses lstat and falls back to 0, the oldest possible time in practice, so a folder whose database
// cannot be examined loses the comparison to one with a real time.
double access_time(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return 0;
    return static_cast<double>(st.st_atim.tv_sec) + static_cast<double>(st.st_atim.tv_nsec) / 1e9;
}

std::string trimmed(std::string text) {
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    return text;
}

// Goes through unsigned char because the C conversion functions are undefined for negative values
// other than EOF, which plain char can hold for non-ASCII bytes.
std::string case_of(std::string text, int (*convert)(int)) {
    for (auto& c : text) c = static_cast<char>(convert(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::vector<std::string> repair_config_folder(const fs::path& config_home) {
    std::vector<std::string> changes;
    const fs::path proper = config_home / "Orvane";
    const fs::path lower = config_home / "orvane";
    std::error_code ec;
    // On a case-insensitive file system both names are one folder: nothing to repair.
    if (exists_no_follow(proper) && exists_no_follow(lower) && fs::equivalent(proper, lower, ec)) return changes;

    // After this pass a real folder under either name has a regular settings.db, which the steps
    // below depend on.
    for (const auto& folder : {proper, lower})
        if (is_real_dir(folder) && !has_settings(folder)) remove_or_set_aside(folder, false, config_home, changes);

    if (is_real_dir(lower)) {
        const fs::path db_path = lower / "settings.db";
        struct stat before {};
        // The times must be read before count_accounts opens the database, since reading may move
        // the access time.
        const bool had_file = ::lstat(db_path.c_str(), &before) == 0;
        auto count = had_file ? count_accounts(db_path) : std::nullopt;
        // Looking must not count as a use: the access times decide which folder wins below.
        if (had_file && fs::exists(fs::symlink_status(db_path, ec))) {
            // utimensat sets both times at once, so the modification time is handed back along
            // with the access time.
            struct timespec times[2] = {before.st_atim, before.st_mtim};
            ::utimensat(AT_FDCWD, db_path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        // Only a count that succeeded and is zero allows removal; nullopt means the database could
        // not be read, and the folder is kept for the comparison below.
        if (count && *count == 0) remove_or_set_aside(lower, true, config_home, changes);
    }

    if (is_real_dir(proper) && is_real_dir(lower)) {
        // The more recently read database wins. On a tie the lower-case folder is kept: the proper
        // one moves aside and the rename below gives its name to the other.
        if (access_time(proper / "settings.db") > access_time(lower / "settings.db"))
            set_aside(lower, config_home, changes);
        else
            set_aside(proper, config_home, changes);
    }

    // A link or plain file under the proper name also blocks the rename, so nothing there is
    // replaced.
    if (is_real_dir(lower) && !exists_no_follow(proper)) {
        fs::rename(lower, proper);
        changes.push_back(fmt::format("Renamed {} to {}", lower.string(), proper.string()));
    }
    return changes;
}

std::map<std::string, std::string> desktop_environment(const std::optional<std::string>& qt_qpa_platform,
                                                       const EnvLookup& env, const GSettingsGet& gsettings) {
    std::map<std::string, std::string> out;
    const auto qpa = env("QT_QPA_PLATFORM");
    const std::string desktop = env("XDG_CURRENT_DESKTOP").value_or("");
    // First match wins: an explicit choice overrides everything, then the COSMIC case, which also
    // replaces a preset "wayland;xcb", then Wayland when the session says so and names a display.
    // Otherwise the variable is left out of the result.
    if (qt_qpa_platform) {
        out["QT_QPA_PLATFORM"] = *qt_qpa_platform;
    } else if ((!qpa || *qpa == "wayland;xcb") && case_of(desktop, ::tolower) == "cosmic") {
        out["QT_QPA_PLATFORM"] = "xcb";
    } else if (!qpa && env("XDG_SESSION_TYPE").value_or("") == "wayland" &&
               !env("WAYLAND_DISPLAY").value_or("").empty()) {
        out["QT_QPA_PLATFORM"] = "wayland";
    }

    // A substring test, because the variable can list several names, as in "ubuntu:GNOME". The
    // COSMIC test above wants the whole value to match.
    if (case_of(desktop, ::toupper).find("GNOME") != std::string::npos) {
        auto read = [&](const std::string& key) -> std::optional<std::string> {
            auto value = gsettings(key);
            if (!value) return std::nullopt;
            std::string text = trimmed(*value);
            // gsettings prints strings in single quotes, so 'Adwaita' becomes Adwaita; numbers
            // come without quotes and pass through.
            if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
            if (text.empty()) return std::nullopt;
            return text;
        };
        if (!env("XCURSOR_THEME"))
            if (auto theme = read("cursor-theme")) out["XCURSOR_THEME"] = *theme;
        if (!env("XCURSOR_SIZE"))
            if (auto size = read("cursor-size")) {
                // A whole number, or nothing: Qt would misread anything else.
                if (std::all_of(size->begin(), size->end(), [](unsigned char c) { return std::isdigit(c); }) &&
                    size->size() < 6)
                    out["XCURSOR_SIZE"] = std::to_string(std::stoi(*size));
            }
    }
    return out;
}

void apply_desktop_environment(const std::optional<std::string>& qt_qpa_platform) {
    auto env = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    auto gsettings = [](const std::string& key) -> std::optional<std::string> {
        if (!headless::find_on_path("gsettings")) return std::nullopt;
        auto result = headless::run_program({"gsettings", "get", "org.gnome.desktop.interface", key});
        if (result.exit_code != 0) return std::nullopt;
        return result.out;
    };
    // The last argument overwrites existing values, which is needed where a preset QT_QPA_PLATFORM
    // is being replaced.
    for (const auto& [name, value] : desktop_environment(qt_qpa_platform, env, gsettings))
        ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace orvane::cli
