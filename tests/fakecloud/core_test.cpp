// The provider-neutral core: control API, fault script, journal, absolute addresses.
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakecloud/core/server.h"

namespace fc = orvane::fakecloud;
using fc::Json;

namespace {

// Each test gets its own server on a free port, so fault rules, accounts and journal entries from
// one test cannot reach another.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        cloud.start();
        client = std::make_unique<httplib::Client>("127.0.0.1", cloud.port());
        client->set_read_timeout(10);
    }
    // Declared before the client, so the client is destroyed first and the server outlives its
    // connections.
    fc::FakeCloud cloud;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(CoreTest, ControlApiCreatesAccountsAndRejectsBadInput) {
    auto res = client->Post("/_fakecloud/accounts", R"({"provider":"gd","email":"ann@example.com"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    Json account = Json::parse(res->body);
    EXPECT_EQ(account["email"], "ann@example.com");
    EXPECT_FALSE(account["login_code"].get<std::string>().empty());

    // The four bodies fail for different reasons: not JSON, an unknown provider, an e-mail without
    // an address form, and an e-mail already taken. The last one depends on the account created
    // above.
    for (const char* bad : {"not json", R"({"provider":"nope","email":"a@b.c"})", R"({"provider":"gd","email":"x"})",
                            R"({"provider":"gd","email":"ann@example.com"})"}) {
        auto r = client->Post("/_fakecloud/accounts", bad, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_TRUE(Json::parse(r->body).contains("error"));
    }
    auto missing = client->Get("/_fakecloud/accounts/12345/tree");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(CoreTest, EndpointsUseTheForwardedHostElseHost) {
    auto res = client->Get("/_fakecloud/endpoints");
    ASSERT_TRUE(res);
    Json e = Json::parse(res->body);
    EXPECT_EQ(e["gd"]["api_url"], cloud.url() + "/drive/v3");
    EXPECT_EQ(e["gd"]["client_id"], "fakecloud-gd.apps.googleusercontent.com");

    // Every absolute address handed out follows the proxy's view of the host, else Host.
    cloud.add_fault(Json{{"path", "/moved"}, {"redirect", "/elsewhere"}});
    auto proxied = client->Get("/moved", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "www.googleapis.test"}});
    ASSERT_TRUE(proxied);
    EXPECT_EQ(proxied->get_header_value("Location"), "https://www.googleapis.test/elsewhere");
    auto hosted = client->Get("/moved", {{"Host", "drive.test:8443"}});
    ASSERT_TRUE(hosted);
    EXPECT_EQ(hosted->get_header_value("Location"), "http://drive.test:8443/elsewhere");
}

TEST_F(CoreTest, FaultsFireOnTheChosenCallsAndTheJournalRecordsThem) {
    // With nth 2 the rule answers only the second matching call; the calls before and after it
    // reach the real route, which answers 401 for want of a token.
    cloud.add_fault(Json{{"method", "GET"}, {"path", "/drive/v3/*"}, {"nth", 2}, {"status", 503},
                         {"headers", {{"Retry-After", "7"}}}, {"body", {{"error", "busy"}}}});
    auto first = client->Get("/drive/v3/about");
    auto second = client->Get("/drive/v3/about");
    auto third = client->Get("/drive/v3/about");
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->status, 401);  // the real handler: no token
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(second->get_header_value("Retry-After"), "7");
    EXPECT_EQ(Json::parse(second->body)["error"], "busy");
    EXPECT_EQ(third->status, 401);

    auto journal = cloud.journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[1].status, 503);
    // The entry names the rule that fired; this is the first rule added to a fresh server.
    EXPECT_EQ(journal[1].fault, "1");
    EXPECT_EQ(journal[0].path, "/drive/v3/about");

    client->Post("/upload/drive/v3/files?uploadType=media", std::string("hello"), "text/plain");
    // Passing the last seen sequence number leaves just the upload in the result, since earlier
    // entries are not returned again.
    auto last = cloud.journal(journal.back().seq);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].method, "POST");
    EXPECT_EQ(last[0].query, "uploadType=media");
    // Size and digest are those of the five bytes "hello", which shows that the journal records
    // the body even though the request carries no token.
    EXPECT_EQ(last[0].body_size, 5u);
    EXPECT_EQ(last[0].body_sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

TEST_F(CoreTest, FaultsCutStallRedirectAndBreakTheStatusLine) {
    // The body is 1000 bytes but the connection closes after 100, so the client sees an incomplete
    // response and reports failure.
    cloud.add_fault(Json{{"path", "/cut"}, {"status", 200}, {"body", std::string(1000, 'x')}, {"close_after_bytes", 100}});
    auto cut = client->Get("/cut");
    EXPECT_FALSE(cut) << "a response cut short must fail on the client";

    cloud.add_fault(Json{{"path", "/moved"}, {"redirect", "/elsewhere"}});
    auto moved = client->Get("/moved");
    ASSERT_TRUE(moved);
    // The rule gives no status, so 307 is what a redirect fault uses by default; it makes clients
    // repeat the same method.
    EXPECT_EQ(moved->status, 307);
    EXPECT_EQ(moved->get_header_value("Location"), cloud.url() + "/elsewhere");

    cloud.add_fault(Json{{"path", "/garbled"}, {"bad_status_line", true}});
    EXPECT_FALSE(client->Get("/garbled"));

    cloud.add_fault(Json{{"path", "/stall"}, {"status", 200}, {"body", "never"}, {"stall_after_headers", true}});
    httplib::Client slow("127.0.0.1", cloud.port());
    // Zero seconds plus 300000 microseconds: the client gives up after 0.3 s instead of waiting
    // the fixture's 10 s.
    slow.set_read_timeout(0, 300000);
    EXPECT_FALSE(slow.Get("/stall"));
    // The client has left, but the server side is still held by the stall; this lets it finish.
    cloud.release_stalls();
}

}  // namespace
