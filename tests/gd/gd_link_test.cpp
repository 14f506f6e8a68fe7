// Link files: their names, their exact content, reading them back, and which of their addresses
// may be handed to a browser.
#include "gd/gd_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fs/mime_types.h"

namespace orvane::gd {
namespace {

// Checks link files both as plain strings and as files on disk. The plain tests pass names, Google
// types and addresses straight to the helpers and compare the answers. The tests on this fixture
// write a file with write(), hand the returned path to get_info, and look at the fields or the
// empty result that comes back. The directory they use is made in SetUp and removed with its
// contents in TearDown, so one test's files don't reach the next.
class GDLinkFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id separates test runs going on at the same time, and the test name
        // separates tests within one process.
        dir = std::filesystem::temp_directory_path() /
              ("gdlink-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the caller can read the path. Binary mode keeps the bytes exactly as given.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::filesystem::path dir;
};

TEST(GDLinkTest, LinkNamesAreTheTenExtensionsExactly) {
    struct Case {
        const char* name;
        bool link;
    };
    // Matching is case-sensitive and looks at the last path component only: folder.gddoc/readme is
    // refused although a directory carries the extension. A bare ".gddoc" fails because nothing
    // stands before the dot.
    for (const auto& c :
         {Case{"Plan.gddoc", true}, Case{"a.gddraw", true}, Case{"a.gdform", true},
          Case{"a.gdtable", true}, Case{"a.gdslides", true}, Case{"a.gdscript", true},
          Case{"a.gdsheet", true}, Case{"a.gdlink", true}, Case{"a.gdnote", true},
          Case{"a.gdmap", true}, Case{"/home/x/my.folder/Plan.gddoc", true},
          Case{"Plan.GDDOC", false}, Case{"Plan.gddocx", false}, Case{"Plan.gd", false},
          Case{"gddoc", false}, Case{".gddoc", false}, Case{"/home/x/folder.gddoc/readme", false},
          Case{"Plan.docx", false}})
        EXPECT_EQ(is_gdlink(c.name), c.link) << c.name;
}

TEST(GDLinkTest, EachGoogleTypeHasItsSubtypeAndDescription) {
    EXPECT_EQ(link_mime_type("application/vnd.google-apps.spreadsheet"),
              "application/vnd.orvane.link.drive.sheet");
    EXPECT_EQ(link_extension("application/vnd.google-apps.presentation"), "gdslides");
    EXPECT_EQ(link_extension("application/vnd.google-apps.shortcut"), "gdlink");
    EXPECT_EQ(link_extension("application/vnd.google-apps.jam"), "gdlink");
    EXPECT_EQ(link_description("application/vnd.google-apps.map"), "Google My Maps");
    // Shortcut and jam share the extension gdlink, but their descriptions differ in the capital L,
    // so the text can't be derived from the extension alone.
    EXPECT_EQ(link_description("application/vnd.google-apps.shortcut"), "Google Drive Link");
    EXPECT_EQ(link_description("application/vnd.google-apps.jam"), "Google Drive link");
}

TEST(GDLinkTest, TheMimeTableKnowsTheLinkTypesBothWays) {
    register_link_mime_types();
    // Registering a second time must leave the lookups below unchanged.
    register_link_mime_types();
    // Each suffix builds both sides of the mapping: "sheet" gives x.gdsheet, the type ending in
    // drive.sheet, and gdsheet again on the way back.
    for (const char* sub :
         {"doc", "draw", "form", "table", "slides", "script", "sheet", "link", "note", "map"}) {
        EXPECT_EQ(fs::mime::get_mime_type(std::string("x.gd") + sub),
                  std::string("application/vnd.orvane.link.drive.") + sub)
            << sub;
        EXPECT_EQ(
            link_extension_of_link_type(std::string("application/vnd.orvane.link.drive.") + sub),
            std::string("gd") + sub);
    }
}

TEST_F(GDLinkFileTest, ContentIsWrittenInOneLayoutAndReadBack) {
    const std::string content =
        link_content("https://docs.google.com/document/d/1a\"b/edit", "1a\"b", "ann@example.com");
    // The whole string is compared, so key order and spacing are fixed too. The quote in the id
    // 1a"b must be stored as \" and come back unescaped.
    EXPECT_EQ(content,
              "{\"url\": \"https://docs.google.com/document/d/1a\\\"b/edit\", \"file_id\": "
              "\"1a\\\"b\", \"account_email\": \"ann@example.com\"}");
    const auto info = get_info(write("Plan.gddoc", content));
    // ASSERT ends the test here on an empty result, before info is dereferenced.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->file_id, "1a\"b");
    EXPECT_EQ(info->url, "https://docs.google.com/document/d/1a\"b/edit");
    EXPECT_EQ(info->account_email, "ann@example.com");
}

TEST_F(GDLinkFileTest, WhatIsNotALinkFileReadsAsNothing) {
    const std::string good = R"({"url": "https://x", "file_id": "1", "account_email": "a@b"})";
    EXPECT_FALSE(get_info(write("Plan.txt", good)));  // not a link name
    EXPECT_FALSE(get_info((dir / "missing.gddoc").string()));
    EXPECT_FALSE(get_info(write("a.gddoc", "not json")));
    EXPECT_FALSE(get_info(write("b.gddoc", R"(["1"])")));
    EXPECT_FALSE(get_info(write("c.gddoc", R"({"url": "https://x", "file_id": 5})")));
    EXPECT_FALSE(get_info(write("d.gddoc", R"({"url": "https://x", "file_id": ""})")));
    // Leading spaces are legal JSON, so it is the size, 102400 bytes of padding plus the content,
    // that gets this file refused.
    EXPECT_FALSE(get_info(write("e.gddoc", std::string(100 * 1024, ' ') + good)));
    std::filesystem::create_directory(dir / "f.gddoc");
    EXPECT_FALSE(get_info((dir / "f.gddoc").string()));
    // Only the id is needed to find the document.
    const auto bare = get_info(write("g.gdsheet", R"({"file_id": "7"})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->file_id, "7");
}

TEST(GDLinkTest, OnlyWebAddressesAreOpened) {
    struct Case {
        const char* url;
        bool open;
    };
    // The scheme is matched without regard to case, and "//" must follow it, so "https:evil"
    // fails. A leading dash is refused because a browser's command line could take it as an
    // option.
    for (const auto& c :
         {Case{"https://docs.google.com/document/d/1/edit", true},
          Case{"http://example.com/a", true}, Case{"HTTPS://docs.google.com/x", true},
          Case{"-https://docs.google.com/x", false}, Case{"--new-window=https://x", false},
          Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
          Case{"ftp://example.com", false}, Case{"https:evil", false}, Case{"https://a b", false},
          Case{"https://a\nb", false}, Case{"", false}, Case{"docs.google.com/x", false}})
        EXPECT_EQ(is_openable_link_url(c.url), c.open) << c.url;
}

}  // namespace
}  // namespace orvane::gd
