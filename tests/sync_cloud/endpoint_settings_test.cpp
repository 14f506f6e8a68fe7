/*
 * Checks how the cloud service addresses and client credentials are found and read. Loading tries
 * a file named by option, then the one in ORVANE_ENDPOINTS, then endpoints.json in the config
 * folder, and otherwise uses the built-in production values. Whatever file is found is laid over
 * those production values key by key. The tests write real files to a private folder, since both
 * the search order and the path in error messages depend on them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "sync/cloud/endpoint_settings.h"

namespace orvane::cloud {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty config folder and clears ORVANE_ENDPOINTS before and after it, so that
// neither the developer's shell nor an earlier test can supply settings.
class EndpointSettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs out of each other's folders.
        dir_ = fs::temp_directory_path() /
               ("orvane-endpoints-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        ::unsetenv("ORVANE_ENDPOINTS");
    }
    // Runs after a failed assertion too, so the folder and the variable do not outlast the test.
    void TearDown() override {
        ::unsetenv("ORVANE_ENDPOINTS");
        fs::remove_all(dir_);
    }
    // Replaces a file of the same name. The stream is a temporary and closes at the end of its
    // statement, so the text is on disk before the path is returned.
    fs::path write(const std::string& name, const std::string& text) {
        auto p = dir_ / name;
        std::ofstream(p) << text;
        return p;
    }
    fs::path dir_;
};

// The addresses all differ, so a value read into the wrong field shows up. The trailing slash of
// gd's api_url is deliberate, and od has no client_secret.
constexpr const char* FULL = R"({
  "gd": {"auth_url": "http://127.0.0.1:9/gd/o/oauth2/auth", "token_url": "http://127.0.0.1:9/gd/token",
         "revoke_url": "http://127.0.0.1:9/gd/revoke", "userinfo_url": "http://127.0.0.1:9/gd/oauth2/v1/userinfo",
         "api_url": "http://127.0.0.1:9/gd/drive/v3/", "upload_url": "http://127.0.0.1:9/gd/upload/drive/v3",
         "batch_url": "http://127.0.0.1:9/gd/batch/drive/v3",
         "client_id": "gd-id", "client_secret": "gd-secret"},
  "od": {"auth_url": "http://127.0.0.1:9/od/authorize", "token_url": "http://127.0.0.1:9/od/token",
         "graph_url": "http://127.0.0.1:9/od/v1.0", "client_id": "od-id"},
  "dx": {"auth_url": "http://127.0.0.1:9/dx/oauth2/authorize", "token_url": "http://127.0.0.1:9/dx/oauth2/token",
         "api_url": "http://127.0.0.1:9/dx/2", "content_url": "http://127.0.0.1:9/dxc/2",
         "client_id": "dx-id", "client_secret": "dx-secret"},
  "connect": {"connect_url": "http://127.0.0.1:9/connect", "relay_url": "http://127.0.0.1:9/relay"}
})";

// Neither an option, nor the variable, nor a file in the folder is present. That is no error, but
// the credentials and the connect and relay addresses stay empty and must be configured.
TEST_F(EndpointSettingsFile, ProductionHasNoCredentialsOrServices) {
    auto s = EndpointSettings::load(std::nullopt, dir_);
    EXPECT_EQ(s.source, "built-in production addresses");
    EXPECT_EQ(s.gd.token_url, "https://oauth2.googleapis.com/token");
    EXPECT_NE(s.dx.auth_url.substr(0, 24), s.dx.token_url.substr(0, 24));  // two hosts
    EXPECT_TRUE(s.gd.client_id.empty());
    EXPECT_TRUE(s.gd.client_secret.empty());
    EXPECT_TRUE(s.od.client_id.empty());
    EXPECT_TRUE(s.dx.client_id.empty());
    EXPECT_TRUE(s.dx.client_secret.empty());
    EXPECT_TRUE(s.connect.connect_url.empty());
    EXPECT_TRUE(s.connect.relay_url.empty());
}

TEST_F(EndpointSettingsFile, ReadsEveryKey) {
    auto path = write("endpoints.json", FULL);
    auto s = EndpointSettings::load(std::nullopt, dir_);
    // The source names the file that was used, so a user can tell which one won.
    EXPECT_EQ(s.source, path.string());
    EXPECT_EQ(s.gd.api_url, "http://127.0.0.1:9/gd/drive/v3");  // trailing slash dropped
    EXPECT_EQ(s.gd.revoke_url, "http://127.0.0.1:9/gd/revoke");
    EXPECT_EQ(s.gd.batch_url, "http://127.0.0.1:9/gd/batch/drive/v3");
    // Secrets are held in a wrapper and need value() to be read, unlike the client ids.
    EXPECT_EQ(s.gd.client_secret.value(), "gd-secret");
    EXPECT_EQ(s.od.graph_url, "http://127.0.0.1:9/od/v1.0");
    EXPECT_EQ(s.od.client_id, "od-id");
    EXPECT_EQ(s.dx.content_url, "http://127.0.0.1:9/dxc/2");
    EXPECT_EQ(s.dx.client_secret.value(), "dx-secret");
    EXPECT_EQ(s.connect.relay_url, "http://127.0.0.1:9/relay");
}

// Each step adds a stronger source and leaves the weaker ones in place, so the checks show
// precedence and not mere fallback.
TEST_F(EndpointSettingsFile, OptionThenEnvironmentThenConfigFolder) {
    write("endpoints.json", R"({"od": {"client_id": "from-folder"}})");
    auto env_file = write("env.json", R"({"od": {"client_id": "from-env"}})");
    auto opt_file = write("opt.json", R"({"od": {"client_id": "from-option"}})");
    EXPECT_EQ(EndpointSettings::load(std::nullopt, dir_).od.client_id, "from-folder");
    ::setenv("ORVANE_ENDPOINTS", env_file.c_str(), 1);
    EXPECT_EQ(EndpointSettings::load(std::nullopt, dir_).od.client_id, "from-env");
    EXPECT_EQ(EndpointSettings::load(opt_file, dir_).od.client_id, "from-option");
    // Keys not given keep their production values.
    EXPECT_EQ(EndpointSettings::load(opt_file, dir_).od.graph_url, "https://graph.microsoft.com/v1.0");
}

// A message must name the file and the dotted key, such as "gd.client_id", because the user has to
// find the mistake by hand.
TEST_F(EndpointSettingsFile, BadFilesFailWithWhereAndWhat) {
    struct Case {
        const char* text;
        const char* fragment;
    } cases[] = {
        {"{nope", "is not valid JSON"},
        {"[]", "must hold a JSON object"},
        {R"({"gd": "x"})", "\"gd\" must be a JSON object"},
        {R"({"gd": {"client_id": 5}})", "\"gd.client_id\" must be a text"},
        {R"({"dx": {"token_url": "ftp://x"}})", "\"dx.token_url\" must be an http:// or https://"},
    };
    for (const auto& c : cases) {
        auto path = write("bad.json", c.text);
        try {
            EndpointSettings::load(path, dir_);
            // Records the failure without leaving the loop, so the other rows are still checked.
            ADD_FAILURE() << c.text;
        } catch (const EndpointSettingsError& e) {
            std::string what = e.what();
            // Only a fragment is compared, which leaves the rest of the wording free to change.
            EXPECT_NE(what.find(c.fragment), std::string::npos) << what;
            EXPECT_NE(what.find(path.string()), std::string::npos) << what;
        }
    }
    // A file named on purpose must exist.
    EXPECT_THROW(EndpointSettings::load(dir_ / "missing.json", dir_), EndpointSettingsError);
    // Unknown keys are ignored (with a warning), not fatal.
    auto s = EndpointSettings::from_json_text(R"({"gd": {"client_id": "x", "colour": 1}, "fake": {}})", "t");
    EXPECT_EQ(s.gd.client_id, "x");
}

}  // namespace
}  // namespace orvane::cloud
