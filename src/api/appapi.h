#pragma once
// The application API: the global pause, the notification badges, quitting and the version.
// The update and window functions have no provider on Linux (no in-app updater, no app window
// outside the dialogs): calls to them wait until the process ends, or until the caller's deadline.

#include <map>
#include <optional>
#include <string>

#include "api/api_function.h"

namespace orvane::api::appapi {

// Badge name → shown. Awaiting the application work's own vocabulary of badge names.
using NotifBadges = std::map<std::string, bool>;

inline ApiFunction<bool()> get_paused{"appapi.get_paused"};
inline ApiFunction<void(bool)> set_paused{"appapi.set_paused"};
// The next pause flag after a change (waits for the change).
inline ApiFunction<bool()> get_paused_update{"appapi.get_paused_update"};
inline ApiFunction<NotifBadges()> get_notif_badges{"appapi.get_notif_badges"};
inline ApiFunction<NotifBadges()> get_notif_badges_updates{"appapi.get_notif_badges_updates"};
inline ApiFunction<void(NotifBadges)> set_notif_badges{"appapi.set_notif_badges"};
inline ApiFunction<void()> quit{"appapi.quit"};
inline ApiFunction<std::string()> get_version{"appapi.get_version"};

// No provider on Linux.
inline ApiFunction<std::optional<std::string>()> get_available_update{"appapi.get_available_update"};
inline ApiFunction<void()> trigger_update_app{"appapi.trigger_update_app"};
inline ApiFunction<void()> show_app_window{"appapi.show_app_window"};
inline ApiFunction<void()> hide_app_window{"appapi.hide_app_window"};
inline ApiFunction<void(std::string)> open_file_with_default_application{
    "appapi.open_file_with_default_application"};
inline ApiFunction<void(std::string)> open_file_preview{"appapi.open_file_preview"};

}  // namespace orvane::api::appapi
