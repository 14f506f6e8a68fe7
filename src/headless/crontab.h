#pragma once
// Start at login for the headless edition: one "@reboot" line in the user's crontab.

#include <optional>
#include <string>

namespace orvane::headless {

inline constexpr const char* STARTUP_MARK = "@reboot orvane-headless start";
inline constexpr const char* STARTUP_LINE = "@reboot orvane-headless start >/dev/null 2>&1";

// The user's table; nothing when it cannot be read. A user without a table has the empty one.
std::optional<std::string> read_crontab();

bool crontab_has_startup();

// The table with the start line added or removed (pure, for the rules alone).
std::string crontab_with_startup(const std::string& table, bool on);

// Rewrites the table only when it could be read: a failed read must never wipe the user's
// other entries. Returns whether the table now says what was asked.
bool set_crontab_startup(bool on);

}  // namespace orvane::headless
