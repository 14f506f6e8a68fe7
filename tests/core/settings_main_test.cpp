// The settings and HTTP layers of the main object: what a first start leaves behind, the
// start-at-login step that may not hold up start-up, the skip-local-scan options across starts,
// diagnosis mode, and the proxy setting reaching the three HTTP clients over real loopback HTTP.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "core/main.h"
#include "core/settings/app_settings.h"
#include "core/settings/proxy_source.h"
#include "core/settings/settings.h"
#include "headless/platforms.h"
#include "loopback.h"
#include "net/http_client.h"
#include "settings_fakes.h"
#include "utils/log.h"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::FakeAppPlatform;
using testing::FakeEnvPlatform;
using testing::FakeUIPlatform;
using testing::TempDir;

// Log messages at warning level and above, as the sinks see them.
class LogCapture {
public:
    LogCapture() {
        id_ = log::add_sink([this](const log::Record& r) {
            if (r.level < log::Level::WARNING) return;
            std::lock_guard lock(mutex_);
            messages_.push_back(r.message);
        });
    }
    ~LogCapture() { log::remove_sink(id_); }
    bool has(const std::string& message) {
        std::lock_guard lock(mutex_);
        return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
    }

private:
    int id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

class SettingsMainTest : public ::testing::Test {
protected:
    explicit SettingsMainTest(bool real_clock = false) : loop(real_clock) {}

    Environment env(std::vector<std::string> flags = {}) {
        Environment e;
        e.app_name = "orvane";
        e.log_to_stderr = true;  // keeps the test's own output out of out.txt
        for (const auto& flag : flags) {
            if (flag == "--skip-local-scan") e.skip_local_scan = true;
            if (flag == "--persist") e.persist = true;
            if (flag == "--reset") e.reset = true;
        }
        return e;
    }
    Platforms platforms(std::shared_ptr<AppPlatform> app = nullptr) {
        return {app ? app : this->app, std::make_shared<FakeEnvPlatform>(home.path()), ui};
    }
    std::shared_ptr<CoreMain> start(Environment e, std::shared_ptr<AppPlatform> app = nullptr) {
        return loop.run(init(std::move(e), platforms(std::move(app))));
    }
    void halt(const std::shared_ptr<CoreMain>& main) { loop.run(main->halt()); }
    std::string settings_path() const { return (home.path() / "Orvane" / "settings.db").string(); }

    TempDir home;
    async::testing::TestLoop loop;
    std::shared_ptr<FakeAppPlatform> app = std::make_shared<FakeAppPlatform>();
    std::shared_ptr<FakeUIPlatform> ui = std::make_shared<FakeUIPlatform>();
};

// A fake `crontab` first on PATH keeping the table in a file, as cron does: "-l" without a
// table fails.
class FakeCrontab {
public:
    FakeCrontab() {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        fs::create_directories(dir.path() / "bin");
        std::ofstream(dir.path() / "bin" / "crontab")
            << "#!/bin/sh\n"
               "table=\"$FAKE_CRON_DIR/table\"\n"
               "if [ \"$1\" = -l ]; then\n"
               "  [ -e \"$table\" ] || { echo \"no crontab for tester\" >&2; exit 1; }\n"
               "  cat \"$table\"; exit 0\n"
               "fi\n"
               "cp \"$1\" \"$table\"\n";
        chmod((dir.path() / "bin" / "crontab").c_str(), 0755);
        setenv("PATH", ((dir.path() / "bin").string() + ":" + old_path_).c_str(), 1);
        setenv("FAKE_CRON_DIR", dir.path().c_str(), 1);
    }
    ~FakeCrontab() {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("FAKE_CRON_DIR");
    }
    fs::path table() const { return dir.path() / "table"; }

    TempDir dir;

private:
    std::string old_path_;
};

TEST_F(SettingsMainTest, AFirstStartTurnsOnStartAtLoginAndStoresOnlyWhatWasSaved) {
    FakeCrontab cron;
    // Two programs run under the sanitizers in a loaded CI: let the virtual clock wait for them.
    loop.call([this] { loop.clock()->set_external_grace(std::chrono::seconds(2)); });
    auto platform = std::make_shared<headless::LinuxAppPlatform>(nullptr);
    auto main = start(env(), platform);
    ASSERT_TRUE(main);

    struct stat st{};
    ASSERT_EQ(stat(settings_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::read_file(cron.table()), "@reboot orvane-headless start >/dev/null 2>&1\n");

    auto settings = main->get_app_settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->get_setting(AppSetting::RUN_ON_STARTUP), true);
    EXPECT_EQ(settings->get<ProxyConfig>(AppSetting::PROXY_CONFIG).mode, ProxyMode::SYSTEM);
    EXPECT_EQ(settings->get_setting(AppSetting::ZOOM), 1);
    for (const auto& [member, key] : enum_members<AppSetting>())
        EXPECT_EQ(main->settings->get_setting(key), std::nullopt) << key;
    EXPECT_FALSE(main->skip_local_scan);
    halt(main);

    // Not a first run any more: the user's choice to turn it off stands.
    fs::remove(cron.table());
    main = start(env(), platform);
    ASSERT_TRUE(main);
    EXPECT_FALSE(fs::exists(cron.table()));
    EXPECT_EQ(main->get_app_settings()->get_setting(AppSetting::RUN_ON_STARTUP), false);
    halt(main);
}

TEST_F(SettingsMainTest, StartAtLoginThatHangsOrFailsNeverStopsTheStart) {
    LogCapture logs;
    app->mode = FakeAppPlatform::Mode::HANG;
    // The platform call hangs on a worker thread until released: the virtual clock may move on
    // without it once it has waited a little, or the 3-second limit could never pass.
    loop.call([this] { loop.clock()->set_external_grace(std::chrono::milliseconds(200)); });
    auto main = start(env());  // the 3-second limit passes on the virtual clock
    ASSERT_TRUE(main);
    EXPECT_TRUE(logs.has("Setting startup setting timed out after 3.0 seconds."));
    EXPECT_TRUE(main->settings);
    app->release();
    halt(main);
    fs::remove_all(home.path() / "Orvane");

    auto failing = std::make_shared<FakeAppPlatform>();
    failing->mode = FakeAppPlatform::Mode::THROW;
    main = start(env(), failing);
    ASSERT_TRUE(main);
    EXPECT_TRUE(logs.has("While setting startup setting"));
    EXPECT_EQ(failing->calls, 1);
    halt(main);
}

TEST_F(SettingsMainTest, SkipLocalScanOptionsAcrossStarts) {
    struct Run {
        std::vector<std::string> flags;
        bool skips;                   // this run
        std::optional<Json> stored;  // afterwards
    };
    const std::vector<Run> runs{
        {{}, false, std::nullopt},
        {{"--skip-local-scan"}, true, std::nullopt},  // this run only
        {{"--persist"}, false, std::nullopt},         // no effect alone
        {{"--skip-local-scan", "--persist"}, true, true},
        {{}, true, true},
        {{"--reset"}, true, true},  // no effect alone
        {{"--skip-local-scan", "--reset"}, false, false},
        {{}, false, false},
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto main = start(env(runs[i].flags));
        ASSERT_TRUE(main) << i;
        EXPECT_EQ(main->skip_local_scan, runs[i].skips) << "run " << i;
        EXPECT_EQ(main->settings->get_setting("skip_local_scan"), runs[i].stored) << "run " << i;
        halt(main);
    }
}

TEST_F(SettingsMainTest, DiagnosisModeReadsTheOtherUsersAccountsAndLeavesTheFileAlone) {
    const auto other = (home.path() / "other.db").string();
    {
        Settings owner(other);
        cloud::Account a;
        a.cloud = "gd";
        a.id = "gd-7";
        a.email = "someone@example.com";
        a.name = "Someone";
        a.added_at = 1700000000;
        owner.add_account(a);
    }
    const auto bytes = testing::read_file(other);
    auto e = env();
    e.user_settings_db_path = other;
    auto main = start(e);
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->diagnosis_settings);
    EXPECT_EQ(main->diagnosis_settings->get_accounts().at(0).id, "gd-7");
    EXPECT_TRUE(main->settings->get_accounts().empty());  // our own store is a separate file
    EXPECT_NE(main->settings->path(), other);
    halt(main);
    EXPECT_EQ(testing::read_file(other), bytes);

    // A diagnosis file that is not there ends the start with the critical message.
    e.user_settings_db_path = (home.path() / "missing.db").string();
    EXPECT_FALSE(start(e));
    EXPECT_EQ(ui->messages.back(), "An unexpected critical error occurred. Will quit now.");
    EXPECT_FALSE(fs::exists(home.path() / "missing.db"));
}

// Real transfers need the real clock.
class HTTPMainTest : public SettingsMainTest {
protected:
    HTTPMainTest() : SettingsMainTest(true) {}
};

TEST_F(HTTPMainTest, TheProxySettingReachesEveryClient) {
    net::testing::ConnectProxy proxy;
    net::testing::LoopbackServer server([](httplib::Server& s) {
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    });
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "socks_proxy", "SOCKS_PROXY", "all_proxy", "ALL_PROXY",
                             "HTTP_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
    setenv("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
    SettingsProxySource::system_proxy_changed();

    auto main = start(env());
    ASSERT_TRUE(main);
    EXPECT_EQ(main->http_client->max_curls(), 8u);
    EXPECT_EQ(main->http_client_for_data->max_curls(), 8u);
    EXPECT_EQ(main->http_client_for_user->max_curls(), net::DEFAULT_MAX_CURLS);

    const std::string url = server.base_url() + "/hello";
    auto get = [&](std::shared_ptr<net::CurlHTTPClient> client) {
        return loop.run([](std::shared_ptr<net::CurlHTTPClient> c, std::string u) -> async::Task<std::string> {
            net::Headers headers;
            auto response = co_await c->request("GET", u, std::nullopt, headers, 10, 1);
            std::string body = co_await response.read();
            co_return body;
        }(std::move(client), url));
    };
    // SYSTEM, the stored default: the environment's proxy.
    EXPECT_EQ(get(main->http_client), "hello");
    EXPECT_EQ(proxy.request_lines().size(), 1u);

    // NONE: direct, although http_proxy is still set.
    loop.call([&] { main->app_settings->save_setting(AppSetting::PROXY_CONFIG, Json{{"mode", "NONE"}}); });
    EXPECT_EQ(get(main->http_client_for_user), "hello");
    EXPECT_EQ(proxy.request_lines().size(), 1u);

    // MANUAL: the configured proxy, for every client.
    unsetenv("http_proxy");
    loop.call([&] {
        main->app_settings->save_setting(
            AppSetting::PROXY_CONFIG,
            Json{{"mode", "MANUAL"}, {"type", "HTTP"}, {"host", "127.0.0.1"}, {"port", proxy.port()}});
    });
    EXPECT_EQ(get(main->http_client_for_data), "hello");
    EXPECT_EQ(get(main->http_client), "hello");
    EXPECT_EQ(proxy.request_lines().size(), 3u);

    halt(main);
    EXPECT_TRUE(main->http_client->is_closed());
    EXPECT_TRUE(main->http_client_for_data->is_closed());
    EXPECT_TRUE(main->http_client_for_user->is_closed());
    SettingsProxySource::system_proxy_changed();
}

}  // namespace
}  // namespace orvane::core
