#include "core/main.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "async/coreloop.h"
#include "core/settings/settings.h"
#include "settings_fakes.h"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

class TempHome {
public:
    TempHome() {
        std::string tmpl = (fs::temp_directory_path() / "orvane-main-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

class MainFixture : public ::testing::Test {
protected:
    void SetUp() override {
        async::LoopOptions options;
        options.clock = std::make_shared<async::VirtualClock>();
        async::start(options);
    }
    void TearDown() override { async::stop(); }

    Platforms platforms() {
        return {std::make_shared<testing::FakeAppPlatform>(), std::make_shared<testing::FakeEnvPlatform>(home.path), ui};
    }
    Environment env(const std::string& profile = "prod") {
        Environment e;
        e.app_name = "orvane";
        e.profile = profile;
        // Without a terminal the logging set-up would make out.txt this process's standard
        // output and error, and the test's own report would vanish into it.
        e.log_to_stderr = true;
        return e;
    }
    TempHome home;
    std::shared_ptr<testing::FakeUIPlatform> ui = std::make_shared<testing::FakeUIPlatform>();
};

TEST_F(MainFixture, InitCreatesThePrivateFolderAndHaltClosesTheSettingsDatabase) {
    auto main = async::run(init(env("dev"), platforms())).get();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->app_profile_name, "Orvane-dev");
    EXPECT_EQ(main->app_data_path, (home.path / "Orvane-dev").string());
    struct stat st{};
    ASSERT_EQ(stat(main->app_data_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(main->window_title, "Orvane");
    // While it runs, nobody else can lock its settings database.
    const std::string settings = main->app_data_path + "/settings.db";
    EXPECT_EQ(testing::run_probe("settings", settings).status, 1);

    async::run(main->halt()).get();
    async::run(main->halt()).get();  // a second halt waits for the same one
    EXPECT_EQ(testing::run_probe("settings", settings).status, 0);
}

TEST_F(MainFixture, ASecondInstanceIsToldAnotherAppRunsAndLeavesTheFirstAlone) {
    auto first = async::run(init(env(), platforms())).get();
    ASSERT_TRUE(first);
    first->settings->set_paused(true);
    // A second instance is another process: inside one, connections share the file's lock.
    auto second = testing::run_probe("main", home.path.string());
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.output, "(important) It seems that another Orvane app is currently running. Will quit now.\n");
    EXPECT_EQ(main_object(), first);
    EXPECT_TRUE(first->settings->get_paused());
    EXPECT_EQ(testing::run_probe("settings", first->app_data_path + "/settings.db").status, 1);
    async::run(first->halt()).get();
}

TEST_F(MainFixture, AnUnexpectedFailureGivesTheCriticalMessage) {
    // The configuration folder cannot be created under a file.
    std::ofstream(home.path / "Orvane") << "in the way";
    auto main = async::run(init(env(), platforms())).get();
    EXPECT_FALSE(main);
    ASSERT_EQ(ui->messages.size(), 1u);
    EXPECT_EQ(ui->messages[0], "An unexpected critical error occurred. Will quit now.");
}

TEST_F(MainFixture, DiagnosisModeNamesItsOwnProfile) {
    auto e = env();
    e.user_settings_db_path = (home.path / "other.db").string();
    Settings{e.user_settings_db_path}.close();
    auto main = async::run(init(e, platforms())).get();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->app_profile_name.rfind("orvane-diag-", 0), 0u);
    EXPECT_EQ(main->app_profile_name.size(), std::string("orvane-diag-").size() + 4);
    async::run(main->halt()).get();
}

}  // namespace
}  // namespace orvane::core
