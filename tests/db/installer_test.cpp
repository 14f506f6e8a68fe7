/*
 * Runs an installer over a small schema with three versions and checks what is left on disk: a new
 * file, a stepwise upgrade, a rollback, and a newer file left alone. A test first writes its
 * starting file and closes it, because an open database holds a lock, then calls install() on a
 * new ItemsInstaller. steps_run tells which steps ran, while reopening the file or comparing its
 * bytes tells what was kept.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "test_dbs.h"
#include "utils/log.h"
#include "common/text_files.h"

namespace orvane::db {
namespace {

using testing::TempDir;

// Version 3: items(id, name, size) and a key-value table. Version 1 had items(id, title);
// version 2 renamed title to name.
class ItemsDB : public SqliteDB {
public:
    static inline const BasicTable items{"items", {"id INTEGER PRIMARY KEY", "name TEXT NOT NULL", "size INTEGER"}};
    static inline const KeyValueTable meta{"meta"};
    // The name becomes the prefix of the log lines and errors that the tests compare, and 3 is the
    // version install() works towards.
    static inline const DBClass CLASS{"ItemsDB", 3, {&items, &meta}};
    explicit ItemsDB(std::string path, Options options = {}) : SqliteDB(CLASS, std::move(path), options) {}
};

class ItemsInstaller : public Installer<ItemsDB> {
public:
    using Installer::Installer;
    // Has to be set before install() is called.
    bool fail_step_2 = false;
    // A plain member outside the database, so it still lists steps whose changes were rolled back.
    std::vector<int> steps_run;

    // Supplies the old layout with the title column, which init_schema(1) uses to build a version
    // 1 file. Other versions are left to ItemsDB.
    Schema get_schema(int version) const override {
        if (version == 1) return Schema({&items_v1});
        return ItemsDB::get_schema(version);
    }

protected:
    int min_schema_version() const override { return 1; }
    // Each step is keyed by the version it starts from and returns the version it reached. A
    // version 1 file runs step 1, which returns 2, then step 2, which returns 3.
    Migrations migrations() override {
        return {{1, [this] { return _from_1(); }}, {2, [this] { return _from_2(); }}};
    }

private:
    static inline const BasicTable items_v1{"items", {"id INTEGER PRIMARY KEY", "title TEXT NOT NULL"}};

    int _from_1() {
        steps_run.push_back(1);
        execute("ALTER TABLE items RENAME COLUMN title TO name");
        return 2;
    }
    int _from_2() {
        steps_run.push_back(2);
        execute("ALTER TABLE items ADD COLUMN size INTEGER");
        execute("CREATE TABLE meta (key TEXT PRIMARY KEY, encoded_value BLOB)");
        // A column added without a default is NULL in existing rows. With no condition given, this
        // sets it to 0 in all of them.
        query(items).update({{"size", 0}});
        // Thrown after the new column, the new table and the update, so the rollback has real work
        // to undo, including the rename from step 1.
        if (fail_step_2) throw DBError("step 2 failed");
        return 3;
    }
};

using ::orvane::testing::read_bytes;

// The first byte where two files differ, or "none". SQLite's file change counter (header bytes
// 24-27, mirrored at 92-95) moves with every commit, also the one that takes the lock at open, so
// it is left out: the version and every page of content must be the same.
std::string first_difference(std::string a, std::string b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (auto* file : {&a, &b})
        for (std::size_t i : {24, 25, 26, 27, 92, 93, 94, 95})
            if (i < file->size()) (*file)[i] = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return "byte " + std::to_string(i);
    return "none";
}

// The database closes when the function returns, which frees the lock for the installer that opens
// the file next.
void make_v1(const std::string& path) {
    ItemsInstaller db(path);
    db.init_schema(1);
    db.execute("INSERT INTO items (id, title) VALUES (1, 'one'), (2, 'two')");
}

// Collects log lines from construction to destruction. The sink keeps a pointer to this object, so
// it is removed in the destructor, before the mutex and the lines go away.
struct LogCapture {
    LogCapture() {
        id = log::add_sink([this](const log::Record& r) {
            std::lock_guard lock(mutex);
            lines.push_back(std::string(log::level_name(r.level)) + " " + r.message);
        });
    }
    ~LogCapture() { log::remove_sink(id); }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }
    int id;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(Installer, CreatesAnEmptyFileAtTheCurrentVersion) {
    TempDir dir;
    {
        ItemsInstaller installer(dir.file("i.db"));
        EXPECT_TRUE(installer.is_applicable());
        installer.install();
        // A new file gets the current tables directly and does not pass through the migration
        // steps.
        EXPECT_TRUE(installer.steps_run.empty());
    }
    ItemsDB db(dir.file("i.db"));
    EXPECT_EQ(db.get_user_version(), 3);
    db.query(ItemsDB::items).insert({{"name", "x"}, {"size", 1}});
}

TEST(Installer, MigratesStepByStep) {
    TempDir dir;
    make_v1(dir.file("i.db"));
    // Starts after make_v1, so the lines come from the migration and the checks after it.
    LogCapture logs;
    {
        ItemsInstaller installer(dir.file("i.db"));
        installer.install();
        EXPECT_EQ(installer.steps_run, (std::vector<int>{1, 2}));
        // Foreign key enforcement is a setting of the connection and not of the file. It has to be
        // on when install() returns, also after a failure, as the next test checks.
        EXPECT_EQ(installer.get_first("PRAGMA foreign_keys")->get<int>(0), 1);
    }
    ItemsDB db(dir.file("i.db"));
    EXPECT_EQ(db.get_user_version(), 3);
    auto rows = db.query(ItemsDB::items).select_all({"name", "size"}, {{"order_by", "id"}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].get<std::string>("name"), "two");
    // The 0 comes from the update in step 2; without it the value would be NULL.
    EXPECT_EQ(rows[1].get<int>("size"), 0);
    auto lines = logs.get();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG ItemsDB: Migrating from version 1 to 3..."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG ItemsDB: Finished migrating."), lines.end());
}

TEST(Installer, AFailedSecondStepLeavesTheFileAsItWas) {
    TempDir dir;
    std::string path = dir.file("i.db");
    make_v1(path);
    std::string before = read_bytes(path);
    {
        ItemsInstaller installer(path);
        installer.fail_step_2 = true;
        EXPECT_THROW(installer.install(), DBError);
        // Step 1 had finished when step 2 threw, so going back to version 1 means that both share
        // one transaction.
        EXPECT_EQ(installer.steps_run, (std::vector<int>{1, 2}));
        EXPECT_EQ(installer.get_user_version(), 1);
        EXPECT_EQ(installer.get_first("PRAGMA foreign_keys")->get<int>(0), 1);
    }
    EXPECT_EQ(first_difference(read_bytes(path), before), "none");
    ItemsInstaller again(path);
    EXPECT_EQ(again.get_user_version(), 1);
    // Selecting title works only if the rename was undone.
    auto row = again.get_first("SELECT title FROM items WHERE id = 2");
    EXPECT_EQ(row->get<std::string>(0), "two");
    EXPECT_FALSE(again.get_first("SELECT 1 FROM sqlite_master WHERE name = 'meta'"));
}

TEST(Installer, AMissingStepUndoesTheWholeMigration) {
    TempDir dir;
    std::string path = dir.file("i.db");
    {
        ItemsInstaller db(path);
        db.init_schema(1);
        // A new SQLite file also has version 0, but this one already holds a table and so cannot
        // pass for an empty one.
        db.set_user_version(0);  // a version no step starts from
    }
    ItemsInstaller installer(path);
    EXPECT_FALSE(installer.is_applicable());
    try {
        // Called although the installer says it does not apply, to pin the error it then gives.
        installer.install();
        ADD_FAILURE();
    } catch (const DBError& e) {
        EXPECT_STREQ(e.what(), "ItemsDB: no migration from version 0.");
    }
    EXPECT_EQ(installer.get_user_version(), 0);
}

TEST(Installer, ANewerFileIsLeftUntouchedWithAWarning) {
    TempDir dir;
    std::string path = dir.file("i.db");
    {
        ItemsDB db(path);
        db.init_schema();
        db.set_user_version(7);
    }
    std::string before = read_bytes(path);
    LogCapture logs;
    {
        ItemsInstaller installer(path);
        // Version 7 is above 3. That is no error here: install() returns normally and the warning
        // is the only trace.
        installer.install();
        EXPECT_EQ(installer.get_user_version(), 7);
        EXPECT_TRUE(installer.steps_run.empty());
    }
    EXPECT_EQ(first_difference(read_bytes(path), before), "none");
    auto lines = logs.get();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING ItemsDB: App's DB version is lower than the user's DB version."),
              lines.end());
}

}  // namespace
}  // namespace orvane::db
