/*
 * Checks which MIME type a file name leads to, both from the built-in tables and from types added
 * at run time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fs/mime_types.h"

using orvane::fs::mime::add_types;
using orvane::fs::mime::get_mime_type;

// A name without a usable extension gives no type: ".profile" has just a leading dot, and "dot."
// has nothing after it. Mixed case such as "Photo.JPEG" still finds its type through the
// lower-cased form.
TEST(Mime, LooksUpTheExtensionAsWrittenThenLowerCased) {
    struct Case {
        const char* name;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {"Budget.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"photo.jpg", "image/jpeg"},
        {"Photo.JPEG", "image/jpeg"},
        {"archive.tar.gz", std::nullopt},  // compression suffixes are encodings, not types
        {"data.gz", std::nullopt},
        {"data.bz2", std::nullopt},
        {"data.XZ", std::nullopt},
        {"old.Z", std::nullopt},
        {"page.br", std::nullopt},
        {".profile", std::nullopt},
        {"README", std::nullopt},
        {"dot.", std::nullopt},
        {"x.unknown-ext", std::nullopt},
        {"archive.tar", "application/x-tar"},
        // Our additions win over the web server's list.
        {"sheet.ods", "application/x-vnd.oasis.opendocument.spreadsheet"},
        {"talk.key", "application/x-iwork-keynote-sffkey"},
        {"clip.MTS", "video/mp2t"},
        {"macro.xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
        {"image.psd", "image/x-photoshop"},
    };
    for (const auto& c : cases) EXPECT_EQ(get_mime_type(c.name), c.type) << c.name;
}

// The extension may be given with or without its dot. The added types go into state shared by
// later lookups, so the test uses extensions that clash with no real one.
TEST(Mime, AddedTypesAreFound) {
    add_types({{"application/x-orvane-test-link", ".orvtestlink"}, {"application/x-orvane-other", "orvother"}});
    EXPECT_EQ(get_mime_type("Doc.orvtestlink"), "application/x-orvane-test-link");
    EXPECT_EQ(get_mime_type("Doc.ORVOTHER"), "application/x-orvane-other");
}
