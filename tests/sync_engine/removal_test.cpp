// Removals carried out through the real changer works over real files: local deletions reach
// the cloud's trash after their delay and only then, cloud deletions and unsyncs reach the local
// trash, and the protections of data hold (moves reclaim, edits and unsynced content stay).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "removal_fixture.h"

namespace orvane::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Puts files and nodes under root, changes something on disk or in a database, hands an item an
// operation such as LocalDelete or CloudDelete, and lets time run with pass or timeline. The
// outcome is then read from the scripted cloud's list of calls, from the local and cloud halves of
// the node, and from the trash folder. The tests give the operations themselves instead of waiting
// for a file event. Steps inside a timeline use op_here and fs_half_here, while code outside it
// uses op and has_fs_half.
class RemovalTest : public RemTest {};

TEST_F(RemovalTest, ALocalDeletionReachesTheCloudTrashOnlyAfterItsDelay) {
    struct Case {
        bool missing_file;
        double delay;
    };
    // A file that a refresh finds missing waits longer than one reported by a deletion event, 4.0
    // against 2.0. The checks sit 0.1 to either side of the delay: at 1.9 and 2.1 for the first
    // case, at 3.9 and 4.1 for the second.
    for (const Case c : {Case{false, 2.0}, Case{true, 4.0}}) {
        SCOPED_TRACE(c.missing_file ? "found missing by a refresh" : "deletion event");
        // Both rounds share one script, so the trash call of the first has to go or the IsEmpty
        // check of the second would fail.
        rem_script().calls.clear();
        const std::string name = c.missing_file ? "m.txt" : "d.txt";
        const auto id = add_item(NODES_MAIN, name, false);
        std::filesystem::remove(root + "/" + name);
        timeline({{0.0,
                   [&] {
                       op_here(id, LocalDelete{std::nullopt, c.missing_file});
                   }},
                  {c.delay - 0.1,
                   [&] {
                       EXPECT_THAT(rem_script().calls, IsEmpty());
                       EXPECT_TRUE(fs_half_here(id));
                   }},
                  {c.delay + 0.1, [&] {
                       // The cloud id is "c" plus the name, so d.txt is expected as "trash cd.txt
                       // from root".
                       EXPECT_THAT(rem_script().calls,
                                   ElementsAre("trash c" + name + " from root"));
                       EXPECT_FALSE(fs_half_here(id));
                   }}});
    }
}

TEST_F(RemovalTest, AFileDeletedAndRecreatedWithinTheDelayIsAnEditNotADeletion) {
    std::filesystem::remove(root + "/g.txt");
    timeline({{0.0, [&] { op_here(g, LocalDelete{}); }},
              {1.0, [&] { write(root + "/g.txt", "new content"); }},
              {4.0, [&] {
                   // At 4.0 the delay of 2.0 for an ordinary deletion is well past, so an empty
                   // list means the deletion was given up and is not merely late.
                   EXPECT_THAT(rem_script().calls, IsEmpty());
                   EXPECT_THAT(rem_script().ops, ElementsAre(std::to_string(g) + " upload edit"));
                   EXPECT_TRUE(fs_half_here(g));
               }}});
}

TEST_F(RemovalTest, ADeletionReclaimedByAMoveDropsItself) {
    // The info has to be read before the rename, while the file is still at this path; reclaim
    // gets it later together with the old name.
    const auto info = fs::impl().get_file_info(root + "/g.txt");
    std::filesystem::rename(root + "/g.txt", root + "/b/g.txt");
    timeline({{0.0, [&] { op_here(g, LocalDelete{}); }},
              // The local event handler recognises the item that appeared in b.
              {0.5, [&] { EXPECT_EQ(sup()->del_tracker().reclaim("g.txt", *info), g); }},
              {3.5, [&] {
                   // Without the reclaim at 0.5 the deletion would have gone out at 2.0.
                   EXPECT_THAT(rem_script().calls, IsEmpty());
                   EXPECT_TRUE(fs_half_here(g));
               }}});
    EXPECT_TRUE(logs.has_prefix("DROP RemoveCloudItem(synced_id=" + std::to_string(g)));
}

TEST_F(RemovalTest, AFolderDeletedLocallyIsTrashedInTheCloudWithOneRequest) {
    const auto sub = add_item(a, "sub", true);
    std::vector<std::int64_t> files{f};
    // Even numbers go into sub and odd ones into a, so x0, x2 and x4 lie one level deeper than x1
    // and x3. With f that makes six files over two levels.
    for (int i = 0; i < 5; ++i)
        files.push_back(add_item(i % 2 ? a : sub, "x" + std::to_string(i), false));
    std::filesystem::remove_all(root + "/a");
    // The operation goes to the top folder alone. The files and sub get none of their own, yet
    // have to lose their local halves with it.
    op(a, LocalDelete{});
    pass(10.0);
    EXPECT_THAT(rem_script().calls, ElementsAre("trash ca from root"));
    for (auto id : files) EXPECT_FALSE(has_fs_half(id)) << id;
    EXPECT_FALSE(has_fs_half(sub));
    EXPECT_FALSE(has_fs_half(a));
}

TEST_F(RemovalTest, ADownloadOnlyFileDeletedLocallyComesBackInsteadOfGoingInTheCloud) {
    const auto id = add_item(a, "p.txt", false, SyncFlag::DOWNLOAD);
    // Contents are keyed by cloud id, here "c" plus the name.
    rem_script().contents["cp.txt"] = "the cloud copy";
    std::filesystem::remove(root + "/a/p.txt");
    op(id, LocalDelete{});
    pass(5.0);
    EXPECT_THAT(rem_script().calls, IsEmpty());
    EXPECT_EQ(rem_read(root + "/a/p.txt"), "the cloud copy");
    EXPECT_TRUE(has_fs_half(id));
}

TEST_F(RemovalTest, ABackedUpFileDeletedLocallyIsRenamedInTheCloud) {
    const auto id = add_item(a, "p.txt", false, SyncFlag::BACKUP | SyncFlag::UPLOAD);
    std::filesystem::remove(root + "/a/p.txt");
    op(id, LocalDelete{});
    pass(3.0);
    // An assertion that ends the test, because front() on an empty list would be undefined.
    ASSERT_EQ(rem_script().calls.size(), 1u);
    const auto& call = rem_script().calls.front();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What stands between "p.txt-" and "-deleted" is left open.
    EXPECT_EQ(call.rfind("move cp.txt to - as p.txt-", 0), 0u) << call;
    EXPECT_EQ(call.substr(call.size() - 8), "-deleted") << call;
    EXPECT_FALSE(has_fs_half(id));
}

TEST_F(RemovalTest, ABaseFolderDeletedLocallyPausesItsTreeAndDeletesNothing) {
    // The folder itself stays on disk; the operation alone has to bring about the pause, which
    // shows in the root no longer being watched.
    op(NODES_MAIN, LocalDelete{});
    pass(1.0);
    EXPECT_THAT(rem_script().calls, IsEmpty());
    EXPECT_FALSE(loop.call([&] { return syncer->get_var(FS)->is_watched(root); }));
    EXPECT_TRUE(has_fs_half(NODES_MAIN));
}

TEST_F(RemovalTest, ACloudDeletionMovesTheFileToTheTrashWithItsInfo) {
    // The live database loses the resource first, so the operation meets a cloud state in which
    // the file is already gone.
    loop.call([&] { syncer->get_var(LIVE_DB)->delete_resource("cf"); });
    op(f, CloudDelete{CloudDeleteSource::CLOUD});
    pass(4.0);
    EXPECT_FALSE(std::filesystem::exists(root + "/a/f.txt"));
    EXPECT_EQ(rem_read(trash / "files" / "f.txt"), "fff");
    const std::string info = rem_read(trash / "info" / "f.txt.trashinfo");
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
    // The newline is part of the search, so a longer path that merely starts this way would not
    // pass.
    EXPECT_NE(info.find("Path=" + root + "/a/f.txt\n"), std::string::npos) << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
    EXPECT_FALSE(has_fs_half(f));
    EXPECT_FALSE(has_cl_half(f));
    // The deletion came from the cloud, so carrying it out locally must not send it back there.
    EXPECT_THAT(rem_script().calls, IsEmpty());
}

TEST_F(RemovalTest, AFolderDeletedInTheCloudKeepsUnsyncedContentUntilTheUserSays) {
    using P = CannotRemoveDirectoryInfoPrompt;
    for (const auto choice : {P::Option::DISMISS, P::Option::MOVE_TO_TRASH}) {
        SCOPED_TRACE(choice == P::Option::DISMISS ? "dismissed" : "move to trash");
        // Without a fresh trash, the files of the first round would satisfy the in_trash checks of
        // the second.
        std::filesystem::remove_all(trash);
        const auto folder = add_item(NODES_MAIN, "docs", true);
        const auto synced = add_item(folder, "s.txt", false);
        // This file gets no node, which is what makes it content the cloud does not have.
        write(root + "/docs/mine.txt", "not uploaded yet");
        write(root + "/docs/.~lock.s.txt#", "an editor's lock");
        loop.call([&] { syncer->get_var(LIVE_DB)->delete_resource("cdocs"); });
        op(folder, CloudDelete{CloudDeleteSource::CLOUD});
        pass(4.0);
        ASSERT_EQ(prompts<P>(folder).size(), 1u);
        EXPECT_EQ(prompts<P>(folder).front()->f.path, root + "/docs");
        // While the question is open, the unsynced file stays where it is.
        EXPECT_TRUE(std::filesystem::exists(root + "/docs/mine.txt"));
        answer<P>(folder, choice);
        pass(4.0);
        EXPECT_TRUE(in_trash("s.txt"));
        // An editor's excluded lock file does not keep the folder, and is not lost either.
        EXPECT_FALSE(std::filesystem::exists(root + "/docs/.~lock.s.txt#"));
        EXPECT_TRUE(in_trash(".~lock.s.txt#"));
        EXPECT_FALSE(has_fs_half(synced));
        if (choice == P::Option::DISMISS) {
            EXPECT_TRUE(std::filesystem::exists(root + "/docs/mine.txt"));
        } else {
            EXPECT_EQ(rem_read(trash / "files" / "mine.txt"), "not uploaded yet");
            EXPECT_FALSE(std::filesystem::exists(root + "/docs"));
        }
        // The folder's local half goes with either answer, even where dismissing leaves the
        // directory on disk.
        EXPECT_FALSE(has_fs_half(folder));
        EXPECT_THAT(rem_script().calls, IsEmpty());
        std::filesystem::remove_all(root + "/docs");
    }
}

TEST_F(RemovalTest, ALocalEditAgainstACloudDeletionIsAskedAbout) {
    using P = LocalModifyCloudDeleteConflictPrompt;
    for (const auto choice : {P::Option::KEEP_LOCAL, P::Option::KEEP_CLOUD}) {
        SCOPED_TRACE(choice == P::Option::KEEP_LOCAL ? "keep local" : "remove both");
        // Keeping the local file leaves a refresh in the list, which would break the IsEmpty check
        // of the second round.
        rem_script().ops.clear();
        const auto id = add_item(a, "e.txt", false);
        write(root + "/a/e.txt", "edited locally, longer than before");
        op(id, CloudDelete{CloudDeleteSource::CLOUD});
        pass(4.0);
        ASSERT_EQ(prompts<P>(id).size(), 1u);
        EXPECT_TRUE(std::filesystem::exists(root + "/a/e.txt"));
        answer<P>(id, choice);
        pass(1.0);
        EXPECT_FALSE(has_fs_half(id));
        if (choice == P::Option::KEEP_LOCAL) {
            // The kept file is found again by a refresh of its folder, which uploads it.
            EXPECT_TRUE(std::filesystem::exists(root + "/a/e.txt"));
            EXPECT_THAT(rem_script().ops, ElementsAre(std::to_string(a) + " local refresh"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(root + "/a/e.txt"));
            EXPECT_TRUE(in_trash("e.txt"));
            EXPECT_THAT(rem_script().ops, IsEmpty());
        }
    }
}

TEST_F(RemovalTest, ASelectiveUnsyncTrashesOnlyDownloadedFilesAndNeverTouchesTheCloud) {
    write(root + "/a/mine.txt", "made here");
    // The choice is saved as pending before the operation runs; carrying the operation out is what
    // commits it, as the checks on has_choice and sync_flags show.
    loop.call([&] { db()->save_node_choice(a, SyncChoice{SyncFlag::UNSYNCED, std::nullopt}); });
    op(a, CloudDelete{CloudDeleteSource::SELSYNC});
    pass(1.0);
    // mine.txt has no node, so the folder cannot simply be removed; dismissing the question leaves
    // the file in place.
    answer<CannotRemoveDirectoryInfoPrompt>(a, CannotRemoveDirectoryInfoPrompt::Option::DISMISS);
    pass(1.0);
    EXPECT_TRUE(in_trash("f.txt"));
    EXPECT_EQ(rem_read(root + "/a/mine.txt"), "made here");
    EXPECT_THAT(rem_script().calls, IsEmpty());
    EXPECT_FALSE(has_fs_half(a));
    EXPECT_TRUE(has_cl_half(a)) << "the cloud copy stays";
    const auto choice = loop.call([&] { return db()->get_node_choice(a); });
    EXPECT_FALSE(choice->has_choice());
    EXPECT_EQ(choice->sync_flags, SyncFlag::UNSYNCED);
}

TEST_F(RemovalTest, UnsyncingARootLeavesEveryLocalFile) {
    loop.call([&] {
        db()->save_node_choice(NODES_MAIN, SyncChoice{SyncFlag::UNSYNCED, std::nullopt});
    });
    op(NODES_MAIN, CloudDelete{CloudDeleteSource::SELSYNC_TOP});
    pass(2.0);
    EXPECT_EQ(rem_read(root + "/a/f.txt"), "fff");
    EXPECT_EQ(rem_read(root + "/g.txt"), "ggggg");
    // Not even the trash's files folder exists, so nothing was put there. SELSYNC_TOP drops the
    // local halves and leaves the disk alone, whereas SELSYNC trashes the downloaded files.
    EXPECT_FALSE(std::filesystem::exists(trash / "files"));
    EXPECT_FALSE(has_fs_half(NODES_MAIN));
    EXPECT_FALSE(has_fs_half(f));
    EXPECT_THAT(rem_script().calls, IsEmpty());
}

TEST_F(RemovalTest, AMissingFileIsUnsyncedInsteadWhenTheSettingSaysSo) {
    rem_system().missing_file_behavior = "UNSYNC";
    std::filesystem::remove(root + "/a/f.txt");
    op(f, LocalDelete{.file_info = std::nullopt, .missing_file = true});
    // Longer than the 4.0 that a missing file waits, so the empty list of calls is not just the
    // delay still running.
    pass(5.0);
    EXPECT_THAT(rem_script().calls, IsEmpty());
    EXPECT_FALSE(has_fs_half(f));
    EXPECT_TRUE(has_cl_half(f));
    // Its folder is pegged, so the unsynced file is not downloaded again.
    const auto folder = loop.call([&] { return db()->get_node_choice(a); });
    EXPECT_TRUE(any_flag(folder->sync_flags, SyncFlag::PEG));
}

TEST_F(RemovalTest, MissingCloudPermissionToRemoveAsksAndRetries) {
    rem_script().deny_trash = true;
    std::filesystem::remove(root + "/g.txt");
    op(g, LocalDelete{});
    pass(3.0);
    ASSERT_EQ(prompts<CloudPermissionErrorPrompt>(g).size(), 1u);
    EXPECT_EQ(prompts<CloudPermissionErrorPrompt>(g).front()->f.action, "remove");
    EXPECT_TRUE(has_fs_half(g));
    // The permission has to be back before the answer, or the retry would be refused as well.
    rem_script().deny_trash = false;
    answer<CloudPermissionErrorPrompt>(g, CloudPermissionErrorPrompt::Option::RETRY);
    pass(60.0);
    // The refused attempt is counted along with the retry, which makes two.
    EXPECT_EQ(rem_script().calls.size(), 2u);
    EXPECT_FALSE(has_fs_half(g));
}

TEST_F(RemovalTest, ResyncTrashesTheOldCopyAndDownloadsTheFileAgain) {
    rem_script().contents["cg"] = "fresh";
    op(g, ChoiceResync{});
    pass(2.0);
    // The old bytes, "ggggg", must be in the trash and not overwritten by the download of "fresh"
    // to the same path.
    EXPECT_EQ(rem_read(trash / "files" / "g.txt"), "ggggg");
    EXPECT_EQ(rem_read(root + "/g.txt"), "fresh");
    EXPECT_TRUE(has_fs_half(g));
}

}  // namespace
}  // namespace orvane::sync::testing
