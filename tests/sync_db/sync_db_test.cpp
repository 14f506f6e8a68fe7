/*
 * Exercises SyncDB, which keeps a tree of nodes with a cloud half, an optional local half and a
 * pending user choice, plus preferences and side tables. Tests install the schema with
 * SyncDBInstaller first and then work through a SyncDB on the same temporary file. Most build a
 * small tree under MAIN, change it through the public methods and read the result back. Raw SQL
 * appears where a state is needed that those methods do not produce, such as an old layout or a
 * parent cycle.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <unistd.h>

#include "sync/db/sync_db.h"

namespace orvane::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t MAIN = node_id(SpecialNodeID::MAIN);
constexpr std::int64_t SHARED = node_id(SpecialNodeID::SHARED);

// The cloud id is derived from the name, so items with different names in one test also get
// different ids. A folder carries no size, MIME type or checksum, unlike the result of file().
CloudItem folder(std::string name) {
    return {"id-" + name, name, CloudType::FOLDER, 100.0, std::nullopt, std::nullopt, std::nullopt};
}
CloudItem file(std::string name) {
    return {"id-" + name, name, CloudType::BLOB, 100.0, 3, "text/plain", "md5:abc"};
}
// Type D marks a directory and R, the default, a regular file. Tests that pair this with folder()
// must pass D themselves.
FSItem local(std::string name, std::string type = "R") { return {std::move(name), std::move(type), 100.0, 3, "1/2"}; }

class SyncDBTest : public ::testing::Test {
protected:
    // Unlike a fixture that opens its database here, this one only prepares the path. The
    // migration and two-connection tests need to install and open files in their own way.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               fmt::format("orvane-syncdb-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "gd-1.db").string();
    }
    void TearDown() override {
        db_.reset();
        fs::remove_all(dir_);
    }

    // Installing before opening also covers a file that exists already, where it must leave a
    // current schema alone. A second call replaces db_ and ends the earlier connection, so
    // references from the first call are dead afterwards.
    SyncDB& open() {
        SyncDBInstaller(path_).install();
        db_ = std::make_unique<SyncDB>(path_);
        return *db_;
    }

    // The schema as SQLite holds it: every statement that made a table or an index.
    static std::set<std::string> master_sql(SyncDB& db) {
        // The object type is put in front of the SQL so that the entries can be compared with the
        // declared statements, which get the same prefix in the schema test. SQLite's own objects
        // are left out because no declaration names them.
        std::set<std::string> out;
        for (const auto& info : db.get_db_infos())
            if (info.sql && !info.name.starts_with("sqlite_")) out.insert(info.type + ": " + *info.sql);
        return out;
    }

    fs::path dir_;
    std::string path_;
    std::unique_ptr<SyncDB> db_;
};

TEST_F(SyncDBTest, FreshFileHasExactlyTheDeclaredSchemaAndReopeningChangesNothing) {
    std::set<std::string> expected;
    {
        auto& db = open();
        // Statements that do not begin with CREATE TABLE are taken to be indexes. A new kind of
        // object, such as a trigger, would need its own prefix here.
        for (const auto& ddl : db.get_schema().get_ddl())
            expected.insert((ddl.starts_with("CREATE TABLE") ? "table: " : "index: ") + ddl);
        EXPECT_EQ(master_sql(db), expected);
        EXPECT_EQ(db.get_user_version(), 9);
        // The comparison above follows whatever the schema declares, so it cannot notice a changed
        // declaration. These literal statements and the total of 18 can, and they have to be
        // updated together with an intended schema change.
        EXPECT_TRUE(expected.count(
            "index: CREATE INDEX sync_choices_is_ext ON sync_choices (chosen_sync_flags & 8)"));
        EXPECT_TRUE(expected.count("table: CREATE TABLE nodes (node_id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "parent_id INTEGER REFERENCES nodes(node_id) ON DELETE RESTRICT, "
                                   "sync_flags INT NOT NULL)"));
        EXPECT_EQ(expected.size(), 9u + 9u);
        // Closing the connection makes the second open() read the schema back from disk. The
        // reference db is dead from here on.
        db_.reset();
    }
    auto& again = open();
    EXPECT_EQ(master_sql(again), expected);
    EXPECT_EQ(again.get_user_version(), 9);
}

// An older file, made with raw SQL on that version's layout, migrates to the current schema.
TEST_F(SyncDBTest, OlderFilesMigrateToVersion9WithTheirDataChanges) {
    std::set<std::string> fresh;
    {
        // The reference schema comes from a file that was created directly at the current version.
        // master_sql() accepts the installer because it is itself a SyncDB.
        SyncDBInstaller installer((dir_ / "fresh.db").string());
        installer.install();
        fresh = master_sql(installer);
    }
    struct Case {
        int version;
        const char* conflict_option;  // stored single option before version 6, or none
        db::Json expected_conflict;
        bool expected_auto_sync_partial;
        bool main_choice;  // the MAIN root gets the choice PEGGED + DOWNLOAD
    };
    // The rows cover what the upgrade steps change. Files before version 6 end with a conflict
    // option, ALWAYS_ASK if none was stored, while version 8 stays without one. KEEP_LOCAL from
    // version 5 is wrapped as an object under LOCAL_EDIT_CLOUD_EDIT. Automatic sync of partial
    // folders ends up off when coming from 1, 3 or 4 and on from 5 or 8.
    const Case cases[] = {
        {1, nullptr, {{"LOCAL_EDIT_CLOUD_EDIT", "ALWAYS_ASK"}}, false, true},
        {3, nullptr, {{"LOCAL_EDIT_CLOUD_EDIT", "ALWAYS_ASK"}}, false, true},
        {4, nullptr, {{"LOCAL_EDIT_CLOUD_EDIT", "ALWAYS_ASK"}}, false, false},
        {5, "KEEP_LOCAL", {{"LOCAL_EDIT_CLOUD_EDIT", "KEEP_LOCAL"}}, true, false},
        {8, nullptr, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const std::string path = (dir_ / fmt::format("v{}.db", c.version)).string();
        {
            SyncDBInstaller old(path);
            old.init_schema(c.version);
            // Node -1 is the one looked up as MAIN below. It must be inserted before its cl_items
            // row, which refers to it by node_id. No choice is stored here, so the one found for
            // versions 1 and 3 was made by the upgrade.
            old.execute("INSERT INTO nodes (node_id, parent_id, sync_flags) VALUES (-1, NULL, 3)");
            old.execute("INSERT INTO cl_items (node_id, cl_id, cl_name, cl_type, cl_mtime) VALUES (-1, 'root', "
                        "'My Drive', 'F', 1.0)");
            if (c.conflict_option)
                old.execute("INSERT INTO sync_prefs (key, encoded_value) VALUES ('CONFLICT_RESOLUTION_OPTION', ?)",
                            {db::Blob{'"', 'K', 'E', 'E', 'P', '_', 'L', 'O', 'C', 'A', 'L', '"'}});
        }
        // The old connection is closed by now, so the upgrade has the file to itself.
        SyncDBInstaller(path).install();
        SyncDB db(path);
        EXPECT_EQ(db.get_user_version(), 9);
        EXPECT_EQ(master_sql(db), fresh);
        auto conflict = db.get_conflict_resolution_option();
        // A missing option and a null expectation both become an empty object, which lets the
        // version 8 row compare like the others.
        EXPECT_EQ(conflict.value_or(db::Json::object()), c.expected_conflict.is_null() ? db::Json::object() : c.expected_conflict);
        EXPECT_EQ(db.get_auto_sync_partial(), c.expected_auto_sync_partial);
        const auto choice = db.get_node_choice(MAIN);
        // A node without a pending choice still yields a value; has_choice() tells the two apart.
        ASSERT_TRUE(choice);
        if (c.main_choice) EXPECT_EQ(choice->chosen_sync_flags, SyncFlag::PEGGED | SyncFlag::DOWNLOAD);
        else EXPECT_FALSE(choice->has_choice());
        EXPECT_EQ(db.get_cloud_path(MAIN), "My Drive");
    }
}

TEST_F(SyncDBTest, SaveNodeChoiceMarksAncestorsUpToTheFirstPendingOne) {
    auto& db = open();
    db.add_synced_item(std::nullopt, local("/home/u/Drive", "D"), folder("My Drive"), MAIN, SyncFlag::SYNCED,
                       FSFlag::TOP);
    // The tree is My Drive / a / b / c. The folders have local halves and are SYNCED, while c
    // exists in the cloud only.
    const auto a = db.add_synced_item(MAIN, local("a", "D"), folder("a")).node_id;
    const auto b = db.add_synced_item(a, local("b", "D"), folder("b")).node_id;
    const auto c = db.add_cl_node(file("c"), b).node_id;

    // The same flags and no location: nothing to do.
    db.save_node_choice(a, {SyncFlag::SYNCED, std::nullopt});
    EXPECT_FALSE(db.get_node_choice(a)->has_choice());

    // A change deep in the tree leaves a marker on b, a and MAIN, so a walk from the top can find
    // it. A marker repeats the node's own flags and thus asks for no change of that node.
    db.save_node_choice(c, {SyncFlag::SYNCED, std::nullopt});
    EXPECT_EQ(db.get_node_choice(c)->chosen_sync_flags, SyncFlag::SYNCED);
    for (auto id : {b, a, MAIN}) EXPECT_EQ(db.get_node_choice(id)->chosen_sync_flags, SyncFlag::SYNCED) << id;

    // With a marker on b already, a second change below b stops there.
    db.commit_choice(a, SyncFlag::SYNCED);
    db.commit_choice(MAIN, SyncFlag::SYNCED);
    const auto d = db.add_cl_node(file("d"), b).node_id;
    db.save_node_choice(d, {SyncFlag::DOWNLOAD, std::nullopt});
    EXPECT_TRUE(db.get_node_choice(d)->has_choice());
    EXPECT_FALSE(db.get_node_choice(a)->has_choice());
    EXPECT_FALSE(db.get_node_choice(MAIN)->has_choice());

    // An external choice marks nothing above it.
    const auto e = db.add_cl_node(folder("e"), a).node_id;
    db.save_node_choice(e, {SyncFlag::SYNCED | SyncFlag::EXT, "/elsewhere/e"});
    EXPECT_FALSE(db.get_node_choice(a)->has_choice());
    EXPECT_EQ(db.get_new_cl_ext_choices().size(), 1u);
    // Both c and d are pending below b. For a, the marker on b counts as a child choice although b
    // itself does not change.
    EXPECT_EQ(db.get_new_cl_child_choices(b).size(), 2u);
    const auto under_a = db.get_new_cl_child_choices(a);
    ASSERT_EQ(under_a.size(), 1u) << "e's external choice is not a child choice of a";
    EXPECT_EQ(under_a[0].node_id, b);
    EXPECT_TRUE(db.has_new_cl_child_choice(a));
    // An unknown node id is an error, not a silent no-op.
    EXPECT_THROW(db.save_node_choice(12345, {SyncFlag::SYNCED, std::nullopt}), SyncDBError);
}

TEST_F(SyncDBTest, RootsChildrenAndLocations) {
    auto& db = open();
    db.add_synced_item(std::nullopt, local("/home/u/x", "D"), folder("My Drive"), MAIN, SyncFlag::SYNCED,
                       FSFlag::TOP);
    const auto a = db.add_synced_item(MAIN, local("a", "D"), folder("a")).node_id;
    // ext is a cloud child of MAIN but a root of its own on disk: it has the TOP flag and an
    // absolute path instead of a name relative to its parent. The queries below differ in which of
    // the two trees they follow.
    const auto ext = db.add_synced_item(MAIN, local("/home/u/x/y", "D"), folder("y"), std::nullopt,
                                        SyncFlag::SYNCED | SyncFlag::EXT, FSFlag::TOP)
                         .node_id;
    const auto roots = db.get_synced_roots();
    ASSERT_EQ(roots.size(), 2u);
    // Of two nested roots the inner one comes first, so a caller that matches a path by prefix in
    // this order meets the closest root. The lookup by path compares the exact text, and a
    // trailing slash finds nothing.
    EXPECT_EQ(roots[0].fs_name, "/home/u/x/y");
    EXPECT_EQ(roots[1].fs_name, "/home/u/x");
    EXPECT_EQ(db.get_synced_root("/home/u/x/y")->node_id, ext);
    EXPECT_FALSE(db.get_synced_root("/home/u/x/"));

    const auto children = db.get_fs_children(MAIN);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children.begin()->first, a);
    // A root has no parent node and a full path, an ordinary item its parent and a bare name.
    EXPECT_EQ(db.get_fs_location(ext), (FSLocation{std::nullopt, "/home/u/x/y"}));
    EXPECT_EQ(db.get_fs_location(a), (FSLocation{MAIN, "a"}));
    // The plain query leaves out external children; the one with "all" in its name includes them
    // and returns both a and ext.
    EXPECT_EQ(db.get_cl_child_node_ids(MAIN), std::vector<std::int64_t>{a});
    EXPECT_EQ(db.get_all_cl_child_node_ids(MAIN).size(), 2u);
    EXPECT_EQ(db.get_fs_node_child_id(MAIN, "a"), a);
    EXPECT_TRUE(db.has_synced_child(MAIN, "a"));
    // The map holds column values that must match together. Both children are folders, but ext has
    // FSFlag::TOP, so asking for NONE leaves a.
    EXPECT_EQ(db.get_synced_child_node_ids(MAIN, {{"cl_type", CloudType::FOLDER}, {"fs_flags", FSFlag::NONE}}),
              std::vector<std::int64_t>{a});
}

TEST_F(SyncDBTest, CloudPathsAndRoots) {
    auto& db = open();
    db.add_cl_node(folder("My Drive"), std::nullopt, MAIN);
    db.add_cl_node({"SHARED", "Shared with me", CloudType::SPECIAL, 0, {}, {}, {}}, std::nullopt, SHARED);
    const auto a = db.add_cl_node(folder("a"), MAIN).node_id;
    const auto b = db.add_cl_node(file("b.txt"), a).node_id;
    const auto s = db.add_cl_node(file("s.txt"), SHARED).node_id;
    EXPECT_EQ(db.get_cloud_path(b), "My Drive/a/b.txt");
    // Passing false drops the name of the MAIN root, which makes the path of MAIN itself empty.
    // The SHARED root keeps its name even then, so its items cannot be mistaken for items in the
    // main tree.
    EXPECT_EQ(db.get_cloud_path(b, false), "a/b.txt");
    EXPECT_EQ(db.get_cloud_path(MAIN, false), "");
    EXPECT_EQ(db.get_cloud_path(s, false), "Shared with me/s.txt");
    EXPECT_EQ(db.get_root_node_id(b), MAIN);
    EXPECT_EQ(db.get_root_node_id(s), SHARED);
    // With a gone the chain from b to the root is broken. The path is then missing altogether, not
    // cut short at the gap.
    db.delete_cl_item(a);
    EXPECT_FALSE(db.get_cloud_path(b));
    EXPECT_FALSE(db.get_cloud_path(999));
    EXPECT_EQ(SyncDB::get_base_name("gd", SHARED), "Shared with me");
    EXPECT_EQ(SyncDB::get_base_name("dx", MAIN), "All files");
    EXPECT_EQ(SyncDB::get_base_name("xx", node_id(SpecialNodeID::TEAM)), "Team");
}

TEST_F(SyncDBTest, ParentCyclesEndWithAnErrorInsteadOfFreezing) {
    auto& db = open();
    const auto a = db.add_cl_node(folder("a"), std::nullopt).node_id;
    const auto b = db.add_cl_node(folder("b"), a).node_id;
    // Each node is now the parent of the other. A walk to the root would run forever without a
    // limit or a record of visited nodes.
    db.execute("UPDATE nodes SET parent_id = ? WHERE node_id = ?", {b, a});
    EXPECT_THROW(db.get_cloud_path(b), SyncDBError);
    EXPECT_THROW(db.get_root_node_id(a), SyncDBError);
    // The marker walk ends where it meets a node with a pending choice: the node itself.
    db.save_node_choice(a, {SyncFlag::SYNCED, std::nullopt});
    EXPECT_EQ(db.get_node_choice(b)->chosen_sync_flags, SyncFlag::UNSYNCED);
    // The descendant walk meets a again below b and stops.
    db.add_synced_item_from_cl(a, local("a", "D"), SyncFlag::SYNCED, FSFlag::NONE, SyncFlag::SYNCED);
    EXPECT_EQ(db.get_node_choice(b)->sync_flags, SyncFlag::SYNCED);
}

TEST_F(SyncDBTest, LocalHalvesComeAndGoWhileTheCloudHalfStays) {
    auto& db = open();
    db.add_cl_node(folder("My Drive"), std::nullopt, MAIN);
    const auto a = db.add_cl_node(folder("a"), MAIN).node_id;
    const auto b = db.add_cl_node(file("b"), a).node_id;
    const auto ext = db.add_cl_node(folder("ext"), a).node_id;
    db.save_node_choice(ext, {SyncFlag::SYNCED | SyncFlag::EXT, "/x/ext"});

    // The inner handler checks the message and throws again so that EXPECT_THROW can still check
    // the type.
    EXPECT_THROW(
        {
            try {
                db.add_synced_item_from_cl(777, local("gone"), SyncFlag::SYNCED);
            } catch (const SyncDBError& e) {
                EXPECT_STREQ(e.what(), "Cloud item 777 ('gone') does not exist anymore.");
                throw;
            }
        },
        SyncDBError);

    // The last argument is the flag set handed to the descendants: b becomes PEGGED while a itself
    // becomes SYNCED.
    const auto item = db.add_synced_item_from_cl(a, local("a", "D"), SyncFlag::SYNCED, FSFlag::NONE, SyncFlag::PEGGED);
    EXPECT_EQ(item.cl_name, "a");
    EXPECT_EQ(db.get_node_choice(b)->sync_flags, SyncFlag::PEGGED);
    EXPECT_EQ(db.get_node_choice(ext)->sync_flags, SyncFlag::UNSYNCED) << "external children are not walked";
    // A node can have one local half. The second attempt fails in the database and leaves the
    // first in place.
    EXPECT_THROW(db.add_synced_item_from_cl(a, local("a", "D"), SyncFlag::SYNCED), db::DBError);
    EXPECT_EQ(db.get_synced_item(a)->fs_name, "a");

    // The user's choice to unsync is stored first, then the local half is removed. Afterwards
    // UNSYNCED is the node's actual state and nothing is pending, while its cloud name remains.
    db.save_node_choice(a, {SyncFlag::UNSYNCED, std::nullopt});
    db.delete_synced_item_from_fs(a);
    EXPECT_FALSE(db.get_synced_item(a));
    EXPECT_FALSE(db.has_fs_node(a));
    const auto choice = db.get_cl_node_choice(a);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->sync_flags, SyncFlag::UNSYNCED);
    EXPECT_FALSE(choice->has_choice());
    EXPECT_EQ(choice->cl_name, "a");

    // b has no local half, yet its cloud columns can be changed through this method when the other
    // two maps are empty.
    db.update_synced_item(b, {}, {}, {{"cl_name", "renamed"}});
    EXPECT_EQ(db.get_cl_node(b)->cl_name, "renamed");
    EXPECT_EQ(db.get_matching_child_cl_node_choice(a, "renamed", CloudType::BLOB)->node_id, b);
    // The backup root is left out of name matching, so the lookup that found b a moment ago now
    // finds nothing.
    db.set_backup_root_node_id(b);
    EXPECT_FALSE(db.get_matching_child_cl_node_choice(a, "renamed", CloudType::BLOB));
}

TEST_F(SyncDBTest, PreferencesHaveDefaultsAndRoundTrip) {
    auto& db = open();
    EXPECT_EQ(db.get_ignore_rules(), "");
    EXPECT_FALSE(db.get_export_option());
    EXPECT_FALSE(db.get_migration_source());
    EXPECT_TRUE(db.get_auto_sync_partial());
    EXPECT_FALSE(db.get_conflict_resolution_option());
    EXPECT_FALSE(db.get_backup_root_node_id());
    EXPECT_FALSE(db.get_paused_storages());

    db.set_ignore_rules("*.tmp\nbuild/");
    db.set_export_option("MS_OFFICE");
    db.set_migration_source("ORVANE_1.5");
    db.set_conflict_resolution_option({{"LOCAL_EDIT_CLOUD_EDIT", "KEEP_CLOUD"}});
    db.set_paused_storages("s1,s2");
    EXPECT_EQ(db.get_ignore_rules(), "*.tmp\nbuild/");
    EXPECT_EQ(db.get_export_option(), "MS_OFFICE");
    EXPECT_EQ(db.get_migration_source(), "ORVANE_1.5");
    EXPECT_EQ(db.get_conflict_resolution_option(), (db::Json{{"LOCAL_EDIT_CLOUD_EDIT", "KEEP_CLOUD"}}));
    EXPECT_EQ(db.get_paused_storages(), "s1,s2");
    // An empty value removes the row instead of storing an empty string, so a later read reports
    // no value.
    db.set_paused_storages(std::string());
    EXPECT_FALSE(db.query(SyncDB::sync_prefs).has_one({{"key", "PAUSED_STORAGES"}}));

    db.add_pending_restore("st", 5);
    EXPECT_TRUE(db.has_pending_restores("st"));
    db.delete_pending_restores("st");
    EXPECT_FALSE(db.has_pending_restores("st"));
    db.add_paused_backup_path("st", "/a");
    db.add_paused_backup_path("st", "/b");
    EXPECT_EQ(db.get_paused_backup_paths("st"), (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(SyncDBTest, AutoSyncPartialWrittenThroughOneConnectionIsSeenThroughTheOther) {
    SyncDBInstaller(path_).install();
    // Both connections share this cache. The reader has already read true before the write, so a
    // copy kept per connection could go stale.
    auto cache = std::make_shared<AutoSyncPartialCache>();
    SyncDB writer(path_, {}, cache);
    // A read-only connection cannot create the schema, so the installer has to run first. It still
    // sees rows the writer has committed, and its own writes fail with DBError.
    SyncDB reader(path_, {.allow_other_threads = true, .read_only = true, .check_integrity = false}, cache);
    EXPECT_TRUE(reader.get_auto_sync_partial());
    writer.set_auto_sync_partial(false);
    EXPECT_FALSE(reader.get_auto_sync_partial());
    writer.add_cl_node(folder("My Drive"), std::nullopt, MAIN);
    EXPECT_EQ(reader.get_cloud_path(MAIN), "My Drive");
    EXPECT_THROW(reader.add_cl_node(folder("x"), std::nullopt), db::DBError);
}

TEST_F(SyncDBTest, StarredItemsAreTheCloudNodesStillKnown) {
    auto& db = open();
    const auto a = db.add_cl_node(file("a"), std::nullopt).node_id;
    const auto b = db.add_cl_node(file("b"), std::nullopt).node_id;
    db.add_to_starred(a);
    // Starring twice is allowed and yields one entry.
    db.add_to_starred(a);
    db.add_to_starred(b);
    // b is never unstarred, but without its cloud half it drops out of the result, so the list is
    // empty once a is removed.
    db.delete_cl_item(b);
    const auto starred = db.get_starred_cl_node_choices();
    ASSERT_EQ(starred.size(), 1u);
    EXPECT_EQ(starred[0].node_id, a);
    db.remove_from_starred(a);
    EXPECT_TRUE(db.get_starred_cl_node_choices().empty());
}

}  // namespace
}  // namespace orvane::sync
