#pragma once
// What the cloud client's request loop does after each attempt, kept apart from the sending so
// every rule (one refresh per call, seven server errors, four redirects, rate limits, the
// read-only refusal, which network failures are worth waiting out) is plain, testable logic.
// The loop asks for a decision and carries it out: wait on a waiter, refresh, follow, or throw.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/cloud/errors.h"

namespace orvane::cloud {

inline constexpr int MAX_SERVER_ERRORS = 7;
inline constexpr int MAX_REDIRECTS = 4;

ORVANE_CLOUD_ERROR(ReadOnlyAccountError, ClientError)
// A redirect loop, a redirect of a request that must not repeat, or a status no rule covers.
ORVANE_CLOUD_ERROR(UnexpectedResponse, Error)

enum class Step {
    RETURN,             // hand the response to the caller (2xx, 304, 308)
    FOLLOW,             // request `location` instead
    WAIT_SERVER_RETRY,  // wait on the server-error waiter, then try again
    REFRESH_RETRY,      // have the token keeper replace the refused token, then try again
    RATE_LIMIT_RETRY,   // sleep `sleep_seconds` if set, wait on the rate-limit waiter, try again
    WAIT_OFFLINE_RETRY, // wait behind the HTTP client's offline gate, then try again
    RAISE,              // throw `error`, or rethrow the network error when there is none
};

struct Decision {
    Step step = Step::RETURN;
    std::optional<std::string> location;
    std::optional<int> sleep_seconds;
    // For RAISE; also set for RATE_LIMIT_RETRY and REFRESH_RETRY of a request that must not repeat:
    // the wait or refresh happens, then the error is thrown.
    std::shared_ptr<Error> error;
    bool raise_after = false;
    bool reset_rate_limit = false;  // a success after a rate limit: the waiter starts over
    bool reset_server = false;      // any success: release the server-error waiters
    std::string log_message;        // what the loop logs before acting (empty: nothing)
};

class RequestPolicy {
public:
    // Throws ReadOnlyAccountError for anything but GET on a read-only account. Log messages show
    // the URL without its query string (tokens travel there with some providers).
    RequestPolicy(std::string method, std::string_view url, bool idempotent,
                  bool retry_server_errors, bool read_only);

    // After an answer. headers have lower-cased names. token_keeper_open: a closed keeper cannot
    // refresh, so a 401 is final.
    Decision on_status(int status, const std::map<std::string, std::string>& headers,
                       const std::string& body, const ErrorClass& error_class,
                       bool token_keeper_open);

    // After a network failure with libcurl's code. A certificate failure or a redirect loop is
    // raised: waiting would leave the account silently offline behind a bad certificate.
    Decision on_network_error(int curl_code, const std::string& message);

    int server_errors() const { return server_errors_; }
    int redirects() const { return redirects_; }
    bool refreshed() const { return refreshed_; }

private:
    std::string method_;
    std::string url_;
    bool idempotent_;
    bool retry_server_errors_;
    int server_errors_ = 0;
    int redirects_ = 0;
    bool refreshed_ = false;
    bool rate_limited_ = false;
};

// libcurl codes that retrying cannot mend: certificate and TLS set-up failures, redirect loops.
bool is_fatal_network_error(int curl_code);

}  // namespace orvane::cloud
