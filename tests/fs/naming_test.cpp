/*
 * Checks the rules for file names and paths that need no disk: exclusion, truncation, splitting,
 * sanitizing, path comparison and UTF-8 validity. Each test feeds fixed inputs to one group of
 * functions and compares the exact result.
 */
#include <gtest/gtest.h>

#include <string>

#include "fs/fs_impl.h"
#include "fs/naming.h"

using namespace orvane::fs;

// Patterns cover the whole name: "Thumbs.db" matches but "thumbs.db.txt" does not, and a lone "#"
// is too short for a pattern that needs one at both ends.
TEST(Exclusion, MatchesTheListedPatternsCaseInsensitively) {
    DefaultFSImpl fs;
    for (const char* name : {"Report.TMP", "~$doc.docx", "#autosave#", "Thumbs.db", ".~lock.file#", "notes.txt~",
                             "Icon\r", ".DS_Store", "desktop.ini", "$RECYCLE.BIN", ".orvane-trash",
                             ".~abc-x1y2z3.orvanedl", "._resource", ".Trash-1000", "draft (Autosaved).docx",
                             "x.swp", "f___jb_tmp___", "a.asta.bak", "b.idlk", ".dropbox.cache"})
        EXPECT_TRUE(fs.is_excluded(name)) << name;
    for (const char* name : {"#notes", "notes#", "#", "Icon", "thumbs.db.txt", "report.tmp.txt", "lock",
                             "tmp", "My Document.docx", ".profile"})
        EXPECT_FALSE(fs.is_excluded(name)) << name;
}

// The limit is 241 bytes. Taking off 3 for the dots leaves 238, or 119 for each side.
TEST(Truncation, CutsAroundAnEllipsisWithinTheByteLimit) {
    std::string ascii_named = std::string(150, 'h') + std::string(150, 't');
    const auto t = _truncate_name(ascii_named);
    EXPECT_EQ(t, std::string(119, 'h') + "..." + std::string(119, 't'));
    EXPECT_EQ(t.size(), 241u);

    std::string euro;  // 100 three-byte characters
    for (int i = 0; i < 100; ++i) euro += "\xE2\x82\xAC";
    std::string expected;
    // Of the 119 bytes, 39 whole characters use 117. A 40th would need 120, so the last 2 bytes
    // stay unused.
    for (int i = 0; i < 39; ++i) expected += "\xE2\x82\xAC";
    expected += "...";
    for (int i = 0; i < 39; ++i) expected += "\xE2\x82\xAC";
    EXPECT_EQ(_truncate_name(euro), expected);

    // A name of exactly 241 bytes is left alone.
    EXPECT_EQ(_truncate_name(std::string(241, 'x')), std::string(241, 'x'));
    EXPECT_EQ(_truncate_name("short.txt"), "short.txt");

    // Four-byte characters are never split, and the result stays valid text.
    std::string emoji;
    for (int i = 0; i < 70; ++i) emoji += "\xF0\x9F\x98\x80";
    const auto e = _truncate_name(emoji);
    EXPECT_LE(e.size(), MAX_NAME_BYTES);
    EXPECT_TRUE(is_valid_utf8(e));
    // Each side holds 29 four-byte characters, 116 bytes, so the total is 116 * 2 + 3 = 235.
    EXPECT_EQ(e.size(), 29u * 8 + 3);
}

// Leading dots belong to the base, so "..a" has no extension while "..a.b" has ".b". Base and
// extension joined give the name back.
TEST(Splitext, ExtensionStartsAtTheLastDotAfterANonDot) {
    struct Case {
        const char* name;
        const char* base;
        const char* ext;
    };
    for (const Case& c : {Case{"a.tar.gz", "a.tar", ".gz"}, Case{".profile", ".profile", ""}, Case{"a.", "a", "."},
                          Case{"noext", "noext", ""}, Case{"..a", "..a", ""}, Case{"...", "...", ""},
                          Case{"..a.b", "..a", ".b"}, Case{"report (2).pdf", "report (2)", ".pdf"}, Case{"", "", ""}}) {
        const auto [base, ext] = splitext(c.name);
        EXPECT_EQ(base, c.base) << c.name;
        EXPECT_EQ(ext, c.ext) << c.name;
    }
}

// The NUL case passes its length, because the literal would otherwise end at the NUL. Trailing
// spaces go before the dot check: ". " becomes "." and then "_".
TEST(Sanitize, DefaultImplementationReplacesItsNineCharactersAndNeverYieldsDotNames) {
    DefaultFSImpl fs;
    struct Case {
        std::string in, out;
    };
    for (const Case& c : {Case{"x:y?", "x_y_"}, Case{"a/b ", "a_b"}, Case{"<a>|\"b\\*", "_a___b__"},
                          Case{std::string("a\0b", 3), "a_b"}, Case{"", "_"}, Case{"   ", "_"}, Case{".", "_"},
                          Case{"..", "__"}, Case{". ", "_"}, Case{"ok name.txt", "ok name.txt"},
                          Case{" lead", " lead"}})
        EXPECT_EQ(fs.sanitize_name(c.in), c.out) << c.in;
}

// "/ab" begins with the text "/a" but is a sibling, not a child.
TEST(Paths, ComponentsNotTextPrefixes) {
    EXPECT_TRUE(is_same_or_below("/a/b", "/a"));
    EXPECT_TRUE(is_same_or_below("/a", "/a"));
    EXPECT_TRUE(is_same_or_below("/a", "/a/"));
    EXPECT_TRUE(is_same_or_below("/x", "/"));
    EXPECT_FALSE(is_same_or_below("/ab", "/a"));
    EXPECT_FALSE(is_same_or_below("/a", "/a/b"));
    EXPECT_EQ(join_path("/", "x"), "/x");
    EXPECT_EQ(join_path("/a/", "x"), "/a/x");
    EXPECT_EQ(parent_path("/a/b"), "/a");
    EXPECT_EQ(parent_path("/a"), "/");
    EXPECT_EQ(parent_path("a"), "");
    EXPECT_EQ(base_name("/a/b/"), "b");
}

// A strict check, so overlong forms and surrogates fail although their bytes follow the usual bit
// pattern.
TEST(Utf8, RejectsMalformedSequences) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("caf\xC3"));             // cut short
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));            // overlong "/"
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));        // surrogate
    EXPECT_FALSE(is_valid_utf8("latin1 caf\xE9"));
}
