/*
 * Connects the general syncer system to the daemon's settings, HTTP clients and account folders.
 * create() builds the object, whose constructor makes the folders, registers the provider and
 * stores the login services, and then subscribes to the clients' online reports. Saved accounts
 * and pause changes reach the settings before they are passed on. A login makes a work object in
 * this system, awaits it and returns the account it holds, if there is one.
 */
#include "core/core_syncer_system.h"

#include <filesystem>

#include "core/settings/settings.h"
#include "gd/gd_syncer.h"
#include "net/http_client.h"
#include "sync/cloud/relay.h"
#include "utils/record.h"
#include "sync/cloud/login_work.h"
#include "sync/cloud/oauth2_provider.h"
#include "sync/engine/syncer_state.h"
#include "utils/log.h"

namespace orvane::core {

namespace fs = std::filesystem;

namespace {

// An account id or provider code becomes part of a file name: it comes from a cloud's answer or
// the settings file, and must not be able to point anywhere else.
const std::string& file_name_part(const std::string& text, const char* what) {
    // A slash would add a folder level, and a NUL would cut the name short once it is used as a C
    // string. Dots within a longer text pass, as in "a.b".
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
        text.find('\0') != std::string::npos)
        throw sync::EngineError(fmt::format("The {} {} cannot name a database file", what, quote_text(text)));
    return text;
}

// The system pointer is a coroutine parameter, so the frame keeps the system alive until the login
// has ended.
template <class W>
async::Task<std::optional<cloud::Account>> run_login(std::shared_ptr<CoreSyncerSystem> system,
                                                     typename W::Fields fields) {
    auto work = system->make<W>(std::move(fields));
    co_await work->task();
    co_return work->account();
}

}  // namespace

// Subscribing is done here and not in the constructor, because no weak pointer to the object can
// be had until make_shared has returned.
std::shared_ptr<CoreSyncerSystem> CoreSyncerSystem::create(CoreSyncerSystemOptions options) {
    auto system = std::make_shared<CoreSyncerSystem>(std::move(options));
    // The system owns the clients through its options, so a strong pointer in their callbacks
    // would form a cycle and neither side would be freed.
    std::weak_ptr<CoreSyncerSystem> weak = system;
    for (const auto& client : {system->options_.http_client, system->options_.http_client_for_data,
                               system->options_.http_client_for_user}) {
        if (!client) continue;
        client->subscribe_to_updates([weak](bool online) {
            if (auto s = weak.lock()) s->set_online(online);
        });
    }
    return system;
}

// The base class is initialised first, so it reads options.headless before the options are moved.
// The later members must read options_, not the emptied parameter, and rely on options_ being
// declared before them.
CoreSyncerSystem::CoreSyncerSystem(CoreSyncerSystemOptions options)
    : SyncerSystem(options.headless),
      options_(std::move(options)),
      endpoints_(sync::Endpoints::for_host(options_.host)),
      skip_local_scan_(options_.skip_local_scan) {
    data_path_ = (fs::path(options_.app_data_path) / "data").string();
    live_path_ = (fs::path(options_.app_data_path) / "live").string();
    fs::create_directories(data_path_);
    fs::create_directories(live_path_);
    register_provider<gd::GDSyncer>("gd");

    auto services = std::make_shared<cloud::LoginServices>();
    services->http = options_.http_client_for_user ? options_.http_client_for_user : options_.http_client;
    services->registry = options_.oauth2;
    services->open_url = options_.open_url;
    set_var(cloud::LOGIN_SERVICES, std::move(services));
}

CoreSyncerSystem::~CoreSyncerSystem() = default;

std::shared_ptr<net::CurlHTTPClient> CoreSyncerSystem::get_http_client_for_data() const {
    return options_.http_client_for_data ? options_.http_client_for_data : get_http_client();
}

std::shared_ptr<net::CurlHTTPClient> CoreSyncerSystem::get_http_client_for_user() const {
    return options_.http_client_for_user ? options_.http_client_for_user : get_http_client();
}

std::string CoreSyncerSystem::get_db_uri(const cloud::Account& account) const {
    const std::string name = file_name_part(account.cloud, "provider") + "-" +
                             file_name_part(account.id, "account id") + ".db";
    return (fs::path(data_path_) / name).string();
}

std::string CoreSyncerSystem::get_live_db_uri(const cloud::Account& account) const {
    const std::string name = "live-" + file_name_part(account.cloud, "provider") + "-" +
                             file_name_part(account.id, "account id") + ".db";
    return (fs::path(live_path_) / name).string();
}

void CoreSyncerSystem::save_account(const cloud::Account& account) {
    options_.settings->add_account(account);
    SyncerSystem::save_account(account);
}

void CoreSyncerSystem::remove_account(const std::string& account_id) {
    options_.settings->remove_account(account_id);
}

// This is not a coroutine: the setting is stored during the call itself, even before the returned
// task is awaited.
async::Task<void> CoreSyncerSystem::set_paused(bool paused) {
    options_.settings->set_paused(paused);
    return apply_paused(paused);
}

async::Task<std::optional<cloud::Account>> CoreSyncerSystem::external_login(std::string cloud) {
    // shared_from_this() needs an object already owned by a shared pointer, as create() provides.
    auto self = std::static_pointer_cast<CoreSyncerSystem>(shared_from_this());
    return run_login<cloud::ExternalLogin>(self, cloud::ExternalLogin::Fields{std::move(cloud)});
}

async::Task<std::optional<cloud::Account>> CoreSyncerSystem::alternative_login(std::string cloud, ConcealedStr code) {
    auto self = std::static_pointer_cast<CoreSyncerSystem>(shared_from_this());
    return run_login<cloud::AlternativeLogin>(self,
                                              cloud::AlternativeLogin::Fields{std::move(cloud), std::move(code)});
}

std::string CoreSyncerSystem::get_alternative_login_url(const std::string& cloud) {
    // The registry is dereferenced below, so null has to be caught first and turned into a message
    // for the user.
    if (!options_.oauth2)
        throw cloud::LoginError("Logins are not available: the service addresses could not be read (see the log).");
    return options_.oauth2->for_cloud(cloud).login_uri();
}

async::Task<void> CoreSyncerSystem::network_offline() {
    // The copy lives in the coroutine frame, so the client outlasts the wait even if the system is
    // destroyed meanwhile.
    auto client = options_.http_client;
    co_await client->wait_for_offline_retry();
}

}  // namespace orvane::core
