#pragma once
// OAuth2 over the network: the code exchange, the refresh grant and the user information
// request, and the per-account token keeper that hands current access tokens to a cloud client.
//
// The keeper runs one refresher task per account. Every caller of get_token() shares its pending
// token, so however many requests are refused with the same token, the provider sees one refresh.
//
//   auto keeper = std::make_shared<OAuth2Client>(http, account, registry.shared_for_cloud("gd"));
//   keeper->add_token_refresh_callback([&](const Account& a) { persist(a); });
//   keeper->open();
//   ConcealedStr token = co_await keeper->get_token();
//   ... a 401 with that token: keeper->trigger_refresh(token); token = co_await keeper->get_token();
//
// Everything runs on the core loop thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/task.h"
#include "sync/cloud/account.h"
#include "sync/cloud/oauth2_key.h"
#include "sync/cloud/oauth2_provider.h"
#include "utils/concealed.h"

namespace orvane::net {
class CurlHTTPClient;
}

namespace orvane::cloud {

inline constexpr int64_t TOKEN_REQUEST_UNLIMITED = 1073741824;

// The authorisation-code grant with the given client and verifier. A refused code becomes the
// error code_exchange_error() names (a pasted code the provider calls "invalid_grant" reads
// "Auth code received is invalid. Please try again."). Returns the key and the access token.
async::Task<std::pair<OAuth2ApiKey, ConcealedStr>> get_api_key(
    std::shared_ptr<net::CurlHTTPClient> http, std::shared_ptr<OAuth2Provider> provider,
    std::string api_id, ConcealedStr api_secret, std::optional<std::string> redirect_uri,
    ConcealedStr code, ConcealedStr verifier, int64_t max_attempts);

// The same with the provider's configured client, redirect address and latest verifier.
async::Task<std::pair<OAuth2ApiKey, ConcealedStr>> get_api_key_by_auth_code(
    std::shared_ptr<net::CurlHTTPClient> http, std::shared_ptr<OAuth2Provider> provider,
    ConcealedStr code, int64_t max_attempts);

// One refresh grant for a key: the token endpoint's JSON answer. Network failures and server
// errors are retried without limit by the HTTP client; a 403 is the endpoint's rate limiting and
// is asked again every 25 seconds; any other refusal is InvalidToken.
async::Task<nlohmann::ordered_json> get_access_token(std::shared_ptr<net::CurlHTTPClient> http,
                                                     std::shared_ptr<OAuth2Provider> provider,
                                                     OAuth2ApiKey key);

// Who the access token belongs to.
async::Task<UserInfo> get_user_info(std::shared_ptr<net::CurlHTTPClient> http,
                                    std::shared_ptr<OAuth2Provider> provider,
                                    ConcealedStr access_token);

class OAuth2ClientClosed : public Error {
public:
    using Error::Error;
};

// The token keeper of one account.
class OAuth2Client {
public:
    // Reads the key from the account's extras (InvalidToken when it has no refresh token).
    OAuth2Client(std::shared_ptr<net::CurlHTTPClient> http, Account account,
                 std::shared_ptr<OAuth2Provider> provider);
    ~OAuth2Client();
    OAuth2Client(const OAuth2Client&) = delete;
    OAuth2Client& operator=(const OAuth2Client&) = delete;

    // Starts the refresher, which fetches the first token at once. Opening twice fails with
    // "OAuth2Client has already been opened.".
    void open();
    // Stops the refresher; callers waiting for a token get OAuth2ClientClosed.
    void close();
    bool is_open() const;

    // The current access token: waits while a requested refresh runs, hands out the last token
    // while a scheduled one runs (it is still valid for about ten minutes), rethrows the error
    // of a refresh that failed (InvalidToken: the user must log in again).
    async::Task<ConcealedStr> get_token();
    // A request was refused with `used`: the first report of a token causes one refresh; later
    // reports of the same token wait for that refresh.
    void trigger_refresh(const ConcealedStr& used);
    // Takes the account's key; a changed refresh token drops the access token and refreshes.
    void update_account(Account account);
    // Called with the account after the provider rotated its refresh token, so it is persisted.
    void add_token_refresh_callback(std::function<void(const Account&)> callback);

    const Account& account() const;
    // Refresh grants sent so far (diagnostics and tests).
    int refreshes() const;

private:
    struct State;
    static async::Task<void> refresher(std::shared_ptr<State> state);
    static async::Task<ConcealedStr> get_token_task(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace orvane::cloud
