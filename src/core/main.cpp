#include "core/main.h"

#include <openssl/rand.h>

#include <filesystem>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "core/logs/logging_setup.h"
#include "core/settings_lock.h"
#include "utils/log.h"
#include "utils/version.h"

namespace orvane::core {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<CoreMain> g_main;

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
    skip_local_scan = env.skip_local_scan;
}

void SettingsMain::_start() {
    BaseMain::_start();
    settings_task_ = load_settings();
}

SettingsMain::~SettingsMain() = default;

async::Task<void> SettingsMain::load_settings() {
    auto self = shared_from_this();
    std::string path = (fs::path(app_data_path) / "settings.db").string();
    // Opening waits on the file system and on SQLite's locks: off the loop. The job is a named
    // local: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto open = [path] { return std::make_unique<SettingsLock>(path); };
    settings_db_ = co_await async::exec(open);
}

async::Task<void> SettingsMain::_init() {
    co_await BaseMain::_init();
    co_await *settings_task_;
}

async::Task<void> SettingsMain::_halt() {
    if (settings_db_) settings_db_->close();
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
}

async::Task<void> HTTPMain::_init() {
    co_await LogsMain::_init();
}

async::Task<void> HTTPMain::_halt() {
    co_await LogsMain::_halt();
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
    } catch (const SettingsLockedError&) {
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
