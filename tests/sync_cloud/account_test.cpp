/*
 * Checks that an account and its OAuth2 key survive being stored, and that their secrets stay out
 * of the text form. A key is written into the account's extras beside the provider's own entries,
 * the extras travel inside the account's JSON with the secrets in clear, and the key is read back
 * from them. The text form masks the secrets with '***' instead.
 */
#include <gtest/gtest.h>

#include "sync/cloud/account.h"
#include "sync/cloud/errors.h"
#include "sync/cloud/oauth2_key.h"

namespace orvane::cloud {
namespace {

Account sample_account() {
    UserInfo info{"gd", "123", "ann@example.com", "Ann", std::nullopt, {}};
    info.extras.set("main_drive_id", "d1");
    // The key has a team id but no account id, so the round trip covers both a present and an
    // absent optional field.
    OAuth2ApiKey key{"client", conceal("shh-secret"), conceal("refresh-abc"), std::nullopt, "team"};
    key.to_extras(info.extras);
    return Account::from_user_info(info, 1700000000.5);
}

TEST(Account, PersistsThroughJsonWithItsSecrets) {
    Account account = sample_account();
    nlohmann::ordered_json j = account;
    EXPECT_EQ(j["extras"]["refresh_token"], "refresh-abc");
    EXPECT_EQ(j["added_at"], 1700000000.5);
    EXPECT_EQ(j["read_only"], false);
    EXPECT_EQ(j.get<Account>(), account);
    EXPECT_EQ(account.as_UserInfo().email, "ann@example.com");
}

TEST(Account, TextFormNeverShowsSecrets) {
    std::string text = repr(sample_account());
    EXPECT_EQ(text.find("refresh-abc"), std::string::npos) << text;
    EXPECT_EQ(text.find("shh-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("'refresh_token': '***'"), std::string::npos) << text;
    EXPECT_NE(text.find("'main_drive_id': 'd1'"), std::string::npos) << text;
    EXPECT_EQ(fmt::format("{}", sample_account()), text);
}

TEST(Account, NewAccountsAreAddedNow) {
    double before = now_unix_time();
    // No time is passed in, so the current one must be taken; the two clock readings bracket it.
    Account a = Account::from_user_info(UserInfo{"od", "1", "e", "n", std::nullopt, {}});
    EXPECT_GE(a.added_at, before);
    EXPECT_LE(a.added_at, now_unix_time());
    EXPECT_FALSE(a.read_only);
}

TEST(OAuth2ApiKey, RoundTripsThroughExtras) {
    Account account = sample_account();
    auto key = OAuth2ApiKey::from_extras(account.extras);
    EXPECT_EQ(key.api_id, "client");
    EXPECT_EQ(key.api_secret.value(), "shh-secret");
    EXPECT_EQ(key.refresh_token.value(), "refresh-abc");
    EXPECT_FALSE(key.account_id);
    EXPECT_EQ(key.team_id, "team");
    // An absent optional leaves no entry at all, not a null one.
    EXPECT_FALSE(account.extras.contains("account_id"));
    EXPECT_EQ(repr(key).find("refresh-abc"), std::string::npos);

    // Writing a rotated key back replaces the old token and must leave the provider's own entries,
    // here d1, alone.
    key.set_refresh_token(conceal("rotated"));
    key.to_extras(account.extras);
    EXPECT_EQ(account.extras.text("refresh_token"), "rotated");
    EXPECT_EQ(account.extras.text("main_drive_id"), "d1");
}

TEST(OAuth2ApiKey, AnAccountWithoutRefreshTokenNeedsALogin) {
    EXPECT_THROW(OAuth2ApiKey::from_extras(Extras()), InvalidToken);
    EXPECT_THROW(Extras(nlohmann::ordered_json::array()), std::invalid_argument);
}

TEST(ParentMove, IsARecord) {
    ParentMove m{"old", "new"};
    EXPECT_EQ(repr(m), "ParentMove(old_parent_id='old', new_parent_id='new')");
}

}  // namespace
}  // namespace orvane::cloud
