/*
 * Sits between callers that hand in loose JSON and a key-value store. A write goes through
 * normalize_setting, then into the store, and the value read back travels through schedule to the
 * bound callback; a read passes the same check and falls back to default_value. RUN_ON_STARTUP
 * leaves that path in both directions, because the platform holds it. The mutex guards the
 * callback map alone and is released before the store is read or schedule is called, since
 * schedule takes it again.
 */
#include "core/settings/app_settings.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "async/coreloop.h"
#include "core/platform.h"
#include "core/settings/settings.h"
#include "utils/log.h"

namespace orvane::core {

namespace {

using Json = nlohmann::ordered_json;

// Being noreturn lets a check end a branch here, and lets normalize_setting finish on it without a
// return value.
[[noreturn]] void refuse(AppSetting setting, std::string_view what) {
    throw SettingError(fmt::format("Invalid value for the setting {}: {}", to_text(setting), what));
}

void expect_bool(AppSetting setting, const Json& value) {
    if (!value.is_boolean()) refuse(setting, "expected true or false");
}

// The value must be a string that try_from_text accepts for E, and it is handed back as that
// string, not as the enum. The refusal lists the texts of enum_members, so a new member appears in
// the message by itself.
template <StringEnum E>
Json checked_member(AppSetting setting, const Json& value) {
    if (!value.is_string() || !try_from_text<E>(value.get<std::string>())) {
        std::string names;
        for (const auto& [member, text] : enum_members<E>()) names += (names.empty() ? "" : ", ") + std::string(text);
        refuse(setting, fmt::format("expected one of {}", names));
    }
    return value;
}

Json checked_pair(AppSetting setting, const Json& value, bool non_negative) {
    // The size test comes first so that value[i] is reached only on an array of two. [800, 600]
    // passes either way, [-5, 10] only when non_negative is off, and [800.5, 600] never, as a
    // float is not an integer.
    bool ok = value.is_array() && value.size() == 2;
    for (std::size_t i = 0; ok && i < 2; ++i)
        ok = value[i].is_number_integer() && (!non_negative || value[i].get<std::int64_t>() >= 0);
    if (!ok) refuse(setting, non_negative ? "expected [width, height], two whole numbers of at least 0"
                                          : "expected [x, y], two whole numbers");
    return value;
}

// A host name or address as it may stand between "scheme://" and ":port".
bool plain_host(const std::string& host) {
    if (host.empty()) return false;
    // Unsigned, because with a signed char the bytes above 0x7f would be negative and fail the c
    // <= ' ' test. A colon is let through, so a bare IPv6 address such as ::1 passes.
    for (unsigned char c : host)
        if (c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == 0x7f) return false;
    return true;
}

Json checked_proxy(const Json& value) {
    constexpr AppSetting setting = AppSetting::PROXY_CONFIG;
    if (!value.is_object()) refuse(setting, "expected an object with a mode");
    ProxyConfig config;
    // Both kinds of conversion failure become SettingError, the one type get_setting catches when
    // it falls back to the default.
    try {
        config = value.get<ProxyConfig>();
    } catch (const nlohmann::json::exception& e) {
        refuse(setting, e.what());
    } catch (const std::invalid_argument& e) {
        refuse(setting, e.what());
    }
    // Port range and host form are checked in every mode, so port 70000 is refused even for a
    // proxy that is switched off. Only a manual proxy must have the fields, and there an empty
    // host counts as missing.
    if (config.port && (*config.port < 1 || *config.port > 65535)) refuse(setting, "the port must be from 1 to 65535");
    if (config.host && !config.host->empty() && !plain_host(*config.host))
        refuse(setting, "the host must be a host name or an address, without a scheme, path or user");
    if (config.mode == ProxyMode::MANUAL) {
        if (!config.type) refuse(setting, "a manual proxy needs a type");
        if (!config.host || config.host->empty()) refuse(setting, "a manual proxy needs a host");
        if (!config.port) refuse(setting, "a manual proxy needs a port");
    }
    // Serialized from the parsed record, so what gets stored has the shape ProxyConfig writes, not
    // the caller's own object.
    return Json(config);
}

Json checked_bool_map(AppSetting setting, const Json& value, const char* key) {
    if (value.is_null()) return Json::object();
    bool ok = value.is_object();
    if (ok)
        for (const auto& item : value) ok = ok && item.is_boolean();
    if (!ok) refuse(setting, fmt::format("{} must map names to true or false", key));
    return value;
}

Json checked_activity_pref(const Json& value) {
    constexpr AppSetting setting = AppSetting::ACTIVITY_PREF;
    if (!value.is_object()) refuse(setting, "expected an object");
    // Rebuilt from the three known keys, so others are dropped and absent ones are filled in:
    // {"starred_types": {"a": true}} comes out with filtered_types and filtered_accounts as {}.
    // The Json() passed for an absent key is null, which checked_bool_map turns into the empty
    // object.
    Json out = Json::object();
    for (const char* key : {"filtered_types", "filtered_accounts", "starred_types"}) {
        auto it = value.find(key);
        out[key] = checked_bool_map(setting, it == value.end() ? Json() : *it, key);
    }
    return out;
}

}  // namespace

Json normalize_setting(AppSetting setting, const Json& value) {
    // A stored null makes get_setting answer with the default, so saving null resets a setting.
    // The startup switch has no such state: save_setting needs a real boolean to give the
    // platform.
    if (value.is_null()) {
        if (setting == AppSetting::RUN_ON_STARTUP) refuse(setting, "expected true or false");
        return value;
    }
    switch (setting) {
        case AppSetting::RUN_ON_STARTUP:
        case AppSetting::SHOW_NOTIFICATIONS:
        case AppSetting::ALLOW_ANALYTICS:
        case AppSetting::SKIP_LOCAL_SCAN:
        case AppSetting::SHOW_SYMLINK_PROMPTS:
        case AppSetting::SHOW_MISSING_FILE_BEHAVIOR_NOTIF: expect_bool(setting, value); return value;
        case AppSetting::ANALYTICS_CLIENT_ID:
            if (!value.is_string()) refuse(setting, "expected a text");
            return value;
        case AppSetting::PROXY_CONFIG: return checked_proxy(value);
        case AppSetting::ACTIVITY_PREF: return checked_activity_pref(value);
        case AppSetting::APP_WINDOW_SIZE: return checked_pair(setting, value, true);
        case AppSetting::APP_WINDOW_POSITION: return checked_pair(setting, value, false);
        case AppSetting::ZOOM:
            // The finite test is needed beside the comparison, since NaN <= 0 is false and would
            // slip through.
            if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() <= 0)
                refuse(setting, "expected a number above 0");
            return value;
        case AppSetting::MISSING_FILE_BEHAVIOR: return checked_member<MissingFileBehavior>(setting, value);
        case AppSetting::APP_THEME_COLOR: return checked_member<AppThemeColor>(setting, value);
    }
    refuse(setting, "unknown setting");
}

// These values are returned without passing normalize_setting, so a new default must already be in
// the stored form. Null means there is no default, and callers of get_setting must expect it for
// the client id, window size and window position.
Json AppSettings::default_value(AppSetting setting) {
    switch (setting) {
        case AppSetting::RUN_ON_STARTUP: return false;  // never used: the platform answers
        case AppSetting::SHOW_NOTIFICATIONS:
        case AppSetting::ALLOW_ANALYTICS:
        case AppSetting::SHOW_SYMLINK_PROMPTS:
        case AppSetting::SHOW_MISSING_FILE_BEHAVIOR_NOTIF: return true;
        case AppSetting::SKIP_LOCAL_SCAN: return false;
        case AppSetting::PROXY_CONFIG: return Json(ProxyConfig{});
        case AppSetting::ACTIVITY_PREF: return Json(ActivityPref{});
        case AppSetting::ZOOM: return 1;
        case AppSetting::MISSING_FILE_BEHAVIOR: return to_text(MissingFileBehavior::DELETE);
        case AppSetting::APP_THEME_COLOR: return to_text(AppThemeColor::LIGHT);
        case AppSetting::ANALYTICS_CLIENT_ID:
        case AppSetting::APP_WINDOW_SIZE:
        case AppSetting::APP_WINDOW_POSITION: return nullptr;
    }
    return nullptr;
}

AppSettings::AppSettings(std::shared_ptr<AppPlatform> platform, std::shared_ptr<Settings> settings)
    : platform_(std::move(platform)), settings_(std::move(settings)) {
    if (!platform_ || !settings_) throw std::invalid_argument("AppSettings needs the application platform and a store");
}

Json AppSettings::all_settings() {
    Json out = Json::object();
    for (const auto& [setting, key] : enum_members<AppSetting>()) out[std::string(key)] = get_setting(setting);
    return out;
}

std::vector<std::pair<AppSetting, Json>> AppSettings::get_settings() {
    std::vector<std::pair<AppSetting, Json>> out;
    for (const auto& [setting, key] : enum_members<AppSetting>()) out.emplace_back(setting, get_setting(setting));
    return out;
}

void AppSettings::save_settings(std::vector<std::pair<AppSetting, Json>> changes) {
    // Entries before a refused one stay saved: a zoom of 2 followed by a window size of [1] stores
    // the zoom and then throws.
    for (const auto& [setting, value] : changes) save_setting(setting, value);
}

Json AppSettings::get_setting(AppSetting setting) {
    if (setting == AppSetting::RUN_ON_STARTUP) return platform_->get_startup_setting();
    auto stored = settings_->get_setting(to_text(setting));
    if (!stored) return default_value(setting);
    try {
        // Stored values are checked again on every read, because the file may hold something this
        // class did not write. A stored zoom of -1 is refused here and read as 1.
        Json value = normalize_setting(setting, *stored);
        return value.is_null() ? default_value(setting) : value;
    } catch (const SettingError& e) {
        // The stored value stays in the file for whoever wants to look at it; the program runs on
        // the default until a good value is saved.
        log::warning("Using the default of {}: the stored value is unusable ({})", to_text(setting), e.what());
        return default_value(setting);
    }
}

void AppSettings::save_setting(AppSetting setting, Json value) {
    // Runs before anything is changed, so a refused value leaves store, platform and callback
    // untouched.
    Json normalized = normalize_setting(setting, value);
    if (setting == AppSetting::RUN_ON_STARTUP) {
        bool on = normalized.get<bool>();
        if (!platform_->set_startup_setting(on))
            throw SettingError(fmt::format("Could not turn {} starting at login", on ? "on" : "off"));
        // Leaves before the store and the callback: a callback bound to this setting runs once at
        // binding and not after a save.
        return;
    }
    settings_->save_setting(to_text(setting), normalized);
    // The flag carries the answer out of the locked block, so the store is read back only when
    // somebody listens and without holding the mutex.
    bool bound = false;
    {
        std::lock_guard lock(mutex_);
        bound = callbacks_.contains(setting);
    }
    if (bound) schedule(setting, get_setting(setting));
}

void AppSettings::bind_setting(AppSetting setting, Callback callback) {
    {
        std::lock_guard lock(mutex_);
        // Replaces an earlier callback, but a job already queued shares ownership of the old one
        // and will still run it.
        callbacks_[setting] = std::make_shared<const Callback>(std::move(callback));
    }
    schedule(setting, get_setting(setting));
}

void AppSettings::schedule(AppSetting setting, Json value) {
    SharedCallback callback;
    {
        std::lock_guard lock(mutex_);
        auto it = callbacks_.find(setting);
        // Looked up afresh under the lock, and without a callback there is nothing to do.
        if (it == callbacks_.end()) return;
        callback = it->second;
    }
    // The job owns its callback and its value, so later saves do not alter it; two quick saves
    // give two calls, each with its own value. An exception is logged here so that it does not
    // reach the loop.
    auto job = [callback, setting, value = std::move(value)] {
        try {
            (*callback)(value);
        } catch (const std::exception&) {
            log::error_exc(std::current_exception(), "While applying the setting {}", to_text(setting));
        }
    };
    try {
        // call_soon serves a caller already on the core loop, post one on another thread. Either
        // way the callback runs later, not inside save_setting or bind_setting.
        if (async::is_inside()) async::call_soon(std::move(job));
        else async::post(std::move(job));
    } catch (const async::LoopNotRunning&) {
        log::debug("The setting {} changed while the core loop is not running", to_text(setting));
    }
}

}  // namespace orvane::core
