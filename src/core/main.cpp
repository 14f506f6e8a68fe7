#include "core/main.h"

#include <openssl/rand.h>

#include <filesystem>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "api/settingsapi.h"
#include "core/logs/logging_setup.h"
#include "core/settings/app_settings.h"
#include "core/settings/proxy_source.h"
#include "core/settings/settings.h"
#include "db/errors.h"
#include "net/http_client.h"
#include "utils/log.h"
#include "utils/version.h"

namespace orvane::core {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<CoreMain> g_main;

constexpr const char* SETTINGS_FILE_NAME = "settings.db";
constexpr double STARTUP_SETTING_TIMEOUT_SECONDS = 3.0;
constexpr size_t HTTP_CLIENT_MAX_CURLS = 8;

std::string random_letters(int count) {
    std::string out;
    unsigned char bytes[16] = {};
    RAND_bytes(bytes, sizeof bytes);
    for (int i = 0; i < count; ++i) out += static_cast<char>('a' + bytes[i] % 26);
    return out;
}

}  // namespace

// ---- BaseMain ----

BaseMain::BaseMain(Environment e) : env(std::move(e)) {}
BaseMain::~BaseMain() = default;

async::Task<void> BaseMain::init() {
    auto self = shared_from_this();
    _start();
    co_await _init();
}

async::Task<void> BaseMain::halt() {
    auto self = shared_from_this();
    if (!halt_task_) halt_task_ = async::spawn(_halt(), "halt Main");
    std::exception_ptr failure;
    try {
        bool done = co_await async::wait_for(*halt_task_, async::seconds(HALT_TIMEOUT_SECONDS));
        if (!done)
            throw async::TimeoutError(fmt::format("halt took more than {} s", HALT_TIMEOUT_SECONDS));
        co_await *halt_task_;
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) log::error_exc(failure, "While halting Main");
}

async::Task<void> BaseMain::_init() { co_return; }
async::Task<void> BaseMain::_halt() { co_return; }

// ---- SettingsMain ----

SettingsMain::SettingsMain(Environment e, Platforms p) : BaseMain(std::move(e)), platforms(std::move(p)) {
    app_name = env.app_name;
    if (!env.user_settings_db_path.empty()) {
        diagnosis_settings_path = env.user_settings_db_path;
        app_profile_name = app_name + "-diag-" + random_letters(4);
    } else {
        app_profile_name = env.profile_name();
    }
    fs::path folder = fs::path(platforms.env->get_app_data_path()) / app_profile_name;
    if (!fs::exists(folder)) fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    app_data_path = folder.string();
}

void SettingsMain::_start() {
    BaseMain::_start();
    settings_task_ = load_settings();
}

SettingsMain::~SettingsMain() = default;

// Turning on start at login runs a program (crontab) that may hang: it gets 3 seconds, and no
// failure of it stops the start-up.
async::Task<void> SettingsMain::turn_on_start_at_login() {
    auto app = platforms.app;
    auto job = [app] { return app->set_startup_setting(true); };
    std::exception_ptr failure;
    try {
        auto task = async::exec(std::move(job));
        bool on = co_await async::with_timeout(std::move(task), async::seconds(STARTUP_SETTING_TIMEOUT_SECONDS));
        if (!on) log::warning("Could not turn on starting at login");
    } catch (const async::TimeoutError&) {
        log::warning("Setting startup setting timed out after 3.0 seconds.");
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) log::error_exc(failure, "While setting startup setting");
}

async::Task<void> SettingsMain::load_settings() {
    auto self = shared_from_this();
    const std::string path = (fs::path(app_data_path) / SETTINGS_FILE_NAME).string();
    const bool first_run = !fs::exists(path);
    if (first_run) co_await turn_on_start_at_login();

    // Opening waits on the file system and on SQLite's locks (a second instance waits 2 s for
    // DBLockedError): off the loop. The jobs are named locals: g++ 12 destroys a lambda
    // temporary inside a co_await expression twice.
    auto open = [path] { return std::make_shared<Settings>(path); };
    settings = co_await async::exec(std::move(open));
    if (!diagnosis_settings_path.empty()) {
        auto open_other = [other = diagnosis_settings_path] {
            return std::shared_ptr<Settings>(Settings::open_for_diagnosis(other));
        };
        diagnosis_settings = co_await async::exec(std::move(open_other));
    }

    app_settings = std::make_shared<AppSettings>(platforms.app, settings);
    std::weak_ptr<UIPlatform> ui = platforms.ui;
    app_settings->bind_setting(AppSetting::SHOW_NOTIFICATIONS, [ui](const AppSettings::Json& value) {
        if (auto platform = ui.lock()) platform->set_notification_setting(value.get<bool>());
    });

    skip_local_scan = app_settings->get<bool>(AppSetting::SKIP_LOCAL_SCAN);
    if (env.skip_local_scan) {
        if (env.reset) {
            skip_local_scan = false;
            app_settings->save_setting(AppSetting::SKIP_LOCAL_SCAN, false);
        } else {
            skip_local_scan = true;
            if (env.persist) app_settings->save_setting(AppSetting::SKIP_LOCAL_SCAN, true);
        }
    }
    log::info("Settings loaded (skip local scan: {})", skip_local_scan);

    std::weak_ptr<AppSettings> loaded = app_settings;
    api::settingsapi::get_app_settings.provide([loaded]() -> std::shared_ptr<api::settingsapi::AppSettings> {
        auto settings = loaded.lock();
        if (!settings) throw std::runtime_error("The settings are closed.");
        return settings;
    });
}

async::Task<void> SettingsMain::_init() {
    co_await BaseMain::_init();
    co_await *settings_task_;
}

async::Task<void> SettingsMain::_halt() {
    if (settings) settings->close();
    if (diagnosis_settings) diagnosis_settings->close();
    co_await BaseMain::_halt();
}

// ---- LogsMain ----

LogsMain::LogsMain(Environment e, Platforms p) : SettingsMain(std::move(e), std::move(p)) {
    try {
        LoggingInfo info;
        info.app_data_path = app_data_path;
        info.app_version = platforms.app ? platforms.app->get_app_version() : std::string(app_version());
        if (platforms.env) {
            info.platform = platforms.env->get_platform_string();
            info.machine_name = platforms.env->get_machine_name();
        }
        setup_logging(env, info);
    } catch (const std::exception&) {
        // Logging to the terminal (or nowhere) is no reason to stop the program.
        log::error_exc(std::current_exception(), "While setting up logging");
    }
}

// ---- HTTPMain ----

HTTPMain::HTTPMain(Environment e, Platforms p) : LogsMain(std::move(e), std::move(p)) {
    host = env.host;
    proxy_source = std::make_shared<SettingsProxySource>();
    auto options = [this](std::optional<size_t> max_curls) {
        net::ClientOptions o;
        o.max_curls = max_curls;
        o.proxy_source = proxy_source;
        if (!env.ca_path.empty()) o.ca_path = env.ca_path;
        if (!env.ca_bundle.empty()) o.ca_bundle = env.ca_bundle;
        return o;
    };
    http_client = std::make_shared<net::CurlHTTPClient>(options(HTTP_CLIENT_MAX_CURLS));
    http_client_for_data = std::make_shared<net::CurlHTTPClient>(options(HTTP_CLIENT_MAX_CURLS));
    http_client_for_user = std::make_shared<net::CurlHTTPClient>(options(std::nullopt));
}

HTTPMain::~HTTPMain() = default;

async::Task<void> HTTPMain::_init() {
    co_await LogsMain::_init();
    std::weak_ptr<SettingsProxySource> source = proxy_source;
    app_settings->bind_setting(AppSetting::PROXY_CONFIG, [source](const AppSettings::Json& value) {
        if (auto s = source.lock()) s->set_proxy_config(value.get<ProxyConfig>());
    });
}

async::Task<void> HTTPMain::_halt() {
    co_await LogsMain::_halt();
    for (const auto& client : {http_client, http_client_for_data, http_client_for_user})
        if (client) client->close();
}

// ---- SyncMain ----

SyncMain::SyncMain(Environment e, Platforms p) : HTTPMain(std::move(e), std::move(p)) {
    is_headless = env.headless;
}

void SyncMain::_start() {
    HTTPMain::_start();
    system_task_ = boot_syncer_system();
}

async::Task<void> SyncMain::boot_syncer_system() { co_return; }

async::Task<void> SyncMain::check_base_paths() { co_return; }

async::Task<void> SyncMain::_init() {
    co_await HTTPMain::_init();
    co_await *system_task_;
}

async::Task<void> SyncMain::_halt() {
    if (system_task_ && system_task_->valid() && !system_task_->done()) {
        system_task_->cancel();
        co_await async::wait_done(*system_task_);
    }
    co_await HTTPMain::_halt();
}

// ---- CoreMain ----

CoreMain::CoreMain(Environment e, Platforms p) : SyncMain(std::move(e), std::move(p)) {
    html_debug = env.html_debug;
    window_title = capitalized(app_name);
}

void CoreMain::show_app_dialog() {}
void CoreMain::hide_app_dialog() {}

async::Task<void> CoreMain::_init() {
    co_await SyncMain::_init();
}

async::Task<void> CoreMain::_halt() {
    hide_app_dialog();
    co_await SyncMain::_halt();
}

// ---- init ----

async::Task<std::shared_ptr<CoreMain>> init(Environment env, Platforms platforms) {
    const std::string app_title = capitalized(env.app_name);
    std::string message;
    try {
        auto main = std::make_shared<CoreMain>(std::move(env), platforms);
        co_await main->init();
        g_main = main;
        co_return main;
    } catch (const db::DBLockedError&) {
        log::info("DB is locked!");
        message = fmt::format("It seems that another {} app is currently running. Will quit now.",
                              app_title);
    } catch (const std::exception&) {
        log::write(log::Level::CRITICAL, "while creating Core main", std::source_location::current(),
                   std::current_exception());
        message = "An unexpected critical error occurred. Will quit now.";
    }
    // The daemon's standard output is out.txt, where a notification would not show: log it too.
    log::warning("{}", message);
    if (platforms.ui) platforms.ui->display_notification(message, std::nullopt, true);
    co_await async::sleep(4.0);
    co_return nullptr;
}

std::shared_ptr<CoreMain> main_object() { return g_main; }

}  // namespace orvane::core
