/*
 * Runs the real command line in a sandbox without a daemon and checks exit codes and text. Exit
 * code 1 stands for a command that was understood but refused, 2 for a usage error. The remaining
 * tests cover commands that work on their own and the completion scripts, which are loaded into
 * the shells themselves.
 */
#include <gtest/gtest.h>

#include "headless/process.h"
#include "sandbox.h"
#include "utils/version.h"

namespace orvane::e2e {
namespace {

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sandbox_available()) GTEST_SKIP() << "needs root and unshare";
    }
};

const std::string NOT_RUNNING = "Orvane doesn't seem to be running. Start it first.\n";

// The commands are all well formed, so the missing daemon is the reason for the refusal. The
// message goes to standard output and must be the whole of it.
TEST_F(Cli, CommandsNeedingTheDaemonRefuseWhenNoneRuns) {
    for (const char* cmd : {"pause", "resume", "quit", "status", "account list", "get-proxy",
                            "config --list", "error list", "set-proxy NONE"}) {
        auto r = sandbox(std::string("orvane-headless ") + cmd);
        EXPECT_EQ(r.code, 1) << cmd;
        EXPECT_EQ(r.out, NOT_RUNNING) << cmd;
    }
}

TEST_F(Cli, AStaleSocketFileIsNotARunningDaemon) {
    if (!headless::find_on_path("python3")) GTEST_SKIP() << "needs python3 to leave a socket behind";
    // Binding creates the socket file, and it stays behind when Python exits without unlinking it.
    // Nothing listens there any more, so the file's existence must not count as a running daemon.
    // Exit code 98 tells a failed preparation apart from the expected 1.
    auto r = sandbox(
        "python3 -c 'import os, socket; s = socket.socket(socket.AF_UNIX); "
        "s.bind(\"/tmp/orvane%d.sock\" % os.getuid())'\n"
        "test -S /tmp/orvane$(id -u).sock || exit 98\n"
        "orvane-headless pause");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, NOT_RUNNING);
}

TEST_F(Cli, UsageErrorsExitTwoWithTheParsersMessage) {
    // The last entry is empty: calling the program with no command is a usage error as well.
    for (const char* cmd : {"config run_on_startup maybe", "frobnicate", "set-proxy BOGUS",
                            "start --debug lots", "completions tcsh", "account add --cloud xx", ""}) {
        auto r = sandbox(std::string("orvane-headless ") + cmd);
        EXPECT_EQ(r.code, 2) << cmd;
        EXPECT_NE(r.err.find("Error: "), std::string::npos) << cmd << ": " << r.err;
    }
    // A bad variable is caught at the terminal, before detaching.
    auto r = sandbox("ORVANE_DEBUG=x orvane-headless start");
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("ORVANE_DEBUG"), std::string::npos) << r.err;
}

// These arguments parse, so the code is 1 and not 2, yet they are incomplete. Getting these
// messages instead of NOT_RUNNING shows that the values are checked before a daemon is required.
TEST_F(Cli, RefusalsThatNeedNoDaemon) {
    struct Case {
        std::string cmd;
        std::string out;
    };
    for (const auto& c : std::vector<Case>{
             {"set-proxy MANUAL", "Please provide the proxy type.\n"},
             {"set-proxy MANUAL HTTP host", "Please provide both the proxy host and port.\n"},
             {"set-proxy MANUAL SOCKS5 127.0.0.1", "Please provide both the proxy host and port.\n"}}) {
        auto r = sandbox("orvane-headless " + c.cmd);
        EXPECT_EQ(r.code, 1) << c.cmd;
        EXPECT_EQ(r.out, c.out) << c.cmd;
    }
    auto r = sandbox("orvane-headless config");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Manage app settings."), std::string::npos) << r.out;
}

TEST_F(Cli, StandaloneCommands) {
    auto version = sandbox("orvane-headless version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string(app_version()) + "\n");
    auto changelog = sandbox("orvane-headless changelog");
    EXPECT_EQ(changelog.code, 0);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(changelog.out.rfind("Version: " + std::string(app_version()) + "\nReleased: ", 0), 0u)
        << changelog.out;
    auto help = sandbox("orvane-headless --help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Dropbox"), std::string::npos);
    EXPECT_EQ(help.out.find("completions"), std::string::npos);  // hidden
}

// Calls the completion function as bash would: COMP_WORDS holds the typed words and COMP_CWORD the
// index of the one being completed. An empty word at index 2 asks for everything below "account",
// while "--pro" narrows to --profile. Codes 97 and 96 tell a script that fails to load from one
// that registers nothing.
TEST_F(Cli, BashCompletionLoadsAndFollowsTheCommandTree) {
    auto r = sandbox(
        "source <(orvane-headless completions bash) || exit 97\n"
        "complete -p orvane-headless >/dev/null || exit 96\n"
        "COMP_WORDS=(orvane-headless acc); COMP_CWORD=1; _orvane_headless; echo \"${COMPREPLY[*]}\"\n"
        "COMP_WORDS=(orvane-headless account ''); COMP_CWORD=2; _orvane_headless; echo \"${COMPREPLY[*]}\"\n"
        "COMP_WORDS=(orvane-headless start --pro); COMP_CWORD=2; _orvane_headless; echo \"${COMPREPLY[*]}\"\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "account\nadd remove list --help -h\n--profile\n");
}

TEST_F(Cli, ZshAndFishCompletionsLoadWhereInstalled) {
    if (headless::find_on_path("zsh")) {
        // compinit runs before the script is sourced, because it sets up zsh's completion
        // functions.
        auto r = sandbox("orvane-headless completions zsh > _o && zsh -c 'autoload -U compinit && compinit -u && source ./_o'");
        EXPECT_EQ(r.code, 0) << r.err;
    }
    if (headless::find_on_path("fish")) {
        auto r = sandbox("orvane-headless completions fish | fish -c 'source -'");
        EXPECT_EQ(r.code, 0) << r.err;
    }
    // Needs no fish, since it just counts the generated lines. grep exits with 1 when it counts
    // zero, so the code check covers empty output.
    auto r = sandbox("orvane-headless completions fish | grep -c '^complete -c orvane-headless'");
    EXPECT_EQ(r.code, 0);
    EXPECT_GT(std::stoi(r.out), 20);
}

}  // namespace
}  // namespace orvane::e2e
