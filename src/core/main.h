#pragma once
// The main object: one object built in layers, each adding one concern, initialised and halted
// on the core loop in a fixed order. The chain is BaseMain ← SettingsMain ← LogsMain ← HTTPMain ←
// SyncMain ← CoreMain, so every layer's _init runs the lower layers' first and then its own.

#include <memory>
#include <optional>
#include <string>

#include "api/accountsapi.h"
#include "async/task.h"
#include "core/environment.h"
#include "core/platform.h"
#include "utils/concealed.h"

namespace orvane::net {
class CurlHTTPClient;
}

namespace orvane::core {

class AppSettings;
class CoreSyncerSystem;
class Settings;
class SettingsProxySource;

struct Platforms {
    std::shared_ptr<AppPlatform> app;
    std::shared_ptr<EnvPlatform> env;
    std::shared_ptr<UIPlatform> ui;
};

// How long every caller of halt waits at most.
inline constexpr double HALT_TIMEOUT_SECONDS = 10.0;

class BaseMain : public std::enable_shared_from_this<BaseMain> {
public:
    explicit BaseMain(Environment env);
    virtual ~BaseMain();
    BaseMain(const BaseMain&) = delete;
    BaseMain& operator=(const BaseMain&) = delete;

    // Loop thread; from another thread: async::run(main->init()).
    async::Task<void> init();
    // The first call starts the one halt; every call waits for it at most 10 s. Never throws:
    // failures and the time limit are logged ("While halting Main").
    async::Task<void> halt();

    const Environment env;

protected:
    // Starts the layers' background tasks (settings loading, syncer-system boot). Called by init
    // rather than by the constructors: a task must never outlive a half-built object.
    virtual void _start() {}
    virtual async::Task<void> _init();
    virtual async::Task<void> _halt();

private:
    std::optional<async::TaskRef> halt_task_;
};

class SettingsMain : public BaseMain {
public:
    SettingsMain(Environment env, Platforms platforms);
    ~SettingsMain() override;

    const Platforms platforms;
    std::string app_name;
    std::string app_profile_name;  // "Orvane", "Orvane-dev", or "orvane-diag-<4 letters>"
    std::string app_data_path;     // the configuration folder, mode 0700
    // This run's choice: the stored setting, overridden by --skip-local-scan (and --reset).
    bool skip_local_scan = false;
    // Diagnosis mode: another user's settings database, read-only, never locked or migrated.
    std::string diagnosis_settings_path;

    // Set once the settings are loaded (init has passed this layer); null before.
    std::shared_ptr<Settings> settings;
    std::shared_ptr<AppSettings> app_settings;
    // Diagnosis mode only: the other user's store, whose first account the syncer system takes.
    std::shared_ptr<Settings> diagnosis_settings;

    // The settings API's get_app_settings: the loaded settings, null before loading ended.
    std::shared_ptr<AppSettings> get_app_settings() const { return app_settings; }

protected:
    void _start() override;
    async::Task<void> _init() override;
    async::Task<void> _halt() override;
    // Returns once the settings are loaded (or fails as their loading did).
    async::Task<void> settings_loaded();

private:
    async::Task<void> load_settings();
    async::Task<void> turn_on_start_at_login();
    std::optional<async::Task<void>> settings_task_;
};

class LogsMain : public SettingsMain {
public:
    LogsMain(Environment env, Platforms platforms);
};

class HTTPMain : public LogsMain {
public:
    HTTPMain(Environment env, Platforms platforms);
    ~HTTPMain() override;

    // One proxy source feeds all three clients, so a proxy change reaches every request.
    std::shared_ptr<SettingsProxySource> proxy_source;
    std::shared_ptr<net::CurlHTTPClient> http_client;           // at most 8 connections
    std::shared_ptr<net::CurlHTTPClient> http_client_for_data;  // at most 8 connections
    std::shared_ptr<net::CurlHTTPClient> http_client_for_user;  // the client's default limits
    std::string host;

protected:
    async::Task<void> _init() override;
    async::Task<void> _halt() override;
};

class SyncMain : public HTTPMain {
public:
    SyncMain(Environment env, Platforms platforms);
    ~SyncMain() override;
    bool is_headless = false;
    // Set once syncing has started; null before.
    std::shared_ptr<CoreSyncerSystem> system;

    // Refresh backup storages and re-check every account's base folder (mount changes).
    async::Task<void> check_base_paths();

    // Logs in (with the pasted code, else in the browser) and starts the new account's set-up.
    // Null when the login produced no account; ExistingAccountError for an account already here.
    async::Task<std::shared_ptr<api::accountsapi::AccountSetup>> setup_account(
        api::accountsapi::Cloud cloud, std::optional<ConcealedStr> code = std::nullopt);
    // The whole set-up without a user interface: log in with the code, choose the base folder and
    // export option, complete. Fails (leaving nothing behind) when any step does.
    async::Task<api::accountsapi::Account> setup_headless_account(
        api::accountsapi::Cloud cloud, ConcealedStr code, std::optional<std::string> main_path,
        std::optional<api::accountsapi::ExportOption> export_option);

protected:
    void _start() override;
    async::Task<void> _init() override;
    async::Task<void> _halt() override;

private:
    async::Task<void> boot_syncer_system();
    void provide_api();
    std::optional<async::Task<void>> system_task_;
};

class CoreMain : public SyncMain {
public:
    CoreMain(Environment env, Platforms platforms);

    void show_app_dialog();
    void hide_app_dialog();
    void on_tray_icon_click() { show_app_dialog(); }

    std::string window_title;
    bool html_debug = false;

protected:
    async::Task<void> _init() override;
    async::Task<void> _halt() override;
};

// Builds and initialises the main object. Empty on failure, after telling the user ("another
// Orvane app is currently running" for a locked settings database) and waiting 4 s so the
// message can be read before the process ends.
async::Task<std::shared_ptr<CoreMain>> init(Environment env, Platforms platforms);

// The main object once init has succeeded (loop thread).
std::shared_ptr<CoreMain> main_object();

}  // namespace orvane::core
