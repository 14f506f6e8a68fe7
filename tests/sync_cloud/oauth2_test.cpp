/*
 * Checks the OAuth2 login of the three clouds "gd", "od" and "dx" without a network: requests are
 * built and compared as data, and provider answers are given as literal JSON. A registry is built
 * from settings and hands out a provider by cloud name. The provider makes a login address, then
 * the code exchange, and later refresh and user info requests. Order matters in that chain,
 * because the provider keeps the verifier whose challenge went into the login address, and the
 * exchange sends that verifier back. The last tests turn a finished login into an account and sort
 * refused answers into error types.
 */
#include <gtest/gtest.h>

#include <map>

#include "sync/cloud/errors.h"
#include "sync/cloud/oauth2_provider.h"
#include "common/text_files.h"

namespace orvane::cloud {
namespace {

using Json = nlohmann::ordered_json;

using ::orvane::testing::url_decode;

// Parameters in order, decoded.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    // Serves both addresses and form bodies. An address is cut after its first question mark; a
    // body without one is read from its start.
    if (auto q = text.find('?'); q != std::string_view::npos) text = text.substr(q + 1);
    while (!text.empty()) {
        auto amp = text.find('&');
        auto part = text.substr(0, amp);
        auto eq = part.find('=');
        // The split is at the first equals sign, so a later one stays in the value. Decoding comes
        // after splitting, so an encoded %26 or %3D inside a value cannot be taken for a
        // separator.
        out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
        // The last part has no ampersand after it. Without this break, npos + 1 would wrap to 0
        // and the loop would read the same text forever.
        if (amp == std::string_view::npos) break;
        text = text.substr(amp + 1);
    }
    return out;
}

// Gives up order for lookup by name. If a name occurs twice, the first value is kept, so tests
// that care about order or duplicates compare the vector instead.
std::map<std::string, std::string> as_map(const std::vector<std::pair<std::string, std::string>>& v) {
    return {v.begin(), v.end()};
}

// Settings complete enough for all three clouds to make a login address. Each call returns a new
// value, so a test can blank one setting without touching the others.
EndpointSettings configured() {
    auto s = EndpointSettings::production();
    s.gd.client_id = "123456789012-abc.apps.example";
    s.gd.client_secret = conceal("gd-secret");
    // This cloud gets an id but no secret. Its login address is still made, and its exchange form
    // has no client_secret field.
    s.od.client_id = "00000000-0000-0000-0000-000000000000";
    s.dx.client_id = "dxkey";
    s.dx.client_secret = conceal("dx-secret");
    s.connect.connect_url = "https://connect.example.org/connect";
    return s;
}

TEST(OAuth2Login, LoginAddressesPerProvider) {
    OAuth2Registry registry(configured());
    // The names list is the full parameter list in order, while the values map pins just those
    // with a fixed text. The challenge is left out of it because it depends on the provider's
    // verifier.
    struct Case {
        const char* cloud;
        const char* base;
        std::vector<std::string> names;
        std::map<std::string, std::string> values;
    } cases[] = {
        {"gd", "https://accounts.google.com/o/oauth2/auth?",
         {"response_type", "client_id", "redirect_uri", "scope", "access_type", "prompt",
          "code_challenge_method", "code_challenge"},
         {{"client_id", "123456789012-abc.apps.example"},
          {"redirect_uri", "https://connect.example.org/auth-login"},
          {"scope",
           "openid email profile https://www.googleapis.com/auth/drive "
           "https://www.googleapis.com/auth/drive.appdata"},
          {"access_type", "offline"},
          {"prompt", "consent"}}},
        {"od", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?",
         {"response_type", "client_id", "redirect_uri", "scope", "code_challenge_method",
          "code_challenge"},
         {{"scope",
           "openid email profile User.Read Files.ReadWrite.All Sites.ReadWrite.All offline_access"}}},
        {"dx", "https://www.dropbox.com/oauth2/authorize?",
         {"response_type", "client_id", "token_access_type", "code_challenge_method", "code_challenge"},
         {{"client_id", "dxkey"}, {"token_access_type", "offline"}}},
    };
    for (const auto& c : cases) {
        // Must be a reference: the verifier read further down has to come from the same provider
        // object that made the address.
        auto& provider = registry.for_cloud(c.cloud);
        std::string uri = provider.login_uri();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(uri.rfind(c.base, 0), 0u) << uri;
        auto params = form_fields(uri);
        std::vector<std::string> names;
        for (const auto& [k, v] : params) names.push_back(k);
        // Comparing whole vectors makes an extra, missing or reordered parameter fail.
        EXPECT_EQ(names, c.names) << c.cloud;
        auto values = as_map(params);
        // Indexing the map inserts an empty string for a missing name, so an absent parameter
        // shows up as a plain mismatch here.
        EXPECT_EQ(values["response_type"], "code");
        EXPECT_EQ(values["code_challenge_method"], "S256");
        // The challenge proves this provider's latest verifier.
        EXPECT_EQ(values["code_challenge"], code_challenge_of(provider.code_verifier().value()));
        for (const auto& [k, v] : c.values) EXPECT_EQ(values[k], v) << c.cloud << " " << k;
        // No secret ever travels in a login address.
        EXPECT_EQ(uri.find("secret"), std::string::npos);
    }
}

// Starts from complete settings and blanks one per case, so the error can be put down to that
// setting. The gd secret is required already at this point, although it does not appear in the
// address.
TEST(OAuth2Login, MissingSettingsAreNamed) {
    struct Case {
        const char* cloud;
        // The lambdas capture nothing, which is what lets them convert to this plain function
        // pointer.
        void (*unset)(EndpointSettings&);
        const char* setting;
    } cases[] = {
        {"gd", [](EndpointSettings& s) { s.gd.client_id.clear(); }, "\"gd.client_id\""},
        {"gd", [](EndpointSettings& s) { s.gd.client_secret = {}; }, "\"gd.client_secret\""},
        {"gd", [](EndpointSettings& s) { s.connect.connect_url.clear(); }, "\"connect.connect_url\""},
        {"od", [](EndpointSettings& s) { s.od.client_id.clear(); }, "\"od.client_id\""},
        {"dx", [](EndpointSettings& s) { s.dx.client_secret = {}; }, "\"dx.client_secret\""},
    };
    for (const auto& c : cases) {
        auto settings = configured();
        c.unset(settings);
        // Built outside the try block: incomplete settings must not stop the registry from being
        // made, and the complaint is expected from login_uri.
        OAuth2Registry registry(settings);
        try {
            registry.for_cloud(c.cloud).login_uri();
            ADD_FAILURE() << c.setting;
        } catch (const EndpointSettingsError& e) {
            // The searched text includes the quotation marks, so the message has to name the
            // setting in quoted form.
            EXPECT_NE(std::string(e.what()).find(c.setting), std::string::npos) << e.what();
        }
    }
    // Out of the box nothing is configured, and the message says so.
    OAuth2Registry bare(EndpointSettings::production());
    EXPECT_THROW(bare.for_cloud("od").login_uri(), EndpointSettingsError);
    // An unknown cloud name is refused by the lookup itself, with a different exception type from
    // that of a missing setting.
    EXPECT_THROW(bare.for_cloud("xx"), std::invalid_argument);
}

TEST(OAuth2Tokens, CodeExchangeLeavesEmptyValuesOut) {
    OAuth2Registry registry(configured());
    auto& od = registry.for_cloud("od");
    // The exchange has to carry the verifier that matches a login's challenge, so a login address
    // is made first. The returned text is not needed here.
    od.login_uri();
    auto req = od.code_exchange_request_by_auth_code(conceal("the code"));
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    EXPECT_EQ(req.headers, (Params{{"user-agent", "Orvane for Desktop (gzip)"},
                                   {"content-type", "application/x-www-form-urlencoded"}}));
    auto form = form_fields(req.body.value());
    // Six fields could be sent but five are: no secret is configured for this cloud, and the field
    // is dropped rather than sent empty.
    EXPECT_EQ(form, (Params{{"grant_type", "authorization_code"},
                            {"client_id", "00000000-0000-0000-0000-000000000000"},
                            {"code", "the code"},
                            {"redirect_uri", "https://connect.example.org/auth-login"},
                            {"code_verifier", od.code_verifier().value()}}));
    // The body is a secret: its text form hides it.
    EXPECT_EQ(fmt::format("{}", req.body), "'***'");

    // Passes the parts by hand. The absent redirect address and the empty verifier both vanish
    // from the form, while the given secret is sent, which leaves four fields.
    auto dx = registry.for_cloud("dx").code_exchange_request("id", conceal("sec"), std::nullopt,
                                                             conceal("c"), ConcealedStr());
    EXPECT_EQ(form_fields(dx.body.value()), (Params{{"grant_type", "authorization_code"},
                                                 {"client_id", "id"},
                                                 {"client_secret", "sec"},
                                                 {"code", "c"}}));
}

TEST(OAuth2Tokens, RefreshRequest) {
    OAuth2Registry registry(configured());
    // The client id and secret in this key differ from the configured ones. The request must use
    // the key's own pair, as the body below shows with client_id=cid.
    OAuth2ApiKey key{"cid", conceal("csec"), conceal("r/t+1"), std::nullopt, std::nullopt};
    auto req = registry.for_cloud("gd").refresh_request(key);
    EXPECT_EQ(req.url, "https://oauth2.googleapis.com/token");
    // Compares the raw body, not the decoded fields, to pin the encoding: r/t+1 becomes r%2Ft%2B1.
    // A bare plus sign would be read as a space in a form.
    EXPECT_EQ(req.body.value(), "grant_type=refresh_token&client_id=cid&client_secret=csec&refresh_token=r%2Ft%2B1");
}

TEST(OAuth2Tokens, ReadsTokenAnswers) {
    // The answer holds tokens but not the client's id and secret, so the caller passes those in
    // and they end up in the key beside the refresh token. An identifier absent from the answer,
    // such as the team id, stays empty.
    auto [key, access] = OAuth2Provider::read_code_exchange(
        "id", conceal("s"),
        Json::parse(R"({"access_token":"at","refresh_token":"rt","account_id":"dbid:1","expires_in":3600})"));
    EXPECT_EQ(access.value(), "at");
    EXPECT_EQ(key.refresh_token.value(), "rt");
    EXPECT_EQ(key.account_id, "dbid:1");
    EXPECT_FALSE(key.team_id);
    EXPECT_EQ(key.api_id, "id");

    // A provider that issues no refresh token: the access token stands in for it.
    auto [key2, access2] =
        OAuth2Provider::read_code_exchange("id", {}, Json::parse(R"({"access_token":"only"})"));
    EXPECT_EQ(key2.refresh_token.value(), "only");

    // Unlike the code exchange above, reading a token answer does not fill in a missing refresh
    // token. The field stays empty, so a caller can tell whether a new one was issued.
    auto answer = OAuth2Provider::read_token_answer(Json::parse(R"({"access_token":"a","expires_in":3599})"));
    EXPECT_EQ(answer.access_token.value(), "a");
    EXPECT_FALSE(answer.refresh_token);
    EXPECT_EQ(answer.expires_in, 3599);
    EXPECT_EQ(OAuth2Provider::read_token_answer(Json::parse(R"({"access_token":"a","refresh_token":"n"})"))
                  .refresh_token->value(),
              "n");
    // An answer without an access token is an error, and so is valid JSON that is not an object.
    EXPECT_THROW(OAuth2Provider::read_token_answer(Json::parse(R"({"error":"x"})")), Error);
    EXPECT_THROW(OAuth2Provider::read_token_answer(Json::parse("[]")), Error);
}

TEST(OAuth2Tokens, RefreshesTenMinutesBeforeExpiry) {
    // The delay is the lifetime minus 600 seconds, but at least 10. So 3600 gives 3000, 611 gives
    // 11, and 300 would give -300 and is raised to 10. An unknown lifetime also gives 10.
    EXPECT_DOUBLE_EQ(next_refresh_delay(3600), 3000);
    EXPECT_DOUBLE_EQ(next_refresh_delay(300), 10);
    EXPECT_DOUBLE_EQ(next_refresh_delay(std::nullopt), 10);
    EXPECT_DOUBLE_EQ(next_refresh_delay(611), 11);
}

TEST(OAuth2UserInfo, RequestsCarryTheTokenInAHeader) {
    OAuth2Registry registry(configured());
    struct Case {
        const char* cloud;
        const char* method;
        const char* url;
    } cases[] = {
        {"gd", "GET", "https://www.googleapis.com/oauth2/v1/userinfo"},
        {"od", "GET", "https://graph.microsoft.com/v1.0/me"},
        {"dx", "POST", "https://api.dropboxapi.com/2/users/get_current_account"},
    };
    for (const auto& c : cases) {
        auto req = registry.for_cloud(c.cloud).user_info_request(conceal("tok"));
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.url, c.url);  // never the token in the address
        // Looks up one header by name, so further headers in the request would not fail this.
        EXPECT_EQ(as_map(req.headers)["authorization"], "Bearer tok");
    }
}

TEST(OAuth2UserInfo, ReadsEachProvidersAnswer) {
    OAuth2Registry registry(configured());
    // The three answers name the same facts differently, and each reader maps them to one
    // UserInfo. For dx the display name sits one level down, inside "name".
    auto gd = registry.for_cloud("gd").read_user_info(
        Json::parse(R"({"id":"1","email":"a@x","given_name":"Ann","picture":"https://p"})"));
    EXPECT_EQ(gd, (UserInfo{"gd", "1", "a@x", "Ann", "https://p", {}}));
    auto od = registry.for_cloud("od").read_user_info(
        Json::parse(R"({"id":"2","userPrincipalName":"b@x","displayName":null})"));
    // The null display name falls back to the email address, so b@x appears twice, and the missing
    // picture becomes an empty optional.
    EXPECT_EQ(od, (UserInfo{"od", "2", "b@x", "b@x", std::nullopt, {}}));
    auto dx = registry.for_cloud("dx").read_user_info(Json::parse(
        R"({"account_id":"dbid:3","email":"c@x","name":{"display_name":"Cy"},"profile_photo_url":"https://q"})"));
    EXPECT_EQ(dx, (UserInfo{"dx", "dbid:3", "c@x", "Cy", "https://q", {}}));
    // This answer has an email but no id, and is refused.
    EXPECT_THROW(registry.for_cloud("gd").read_user_info(Json::parse(R"({"email":"a@x"})")), Error);
}

}  // namespace
}  // namespace orvane::cloud

namespace orvane::cloud {
namespace {

TEST(OAuth2Login, AFinishedLoginMakesAnAccountWithTheKey) {
    OAuth2ApiKey key{"cid", conceal("csec"), conceal("rt"), "acc", std::nullopt};
    Account a = account_from_login(UserInfo{"gd", "1", "a@x", "Ann", std::nullopt, {}}, key);
    EXPECT_EQ(a.email, "a@x");
    EXPECT_GT(a.added_at, 0);
    // The key is stored in the account's extras and must come back equal, since a later refresh
    // rebuilds it from there.
    EXPECT_EQ(OAuth2ApiKey::from_extras(a.extras), key);
}

TEST(OAuth2Login, RefusedCodes) {
    // The function returns the exception object instead of throwing it, so the type is tested with
    // dynamic_cast, which gives null for a different type.
    auto typo = code_exchange_error(400, R"({"error":"invalid_grant","error_description":"Bad code"})");
    EXPECT_TRUE(dynamic_cast<BadRequest*>(typo.get()));
    EXPECT_STREQ(typo->what(), "Auth code received is invalid. Please try again.");
    auto other = code_exchange_error(400, R"({"error":"invalid_client"})");
    EXPECT_TRUE(dynamic_cast<BadRequest*>(other.get()));
    // Codes other than invalid_grant do not get the retry message; the provider's own code has to
    // appear in the text.
    EXPECT_NE(std::string(other->what()).find("invalid_client"), std::string::npos);
    EXPECT_TRUE(dynamic_cast<InternalServerError*>(code_exchange_error(500, "oops").get()));
    // A body that is not JSON must not break the sorting: the status alone then decides, 400 for
    // BadRequest and 500 for InternalServerError.
    EXPECT_TRUE(dynamic_cast<BadRequest*>(code_exchange_error(400, "not json").get()));
}

TEST(OAuth2Tokens, RefusedRefreshes) {
    EXPECT_EQ(refresh_failure_of(403), RefreshFailure::RATE_LIMITED);
    // Of the statuses tried here, 403 alone counts as a rate limit. Even a 500 is reported as an
    // invalid token.
    for (int status : {400, 401, 404, 500}) EXPECT_EQ(refresh_failure_of(status), RefreshFailure::INVALID_TOKEN);
}

}  // namespace
}  // namespace orvane::cloud
