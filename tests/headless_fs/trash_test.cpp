/*
 * Moves real files and folders to the trash through LinuxFSImpl and checks what arrives under a
 * private data folder. Every test calls home() before it uses the trash, so that HOME and
 * XDG_DATA_HOME already point to the temporary folder and the user's own trash is left alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "fs/errors.h"
#include "headless/fs/linux_fs_impl.h"
#include "temp_dir.h"

using orvane::headless::LinuxFSImpl;
using orvane::testing::TempDir;

namespace {

std::string read_file(const std::string& path) {
    // A file that is missing reads as empty, so it shows up as a failed comparison.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One home per process, set before GIO first reads it.
TempDir& home() {
    static TempDir dir;
    // A static initialiser runs once, however many tests call home(), so the tests share one trash
    // and need different item names.
    static bool set = [] {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        return true;
    }();
    (void)set;
    return dir;
}

}  // namespace

TEST(Trash, AFileOnTheHomeFileSystemLandsInTheHomeTrashWithItsInfo) {
    TempDir& h = home();
    LinuxFSImpl fs;
    fs.create_dir(h / "docs/sub dir", true);
    const std::string path = h / "docs/sub dir/report 1.txt";
    std::ofstream(path) << "content";
    const std::time_t before = std::time(nullptr);
    fs.move_to_trash(path);
    EXPECT_FALSE(fs.exists(path));

    EXPECT_EQ(read_file(h / "data/Trash/files/report 1.txt"), "content");
    const std::string info = read_file(h / "data/Trash/info/report 1.txt.trashinfo");
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
    // The path is written URI-escaped: the space becomes %20.
    std::string escaped = path;
    for (size_t at; (at = escaped.find(' ')) != std::string::npos;) escaped.replace(at, 1, "%20");
    // The line end is part of the search, so a longer path that merely starts the same does not
    // match.
    EXPECT_NE(info.find("Path=" + escaped + "\n"), std::string::npos) << info;

    const auto at = info.find("DeletionDate=");
    ASSERT_NE(at, std::string::npos) << info;
    std::tm tm{};
    // 13 is the length of "DeletionDate=".
    ASSERT_NE(::strptime(info.c_str() + at + 13, "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << info;
    // With -1 mktime works out daylight saving itself. The 0 left by tm{} would put the time an
    // hour off in summer.
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);  // the date is local time
    // The stored date has whole seconds only, hence some slack on both sides.
    EXPECT_GE(when, before - 2);
    EXPECT_LE(when, std::time(nullptr) + 2);
}

TEST(Trash, AFolderGoesWholeAndAMissingItemIsNotFound) {
    TempDir& h = home();
    LinuxFSImpl fs;
    fs.create_dir(h / "proj/a", true);
    std::ofstream(h / "proj/a/f") << "x";
    fs.move_to_trash(h / "proj");
    EXPECT_FALSE(fs.exists(h / "proj"));
    // The folder keeps its name and its inner layout in the trash.
    EXPECT_EQ(read_file(h / "data/Trash/files/proj/a/f"), "x");
    try {
        fs.move_to_trash(h / "missing");
        FAIL() << "expected an error";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}
