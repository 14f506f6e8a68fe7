// Placement over real files: local moves and renames reach the cloud as moves (no transfer, the
// same ids), cloud moves and renames reach the disk keeping inodes, an emptied root is asked
// about instead of taken for a mass deletion, and a root folder moves or merges safely.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "removal_fixture.h"

namespace orvane::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test changes the real files or the live database, hands the matching operation to a changer
// work with op(), lets the virtual clock run with pass(), then compares the disk, the database row
// and rem_script(). There, calls holds the changes asked of the cloud and ops the works that were
// recorded. The watcher and cloud-update handlers are silenced by the fixture, so a change without
// an op() goes unnoticed.
class PlacementTest : public RemTest {
  protected:
    // The cloud now names or places the item so (as the change feed would store it).
    void cloud_changes(std::int64_t id, std::optional<std::string> name,
                       std::optional<std::string> parent_cl_id = std::nullopt) {
        // Only the live database is edited here; the synced item's own row still holds the old
        // name and place until the operation that follows has run.
        loop.call([&] {
            auto live = syncer->get_var(LIVE_DB);
            // Both lookups are dereferenced unchecked, so the id needs a cloud half and a resource
            // saved earlier, as SetUp() and add_item() do.
            auto r = *live->get_full_resource(db()->get_cl_node(id)->cl_id);
            if (name) r.cl_name = *name;
            // The whole parent list is replaced, and by a cloud id such as "cb", not by a node id
            // such as b.
            if (parent_cl_id) r.cl_parent_ids = {*parent_cl_id};
            r.cl_mtime += 5;
            live->save_resource(r);
        });
    }
    // Gives the row as it was at the time of the call, read on the loop thread, so tests ask again
    // after each pass().
    std::optional<SyncedItem> item(std::int64_t id) {
        return loop.call([&] { return db()->get_synced_item(id); });
    }
};

TEST_F(PlacementTest, LocalMovesAndRenamesKeepTheItemAndTransferNothing) {
    // A rename keeps the inode, so finding the same one in the row afterwards shows that the row
    // still describes this very file.
    const std::string old_ino = ino(root + "/g.txt");
    // Moved into b and renamed at once.
    std::filesystem::rename(root + "/g.txt", root + "/b/h.txt");
    // The operation goes to the changer work of the destination folder; moved_id tells it which
    // known item arrived there.
    op(b, LocalMove{.name = "h.txt", .moved_id = g});
    pass(1.0);
    // RemCloud writes the new parent and the new name into one line, so this also proves that a
    // move with a rename costs a single cloud request.
    EXPECT_THAT(rem_script().calls, ElementsAre("move cg to cb as h.txt"));
    auto moved = item(g);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parent_id, b);
    EXPECT_EQ(moved->fs_name, "h.txt");
    EXPECT_EQ(moved->cl_name, "h.txt");
    EXPECT_EQ(moved->cl_id, "cg");
    EXPECT_EQ(moved->fs_ino, old_ino);
    EXPECT_THAT(rem_script().ops, IsEmpty()) << "no upload, no download";

    // A case-only rename in place.
    rem_script().calls.clear();
    std::filesystem::rename(root + "/b/h.txt", root + "/b/H.txt");
    op(b, LocalMove{.name = "H.txt", .moved_id = g});
    pass(1.0);
    // The "-" means that no parent move was passed: the folder stayed the same and only the name
    // was sent.
    EXPECT_THAT(rem_script().calls, ElementsAre("move cg to - as H.txt"));
    EXPECT_EQ(item(g)->fs_name, "H.txt");
    EXPECT_EQ(item(g)->cl_name, "H.txt");
}

TEST_F(PlacementTest, AFileMovedAsTheCloudRemovedItIsUploadedAtItsNewPlace) {
    // The cloud removal found the file gone from its old place and dropped its record before
    // the move ran: the moved file must not be left behind unsynced.
    std::filesystem::rename(root + "/g.txt", root + "/b/g.txt");
    // Removes only the local half, so moved_id now names an item without a local side and the work
    // cannot treat this as an ordinary move.
    loop.call([&] { db()->delete_synced_item_from_fs(g); });
    op(b, LocalMove{.name = "g.txt", .moved_id = g});
    pass(3.0);
    // The number is the id of the receiving folder b, so the upload is aimed at the new place and
    // not at the root.
    EXPECT_THAT(rem_script().ops, ElementsAre(std::to_string(b) + " upload new g.txt"));
}

TEST_F(PlacementTest, AMoveTheCloudCannotExpressBecomesADeletionAndAnAddition) {
    // Into an upload-only folder from a two-way one.
    const auto up = add_item(NODES_MAIN, "up", true, SyncFlag::UPLOAD);
    std::filesystem::rename(root + "/g.txt", root + "/up/g.txt");
    op(up, LocalMove{.name = "g.txt", .moved_id = g});
    pass(3.0);
    // The two halves show up in different lists: the upload work is a recorder that writes to ops,
    // while the removal really runs and reaches the cloud double, which writes to calls. Both
    // matches are exact, so an additional "move" line would fail the test.
    EXPECT_THAT(rem_script().ops, ElementsAre(std::to_string(up) + " upload new g.txt"));
    EXPECT_THAT(rem_script().calls, ElementsAre("trash cg from root"));
}

TEST_F(PlacementTest, CloudRenamesAndMovesReachTheDiskKeepingTheInode) {
    const std::string old_ino = ino(root + "/g.txt");
    // The live database has to be changed before the operation is handed over, because the
    // operation itself is given no name here.
    cloud_changes(g, "G.txt");  // case only
    op(g, CloudRename{});
    pass(1.0);
    EXPECT_EQ(ino(root + "/G.txt"), old_ino);
    EXPECT_FALSE(std::filesystem::exists(root + "/g.txt"));
    EXPECT_EQ(item(g)->fs_name, "G.txt");
    EXPECT_EQ(item(g)->cl_name, "G.txt");

    // This continues from the renamed file, so the expected path is b/G.txt; passing no name
    // leaves the cloud name as the first step set it.
    cloud_changes(g, std::nullopt, "cb");
    op(g, CloudMove{.new_parent_id = b});
    pass(1.0);
    EXPECT_EQ(ino(root + "/b/G.txt"), old_ino);
    EXPECT_EQ(item(g)->parent_id, b);
    // A change that came from the cloud must not be sent back to it, and neither step may cost a
    // transfer.
    EXPECT_THAT(rem_script().calls, IsEmpty());
    EXPECT_THAT(rem_script().ops, IsEmpty());
}

TEST_F(PlacementTest, ACloudMoveOntoATakenNameTakesAFreeOne) {
    // This file gets no database row, so only a look at the disk can reveal that the name is
    // taken. Overwriting it would lose content the syncer never knew about.
    write(root + "/b/g.txt", "someone else's");
    cloud_changes(g, std::nullopt, "cb");
    op(g, CloudMove{.new_parent_id = b});
    pass(1.0);
    EXPECT_EQ(rem_read(root + "/b/g.txt"), "someone else's");
    // The counter goes before the extension: g.txt becomes "g (2).txt", and the row must store
    // that name to keep pointing at the moved file.
    EXPECT_EQ(rem_read(root + "/b/g (2).txt"), "ggggg");
    EXPECT_EQ(item(g)->fs_name, "g (2).txt");
}

TEST_F(PlacementTest, ACloudFileIsDownloadedUnderAFreeNameUnlessAnUnsyncedFileMayBeIt) {
    // Adds a node under b with a cloud half only, chosen for syncing, and returns its node id.
    // That is the state of a cloud file still waiting for its local copy.
    auto add_cloud_file = [&](const std::string& id, const std::string& name) {
        return loop.call([&] {
            auto node = db()->add_cl_node(nodes_cl_item(id, name, false), b);
            db()->save_node_choice(node.node_id, SyncChoice{SyncFlag::SYNCED, std::nullopt});
            return node.node_id;
        });
    };
    // A synced item of another kind holds the name: " (2)".
    const auto sub = add_item(b, "n.txt", true);
    (void)sub;
    const auto n = add_cloud_file("cn", "n.txt");
    // RemBlob looks up the text by cloud id when it runs, so it has to be in place before the
    // operation; a missing entry would give an empty file.
    rem_script().contents["cn"] = "from the cloud";
    op(b, CloudAdd{.name = "n.txt", .cl_node_id = n});
    pass(1.0);
    EXPECT_EQ(rem_read(root + "/b/n (2).txt"), "from the cloud");
    EXPECT_EQ(item(n)->fs_name, "n (2).txt");

    // An unsynced local file of that name: the folder is refreshed so that it is matched.
    write(root + "/b/u.txt", "local");
    const auto u = add_cloud_file("cu", "u.txt");
    // The first half left its "download cn" entry here, which would break the exact match below.
    rem_script().ops.clear();
    op(b, CloudAdd{.name = "u.txt", .cl_node_id = u});
    pass(1.0);
    EXPECT_EQ(rem_read(root + "/b/u.txt"), "local");
    // The refresh is recorded but not run by RemDir, so the match never happens in this test and
    // the item must still be without a local half.
    EXPECT_FALSE(has_fs_half(u));
    EXPECT_THAT(rem_script().ops, ElementsAre(std::to_string(b) + " local refresh"));
}

TEST_F(PlacementTest, ARootEmptiedWhileStoppedIsAskedAboutAndNothingIsDeleted) {
    std::filesystem::remove_all(root + "/a");
    std::filesystem::remove(root + "/g.txt");
    std::filesystem::remove_all(root + "/b");
    // The root folder itself still exists and the rows of all four items still claim local files,
    // so a plain scan would see everything as deleted.
    op(NODES_MAIN, TopMount{});
    pass(2.0);
    using P = TopFolderContentDeletionPrompt;
    ASSERT_EQ(prompts<P>(NODES_MAIN).size(), 1u);
    EXPECT_THAT(rem_script().ops, IsEmpty()) << "no scan runs meanwhile";
    answer<P>(NODES_MAIN, P::Option::DISMISS);
    pass(5.0);
    // Dismissing the question is not consent: even after more time has passed no scan starts, the
    // cloud is not asked for anything, and the rows keep their local halves although the files are
    // gone.
    EXPECT_THAT(rem_script().ops, IsEmpty());
    EXPECT_THAT(rem_script().calls, IsEmpty());
    for (auto id : {a, f, b, g}) EXPECT_TRUE(has_fs_half(id)) << id;

    // Present with content: the scans start.
    std::filesystem::create_directory(root + "/a");
    // One empty subfolder is enough for the root to count as having content.
    op(NODES_MAIN, TopMount{});
    pass(1.0);
    EXPECT_THAT(rem_script().ops,
                ::testing::Contains(std::to_string(NODES_MAIN) + " local refresh"));
}

// A folder on another file system than `here` (/dev/shm is a memory file system), or none.
std::unique_ptr<TempFolder> other_file_system(const std::filesystem::path& here) {
    struct stat a {}, b {};
    // The order matters: st_dev may be compared only once both stat calls have filled their
    // structures. Equal device numbers mean a rename would work, so the copying path would not be
    // tested; the null result makes callers skip.
    if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        return nullptr;
    return std::make_unique<TempFolder>("/dev/shm");
}

// The path must exist, as the result is dereferenced unchecked. Tests compare these times for
// exact equality, so a copy has to carry the time over in full.
double mtime_of(const std::string& path) { return fs::impl().get_file_info(path)->mtime(); }

// Calls merge_top_folder() directly, without a syncer. The two trees hold one case each: a folder
// that is empty at the destination, a folder filled on both sides, an equal file, a differing file
// and a file only the source has.
class TopMergeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installs the Linux access object that fs::impl() returns, so it must come before any use
        // of it; the work is done once per process.
        rem_home();
        from = (dir.path / "from").string();
        to = (dir.path / "to").string();
        // The folders come first because rem_write() neither creates parents nor reports that it
        // could not open the file.
        std::filesystem::create_directories(from + "/empty-there/x");
        std::filesystem::create_directories(from + "/both/inner");
        std::filesystem::create_directories(to + "/empty-there");
        std::filesystem::create_directories(to + "/both");
        rem_write(from + "/same.txt", "same");
        rem_write(to + "/same.txt", "same");
        rem_write(from + "/diff.txt", "new");
        rem_write(to + "/diff.txt", "old");
        rem_write(from + "/both/inner/deep.txt", "deep");
        rem_write(to + "/both/theirs.txt", "theirs");
        rem_write(from + "/only-here.txt", "only");
    }
    TempFolder dir;
    std::string from, to;
};

TEST_F(TopMergeTest, MergingKeepsBothVersionsOfDifferentFilesAndSkipsEqualOnes) {
    // Taken before the merge, since the folder is gone from this path afterwards.
    const std::string moved_ino = fs::impl().get_file_info(from + "/empty-there")->node_id;
    merge_top_folder(from, to, [] { return false; });
    struct Expect {
        const char* path;
        const char* content;
    };
    // The arriving file wins the plain name and the one already there steps aside: diff.txt ends
    // up as "new", and the former "old" becomes "diff (2).txt".
    for (const auto& e : std::vector<Expect>{{"/same.txt", "same"},
                                             {"/diff.txt", "new"},
                                             {"/diff (2).txt", "old"},
                                             {"/both/inner/deep.txt", "deep"},
                                             {"/both/theirs.txt", "theirs"},
                                             {"/only-here.txt", "only"}})
        EXPECT_EQ(rem_read(to + e.path), e.content) << e.path;
    // The empty folder that was there gave way to the moved one.
    EXPECT_EQ(fs::impl().get_file_info(to + "/empty-there")->node_id, moved_ino);
    EXPECT_TRUE(std::filesystem::exists(to + "/empty-there/x"));
    // The identical file stays behind with the old tree.
    EXPECT_TRUE(std::filesystem::exists(from + "/same.txt"));
}

TEST_F(TopMergeTest, AMergeCancelledHalfWayMovesEverythingBack) {
    // Cancelled after some steps were made, at each possible point.
    for (int steps = 1; steps <= 6; ++steps) {
        SCOPED_TRACE(steps);
        // The callback says no for the first `steps` questions and yes to the next: with steps at
        // 3, the fourth question cancels. A merge asking six times or fewer would finish in the
        // last round and fail the test. Each round reuses the trees, so an incomplete undo also
        // spoils the rounds after it.
        int asked = 0;
        EXPECT_THROW(merge_top_folder(from, to, [&] { return ++asked > steps; }), TopMoveCancelled);
        EXPECT_EQ(rem_read(from + "/diff.txt"), "new");
        EXPECT_EQ(rem_read(to + "/diff.txt"), "old");
        EXPECT_EQ(rem_read(from + "/both/inner/deep.txt"), "deep");
        EXPECT_TRUE(std::filesystem::exists(from + "/empty-there/x"));
        // The merge replaces this empty folder with the source's, so undoing it means putting an
        // empty one back, not just moving the other away.
        EXPECT_TRUE(std::filesystem::is_empty(to + "/empty-there"));
        EXPECT_FALSE(std::filesystem::exists(to + "/only-here.txt"));
        EXPECT_FALSE(std::filesystem::exists(to + "/both/inner"));
        EXPECT_FALSE(std::filesystem::exists(to + "/diff (2).txt"));
    }
    EXPECT_EQ(rem_read(from + "/diff.txt"), "new");
    EXPECT_EQ(rem_read(to + "/diff.txt"), "old");
    EXPECT_FALSE(std::filesystem::exists(to + "/only-here.txt"));
    EXPECT_FALSE(std::filesystem::exists(to + "/diff (2).txt"));
}

TEST_F(TopMergeTest, AcrossFileSystemsAMergeCopiesAndACancelledOneDeletesItsCopies) {
    auto other = other_file_system(dir.path);
    if (!other) GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    const std::string target = (other->path / "to").string();
    // Only the destination is duplicated onto the other file system; the source stays where it is,
    // so no step between the two can be a plain rename.
    std::filesystem::copy(to, target, std::filesystem::copy_options::recursive);
    for (int steps = 1; steps <= 6; ++steps) {
        SCOPED_TRACE(steps);
        int asked = 0;
        EXPECT_THROW(merge_top_folder(from, target, [&] { return ++asked > steps; }),
                     TopMoveCancelled);
        EXPECT_EQ(rem_read(target + "/diff.txt"), "old");
        EXPECT_TRUE(std::filesystem::is_empty(target + "/empty-there"));
        for (const char* made : {"/only-here.txt", "/both/inner", "/diff (2).txt"})
            EXPECT_FALSE(std::filesystem::exists(target + made)) << made;
        // The source must be intact after each cancelled round, as the copies just deleted would
        // otherwise have been the last ones.
        EXPECT_EQ(rem_read(from + "/both/inner/deep.txt"), "deep");
    }

    // Run on the same trees after six cancelled rounds, so it also shows that nothing left over
    // from them disturbs a full merge.
    merge_top_folder(from, target, [] { return false; });
    EXPECT_EQ(rem_read(target + "/diff.txt"), "new");
    EXPECT_EQ(rem_read(target + "/diff (2).txt"), "old");
    EXPECT_EQ(rem_read(target + "/both/inner/deep.txt"), "deep");
    EXPECT_EQ(rem_read(target + "/both/theirs.txt"), "theirs");
    EXPECT_TRUE(std::filesystem::exists(target + "/empty-there/x"));
    // A rename keeps the modification time by itself, but a copy must set it; otherwise the file
    // would look edited.
    EXPECT_EQ(mtime_of(target + "/only-here.txt"), mtime_of(from + "/only-here.txt"));
    // Copies: the old tree keeps everything until it goes to the trash.
    EXPECT_EQ(rem_read(from + "/only-here.txt"), "only");
}

TEST_F(PlacementTest, ARootMovedToAnotherFileSystemIsCopiedAndItsOldTreeTrashed) {
    auto other = other_file_system(dir.path);
    if (!other) GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    const std::string target = (other->path / "moved").string();
    // Read up front, because the old root no longer exists when the times are compared.
    const double g_mtime = mtime_of(root + "/g.txt");
    auto move = op(NODES_MAIN, TopMove{.new_path = target});
    ASSERT_TRUE(move);
    // The task is passed as a parameter, so the coroutine frame holds it while waiting.
    loop.run([](async::TaskRef t) -> Task<void> { co_await async::wait_done(t); }(*move));
    EXPECT_EQ(rem_read(target + "/g.txt"), "ggggg");
    EXPECT_EQ(rem_read(target + "/a/f.txt"), "fff");
    EXPECT_TRUE(std::filesystem::is_directory(target + "/b"));
    EXPECT_EQ(mtime_of(target + "/g.txt"), g_mtime);
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_TRUE(in_trash("root"));
    EXPECT_EQ(item(NODES_MAIN)->fs_name, target);
    EXPECT_TRUE(loop.call([&] { return syncer->get_var(FS)->is_watched(target); }));
    // Gives follow-up work time to run before the cloud is checked for silence.
    pass(5.0);
    EXPECT_THAT(rem_script().calls, IsEmpty()) << "nothing changes in the cloud";
}

TEST_F(PlacementTest, ARootMovesToAnEmptyFolderOrMergesIntoAFullOne) {
    auto finish = [&](std::optional<async::TaskRef> move) {
        // A failed assertion leaves only this lambda, so the test itself would carry on with its
        // checks.
        ASSERT_TRUE(move);
        loop.run([](async::TaskRef t) -> Task<void> { co_await async::wait_done(t); }(*move));
    };
    const std::string root_ino = ino(root);
    // An empty folder makes way: the root keeps its inode.
    const std::string target = (dir.path / "moved").string();
    std::filesystem::create_directory(target);
    // Waited for to its end: the move runs on a worker thread, which the virtual clock does not
    // wait for before its first step is handed over.
    finish(op(NODES_MAIN, TopMove{.new_path = target}));
    EXPECT_EQ(ino(target), root_ino);
    EXPECT_EQ(rem_read(target + "/g.txt"), "ggggg");
    EXPECT_EQ(item(NODES_MAIN)->fs_name, target);
    EXPECT_TRUE(loop.call([&] { return syncer->get_var(FS)->is_watched(target); }));
    // The watch has to follow the root; one left on the old path would report on a folder that is
    // no longer synced.
    EXPECT_FALSE(loop.call([&] { return syncer->get_var(FS)->is_watched(root); }));

    // A folder with content: merged, the leftovers of the old tree in the trash.
    const std::string full = (dir.path / "full").string();
    std::filesystem::create_directory(full);
    // Same text as the root's own g.txt, which makes it the equal-file case of the merge.
    write(full + "/g.txt", "ggggg");
    write(full + "/other.txt", "other");
    finish(op(NODES_MAIN, TopMove{.new_path = full}));
    EXPECT_EQ(rem_read(full + "/a/f.txt"), "fff");
    EXPECT_EQ(rem_read(full + "/other.txt"), "other");
    EXPECT_FALSE(std::filesystem::exists(full + "/g (2).txt")) << "equal content is not doubled";
    EXPECT_FALSE(std::filesystem::exists(target));
    // The root was at "moved" by then, so the tree trashed is that one, still holding the g.txt
    // that was skipped as equal.
    EXPECT_TRUE(in_trash("moved"));
    EXPECT_EQ(item(NODES_MAIN)->fs_name, full);
}

TEST_F(PlacementTest, ARootIsNeverMovedOntoAFileOrIntoAFileSystemRoot) {
    const std::string file = (dir.path / "a-file").string();
    write(file, "x");
    op(NODES_MAIN, TopMove{.new_path = file});
    pass(2.0);
    // The refusal has to surface as a single prompt on the root's work, with both the file and the
    // old root untouched.
    ASSERT_EQ(loop.call([&] {
        return sup()->find_changer_work(NODES_MAIN)->get_prompts<TopMoveFailedPrompt>().size();
    }),
              1u);
    EXPECT_EQ(rem_read(file), "x");
    EXPECT_TRUE(std::filesystem::exists(root + "/g.txt"));
    // Takes the first refusal's prompt away before the second move is tried.
    loop.call([&] { sup()->find_changer_work(NODES_MAIN)->clear_prompts(); });
    pass(1.0);

    op(NODES_MAIN, TopMove{.new_path = "/"});
    pass(2.0);
    EXPECT_TRUE(std::filesystem::exists(root + "/g.txt"));
    // Merging into "/" would have put the root's entries directly there, so this path is where a
    // wrongly accepted move would show.
    EXPECT_FALSE(std::filesystem::exists("/g.txt"));
    EXPECT_EQ(item(NODES_MAIN)->fs_name, root);
}

}  // namespace
}  // namespace orvane::sync::testing
