// Secrets must never reach a log record or a text form. This drives the login pieces with real
// secret values, captures every log record and every text the pieces produce, and looks for the
// secrets themselves.
#include <gtest/gtest.h>

#include <mutex>

#include "sync/cloud/oauth2_provider.h"
#include "sync/cloud/relay.h"
#include "sync/cloud/request_policy.h"
#include "utils/log.h"

namespace orvane::cloud {
namespace {

using Json = nlohmann::ordered_json;

TEST(Secrecy, NoSecretReachesLogsOrTextForms) {
    const std::string ACCESS = "ya29.ACCESS-7f3c9d", REFRESH = "1//REFRESH-0a9b8c",
                      CODE = "4/CODE-55aa66", CLIENT_SECRET = "GOCSPX-CLIENTSECRET";
    std::mutex m;
    std::string logged;
    int sink = log::add_sink([&](const log::Record& r) {
        std::lock_guard lock(m);
        logged += r.message + "\n" + r.exc_text + "\n" + r.extras.dump() + "\n";
    });

    auto settings = EndpointSettings::production();
    settings.gd.client_id = "cid";
    settings.gd.client_secret = conceal(CLIENT_SECRET);
    settings.connect.connect_url = "https://connect.example/connect";
    settings.connect.relay_url = "https://relay.example";
    log::info("Endpoints: {} {}", settings.gd.client_secret, settings.gd.client_id);
    OAuth2Registry registry(settings);
    auto& gd = registry.for_cloud("gd");

    std::vector<std::string> texts;
    // The browser login: the relay carries the code, sealed.
    auto secrets = make_external_login_secrets();
    auto url = connect_login_url(settings.connect.connect_url, secrets, "gd", gd.generate_code_challenge());
    texts.push_back(fmt::format("{}", url));
    Json result{{"api_id", "cid"}, {"api_secret", CLIENT_SECRET}, {"redirect_uri", "r"}, {"code", CODE}};
    RelayStreamParser parser;
    parser.feed_line("event: patch");
    auto patch = parser.feed_line("data: " + Json{{"path", "/"}, {"data", {{"auth_data", seal_relay_result(result, secrets)}}}}.dump());
    auto opened = open_relay_result(*patch, secrets);
    texts.push_back(fmt::format("{} {}", opened.code, opened.api_secret));

    // The code exchange and its answer.
    auto exchange = gd.code_exchange_request(opened.api_id, opened.api_secret, opened.redirect_uri,
                                             opened.code, gd.code_verifier());
    texts.push_back(fmt::format("{} {}", exchange.body, exchange.url));
    auto [key, access] = OAuth2Provider::read_code_exchange(
        opened.api_id, opened.api_secret, Json{{"access_token", ACCESS}, {"refresh_token", REFRESH}});
    Account account = account_from_login(UserInfo{"gd", "1", "a@x", "A", std::nullopt, {}}, key);
    texts.push_back(repr(account));
    texts.push_back(repr(key));
    log::info("Logged in {}", account);

    // A refresh and a request refused with the old token in its address.
    auto refresh = gd.refresh_request(OAuth2ApiKey::from_extras(account.extras));
    texts.push_back(fmt::format("{}", refresh.body));
    auto answer = OAuth2Provider::read_token_answer(Json{{"access_token", ACCESS}, {"expires_in", 3600}});
    log::info("New access token {} retrieved", answer.access_token);
    RequestPolicy policy("GET", "https://www.googleapis.com/drive/v3/files?access_token=" + ACCESS, true, true, false);
    for (int status : {401, 401}) {
        auto d = policy.on_status(status, {}, "", ErrorClass::base(), true);
        if (!d.log_message.empty()) log::warning("{}", d.log_message);
    }
    log::warning("{}", policy.on_network_error(7, "connect failed").log_message);

    log::remove_sink(sink);
    std::lock_guard lock(m);
    for (const auto& secret : {ACCESS, REFRESH, CODE, CLIENT_SECRET, secrets.key.value(),
                               gd.code_verifier().value()}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in the log:\n" << logged;
        for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
    }
    // The records were written, so the search above looked at something.
    EXPECT_NE(logged.find("Logged in Account("), std::string::npos);
    EXPECT_NE(logged.find("Net error"), std::string::npos);
}

}  // namespace
}  // namespace orvane::cloud
