/*
 * Covers a login finished in a browser, whose result comes back through a relay as a sealed text
 * in an event stream. Fresh secrets give the login id, key and nonce; the connect address carries
 * them out, and the same secrets must open what returns. The stream parser takes one line at a
 * time and remembers the event name until its data line arrives. The tests seal results
 * themselves, so no relay is contacted.
 */
#include <gtest/gtest.h>

#include "sync/cloud/crypto.h"
#include "sync/cloud/relay.h"

namespace orvane::cloud {
namespace {

using Json = nlohmann::ordered_json;

const Json RESULT = Json::parse(
    R"({"api_id":"cid","api_secret":"csec","redirect_uri":"https://c.example/auth-login","code":"4/abc"})");

// Cuts the stream into lines and returns the first result the parser yields. Later lines are still
// fed, so an error in them would surface too.
std::optional<Json> feed(RelayStreamParser& parser, std::string_view stream) {
    std::optional<Json> out;
    size_t start = 0;
    while (start < stream.size()) {
        // Cuts at the line feed only, so a carriage return before it stays in the line and the
        // parser has to cope with it.
        size_t end = stream.find('\n', start);
        // A last line without a line feed ends at the end of the text; start then moves past the
        // size and the loop stops.
        if (end == std::string_view::npos) end = stream.size();
        if (auto got = parser.feed_line(stream.substr(start, end - start)); got && !out) out = got;
        start = end + 1;
    }
    return out;
}

TEST(Relay, SecretsAndAddresses) {
    auto s = make_external_login_secrets();
    EXPECT_EQ(s.login_id.size(), 16u);
    EXPECT_EQ(s.key.value().size(), 32u);
    EXPECT_EQ(s.nonce.value().size(), 16u);
    // A second call must give a different key, so one login's secrets do not open another's
    // result.
    EXPECT_NE(make_external_login_secrets().key, s.key);

    // Fixed secrets make the address predictable. The nonce bytes ff fe are //4= in base64, and
    // percent-encoding turns that into %2F%2F4%3D.
    s = {"LOGINid123456789", conceal(std::string(32, 'k')), conceal(std::string("\xff\xfe", 2))};
    EXPECT_EQ(connect_login_url("https://c.example/connect", s, "gd", "CH").value(),
              "https://c.example/connect/LOGINid123456789?key=" + std::string(32, 'k') +
                  "&nonce=%2F%2F4%3D&cloud=gd&code_challenge=CH&code_challenge_method=S256");
    EXPECT_EQ(fmt::format("{}", connect_login_url("https://c", s, "gd", "CH")), "'***'");
    EXPECT_EQ(relay_record_url("https://relay.example", "LOGINid123456789"),
              "https://relay.example/logins/LOGINid123456789.json");
}

TEST(Relay, PutEventsAreSkippedAndThePatchCarriesTheResult) {
    auto secrets = make_external_login_secrets();
    std::string sealed = seal_relay_result(RESULT, secrets);
    // The patch event uses CRLF line ends and the two before it plain line feeds, so both forms
    // are read in one stream.
    std::string stream = "event: put\ndata: {\"path\":\"/\",\"data\":null}\n\n"
                         "event: keep-alive\ndata: null\n\n"
                         "event: patch\r\ndata: {\"path\":\"/\",\"data\":{\"auth_data\":\"" +
                         sealed + "\"}}\r\n\r\n";
    RelayStreamParser parser;
    auto patch = feed(parser, stream);
    ASSERT_TRUE(patch);
    auto result = open_relay_result(*patch, secrets);
    EXPECT_EQ(result.api_id, "cid");
    EXPECT_EQ(result.api_secret.value(), "csec");
    EXPECT_EQ(result.redirect_uri, "https://c.example/auth-login");
    EXPECT_EQ(result.code.value(), "4/abc");
}

TEST(Relay, AStreamWithoutPatchGivesNothing) {
    RelayStreamParser parser;
    // The data has the shape of a real result, but it arrives under a put event, so it is skipped.
    EXPECT_FALSE(feed(parser, "event: put\ndata: {\"path\":\"/\",\"data\":{\"auth_data\":\"x\"}}\n\n"));
    EXPECT_THROW(feed(parser, "event: patch\ndata: {oops\n"), LoginError);
}

TEST(Relay, TamperedResultsAreRefused) {
    auto secrets = make_external_login_secrets();
    // Decoded first so that the changes below hit the sealed bytes themselves and not their base64
    // text.
    std::string sealed = base64_decode(seal_relay_result(RESULT, secrets));
    auto patch_of = [](const std::string& raw) {
        return Json{{"path", "/"}, {"data", {{"auth_data", base64_encode(raw)}}}};
    };
    // The control: the untouched bytes open, so the refusals that follow are due to the change
    // made.
    ASSERT_NO_THROW(open_relay_result(patch_of(sealed), secrets));
    // Flips one bit in the first, middle and last byte, since a change anywhere in the sealed text
    // has to be noticed.
    for (size_t byte : {size_t(0), sealed.size() / 2, sealed.size() - 1}) {
        std::string bad = sealed;
        bad[byte] = static_cast<char>(bad[byte] ^ 0x01);
        EXPECT_THROW(open_relay_result(patch_of(bad), secrets), LoginError) << byte;
    }
    auto other = make_external_login_secrets();
    // Here the bytes are intact but the secrets are another login's. The next lines try input too
    // short to be a sealed result, text that is not base64, and null data; these end in the same
    // LoginError.
    EXPECT_THROW(open_relay_result(patch_of(sealed), other), LoginError);
    EXPECT_THROW(open_relay_result(patch_of("short"), secrets), LoginError);
    EXPECT_THROW(open_relay_result(Json{{"data", {{"auth_data", "@@@"}}}}, secrets), LoginError);
    EXPECT_THROW(open_relay_result(Json{{"data", nullptr}}, secrets), LoginError);
    // A genuine result that lacks its code is no login.
    Json no_code = RESULT;
    no_code.erase("code");
    EXPECT_THROW(open_relay_result(Json{{"data", {{"auth_data", seal_relay_result(no_code, secrets)}}}}, secrets),
                 LoginError);
}

}  // namespace
}  // namespace orvane::cloud
