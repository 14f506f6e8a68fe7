#pragma once
// The desktop API: what the platform around the core can do for the user interfaces (open
// addresses and folders, notifications, the status-area icon, storage devices).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_function.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::desktopapi {

// The value names the theme icon "orvane-<value>".
ORVANE_STRING_ENUM_VALUES(TrayIcon, (NORMAL, "normal"), (OFFLINE, "offline"), (SYNCED, "synced"),
                          (SYNCING, "syncing"), (PAUSED, "paused"), (ALERT, "alert"))

// FIXED is also known as MACHINE (its text).
ORVANE_STRING_ENUM_VALUES(StorageType, (FIXED, "MACHINE"), (REMOVABLE, "REMOVABLE"), (USB, "USB"),
                          (NETWORK, "NETWORK"))

// A storage device with mounted file systems.
struct StorageDevice {
    std::string id;
    StorageType type = StorageType::FIXED;
    std::string name;
    int64_t size = 0;
    int64_t free_space = 0;
    std::vector<std::string> mount_points;
    bool operator==(const StorageDevice&) const = default;
};
ORVANE_RECORD(StorageDevice, id, type, name, size, free_space, mount_points)

// A folder offered as a backup source, with what the file system says of it.
struct ProminentFolder {
    std::string path;
    double mtime = 0;     // seconds, truncated to milliseconds
    std::string node_id;  // "<device>/<inode>"
    bool operator==(const ProminentFolder&) const = default;
};
ORVANE_RECORD(ProminentFolder, path, mtime, node_id)

// Desktop edition only (no provider in the headless edition).
inline ApiFunction<void(std::string)> open_url{"desktopapi.open_url"};
inline ApiFunction<void(std::string, bool)> select_file{"desktopapi.select_file"};  // path, force_select
inline ApiFunction<void()> open_trash{"desktopapi.open_trash"};
inline ApiFunction<void(TrayIcon)> set_tray_icon{"desktopapi.set_tray_icon"};
inline ApiFunction<void(std::string)> set_tray_icon_tooltip{"desktopapi.set_tray_icon_tooltip"};

// path, title → the chosen folder, or nothing when the user cancelled.
inline ApiFunction<std::optional<std::string>(std::string, std::string)> choose_dir{"desktopapi.choose_dir"};
inline ApiFunction<void(std::string, bool)> display_notification{"desktopapi.display_notification"};  // message, important

inline ApiFunction<std::string()> get_app_version{"desktopapi.get_app_version"};
inline ApiFunction<std::string()> get_platform_string{"desktopapi.get_platform_string"};
inline ApiFunction<std::string()> get_user_agent_platform{"desktopapi.get_user_agent_platform"};

// include_remote, allow_duplicates.
inline ApiFunction<std::vector<StorageDevice>(bool, bool)> get_storages{"desktopapi.get_storages"};
inline ApiFunction<std::vector<ProminentFolder>(std::vector<std::string>)> get_prominent_folders{
    "desktopapi.get_prominent_folders"};
// storage id, include_remote. No provider.
inline ApiFunction<std::optional<StorageDevice>(std::string, bool)> get_storage{"desktopapi.get_storage"};

}  // namespace orvane::api::desktopapi
