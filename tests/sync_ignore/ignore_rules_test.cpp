/*
 * Checks ignore-rule compilation, the glob matcher, and the verdicts the command line prints from
 * them. The unit tests compile rule text into an IgnoreRules and query paths, where a trailing
 * slash or an explicit flag tells a folder from a file. The last test goes through a shell to the
 * built orvane-devtool, so it needs that binary in ORVANE_BIN_DIR and covers its output and exit
 * status together.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sync/ignore/ignore_rules.h"
#include "sync/ignore/wildmatch.h"
#include "test_paths.h"

namespace orvane::sync {
namespace {

TEST(IgnoreRules, TrailingSlashRuleIgnoresTheFolderButNotAFileOfThatName) {
    const auto rules = IgnoreRules::compile("build/\n");
    EXPECT_TRUE(rules.is_ignored("build", true));
    EXPECT_FALSE(rules.is_ignored("build", false));
    EXPECT_TRUE(rules.is_ignored("build/"));
    EXPECT_FALSE(rules.is_ignored("build"));
    // No rule names out.o: it is ignored because its parent folder matches, and a rule without a
    // leading slash applies at any depth.
    EXPECT_TRUE(rules.is_ignored("src/build/out.o"));
    EXPECT_FALSE(rules.is_ignored("src/build.txt"));
}

TEST(IgnoreRules, MalformedRulesAreSkippedAndReportedWhileTheRestStillApply) {
    // The first, third and fourth lines are faulty: an open class, an unknown class name and a
    // lone trailing backslash. Only *.log and !keep.log survive, hence a size of 2. Fault lines
    // count from 1 and include the good lines between.
    const auto rules = IgnoreRules::compile("a[\n*.log\nx[[:nope:]]\nfoo\\\n!keep.log\n");
    ASSERT_EQ(rules.faults().size(), 3u);
    EXPECT_EQ(rules.faults()[0].line, 1u);
    EXPECT_EQ(rules.faults()[0].reason, "unterminated character class");
    EXPECT_EQ(rules.faults()[1].line, 3u);
    EXPECT_EQ(rules.faults()[1].reason, "unknown character class [:nope:]");
    EXPECT_EQ(rules.faults()[2].rule, "foo\\");
    EXPECT_EQ(rules.size(), 2u);
    EXPECT_TRUE(rules.is_ignored("deep/x.log"));
    EXPECT_FALSE(rules.is_ignored("keep.log"));
    EXPECT_FALSE(rules.is_ignored("a["));
}

TEST(IgnoreRules, EmptyRulesIgnoreNothingAndTheRootIsNeverIgnored) {
    EXPECT_FALSE(IgnoreRules{}.is_ignored("anything/at/all"));
    // Only ** becomes a rule here; the comment, the blank lines, the bare slash and the bare !
    // compile to nothing. It matches x but not the root, whichever way the root is spelled.
    const auto rules = IgnoreRules::compile("# only a comment\n\n   \n/\n!\n**\n");
    EXPECT_EQ(rules.size(), 1u);
    EXPECT_FALSE(rules.is_ignored(""));
    EXPECT_FALSE(rules.is_ignored("/"));
    EXPECT_FALSE(rules.is_ignored("."));
    EXPECT_TRUE(rules.is_ignored("x"));
}

TEST(IgnoreRules, PathsAreTakenRelativeWhateverTheirLeadingForm) {
    const auto rules = IgnoreRules::compile("/top\n");
    EXPECT_TRUE(rules.is_ignored("top"));
    EXPECT_TRUE(rules.is_ignored("./top/inner/"));
    EXPECT_TRUE(rules.is_ignored("/top"));
    EXPECT_FALSE(rules.is_ignored("sub/top"));
}

TEST(Wildmatch, PathnameModeKeepsSingleStarsInsideOneSegment) {
    struct Case {
        const char* pattern;
        const char* text;
        bool pathname;
        bool expected;
    };
    const Case cases[] = {
        {"a*c", "a/c", true, false},   {"a*c", "a/c", false, true},
        {"a?c", "a/c", true, false},   {"a?c", "a/c", false, true},
        {"a/**/c", "a/c", true, true}, {"a/**/c", "a/x/y/c", true, true},
        {"a**c", "a/b/c", true, false}, {"**/c", "c", true, true},
        {"a/**", "a", true, false},    {"[[:digit:]x]", "7", true, true},
        {"[a-]", "-", true, true},      {"[]]", "]", true, true},
        {"[!]]", "]", true, false},     {"[\\]]", "]", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.expected)
            << c.pattern << " vs " << c.text << (c.pathname ? " (pathname)" : "");
}

}  // namespace
}  // namespace orvane::sync

// The maintainer's command, as a user runs it: its output and exit status.
namespace orvane::sync {
namespace {

std::string run_devtool(const std::string& args, int& status) {
    const std::string cmd = std::string(ORVANE_BIN_DIR) + "/orvane-devtool " + args + " 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // pclose gives a raw wait status, not the exit code itself, so callers should only compare it
    // with zero.
    status = ::pclose(pipe);
    return out;
}

TEST(DevtoolIgnore, PrintsAVerdictPerPathAndFailsOnAMissingRulesFile) {
    const std::string rules = ::testing::TempDir() + "orvane-devtool-rules.txt";
    {
        FILE* f = std::fopen(rules.c_str(), "w");
        std::fputs("build/\n*.log\n!keep.log\nbad[\n", f);
        // Closing flushes the buffered rules, which must happen before the command opens the file.
        std::fclose(f);
    }
    int status = 0;
    // Without a slash, build is judged as a file and so kept; keep.log is rescued by the later
    // negation; the malformed bad[ does not fail the command.
    EXPECT_EQ(run_devtool("ignore " + rules + " build build/ a/build/x.o x.log keep.log", status),
              "build kept\nbuild/ ignored\na/build/x.o ignored\nx.log ignored\nkeep.log kept\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run_devtool("ignore /nonexistent/rules.txt a", status), "");
    EXPECT_NE(status, 0);
    std::remove(rules.c_str());
}

}  // namespace
}  // namespace orvane::sync
