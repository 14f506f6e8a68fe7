/*
 * Exercises LiveDB on a real database file in a temporary directory, so constraints and upgrades
 * run through SQLite itself. The fixture installs the schema, then opens the connection that the
 * tests reach as db_. A test saves resources, listings, tokens or acts and reads them back through
 * the query methods. The upgrade test builds further files in the same directory and compares
 * their schema with that of db_.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <unistd.h>

#include "sync/db/live_db.h"

namespace orvane::sync {
namespace {

namespace fs = std::filesystem;

// Props are filled from the fields of r because the parameters have been moved from by then. The
// zz_unknown key has no field of its own in the resource, so a round trip shows whether the JSON
// is stored whole.
CloudResource resource(std::string id, std::string name, CloudType type = CloudType::BLOB) {
    CloudResource r;
    r.cl_id = std::move(id);
    r.cl_name = std::move(name);
    r.cl_type = type;
    r.cl_mtime = 10.5;
    r.props = {{"id", r.cl_id}, {"name", r.cl_name}, {"zz_unknown", {{"kept", true}}}};
    return r;
}

class LiveDBTest : public ::testing::Test {
protected:
    // The process id and test name keep parallel runs apart, and remove_all clears leftovers under
    // the same name. The installer is a temporary that is gone before LiveDB opens the file; it
    // has to run first so that the tables exist.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               fmt::format("orvane-livedb-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "live-gd-1.db").string();
        LiveDBInstaller(path_).install();
        db_ = std::make_unique<LiveDB>(path_);
    }
    void TearDown() override {
        // The connection closes before its directory is deleted.
        db_.reset();
        fs::remove_all(dir_);
    }

    // SQLite keeps no SQL text for the indexes it makes itself, hence the check of info.sql. The
    // set ignores creation order, which may differ between a fresh and an upgraded file.
    static std::set<std::string> master_sql(LiveDB& db) {
        std::set<std::string> out;
        for (const auto& info : db.get_db_infos())
            if (info.sql && !info.name.starts_with("sqlite_")) out.insert(*info.sql);
        return out;
    }

    fs::path dir_;
    std::string path_;
    std::unique_ptr<LiveDB> db_;
};

TEST_F(LiveDBTest, NeverListedFolderHasNoChildrenWhileAListedEmptyOneHasAnEmptyList) {
    auto& db = *db_;
    EXPECT_FALSE(db.get_children("folder"));
    // Saving an empty listing still leaves a trace, the refresh time 100.0. From then on the
    // folder yields an empty list instead of no value, so callers must test the optional before
    // reading it.
    EXPECT_TRUE(db.save_children("folder", {}, 100.0, db.get_max_children_rowid("folder")).empty());
    const auto children = db.get_children("folder");
    ASSERT_TRUE(children);
    EXPECT_TRUE(children->empty());
    EXPECT_EQ(db.get_refresh_time("folder"), 100.0);
}

TEST_F(LiveDBTest, ResourcesRoundTripWithTheirProviderJson) {
    auto& db = *db_;
    FullCloudResource full{resource("a", "A.txt"), {"p1", "p2"}};
    full.cl_size = 42;
    full.cl_checksum = "md5:00";
    db.save_resource(full);
    EXPECT_EQ(db.get_full_resource("a"), full);
    // The second argument demands a link to that parent: p2 is a parent of a, p3 is not, although
    // the resource exists.
    EXPECT_EQ(db.get_resource("a", std::string_view("p2"))->props["zz_unknown"]["kept"], true);
    EXPECT_FALSE(db.get_resource("a", std::string_view("p3")));
    EXPECT_TRUE(db.has_resource("a"));

    // Saving again keeps the extras and replaces the parents.
    db.set_cl_extras("a", "upload-session", {{"url", "https://up/1"}});
    full.cl_parent_ids = {"p3"};
    full.cl_name = "B.txt";
    db.save_resource(full);
    EXPECT_EQ(db.get_full_resource("a")->cl_parent_ids, std::vector<std::string>{"p3"});
    EXPECT_EQ(db.get_cl_extras("a", "upload-session"), (db::Json{{"url", "https://up/1"}}));
    EXPECT_EQ(db.get_child_with_name("p3", "B.txt")->cl_id, "a");
}

TEST_F(LiveDBTest, ListingKeepsLinksThatTheChangeFeedAddedMeanwhile) {
    auto& db = *db_;
    db.save_children("folder", {resource("old1", "o1"), resource("old2", "o2")}, 1.0, 0);
    // The fence is the highest link rowid before listing starts. Links above it are newer than the
    // listing and survive it. Here old1 and old2 lie below and new above, so the save drops old2,
    // adds listed, keeps new and returns just new.
    const auto fence = db.get_max_children_rowid("folder");
    // While the folder is being listed, the change feed links a new item to it.
    db.save_resource({resource("new", "n"), {"folder"}});
    const auto kept = db.save_children("folder", {resource("old1", "o1"), resource("listed", "l")}, 2.0, fence);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].cl_id, "new");
    std::set<std::string> ids;
    const auto children = db.get_children("folder");
    ASSERT_TRUE(children);
    for (const auto& r : *children) ids.insert(r.cl_id);
    EXPECT_EQ(ids, (std::set<std::string>{"old1", "listed", "new"}));
    EXPECT_TRUE(db.has_resource("old2")) << "the listing drops the link, not the resource";
}

TEST_F(LiveDBTest, DeletingAResourceTakesItsLinksExtrasAndListingTime) {
    auto& db = *db_;
    db.save_children("top", {resource("f", "f", CloudType::FOLDER)}, 1.0, 0);
    // f is both a child of top and a listed folder, so the delete has to clear its link under top
    // as well as its own times. top itself stays listed and reads as empty.
    db.save_children("f", {resource("x", "x")}, 1.0, 0);
    db.set_cl_extras("f", "path", "/f");
    db.set_resync_time("f", 5.0);
    EXPECT_EQ(db.get_resync_time("f"), 5.0);
    db.delete_resource("f");
    EXPECT_FALSE(db.has_resource("f"));
    EXPECT_TRUE(db.get_children("top")->empty());
    EXPECT_FALSE(db.get_cl_extras("f", "path"));
    EXPECT_FALSE(db.get_resync_time("f"));
    EXPECT_FALSE(db.get_refresh_time("f"));
}

TEST_F(LiveDBTest, StaleListingsTokensAndExtras) {
    auto& db = *db_;
    db.save_children("dx|100%_a", {}, 10.0, 0);
    db.save_children("dx|1009", {}, 50.0, 0);
    db.save_children("od|1", {}, 1.0, 0);
    // The first argument is a literal id prefix, the second a time limit. The entry refreshed at
    // 10.0 is older than 20.0 but not older than 5.0.
    EXPECT_EQ(db.get_stale_refreshed_id("dx|100%_", 20.0), "dx|100%_a");
    EXPECT_FALSE(db.get_stale_refreshed_id("dx|100%_", 5.0));
    EXPECT_FALSE(db.get_stale_refreshed_id("dx|1000", 100.0)) << "% and _ are not wildcards";
    db.delete_cl_refreshes_entry("od|1");
    EXPECT_FALSE(db.get_refresh_time("od|1"));

    EXPECT_FALSE(db.get_change_token("top"));
    db.set_change_token("top", "t1");
    db.set_change_token("top", "t2");
    EXPECT_EQ(db.get_change_token("top"), "t2");
    EXPECT_THROW(db.set_cl_extras("missing", "k", 1), db::DBError) << "extras belong to a stored resource";
}

TEST_F(LiveDBTest, ActsPageNewestFirstByType) {
    auto& db = *db_;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 6; ++i) {
        // Even indexes are downloads, odd ones uploads, and act 0 has no did_at, which must come
        // back as no value.
        StoredAct act{std::nullopt, i % 2 ? ActType::UPLOAD : ActType::DOWNLOAD, 100.0 + i,
                      i == 0 ? std::nullopt : std::optional<double>(90.0 + i),
                      {{PartKey::CLOUD_ID, fmt::format("c{}", i)}, {PartKey::FILENAME, fmt::format("f{}.txt", i)}}};
        ids.push_back(db.add_act(act));
    }
    const auto page = db.get_acts(2, std::nullopt, {ActType::UPLOAD});
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].id, ids[5]);
    EXPECT_EQ(page[1].id, ids[3]);
    // The id of the last act on a page is an exclusive upper bound for the next: after uploads 5
    // and 3 only 1 is left.
    const auto next = db.get_acts(2, page[1].id, {ActType::UPLOAD});
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].id, ids[1]);
    EXPECT_EQ(next[0].parts.at(PartKey::FILENAME), "f1.txt");
    // An empty type list means no type filter, so both acts older than index 2 are returned.
    EXPECT_EQ(db.get_acts(10, ids[2], {}).size(), 2u);
    EXPECT_EQ(db.get_acts(10, std::nullopt, {ActType::UPLOAD, ActType::DOWNLOAD}).size(), 6u);

    const auto first = db.get_act(ids[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->act_type, ActType::DOWNLOAD);
    EXPECT_FALSE(first->did_at);
    EXPECT_EQ(first->parts.size(), 2u);
    EXPECT_FALSE(db.get_act(9999));
    EXPECT_TRUE(db.has_act("c4"));
    EXPECT_FALSE(db.has_act("f4.txt")) << "only the cloud-id part counts";
}

// Files of versions 1 and 3, made with raw SQL on those layouts, reach version 4 with the current
// schema; Dropbox path extras end in lower case.
TEST_F(LiveDBTest, OlderFilesUpgrade) {
    const auto fresh = master_sql(*db_);
    for (int version : {1, 3}) {
        SCOPED_TRACE(version);
        const std::string path = (dir_ / fmt::format("live-dx-v{}.db", version)).string();
        {
            // The inner scope closes the old-layout connection before install() upgrades the same
            // file.
            LiveDBInstaller old(path);
            old.init_schema(version);
            old.execute("INSERT INTO cl_resources (props, cl_id, cl_name, cl_type, cl_mtime) "
                        "VALUES ('{\"id\": \"id:1\"}', 'id:1', 'Ärger.TXT', 'B', 1.0)");
            old.execute("INSERT INTO cl_parents (cl_id, parent_id) VALUES ('id:1', 'root')");
            if (version == 3)
                old.execute("INSERT INTO cl_extras (cl_id, key, value) VALUES ('id:1', 'path', "
                            "'\"/Docs/Ärger.TXT\"'), ('id:1', 'sharing_link', '\"https://x/AbC\"')");
        }
        LiveDBInstaller(path).install();
        LiveDB db(path);
        EXPECT_EQ(db.get_user_version(), 4);
        EXPECT_EQ(master_sql(db), fresh);
        EXPECT_EQ(db.get_resource("id:1")->props, (db::Json{{"id", "id:1"}}));
        if (version == 3) {
            // SQLite's built-in lower() folds ASCII letters only, so the Ä in this path checks
            // that the upgrade folds Unicode. The sharing link is case-sensitive and must stay as
            // stored.
            EXPECT_EQ(db.get_cl_extras("id:1", "path"), db::Json("/docs/ärger.txt"));
            EXPECT_EQ(db.get_cl_extras("id:1", "sharing_link"), db::Json("https://x/AbC"));
        }
    }
}

}  // namespace
}  // namespace orvane::sync
