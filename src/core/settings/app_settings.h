#pragma once
// The typed application settings over the settings store: every key with its default, the check
// that turns a caller's value into the stored form, and one change callback per setting.
//
//   auto settings = std::make_shared<AppSettings>(app_platform, store);
//   settings->bind_setting(AppSetting::ZOOM, [](const Json& zoom) { ... });  // runs once now
//   settings->save_setting(AppSetting::ZOOM, 1.25);   // stored; the callback gets the read-back
//   auto proxy = settings->get<ProxyConfig>(AppSetting::PROXY_CONFIG);

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/settingsapi.h"
#include "utils/concealed.h"
#include "utils/errors.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::core {

class AppPlatform;
class Settings;

// The vocabulary is the settings API's: the socket, the pages and this layer share one set of
// names and records.
using api::settingsapi::ActivityPref;
using api::settingsapi::AppSetting;
using api::settingsapi::AppThemeColor;
using api::settingsapi::MissingFileBehavior;
using api::settingsapi::ProxyConfig;
using api::settingsapi::ProxyMode;
using api::settingsapi::ProxyType;

// A value a setting cannot hold, or a change the platform could not make. The message names the
// setting and what it takes, never the value (it may be a password).
class SettingError : public orvane::Error {
public:
    using orvane::Error::Error;
};

class AppSettings : public api::settingsapi::AppSettings, public std::enable_shared_from_this<AppSettings> {
public:
    using Json = nlohmann::ordered_json;
    using Callback = std::function<void(const Json&)>;

    AppSettings(std::shared_ptr<AppPlatform> platform, std::shared_ptr<Settings> settings);

    static Json default_value(AppSetting setting);

    // Every setting in declaration order, keyed by its text.
    Json all_settings();
    std::vector<std::pair<AppSetting, Json>> get_settings() override;
    // Saves each entry in order; stops at the first value refused.
    void save_settings(std::vector<std::pair<AppSetting, Json>> changes) override;

    // RUN_ON_STARTUP asks the platform; the others read the stored value, or the default when
    // nothing is stored or what is stored is unusable (kept in the file, logged).
    Json get_setting(AppSetting setting) override;
    template <class T>
    T get(AppSetting setting) {
        return get_setting(setting).get<T>();
    }
    // Throws SettingError for a value of the wrong shape, leaving the stored one. RUN_ON_STARTUP
    // goes to the platform only (SettingError when it could not be changed); the others are
    // stored, and the bound callback, if any, is scheduled on the core loop with the value read
    // back.
    void save_setting(AppSetting setting, Json value) override;

    // The setting's only callback from now on; scheduled on the core loop at once with the
    // current value. Callbacks always run on the core loop.
    void bind_setting(AppSetting setting, Callback callback) override;

    const std::shared_ptr<Settings>& store() const { return settings_; }

private:
    using SharedCallback = std::shared_ptr<const Callback>;
    void schedule(AppSetting setting, Json value);

    std::shared_ptr<AppPlatform> platform_;
    std::shared_ptr<Settings> settings_;
    // save_setting may run on a worker thread (the settings API's plain functions do).
    std::mutex mutex_;
    std::map<AppSetting, SharedCallback> callbacks_;
};

// The value in the form the file stores and callbacks receive; SettingError when it does not
// fit the setting. Null stands for "nothing stored" and is accepted for every setting.
nlohmann::ordered_json normalize_setting(AppSetting setting, const nlohmann::ordered_json& value);

}  // namespace orvane::core
