/*
 * Runs the two login flows up to a finished account. The browser flow opens an address, waits on
 * the relay's event stream for a sealed result, opens it with the secrets made at the start and
 * exchanges the code inside for tokens. The pasted-code flow goes straight to the exchange. Both
 * then pass the key and access token to finish, which asks the provider who the user is. Failures
 * leave as exceptions, and the account stays empty until that last request has succeeded.
 */
#include "sync/cloud/login_work.h"

#include <fmt/format.h>

#include "async/task.h"
#include "net/errors.h"
#include "net/http_client.h"
#include "sync/cloud/oauth2_client.h"
#include "sync/cloud/relay.h"
#include "utils/log.h"

namespace orvane::cloud {

namespace {

// The browser opener is not checked here because the pasted-code login works without it;
// ExternalLogin checks it itself.
std::shared_ptr<LoginServices> services_or_fail(std::shared_ptr<LoginServices> services) {
    if (!services || !services->http || !services->registry)
        throw LoginError("Logins are not available: the application did not set up its login services.");
    return services;
}

// The relay keeps a login's record until told otherwise; it held the sealed result, so it goes.
async::Task<void> delete_relay_record(std::shared_ptr<net::CurlHTTPClient> http, std::string url) {
    try {
        auto response = http->raw_request("DELETE", url, {}, net::Content::empty(), 60);
        auto [status, headers] = co_await response->headers();
        response->close();
        if (status >= 300) log::warning("The login relay refused to delete the login record ({}).", status);
    } catch (const std::exception& e) {
        log::warning("Could not delete the login record from the relay: {}", e.what());
    }
}

// The first "patch" event of the relay's stream: the sealed login result.
async::Task<nlohmann::ordered_json> read_relay_patch(std::shared_ptr<net::CurlHTTPClient> http,
                                                     std::string url) {
    net::Headers headers{{"Accept", "text/event-stream"}};
    auto response = http->raw_request("GET", url, headers, net::Content::empty(), RELAY_STALL_SECONDS);
    auto [status, response_headers] = co_await response->headers();
    if (status != 200) {
        response->close();
        throw LoginError(fmt::format("Unexpected response code: {}", status));
    }
    RelayStreamParser parser;
    // Kept across chunks, because a network read can end in the middle of a line. Blank lines are
    // passed on too, since they separate events in an event stream.
    std::string line;
    while (true) {
        std::string chunk = co_await response->read1();
        // An empty chunk marks the end of the stream; reaching it without a patch ends in the
        // error below.
        if (chunk.empty()) break;
        for (char c : chunk) {
            if (c != '\n') {
                line += c;
                continue;
            }
            auto patch = parser.feed_line(line);
            line.clear();
            if (patch) {
                response->close();
                co_return std::move(*patch);
            }
        }
    }
    response->close();
    throw LoginError("The login relay ended the stream before the login finished. Please try again.");
}

}  // namespace

async::Task<void> LoginWork::finish(std::shared_ptr<LoginServices> services,
                                    std::shared_ptr<OAuth2Provider> provider, OAuth2ApiKey key,
                                    ConcealedStr access_token) {
    UserInfo info = co_await get_user_info(services->http, provider, access_token);
    // Set only after the user information has arrived, so a failed request leaves no half-made
    // account behind.
    account_ = account_from_login(std::move(info), key);
    log::info("Logged in to {} as {}.", provider->config().display_name, quote_text(account_->email));
}

async::Task<void> ExternalLogin::_do() {
    auto services = services_or_fail(var(LOGIN_SERVICES));
    auto provider = services->registry->shared_for_cloud(f.cloud);
    // Settings and the opener are checked before any secret is made or a browser window appears,
    // so a setup problem fails at once.
    const EndpointSettings& settings = services->registry->settings();
    if (settings.connect.connect_url.empty())
        throw_missing_setting(settings, "connect.connect_url", "connect service address");
    if (settings.connect.relay_url.empty())
        throw_missing_setting(settings, "connect.relay_url", "login relay address");
    if (!services->open_url) throw LoginError("This edition cannot open a browser for the login.");

    // The same secrets must serve the whole flow: they go into the browser address, name the relay
    // record and open the result.
    ExternalLoginSecrets secrets = make_external_login_secrets();
    std::string challenge = provider->generate_code_challenge();
    // Held locally before the long wait, so the exchange uses this value whatever happens to the
    // shared provider meanwhile. The token endpoint accepts the code only with the verifier that
    // matches the challenge sent through the browser.
    ConcealedStr verifier = provider->code_verifier();
    services->open_url(connect_login_url(settings.connect.connect_url, secrets, f.cloud, challenge));

    std::string record = relay_record_url(settings.connect.relay_url, secrets.login_id);
    log::info("Waiting for the {} login to finish in the browser.", provider->config().display_name);
    nlohmann::ordered_json patch = co_await read_relay_patch(services->http, record);
    // Started before the result is opened, so the record is deleted even when opening it or the
    // exchange fails.
    async::spawn(delete_relay_record(services->http, record), "delete_relay_record");

    // Refused here, before any token request, when the result was tampered with.
    RelayResult result = open_relay_result(patch, secrets);
    // The client id, secret and redirect address come from the relay's result here, not from the
    // provider's configuration as in the pasted-code login.
    auto [key, access] = co_await get_api_key(services->http, provider, result.api_id,
                                              result.api_secret, result.redirect_uri, result.code,
                                              verifier, LOGIN_CODE_EXCHANGE_ATTEMPTS);
    co_await finish(services, provider, std::move(key), std::move(access));
}

async::Task<void> AlternativeLogin::_do() {
    auto services = services_or_fail(var(LOGIN_SERVICES));
    auto provider = services->registry->shared_for_cloud(f.cloud);
    // No relay and no sealed result are involved; the client id and secret come from the
    // provider's configuration.
    auto [key, access] = co_await get_api_key_by_auth_code(services->http, provider, f.code,
                                                           LOGIN_CODE_EXCHANGE_ATTEMPTS);
    co_await finish(services, provider, std::move(key), std::move(access));
}

}  // namespace orvane::cloud
