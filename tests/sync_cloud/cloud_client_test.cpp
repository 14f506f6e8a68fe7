// The request loop and the token keeper against a loopback provider, on the virtual clock.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "async/sync_primitives.h"
#include "async/testing.h"
#include "net/errors.h"
#include "net/http_client.h"
#include "sync/cloud/cloud_client.h"
#include "sync/cloud/request_policy.h"
#include "sync/cloud/resource.h"
#include "token_server.h"

namespace orvane::cloud {
namespace {

using async::Task;
using testing::Scripted;
using testing::TokenServer;

// A provider error class that binds what the base leaves to providers.
const ErrorClass& test_errors() {
    // Built once, on the first call, and alive until the program ends, so clients can be given a
    // reference to it.
    static const ErrorClass cls = [] {
        ErrorClass c("TestError", ErrorClass::base());
        c.kind<RateLimitExceeded>(429);
        return c;
    }();
    return cls;
}

struct RequestBody : Resource {
    ORVANE_RESOURCE(RequestBody)
};

// Each scenario runs as one coroutine on the loop: the token keeper always has a timer pending,
// and a virtual clock left idle between two calls from the test thread would jump to it.
class CloudClientTest : public ::testing::Test {
public:
    void SetUp() override {
        // Loopback answers take a few milliseconds (more under the sanitizers): the clock must
        // not jump to the keeper's next refresh while one is on its way.
        loop.call([this] { loop.clock()->set_external_grace(std::chrono::seconds(30)); });
        // Only the provider's two addresses and the client's credentials are replaced, so that
        // token refreshes go to the loopback server.
        auto settings = EndpointSettings::production();
        settings.gd.token_url = server.url("/token");
        settings.gd.userinfo_url = server.url("/userinfo");
        settings.gd.client_id = "client-1";
        settings.gd.client_secret = conceal("secret-1");
        registry = std::make_shared<OAuth2Registry>(settings);
        // The HTTP client is made on the loop, where TearDown also releases it.
        http = loop.call([] { return std::make_shared<net::CurlHTTPClient>(); });
    }
    void TearDown() override {
        loop.call([this] {
            // A test may already have dropped the client, as the redirect test does. Stopping
            // comes before the release so that the keeper's pending timer does not outlive the
            // test.
            if (client) client->stop();
            client.reset();
            http.reset();
        });
    }

    // The key holds the same client id and secret as the registry's settings. `refresh` differs
    // from the default only where a test plays a new login.
    Account account(bool read_only = false, std::string refresh = "rt-1") {
        Account a;
        a.cloud = "gd";
        a.id = "u-42";
        a.email = "ada@example.org";
        a.read_only = read_only;
        OAuth2ApiKey key{"client-1", conceal("secret-1"), conceal(refresh), std::nullopt, std::nullopt};
        key.to_extras(a.extras);
        return a;
    }

    // On the loop.
    std::shared_ptr<CloudClient> start(bool read_only = false,
                                       std::function<void(const Account&)> on_rotate = nullptr) {
        // A test may call start() twice, for instance to go from a writable to a read-only
        // account; the earlier keeper is stopped first so that only one refreshes at a time.
        if (client) client->stop();
        client = std::make_shared<CloudClient>(http, nullptr, account(read_only),
                                               registry->shared_for_cloud("gd"), test_errors());
        // Registered before start(), because the first refresh can already rotate the token and
        // its report would otherwise be missed.
        if (on_rotate) client->oauth().add_token_refresh_callback(std::move(on_rotate));
        client->start();
        return client;
    }
    Task<CloudResponse> get(std::string path, RequestOptions options = {}, std::string method = "GET") {
        return client->request(std::move(method), server.url(path), std::move(options));
    }
    static double now() { return async::to_seconds(async::now().time_since_epoch()); }
    template <class F>
    auto srv(F f) {
        return server.with(std::move(f));
    }
    int refreshes() {
        return server.with([](TokenServer& s) { return s.refresh_requests; });
    }
    int api_requests() {
        return server.with([](TokenServer& s) { return s.api_requests; });
    }
    // Sets the answers for the next requests, given out in order; once they are used up the server
    // answers 200. The request count starts again at zero, so api_requests() covers only what came
    // after this call, while refreshes() keeps counting over the whole test.
    void script(std::deque<Scripted> answers) {
        server.with([&](TokenServer& s) {
            s.api_requests = 0;
            s.script = std::move(answers);
            return 0;
        });
    }
    // Awaits the request and tells whether it ended with an E. A normal end gives false; an
    // exception of another type is not caught here and goes on to the awaiting scenario.
    template <class E>
    static Task<bool> raises(Task<CloudResponse> t) {
        bool raised = false;
        try {
            co_await std::move(t);
        } catch (const E&) {
            raised = true;
        }
        co_return raised;
    }
    // The same check for a call that yields a token instead of a response.
    template <class E>
    static Task<bool> raises_token(Task<ConcealedStr> t) {
        bool raised = false;
        try {
            co_await std::move(t);
        } catch (const E&) {
            raised = true;
        }
        co_return raised;
    }

    // Members are destroyed in reverse order, so the server outlives the loop and everything that
    // may still talk to it.
    TokenServer server;
    async::testing::TestLoop loop;
    std::shared_ptr<OAuth2Registry> registry;
    std::shared_ptr<net::CurlHTTPClient> http;
    std::shared_ptr<CloudClient> client;
};

Task<void> sends_token_and_user_agent(CloudClientTest& t) {
    t.start();
    // The client has no access token yet: this request waits for the keeper's first refresh, whose
    // form is checked below.
    CloudResponse r = co_await t.get("/api/echo");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(nlohmann::json::parse(r.body)["ok"], true);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    auto [ua, auth] = t.srv([](TokenServer& s) { return std::pair(s.user_agents.back(), s.authorizations.back()); });
    EXPECT_EQ(ua, "Orvane for Desktop (gzip)");
    EXPECT_EQ(auth, "Bearer at-1");
    auto form = t.server.last_form();
    EXPECT_EQ(form["grant_type"], "refresh_token");
    EXPECT_EQ(form["refresh_token"], "rt-1");
    EXPECT_EQ(form["client_secret"], "secret-1");

    RequestOptions stream;
    // With pre_read off the response comes back before its body is read: `body` stays empty and
    // `live` is there to read it from.
    stream.pre_read = false;
    CloudResponse streamed = co_await t.get("/api/echo", stream);
    EXPECT_TRUE(streamed.live);
    EXPECT_TRUE(streamed.body.empty());
    // A plain check, because the ASSERT macros return from the function and cannot be used in a
    // coroutine.
    if (streamed.live) {
        std::string body = co_await streamed.live->read();
        EXPECT_NE(body.find("\"ok\":true"), std::string::npos);
    }
}
TEST_F(CloudClientTest, SendsTheBearerTokenAndUserAgentAndCanStream) {
    loop.run(sends_token_and_user_agent(*this));
}

// Creates all five requests before awaiting the first, so that they overlap. The client and the
// address are taken by value, which keeps them in the coroutine's own frame for as long as it
// runs.
Task<std::vector<int>> five_requests(std::shared_ptr<CloudClient> c, std::string url) {
    std::vector<Task<CloudResponse>> tasks;
    for (int i = 0; i < 5; ++i) tasks.push_back(c->request("GET", url));
    std::vector<int> statuses;
    for (auto& task : tasks) statuses.push_back((co_await task).status);
    co_return statuses;
}

Task<void> concurrent_401s(CloudClientTest& t) {
    t.start();
    co_await t.get("/api/echo");
    // The provider revokes the token: every request in flight is refused with it.
    t.srv([](TokenServer& s) { s.valid_access = "revoked"; return 0; });
    auto statuses = co_await five_requests(t.client, t.server.url("/api/echo"));
    EXPECT_EQ(statuses, std::vector<int>(5, 200));
    // Refreshing once per refused request would give six here.
    EXPECT_EQ(t.refreshes(), 2);  // the first token and one refresh
    auto auths = t.srv([](TokenServer& s) { return s.authorizations; });
    // One request before the token was revoked and the five refused ones carried at-1; the five
    // repeats carried at-2.
    EXPECT_EQ(std::count(auths.begin(), auths.end(), "Bearer at-1"), 6);
    EXPECT_EQ(std::count(auths.begin(), auths.end(), "Bearer at-2"), 5);

    // A call refused again after its refresh raises.
    t.script({Scripted{401}, Scripted{401}});
    bool raised = co_await CloudClientTest::raises<AuthError>(t.get("/api/scripted"));
    EXPECT_TRUE(raised);
    // Only the first refusal leads to a refresh; the second is raised to the caller, so a provider
    // that keeps refusing cannot cause an endless loop of refreshes.
    EXPECT_EQ(t.refreshes(), 3);
}
TEST_F(CloudClientTest, ConcurrentRequestsRefusedWithOneTokenCauseOneRefresh) {
    loop.run(concurrent_401s(*this));
}

Task<void> server_errors(CloudClientTest& t) {
    t.start();
    co_await t.get("/api/echo");
    // Seven failures are the most that one request waits out: the eighth attempt finds the script
    // used up and succeeds.
    t.script(std::deque<Scripted>(7, Scripted{503}));
    double t0 = CloudClientTest::now();
    CloudResponse r = co_await t.get("/api/scripted");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(t.api_requests(), 8);
    // Back-off 1.8, 3.24, 5.83, 10.5, 18.9, 34, 60 s, each plus up to 2 s.
    EXPECT_GE(CloudClientTest::now() - t0, 134.0);
    // The waits add up to about 134.3 s; seven random additions of up to 2 s and one second of
    // slack put the upper bound at 149 s.
    EXPECT_LT(CloudClientTest::now() - t0, 134.0 + 7 * 2 + 1);
    // The success must leave the gate open, or later requests would still be held back.
    EXPECT_TRUE(t.client->server_waiter().gate_open());

    // With one more failure the eighth attempt fails too, and its error is raised instead of a
    // further wait.
    t.script(std::deque<Scripted>(8, Scripted{503}));
    bool raised = co_await CloudClientTest::raises<ServiceUnavailableError>(t.get("/api/scripted"));
    EXPECT_TRUE(raised);
    EXPECT_EQ(t.api_requests(), 8);

    t.script({Scripted{503}});
    RequestOptions once;
    // A request that must not repeat gets a single attempt, since the server may have acted on it
    // before it failed.
    once.idempotent = false;
    raised = co_await CloudClientTest::raises<ServiceUnavailableError>(t.get("/api/scripted", once, "POST"));
    EXPECT_TRUE(raised);
    EXPECT_EQ(t.api_requests(), 1);
}
TEST_F(CloudClientTest, ServerErrorsAreWaitedOutSevenTimes) { loop.run(server_errors(*this)); }

Task<void> redirects(CloudClientTest& t, TokenServer& other) {
    t.start();
    const std::string again = t.server.url("/api/scripted");
    // Each redirect points back to the scripted path, so each hop uses up one answer and can be
    // counted.
    t.script(std::deque<Scripted>(4, Scripted{307, {{"Location", again}}}));
    CloudResponse r = co_await t.get("/api/scripted");
    EXPECT_EQ(r.status, 200);
    // The first request and four followed redirects make five.
    EXPECT_EQ(t.api_requests(), 5);

    t.script(std::deque<Scripted>(5, Scripted{307, {{"Location", again}}}));
    bool raised = co_await CloudClientTest::raises<UnexpectedResponse>(t.get("/api/scripted"));
    EXPECT_TRUE(raised);
    // Five requests again, but the fifth answer is a redirect too; it is not followed and the call
    // raises.
    EXPECT_EQ(t.api_requests(), 5);

    // A request that must not repeat is never carried through a redirect.
    t.script({Scripted{302, {{"Location", again}}}});
    RequestOptions once;
    once.idempotent = false;
    raised = co_await CloudClientTest::raises<UnexpectedResponse>(t.get("/api/scripted", once, "POST"));
    EXPECT_TRUE(raised);
    EXPECT_EQ(t.api_requests(), 1);

    // Another host (a download address) gets the request without the account's token.
    t.script({Scripted{302, {{"Location", other.url("/open")}}}});
    CloudResponse moved = co_await t.get("/api/scripted");
    EXPECT_EQ(moved.status, 200);
    auto sent = other.with([](TokenServer& s) { return s.open_authorizations; });
    // Exactly one request arrived there, and its Authorization header was empty.
    EXPECT_EQ(sent, std::vector<std::string>{""});
    t.client->stop();
}
TEST_F(CloudClientTest, RedirectsFollowOurRulesAndNeverCarryTheTokenElsewhere) {
    TokenServer other;
    loop.run(redirects(*this, other));
    // Our kept-alive connection would hold the other server's shutdown for its idle time.
    loop.call([this] {
        // `other` is destroyed when this body ends, before TearDown runs, so the connections have
        // to go here.
        client.reset();
        http.reset();
    });
}

Task<void> rate_limits(CloudClientTest& t) {
    t.start();
    co_await t.get("/api/echo");
    t.script({Scripted{429, {{"Retry-After", "30"}}}});
    double t0 = CloudClientTest::now();
    CloudResponse r = co_await t.get("/api/scripted");
    EXPECT_EQ(r.status, 200);
    double waited = CloudClientTest::now() - t0;
    EXPECT_GE(waited, 30 + 1.8);
    // The wait is the server's 30 s, the first back-off step of 1.8 s and up to 2 s of random
    // addition, with one second of slack: between 31.8 and 34.8 s.
    EXPECT_LT(waited, 30 + 1.8 + 2 + 1);
    EXPECT_EQ(t.api_requests(), 2);
    EXPECT_EQ(t.client->rate_limit_waiter().retries(), 0);  // the success reset it

    // A request that must not repeat waits, then raises; a day's Retry-After is cut to an hour.
    t.script({Scripted{429, {{"Retry-After", "86400"}}}});
    RequestOptions once;
    once.idempotent = false;
    t0 = CloudClientTest::now();
    bool raised = co_await CloudClientTest::raises<RateLimitExceeded>(t.get("/api/scripted", once, "POST"));
    EXPECT_TRUE(raised);
    // The wait comes before the raise, so even a caller that gets the error has sat out the limit;
    // 86400 s becomes 3600 s.
    EXPECT_GE(CloudClientTest::now() - t0, 3600.0);
    EXPECT_LT(CloudClientTest::now() - t0, 3600.0 + 10);
    EXPECT_EQ(t.api_requests(), 1);
}
TEST_F(CloudClientTest, RateLimitsHonourRetryAfter) { loop.run(rate_limits(*this)); }

Task<void> other_statuses(CloudClientTest& t) {
    t.start();
    // One answer for each of the three calls below. None of these statuses may be retried: a retry
    // would use up the next call's answer.
    t.script({Scripted{418, {}, "teapot"}, Scripted{304, {}, ""}, Scripted{400, {}, "bad"}});
    std::string message;
    try {
        co_await t.get("/api/scripted");
    } catch (const MiscClientError& e) {
        message = e.what();
        EXPECT_EQ(e.code, 418);
    }
    // The message is the status followed by the body the server sent.
    EXPECT_EQ(message, "418: teapot");
    CloudResponse not_modified = co_await t.get("/api/scripted");
    // A 304 is handed back as a normal response, not raised, so that callers can tell that nothing
    // changed.
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_TRUE(not_modified.body.empty());
    bool raised = co_await CloudClientTest::raises<BadRequest>(t.get("/api/scripted"));
    EXPECT_TRUE(raised);

    t.start(true);
    CloudResponse r = co_await t.get("/api/echo");
    EXPECT_EQ(r.status, 200);
    // The call itself throws, before there is a task to await, so a read-only account sends
    // nothing.
    EXPECT_THROW(t.client->request("POST", t.server.url("/api/scripted")), ReadOnlyAccountError);
}
TEST_F(CloudClientTest, OtherStatusesAndReadOnlyAccounts) { loop.run(other_statuses(*this)); }

TEST(CloudClientBodies, ResourcesBecomeJsonBodies) {
    RequestBody b;
    b.set_raw("name", "x");
    net::Content c = b.to_content();
    EXPECT_EQ(c.type, std::string(JSON_CONTENT_TYPE));
    // The length counts the bytes of the serialized text: {"name":"x"} has 12.
    EXPECT_EQ(c.length, 12);
    auto reader = c.parts();
    EXPECT_EQ(reader(), std::optional<std::string>(R"({"name":"x"})"));
}

Task<void> network_failures(CloudClientTest& t, std::vector<bool>& reports) {
    t.start();
    // Gets a token first, so that the failures below come from the requests themselves and not
    // from a refresh.
    co_await t.get("/api/echo");
    std::string dead = fmt::format("http://127.0.0.1:{}/x", net::testing::closed_port());
    RequestOptions once;
    once.idempotent = false;
    // A request that must not repeat raises the network error to its caller instead of waiting for
    // the network to return.
    bool raised = co_await CloudClientTest::raises<net::CurlError>(t.client->request("POST", dead, once));
    EXPECT_TRUE(raised);

    // An idempotent request waits behind the offline gate for as long as the network is gone.
    t.http->subscribe_to_updates([&reports](bool online) { reports.push_back(online); });
    auto task = t.client->request("GET", dead);
    // The 300 s are virtual. A false result means that the request was still waiting when the time
    // ran out.
    bool ended = co_await async::wait_for(task.ref(), async::seconds(300));
    EXPECT_FALSE(ended);
    task.cancel();
    // Cancelling only asks the task to stop; the wait makes sure it has ended before the scenario
    // goes on.
    co_await async::wait_done(task.ref());
    // The callback refers to the test's local vector, while the HTTP client lives on until
    // TearDown, so it has to be removed before the test returns.
    t.http->subscribe_to_updates(nullptr);
}
TEST_F(CloudClientTest, NetworkFailures) {
    std::vector<bool> reports;
    loop.run(network_failures(*this, reports));
    // The failed attempts keep being reported as offline; as nothing was ever reached after the
    // subscription, no report may say online.
    EXPECT_GE(reports.size(), 3u);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), true), 0);
}

Task<void> bad_certificate(CloudClientTest& t, std::string url) {
    t.start();
    int code = 0;
    try {
        co_await t.client->request("GET", url);
    } catch (const net::CurlError& e) {
        // `code` stays 0 if the request does not throw, and is printed when the check fails.
        code = e.code();
    }
    // Waiting cannot mend a bad certificate, so even this idempotent GET raises where a refused
    // connection would be waited out.
    EXPECT_TRUE(is_fatal_network_error(code)) << code;
    t.client->stop();
}
TEST_F(CloudClientTest, ABadCertificateIsRaisedNotWaitedOut) {
    net::testing::LoopbackServer tls([](httplib::Server& s) {
        s.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    }, true);
    loop.run(bad_certificate(*this, tls.base_url() + "/x"));
}

// ---- the token keeper ----

Task<void> refresh_schedule(CloudClientTest& t) {
    t.start();
    ConcealedStr first = co_await t.client->get_access_token();
    EXPECT_EQ(first.value(), "at-1");
    // The two sleeps put the refresh between 2990 and 3010 s after the first token, with no
    // request there to prompt it.
    co_await async::sleep(2990.0);
    EXPECT_EQ(t.refreshes(), 1);
    co_await async::sleep(20.0);
    EXPECT_EQ(t.refreshes(), 2);
    ConcealedStr second = co_await t.client->get_access_token();
    EXPECT_EQ(second.value(), "at-2");

    // A short-lived token (or one without a lifetime) is refreshed after 10 s.
    t.srv([](TokenServer& s) { s.expires_in = std::nullopt; return 0; });
    // The caller names the token it wants replaced. The next get_access_token() waits for the new
    // token and does not hand out the old one.
    t.client->oauth().trigger_refresh(second);
    ConcealedStr third = co_await t.client->get_access_token();
    EXPECT_EQ(third.value(), "at-3");
    // Checked on both sides of the 10 s: no refresh after 9 s, one after 11 s.
    co_await async::sleep(9.0);
    EXPECT_EQ(t.refreshes(), 3);
    co_await async::sleep(2.0);
    EXPECT_EQ(t.refreshes(), 4);
    t.client->stop();
}
TEST_F(CloudClientTest, KeeperRefreshesTenMinutesBeforeExpiry) { loop.run(refresh_schedule(*this)); }

Task<void> rotation(CloudClientTest& t, std::vector<Account>& persisted) {
    t.srv([](TokenServer& s) { s.rotate = true; return 0; });
    t.start(false, [&persisted](const Account& a) { persisted.push_back(a); });
    ConcealedStr first = co_await t.client->get_access_token();
    EXPECT_EQ(first.value(), "at-1");
    // The rotated token has been reported by the time the first access token is handed out.
    EXPECT_EQ(persisted.size(), 1u);
    EXPECT_EQ(t.client->oauth().account().extras.text("refresh_token"), "rt-2");

    // An answer without a refresh token keeps the one we have.
    t.srv([](TokenServer& s) { s.rotate = false; return 0; });
    t.client->oauth().trigger_refresh(first);
    ConcealedStr second = co_await t.client->get_access_token();
    EXPECT_EQ(second.value(), "at-2");
    // The refresh token did not change, so there is nothing to save and the callback is not called
    // again.
    EXPECT_EQ(persisted.size(), 1u);
    // The second refresh already used the rotated token, not the one the client was started with.
    EXPECT_EQ(t.server.last_form()["refresh_token"], "rt-2");
    t.client->stop();
}
TEST_F(CloudClientTest, KeeperPersistsARotatedRefreshToken) {
    std::vector<Account> persisted;
    loop.run(rotation(*this, persisted));
    // Stops the test here if nothing was saved, as the lines below read the first element.
    ASSERT_EQ(persisted.size(), 1u);
    EXPECT_EQ(persisted[0].extras.text("refresh_token"), "rt-2");
    // The callback receives the whole account, so the key's other fields and the account's id must
    // still be there beside the new token.
    EXPECT_EQ(persisted[0].extras.text("api_id"), "client-1");
    EXPECT_EQ(persisted[0].id, "u-42");
}

Task<void> refused_refreshes(CloudClientTest& t) {
    // Each refresh takes the next failure from this list, and succeeds once the list is empty.
    t.srv([](TokenServer& s) { s.refresh_failures = {403, 403}; return 0; });
    double t0 = CloudClientTest::now();
    t.start();
    ConcealedStr first = co_await t.client->get_access_token();
    EXPECT_EQ(first.value(), "at-1");
    EXPECT_GE(CloudClientTest::now() - t0, 50.0);
    EXPECT_LT(CloudClientTest::now() - t0, 60.0);
    // Two refused tries and the one that succeeded; the two waits between them took 50 to 60 s
    // together.
    EXPECT_EQ(t.refreshes(), 3);

    t.srv([](TokenServer& s) { s.refresh_failures = {400}; return 0; });
    t.client->oauth().trigger_refresh(first);
    // A 400 is final: the caller gets InvalidToken instead of waiting for a token that will not
    // come, and a request below fails in the same way.
    bool invalid = co_await CloudClientTest::raises_token<InvalidToken>(t.client->get_access_token());
    EXPECT_TRUE(invalid);
    bool request_invalid = co_await CloudClientTest::raises<InvalidToken>(t.get("/api/echo"));
    EXPECT_TRUE(request_invalid);
    co_await async::sleep(7200.0);  // a refused refresh token is not tried again on its own
    // The three refreshes from before and the refused one; two hours later there is still no
    // fifth.
    EXPECT_EQ(t.refreshes(), 4);

    // A new login's refresh token brings the account back.
    t.srv([](TokenServer& s) { s.refresh_token = "rt-new"; return 0; });
    // The running client takes the new key as it is: neither a new client nor another start() is
    // needed for the next request to succeed.
    t.client->update_account(t.account(false, "rt-new"));
    CloudResponse r = co_await t.get("/api/echo");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(t.server.last_form()["refresh_token"], "rt-new");
    t.client->stop();
}
TEST_F(CloudClientTest, KeeperWaitsOutA403AndGivesUpOnA400) { loop.run(refused_refreshes(*this)); }

Task<void> open_and_close(CloudClientTest& t) {
    // A client used before its service started it fails instead of waiting for ever.
    auto unstarted = std::make_shared<CloudClient>(t.http, nullptr, t.account(), t.registry->shared_for_cloud("gd"));
    bool not_open = co_await CloudClientTest::raises<OAuth2ClientClosed>(unstarted->request("GET", t.server.url("/api/echo")));
    EXPECT_TRUE(not_open);
    // The request was refused before anything was sent to the server.
    EXPECT_EQ(t.api_requests(), 0);

    t.start();
    // start() has already opened the keeper, and a second open is an error, not a silent restart.
    EXPECT_THROW(t.client->oauth().open(), Error);
    t.client->stop();
    EXPECT_FALSE(t.client->oauth().is_open());
    bool closed = co_await CloudClientTest::raises_token<OAuth2ClientClosed>(t.client->get_access_token());
    EXPECT_TRUE(closed);

    // An account without a key cannot be connected: the keeper says so instead of guessing.
    Account bare = t.account();
    // Empties the extras, where the key is kept, so that the account has no refresh token.
    bare.extras = Extras();
    auto c = std::make_shared<CloudClient>(t.http, nullptr, bare, t.registry->shared_for_cloud("gd"));
    // Starting does not throw; the missing key shows when a token is asked for.
    c->start();
    bool invalid = co_await CloudClientTest::raises_token<InvalidToken>(c->get_access_token());
    EXPECT_TRUE(invalid);
    // This client is not the fixture's, so TearDown would not stop it.
    c->stop();
}
TEST_F(CloudClientTest, KeeperOpensOnceAndClosedKeepersHandOutNothing) { loop.run(open_and_close(*this)); }

}  // namespace
}  // namespace orvane::cloud
