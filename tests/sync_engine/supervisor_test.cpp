/*
 * Exercises the supervisor over a small tree with a/f.txt, b and g.txt under one root. It creates
 * changer works on demand, chained from the item up through its folders to the supervisor, and
 * lets them end when they have nothing to do; pausing a root, a missing root and the user's
 * choices all act on these works. State is read and changed inside loop.call, and
 * loop.run(turns(n)) between steps gives started works the chance to run, be cancelled or end.
 * Some tests write rows straight into the database to reach states that are awkward to build
 * otherwise.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "nodes_fixture.h"

namespace orvane::sync::testing {
namespace {

using SupervisorTest = NodesTest;

// A work that waits until it is interrupted or cancelled (a download in progress).
class SupervisorHoldWork : public FileWork {
  public:
    // Empty, but make builds a work from its Fields, so the type has to exist.
    struct Fields {};
    explicit SupervisorHoldWork(Fields) {}

  protected:
    // Far longer than the few turns the tests run, so it does not finish by itself.
    Task<void> _do() override { co_await _wait(1e6); }
};

TEST_F(SupervisorTest, AFileTwoLevelsDownCreatesThreeChainedChangerWorksThatEndWhenIdle) {
    // The returned vector keeps the ended works alive, so a later work cannot get the address of
    // an old one and the final comparison with chain[0] is meaningful.
    auto chain = loop.call([&] {
        auto file = sup()->get_changer_work(f);
        std::vector<std::shared_ptr<Work>> out{file};
        for (auto w = file->parent(); w; w = w->parent()) out.push_back(w);
        // The works of f, a and the base folder are counted; the supervisor at the top of the
        // chain is not.
        EXPECT_EQ(sup()->changer_work_count(), 3u);
        EXPECT_EQ(file->depth(), 2);
        // The same work while it exists.
        EXPECT_EQ(sup()->get_changer_work(f), file);
        return out;
    });
    // Guards the indexing below: f, a, the base folder and the supervisor.
    ASSERT_EQ(chain.size(), 4u);
    EXPECT_FALSE(std::dynamic_pointer_cast<ChangeSyncedDir>(chain[0]));
    EXPECT_EQ(std::dynamic_pointer_cast<ChangeSyncedItem>(chain[1])->synced_id(), a);
    EXPECT_EQ(std::dynamic_pointer_cast<ChangeSyncedItem>(chain[2])->synced_id(), NODES_MAIN);
    EXPECT_EQ(chain[3], std::static_pointer_cast<Work>(sup()));

    loop.run(turns(20));
    EXPECT_TRUE(loop.call([&] { return sup()->is_idle(); }));
    // find_changer_work looks without creating. Asking get_changer_work here would make a new work
    // and hide that the old one is gone.
    EXPECT_EQ(loop.call([&] { return sup()->find_changer_work(f); }), nullptr);
    auto fresh = loop.call([&] { return sup()->get_changer_work(f); });
    EXPECT_NE(fresh, chain[0]);
}

TEST_F(SupervisorTest, APausedTreeGetsNoChangerWorksAndItsWorksAreCancelled) {
    auto hold = loop.call([&] {
        auto file = sup()->get_changer_work(g);
        // The waiting sub work keeps g's changer work busy; an idle one would have ended before
        // the pause could cancel anything.
        return file->new_sub_work("", syncer->make<SupervisorHoldWork>({}));
    });
    // The held work has to be under way before the pause, so that a running task is what gets
    // cancelled.
    loop.run(turns(5));
    loop.call([&] { sup()->pause_tree(root, false); });
    loop.run(turns(20));
    EXPECT_TRUE(hold->task().cancelled());
    EXPECT_EQ(loop.call([&] { return sup()->get_changer_work(f); }), nullptr);
    EXPECT_EQ(loop.call([&] { return sup()->changer_work_count(); }), 0u);
    EXPECT_TRUE(logs.has("Paused tree: " + root));

    // A root whose deletion is being carried out is not paused, and keeps its changer works.
    loop.call([&] {
        // The order matters: the root is resumed so that it can have works again, then marked as
        // being deleted, and the pause that follows is the one to be refused.
        sup()->resume_tree(*db()->get_synced_root(root));
        sup()->delete_tree(root);
        sup()->pause_tree(root);
    });
    EXPECT_TRUE(logs.has("Not pausing as the tree is being deleted: " + root));
    EXPECT_NE(loop.call([&] { return sup()->get_changer_work(f); }), nullptr);
}

TEST_F(SupervisorTest, LivePathFollowsAMoveInFlightAndAParentCycleIsAnError) {
    EXPECT_EQ(loop.call([&] { return sup()->get_live_path(f); }), root + "/a/f.txt");
    // Tracking gives the item a new parent and name, and the live path is built from those while
    // the move is under way. The node's row is not changed, so untrack brings the old path back.
    loop.call([&] { sup()->mv_tracker().track(f, b, "moved.txt"); });
    EXPECT_EQ(loop.call([&] { return sup()->get_live_path(f); }), root + "/b/moved.txt");
    loop.call([&] { sup()->mv_tracker().untrack(f); });
    EXPECT_EQ(loop.call([&] { return sup()->get_live_path(f); }), root + "/a/f.txt");
    // An unknown id gives no path and no error, unlike the cycle below.
    EXPECT_EQ(loop.call([&] { return sup()->get_live_path(999); }), std::nullopt);

    // a ⇄ b: a damaged database.
    loop.call([&] {
        // The first value is the new parent and the second the node. After both updates the walk
        // from f goes a, b, a, b and does not reach a root.
        db()->execute("UPDATE nodes SET parent_id = ? WHERE node_id = ?", {b, a});
        db()->execute("UPDATE nodes SET parent_id = ? WHERE node_id = ?", {a, b});
    });
    try {
        loop.call([&] { return sup()->get_live_path(f); });
        // Reached only if nothing was thrown.
        FAIL() << "a parent cycle must fail";
    } catch (const EnginePathError& e) {
        EXPECT_EQ(std::string(e.what()), "Getting the path of " + std::to_string(f) +
                                             " either results to a cycle or is very long");
    }
}

TEST_F(SupervisorTest, LocationsAndSyncedIdsGoByWholeComponents) {
    EXPECT_EQ(loop.call([&] { return sup()->find_location(root + "/a/f.txt"); }),
              std::make_optional(std::make_pair(NODES_MAIN, std::string("a/f.txt"))));
    // A trailing slash still means the root itself, with an empty relative path.
    EXPECT_EQ(loop.call([&] { return sup()->find_location(root + "/"); }),
              std::make_optional(std::make_pair(NODES_MAIN, std::string())));
    // A sibling whose name starts with the root's is not inside it.
    EXPECT_EQ(loop.call([&] { return sup()->find_location(root + "2/a"); }), std::nullopt);
    EXPECT_EQ(loop.call([&] { return sup()->get_synced_id(NODES_MAIN, "a/f.txt"); }), f);
    // The reverse of the case above: an empty relative path names the root's own node.
    EXPECT_EQ(loop.call([&] { return sup()->get_synced_id(NODES_MAIN, ""); }), NODES_MAIN);
    EXPECT_EQ(loop.call([&] { return sup()->get_synced_id(NODES_MAIN, "a/none"); }), std::nullopt);
}

TEST_F(SupervisorTest, IgnoreRulesMatchRelativeToTheRoot) {
    loop.call([&] {
        // With its trailing slash the rule applies to folders named build at any depth. Setting
        // the rules only stores them, so the supervisor is told to update.
        db()->set_ignore_rules("build/\n");
        sup()->update_ignore_rules();
    });
    struct Case {
        std::string path;
        bool is_dir;
        bool ignored;
    };
    // The plain file called build is not ignored, but build/x.o is, because of the folder it lies
    // in. a/builds shows that the whole name has to match, and the last path lies outside the
    // root, where the rules do not apply.
    const Case cases[] = {
        {root + "/build", true, true},      {root + "/build", false, false},
        {root + "/build/x.o", false, true}, {root + "/a/build", true, true},
        {root + "/a/builds", true, false},  {dir.path.string() + "/build", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.is_dir ? "/" : ""));
        EXPECT_EQ(loop.call([&] { return sup()->is_ignored(c.path, c.is_dir); }), c.ignored);
    }
}

TEST_F(SupervisorTest, UnsyncingAnItemStillDownloadingInterruptsTheDownload) {
    std::shared_ptr<Work> download;
    std::int64_t added_id = 0, other_id = 0;
    loop.call([&] {
        auto d = db();
        added_id = d->add_cl_node(nodes_cl_item("cdoc", "doc.txt", false), NODES_MAIN).node_id;
        other_id = d->add_cl_node(nodes_cl_item("co", "o.txt", false), NODES_MAIN).node_id;
        // The sub work carries the name of the first item, doc.txt, as its download would; nothing
        // is running for o.txt.
        download = sup()->new_sub_work("doc.txt", syncer->make<SupervisorHoldWork>({}));
    });
    loop.run(turns(5));
    loop.call([&] {
        auto d = db();
        // Both were chosen for syncing and are not local yet; now the user unsyncs them.
        for (auto id : {added_id, other_id}) {
            // SYNCED is committed first so that the UNSYNCED saved next is a pending change from
            // it.
            d->commit_choice(id, SyncFlag::SYNCED);
            d->save_node_choice(id, SyncChoice{SyncFlag::UNSYNCED, std::nullopt});
        }
        sup()->apply_choices_for_children(
            *sup(), {*d->get_cl_node_choice(added_id), *d->get_cl_node_choice(other_id)});
    });
    EXPECT_TRUE(download->is_interrupted());
    // The download's item keeps its pending choice; the other one is committed at once.
    EXPECT_TRUE(loop.call([&] { return db()->get_node_choice(added_id)->has_choice(); }));
    EXPECT_FALSE(loop.call([&] { return db()->get_node_choice(other_id)->has_choice(); }));
    EXPECT_EQ(loop.call([&] { return db()->get_node_choice(other_id)->sync_flags; }),
              SyncFlag::UNSYNCED);
}

TEST_F(SupervisorTest, ChoicesBecomeOperationsOnTheItemsChangerWorks) {
    loop.call([&] {
        auto d = db();
        d->save_node_choice(a, SyncChoice{SyncFlag::UNSYNCED, std::nullopt});
        d->save_node_choice(b, SyncChoice{SyncFlag::UPLOAD, std::nullopt});
        d->save_node_choice(g, SyncChoice{SyncFlag::DOWNLOAD, std::nullopt});
        sup()->apply_choices_for_children(
            *sup(),
            {*d->get_cl_node_choice(a), *d->get_cl_node_choice(b), *d->get_cl_node_choice(g)});
    });
    // The same list of choices gives a folder being unsynced a deletion from SELSYNC, and a folder
    // with other new flags a ChoiceChange. The file g appears in neither entry.
    EXPECT_EQ(nodes_script().ops,
              (std::vector<std::string>{std::to_string(a) + " CloudDelete(source='SELSYNC')",
                                        std::to_string(b) + " ChoiceChange()"}));
    // A file's choice is committed at once.
    EXPECT_EQ(loop.call([&] { return db()->get_node_choice(g)->sync_flags; }), SyncFlag::DOWNLOAD);
}

TEST_F(SupervisorTest, AMissingRootIsPausedWithAPromptAndLocateWithoutAChoiceAsksAgain) {
    // Renamed and not deleted, so that the same folder can return at the end.
    std::filesystem::rename(root, root + ".gone");
    loop.run(sup()->check_synced_roots());
    loop.run(turns(20));
    auto open = prompts_on<MissingOriginInfoPrompt>(*sup());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]->f.origin_path, root);
    EXPECT_FALSE(loop.call([&] { return syncer->get_var(FS)->is_watched(root); }));
    EXPECT_EQ(loop.call([&] { return sup()->get_changer_work(f); }), nullptr);

    // Checked again while still missing: the question is asked once, not twice.
    loop.run(sup()->check_synced_roots());
    loop.run(turns(20));
    open = prompts_on<MissingOriginInfoPrompt>(*sup());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_TRUE(loop.call([&] { return open[0]->is_open(); }));

    // No folder chooser here: the root keeps its path, stays paused, and the question returns.
    loop.call([&] {
        open[0]->choose(MissingOriginInfoPrompt::option(MissingOriginInfoPrompt::Option::LOCATE));
    });
    loop.run(turns(20));
    auto again = prompts_on<MissingOriginInfoPrompt>(*sup());
    ASSERT_EQ(again.size(), 1u);
    // open still holds the first prompt, so the two pointers differ only if a new prompt was made.
    EXPECT_NE(again[0], open[0]);
    EXPECT_EQ(loop.call([&] { return db()->get_synced_root(root).has_value(); }), true);
    EXPECT_FALSE(loop.call([&] { return syncer->get_var(FS)->is_watched(root); }));

    // The folder is back: checking the roots watches it again and withdraws the question.
    std::filesystem::rename(root + ".gone", root);
    loop.run(sup()->check_synced_roots());
    loop.run(turns(20));
    EXPECT_TRUE(prompts_on<MissingOriginInfoPrompt>(*sup()).empty());
    EXPECT_TRUE(loop.call([&] { return syncer->get_var(FS)->is_watched(root); }));
    EXPECT_NE(loop.call([&] { return sup()->get_changer_work(f); }), nullptr);
}

// The supervisor's share of memory over a large account: a changer work exists only while its
// item has something to do, so an account at rest holds none however many items it follows.
TEST_F(SupervisorTest, AHundredThousandSyncedItemsAtRestHoldNoChangerWorks) {
    constexpr int COUNT = 100000;
    // Filled with plain SQL. The recursive query counts x from 1 to 100000, giving node ids 1001
    // to 101000, all directly under the base folder.
    loop.call([&] {
        auto d = db();
        d->execute(
            "INSERT INTO nodes (node_id, parent_id, sync_flags) "
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
            "SELECT 1000 + x, ?, 3 FROM c",
            {COUNT, NODES_MAIN});
        // The condition picks the rows just inserted.
        d->execute(
            "INSERT INTO fs_items (node_id, fs_name, fs_type, fs_mtime, fs_size, fs_ino) "
            "SELECT node_id, 'f' || node_id, 'R', 1, 5, '1/' || node_id FROM nodes "
            "WHERE node_id > 1000");
        // Name, time and size equal those of the local half, so the two sides agree and the items
        // have nothing to do.
        d->execute(
            "INSERT INTO cl_items (node_id, cl_id, cl_name, cl_type, cl_mtime, cl_size) "
            "SELECT node_id, 'c' || node_id, 'f' || node_id, 'B', 1, 5 FROM nodes "
            "WHERE node_id > 1000");
    });
    // The supervisor has sub works besides changer works; their number is the level to return to.
    const auto services = loop.call([&] { return sup()->subs().size(); });
    EXPECT_EQ(loop.call([&] { return sup()->changer_work_count(); }), 0u);

    // Every thousandth item gets something to do, then they all go back to rest.
    loop.call([&] {
        // i takes 1, 1001 and so on up to 99001, which is 100 items.
        for (int i = 1; i <= COUNT; i += 1000) {
            auto work = sup()->get_changer_work(1000 + i);
            // Inside the lambda this returns from the lambda alone, so the lambda must not return
            // a value.
            ASSERT_NE(work, nullptr);
            work->new_op(LocalModify{});
        }
        // The items share one parent, so 100 works plus that of the base folder make 101.
        EXPECT_EQ(sup()->changer_work_count(), static_cast<std::size_t>(COUNT / 1000 + 1));
    });
    loop.run(turns(20));
    EXPECT_EQ(nodes_script().ops.size(), static_cast<std::size_t>(COUNT / 1000));
    EXPECT_EQ(loop.call([&] { return sup()->changer_work_count(); }), 0u);
    EXPECT_EQ(loop.call([&] { return sup()->subs().size(); }), services);
}

}  // namespace
}  // namespace orvane::sync::testing
