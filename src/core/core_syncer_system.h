#pragma once
// The daemon's syncer system: the configuration folder's "data" and "live" folders for the
// account databases, the main object's HTTP clients and settings store, the service addresses of
// the configured host, and the two login works.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/task.h"
#include "sync/cloud/account.h"
#include "sync/engine/syncer_system.h"
#include "utils/concealed.h"

namespace orvane::cloud {
class OAuth2Registry;
}

namespace orvane::core {

class Settings;

struct CoreSyncerSystemOptions {
    std::string app_name;
    std::string app_profile_name;
    std::string app_data_path;
    std::string host;
    bool headless = false;
    bool skip_local_scan = false;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<net::CurlHTTPClient> http_client;
    std::shared_ptr<net::CurlHTTPClient> http_client_for_data;
    std::shared_ptr<net::CurlHTTPClient> http_client_for_user;
    // Null when the endpoints could not be read: logins then fail with a message saying so.
    std::shared_ptr<cloud::OAuth2Registry> oauth2;
    // Opens the external login's address in the user's browser (it carries a secret).
    std::function<void(const ConcealedStr& url)> open_url;
};

class CoreSyncerSystem : public sync::SyncerSystem {
    ORVANE_WORK_GROUP_CLASS(sync::SyncerSystem)

public:
    // Creates the "data" and "live" folders and listens to the HTTP clients' online reports.
    static std::shared_ptr<CoreSyncerSystem> create(CoreSyncerSystemOptions options);
    explicit CoreSyncerSystem(CoreSyncerSystemOptions options);
    ~CoreSyncerSystem() override;

    std::string get_app_name() const override { return options_.app_name; }
    std::string get_app_name_with_profile() const { return options_.app_profile_name; }
    const sync::Endpoints& get_endpoints() const override { return endpoints_; }
    std::shared_ptr<net::CurlHTTPClient> get_http_client() const override { return options_.http_client; }
    std::shared_ptr<net::CurlHTTPClient> get_http_client_for_data() const override;
    std::shared_ptr<net::CurlHTTPClient> get_http_client_for_user() const override;
    std::string get_app_data_path() const override { return options_.app_data_path; }
    const std::string& data_path() const { return data_path_; }
    const std::string& live_path() const { return live_path_; }

    // "<data>/<cloud>-<account id>.db" and "<live>/live-<cloud>-<account id>.db". Throws
    // sync::EngineError for an id or provider code that is not a plain file-name part.
    std::string get_db_uri(const cloud::Account& account) const override;
    std::string get_live_db_uri(const cloud::Account& account) const override;

    // Stored in the settings, then handed to the account's syncer.
    void save_account(const cloud::Account& account) override;
    void remove_account(const std::string& account_id) override;
    // Stored in the settings, then applied.
    async::Task<void> set_paused(bool paused) override;

    bool skip_local_scan() const { return skip_local_scan_; }
    void set_skip_local_scan(bool skip) { skip_local_scan_ = skip; }

    // The browser login through the connect service, and the pasted-code login. The account the
    // login produced, or nothing.
    async::Task<std::optional<cloud::Account>> external_login(std::string cloud);
    async::Task<std::optional<cloud::Account>> alternative_login(std::string cloud, ConcealedStr code);
    // The provider's own login address for a pasted-code login.
    std::string get_alternative_login_url(const std::string& cloud);
    // Until the general HTTP client's offline retry is due.
    async::Task<void> network_offline();

private:
    CoreSyncerSystemOptions options_;
    sync::Endpoints endpoints_;
    std::string data_path_;
    std::string live_path_;
    bool skip_local_scan_;
};

}  // namespace orvane::core
