// AppSettings: defaults in declaration order, run_on_startup living in the platform, values
// checked before they are stored, and callbacks that run on the loop with the value read back.

#include "core/settings/app_settings.h"

#include <gtest/gtest.h>

#include "async/sync_primitives.h"
#include "async/testing.h"
#include "core/settings/settings.h"
#include "settings_fakes.h"

namespace orvane::core {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeAppPlatform;
using testing::TempDir;

class AppSettingsTest : public ::testing::Test {
protected:
    // The order of the members matters: the store needs dir for its path, and settings needs both
    // platform and store. Destruction runs the other way, so the store is released before its
    // directory.
    TempDir dir;
    async::testing::TestLoop loop;
    std::shared_ptr<FakeAppPlatform> platform = std::make_shared<FakeAppPlatform>();
    std::shared_ptr<Settings> store = std::make_shared<Settings>(dir.file("settings.db"));
    std::shared_ptr<AppSettings> settings = std::make_shared<AppSettings>(platform, store);
};

TEST_F(AppSettingsTest, AFreshFileReadsTheDefaultsInDeclarationOrderAndStoresNothing) {
    // Set by hand because this value comes from the platform and not from a table of defaults.
    platform->startup = true;
    auto all = settings->all_settings();
    std::vector<std::string> keys;
    for (const auto& [key, value] : all.items()) keys.push_back(key);
    std::vector<std::string> declared;
    for (const auto& [member, key] : enum_members<AppSetting>()) declared.emplace_back(key);
    // ordered_json keeps keys in insertion order, so this compares the order as well as the set of
    // keys. A plain nlohmann::json would have sorted them by name.
    EXPECT_EQ(keys, declared);

    EXPECT_EQ(all["run_on_startup"], true);
    EXPECT_EQ(all["show_notifications"], true);
    EXPECT_EQ(all["allow_analytics"], true);
    EXPECT_EQ(all["analytics_client_id"], nullptr);
    EXPECT_EQ(all["proxy_config"]["mode"], "SYSTEM");
    EXPECT_EQ(all["proxy_config"]["host"], nullptr);
    EXPECT_EQ(all["activity_pref"], (Json{{"filtered_types", Json::object()},
                                          {"filtered_accounts", Json::object()},
                                          {"starred_types", Json::object()}}));
    EXPECT_EQ(all["app_window_size"], nullptr);
    EXPECT_EQ(all["app_window_position"], nullptr);
    // nlohmann compares numbers by value across integer and floating types, so this holds whether
    // the default is kept as 1 or 1.0.
    EXPECT_EQ(all["zoom"], 1);
    EXPECT_EQ(all["skip_local_scan"], false);
    EXPECT_EQ(all["show_symlink_prompts"], true);
    EXPECT_EQ(all["missing_file_behavior"], "DELETE");
    EXPECT_EQ(all["show_missing_file_behavior_notif"], true);
    EXPECT_EQ(all["app_theme_color"], "LIGHT");
    EXPECT_EQ(settings->get<ProxyConfig>(AppSetting::PROXY_CONFIG), ProxyConfig{});

    // all_settings() has just produced every default, and must not have written any of them to the
    // file on the way.
    for (const auto& key : declared) EXPECT_EQ(store->get_setting(key), std::nullopt) << key;
}

TEST_F(AppSettingsTest, RunOnStartupIsThePlatformsAndNeverStored) {
    platform->startup = true;
    settings->save_setting(AppSetting::RUN_ON_STARTUP, false);
    EXPECT_FALSE(platform->startup);
    EXPECT_EQ(settings->get_setting(AppSetting::RUN_ON_STARTUP), false);
    // The save reached the platform alone; a second copy in the file could come to disagree with
    // it.
    EXPECT_EQ(store->get_setting("run_on_startup"), std::nullopt);

    // A platform that cannot make the change is an error, not a silent success.
    platform->mode = FakeAppPlatform::Mode::REFUSE;
    EXPECT_THROW(settings->save_setting(AppSetting::RUN_ON_STARTUP, true), SettingError);
    EXPECT_FALSE(platform->startup);
}

TEST_F(AppSettingsTest, CallbacksRunOnTheLoopOnceAtBindAndWithTheValueReadBackAfterASave) {
    std::vector<Json> seen;
    std::vector<Json> replaced;
    // The coroutine gets its data as parameters because captures would live in the temporary
    // closure. The two vectors may go by reference, since loop.run() returns only after the
    // coroutine has ended.
    loop.run([](std::shared_ptr<AppSettings> s, std::vector<Json>& seen,
                std::vector<Json>& replaced) -> async::Task<void> {
        s->bind_setting(AppSetting::PROXY_CONFIG, [&seen](const Json& v) {
            EXPECT_TRUE(async::is_inside());
            seen.push_back(v);
        });
        EXPECT_TRUE(seen.empty());  // scheduled, not called inline
        co_await async::yield_now();
        EXPECT_EQ(seen.size(), 1u);

        // Unknown keys are dropped and missing ones read as empty.
        Json manual{{"mode", "MANUAL"}, {"type", "SOCKS5"}, {"host", "proxy.lan"}, {"port", 1080},
                    {"password", "s3cret"}, {"colour", "blue"}};
        s->save_setting(AppSetting::PROXY_CONFIG, manual);
        // A save schedules the callback just as a bind does, so the count stays at 1 until the
        // loop gets a turn.
        EXPECT_EQ(seen.size(), 1u);
        co_await async::yield_now();
        EXPECT_EQ(seen.size(), 2u);

        // A later bind replaces the callback.
        s->bind_setting(AppSetting::PROXY_CONFIG, [&replaced](const Json& v) { replaced.push_back(v); });
        co_await async::yield_now();
        s->save_setting(AppSetting::PROXY_CONFIG, Json{{"mode", "NONE"}});
        co_await async::yield_now();
    }(settings, seen, replaced));

    // Still 2 although a third value was saved: that one went to the callback which replaced this
    // one. ASSERT stops the test here, before the indexing below could run past the end.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["mode"], "SYSTEM");
    auto config = seen[1].get<ProxyConfig>();
    EXPECT_EQ(config.mode, ProxyMode::MANUAL);
    EXPECT_EQ(config.type, ProxyType::SOCKS5);
    EXPECT_EQ(config.port, 1080);
    // The value read back holds the password as conceal() returns it, so the expected side has to
    // go through conceal() too.
    EXPECT_EQ(config.password, conceal("s3cret"));
    EXPECT_EQ(config.username, std::nullopt);
    EXPECT_FALSE(seen[1].contains("colour"));
    EXPECT_EQ(repr(config).find("s3cret"), std::string::npos);
    // One call from the second bind, with the manual configuration then stored, and one from the
    // save of NONE.
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(replaced[1]["mode"], "NONE");
}

TEST_F(AppSettingsTest, ValuesThatDoNotFitAreRefusedAndTheStoredOneStays) {
    // Neither 1.25 nor NONE is a default (those are 1 and SYSTEM), so the checks after the loop
    // can tell a kept value from a fallback.
    settings->save_setting(AppSetting::ZOOM, 1.25);
    settings->save_setting(AppSetting::PROXY_CONFIG, Json{{"mode", "NONE"}});
    struct Case {
        AppSetting setting;
        Json value;
    };
    // Resembles the manual configuration accepted in the test above except for port 0, so it is
    // refused while carrying a password that the error text could leak.
    const Json secret_proxy{{"mode", "MANUAL"}, {"type", "HTTP"}, {"host", "p"}, {"port", 0}, {"password", "hunter2"}};
    // The cases cover wrong types and also values of the right type that break a rule: a zoom must
    // be above zero, a size needs two entries and none negative, a position needs whole numbers,
    // and names are case-sensitive, so "dark" fails where "DARK" fits. A manual proxy needs a type
    // and a host, and the host may not carry a path or query.
    for (const auto& c : std::vector<Case>{
             {AppSetting::ZOOM, "big"},
             {AppSetting::ZOOM, 0},
             {AppSetting::ZOOM, -1.5},
             {AppSetting::SHOW_NOTIFICATIONS, "yes"},
             {AppSetting::RUN_ON_STARTUP, nullptr},
             {AppSetting::ANALYTICS_CLIENT_ID, 42},
             {AppSetting::APP_WINDOW_SIZE, Json::array({800})},
             {AppSetting::APP_WINDOW_SIZE, Json::array({800, -1})},
             {AppSetting::APP_WINDOW_POSITION, Json::array({1.5, 2})},
             {AppSetting::MISSING_FILE_BEHAVIOR, "KEEP"},
             {AppSetting::APP_THEME_COLOR, "dark"},
             {AppSetting::ACTIVITY_PREF, Json{{"starred_types", Json{{"UPLOAD", "yes"}}}}},
             {AppSetting::PROXY_CONFIG, Json{{"type", "HTTP"}}},
             {AppSetting::PROXY_CONFIG, Json{{"mode", "AUTO"}}},
             {AppSetting::PROXY_CONFIG, Json{{"mode", "MANUAL"}, {"host", "p"}, {"port", 8080}}},
             {AppSetting::PROXY_CONFIG, Json{{"mode", "MANUAL"}, {"type", "HTTP"}, {"port", 8080}}},
             {AppSetting::PROXY_CONFIG,
              Json{{"mode", "MANUAL"}, {"type", "HTTP"}, {"host", "evil.example/x?"}, {"port", 8080}}},
             {AppSetting::PROXY_CONFIG, secret_proxy},
         }) {
        try {
            settings->save_setting(c.setting, c.value);
            // Reached when no exception came; the failure is recorded and the remaining cases
            // still run.
            ADD_FAILURE() << to_text(c.setting) << " took " << c.value.dump();
        } catch (const SettingError& e) {
            // The message has to name the setting at fault, but must not quote the password from
            // the refused value.
            EXPECT_NE(std::string(e.what()).find(to_text(c.setting)), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(settings->get_setting(AppSetting::ZOOM), 1.25);
    EXPECT_EQ(settings->get<ProxyConfig>(AppSetting::PROXY_CONFIG).mode, ProxyMode::NONE);
    // Both sizes in the list were refused and none was saved before, so the default null is still
    // read.
    EXPECT_EQ(settings->get_setting(AppSetting::APP_WINDOW_SIZE), nullptr);

    // Values that fit, for the record: they come back as saved.
    settings->save_settings({{AppSetting::APP_WINDOW_SIZE, Json::array({800, 600})},
                             {AppSetting::APP_WINDOW_POSITION, Json::array({-20, 40})},
                             {AppSetting::APP_THEME_COLOR, "DARK"},
                             {AppSetting::ANALYTICS_CLIENT_ID, "c-1"}});
    auto all = settings->all_settings();
    EXPECT_EQ(all["app_window_size"], Json::array({800, 600}));
    // A negative coordinate is fine for a position, whereas -1 was refused in a size above.
    EXPECT_EQ(all["app_window_position"], Json::array({-20, 40}));
    EXPECT_EQ(settings->get<AppThemeColor>(AppSetting::APP_THEME_COLOR), AppThemeColor::DARK);
    EXPECT_EQ(all["analytics_client_id"], "c-1");
}

TEST_F(AppSettingsTest, AnUnusableStoredValueReadsAsTheDefaultAndStaysInTheFile) {
    // Writes through the store directly, bypassing the checks in AppSettings that would refuse
    // these values.
    store->save_setting("zoom", "big");
    store->save_setting("proxy_config", Json{{"mode", "SOMETIMES"}});
    EXPECT_EQ(settings->get_setting(AppSetting::ZOOM), 1);
    EXPECT_EQ(settings->get<ProxyConfig>(AppSetting::PROXY_CONFIG).mode, ProxyMode::SYSTEM);
    // Falling back to the default is a matter of reading only: the unusable text is neither
    // replaced nor removed.
    EXPECT_EQ(store->get_setting("zoom"), "big");
}

}  // namespace
}  // namespace orvane::core
