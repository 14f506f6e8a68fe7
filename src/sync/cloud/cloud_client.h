#pragma once
// The base of the three providers' API clients: one request loop with authorisation, a single
// token refresh per call, redirects, server-error and rate-limit back-off, and waiting out a lost
// network behind the HTTP client's shared offline gate. The rules live in RequestPolicy; this
// carries them out.
//
//   auto client = std::make_shared<CloudClient>(http, data_http, account, registry.shared_for_cloud("gd"),
//                                               gd_error_class());
//   client->start();
//   CloudResponse r = co_await client->request("GET", api + "/about?fields=user");
//
// Everything runs on the core loop thread. The two waiters are per client, so one account's
// rate limiting or server trouble never slows another; the offline gate is shared by every user
// of the same HTTP client.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "net/content.h"
#include "net/headers.h"
#include "net/waiters.h"
#include "sync/cloud/account.h"
#include "sync/cloud/errors.h"
#include "sync/cloud/oauth2_client.h"
#include "sync/cloud/oauth2_provider.h"
#include "utils/concealed.h"

namespace orvane::net {
class CurlHTTPClient;
class CurlHTTPResponse;
}

namespace orvane::cloud {

inline constexpr double CLOUD_REQUEST_TIMEOUT = 40;
inline constexpr double SERVER_ERROR_MAX_WAIT = 60;
inline constexpr double RATE_LIMIT_MAX_WAIT = 60;

struct RequestOptions {
    net::Content content = net::Content::empty();
    net::Headers headers;
    bool authorize = true;
    // Read the whole body before returning; otherwise a 2xx body is left to stream from `live`.
    bool pre_read = true;
    // May be sent again after a network failure, a server error or a rate limit.
    bool idempotent = true;
    // Goes through the data client (transfers of file contents).
    bool data_request = false;
    double timeout = CLOUD_REQUEST_TIMEOUT;
    bool retry_server_errors = true;
};

struct CloudResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    // The body when it was read (pre_read, or any status outside 2xx); empty for 304 and 308.
    std::string body;
    // The transfer a streamed 2xx body is read from; null when the body was read.
    std::shared_ptr<net::CurlHTTPResponse> live;
};

class CloudClient : public std::enable_shared_from_this<CloudClient> {
public:
    // Builds the account's token keeper on the general client. error_class must outlive the
    // client (providers keep theirs as a static).
    CloudClient(std::shared_ptr<net::CurlHTTPClient> http,
                std::shared_ptr<net::CurlHTTPClient> data_http, Account account,
                std::shared_ptr<OAuth2Provider> provider,
                const ErrorClass& error_class = ErrorClass::base());
    virtual ~CloudClient();
    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

    void start();
    void stop();
    void update_account(Account account);
    const Account& account() const { return account_; }
    async::Task<ConcealedStr> get_access_token();
    // The token endpoint's answer to a refresh grant for a key.
    async::Task<nlohmann::ordered_json> get_tokens(OAuth2ApiKey key);

    // Throws ReadOnlyAccountError at once for anything but GET on a read-only account.
    async::Task<CloudResponse> request(std::string method, std::string url,
                                       RequestOptions options = {});

    OAuth2Client& oauth() { return *oauth_; }
    net::RetryWaiter& server_waiter() { return server_waiter_; }
    net::RateLimitWaiter& rate_limit_waiter() { return rate_limit_waiter_; }
    const ErrorClass& error_class() const { return error_class_; }

private:
    static async::Task<CloudResponse> request_task(std::shared_ptr<CloudClient> self,
                                                   std::string method, std::string url,
                                                   RequestOptions options);

    std::shared_ptr<net::CurlHTTPClient> http_;
    std::shared_ptr<net::CurlHTTPClient> data_http_;
    Account account_;
    std::shared_ptr<OAuth2Provider> provider_;
    const ErrorClass& error_class_;
    std::unique_ptr<OAuth2Client> oauth_;
    net::RetryWaiter server_waiter_{SERVER_ERROR_MAX_WAIT};
    net::RateLimitWaiter rate_limit_waiter_{RATE_LIMIT_MAX_WAIT};
};

// A redirect's target: absolute as given, or resolved against the address that answered.
std::string resolve_location(std::string_view base, std::string_view location);

}  // namespace orvane::cloud
