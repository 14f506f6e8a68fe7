// The matcher against git itself: every rule set is written as the .gitignore of a throw-away
// repository holding a fixed tree of files and folders, and `git check-ignore --no-index` says
// which paths of that tree it ignores. Any disagreement is a fault of ours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "sync/ignore/ignore_rules.h"

namespace orvane::sync {
namespace {

namespace fs = std::filesystem;

struct Entry {
    std::string path;
    bool is_dir;
};

// Folders first, so every parent exists before its children. Names cover the escapes, classes
// and case tests of the rule sets below.
const std::vector<Entry>& universe() {
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> e;
        for (const char* d : {"a", "a/b", "a/b/d", "a/build", "b", "b/a", "b/a/b", "d", "d/foo", "doc",
                              "doc/sub", ".hidden_dir", "logs", "node_modules", "node_modules/pkg", "src",
                              "src/lib", "x", "x/y", "x/y/z", "y", "y/z", "sub"})
            e.push_back({d, true});
        for (const char* f :
             {"a/b/c", "a/b/c.txt", "a/b/d/e.log", "a/x.log", "a/build/out.o", "a1", "a2", "ab", "aX", "a-b",
              "a-", "a]", "build", "b/a/b/c", "d/foo/bar", "doc/foo.txt", "doc/xfoo.txt", "doc/sub/foo.txt",
              "doc/sub/bar.md", "foo", "foo.txt", "Foo.TXT", ".hidden", ".hidden_dir/x", "#hash", "!bang",
              "sp ace", "trail ", "trail", "star*", "stara", "q?", "qx", "[br]", "r", "back\\slash",
              "logs/debug.log", "logs/important.log", "node_modules/pkg/index.js", "src/main.cpp",
              "src/lib/util.cpp", "src/lib/util.h", "src/lib/main.cpp", "x/y/z/w.txt", "x/w.txt", "y/z/q",
              "sub/c", "c", "\xC3\xBC.txt", "a b.log"})
            e.push_back({f, false});
        return e;
    }();
    return entries;
}

const std::vector<std::string> HAND_RULES = {
    "foo", "foo.txt", "*.txt", "*.TXT", "Foo.TXT", "*.log\n!important.log", "logs/\n!logs/important.log",
    "logs/*\n!logs/important.log", "build/", "build", "/build", "/foo", "a/b", "/a/b/", "a/b/", "b/",
    "doc/*.txt", "doc/**/*.txt", "**/foo.txt", "**/sub", "**/b/c", "a/**", "a/**/e.log", "**", "*", "*/",
    "*/b", "?", "a?", "a[0-9]", "a[!0-9]", "a[^0-9]", "a[]b]", "a[b-]", "a[-b]", "a[[:digit:]]",
    "a[[:alpha:]]", "a[[:upper:]]", "a[[:foo:]]", "a[", "foo\\", "\\#hash", "#hash", "\\!bang", "!bang",
    "star\\*", "q\\?", "\\[br]", "[br]", "trail\\ ", "trail ", "trail\\\\ ", "sp ace", "sp*", ".*",
    ".hidden_dir/", ".*\n!.hidden", "node_modules/", "src/**/*.h", "src/lib", "/src/*.cpp",
    "*.cpp\n!main.cpp", "*\n!*/\n!*.txt", "*\n!*.txt", "x/y", "y/z", "**/y/z", "x/**/w.txt",
    "x/**/**/w.txt", "a/**/", "***", "a/***", "**foo", "doc/**foo.txt", "\\a", "a\\/b", "/", "!", "   ",
    "foo/\n!foo", "foo\r\n", "\xEF\xBB\xBF" "foo", "a/b/c.txt/", "*.txt/", "doc/sub/", "!doc/sub/\ndoc/",
    "doc/\n!doc/sub/", "[a-c]/b", "[!x]/**", "*/*/c", "a/*/d", "a/*/*/e.log", "*/", "**/", "/*", "/*/",
    "d/foo/", "foo/", "foo/*", "[[:space:]]*", "*[[:space:]]*", "[[:punct:]]*", "*[[:upper:]]*",
    "\\\\*", "back\\\\slash", "*.log\n!a/x.log\n*.log", "!a\na", "a\n!a", "a/\n!a/b", "*/b/\n!a/b/",
    "a b.log", "a\\ b.log", "*\\ *", "\xC3\xBC*", "?.txt", "??.txt", "[[:alpha:]][[:digit:]]",
    "a[[:]", "[[:]]", "a[!]", "z/", "/y/z/", "**/z/", "**/z/**", "*/z/q"};

// Rule sets built from wildcard and literal pieces with a fixed seed; raw mt19937 output keeps the
// table the same with every standard library.
std::vector<std::string> random_rules(size_t count) {
    static const std::vector<std::string> pieces = {
        "a", "b", "c", "d", "foo", "*", "?", "**", "[a-c]", "[!a]", "*.txt", "*.log", "x", "y", "z",
        "sub", "doc", "a*", "*b", "[[:alpha:]]", "\\*", "foo*", "lib", "src", "*.cpp", "**"};
    std::mt19937 rng(20261215);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        std::string set;
        const size_t lines = 1 + pick(3);
        for (size_t l = 0; l < lines; ++l) {
            std::string line;
            if (pick(5) == 0) line += '!';
            if (pick(4) == 0) line += '/';
            const size_t segs = 1 + pick(3);
            for (size_t s = 0; s < segs; ++s) line += (s ? "/" : "") + pieces[pick(pieces.size())];
            if (pick(5) == 0) line += '/';
            set += line + '\n';
        }
        out.push_back(set);
    }
    return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class IgnoreOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Thousands of small files: a memory file system keeps this quick on a busy disk.
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                  ? fs::path("/dev/shm")
                                  : fs::temp_directory_path();
        root_ = base / fmt::format("orvane-ignore-oracle-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Keep the user's and the system's git configuration (global excludes!) out of the oracle.
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }

    void SetUp() override {
        if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not available";
    }

    // Each rule set becomes the .gitignore of its own copy of the tree ("case<i>/"), so one git
    // run answers for the whole table. Returns how many (rule set, path) cases were compared.
    static size_t check(const std::vector<std::string>& rule_sets) {
        const fs::path repo = root_ / "repo";
        fs::remove_all(repo);
        fs::create_directories(repo);
        EXPECT_EQ(std::system(("git init -q " + quoted(repo) + " >/dev/null 2>&1").c_str()), 0);
        {
            std::ofstream paths(root_ / "paths", std::ios::binary);
            for (size_t i = 0; i < rule_sets.size(); ++i) {
                const fs::path dir = repo / fmt::format("case{}", i);
                for (const auto& e : universe()) {
                    if (e.is_dir) fs::create_directories(dir / e.path);
                    else std::ofstream(dir / e.path) << "x";
                    paths << fmt::format("case{}/", i) << e.path << '\0';
                }
                std::ofstream(dir / ".gitignore", std::ios::binary) << rule_sets[i];
            }
        }
        const fs::path out = root_ / "out";
        const std::string cmd =
            fmt::format("git -C {} -c core.excludesFile=/dev/null -c core.ignoreCase=false check-ignore "
                        "--no-index -z --stdin < {} > {} 2>/dev/null",
                        quoted(repo), quoted(root_ / "paths"), quoted(out));
        const int status = std::system(cmd.c_str());
        // 0: some paths ignored, 1: none.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "git check-ignore failed";
        std::ifstream in(out, std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        std::set<std::string> ignored;
        std::string item;
        for (char c : buf.str()) {
            if (c == '\0') {
                ignored.insert(item);
                item.clear();
            } else {
                item += c;
            }
        }

        size_t cases = 0;
        for (size_t i = 0; i < rule_sets.size(); ++i) {
            const auto rules = IgnoreRules::compile(rule_sets[i]);
            for (const auto& e : universe()) {
                ++cases;
                const bool git_says = ignored.count(fmt::format("case{}/", i) + e.path) > 0;
                EXPECT_EQ(rules.is_ignored(e.path, e.is_dir), git_says)
                    << "rules " << ::testing::PrintToString(rule_sets[i]) << ", "
                    << (e.is_dir ? "folder " : "file ") << ::testing::PrintToString(e.path) << ": git says "
                    << (git_says ? "ignored" : "kept");
            }
        }
        fs::remove_all(repo);
        return cases;
    }

    static inline fs::path root_;
};

TEST_F(IgnoreOracle, HandWrittenRulesAgreeWithGit) {
    const size_t cases = check(HAND_RULES);
    RecordProperty("cases", static_cast<int>(cases));
}

TEST_F(IgnoreOracle, GeneratedRulesAgreeWithGit) {
    const size_t cases = check(random_rules(200));
    RecordProperty("cases", static_cast<int>(cases));
}

}  // namespace
}  // namespace orvane::sync
