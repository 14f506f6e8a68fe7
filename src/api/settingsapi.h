#pragma once
// The settings API: the vocabulary of the application settings and the abstract AppSettings that
// the settings layer of the core implements. Values cross this interface as JSON, in the form
// they are stored in, so the socket and the pages read and write them without knowing each type.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_function.h"
#include "api/encode.h"
#include "utils/concealed.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::settingsapi {

// The value is the stored key.
ORVANE_STRING_ENUM_VALUES(AppSetting, (RUN_ON_STARTUP, "run_on_startup"),
                          (SHOW_NOTIFICATIONS, "show_notifications"),
                          (ALLOW_ANALYTICS, "allow_analytics"),
                          (ANALYTICS_CLIENT_ID, "analytics_client_id"),
                          (PROXY_CONFIG, "proxy_config"), (ACTIVITY_PREF, "activity_pref"),
                          (APP_WINDOW_SIZE, "app_window_size"),
                          (APP_WINDOW_POSITION, "app_window_position"), (ZOOM, "zoom"),
                          (SKIP_LOCAL_SCAN, "skip_local_scan"),
                          (SHOW_SYMLINK_PROMPTS, "show_symlink_prompts"),
                          (MISSING_FILE_BEHAVIOR, "missing_file_behavior"),
                          (SHOW_MISSING_FILE_BEHAVIOR_NOTIF, "show_missing_file_behavior_notif"),
                          (APP_THEME_COLOR, "app_theme_color"))

ORVANE_STRING_ENUM(AppThemeColor, DARK, LIGHT, SYSTEM)
ORVANE_STRING_ENUM(MissingFileBehavior, UNSYNC, DELETE)
ORVANE_STRING_ENUM(ProxyMode, NONE, SYSTEM, MANUAL)
ORVANE_STRING_ENUM(ProxyType, HTTP, HTTPS, SOCKS4, SOCKS5)

// Stored as a JSON object with these keys; everything but the mode may be empty. The password is
// a secret: its text form is '***'.
struct ProxyConfig {
    ProxyMode mode = ProxyMode::SYSTEM;
    std::optional<ProxyType> type;
    std::optional<std::string> host;
    std::optional<int64_t> port;
    std::optional<std::string> username;
    std::optional<ConcealedStr> password;
    bool operator==(const ProxyConfig&) const = default;
};
ORVANE_RECORD(ProxyConfig, mode, type, host, port, username, password)

// The activity view's filters; the keys are activity types (awaiting the activity feed's
// ActivityType) and account ids.
struct ActivityPref {
    std::map<std::string, bool> filtered_types;
    std::map<std::string, bool> filtered_accounts;
    std::map<std::string, bool> starred_types;
    bool operator==(const ActivityPref&) const = default;
};
ORVANE_RECORD(ActivityPref, filtered_types, filtered_accounts, starred_types)

// Every operation runs on the core loop thread.
class AppSettings {
public:
    virtual ~AppSettings() = default;
    using Callback = std::function<void(const Json& value)>;

    // Every setting with its value, in the order of AppSetting.
    virtual std::vector<std::pair<AppSetting, Json>> get_settings() = 0;
    virtual void save_settings(std::vector<std::pair<AppSetting, Json>> changes) = 0;
    virtual Json get_setting(AppSetting setting) = 0;
    virtual void save_setting(AppSetting setting, Json value) = 0;
    // The setting's only callback (a later bind replaces it), run once at once with the value.
    virtual void bind_setting(AppSetting setting, Callback callback) = 0;
};

// The settings once they are loaded; callers before that wait.
inline ApiFunction<std::shared_ptr<AppSettings>()> get_app_settings{"settingsapi.get_app_settings"};

}  // namespace orvane::api::settingsapi
