/*
 * Builds a throwaway home directory for each repair test, places Orvane and orvane entries in it,
 * runs repair_config_folder on it and then looks at what is left on disk. The fixture's helpers
 * prepare that starting state, and set_aside() finds the renamed folders afterwards, so the repair
 * is judged by the file system and not by a return value. The environment test at the end touches
 * no files: lambdas stand in for the process environment and for gsettings, and the map returned
 * by desktop_environment is compared with the expected one.
 */
#include "launcher/cli/desktop_start.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;

// The two folder names differ only in case, so these tests need a file system that tells them
// apart; elsewhere proper and lower would be one folder.
class ConfigFolderRepair : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/orvane-repair-XXXXXX";
        home = ::mkdtemp(tmpl);
        proper = home / "Orvane";
        lower = home / "orvane";
    }
    void TearDown() override { fs::remove_all(home); }

    static void write(const fs::path& file, const std::string& text = "x") {
        fs::create_directories(file.parent_path());
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before a repair starts.
        std::ofstream(file) << text;
    }
    // With accounts at 0 the folder still holds a database with an empty table, which is a
    // different case from having no settings.db. Rows add to those of an existing database, so an
    // exact count needs a folder without one.
    static void settings_db(const fs::path& folder, int accounts) {
        fs::create_directories(folder);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder / "settings.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE accounts (id INTEGER PRIMARY KEY)", nullptr, nullptr, nullptr);
        for (int i = 0; i < accounts; ++i) sqlite3_exec(db, "INSERT INTO accounts DEFAULT VALUES", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    static void set_atime(const fs::path& file, time_t seconds) {
        // The first entry is the access time and the second the modification time; both get the
        // same whole second.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // The order of a directory listing is unspecified, so callers check that there is exactly one
    // entry before they use index 0.
    std::vector<fs::path> set_aside() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(home))
            if (entry.path().filename().string().rfind("Orvane.bak.6396.", 0) == 0) out.push_back(entry.path());
        return out;
    }

    fs::path home, proper, lower;
};

TEST_F(ConfigFolderRepair, FoldersWithoutSettingsGoOnlyWhenNothingOfTheUsersIsInThem) {
    write(proper / "out.txt");
    write(proper / "logs.db");
    write(lower / "notes.txt", "keep me");
    repair_config_folder(home);
    // out.txt and logs.db do not count as the user's, so this folder is deleted outright, while
    // notes.txt gets the other one set aside.
    EXPECT_FALSE(fs::exists(proper));
    EXPECT_FALSE(fs::exists(lower));
    auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    // Only the length of the suffix is checked: eight characters after the prefix.
    EXPECT_EQ(aside[0].filename().string().size(), std::string("Orvane.bak.6396.").size() + 8);
    std::ifstream in(aside[0] / "notes.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST_F(ConfigFolderRepair, LowerCaseFolderWithoutAccountsIsDroppedAndTheProperOneKept) {
    settings_db(lower, 0);
    write(lower / "out.txt");
    settings_db(proper, 1);
    repair_config_folder(home);
    EXPECT_FALSE(fs::exists(lower));
    EXPECT_TRUE(fs::exists(proper / "settings.db"));
    EXPECT_TRUE(set_aside().empty());

    // Without accounts but with something else of the user's: set aside, not deleted.
    settings_db(lower, 0);
    write(lower / "mine.txt");
    repair_config_folder(home);
    EXPECT_FALSE(fs::exists(lower));
    // The first repair set nothing aside, so this single entry can only come from the second one.
    ASSERT_EQ(set_aside().size(), 1u);
    EXPECT_TRUE(fs::exists(set_aside()[0] / "mine.txt"));
}

TEST_F(ConfigFolderRepair, LowerCaseFolderWithAccountsTakesTheProperNameWithItsTimesUntouched) {
    settings_db(lower, 2);
    // This second lies in January 1970, so a write, or a read that updated the access time, would
    // show up as a present-day value.
    set_atime(lower / "settings.db", 1'000'000);
    repair_config_folder(home);
    EXPECT_FALSE(fs::exists(lower));
    struct stat st {};
    ASSERT_EQ(::stat((proper / "settings.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1'000'000);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000);
}

TEST_F(ConfigFolderRepair, OfTwoFoldersWithAccountsTheLessRecentlyUsedIsSetAside) {
    for (bool proper_newer : {true, false}) {
        settings_db(proper, 1);
        settings_db(lower, 1);
        // After a rename the path no longer tells where a folder came from, so each one carries
        // its origin in a file.
        write(proper / "which", "proper");
        write(lower / "which", "lower");
        // Set after the databases are written, because the inserts would move the modification
        // time again. In the first pass proper has 2'000'000 against 1'000'000 and stays; in the
        // second the values swap and lower takes its name.
        set_atime(proper / "settings.db", proper_newer ? 2'000'000 : 1'000'000);
        set_atime(lower / "settings.db", proper_newer ? 1'000'000 : 2'000'000);
        repair_config_folder(home);
        auto aside = set_aside();
        ASSERT_EQ(aside.size(), 1u);
        std::ifstream kept(proper / "which"), old(aside[0] / "which");
        std::string kept_text, old_text;
        std::getline(kept, kept_text);
        std::getline(old, old_text);
        EXPECT_EQ(kept_text, proper_newer ? "proper" : "lower");
        EXPECT_EQ(old_text, proper_newer ? "lower" : "proper");
        EXPECT_FALSE(fs::exists(lower));
        // The second pass needs an empty home: a leftover backup would make set_aside() return two
        // entries.
        fs::remove_all(proper);
        fs::remove_all(aside[0]);
    }
}

TEST_F(ConfigFolderRepair, SymbolicLinksAreNeitherFollowedNorRemoved) {
    write(home / "elsewhere" / "notes.txt");
    fs::create_directory_symlink(home / "elsewhere", lower);
    fs::create_directory_symlink(home / "elsewhere", proper);
    repair_config_folder(home);
    // is_symlink looks at the link itself, whereas exists would follow it to the target.
    EXPECT_TRUE(fs::is_symlink(lower));
    EXPECT_TRUE(fs::is_symlink(proper));
    EXPECT_TRUE(fs::exists(home / "elsewhere" / "notes.txt"));
}

TEST(DesktopEnvironment, DisplayServerAndCursorChoices) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        std::optional<std::string> option;
        Env env;
        // Holds only the variables to set, not the whole environment, so an empty map means that
        // nothing is changed.
        Env expected;
    };
    // An explicit option beats a value already set. On COSMIC, in either letter case,
    // "wayland;xcb" is narrowed to xcb but a plain "wayland" is left alone. A Wayland session
    // counts only with a non-empty WAYLAND_DISPLAY and no platform chosen yet.
    const Case cases[] = {
        {"offscreen", {{"QT_QPA_PLATFORM", "xcb"}}, {{"QT_QPA_PLATFORM", "offscreen"}}},
        {std::nullopt, {{"XDG_CURRENT_DESKTOP", "COSMIC"}}, {{"QT_QPA_PLATFORM", "xcb"}}},
        {std::nullopt, {{"XDG_CURRENT_DESKTOP", "cosmic"}, {"QT_QPA_PLATFORM", "wayland;xcb"}}, {{"QT_QPA_PLATFORM", "xcb"}}},
        {std::nullopt, {{"XDG_CURRENT_DESKTOP", "cosmic"}, {"QT_QPA_PLATFORM", "wayland"}}, {}},
        {std::nullopt, {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}}, {{"QT_QPA_PLATFORM", "wayland"}}},
        {std::nullopt, {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", ""}}, {}},
        {std::nullopt, {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "w"}, {"QT_QPA_PLATFORM", "xcb"}}, {}},
        // GNOME: the cursor from gsettings, quotes stripped, unless already set.
        {std::nullopt, {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, {{"XCURSOR_THEME", "Yaru"}, {"XCURSOR_SIZE", "32"}}},
        {std::nullopt, {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"XCURSOR_SIZE", "48"}}, {{"XCURSOR_THEME", "Yaru"}}},
        {std::nullopt, {{"XDG_CURRENT_DESKTOP", "KDE"}}, {}},
    };
    auto gsettings = [](const std::string& key) -> std::optional<std::string> {
        if (key == "cursor-theme") return "'Yaru'\n";
        if (key == "cursor-size") return "32\n";
        return std::nullopt;
    };
    for (const auto& c : cases) {
        auto env = [&](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            // An absent variable gives nullopt and an empty one gives an empty string, so the two
            // stay distinct for the WAYLAND_DISPLAY case.
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(desktop_environment(c.option, env, gsettings), c.expected) << ::testing::PrintToString(c.env);
    }

    // A failing or odd gsettings leaves the cursor variables unset.
    auto env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "XDG_CURRENT_DESKTOP") return "GNOME";
        return std::nullopt;
    };
    auto odd = [](const std::string& key) -> std::optional<std::string> {
        // The size is text without a usable number, and the theme gets no answer at all, which
        // covers both kinds of failure.
        if (key == "cursor-size") return "uint32 abc";
        return std::nullopt;
    };
    EXPECT_TRUE(desktop_environment(std::nullopt, env, odd).empty());
}

}  // namespace
}  // namespace orvane::cli
