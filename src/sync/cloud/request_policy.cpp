/*
 * Turns the outcome of one request attempt into a Decision and keeps the counts that make later
 * decisions differ. An object belongs to one call with all its repeats, since nothing here resets
 * its redirect, server-error, refresh or rate-limit state. HTTP answers go to on_status and
 * transport failures to on_network_error; the caller then carries out the returned step. For 4xx
 * and 5xx the type of the error built by error_class picks the branch, not the status number.
 */
#include "sync/cloud/request_policy.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "sync/cloud/url_text.h"
#include "utils/record.h"

namespace orvane::cloud {

RequestPolicy::RequestPolicy(std::string method, std::string_view url, bool idempotent,
                             bool retry_server_errors, bool read_only)
    : method_(std::move(method)),
      url_(url_for_log(url)),
      idempotent_(idempotent),
      retry_server_errors_(retry_server_errors) {
    // Tests the member because the parameter has been moved from. The comparison is exact, so the
    // method must arrive in upper case.
    if (read_only && method_ != "GET")
        throw ReadOnlyAccountError("Write operations to the cloud is not allowed for read-only accounts.");
}

namespace {

Decision raise(std::shared_ptr<Error> error, std::string log = {}) {
    Decision d;
    d.step = Step::RAISE;
    d.error = std::move(error);
    d.log_message = std::move(log);
    return d;
}

std::optional<std::string> header(const std::map<std::string, std::string>& headers,
                                  const std::string& name) {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

}  // namespace

Decision RequestPolicy::on_status(int status, const std::map<std::string, std::string>& headers,
                                  const std::string& body, const ErrorClass& error_class,
                                  bool token_keeper_open) {
    std::string uri = quote_text(url_);
    if (status >= 200 && status < 300) {
        Decision d;
        // Set only if this call was rate limited earlier, while reset_server accompanies every
        // 2xx.
        d.reset_rate_limit = rate_limited_;
        d.reset_server = true;
        return d;
    }
    // 308 goes back to the caller and is not followed, unlike 307; neither status here resets a
    // waiter.
    if (status == 304 || status == 308) return Decision{};
    if (status == 301 || status == 302 || status == 303 || status == 307) {
        auto location = header(headers, "location");
        // The check comes before the increment, so with a limit of 4 the fourth redirect is
        // followed and the fifth raises. A missing location header raises the same error.
        if (redirects_ >= MAX_REDIRECTS || !idempotent_ || !location)
            return raise(std::make_shared<UnexpectedResponse>("Too many redirects from server"));
        ++redirects_;
        Decision d;
        d.step = Step::FOLLOW;
        // Passed on as the server wrote it, so it may be a relative address.
        d.location = std::move(location);
        return d;
    }
    if (status >= 400 && status < 600) {
        std::shared_ptr<Error> error =
            error_class.from_response(status, header(headers, "content-type").value_or(""), body);
        if (dynamic_cast<ServerError*>(error.get())) {
            if (!idempotent_ || !retry_server_errors_) return raise(error);
            // Counts before comparing: with a limit of 7, server errors one to seven are retried
            // and the eighth raises. Other answers in between do not restart the count.
            if (++server_errors_ > MAX_SERVER_ERRORS) return raise(error);
            Decision d;
            d.step = Step::WAIT_SERVER_RETRY;
            d.log_message = fmt::format("Retrying due to server error: {}", quote_text(error->what()));
            return d;
        }
        if (dynamic_cast<AuthError*>(error.get())) {
            if (!token_keeper_open) return raise(error);
            if (refreshed_)
                return raise(error, fmt::format("Authentication error encountered while requesting "
                                                "to {} even after refresh",
                                                uri));
            // Set when the refresh is ordered, not when it succeeds, so a second authentication
            // error in this call is final.
            refreshed_ = true;
            Decision d;
            d.step = Step::REFRESH_RETRY;
            d.log_message = fmt::format(
                "Refreshing token due to authentication error while requesting to {}", uri);
            // The token is still refreshed, but the request is not sent again; its error is thrown
            // afterwards.
            if (!idempotent_) {
                d.error = error;
                d.raise_after = true;
            }
            return d;
        }
        if (dynamic_cast<RateLimitExceeded*>(error.get())) {
            // Remembered so that a later 2xx can ask for the rate-limit reset. Without a
            // retry-after header sleep_seconds stays empty, and no counter here limits these
            // retries.
            rate_limited_ = true;
            Decision d;
            d.step = Step::RATE_LIMIT_RETRY;
            if (auto retry_after = header(headers, "retry-after"))
                d.sleep_seconds = retry_after_seconds(*retry_after);
            if (!idempotent_) {
                d.error = error;
                d.raise_after = true;
            }
            return d;
        }
        if (dynamic_cast<BadRequest*>(error.get()))
            return raise(error, fmt::format("Bad request: {}", uri));
        return raise(error);
    }
    // Reached by statuses outside the branches above, such as 1xx, 300 or 600.
    return raise(std::make_shared<UnexpectedResponse>(
        fmt::format("Unhandled status: {} {}", status, quote_text(body))));
}

// Codes not listed, such as a timeout, a failed name lookup or CURLE_SSL_CONNECT_ERROR, count as
// temporary and lead to a wait.
bool is_fatal_network_error(int code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return true;
        default:
            return false;
    }
}

Decision RequestPolicy::on_network_error(int curl_code, const std::string& message) {
    Decision d;
    // A request that must not repeat is raised for any code, since the connection may have failed
    // after the server acted on it.
    if (!idempotent_ || is_fatal_network_error(curl_code)) {
        // No error of ours: the loop rethrows the network error itself.
        d.step = Step::RAISE;
        return d;
    }
    d.step = Step::WAIT_OFFLINE_RETRY;
    d.log_message = fmt::format("Net error: {} {} {}", quote_text(message), method_, quote_text(url_));
    return d;
}

}  // namespace orvane::cloud
