/*
 * Tests the decisions taken after each answer or network failure of a cloud request, with no
 * request being sent. A policy object lives for one call and remembers what has happened so far:
 * server errors, redirects, a token refresh, a rate limit. Given a status or a curl code, it
 * returns a Decision whose step tells the caller to return, wait, refresh, follow or raise.
 * Because of that memory, the order of the answers matters, and tests take a fresh policy when
 * they need a clean count.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "sync/cloud/request_policy.h"

namespace orvane::cloud {
namespace {

ORVANE_CLOUD_ERROR(TestRateLimit, RateLimitExceeded)

class PolicyErrorClass : public ErrorClass {
public:
    // Binds 429 to the rate limit error on top of the base class, as a provider would. Without
    // such a binding 429 is an ordinary client error, which a later test shows.
    PolicyErrorClass() : ErrorClass("TestError", ErrorClass::base()) { kind<TestRateLimit>(429); }
};

const PolicyErrorClass ERRORS;
const std::map<std::string, std::string> NO_HEADERS;

// Feeds one status to the policy with a fixed body text. The last argument says whether the token
// keeper can still refresh.
Decision answer(RequestPolicy& p, int status, std::map<std::string, std::string> headers = {},
                bool keeper_open = true) {
    return p.on_status(status, headers, "body", ERRORS, keeper_open);
}

TEST(RequestPolicy, SevenServerErrorsAreWaitedOutTheEighthIsRaised) {
    // As the tests below use them, the three flags say whether the request may be repeated,
    // whether retries are wanted, and whether the account is read-only.
    RequestPolicy p("GET", "https://api/x", true, true, false);
    for (int i = 0; i < 7; ++i) {
        auto d = answer(p, 503);
        EXPECT_EQ(d.step, Step::WAIT_SERVER_RETRY) << i;
        EXPECT_NE(d.log_message.find("Retrying due to server error"), std::string::npos);
    }
    auto ok = answer(p, 200);
    EXPECT_EQ(ok.step, Step::RETURN);
    // The success tells the caller to reset its server waiter, because errors came before it.
    EXPECT_TRUE(ok.reset_server);

    RequestPolicy q("GET", "https://api/x", true, true, false);
    // Alternates 502 and 500 to show that different server errors share one count. The eighth, a
    // 503, is raised, and its type follows that last status.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(answer(q, i % 2 ? 500 : 502).step, Step::WAIT_SERVER_RETRY);
    auto d = answer(q, 503);
    ASSERT_EQ(d.step, Step::RAISE);
    EXPECT_TRUE(dynamic_cast<ServiceUnavailableError*>(d.error.get()));
}

TEST(RequestPolicy, RequestsThatMustNotRepeatRaiseServerErrorsAtOnce) {
    // Either flag alone is enough to stop a retry: the first policy may not repeat its request,
    // the second has retries switched off.
    RequestPolicy post("POST", "https://api/x", false, true, false);
    EXPECT_EQ(answer(post, 503).step, Step::RAISE);
    RequestPolicy no_retry("GET", "https://api/x", true, false, false);
    EXPECT_EQ(answer(no_retry, 500).step, Step::RAISE);
}

TEST(RequestPolicy, OneRefreshPerCall) {
    RequestPolicy p("GET", "https://api/x?access_token=secret", true, true, false);
    auto first = answer(p, 401);
    EXPECT_EQ(first.step, Step::REFRESH_RETRY);
    // False means that the request is simply sent again after the refresh, with no error to raise.
    EXPECT_FALSE(first.raise_after);
    auto second = answer(p, 401);
    ASSERT_EQ(second.step, Step::RAISE);
    EXPECT_TRUE(dynamic_cast<AuthError*>(second.error.get()));
    EXPECT_NE(second.log_message.find("even after refresh"), std::string::npos);
    // The address holds a token in its query, and the log message must not show it.
    EXPECT_EQ(second.log_message.find("secret"), std::string::npos);

    // An upload refreshes for the next request but is not repeated itself.
    RequestPolicy post("POST", "https://api/x", false, true, false);
    auto d = answer(post, 401);
    EXPECT_EQ(d.step, Step::REFRESH_RETRY);
    // The caller refreshes first and then raises the error that comes with the decision.
    EXPECT_TRUE(d.raise_after);
    EXPECT_TRUE(dynamic_cast<AuthError*>(d.error.get()));
    // A closed token keeper cannot refresh.
    RequestPolicy closed("GET", "https://api/x", true, true, false);
    EXPECT_EQ(answer(closed, 401, {}, false).step, Step::RAISE);
}

TEST(RequestPolicy, RateLimitsHonourRetryAfterUpToAnHour) {
    // Whole seconds are taken as given up to 3600, so 3 stays 3 and 86400 becomes 3600. A date or
    // a missing header leaves the sleep empty.
    struct Case {
        std::map<std::string, std::string> headers;
        std::optional<int> sleep;
    } cases[] = {
        {{{"retry-after", "3"}}, 3},
        {{{"retry-after", "86400"}}, 3600},
        {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        RequestPolicy p("GET", "https://api/x", true, true, false);
        auto d = answer(p, 429, c.headers);
        EXPECT_EQ(d.step, Step::RATE_LIMIT_RETRY);
        EXPECT_EQ(d.sleep_seconds, c.sleep);
        EXPECT_FALSE(d.raise_after);
        // The success after a rate limit lets the waiter start over.
        EXPECT_TRUE(answer(p, 200).reset_rate_limit);
    }
    RequestPolicy fresh("GET", "https://api/x", true, true, false);
    // No rate limit came before this success, so there is nothing to reset.
    EXPECT_FALSE(answer(fresh, 204).reset_rate_limit);
    RequestPolicy post("POST", "https://api/x", false, true, false);
    // A request that may not be repeated still reports the wait of 5 seconds, but its error is
    // raised afterwards.
    auto d = answer(post, 429, {{"retry-after", "5"}});
    EXPECT_EQ(d.sleep_seconds, 5);
    EXPECT_TRUE(d.raise_after);
    EXPECT_TRUE(dynamic_cast<RateLimitExceeded*>(d.error.get()));
    // Without the provider's binding a 429 is just a client error.
    RequestPolicy base("GET", "https://api/x", true, true, false);
    auto plain = base.on_status(429, NO_HEADERS, "", ErrorClass::base(), true);
    EXPECT_EQ(plain.step, Step::RAISE);
    EXPECT_TRUE(dynamic_cast<MiscClientError*>(plain.error.get()));
}

TEST(RequestPolicy, RedirectsAndOtherStatuses) {
    RequestPolicy p("GET", "https://api/x", true, true, false);
    // Four redirects are followed, with 307 and 302 sharing one count; the fifth is raised as a
    // loop.
    for (int i = 0; i < 4; ++i) {
        auto d = answer(p, i % 2 ? 302 : 307, {{"location", "https://api/y"}});
        ASSERT_EQ(d.step, Step::FOLLOW);
        EXPECT_EQ(d.location, "https://api/y");
    }
    auto loop = answer(p, 301, {{"location", "https://api/y"}});
    ASSERT_EQ(loop.step, Step::RAISE);
    EXPECT_STREQ(loop.error->what(), "Too many redirects from server");

    RequestPolicy post("POST", "https://api/x", false, true, false);
    // A request that may not be repeated is not sent on to another address either, even with a
    // location given.
    EXPECT_EQ(answer(post, 303, {{"location", "https://api/y"}}).step, Step::RAISE);

    // 304 and 308 go back to the caller as they are. The others raise, including 102 and 300,
    // which are neither success nor error statuses.
    struct Case {
        int status;
        Step step;
    } cases[] = {{304, Step::RETURN}, {308, Step::RETURN}, {400, Step::RAISE}, {404, Step::RAISE},
                 {418, Step::RAISE},  {102, Step::RAISE},  {300, Step::RAISE}};
    for (const auto& c : cases) {
        // A new policy for each status keeps one case from affecting the next.
        RequestPolicy q("GET", "https://api/x", true, true, false);
        EXPECT_EQ(answer(q, c.status).step, c.step) << c.status;
    }
    RequestPolicy q("GET", "https://api/x", true, true, false);
    EXPECT_TRUE(dynamic_cast<NotFound*>(answer(q, 404).error.get()));
    EXPECT_NE(answer(q, 400).log_message.find("Bad request"), std::string::npos);
    EXPECT_STREQ(answer(q, 102).error->what(), "Unhandled status: 102 'body'");
}

TEST(RequestPolicy, ReadOnlyAccountsOnlyRead) {
    EXPECT_NO_THROW(RequestPolicy("GET", "u", true, true, true));
    for (const char* m : {"POST", "PATCH", "PUT", "DELETE"}) {
        try {
            // The constructor itself throws, so no policy exists with which a write could go on.
            // The repeat and retry flags are both on and do not help.
            RequestPolicy(m, "u", true, true, true);
            ADD_FAILURE() << m;
        } catch (const ReadOnlyAccountError& e) {
            EXPECT_STREQ(e.what(), "Write operations to the cloud is not allowed for read-only accounts.");
        }
    }
}

TEST(RequestPolicy, NetworkFailures) {
    RequestPolicy p("GET", "https://api/x?token=t", true, true, false);
    // Failures to reach the server or keep the connection are waited out. One policy takes five in
    // a row and still says wait.
    for (int code : {CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_CONNECT, CURLE_OPERATION_TIMEDOUT,
                     CURLE_RECV_ERROR, CURLE_SSL_CONNECT_ERROR}) {
        auto d = p.on_network_error(code, "boom");
        EXPECT_EQ(d.step, Step::WAIT_OFFLINE_RETRY) << code;
        // The query string, with its token, is cut from the address before it is logged.
        EXPECT_EQ(d.log_message, "Net error: 'boom' GET 'https://api/x'");
    }
    // These do not mean being offline: waiting would not mend a refused certificate, a bad
    // certificate file or a redirect loop.
    for (int code : {CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CACERT_BADFILE, CURLE_TOO_MANY_REDIRECTS})
        EXPECT_EQ(p.on_network_error(code, "bad cert").step, Step::RAISE) << code;
    RequestPolicy post("PUT", "https://api/x", false, true, false);
    // The same code that makes a GET wait is raised at once for a request that may not be
    // repeated.
    EXPECT_EQ(post.on_network_error(CURLE_COULDNT_CONNECT, "x").step, Step::RAISE);
}

}  // namespace
}  // namespace orvane::cloud
