/*
 * Builds the application's main object as a chain of classes, each adding a layer: settings,
 * logging, HTTP clients, syncers and the desktop side. Constructors prepare what needs no waiting;
 * init() then starts the background tasks through _start() and awaits them through _init(), base
 * layers first. Halting runs mostly the other way, so syncers stop before the settings and clients
 * they use are closed. The API providers hold weak references and look the main object up on each
 * call. The free init() at the end ties this together and turns a failed start into a message and
 * a null result.
 */
#include "core/main.h"

#include <openssl/rand.h>

#include <filesystem>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "api/accountsapi.h"
#include "api/appapi.h"
#include "api/desktopapi.h"
#include "api/settingsapi.h"
#include "api/syncprefsapi.h"
#include "api/treeapi.h"
#include "core/account_setup.h"
#include "core/core_syncer_system.h"
#include "core/logs/logging_setup.h"
#include "core/settings/app_settings.h"
#include "core/settings/proxy_source.h"
#include "core/settings/settings.h"
#include "db/errors.h"
#include "net/http_client.h"
#include "sync/cloud/endpoint_settings.h"
#include "sync/cloud/oauth2_provider.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/records.h"
#include "sync/engine/syncer.h"
#include "sync/features/system_features.h"
#include "sync/features/tree.h"
#include "utils/log.h"
#include "utils/version.h"

namespace orvane::core {

namespace fs = std::filesystem;

namespace {

// Set once a start has fully succeeded, so main_object() returns null until then and after a
// failed start.
std::shared_ptr<CoreMain> g_main;

constexpr const char* SETTINGS_FILE_NAME = "settings.db";
constexpr double STARTUP_SETTING_TIMEOUT_SECONDS = 3.0;
// The limit applies to each of the two capped clients separately.
constexpr size_t HTTP_CLIENT_MAX_CURLS = 8;

// count may be at most 16, the size of the byte buffer. Each letter is a byte modulo 26, so 27
// gives "b".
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

// The object must already be owned by a shared_ptr. self keeps it alive while the coroutine is
// suspended, and _start() creates the tasks of all layers before the first wait.
async::Task<void> BaseMain::init() {
    auto self = shared_from_this();
    _start();
    co_await _init();
}

async::Task<void> BaseMain::halt() {
    auto self = shared_from_this();
    // The task is kept, so a second or overlapping call waits for the same shutdown instead of
    // running _halt() twice.
    if (!halt_task_) halt_task_ = async::spawn(_halt(), "halt Main");
    std::exception_ptr failure;
    try {
        bool done = co_await async::wait_for(*halt_task_, async::seconds(HALT_TIMEOUT_SECONDS));
        if (!done)
            throw async::TimeoutError(fmt::format("halt took more than {} s", HALT_TIMEOUT_SECONDS));
        // The task has ended by now; awaiting it again brings out an exception thrown by _halt().
        // Like the timeout, it is logged below and does not reach the caller.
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
        // A diagnosis run gets a profile folder of its own with a random ending, for example
        // "orvane-diag-kqzb", so its files stay apart from the normal profile's.
        app_profile_name = app_name + "-diag-" + random_letters(4);
    } else {
        app_profile_name = env.profile_name();
    }
    fs::path folder = fs::path(platforms.env->get_app_data_path()) / app_profile_name;
    if (!fs::exists(folder)) fs::create_directories(folder);
    // Set on each start, also for a folder that already exists: the owner has full access,
    // everyone else none.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    app_data_path = folder.string();
}

// settings_task_ has to exist before SyncMain adds its own task, which waits for it through
// settings_loaded().
void SettingsMain::_start() {
    BaseMain::_start();
    settings_task_ = load_settings();
}

SettingsMain::~SettingsMain() = default;

// Turning on start at login runs a program (crontab) that may hang: it gets 3 seconds, and no
// failure of it stops the start-up.
async::Task<void> SettingsMain::turn_on_start_at_login() {
    // The job captures app and not this, since the program it runs may still be going after the
    // wait below has timed out.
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
    // Asked before Settings opens the path, because opening a database can create the file and
    // every run would then look like a later one.
    const bool first_run = !fs::exists(path);
    if (first_run) co_await turn_on_start_at_login();

    // Opening waits on the file system and on SQLite's locks (a second instance waits 2 s for
    // DBLockedError): off the loop. The jobs are named locals: g++ 12 destroys a lambda
    // temporary inside a co_await expression twice.
    auto open = [path] { return std::make_shared<Settings>(path); };
    settings = co_await async::exec(std::move(open));
    // The examined database is opened next to the run's own settings, not in their place.
    // setup_account() later takes its account from it instead of logging in.
    if (!diagnosis_settings_path.empty()) {
        auto open_other = [other = diagnosis_settings_path] {
            return std::shared_ptr<Settings>(Settings::open_for_diagnosis(other));
        };
        diagnosis_settings = co_await async::exec(std::move(open_other));
    }

    app_settings = std::make_shared<AppSettings>(platforms.app, settings);
    // The callback holds the platform weakly, so a stored binding does not keep it alive; once it
    // is gone, a change is ignored.
    std::weak_ptr<UIPlatform> ui = platforms.ui;
    app_settings->bind_setting(AppSetting::SHOW_NOTIFICATIONS, [ui](const AppSettings::Json& value) {
        if (auto platform = ui.lock()) platform->set_notification_setting(value.get<bool>());
    });

    // The stored value holds unless the option is given. Given alone, it turns skipping on for
    // this run; with persist it is also saved; with reset, skipping is turned off and saved as
    // off, and persist is not looked at.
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

    // The provider must not keep the settings alive after the main object is gone. A call that
    // comes later gets an exception instead of a null pointer.
    std::weak_ptr<AppSettings> loaded = app_settings;
    api::settingsapi::get_app_settings.provide([loaded]() -> std::shared_ptr<api::settingsapi::AppSettings> {
        auto settings = loaded.lock();
        if (!settings) throw std::runtime_error("The settings are closed.");
        return settings;
    });
}

async::Task<void> SettingsMain::_init() {
    co_await BaseMain::_init();
    // An error from load_settings(), such as DBLockedError from a second instance, surfaces here
    // and travels up to the free init(), which picks the message for it.
    co_await *settings_task_;
}

async::Task<void> SettingsMain::settings_loaded() {
    auto self = shared_from_this();
    co_await *settings_task_;
}

// Both pointers are checked because a start that failed early may have opened neither database.
async::Task<void> SettingsMain::_halt() {
    if (settings) settings->close();
    if (diagnosis_settings) diagnosis_settings->close();
    co_await BaseMain::_halt();
}

// ---- LogsMain ----

LogsMain::LogsMain(Environment e, Platforms p) : SettingsMain(std::move(e), std::move(p)) {
    // The base constructor has already created the profile folder, so app_data_path can be used
    // here, before any setting is loaded.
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
    // Capturing this is fine because the lambda is used only inside this constructor. Empty
    // certificate paths leave the defaults of ClientOptions in place.
    auto options = [this](std::optional<size_t> max_curls) {
        net::ClientOptions o;
        o.max_curls = max_curls;
        o.proxy_source = proxy_source;
        if (!env.ca_path.empty()) o.ca_path = env.ca_path;
        if (!env.ca_bundle.empty()) o.ca_bundle = env.ca_bundle;
        return o;
    };
    // All three clients share one proxy source. They are built before the settings are loaded, and
    // the stored proxy configuration reaches them later through that source, which _init() binds
    // to the setting.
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

// SyncMain::_halt() has halted the syncers before this runs, so the clients are closed after their
// users have stopped.
async::Task<void> HTTPMain::_halt() {
    co_await LogsMain::_halt();
    for (const auto& client : {http_client, http_client_for_data, http_client_for_user})
        if (client) client->close();
}

// ---- SyncMain ----

namespace {

namespace accountsapi = api::accountsapi;
namespace syncprefsapi = api::syncprefsapi;

// Each API call passes through here. The strong reference it returns is handed to the coroutine by
// value and keeps the main object alive until that call ends; without a syncer system the call
// fails with ApiUnavailable.
std::shared_ptr<SyncMain> alive(const std::weak_ptr<SyncMain>& weak) {
    auto main = weak.lock();
    if (!main || !main->system) throw api::ApiUnavailable("Orvane is shutting down");
    return main;
}

// Where the providers and the login services live. A broken endpoints file stops the start with
// an error naming the file and the key: guessing other addresses would send logins elsewhere.
std::shared_ptr<cloud::OAuth2Registry> load_oauth2(const Environment& env, const std::string& app_data_path) {
    // An empty option becomes nullopt, so the loader can tell "no file named" from a path.
    std::optional<fs::path> option;
    if (!env.endpoints.empty()) option = fs::path(env.endpoints);
    return std::make_shared<cloud::OAuth2Registry>(cloud::EndpointSettings::load(option, app_data_path));
}

async::Task<std::vector<accountsapi::Account>> get_all_accounts(std::shared_ptr<SyncMain> main) {
    std::vector<accountsapi::Account> accounts;
    for (const auto& syncer : main->system->syncers())
        accounts.push_back(api_account(*syncer->account(), syncer->state() != sync::SyncerState::LOAD_FAILED));
    co_return accounts;
}

async::Task<std::string> alternative_login_url(std::shared_ptr<SyncMain> main, accountsapi::Cloud cloud) {
    co_return main->system->get_alternative_login_url(std::string(to_text(cloud)));
}

// Takes the text by value, because the spawned task goes on after remove_account() has returned.
async::Task<void> notify(std::string message) { co_await api::desktopapi::display_notification(message, false); }

async::Task<void> remove_account(std::shared_ptr<SyncMain> main, std::string account_id) {
    // The address is looked up before the removal, since the message needs it afterwards. An
    // account without a syncer, for example one whose cloud no syncer serves, is found in the
    // stored settings instead.
    std::optional<std::string> email;
    if (auto syncer = main->system->get_syncer(account_id)) email = syncer->account()->email;
    else if (auto stored = main->settings->get_account(account_id)) email = stored->email;
    if (!email) {
        api::Error error;
        error.message = fmt::format("There is no account with the id {}", quote_text(account_id));
        api::raise(error);
    }
    co_await main->system->remove_syncer(account_id);
    // Not waited for: the account is gone whether or not the desktop shows it.
    auto message = fmt::format("Your {} account was removed from {}. No files have been removed.", *email,
                               capitalized(main->app_name));
    async::spawn(notify(std::move(message)), "notify account removed");
}

async::Task<std::shared_ptr<syncprefsapi::SyncPreferences>> sync_preferences(std::shared_ptr<SyncMain> main,
                                                                            std::string account_id) {
    auto syncer = main->system->get_syncer(account_id);
    // An unknown account gives a null pointer here, not an error as in open_account_tree().
    co_return syncer ? syncer->get_sync_preferences() : nullptr;
}

async::Task<std::shared_ptr<accountsapi::AccountSetup>> setup_with(std::shared_ptr<SyncMain> main,
                                                                   accountsapi::Cloud cloud,
                                                                   std::optional<ConcealedStr> code) {
    co_return co_await main->setup_account(cloud, std::move(code));
}

async::Task<accountsapi::Account> headless_setup_with(std::shared_ptr<SyncMain> main, accountsapi::Cloud cloud,
                                                      ConcealedStr code, std::optional<std::string> path,
                                                      std::optional<accountsapi::ExportOption> option) {
    co_return co_await main->setup_headless_account(cloud, std::move(code), std::move(path), option);
}

// Headless set-up has no one to tick folders: it opens the MAIN tree, takes the chosen base folder
// if one was given, waits a little for the root listing and saves, which (with new root children
// downloaded by default) selects the whole main root.
constexpr double HEADLESS_ROOT_LISTING_WAIT = 5.0;
// The root's choice can only be saved once the cloud service has stored the root, which a rate
// limit or a slow cloud can hold back for longer than the listing wait.
constexpr double HEADLESS_CLOUD_SETUP_WAIT = 120.0;

// The steps depend on their order: the export option is saved first, the cloud must be ready
// before the root's choice can be stored, and the base folder is set before the choice is saved. A
// failure in any of them throws, and setup_headless_account() then aborts the set-up.
async::Task<void> configure_headless_account(std::shared_ptr<sync::Syncer> syncer, std::string app_folder_name,
                                             std::optional<std::string> path,
                                             std::optional<accountsapi::ExportOption> option) {
    if (option) {
        auto prefs = syncer->get_sync_preferences();
        if (!prefs) throw sync::EngineError("The account's preferences are not loaded, so it cannot be set up.");
        co_await prefs->save_export_option(*option);
    }
    if (syncer->has_var(sync::cloudwork::CLOUD)) {
        auto cloud = syncer->get_var(sync::cloudwork::CLOUD);
        const bool ready = co_await cloud->wait_to_setup_for(async::seconds(HEADLESS_CLOUD_SETUP_WAIT));
        if (!ready)
            throw sync::EngineError(
                "The cloud did not answer in time, so the account was not added. Please try again later.");
    }
    auto tree = sync::open_tree(*syncer, sync::node_id(sync::SpecialNodeID::MAIN), std::move(app_folder_name));
    // co_await is not allowed inside a catch block. The exception is therefore kept, the tree is
    // closed on both paths, and the error is thrown again afterwards.
    std::exception_ptr failure;
    try {
        co_await tree->get_nodes();
        if (path) co_await tree->set_base_path(*path);
        const auto root = sync::node_id(sync::SpecialNodeID::MAIN);
        co_await tree->wait_for_children(root, HEADLESS_ROOT_LISTING_WAIT);
        // Nobody ticks anything in a headless set-up: the whole drive is chosen. Saving the root
        // alone would download only items created from now on, and none of what the drive
        // already holds, since those were listed before the root had a choice.
        co_await tree->set_sync_option(root, api::treeapi::SyncOption::SYNC);
        co_await tree->save_sync_options();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    co_await tree->close();
    if (failure) std::rethrow_exception(failure);
}

async::Task<std::shared_ptr<api::treeapi::Tree>> open_account_tree(std::shared_ptr<SyncMain> main,
                                                                   std::string account_id,
                                                                   api::treeapi::TreeId tree_id) {
    auto syncer = main->system->get_syncer(account_id);
    if (!syncer) {
        api::Error error;
        error.message = fmt::format("There is no account with the id {}", quote_text(account_id));
        api::raise(error);
    }
    // Any tree id other than SHARED and TEAM opens the main tree.
    std::int64_t root = sync::node_id(sync::SpecialNodeID::MAIN);
    if (tree_id == api::treeapi::TreeId::SHARED) root = sync::node_id(sync::SpecialNodeID::SHARED);
    if (tree_id == api::treeapi::TreeId::TEAM) root = sync::node_id(sync::SpecialNodeID::TEAM);
    co_return sync::open_tree(*syncer, root, main->app_profile_name);
}

// Standard exceptions end here in the log, so the caller can go on to rethrow the failure that
// made it abort, not one from the clean-up.
async::Task<void> abort_logged(std::shared_ptr<accountsapi::AccountSetup> handler) {
    std::exception_ptr failure;
    try {
        co_await handler->abort();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) log::error_exc(failure, "While aborting the set-up of {}", handler->account().email);
}

}  // namespace

SyncMain::SyncMain(Environment e, Platforms p) : HTTPMain(std::move(e), std::move(p)) {
    is_headless = env.headless;
}

SyncMain::~SyncMain() = default;

void SyncMain::_start() {
    // The base comes first because boot_syncer_system() waits for settings_task_, which
    // SettingsMain::_start() creates.
    HTTPMain::_start();
    system_task_ = boot_syncer_system();
}

async::Task<void> SyncMain::boot_syncer_system() {
    auto self = std::static_pointer_cast<SyncMain>(shared_from_this());
    // Ending quietly leaves system null and the account API without providers. init() still fails,
    // since SettingsMain::_init() awaits the same settings task and gets its exception.
    bool loaded = false;
    try {
        co_await settings_loaded();
        loaded = true;
    } catch (const std::exception&) {
        // SettingsMain's own init reports it (a second instance, a broken file): nothing to sync.
    }
    if (!loaded) co_return;

    CoreSyncerSystemOptions options;
    options.app_name = app_name;
    options.app_profile_name = app_profile_name;
    options.app_data_path = app_data_path;
    options.host = host;
    options.headless = is_headless;
    options.skip_local_scan = skip_local_scan;
    options.settings = settings;
    options.http_client = http_client;
    options.http_client_for_data = http_client_for_data;
    options.http_client_for_user = http_client_for_user;
    // The job carries copies of the environment and the path, so it reads nothing from this object
    // while it runs off the loop.
    auto read_endpoints = [env = env, path = app_data_path] { return load_oauth2(env, path); };
    options.oauth2 = co_await async::exec(std::move(read_endpoints));
    // The system keeps this callback. Holding the platform weakly avoids prolonging its life, and
    // an address that arrives after it is gone is dropped.
    std::weak_ptr<UIPlatform> ui = platforms.ui;
    options.open_url = [ui](const ConcealedStr& url) {
        // The browser may take its time to start: not on the loop.
        auto job = [ui, address = url.value()] {
            if (auto platform = ui.lock()) platform->open_url(address);
        };
        async::spawn(async::exec(std::move(job)), "open login address");
    };
    system = CoreSyncerSystem::create(std::move(options));
    // The shell, the application work and the feeds follow every syncer from the first one on.
    sync::start_system_features(*system);

    // Both callbacks are stored by app_settings, so they refer to the system weakly and do nothing
    // once it has been destroyed.
    std::weak_ptr<CoreSyncerSystem> weak_system = system;
    app_settings->bind_setting(AppSetting::SHOW_SYMLINK_PROMPTS, [weak_system](const AppSettings::Json& value) {
        if (auto s = weak_system.lock()) s->set_show_symlink_prompts(value.get<bool>());
    });
    app_settings->bind_setting(AppSetting::MISSING_FILE_BEHAVIOR, [weak_system](const AppSettings::Json& value) {
        if (auto s = weak_system.lock()) s->set_missing_file_behavior(value.get<std::string>());
    });

    // Each account has its own try block: one that fails to boot is logged, and the loop goes on
    // with the next. An account whose cloud has no syncer is skipped but stays in the settings.
    for (const auto& account : settings->get_accounts()) {
        std::exception_ptr failure;
        try {
            auto syncer = system->build_syncer(account);
            if (!syncer) {
                log::info("Skipping {}: no syncer serves {} accounts", account.email, quote_text(account.cloud));
                continue;
            }
            co_await syncer->boot();
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (failure) log::error_exc(failure, "While loading {}", repr(account));
    }

    // The stored pause state is applied after the syncers exist. The account API comes last, so
    // none of its calls can find a half-loaded list of accounts.
    const bool paused = settings->get_paused();
    co_await system->set_paused(paused);
    provide_api();
}

// Every provider captures a weak pointer and calls alive() at the time of the call. A strong one
// would let the registered providers keep the main object from being destroyed.
void SyncMain::provide_api() {
    std::weak_ptr<SyncMain> weak = std::static_pointer_cast<SyncMain>(shared_from_this());
    accountsapi::get_all.provide([weak] { return get_all_accounts(alive(weak)); });
    accountsapi::get_alternative_login_url.provide(
        [weak](accountsapi::Cloud cloud) { return alternative_login_url(alive(weak), cloud); });
    accountsapi::remove_account.provide([weak](std::string id) { return remove_account(alive(weak), std::move(id)); });
    syncprefsapi::get_sync_preferences.provide(
        [weak](std::string id) { return sync_preferences(alive(weak), std::move(id)); });
    accountsapi::setup.provide([weak](accountsapi::Cloud cloud) { return setup_with(alive(weak), cloud, std::nullopt); });
    accountsapi::setup_with_auth_code.provide([weak](accountsapi::Cloud cloud, ConcealedStr code) {
        return setup_with(alive(weak), cloud, std::optional<ConcealedStr>(std::move(code)));
    });
    accountsapi::headless_setup.provide([weak](accountsapi::Cloud cloud, ConcealedStr code,
                                               std::optional<std::string> path,
                                               std::optional<accountsapi::ExportOption> option) {
        return headless_setup_with(alive(weak), cloud, std::move(code), std::move(path), option);
    });
    api::treeapi::get_tree.provide([weak](std::string account_id, api::treeapi::TreeId tree_id) {
        return open_account_tree(alive(weak), std::move(account_id), tree_id);
    });
}

// The account comes from one of three sources, tried in this order: the first account of the
// diagnosis settings, a login with the given code, or an external login. A null result means that
// no account was obtained; the other failures are thrown.
async::Task<std::shared_ptr<accountsapi::AccountSetup>> SyncMain::setup_account(accountsapi::Cloud cloud,
                                                                                std::optional<ConcealedStr> code) {
    auto self = std::static_pointer_cast<SyncMain>(shared_from_this());
    auto system = self->system;
    const std::string cloud_code(to_text(cloud));
    std::optional<cloud::Account> account;
    // A diagnosis run does not log in, and its account is marked read-only. If the examined
    // settings hold no account, the function returns null below.
    if (diagnosis_settings) {
        auto accounts = diagnosis_settings->get_accounts();
        if (!accounts.empty()) {
            account = accounts.front();
            account->read_only = true;
        }
    } else if (code) {
        account = co_await system->alternative_login(cloud_code, *code);
    } else {
        account = co_await system->external_login(cloud_code);
    }
    if (!account) co_return nullptr;

    // This check has to come before build_syncer(), so that a second login does not set up another
    // syncer for the same id. The caller gets the existing account inside the error.
    if (system->get_syncer(account->id)) {
        // Logging in again refreshes the stored account (a new token, a new name).
        system->save_account(*account);
        accountsapi::ExistingAccountError error;
        error.message = accountsapi::EXISTING_ACCOUNT_MESSAGE;
        error.account = api_account(*account, true);
        api::raise(error);
    }
    auto syncer = system->build_syncer(*account);
    if (!syncer) {
        api::Error error;
        error.message = fmt::format("This version of {} cannot sync {} accounts yet.", capitalized(app_name),
                                    quote_text(account->cloud));
        api::raise(error);
    }
    // The removal has to be awaited, which a catch block does not allow, so the exception is kept
    // and thrown again after the clean-up.
    std::exception_ptr failure;
    try {
        co_await syncer->setup();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        // A set-up that did not start leaves no syncer and no databases behind.
        co_await system->remove_syncer(account->id);
        std::rethrow_exception(failure);
    }
    // Earlier installations are looked up by the migration feature, which is not built yet.
    co_return std::make_shared<AccountSetupHandler>(syncer, api_account(*account, true),
                                                    accountsapi::SetupType::FRESH, std::nullopt);
}

// Runs the whole set-up without a user: log in, configure, complete. The account is returned once
// its choices are saved; if configuring fails, the set-up is aborted and the original error goes
// to the caller.
async::Task<accountsapi::Account> SyncMain::setup_headless_account(accountsapi::Cloud cloud, ConcealedStr code,
                                                                   std::optional<std::string> main_path,
                                                                   std::optional<accountsapi::ExportOption> export_option) {
    auto self = std::static_pointer_cast<SyncMain>(shared_from_this());
    auto handler = co_await self->setup_account(cloud, std::optional<ConcealedStr>(std::move(code)));
    if (!handler) throw sync::EngineError("The login did not produce an account.");
    // The cast relies on setup_account() returning no type of handler but AccountSetupHandler.
    // Changing that type there means changing this line too.
    auto setup = std::static_pointer_cast<AccountSetupHandler>(handler);
    std::exception_ptr failure;
    try {
        co_await configure_headless_account(setup->syncer(), self->app_profile_name, std::move(main_path),
                                            export_option);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await abort_logged(handler);
        std::rethrow_exception(failure);
    }
    // Completing comes after configuring, since a failure up to that point still ends in abort().
    // The event is published last, when the account is fully added.
    co_await handler->complete();
    self->system->hub().publish(sync::HeadlessAccountAdded{});
    co_return handler->account();
}

async::Task<void> SyncMain::check_base_paths() {
    auto self = std::static_pointer_cast<SyncMain>(shared_from_this());
    // The backup manager's storage refresh comes first once the backup feature exists.
    if (self->system) co_await self->system->check_base_paths();
}

// HTTPMain's part goes first, so a failure to load the settings is thrown there, before the system
// task, which ends without an error in that case, is awaited.
async::Task<void> SyncMain::_init() {
    co_await HTTPMain::_init();
    co_await *system_task_;
}

async::Task<void> SyncMain::_halt() {
    // A start that is still running is cancelled and waited for. Otherwise it could go on creating
    // the system or booting syncers while they are being halted below.
    if (system_task_ && system_task_->valid() && !system_task_->done()) {
        system_task_->cancel();
        co_await async::wait_done(*system_task_);
    }
    // The system stops before HTTPMain closes the settings and the HTTP clients, because the
    // syncers were given both. It is null when the settings did not load.
    if (system) co_await system->halt();
    co_await HTTPMain::_halt();
}

// ---- CoreMain ----

CoreMain::CoreMain(Environment e, Platforms p) : SyncMain(std::move(e), std::move(p)) {
    html_debug = env.html_debug;
    window_title = capitalized(app_name);
    std::weak_ptr<UIPlatform> ui = platforms.ui;
    // Provided in the constructor, so notifications have a provider before the settings and
    // accounts are loaded.
    api::desktopapi::display_notification.provide([ui](std::string message, bool important) {
        if (auto platform = ui.lock()) platform->display_notification(message, std::nullopt, important);
    });
}

void CoreMain::show_app_dialog() {}
void CoreMain::hide_app_dialog() {}

namespace {

async::Task<bool> system_paused(std::shared_ptr<SyncMain> main) { co_return main->system->is_paused(); }

async::Task<void> set_system_paused(std::shared_ptr<SyncMain> main, bool paused) {
    co_await main->system->set_paused(paused);
}

}  // namespace

async::Task<void> CoreMain::_init() {
    // The pause calls below are provided after the accounts have booted. If the start fails, this
    // line throws and they are not provided at all.
    co_await SyncMain::_init();
    std::weak_ptr<SyncMain> weak = std::static_pointer_cast<SyncMain>(shared_from_this());
    api::appapi::get_paused.provide([weak] { return system_paused(alive(weak)); });
    api::appapi::set_paused.provide([weak](bool paused) { return set_system_paused(alive(weak), paused); });
}

async::Task<void> CoreMain::_halt() {
    hide_app_dialog();
    co_await SyncMain::_halt();
}

// ---- init ----

async::Task<std::shared_ptr<CoreMain>> init(Environment env, Platforms platforms) {
    // Read before env is moved into the main object, because the message for a locked database
    // needs the name afterwards.
    const std::string app_title = capitalized(env.app_name);
    // Filled by the handlers and used after them, since the wait at the end cannot stand in a
    // catch block. Reaching the code below the try means that the start failed.
    std::string message;
    try {
        auto main = std::make_shared<CoreMain>(std::move(env), platforms);
        co_await main->init();
        // Assigned after init() has returned, so main_object() does not hand out a main object
        // that is still starting.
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
    // The caller gets null, its sign to quit, four seconds after the notification was sent.
    co_await async::sleep(4.0);
    co_return nullptr;
}

std::shared_ptr<CoreMain> main_object() { return g_main; }

}  // namespace orvane::core
