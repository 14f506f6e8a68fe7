// What the terminal's keys mean in the browser, and how names are measured on screen.
#include <gtest/gtest.h>

#include <clocale>

// Both macros must come before the curses header: the first enables its wide-character functions,
// the second stops it from defining macros with common names that would rewrite later C++ code.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>

#include "launcher/selsync/keys.h"
#include "launcher/selsync/text_width.h"
#include "launcher/selsync/widgets.h"

namespace orvane::selsync {
namespace {

// The flag in a Key separates function keys from typed characters. Code 127 means BACK as a
// character but NONE as a function key.
TEST(SelSyncKeys, ListKeysInEveryFormTheTerminalSends) {
    const std::vector<std::pair<Key, ListKey>> cases = {
        {{true, KEY_BACKSPACE}, ListKey::BACK},
        {{false, 127}, ListKey::BACK},
        {{false, 8}, ListKey::BACK},
        {{false, ' '}, ListKey::TOGGLE},
        {{false, 'x'}, ListKey::TOGGLE},
        {{false, '\n'}, ListKey::ENTER},
        {{false, '\r'}, ListKey::ENTER},
        {{true, KEY_ENTER}, ListKey::ENTER},
        {{false, 16}, ListKey::UP},
        {{true, KEY_UP}, ListKey::UP},
        {{false, 14}, ListKey::DOWN},
        {{true, KEY_DOWN}, ListKey::DOWN},
        {{false, 19}, ListKey::SYNC_TO_LOCATION},
        {{true, KEY_PPAGE}, ListKey::PAGE_UP},
        {{true, KEY_NPAGE}, ListKey::PAGE_DOWN},
        {{true, KEY_HOME}, ListKey::HOME},
        {{true, KEY_END}, ListKey::END},
        // A character is not the function key with the same number, and the other way round.
        {{false, 'X'}, ListKey::NONE},
        {{false, KEY_UP}, ListKey::NONE},
        {{true, ' '}, ListKey::NONE},
        {{true, 127}, ListKey::NONE},
    };
    for (const auto& [key, meaning] : cases)
        EXPECT_EQ(list_key(key), meaning) << (key.function ? "function " : "char ") << key.code;
    EXPECT_TRUE(is_back_tab({true, KEY_BTAB}));
    EXPECT_FALSE(is_back_tab({false, '\t'}));
}

class SelSyncText : public ::testing::Test {
  protected:
    void SetUp() override {
        // Character widths and conversions depend on LC_CTYPE, so without a UTF-8 locale the
        // expectations could not hold.
        if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    }
    void TearDown() override { std::setlocale(LC_CTYPE, "C"); }
};

// The literal is split after \xff because a hex escape also swallows following hex digits, and b
// is one. In the result \xff gives one replacement mark and \xe6\x97 gives two.
TEST_F(SelSyncText, NamesAreMeasuredInColumns) {
    EXPECT_EQ(to_wide("Café 日本"), L"Café 日本");
    EXPECT_EQ(to_utf8(to_wide("Café 日本 🎉")), "Café 日本 🎉");
    // A stray byte and a sequence cut short become one replacement character each.
    EXPECT_EQ(to_wide("a\xff"
                      "b\xe6\x97"),
              L"a\uFFFDb\uFFFD\uFFFD");
    EXPECT_EQ(display_width(L"日本語"), 6);
    EXPECT_EQ(display_width(L"Cafe\u0301"), 4) << "a combining accent takes no column";
    // Two characters fill 4 columns and a third would need 6, so one of the 5 columns stays
    // unused.
    EXPECT_EQ(fit(L"日本語", 5), L"日本") << "a wide character never hangs over the edge";
    EXPECT_EQ(fit(L"abc", 10), L"abc");
    // The first three words take 17 columns and the path does not fit behind them. Being longer
    // than 20 itself, it is cut after exactly 20 columns.
    EXPECT_EQ(ui::wrap("Sync Photos under /home/ann/a-rather-long-folder-name?", 20),
              (std::vector<std::string>{"Sync Photos under", "/home/ann/a-rather-l",
                                        "ong-folder-name?"}));
    EXPECT_EQ(ui::wrap("日本語 日本語", 8), (std::vector<std::string>{"日本語", "日本語"}));
}

}  // namespace
}  // namespace orvane::selsync
