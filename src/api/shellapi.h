#pragma once
// The shell API: sync status of paths for the file manager, its context menu and actions, and
// the application's overall status.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_function.h"
#include "async/task.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::shellapi {

ORVANE_STRING_ENUM(Status, UNKNOWN, SYNCED, SYNCING, ERROR)
ORVANE_STRING_ENUM(AppStatus, OFFLINE, SYNCING, SYNCED, PAUSED, ERROR)

struct ContextMenuItem {
    std::string title;
    std::optional<std::string> action;  // none for a separator
    bool operator==(const ContextMenuItem&) const = default;
};
ORVANE_RECORD(ContextMenuItem, title, action)

inline const ContextMenuItem SEPARATOR_ITEM{"separator", std::nullopt};

struct ContextMenu {
    std::string title;
    std::vector<ContextMenuItem> items;
    bool operator==(const ContextMenu&) const = default;
};
ORVANE_RECORD(ContextMenu, title, items)

struct ShellUpdate {
    std::vector<std::string> change_status;  // paths whose status may have changed
    std::vector<std::string> add_base;
    std::vector<std::string> remove_base;
    bool operator==(const ShellUpdate&) const = default;
};
ORVANE_RECORD(ShellUpdate, change_status, add_base, remove_base)

// Every operation runs on the core loop; callers elsewhere hand them to it.
class Shell {
public:
    virtual ~Shell() = default;
    virtual async::Task<std::vector<std::string>> get_base_paths() = 0;
    // Nothing when the path has no menu.
    virtual async::Task<std::optional<ContextMenu>> get_context_menu(std::string path) = 0;
    virtual async::Task<AppStatus> get_app_status() = 0;
    virtual async::Task<Status> get_status(std::string path) = 0;
    virtual async::Task<void> do_action(std::string path, std::string action) = 0;
    // The next update (waits for it).
    virtual async::Task<ShellUpdate> get_update() = 0;
};

inline ApiFunction<std::shared_ptr<Shell>()> get_shell{"shellapi.get_shell"};

}  // namespace orvane::api::shellapi
