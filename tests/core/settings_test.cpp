// settings.db and its store: the file's mode and layout, accounts, the pause flag, migration, the
// lock that refuses a second instance, and the read-only diagnosis snapshot.

#include "core/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/settings/settings_db.h"
#include "settings_fakes.h"

namespace orvane::core {
namespace {

using testing::read_file;
using testing::TempDir;

// The id is woven into the name, the refresh token and the drive id, so a test can tell whose data
// came back: "od-1" gives "tok-od-1" and "od-1-d". The photo and the read-only flag keep their
// defaults unless a test sets them.
cloud::Account account(const std::string& cloud, const std::string& id, const std::string& email,
                       double added_at) {
    cloud::Account a;
    a.cloud = cloud;
    a.id = id;
    a.email = email;
    a.name = "Ada " + id;
    a.extras = cloud::Extras(nlohmann::ordered_json{{"refresh_token", "tok-" + id}, {"drive_id", id + "-d"}});
    a.added_at = added_at;
    return a;
}

// Returns 0 when stat fails, so a missing file fails a comparison with 0600 instead of passing it.
// The mask drops the file type bits and leaves the permissions.
unsigned mode_of(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(SettingsStore, AFreshFileIsPrivateAtVersionTwoWithTheDeclaredTables) {
    TempDir dir;
    const auto path = dir.file("settings.db");
    mode_t old = umask(022);  // what most users have: SQLite alone would make the file 0644
    {
        Settings settings(path);
        EXPECT_EQ(mode_of(path), 0600u);
        // Whether a write-ahead log exists depends on the journal mode and the moment. When it
        // does, it holds the same rows as the main file and must be as private.
        if (std::filesystem::exists(path + "-wal")) {
            EXPECT_EQ(mode_of(path + "-wal"), 0600u);
        }
        settings.set_paused(true);
    }
    // The umask belongs to the whole process, so it is put back before other tests create files.
    umask(old);
    // The store was closed with the scope above, so from here on the checks see what reached the
    // disk.
    SettingsDB db(path);
    EXPECT_EQ(db.get_user_version(), 2);
    auto row = db.get_first("SELECT sql FROM sqlite_master WHERE name = 'accounts'");
    ASSERT_TRUE(row);
    // SQLite keeps the text of the CREATE statement, so this pins column order, defaults and even
    // spacing. Any change to the table's declaration shows up here.
    EXPECT_EQ(row->get<std::string>(0),
              "CREATE TABLE accounts (id TEXT NOT NULL PRIMARY KEY, cloud TEXT NOT NULL, email TEXT NOT "
              "NULL, name TEXT NOT NULL, photo_url TEXT, read_only BOOLEAN NOT NULL DEFAULT 0, extras "
              "JSON NOT NULL, added_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    // The pause flag is an ordinary row of the key-value table, under the key "paused".
    EXPECT_EQ(db.query(SettingsDB::settings).get<bool>("paused"), true);
}

TEST(SettingsStore, AccountsRoundTripOldestFirstOneRowPerId) {
    TempDir dir;
    Settings settings(dir.file("settings.db"));
    // The same e-mail on two clouds: two accounts. Added out of order.
    auto od = account("od", "od-1", "ada@example.com", 1700000200.75);
    // Added second but with the earlier time, so rows returned in insertion order would fail the
    // order checks below.
    auto gd = account("gd", "gd-1", "ada@example.com", 1700000000.5);
    gd.photo_url = "https://photos.example/ada.png";
    settings.add_account(od);
    settings.add_account(gd);

    auto all = settings.get_accounts();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "gd-1");
    EXPECT_EQ(all[1].id, "od-1");
    // added_at keeps whole seconds only; everything else comes back as written, the refresh
    // token included.
    auto expected = gd;
    // The half second of 1700000000.5 is cut off when the time is stored, so the expected copy has
    // to lose it too.
    expected.added_at = 1700000000;
    EXPECT_EQ(all[0], expected);
    EXPECT_EQ(all[1].extras.text("refresh_token"), "tok-od-1");
    EXPECT_EQ(all[1].photo_url, std::nullopt);

    // Adding an account again updates its row.
    od.name = "Ada Lovelace";
    od.read_only = true;
    // The id is the key: "od-1" is already stored, so the count stays at 2 and the changed name
    // and flag replace the old ones.
    settings.add_account(od);
    EXPECT_EQ(settings.get_accounts().size(), 2u);
    auto again = settings.get_account("od-1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, "Ada Lovelace");
    EXPECT_TRUE(again->read_only);

    settings.remove_account("gd-1");
    EXPECT_EQ(settings.get_account("gd-1"), std::nullopt);
    EXPECT_EQ(settings.get_accounts().size(), 1u);
    // The store is still in scope and holds its lock, so it has to be closed by hand before the
    // file is opened again below.
    settings.close();

    SettingsDB db(dir.file("settings.db"));
    // Only od-1 is left. 1700000000 is 22:13:20 UTC, and the 200 further seconds make 22:16:40;
    // the .75 is gone.
    EXPECT_EQ(db.get_first("SELECT added_at FROM accounts")->get<std::string>(0), "2023-11-14 22:16:40");
}

TEST(SettingsStore, PauseFlagAndKeyValueSettings) {
    TempDir dir;
    Settings settings(dir.file("settings.db"));
    // Nothing has been saved yet: a missing flag reads as not paused.
    EXPECT_FALSE(settings.get_paused());
    settings.set_paused(true);
    EXPECT_TRUE(settings.get_paused());
    settings.set_paused(false);
    EXPECT_FALSE(settings.get_paused());

    EXPECT_EQ(settings.get_setting("zoom"), std::nullopt);
    // The fallback is handed back but not stored. Once 1.5 is saved, the same call returns 1.5.
    EXPECT_EQ(settings.get_setting("zoom", 1), 1);
    settings.save_setting("zoom", 1.5);
    EXPECT_EQ(settings.get_setting("zoom", 1), 1.5);
    settings.save_setting("zoom", nullptr);  // null reads as nothing stored
    EXPECT_EQ(settings.get_setting("zoom", 1), 1);

    settings.close();
    // A closed store throws. Answering false here would look like a real "not paused".
    EXPECT_THROW(settings.get_paused(), db::DBError);
}

TEST(SettingsStore, AVersionOneFileIsMigratedWithItsRows) {
    TempDir dir;
    const auto path = dir.file("settings.db");
    {
        SettingsDB v1(path);
        // This builds the version 2 tables, and set_user_version(1) below merely relabels the
        // file. The test therefore shows that rows survive the upgrade and that the number moves
        // up, not that an older column layout is converted.
        v1.init_schema(2);
        // added_at is left out on purpose, so that the column default fills it in.
        v1.execute(
            "INSERT INTO accounts (id, cloud, email, name, extras) "
            "VALUES ('dx-1', 'dx', 'a@b.c', 'A', '{\"refresh_token\": \"t\"}')");
        v1.set_user_version(1);
    }
    // Opening the store is all it takes to migrate; no separate call is made.
    Settings settings(path);
    auto accounts = settings.get_accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].cloud, "dx");
    EXPECT_EQ(accounts[0].extras.text("refresh_token"), "t");
    // The bound lies in September 2020. It shows that the default's text was parsed into a real
    // time and did not end up as 0.
    EXPECT_GT(accounts[0].added_at, 1600000000);  // the column's default, CURRENT_TIMESTAMP
    settings.close();
    EXPECT_EQ(SettingsDB(path).get_user_version(), 2);
}

TEST(SettingsStore, WhileOpenAnotherProcessFindsTheFileLocked) {
    TempDir dir;
    const auto path = dir.file("settings.db");
    {
        Settings first(path);
        first.add_account(account("gd", "gd-1", "a@b.c", 1700000000));
        // The same probe runs again after the scope ends and then exits with 0, so the open store
        // is what makes the difference.
        EXPECT_EQ(testing::run_probe("settings", path).status, 1);
        // The refused attempt must not disturb the instance that holds the lock.
        EXPECT_EQ(first.get_accounts().size(), 1u);
    }
    EXPECT_EQ(testing::run_probe("settings", path).status, 0);
}

TEST(SettingsStore, DiagnosisReadsAnotherUsersFileWithoutLockingOrTouchingIt) {
    TempDir dir;
    const auto path = dir.file("other.db");
    {
        Settings owner(path);
        owner.add_account(account("od", "od-1", "b@b.c", 1700000100));
        owner.add_account(account("gd", "gd-1", "a@b.c", 1700000000));
        owner.set_paused(true);
    }
    // Taken after the owner has closed, so the bytes are settled and any later change comes from
    // the diagnosis.
    const auto bytes = read_file(path);
    // Comparing the names in the directory reveals side files, such as a journal or a write-ahead
    // log, that opening the database could leave next to it.
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        return names;
    };
    const auto before = listing();

    auto diag = Settings::open_for_diagnosis(path);
    EXPECT_TRUE(diag->read_only());
    auto accounts = diag->get_accounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].id, "gd-1");
    EXPECT_EQ(accounts[0].extras.text("refresh_token"), "tok-gd-1");
    EXPECT_EQ(diag->get_account("od-1")->email, "b@b.c");
    EXPECT_TRUE(diag->get_paused());
    // Each of the three writes must throw. One that was quietly dropped would let a caller believe
    // it had worked.
    EXPECT_THROW(diag->set_paused(false), db::DBError);
    EXPECT_THROW(diag->add_account(accounts[0]), db::DBError);
    EXPECT_THROW(diag->remove_account("gd-1"), db::DBError);
    // Checked while the snapshot is still open, because SQLite can delete its side files on close
    // and a later look would miss them.
    EXPECT_EQ(listing(), before);
    diag->close();
    EXPECT_EQ(read_file(path), bytes);

    // The owner's program can still open its file while a diagnosis snapshot is open.
    auto again = Settings::open_for_diagnosis(path);
    // The owner lives only for this statement, while the snapshot stays open around it. A lock
    // held by the snapshot would make the constructor throw.
    EXPECT_NO_THROW(Settings owner(path));

    // A missing file is an error, never created.
    EXPECT_THROW(Settings::open_for_diagnosis(dir.file("missing.db")), db::DBError);
    // SQLite creates a missing file by default when it opens one for writing, so the throw alone
    // would not prove that nothing was left behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

TEST(SettingsStore, AddedAtTexts) {
    struct Case {
        std::string text;
        std::optional<double> seconds;
    };
    // A space or a T may separate date and time, a fraction and a closing Z are accepted, and so
    // is a plain number of seconds. Month 13, a word and an empty text give no value instead of an
    // error.
    for (const auto& c : std::vector<Case>{{"2023-11-14 22:13:20", 1700000000},
                                           {"2023-11-14T22:13:20", 1700000000},
                                           {"2023-11-14 22:13:20.250", 1700000000.25},
                                           {"2023-11-14T22:13:20Z", 1700000000},
                                           {"1700000000.5", 1700000000.5},
                                           {"2023-13-14 22:13:20", std::nullopt},
                                           {"yesterday", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(parse_added_at(c.text), c.seconds) << c.text;
    }
    // The fraction is cut, not rounded: rounding .999 up would give 22:13:21.
    EXPECT_EQ(format_added_at(1700000000.999), "2023-11-14 22:13:20");
}

}  // namespace
}  // namespace orvane::core
