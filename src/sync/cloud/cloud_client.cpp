/*
 * Sends a provider's API requests and repeats them until a RequestPolicy decides to return or
 * raise. Each pass of the loop in request_task picks the token, sends the request, turns the
 * answer or network error into a Decision, and then carries that decision out. The OAuth2 client
 * and the retry waiters belong to the CloudClient, so its requests share token state and back-off,
 * while the policy, target address and refresh flags belong to one request. start opens the OAuth2
 * client and stop closes it.
 */
#include "sync/cloud/cloud_client.h"

#include <fmt/format.h>

#include "async/sync_primitives.h"
#include "fs/naming.h"
#include "net/errors.h"
#include "net/http_client.h"
#include "net/uri.h"
#include "sync/cloud/request_policy.h"
#include "sync/cloud/url_text.h"
#include "utils/log.h"
#include "utils/record.h"

namespace orvane::cloud {

// Turns a Location value into a full address, with base being the address that answered. A value
// starting with "/" replaces the whole path, and any other relative value replaces what follows
// the last "/": "z" against path "/x/y?q=1" gives "/x/z".
std::string resolve_location(std::string_view base, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return std::string(location);
    net::URI uri = net::URI::parse(base);
    if (!location.empty() && location.front() == '/') return uri.scheme + "://" + uri.host + std::string(location);
    // Relative to the answering address's folder.
    std::string path = uri.path.substr(0, uri.path.find_first_of("?#"));
    // The query is already gone, so a "/" inside it cannot be taken for the end of the folder.
    path = path.substr(0, path.rfind('/') + 1);
    return uri.scheme + "://" + uri.host + path + std::string(location);
}

// The fallback for data_http_ reads the member http_, because the parameter http has been moved
// from by then. oauth_ is built from the members as well, so http_, account_ and provider_ must be
// declared before it.
CloudClient::CloudClient(std::shared_ptr<net::CurlHTTPClient> http,
                         std::shared_ptr<net::CurlHTTPClient> data_http, Account account,
                         std::shared_ptr<OAuth2Provider> provider, const ErrorClass& error_class)
    : http_(std::move(http)),
      data_http_(data_http ? std::move(data_http) : http_),
      account_(std::move(account)),
      provider_(std::move(provider)),
      error_class_(error_class),
      oauth_(std::make_unique<OAuth2Client>(http_, account_, provider_)) {}

CloudClient::~CloudClient() = default;

void CloudClient::start() { oauth_->open(); }
void CloudClient::stop() { oauth_->close(); }

void CloudClient::update_account(Account account) {
    // Copied here and moved on the next line; the other order would store a moved-from account.
    account_ = account;
    oauth_->update_account(std::move(account));
}

async::Task<ConcealedStr> CloudClient::get_access_token() { return oauth_->get_token(); }

async::Task<nlohmann::ordered_json> CloudClient::get_tokens(OAuth2ApiKey key) {
    // The qualified name reaches the free function, which the member get_access_token would
    // otherwise hide. The key comes from the caller, and oauth_ is not involved.
    return ::orvane::cloud::get_access_token(http_, provider_, std::move(key));
}

// A plain function, not a coroutine: it has no co_await, so its body runs during the call. Adding
// one would change when the check below throws.
async::Task<CloudResponse> CloudClient::request(std::string method, std::string url,
                                                RequestOptions options) {
    // Refused here, before any task exists, so the caller sees it at the call.
    RequestPolicy check(method, url, options.idempotent, options.retry_server_errors,
                        account_.read_only);
    (void)check;
    // The task holds a shared_ptr to the client, which keeps it alive until the request ends. The
    // client must therefore itself be owned by a shared_ptr, or shared_from_this throws.
    return request_task(shared_from_this(), std::move(method), std::move(url), std::move(options));
}

namespace {

std::map<std::string, std::string> lower_cased(const net::Headers& headers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) {
        out.emplace(fs::ascii_lower(name), value);  // the first of repeated fields wins
    }
    return out;
}

// "scheme://host[:port]" of a URL: where a bearer token may be sent.
std::string origin_of(const std::string& url) {
    // The comparison is textual and includes the port, so "h" and "h:443" count as different
    // origins and the token is withheld between them.
    net::URI uri = net::URI::parse(url);
    return fs::ascii_lower(uri.scheme + "://" + uri.host);
}

}  // namespace

async::Task<CloudResponse> CloudClient::request_task(std::shared_ptr<CloudClient> self,
                                                     std::string method, std::string url,
                                                     RequestOptions options) {
    // Built once, outside the loop, so the same policy object judges every attempt and redirect of
    // this request.
    RequestPolicy policy(method, url, options.idempotent, options.retry_server_errors,
                         self->account_.read_only);
    auto http = options.data_request ? self->data_http_ : self->http_;
    net::Headers headers = options.headers;
    headers.set("User-Agent", std::string(USER_AGENT));
    const std::string log_url = quote_text(url_for_log(url));
    std::string target = url;
    // Taken from the first address and never updated, unlike target. A redirect chain that comes
    // back to this origin gets the token again.
    const std::string origin = origin_of(url);
    bool refreshed = false;
    std::optional<ConcealedStr> refused;

    while (true) {
        ConcealedStr token;
        // The account's token goes only to the host the request was made to: a redirect to a
        // download host (or anywhere else) is followed without it.
        if (options.authorize && origin_of(target) == origin) {
            // Asked for on every pass, so a retry after a refresh does not reuse the earlier copy.
            // It also stands outside the try block, so a failure to get a token goes straight to
            // the caller instead of being judged as a network error.
            token = co_await self->oauth_->get_token();
            headers.set("Authorization", "Bearer " + token.value());
        } else {
            // headers carries over from the previous pass, so a token set for the first host would
            // otherwise travel to the next one.
            headers.remove("Authorization");
        }
        if (refreshed) {
            refreshed = false;
            // Getting the same token again only changes the log line; the request is sent either
            // way.
            if (refused && *refused == token)
                log::warning("Retrying request to {} with the same access token!", log_url);
            else
                log::info("Retrying request to {} due to authentication error...", log_url);
        }

        Decision d;
        CloudResponse out;
        std::exception_ptr network_error;
        try {
            // Redirects are ours to follow (the hop limit, no repeat of a request that must not
            // repeat, no token for another host), so libcurl hands every 30x back.
            auto response = http->raw_request(method, target, headers, options.content, options.timeout, false);
            auto [status, response_headers] = co_await response->headers();
            out.status = status;
            out.headers = lower_cased(response_headers);
            bool success = status >= 200 && status < 300;
            // An answer outside 200 to 299 is read in full even without pre_read, because the
            // policy judges its body. Only a successful answer is handed over live, for the caller
            // to read.
            if (options.pre_read || !success) {
                out.body = co_await response->read();
                response->close();
            } else {
                out.live = response;
            }
            d = policy.on_status(status, out.headers, out.body, self->error_class_,
                                 self->oauth_->is_open());
        } catch (const net::CallbackError& e) {
            // The body producer's own failure (the file changed while uploading) is what the
            // caller understands, not libcurl's "aborted by callback".
            if (e.cause()) std::rethrow_exception(e.cause());
            throw;
        } catch (const net::CurlError& e) {
            // Kept for the RAISE step, which runs after this handler has ended. The waits are also
            // done down there because C++ does not allow co_await inside a catch handler.
            network_error = std::current_exception();
            d = policy.on_network_error(e.code(), e.what());
        }
        if (!d.log_message.empty()) {
            if (d.step == Step::RAISE) log::error("{}", d.log_message);
            else log::warning("{}", d.log_message);
        }

        switch (d.step) {
            case Step::RETURN:
                // The waiters belong to the client, so this success also resets the back-off that
                // its other requests see.
                if (d.reset_rate_limit) self->rate_limit_waiter_.ok();
                if (d.reset_server) self->server_waiter_.ok();
                // These two statuses can be final results too; their body was read above as a
                // non-success, and the caller gets it empty.
                if (out.status == 304 || out.status == 308) out.body.clear();
                co_return out;
            case Step::FOLLOW:
                // Resolved against the address that just answered, not the original one, so
                // relative redirects work over several hops. Method, content and the other headers
                // go along unchanged.
                target = resolve_location(target, *d.location);
                continue;
            case Step::WAIT_SERVER_RETRY:
                co_await self->server_waiter_.wait();
                continue;
            case Step::REFRESH_RETRY:
                refused = token;
                // Triggered before the possible raise, so even a request that gives up starts the
                // refresh for later ones.
                self->oauth_->trigger_refresh(token);
                if (d.raise_after) d.error->raise();
                refreshed = true;
                continue;
            case Step::RATE_LIMIT_RETRY: {
                // This delay comes on top of the waiter's own back-off below.
                if (d.sleep_seconds) co_await async::sleep(static_cast<double>(*d.sleep_seconds));
                log::warning("Rate limited. Waiting for {:.3f}s before retrying. {}",
                             self->rate_limit_waiter_.backoff_period(), log_url);
                co_await self->rate_limit_waiter_.wait();
                // The wait comes first even when the request gives up, so a caller that tries
                // again at once has already been slowed down.
                if (d.raise_after) d.error->raise();
                log::info("Retrying request due to rate limit error. {}", log_url);
                continue;
            }
            case Step::WAIT_OFFLINE_RETRY:
                // Waits on the client that sent the request, which for a data request is
                // data_http_.
                co_await http->wait_for_offline_retry();
                continue;
            case Step::RAISE:
                // Without d.error this must follow a network error: after a status answer
                // network_error is null, and rethrow_exception requires a non-null pointer.
                if (d.error) d.error->raise();
                std::rethrow_exception(network_error);
        }
    }
}

}  // namespace orvane::cloud
