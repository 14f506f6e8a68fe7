/*
 * Checks how API records turn into JSON and back, and how ApiData builds one record from another.
 * Encoded values are largely compared as dumped text, so the order of keys counts as well as their
 * content. The building test starts from one constant record that overlaps the account record only
 * in part, and the decoding test looks mainly at refused input, down to the words of the error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/accountsapi.h"
#include "api/apibase.h"
#include "api/encode.h"
#include "api/noticeapi.h"
#include "api/settingsapi.h"
#include "api/shellapi.h"
#include "api/syncprefsapi.h"
#include "api/treeapi.h"

namespace orvane::api {
namespace {

// Source for the building test. Its cloud is a plain string where the account holds an enum, so
// building converts as well as copies, and it has no initialized field, so that default must
// survive.
struct Stored {
    std::string id;
    std::string cloud;
    std::string email;
    std::string name;
    std::optional<std::string> photo_url;
    double added_at = 0;
    std::string display_name;
    std::string secret_note;
};
ORVANE_RECORD(Stored, id, cloud, email, name, photo_url, added_at, display_name, secret_note)

const Stored STORED{"a1", "gd", "a@example.com", "Ann", std::nullopt, 1700000000.5, "Ann B.", "x"};

TEST(ApiEncoding, ErrorRecordsCarryTheirClassNameFirst) {
    // The type is the class's name whatever the field holds; subclass fields follow the message.
    treeapi::OverlappingPathError e;
    e.type = "something else";
    e.message = "Inside a synced folder";
    e.path = "/home/u/Drive/x";
    EXPECT_EQ(encode(e).dump(),
              R"({"type":"OverlappingPathError","message":"Inside a synced folder","path":"/home/u/Drive/x"})");

    accountsapi::ExistingAccountError existing;
    existing.message = accountsapi::EXISTING_ACCOUNT_MESSAGE;
    existing.account.id = "a1";
    existing.account.email = "a@example.com";
    Json j = encode(existing);
    // Sorted keys would put "account" first, so this also shows that insertion order is kept.
    EXPECT_EQ(j.begin().key(), "type");
    EXPECT_EQ(j["type"], "ExistingAccountError");
    EXPECT_EQ(j["account"]["email"], "a@example.com");
    // The test never sets cloud: this is the record's default, written as its short value and not
    // as the constant's name.
    EXPECT_EQ(j["account"]["cloud"], "gd");
}

TEST(ApiEncoding, NestedValuesFollowTheRules) {
    noticeapi::Notice n;
    n.id = 7;
    n.type = noticeapi::NoticeType::CONFLICT;
    n.account_id = "a1";
    n.message = "Both changed";
    n.options = {{noticeapi::RETRY_ID, "Try again"}};
    n.conflict_case = syncprefsapi::ConflictCase::LOCAL_EDIT_CLOUD_EDIT;
    // Unset optional fields are written as null, not left out.
    EXPECT_EQ(encode(std::vector<noticeapi::Notice>{n}).dump(),
              R"([{"id":7,"type":"CONFLICT","account_id":"a1","message":"Both changed",)"
              R"("options":[{"id":"Retry","text":"Try again"}],"is_retriable":false,)"
              R"("is_dismissable":false,"cloud_path":null,"path":null,"help_article_url":null,)"
              R"("conflict_case":"LOCAL_EDIT_CLOUD_EDIT"}])");

    syncprefsapi::ConflictResolution m = {
        {syncprefsapi::ConflictCase::LOCAL_EDIT_UNSYNC, syncprefsapi::ConflictResolutionOption::KEEP_LOCAL}};
    EXPECT_EQ(encode(m).dump(), R"({"LOCAL_EDIT_UNSYNC":"KEEP_LOCAL"})");

    // The empty optional still takes its place in the array, so later positions would not shift.
    auto tuple = std::make_tuple(true, std::filesystem::path("/a/b"), std::optional<int>());
    EXPECT_EQ(encode(tuple).dump(), R"([true,"/a/b",null])");

    std::map<std::string, std::vector<shellapi::ContextMenuItem>> menus = {
        {"Orvane", {{"Sync", "add_to_orvane"}, shellapi::SEPARATOR_ITEM}}};
    EXPECT_EQ(encode(menus).dump(),
              R"({"Orvane":[{"title":"Sync","action":"add_to_orvane"},{"title":"separator","action":null}]})");
}

TEST(ApiEncoding, SecretsReachThePeerButNotTheLog) {
    settingsapi::ProxyConfig p;
    p.mode = settingsapi::ProxyMode::MANUAL;
    p.host = "proxy.lan";
    p.password = conceal("hunter2");
    // The encoded form holds the password in plain text; repr is the form that leaves it out.
    EXPECT_EQ(encode(p)["password"], "hunter2");
    EXPECT_EQ(repr(p).find("hunter2"), std::string::npos);
    // Stored form reads back whole.
    EXPECT_EQ(encode(p).get<settingsapi::ProxyConfig>(), p);
}

TEST(ApiData, BuildFromCopiesSharedFieldsOrOnlyTheNamedOnes) {
    auto all = ApiData<accountsapi::Account>::build_from(STORED);
    EXPECT_EQ(all.id, "a1");
    EXPECT_EQ(all.cloud, accountsapi::Cloud::GD);
    EXPECT_EQ(all.email, "a@example.com");
    EXPECT_EQ(all.added_at, 1700000000.5);
    EXPECT_TRUE(all.initialized);  // not in the source: the record's default

    auto some = ApiData<accountsapi::Account>::build_from(STORED, {"id", "cloud"});
    EXPECT_EQ(some.id, "a1");
    // STORED has an email, but it is not in the list, so the field keeps its default.
    EXPECT_EQ(some.email, "");

    auto mapped = ApiData<accountsapi::Account>::from(STORED, {"id"}, {{"name", "display_name"}})
                      .from(STORED, {"email"})
                      .build(Json{{"initialized", false}, {"email", "b@example.com"}});
    EXPECT_EQ(mapped.name, "Ann B.");
    EXPECT_EQ(mapped.email, "b@example.com");  // explicit values win
    EXPECT_FALSE(mapped.initialized);

    // An unknown field name is an error, not silently skipped.
    EXPECT_THROW(ApiData<accountsapi::Account>::build_from(STORED, {"no_such"}), std::invalid_argument);
    EXPECT_THROW(ApiData<accountsapi::Account>::from(STORED).build(Json{{"cloud", "nimbus"}}),
                 std::exception);
}

TEST(ApiDecoding, BadArgumentsNameTheArgumentAndTheReason) {
    EXPECT_EQ(decode<accountsapi::Cloud>("cloud", Json("od")), accountsapi::Cloud::OD);
    try {
        decode<accountsapi::Cloud>("cloud", Json("nimbus"));
        FAIL() << "decoded";
    } catch (const BadArgument& e) {
        EXPECT_STREQ(e.what(), "Invalid value for 'cloud' (string): 'nimbus' is not a valid Cloud");
    }
    // No conversion between JSON types: a string of digits is not taken as an integer, nor a
    // number as a string.
    EXPECT_THROW(decode<int64_t>("notice_id", Json("7")), BadArgument);
    EXPECT_THROW(decode<ConcealedStr>("auth_code", Json(42)), BadArgument);
}

}  // namespace
}  // namespace orvane::api
