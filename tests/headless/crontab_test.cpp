/*
 * Checks that the startup switch edits the user's crontab without losing other entries. The
 * fixture puts a script named crontab first on PATH, so the real calls run it and the cases
 * compare the table file it keeps. PATH belongs to the whole process, so each case that changes it
 * must put the old value back.
 */
#include "headless/crontab.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "headless/platforms.h"
#include "temp_dir.h"

namespace orvane::headless {
namespace {

using testing::TempDir;

// A fake `crontab` first on PATH, keeping the table in a file of the fixture. It behaves as cron
// does: "-l" without a table says "no crontab for <user>" and fails.
class CrontabFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string at once, because setenv may invalidate the pointer that getenv
        // returned.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // A file named "broken" makes the script fail before it looks at its arguments. Otherwise
        // "-l" prints the table, and any other first argument is copied over it as the new table.
        dir.write("bin/crontab",
                  "#!/bin/sh\n"
                  "table=\"$FAKE_CRON_DIR/table\"\n"
                  "if [ -e \"$FAKE_CRON_DIR/broken\" ]; then echo 'crontab: cannot connect' >&2; exit 1; fi\n"
                  "if [ \"$1\" = -l ]; then\n"
                  "  [ -e \"$table\" ] || { echo \"no crontab for tester\" >&2; exit 1; }\n"
                  "  cat \"$table\"; exit 0\n"
                  "fi\n"
                  "cp \"$1\" \"$table\"\n");
        chmod((dir.path() / "bin/crontab").c_str(), 0755);
        // The old PATH stays behind the fake directory because the script itself needs cp and cat.
        setenv("PATH", ((dir.path() / "bin").string() + ":" + old_path_).c_str(), 1);
        setenv("FAKE_CRON_DIR", dir.path().c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("FAKE_CRON_DIR");
    }
    TempDir dir;
    std::string old_path_;
};

TEST_F(CrontabFixture, OnAddsTheLineOnceOffRemovesItKeepingOtherEntries) {
    LinuxAppPlatform platform(nullptr);
    EXPECT_FALSE(platform.get_startup_setting());
    ASSERT_TRUE(platform.set_startup_setting(true));  // no table yet: one is created
    EXPECT_EQ(dir.read("table"), "@reboot orvane-headless start >/dev/null 2>&1\n");
    EXPECT_TRUE(platform.get_startup_setting());

    dir.write("table", "0 3 * * * backup.sh");  // no final newline
    ASSERT_TRUE(platform.set_startup_setting(true));
    EXPECT_EQ(dir.read("table"), "0 3 * * * backup.sh\n@reboot orvane-headless start >/dev/null 2>&1\n");
    // Switching on again changes nothing, as the line is already there.
    ASSERT_TRUE(platform.set_startup_setting(true));
    EXPECT_EQ(dir.read("table"), "0 3 * * * backup.sh\n@reboot orvane-headless start >/dev/null 2>&1\n");

    // Both forms of the start line must go, with and without the redirection.
    dir.write("table", "# mine\n@reboot orvane-headless start\n0 3 * * * backup.sh\n"
                       "@reboot orvane-headless start >/dev/null 2>&1\n");
    ASSERT_TRUE(platform.set_startup_setting(false));
    EXPECT_EQ(dir.read("table"), "# mine\n0 3 * * * backup.sh\n");
    EXPECT_FALSE(platform.get_startup_setting());
}

TEST_F(CrontabFixture, AFailedReadNeverRewritesTheTable) {
    dir.write("table", "0 3 * * * backup.sh\n");
    // The read now fails with a message other than "no crontab", so it can't pass for an empty
    // table.
    dir.write("broken", "");
    LinuxAppPlatform platform(nullptr);
    EXPECT_FALSE(platform.set_startup_setting(true));
    EXPECT_FALSE(platform.set_startup_setting(false));
    EXPECT_EQ(dir.read("table"), "0 3 * * * backup.sh\n");
}

TEST_F(CrontabFixture, TurningOffWithoutATableCreatesNone) {
    EXPECT_TRUE(set_crontab_startup(false));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "table"));
}

TEST(Crontab, MissingCrontabProgramIsAFailureNotAnEmptyTable) {
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    TempDir empty;
    // PATH holds only an empty directory, so no crontab program can be found.
    setenv("PATH", empty.path().c_str(), 1);
    EXPECT_EQ(read_crontab(), std::nullopt);
    EXPECT_FALSE(set_crontab_startup(true));
    setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace orvane::headless
