/*
 * Checks how shortcuts become lines in the two GTK bookmark files. The file cases seed a temporary
 * home directory, act through LinuxUIPlatform and compare the whole text, so lines that must stay
 * are checked too.
 */
#include "headless/bookmarks.h"

#include <gtest/gtest.h>

#include "headless/platforms.h"
#include "temp_dir.h"

namespace orvane::headless {
namespace {

using testing::TempDir;

TEST(Bookmarks, UriEncodesAllButSafeCharacters) {
    EXPECT_EQ(bookmark_uri("/home/a/My Drive"), "file:///home/a/My%20Drive");
    // Encoding works on UTF-8 bytes: "Ü" is C3 9C and becomes %C3%9C.
    EXPECT_EQ(bookmark_uri("/x/Ünï_.-~"), "file:///x/%C3%9Cn%C3%AF_.-~");
    EXPECT_EQ(bookmark_uri("/a#b?c%"), "file:///a%23b%3Fc%25");
}

TEST(Bookmarks, AddWritesBothFilesAndANewlineWhenTheLastOneIsMissing) {
    TempDir home;
    // Without a final newline here, a plain append would glue the new URI onto "Music Music".
    home.write(".gtk-bookmarks", "file:///home/a/Music Music");
    LinuxUIPlatform ui(nullptr, home.path());
    ui.add_shortcut_item("/home/a/Orvane x", "label not written");
    EXPECT_EQ(home.read(".gtk-bookmarks"), "file:///home/a/Music Music\nfile:///home/a/Orvane%20x\n");
    EXPECT_EQ(home.read(".config/gtk-3.0/bookmarks"), "file:///home/a/Orvane%20x\n");
}

TEST(Bookmarks, RetargetAndRemoveMatchOnlyThePathItself) {
    TempDir home;
    // Lines one, two and five name the folder itself; Drive2 and Drive/sub only share its prefix.
    const std::string content =
        "file:///home/a/Drive Drive\n"
        "file:///home/a/Drive/\n"
        "file:///home/a/Drive2 Other\n"
        "file:///home/a/Drive/sub\n"
        "file:///home/a/Drive\n";
    home.write(".config/gtk-3.0/bookmarks", content);
    LinuxUIPlatform ui(nullptr, home.path());
    ui.retarget_shortcut_item("/home/a/Drive", "/home/a/New Place", "x");
    EXPECT_EQ(home.read(".config/gtk-3.0/bookmarks"),
              "file:///home/a/New%20Place\nfile:///home/a/New%20Place\nfile:///home/a/Drive2 Other\n"
              "file:///home/a/Drive/sub\nfile:///home/a/New%20Place\n");
    // Unlike adding, retargeting creates no missing file.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".gtk-bookmarks"));

    // One call removes all three equal lines.
    ui.remove_shortcut_item("/home/a/New Place", "someone@example.com");
    EXPECT_EQ(home.read(".config/gtk-3.0/bookmarks"),
              "file:///home/a/Drive2 Other\nfile:///home/a/Drive/sub\n");
}

}  // namespace
}  // namespace orvane::headless
