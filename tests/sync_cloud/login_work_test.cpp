// The login works against a loopback provider, connect relay and token endpoint.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/testing.h"
#include "core/logs/logging_setup.h"
#include "sync/cloud/cloud_client.h"
#include "net/http_client.h"
#include "sync/cloud/crypto.h"
#include "sync/cloud/login_work.h"
#include "sync/cloud/relay.h"
#include "sync/framework/work_group.h"
#include "token_server.h"
#include "common/text_files.h"

namespace orvane::cloud {
namespace {

using async::Task;
using testing::TokenServer;

using ::orvane::testing::url_decode;

// Splits the part after '?' at each '&' and then at '=', and decodes names and values only
// afterwards, so an encoded '&' or '=' inside a value does no harm. An address without a query
// gives an empty map, and the last of repeated names wins.
std::map<std::string, std::string> query_of(std::string_view url) {
    std::map<std::string, std::string> out;
    auto q = url.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view text = url.substr(q + 1);
    while (!text.empty()) {
        auto amp = text.find('&');
        auto part = text.substr(0, amp);
        auto eq = part.find('=');
        out[url_decode(part.substr(0, eq))] = url_decode(part.substr(eq + 1));
        // Needed before the next line: npos + 1 wraps to 0, and the loop would read the same text
        // for ever.
        if (amp == std::string_view::npos) break;
        text = text.substr(amp + 1);
    }
    return out;
}

// Adds nothing to its base. The works need a group to be made in, and they get their services from
// the group's LOGIN_SERVICES variable.
class LoginGroup : public sync::WorkGroup {};

// Takes the pointer by value so that the coroutine's frame keeps the work alive while it runs. An
// exception of the work passes through here and out of loop.run, where the tests catch it.
Task<void> finish(std::shared_ptr<sync::Work> work) { co_await work->task(); }

// Builds a whole login environment on one loopback server, which plays the provider, the connect
// service and the relay. The open_url callback takes the place of the user's browser: it reads the
// address the login opens and prepares the relay's answer from it.
class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop.call([this] { loop.clock()->set_external_grace(std::chrono::seconds(30)); });
        // Just the addresses and credentials set below are replaced. Others, such as gd's api_url,
        // keep their production values, so a test that needs one must redirect it first.
        auto settings = EndpointSettings::production();
        settings.gd.auth_url = server.url("/auth");
        settings.gd.token_url = server.url("/token");
        settings.gd.userinfo_url = server.url("/userinfo");
        settings.gd.client_id = "client-1";
        settings.gd.client_secret = conceal("secret-1");
        settings.connect.connect_url = server.url("/connect");
        settings.connect.relay_url = server.url("/relay");
        services = std::make_shared<LoginServices>();
        services->registry = std::make_shared<OAuth2Registry>(settings);
        // The client is created on the loop, and TearDown releases it there too.
        services->http = loop.call([] { return std::make_shared<net::CurlHTTPClient>(); });
        // The "browser": the connect service would run the provider's login with the challenge
        // and seal the code for the relay with the key and nonce from the address.
        services->open_url = [this](const ConcealedStr& url) {
            // Kept so that a test can examine the address after the login has ended.
            opened = url.value();
            auto q = query_of(url.value());
            ExternalLoginSecrets secrets;
            auto path_end = url.value().find('?');
            // Takes the path segment before the '?': "/connect/abc?cloud=gd" gives "abc". The
            // search runs backwards from the '?', so slashes inside the query do not matter.
            secrets.login_id = url.value().substr(url.value().rfind('/', path_end) + 1,
                                                  path_end - url.value().rfind('/', path_end) - 1);
            secrets.key = conceal(q["key"]);
            // The nonce is binary and travels as Base64, while the key is used as the text it is.
            secrets.nonce = conceal(base64_decode(q["nonce"]));
            nlohmann::ordered_json result{{"api_id", "client-1"}, {"api_secret", "secret-1"},
                                          {"redirect_uri", server.url("/auth-login")},
                                          {"code", "the-code"}};
            std::string sealed = seal_relay_result(result, secrets);
            if (tamper) {
                // The bit is flipped in the decoded bytes and the result is encoded again, so the
                // text remains valid Base64 and the damage has to be noticed when the seal is
                // opened.
                std::string raw = base64_decode(sealed);
                raw[raw.size() / 2] ^= 0x01;
                sealed = base64_encode(raw);
            }
            nlohmann::ordered_json patch{{"path", "/"}, {"data", {{"auth_data", sealed}}}};
            server.with([&](TokenServer& s) {
                // The provider later accepts the code only with a verifier that matches this
                // challenge.
                s.expected_challenge = q["code_challenge"];
                // The login has to pass over two events before its result arrives: the first put,
                // whose data is null because nothing has been stored yet, and a keep-alive.
                s.relay_events = {"event: put\ndata: {\"path\":\"/\",\"data\":null}\n\n",
                                  "event: keep-alive\ndata: null\n\n",
                                  "event: patch\ndata: " + patch.dump() + "\n\n"};
                return 0;
            });
        };
        group = std::make_shared<LoginGroup>();
        group->set_var(LOGIN_SERVICES, services);
    }
    // Both are released on the loop while it still exists, the group first because it refers to
    // the services.
    void TearDown() override {
        loop.call([this] {
            group.reset();
            services.reset();
        });
    }

    // Makes a work on the loop and runs it to its end. If the work fails this throws and the
    // pointer is lost, so tests that look at a failed work make it themselves.
    template <class W>
    std::shared_ptr<W> run(typename W::Fields fields) {
        auto work = loop.call([&] { return group->make<W>(std::move(fields)); });
        loop.run(finish(work));
        return work;
    }

    // Members are destroyed in reverse order, so the loop goes before the server that its requests
    // talk to.
    TokenServer server;
    async::testing::TestLoop loop;
    std::shared_ptr<LoginServices> services;
    std::shared_ptr<LoginGroup> group;
    std::string opened;
    // Read when the login opens its address, so it must be set before the work runs.
    bool tamper = false;
};

// Follows the full path: the login opens the connect address, the callback stores the sealed code
// in the relay's events, and the login opens the seal and trades the code for tokens.
TEST_F(LoginTest, ExternalLoginThroughTheRelay) {
    auto work = run<ExternalLogin>({"gd"});
    // Stops the test here if there is no account, since the next line dereferences it.
    ASSERT_TRUE(work->account());
    const Account& a = *work->account();
    EXPECT_EQ(a.cloud, "gd");
    EXPECT_EQ(a.id, "u-42");
    EXPECT_EQ(a.email, "ada@example.org");
    EXPECT_EQ(a.name, "Ada");
    EXPECT_EQ(a.extras.text("api_id"), "client-1");
    EXPECT_EQ(a.extras.text("api_secret"), "secret-1");
    EXPECT_EQ(a.extras.text("refresh_token"), "rt-1");
    EXPECT_GT(a.added_at, 0);
    EXPECT_EQ(work->resiliency(), sync::Resiliency::NONE);

    auto q = query_of(opened);
    EXPECT_TRUE(opened.starts_with(server.url("/connect/")));
    EXPECT_EQ(q["cloud"], "gd");
    EXPECT_EQ(q["code_challenge_method"], "S256");
    EXPECT_EQ(q["key"].size(), LOGIN_KEY_LENGTH);
    auto form = server.last_form();
    EXPECT_EQ(form["grant_type"], "authorization_code");
    // The redirect address must be the one from the relay's result, because OAuth wants the token
    // request to repeat the address the code was issued for.
    EXPECT_EQ(form["redirect_uri"], server.url("/auth-login"));
    EXPECT_EQ(server.with([](TokenServer& s) { return s.code_requests; }), 1);
    // The relay record goes once it was read (the delete is not awaited by the login).
    loop.run(async::sleep(1.0));
    EXPECT_EQ(server.with([](TokenServer& s) { return s.relay_deletes; }), 1);
}

TEST_F(LoginTest, ATamperedRelayResultFailsBeforeAnyTokenRequest) {
    tamper = true;
    // Made by hand instead of with run(), so that the work can still be asked for its account
    // after it has thrown.
    auto work = loop.call([&] { return group->make<ExternalLogin>({"gd"}); });
    EXPECT_THROW(loop.run(finish(work)), LoginError);
    EXPECT_FALSE(work->account());
    // No request at all shows the order of steps: the seal is checked before the code is used.
    EXPECT_EQ(server.with([](TokenServer& s) { return s.code_requests; }), 0);
}

TEST_F(LoginTest, ARelayRefusalEndsTheLogin) {
    // Set before the work starts, so the login already meets the refusal when it turns to the
    // relay.
    server.with([](TokenServer& s) { s.relay_status = 404; return 0; });
    auto work = loop.call([&] { return group->make<ExternalLogin>({"gd"}); });
    try {
        loop.run(finish(work));
        ADD_FAILURE() << "the login went on";
    } catch (const LoginError& e) {
        EXPECT_STREQ(e.what(), "Unexpected response code: 404");
    }
}

// This login uses neither the connect service nor the relay. The verifier made by login_uri stays
// with the registry's provider, and the work that gets the pasted code must use that same one.
TEST_F(LoginTest, AlternativeLoginWithAPastedCode) {
    // The user opened the provider's own login address; its challenge is what the provider keeps.
    std::string address = loop.call([&] { return services->registry->for_cloud("gd").login_uri(); });
    server.with([&](TokenServer& s) {
        s.expected_challenge = query_of(address)["code_challenge"];
        return 0;
    });
    auto work = run<AlternativeLogin>({"gd", conceal("the-code")});
    ASSERT_TRUE(work->account());
    EXPECT_EQ(work->account()->extras.text("refresh_token"), "rt-1");
    EXPECT_EQ(work->account()->photo_url, "https://example.org/ada.png");

    // A typo in the pasted code.
    auto bad = loop.call([&] { return group->make<AlternativeLogin>({"gd", conceal("typo")}); });
    try {
        loop.run(finish(bad));
        ADD_FAILURE() << "a wrong code was accepted";
    } catch (const BadRequest& e) {
        // The provider's refusal is turned into a sentence the user can act on.
        EXPECT_STREQ(e.what(), "Auth code received is invalid. Please try again.");
    }

    // A login whose verifier the provider does not know (another login replaced it).
    loop.call([&] { return services->registry->for_cloud("gd").generate_code_challenge(); });
    // The code is the right one this time. The call above replaced the verifier, while the server
    // still expects the challenge of the earlier address, so the refusal comes from that mismatch.
    auto stale = loop.call([&] { return group->make<AlternativeLogin>({"gd", conceal("the-code")}); });
    EXPECT_THROW(loop.run(finish(stale)), BadRequest);
}

// A refresh, a request, a revoked token and a rotated refresh token on the logged-in account.
Task<void> use_account(std::shared_ptr<LoginServices> services, TokenServer* server, Account account) {
    // The client gets the registry's own shared provider, the one the login used.
    auto provider = services->registry->shared_for_cloud("gd");
    auto client = std::make_shared<CloudClient>(services->http, nullptr, std::move(account), provider);
    client->start();
    std::string url = server->url("/api/echo");
    CloudResponse first = co_await client->request("GET", url);
    EXPECT_EQ(first.status, 200);
    // Makes the server refuse the access token the client now holds. The next request can succeed
    // only after a refresh, and the caller still sees a plain 200.
    server->with([](TokenServer& s) {
        s.valid_access = "revoked";
        return 0;
    });
    CloudResponse second = co_await client->request("GET", url);
    EXPECT_EQ(second.status, 200);
    client->stop();
}

// Reads the raw bytes, since one of the files is a database. A file that cannot be opened gives an
// empty text and no error.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST_F(LoginTest, NoSecretOfALoginAndItsRefreshesReachesTheLogs) {
    namespace fs = std::filesystem;
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/orvane-secrets-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    core::Environment env;
    env.app_name = "orvane";
    env.debug = 2;  // every level, to the database and to the terminal
    env.log_to_stderr = true;
    env.skip_logs_pruning = true;
    // Standard error stands in for out.txt: a detached daemon's standard error is that file.
    const int saved_stderr = ::dup(STDERR_FILENO);
    // The redirection comes before logging is set up, so whatever the logger writes to the
    // terminal from its start lands in the file.
    const int capture = ::open((dir / "stderr.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(capture, STDERR_FILENO);
    ::close(capture);
    core::setup_logging(env, {dir.string(), "1.0", "test", "box"});

    std::string address = loop.call([&] { return services->registry->for_cloud("gd").login_uri(); });
    server.with([&](TokenServer& s) {
        s.expected_challenge = query_of(address)["code_challenge"];
        // Makes the server hand out a new refresh token on a refresh, so that replaced tokens are
        // among the secrets searched for.
        s.rotate = true;
        return 0;
    });
    auto work = run<AlternativeLogin>({"gd", conceal("the-code")});
    std::optional<Account> account = work->account();
    // A plain if and not an ASSERT, which would leave the test at once, with logging open and
    // standard error still pointing into the folder.
    if (account) loop.run(use_account(services, &server, *account));

    // Logging is closed before the files are read, and standard error is restored before the first
    // assertion that can end the test.
    core::close_logging();
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ASSERT_TRUE(account);
    // Without refreshes the search below would say nothing about the tokens they bring.
    EXPECT_GE(server.with([](TokenServer& s) { return s.refresh_requests; }), 2);

    const std::string logged = file_text(dir / "logs.db") + file_text(dir / "stderr.txt");
    fs::remove_all(dir);
    // Guards against an empty success: the search for secrets means something only if a line known
    // to be logged is found in the same text.
    ASSERT_NE(logged.find("Core(app_version=1.0"), std::string::npos) << "nothing was logged";
    // The pasted code, the client secret, and the access and refresh tokens from the login and its
    // refreshes.
    for (const char* secret : {"the-code", "secret-1", "at-login", "at-1", "at-2", "at-3", "rt-1", "rt-2", "rt-3"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " was logged";
}

TEST_F(LoginTest, LoginsWithoutConfiguredServicesNameTheSetting) {
    auto settings = EndpointSettings::production();
    // The production settings have no client id and no connect address, so both kinds of login
    // must fail on configuration.
    services->registry = std::make_shared<OAuth2Registry>(settings);
    auto external = loop.call([&] { return group->make<ExternalLogin>({"gd"}); });
    try {
        loop.run(finish(external));
        ADD_FAILURE() << "a login started without a connect service";
    } catch (const EndpointSettingsError& e) {
        // The client id is missing too, but the connect address is what an external login reports.
        // The name is spelled as the section and key of the settings file, so the user knows what
        // to add.
        EXPECT_NE(std::string(e.what()).find("connect.connect_url"), std::string::npos) << e.what();
    }
    // A pasted code needs no connect service, so here the missing client id is what gets named.
    auto pasted = loop.call([&] { return group->make<AlternativeLogin>({"gd", conceal("x")}); });
    try {
        loop.run(finish(pasted));
        ADD_FAILURE() << "a login started without a client id";
    } catch (const EndpointSettingsError& e) {
        EXPECT_NE(std::string(e.what()).find("gd.client_id"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace orvane::cloud
