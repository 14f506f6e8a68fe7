/*
 * Checks how a start's settings are put together from an app name, command-line arguments and
 * variables. A small lookup function built from a map takes the place of the process's variables,
 * so the cases neither read nor change the real ones. The cases go through precedence, defaults,
 * wrong values and the names derived from app and profile.
 */
#include "core/environment.h"

#include <gtest/gtest.h>

#include <map>

namespace orvane::core {
namespace {

EnvLookup table(std::map<std::string, std::string> vars) {
    // The map is captured by copy, because the returned function outlives the parameter. A missing
    // name gives nullopt, which differs from a variable that is set to an empty string.
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Environment, DefaultsWithNothingGiven) {
    auto e = Environment::build("orvane", {"start"}, table({}));
    EXPECT_EQ(e.app_name, "orvane");
    EXPECT_EQ(e.profile, "prod");
    EXPECT_EQ(e.profile_name(), "Orvane");
    EXPECT_EQ(e.debug, 0);
    EXPECT_FALSE(e.skip_local_scan);
    EXPECT_EQ(e.host, default_app_host("orvane"));
    EXPECT_TRUE(e.endpoints.empty());
}

TEST(Environment, OptionWinsOverVariableAndUnknownOptionsAreIgnored) {
    auto env = table({{"ORVANE_PROFILE", "envprofile"}, {"ORVANE_DEBUG", "1"},
                      {"ORVANE_CA_BUNDLE", "/env/bundle"}, {"ORVANE_ENDPOINTS", "/tmp/e.json"}});
    // Both forms of an option are covered, "--profile dev" and "--debug=2". The unknown
    // "--qt-qpa-platform" leaves its value "xcb" behind as a loose word, which must not upset the
    // options after it. "--app-name other" is ignored too, so app_name stays the one passed to
    // build.
    auto e = Environment::build(
        "orvane",
        {"start", "--no-daemon", "--qt-qpa-platform", "xcb", "--profile", "dev", "--debug=2",
         "--skip-local-scan", "--app-name", "other"},
        env);
    EXPECT_EQ(e.profile, "dev");
    EXPECT_EQ(e.profile_name(), "Orvane-dev");
    EXPECT_EQ(e.debug, 2);
    EXPECT_TRUE(e.skip_local_scan);
    EXPECT_EQ(e.ca_bundle, "/env/bundle");
    EXPECT_EQ(e.endpoints, "/tmp/e.json");
    EXPECT_EQ(e.app_name, "orvane");
}

TEST(Environment, ProfileResolvedInOneOrder) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> vars;
        std::string expected;
    };
    // The option comes first, then ORVANE_START_PROFILE, then ORVANE_PROFILE, and "prod" when none
    // is given. With a, b and "--profile c" all present the result is "c"; without the option it
    // is "a".
    std::vector<Case> cases = {
        {{}, {}, "prod"},
        {{}, {{"ORVANE_PROFILE", "dev"}}, "dev"},
        {{}, {{"ORVANE_START_PROFILE", "a"}, {"ORVANE_PROFILE", "b"}}, "a"},
        {{"--profile", "c"}, {{"ORVANE_START_PROFILE", "a"}, {"ORVANE_PROFILE", "b"}}, "c"},
        {{"--profile=d"}, {}, "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_profile("orvane", c.args, table(c.vars)), c.expected);
        // resolve_profile can be called without building an environment, so both ways must agree
        // on each case.
        EXPECT_EQ(Environment::build("orvane", c.args, table(c.vars)).profile, c.expected);
    }
}

TEST(Environment, WrongKindsOfValuesAreClearErrors) {
    EXPECT_THROW(Environment::build("orvane", {"--debug", "lots"}, table({})), EnvironmentError);
    EXPECT_THROW(Environment::build("orvane", {}, table({{"ORVANE_DEBUG", "2x"}})), EnvironmentError);
    EXPECT_THROW(Environment::build("orvane", {}, table({{"ORVANE_PERSIST", "maybe"}})),
                 EnvironmentError);
    // An option that needs a value but stands last is an error, not an empty profile.
    EXPECT_THROW(Environment::build("orvane", {"--profile"}, table({})), EnvironmentError);
    // The same input was shown to throw above; this block looks only at the text, which has to
    // name the variable at fault.
    try {
        Environment::build("orvane", {}, table({{"ORVANE_DEBUG", "2x"}}));
    } catch (const EnvironmentError& e) {
        EXPECT_NE(std::string(e.what()).find("ORVANE_DEBUG"), std::string::npos);
    }
    auto e = Environment::build("orvane", {}, table({{"ORVANE_PERSIST", "Yes"}}));
    EXPECT_TRUE(e.persist);
}

TEST(Environment, TruthValues) {
    for (auto t : {"1", "true", "T", "yes", "Y", "on", "ON"}) EXPECT_EQ(parse_truth(t), true) << t;
    for (auto f : {"0", "false", "f", "No", "n", "off"}) EXPECT_EQ(parse_truth(f), false) << f;
    // Unreadable text gives nullopt, not false, so a caller can tell "off" from a mistake. Numbers
    // other than 1 and 0 are refused as well.
    for (auto bad : {"", "maybe", "2", "onn"}) EXPECT_EQ(parse_truth(bad), std::nullopt) << bad;
}

TEST(Environment, UnknownAppNameGetsTheDefaultHost) {
    EXPECT_EQ(default_app_host("something"), default_app_host("orvane"));
    EXPECT_NE(default_app_host("vemba"), default_app_host("orvane"));
    EXPECT_EQ(profile_folder_name("orvane", "headless"), "Orvane-headless");
}

}  // namespace
}  // namespace orvane::core
