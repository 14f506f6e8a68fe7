#pragma once
// What the desktop edition's `start` does before it runs or detaches: put the configuration
// folder under its proper name, and choose the display server and cursor Qt will use.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cli {

// Earlier versions could leave "~/.config/orvane" beside (or instead of) "~/.config/Orvane".
// Folders holding a user's accounts are never deleted: a folder is removed only when it holds
// nothing but a settings database without accounts, out.txt and log files; anything else is
// renamed aside to "Orvane.bak.6396.<8 hex digits>". Symbolic links are never followed or
// removed. Call it only when no daemon is running (a daemon holds these files open).
// Returns one line per change made, for the log.
std::vector<std::string> repair_config_folder(const std::filesystem::path& config_home);

// The variables the display-server and cursor choices set (name → value), given the current
// environment. `gsettings` reads one key of org.gnome.desktop.interface (empty when it fails).
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
using GSettingsGet = std::function<std::optional<std::string>(const std::string& key)>;
std::map<std::string, std::string> desktop_environment(const std::optional<std::string>& qt_qpa_platform,
                                                       const EnvLookup& env, const GSettingsGet& gsettings);

// The same, read from and applied to this process's environment (gsettings run as a program).
void apply_desktop_environment(const std::optional<std::string>& qt_qpa_platform);

}  // namespace orvane::cli
