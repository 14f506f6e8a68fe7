// The connect service and the login relay: the connect page seals the login result with
// AES-256-EAX under the login's key and nonce, the relay streams it as "put" null, keep-alives and
// a "patch", the client's own decoder opens it, and the code inside is accepted by the provider's
// token endpoint. DELETE answers "null" and is journalled; faults script redirects and statuses.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakecloud/core/server.h"
#include "fakecloud/dx/dx_provider.h"
#include "fakecloud/gd/gd_provider.h"
#include "fakecloud/od/od_provider.h"
#include "fakecloud/relay/relay_provider.h"
#include "sync/cloud/crypto.h"

namespace fc = orvane::fakecloud;
namespace crypto = orvane::cloud;
using fc::Json;

namespace {

const std::string KEY = "0123456789abcdefghijklmnopqrstuv";  // 32 characters
// PKCE allows verifiers of 43 to 128 characters, so 45 is within range.
const std::string VERIFIER(45, 'p');

// Each test gets its own server, client and nonce. connect_path() and open() share KEY and the
// nonce, so a payload opens only in the test that requested it.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        cloud.start();
        http = std::make_unique<httplib::Client>("127.0.0.1", cloud.port());
        // Longer than the ten-second waits below, so that a stalled stream shows up as a failed
        // wait first.
        http->set_read_timeout(20);
        nonce = crypto::random_bytes(16);
    }

    // The nonce is URL-encoded because Base64 may contain "+", "/" and "=", which have a meaning
    // of their own in a query. The challenge is the unpadded base64url SHA-256 of VERIFIER, as
    // S256 requires.
    std::string connect_path(const std::string& login_id, const std::string& cloud_key) const {
        return "/connect/" + login_id + "?key=" + KEY + "&nonce=" + fc::url_encode(crypto::base64_encode(nonce)) +
               "&cloud=" + cloud_key + "&code_challenge=" + fc::base64url_nopad(fc::sha256_raw(VERIFIER)) +
               "&code_challenge_method=S256";
    }

    // A failed tag is recorded as a test failure and gives a null value, so the caller carries on
    // without reading an empty optional.
    Json open(const std::string& auth_data) const {
        auto plain = crypto::aes_eax_open(KEY, nonce, "", crypto::base64_decode(auth_data));
        EXPECT_TRUE(plain.has_value()) << "the tag must verify";
        return plain ? Json::parse(*plain) : Json();
    }

    fc::FakeCloud cloud;
    std::unique_ptr<httplib::Client> http;
    std::string nonce;
};

TEST_F(RelayTest, StreamDeliversTheSealedLoginAfterPutAndKeepAlives) {
    cloud.create_account("gd", "ann@example.com");
    // The default interval of 30 seconds would outlast the ten-second wait for a keep-alive.
    auto settings = http->Post("/_fakecloud/relay/settings", R"({"keepalive_ms": 20})", "application/json");
    ASSERT_TRUE(settings && settings->status == 200);

    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    auto has = [&](const std::string& text) { return received.find(text) != std::string::npos; };
    // The streaming GET blocks until its callback ends it, so it needs a thread and a client of
    // its own while the main thread opens the connect page.
    std::thread reader([&] {
        httplib::Client stream("127.0.0.1", cloud.port());
        stream.set_read_timeout(20);
        stream.Get("/logins/AbCdEf0123456789.json", {{"Accept", "text/event-stream"}},
                   [&](const char* data, std::size_t n) {
                       std::lock_guard lock(mutex);
                       received.append(data, n);
                       changed.notify_all();
                       auto patch = received.find("event: patch");
                       // Returning false cancels the request. An event may arrive in pieces, so
                       // reading goes on until the blank line after the patch has come too.
                       return patch == std::string::npos || received.find("\n\n", patch) == std::string::npos;
                   });
    });
    {
        std::unique_lock lock(mutex);
        // Seeing a keep-alive first proves the stream was open and idle before the login, so the
        // patch must come from the wake-up and not from a record already there.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return has("event: keep-alive"); }));
    }
    auto page = http->Get(connect_path("AbCdEf0123456789", "gd"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] {
            auto patch = received.find("event: patch");
            return patch != std::string::npos && received.find("\n\n", patch) != std::string::npos;
        }));
    }
    // After the join nobody else touches the received text, so the checks below read it without
    // the mutex.
    reader.join();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(received.rfind("event: put\ndata: {\"path\":\"/\",\"data\":null}\n\n", 0), 0u);
    auto patch = received.find("event: patch\ndata: ");
    // The searched text is 19 characters long: 12 for "event: patch", one newline and 6 for "data:
    // ". What follows up to the next newline is the JSON.
    std::string line = received.substr(patch + 19, received.find('\n', patch + 19) - patch - 19);
    Json data = Json::parse(line);
    EXPECT_EQ(data["path"], "/");
    Json login = open(data["data"]["auth_data"]);
    EXPECT_EQ(login["api_id"], fc::gd::CLIENT_ID);
    EXPECT_EQ(login["api_secret"], fc::gd::CLIENT_SECRET);
    EXPECT_EQ(login["redirect_uri"], cloud.url() + "/auth-login");

    // Redeems the code with the values from the payload and the verifier behind the challenge,
    // which shows that the sealed login is enough to obtain a token.
    auto token = http->Post("/token",
                            "grant_type=authorization_code&code=" + fc::url_encode(login["code"].get<std::string>()) +
                                "&client_id=" + fc::url_encode(login["api_id"].get<std::string>()) +
                                "&client_secret=" + fc::url_encode(login["api_secret"].get<std::string>()) +
                                "&redirect_uri=" + fc::url_encode(login["redirect_uri"].get<std::string>()) +
                                "&code_verifier=" + VERIFIER,
                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->status, 200) << token->body;

    std::string sealed = crypto::base64_decode(data["data"]["auth_data"].get<std::string>());
    // Flips the lowest bit of the first ciphertext byte; the tag at the end stays as it was and no
    // longer matches.
    sealed[0] = static_cast<char>(sealed[0] ^ 1);
    EXPECT_FALSE(crypto::aes_eax_open(KEY, nonce, "", sealed).has_value()) << "a changed byte fails the tag";

    auto del = http->Delete("/logins/AbCdEf0123456789.json");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
    EXPECT_EQ(del->body, "null");
    bool journalled = false;
    for (const auto& e : cloud.journal()) journalled |= e.method == "DELETE" && e.path == "/logins/AbCdEf0123456789.json";
    EXPECT_TRUE(journalled);
    auto after = http->Get("/logins/AbCdEf0123456789.json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "null");

    // A reset leaves nothing of this login for the next test.
    cloud.reset();
    auto state = http->Get("/_fakecloud/relay/logins");
    ASSERT_TRUE(state);
    EXPECT_EQ(Json::parse(state->body), (Json{{"records", Json::object()}, {"deleted", Json::array()}}));
    // An empty object changes nothing and returns the interval in force: 30000 shows that the
    // reset undid the 20 set above.
    auto keepalive = http->Post("/_fakecloud/relay/settings", "{}", "application/json");
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(Json::parse(keepalive->body)["keepalive_ms"], 30000);
}

TEST_F(RelayTest, OneDriveAndDropboxPayloadsCarryWhatTheirTokenEndpointsNeed) {
    cloud.create_account("od", "ann@outlook.com");
    cloud.create_account("dx", "ann@example.com");

    // Each cloud has exactly one account here, so the page signs in directly and the record exists
    // once the response is back.
    ASSERT_EQ(http->Get(connect_path("odlogin", "od"))->status, 200);
    Json od = open(Json::parse(http->Get("/logins/odlogin.json")->body)["auth_data"]);
    EXPECT_TRUE(od["api_secret"].is_null()) << "a public client has no secret";
    // Sends no client_secret, matching the null in the payload.
    auto od_token = http->Post("/common/oauth2/v2.0/token",
                               "grant_type=authorization_code&client_id=" + od["api_id"].get<std::string>() +
                                   "&code=" + fc::url_encode(od["code"].get<std::string>()) + "&redirect_uri=" +
                                   fc::url_encode(od["redirect_uri"].get<std::string>()) + "&code_verifier=" + VERIFIER,
                               "application/x-www-form-urlencoded");
    ASSERT_TRUE(od_token);
    EXPECT_EQ(od_token->status, 200) << od_token->body;

    ASSERT_EQ(http->Get(connect_path("dxlogin", "dx"))->status, 200);
    Json dx = open(Json::parse(http->Get("/logins/dxlogin.json")->body)["auth_data"]);
    EXPECT_TRUE(dx["redirect_uri"].is_null()) << "Dropbox logins name no redirect address";
    // Leaves out redirect_uri, since the code was issued without one.
    auto dx_token = http->Post("/oauth2/token",
                               "grant_type=authorization_code&client_id=" + dx["api_id"].get<std::string>() +
                                   "&client_secret=" + dx["api_secret"].get<std::string>() + "&code=" +
                                   fc::url_encode(dx["code"].get<std::string>()) + "&code_verifier=" + VERIFIER,
                               "application/x-www-form-urlencoded");
    ASSERT_TRUE(dx_token);
    EXPECT_EQ(dx_token->status, 200) << dx_token->body;

    // Key, nonce and challenge are valid here, so it is the cloud name that is refused.
    EXPECT_EQ(http->Get(connect_path("badcloud", "xx"))->status, 400);
    // The nonce decodes and the cloud is known; the three-character key is what fails, before the
    // challenge is looked at.
    EXPECT_EQ(http->Get("/connect/short?key=abc&nonce=AAAA&cloud=gd&code_challenge=x")->status, 400);
}

// Each rule counts the requests that match it. The first GET is number one for the wildcard and is
// redirected; the next is the first for the moved path and passes; the last is its second and gets
// 503.
TEST_F(RelayTest, FaultsScriptRedirectsAndStatuses) {
    cloud.add_fault({{"path", "/logins/*"}, {"method", "GET"}, {"nth", 1}, {"redirect", "/logins/moved.json"}});
    cloud.add_fault({{"path", "/logins/moved.json"}, {"method", "GET"}, {"nth", 2}, {"status", 503}});
    // Otherwise the client would fetch the moved address by itself, hiding the 307 and using up a
    // request that the second rule counts.
    http->set_follow_location(false);
    auto first = http->Get("/logins/abc.json", {{"Accept", "text/event-stream"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 307);
    // The rule names only a path, but the header carries the full address of the server.
    EXPECT_EQ(first->get_header_value("Location"), cloud.url() + "/logins/moved.json");
    auto plain = http->Get("/logins/moved.json");
    ASSERT_TRUE(plain);
    // No record was written for this id, so the 200 comes from the relay's answer for an absent
    // login.
    EXPECT_EQ(plain->status, 200);
    auto refused = http->Get("/logins/moved.json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
}

}  // namespace
