// How a folder's refresh, the local event handler and the cloud-update handler turn what they
// see into operations: a real folder on disk, real database files, the virtual clock, and
// changer works that record the operations handed to them.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

#include "fs/fs_impl.h"
#include "nodes_fixture.h"
#include "sync/engine/cloud_updates.h"
#include "sync/engine/dl_sub.h"
#include "sync/engine/local_events.h"

namespace orvane::sync::testing {
namespace {

// The folder whose refresh runs for real; every other operation is only recorded.
std::int64_t& scan_target() {
    // Set by refresh() for the duration of one scan and put back to 0 afterwards, so outside a
    // scan a LocalRefresh is recorded like the other operations.
    static std::int64_t id = 0;
    return id;
}

// Lets one folder do its real scan while the rest of the tree just notes what it is told. The
// scan's own LocalRefresh is therefore missing from the record, and an entry for the scanned
// folder is something the scan itself issued.
class ScanDir : public NodesRecChanger<ChangeSyncedDir> {
  public:
    using NodesRecChanger<ChangeSyncedDir>::NodesRecChanger;

  protected:
    std::optional<async::TaskRef> _handle_op(const Operation& op) override {
        // Both conditions are needed: a scan hands LocalRefresh to its subfolders too, and those
        // must be recorded rather than run, or the scan would spread through the tree.
        if (std::holds_alternative<LocalRefresh>(op) && synced_id() == scan_target())
            return ChangeSyncedDir::_handle_op(op);
        return NodesRecChanger<ChangeSyncedDir>::_handle_op(op);
    }
};

class ScanSyncer : public NodesSyncer {
    ORVANE_WORK_GROUP_CLASS(NodesSyncer)

  public:
    using NodesSyncer::NodesSyncer;
    // Puts ScanDir in the place of ChangeSyncedDir for this kind of syncer.
    static void register_works() { templates().register_concrete<ScanDir, ChangeSyncedDir>(); }
};

class ScanSystem : public NodesSystem {
    ORVANE_WORK_GROUP_CLASS(NodesSystem)

  public:
    explicit ScanSystem(std::filesystem::path dir) : NodesSystem(std::move(dir)) {
        // The name has to equal what the fixture's provider() returns, since that is how a
        // ScanSyncer gets chosen.
        register_provider<ScanSyncer>("scan");
    }
};

// The stream is a temporary and closes at the end of its statement, so the content is on disk
// before the time is set; a later flush would move the time again. Truncating an existing file
// keeps its identity, so this is an edit in place and not a replacement.
void scan_write(const std::string& path, const std::string& content, double mtime) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::impl().set_mtime(path, mtime);
}

class LocalChangesTest : public NodesTest {
  protected:
    // The changer type is registered before the base class sets up its syncer, so that folders get
    // ScanDir from the start.
    void SetUp() override {
        ScanSyncer::register_works();
        NodesTest::SetUp();
        // The stored local values of f.txt and g.txt: 5 bytes at 1.0 s.
        scan_write(root + "/a/f.txt", "hello", 1.0);
        scan_write(root + "/g.txt", "world", 1.0);
        loop.call([&] {
            // The recorded file identity has to be that of the files just written. With any other
            // value, untouched files would look replaced, and the "unchanged" cases would fail.
            for (auto id : {f, g}) {
                auto path = *sup()->get_live_path(id);
                auto info = *fs::impl().get_file_info(path);
                db()->update_synced_item(id, {}, {{"fs_ino", info.node_id}}, {});
            }
        });
    }
    std::shared_ptr<NodesSystem> make_system() override {
        return std::make_shared<ScanSystem>(dir.path);
    }
    std::string provider() const override { return "scan"; }

    // Runs the folder's local refresh to its end and returns the operations it issued.
    std::vector<std::string> refresh(std::int64_t id) {
        // The list is cleared and the target set in the same loop call that issues the operation,
        // so no other work can run in between.
        auto scan = loop.call([&] {
            nodes_script().ops.clear();
            scan_target() = id;
            return *sup()->get_changer_work(id)->new_op(LocalRefresh{});
        });
        // The scan's task is passed as a parameter and thus kept in the coroutine's frame while it
        // is awaited.
        loop.run([](async::TaskRef t) -> Task<void> { co_await async::wait_done(t); }(scan));
        // The target is reset in the same call that copies the list, which leaves the fixture
        // ready for events whose refreshes should be recorded.
        return loop.call([&] {
            scan_target() = 0;
            return nodes_script().ops;
        });
    }
    std::vector<std::string> ops() {
        return loop.call([&] { return nodes_script().ops; });
    }
    // Matches the beginning of an entry, so arguments at its end may be left out: "LocalModify"
    // finds "12 LocalModify()". The space after the id keeps node 1 from matching the entries of
    // node 12.
    static bool has(const std::vector<std::string>& ops, std::int64_t id, const std::string& what) {
        const std::string prefix = std::to_string(id) + " " + what;
        return std::any_of(ops.begin(), ops.end(),
                           [&](const std::string& op) { return op.rfind(prefix, 0) == 0; });
    }
    // Counts operations of whatever kind for one node, which is how tests show that nothing at all
    // was issued to it.
    static std::size_t count_for(const std::vector<std::string>& ops, std::int64_t id) {
        const std::string prefix = std::to_string(id) + " ";
        return std::count_if(ops.begin(), ops.end(),
                             [&](const std::string& op) { return op.rfind(prefix, 0) == 0; });
    }
    // Changes just the stored flags; no operation is issued and no changer hears of it.
    void set_flags(std::int64_t id, SyncFlag flags) {
        loop.call([&] { db()->update_synced_item(id, {{"sync_flags", flags}}, {}, {}); });
    }
};

// Each row rewrites the same file and scans its folder. Since LocalModify is recorded and not
// carried out, the stored values stay at 5 bytes and 1.0 s, and a row does not depend on those
// before it.
TEST_F(LocalChangesTest, RefreshLooksAtEveryStoredValueOfAFile) {
    struct Row {
        const char* name;
        std::string content;
        double mtime;
        // Set on the folder and not on the file: the last row shows that an edit below a
        // download-only folder is not to be uploaded.
        SyncFlag folder_flags;
        bool modified;
    };
    const std::vector<Row> rows = {
        {"unchanged", "hello", 1.0, SyncFlag::SYNCED, false},
        // Our own values are exact: a re-save within the second is looked at, and the upload's
        // content check decides.
        {"0.4 s later, same size", "hello", 1.4, SyncFlag::SYNCED, true},
        {"1.0 s later, same size", "hello", 2.0, SyncFlag::SYNCED, true},
        {"same time, other size", "hello!", 1.0, SyncFlag::SYNCED, true},
        {"edited in a download-only folder", "hello!", 9.0, SyncFlag::DOWNLOAD, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        set_flags(a, row.folder_flags);
        scan_write(root + "/a/f.txt", row.content, row.mtime);
        const auto issued = refresh(a);
        EXPECT_EQ(has(issued, f, "LocalModify"), row.modified);
        EXPECT_EQ(count_for(issued, a), 0u) << "nothing new or missing in the folder";
    }
}

// One scan of the main folder meets a file without a record, a record without a file, and two
// subfolders. These become an add for the folder, a delete for the missing item and a refresh for
// each subfolder.
TEST_F(LocalChangesTest, RefreshFindsNewMissingAndReplacedItemsAndDescends) {
    scan_write(root + "/new.txt", "new", 5.0);
    std::filesystem::remove(root + "/g.txt");
    const auto issued = refresh(NODES_MAIN);
    EXPECT_TRUE(has(issued, NODES_MAIN, "LocalAdd(name='new.txt', consider_move=True, from_refresh=True)"));
    // missing_file tells the delete that it comes from a scan that found nothing, so there is no
    // file information to pass on.
    EXPECT_TRUE(has(issued, g, "LocalDelete(file_info=None, missing_file=True)"));
    EXPECT_TRUE(has(issued, a, "LocalRefresh"));
    EXPECT_TRUE(has(issued, b, "LocalRefresh"));
    EXPECT_TRUE(logs.has_prefix("Emitting delete operation as file missing during refresh: " +
                                root + "/g.txt"));

    // A file replaced by a folder of the same name is only reported.
    std::filesystem::remove(root + "/a/f.txt");
    std::filesystem::create_directory(root + "/a/f.txt");
    const auto replaced = refresh(a);
    // Neither a delete nor a modification may follow, although the recorded file is gone: acting
    // on it would carry the loss over to the cloud.
    EXPECT_EQ(count_for(replaced, f), 0u);
    EXPECT_TRUE(logs.has_prefix("Type of the file changed from R to D: " + root + "/a/f.txt"));
}

// A partial download is worth keeping while it belongs to the version the database knows, because
// it can be continued. Of the three files, one matches, one names another checksum and one names a
// cloud id without a record.
TEST_F(LocalChangesTest, RefreshDeletesOnlyStalePartialDownloads) {
    // The stored node gets the checksum first; the scan has to have a current version to compare
    // the partial names with.
    loop.call([&] {
        auto stored = *db()->get_cl_node(f);
        stored.cl_checksum = "md5:00112233445566778899aabbccddeeff";
        db()->update_cl_node(f, stored.as_CloudItem());
    });
    const std::string current = root + "/a/" + dl_sub_raw_name("cf", "md5:00112233445566778899aabbccddeeff", 1.0);
    const std::string old_version = root + "/a/" + dl_sub_raw_name("cf", "md5:ffffffffffffffffffffffffff000000", 1.0);
    const std::string unknown = root + "/a/" + dl_sub_raw_name("gone", std::nullopt, 7.0);
    for (const auto& path : {current, old_version, unknown}) scan_write(path, "part", 3.0);

    const auto issued = refresh(a);
    EXPECT_TRUE(std::filesystem::exists(current));
    EXPECT_FALSE(std::filesystem::exists(old_version));
    EXPECT_FALSE(std::filesystem::exists(unknown));
    EXPECT_EQ(count_for(issued, a), 0u) << "partial files are never new local items";
}

TEST_F(LocalChangesTest, RefreshIgnoresNewlyIgnoredItemsAndAnswersConflictsByPreference) {
    // Storing the rules is not enough: the supervisor has to be told to read them again before the
    // scan applies them.
    loop.call([&] { db()->set_ignore_rules("g.txt\n"); sup()->update_ignore_rules(); });
    EXPECT_TRUE(has(refresh(NODES_MAIN), g, "LocalIgnore"));
    loop.call([&] { db()->set_ignore_rules(""); sup()->update_ignore_rules(); });

    // The prompt is attached by hand to f's changer, as if an earlier conflict over this file were
    // still waiting for its answer.
    auto prompt = loop.call([&] {
        auto work = sup()->get_changer_work(f);
        return work->add_prompt(make_prompt<ModifyConflictPrompt>(
            {.node_id = f, .name = "f.txt", .cause = "cloud"}));
    });
    scan_write(root + "/a/f.txt", "hello again", 4.0);
    // Still "always ask": the prompt stays open and nothing is uploaded behind it.
    auto issued = refresh(a);
    EXPECT_TRUE(loop.call([&] { return prompt->is_open(); }));
    EXPECT_FALSE(has(issued, f, "LocalModify"));

    // Saving the preference gives the open question an answer, which the next scan of the folder
    // applies.
    loop.run([](std::shared_ptr<NodesSyncer> s) -> Task<void> {
        auto prefs = s->get_var(SYNC_PREFS);
        auto saving = prefs->save_conflict_resolution_option(
            {{api::syncprefsapi::ConflictCase::LOCAL_EDIT_CLOUD_EDIT,
              api::syncprefsapi::ConflictResolutionOption::KEEP_LOCAL}});
        co_await saving;
    }(syncer));
    // The operations it issues do not matter here, just the option chosen for the prompt.
    refresh(a);
    EXPECT_EQ(loop.call([&] { return prompt->chosen_option(); }), "KEEP_LOCAL");
}

// The whole root is renamed away, but the scan starts one level below it. It has to work its way
// up from the missing folder to the missing root and pause the tree, instead of treating the
// contents as deleted.
TEST_F(LocalChangesTest, RefreshOfAMissingFolderPausesItsVanishedTree) {
    std::filesystem::rename(root, root + ".moved");
    refresh(a);
    EXPECT_TRUE(logs.has_prefix("Path is missing during refresh: " + root + "/a"));
    EXPECT_TRUE(logs.has_prefix("Origin is missing: " + root));
    EXPECT_TRUE(logs.has_prefix("Pausing tree: " + root));
    EXPECT_TRUE(logs.has_prefix("Paused tree: " + root));
    // A paused tree is no longer watched.
    EXPECT_FALSE(loop.call([&] { return syncer->get_var(FS)->is_watched(root); }));
    // Puts the folder back before the fixture is torn down.
    std::filesystem::rename(root + ".moved", root);
}

// ---- local events ----

class LocalEventsTest : public LocalChangesTest {
  protected:
    // Hands the event straight to the handler, so no watcher or timing is involved. The list is
    // cleared first, which means that ops() shows the result of the latest event alone.
    void handle(fs::FSEvent event) {
        loop.call([&] {
            nodes_script().ops.clear();
            sup()->get_service<HandleFSEvents>()->handle_event(event);
        });
    }
    // The path has to exist, as the result is dereferenced without a check. For a removed or
    // renamed file, call it beforehand.
    fs::FileInfo info_of(const std::string& path) { return *fs::impl().get_file_info(path); }
};

// A rename is seen as a delete followed by an add. The delete holds the item in the tracker, and
// the add recognises the file and turns the pair into one move.
TEST_F(LocalEventsTest, AnInPlaceRenameIsOneMove) {
    const auto info = info_of(root + "/a/f.txt");
    // What the removal does with the DELETE: it holds the item for a while.
    handle(fs::FSDeleteEvent(root, "a/f.txt", 1.0, info));
    EXPECT_TRUE(has(ops(), f, "LocalDelete"));
    loop.call([&] { sup()->del_tracker().track(f, "f.txt", info); });
    // Renaming keeps the file's identity, size and time, so the information tracked above still
    // describes it under the new name.
    std::filesystem::rename(root + "/a/f.txt", root + "/a/renamed.txt");
    handle(fs::FSAddEvent(root, "a/renamed.txt", 2.0, info_of(root + "/a/renamed.txt")));
    const auto issued = ops();
    ASSERT_EQ(issued.size(), 1u);
    // The move is given to the folder that received the file, with the item's id as an argument.
    // Had the file not been recognised, a LocalAdd would stand here.
    EXPECT_EQ(issued[0], std::to_string(a) + " LocalMove(name='renamed.txt', moved_id=" +
                             std::to_string(f) + ")");
    // The waiting removal finds its item reclaimed and drops itself.
    EXPECT_FALSE(loop.call([&] { return sup()->del_tracker().untrack(f); }));
}

// The target folder has no node, so there is nothing to move the item to. The handler takes it
// back from the tracker and has the old folder scanned.
TEST_F(LocalEventsTest, AMoveIntoAnUnsyncedFolderIsReclaimedAndItsOldFolderLookedAtAgain) {
    // Nothing moves in the cloud; the old folder's scan finds the file gone (and a new folder's
    // first scan may still claim it as a move), so no cloud copy lingers at the old place.
    const auto info = info_of(root + "/a/f.txt");
    loop.call([&] { sup()->del_tracker().track(f, "f.txt", info); });
    std::filesystem::create_directory(root + "/unsynced");
    std::filesystem::rename(root + "/a/f.txt", root + "/unsynced/f.txt");
    handle(fs::FSAddEvent(root, "unsynced/f.txt", 2.0, info_of(root + "/unsynced/f.txt")));
    ASSERT_EQ(ops().size(), 1u);
    EXPECT_TRUE(has(ops(), a, "LocalRefresh"));
    // The item must leave the tracker, or the waiting removal would still find it there.
    EXPECT_EQ(loop.call([&] { return sup()->del_tracker().size(); }), 0u);
}

TEST_F(LocalEventsTest, EachKindOfEventReachesTheRightItem) {
    scan_write(root + "/a/new.txt", "n", 3.0);
    handle(fs::FSAddEvent(root, "a/new.txt", 1.0, info_of(root + "/a/new.txt")));
    // Given to the folder, since the new file has no node of its own.
    EXPECT_TRUE(has(ops(), a, "LocalAdd(name='new.txt'"));

    // Excluded names and items below unsynced folders are nobody's business.
    scan_write(root + "/a/~$lock.docx", "l", 3.0);
    handle(fs::FSAddEvent(root, "a/~$lock.docx", 1.0, info_of(root + "/a/~$lock.docx")));
    handle(fs::FSAddEvent(root, "nowhere/x.txt", 1.0, std::nullopt));
    EXPECT_TRUE(ops().empty());

    // The recorded file itself arriving (our own download renamed into place) is nothing new,
    // and neither are writes to a partial download.
    handle(fs::FSAddEvent(root, "a/f.txt", 1.0, info_of(root + "/a/f.txt")));
    // The name has the form of a partial download: it starts with ".~" and ends with ".orvanedl".
    scan_write(root + "/a/.~c1-abcdef.orvanedl", "partial", 3.0);
    handle(fs::FSModifyEvent(root, "a/.~c1-abcdef.orvanedl", 1.0, info_of(root + "/a/.~c1-abcdef.orvanedl")));
    EXPECT_TRUE(ops().empty());

    // Saved through a temporary file, even with the same size and time: an ADD of an existing
    // file is its modification, of an existing folder its refresh.
    scan_write(root + "/a/f.txt.new", "HELLO", 1.0);
    // The rename brings a different file to the old name. Size and time equal the stored 5 bytes
    // and 1.0 s, so the file's identity is the one recorded value that has changed.
    std::filesystem::rename(root + "/a/f.txt.new", root + "/a/f.txt");
    handle(fs::FSAddEvent(root, "a/f.txt", 1.0, info_of(root + "/a/f.txt")));
    EXPECT_EQ(ops(), std::vector<std::string>{std::to_string(f) + " LocalModify()"});
    handle(fs::FSAddEvent(root, "b", 1.0, info_of(root + "/b")));
    EXPECT_EQ(ops(), std::vector<std::string>{std::to_string(b) + " LocalRefresh()"});

    handle(fs::FSModifyEvent(root, "g.txt", 1.0, info_of(root + "/g.txt")));
    EXPECT_EQ(ops(), std::vector<std::string>{std::to_string(g) + " LocalModify()"});
    handle(fs::FSModifyEvent(root, "b", 1.0, info_of(root + "/b")));
    EXPECT_TRUE(ops().empty()) << "a folder's own modification means nothing";
    // A write to a file without a record is treated as its arrival, so a missed or ignored add is
    // made good by the next write.
    handle(fs::FSModifyEvent(root, "a/new.txt", 1.0, info_of(root + "/a/new.txt")));
    EXPECT_TRUE(has(ops(), a, "LocalAdd(name='new.txt'"));

    // Events of roots that are not watched are dropped.
    handle(fs::FSModifyEvent("/elsewhere", "g.txt", 1.0, std::nullopt));
    EXPECT_TRUE(ops().empty());
}

// The announcement covers a single deletion: the first event is swallowed and leaves no trace,
// while the same event sent again is carried out and the root is listed as deleted.
TEST_F(LocalEventsTest, TheRootsOwnDeletionIsCarriedOutUnlessTheEngineCausedIt) {
    loop.call([&] { sup()->get_service<HandleFSEvents>()->ignore_origin_delete(root); });
    // The path "." stands for the root itself.
    handle(fs::FSDeleteEvent(root, ".", 1.0, std::nullopt));
    EXPECT_TRUE(ops().empty());
    EXPECT_FALSE(loop.call([&] { return sup()->get_deleted_origins().contains(root); }));

    // The announcement was used up by the event before, so this one counts as the user's deletion.
    handle(fs::FSDeleteEvent(root, ".", 1.0, std::nullopt));
    EXPECT_TRUE(has(ops(), NODES_MAIN, "LocalDelete"));
    EXPECT_TRUE(loop.call([&] { return sup()->get_deleted_origins().contains(root); }));
}

TEST_F(LocalEventsTest, ARootReportedPresentIsMountedAndAnOverflowRefreshesIt) {
    // Old and new place are the same, so nothing has moved and the event just says that the root
    // is there; the answer is a mount.
    handle(fs::FSRelocateEvent(root, root, -1.0));
    EXPECT_EQ(ops(), std::vector<std::string>{std::to_string(NODES_MAIN) + " TopMount()"});

    // Goes through the file system service rather than handle(), so the list has to be cleared
    // here. The refresh is recorded and not run, because no scan target is set.
    loop.call([&] {
        nodes_script().ops.clear();
        syncer->get_var(FS)->request_rescan(root);
    });
    EXPECT_EQ(ops(), std::vector<std::string>{std::to_string(NODES_MAIN) + " LocalRefresh()"});
}

// ---- cloud updates ----

class CloudUpdatesTest : public LocalChangesTest {
  protected:
    // Clears the record and then runs one batch to its end. Updates that belong together, such as
    // the two halves of a move, must be passed in the same call.
    void apply(std::vector<cloudwork::UpdatePtr> batch) {
        loop.call([&] { nodes_script().ops.clear(); });
        loop.run([](std::shared_ptr<HandleCloudUpdates> h,
                    std::vector<cloudwork::UpdatePtr> b) -> Task<void> {
            co_await h->process_batch(std::move(b));
        }(loop.call([&] { return sup()->get_service<HandleCloudUpdates>(); }), std::move(batch)));
    }
    // Reads the node afresh, so it shows what a batch has changed; a choice obtained earlier is a
    // copy and does not follow.
    CloudNodeChoice choice_of(std::int64_t id) {
        return loop.call([&] { return *db()->get_cl_node_choice(id); });
    }
    // A node the cloud service made for a child seen under `parent`, with its pending choice.
    CloudNodeChoice new_node(std::int64_t parent, CloudItem item, SyncFlag chosen) {
        return loop.call([&] {
            // The choice is saved on the node just made, and the node is then read again so that
            // the returned value includes it.
            auto node = db()->add_cl_node(item, parent);
            db()->save_node_choice(node.node_id, {.chosen_sync_flags = chosen, .chosen_location = std::nullopt});
            return *db()->get_cl_node_choice(node.node_id);
        });
    }
    cloudwork::UpdatePtr added(const CloudNodeChoice& node) {
        auto update = cloudwork::make_update<cloudwork::NodeAdd>(node);
        // Assigns just the CloudItem part of the resource and leaves its other fields as
        // make_update() set them.
        static_cast<CloudItem&>(update->cl_res) = node.as_CloudItem();
        return update;
    }
    // The node is what the database holds and the item is what the cloud reports now. The handler
    // works on the difference between the two.
    cloudwork::UpdatePtr seen(const CloudNodeChoice& node, CloudItem now) {
        auto update = cloudwork::make_update<cloudwork::NodeUpdate>(node);
        static_cast<CloudItem&>(update->cl_res) = now;
        return update;
    }
};

// Cloud id "cf" is at once removed from one folder and new in another, and both folders have the
// same flags. The handler joins the two updates, moves the existing node and drops the one made
// for the addition.
TEST_F(CloudUpdatesTest, AMoveBetweenFoldersWithEqualFlagsIsOneMove) {
    auto moved_in = new_node(b, nodes_cl_item("cf", "f.txt", false), SyncFlag::SYNCED);
    // The addition comes first in the batch: it is still handled after the removal.
    apply({added(moved_in), cloudwork::node_remove(choice_of(f), "moved")});
    EXPECT_EQ(ops(), std::vector<std::string>{std::to_string(f) + " CloudMove(new_parent_id=" +
                                               std::to_string(b) + ")"});
    EXPECT_FALSE(loop.call([&] { return db()->has_cl_node(moved_in.node_id); }))
        << "the existing node moves instead of a new one being downloaded";
}

TEST_F(CloudUpdatesTest, AMoveIntoAFolderWithOtherFlagsIsADeleteAndAnAdd) {
    // The folders now differ in their flags, so the item cannot simply keep its state. It is
    // deleted at the old place and added at the new one under the node already made for it.
    set_flags(b, SyncFlag::DOWNLOAD);
    auto moved_in = new_node(b, nodes_cl_item("cf", "f.txt", false), SyncFlag::DOWNLOAD);
    apply({cloudwork::node_remove(choice_of(f), "moved"), added(moved_in)});
    const auto issued = ops();
    EXPECT_TRUE(has(issued, b, "CloudAdd(name='f.txt', cl_node_id=" + std::to_string(moved_in.node_id)));
    EXPECT_TRUE(has(issued, f, "CloudDelete(source='CLOUD')"));
    EXPECT_FALSE(has(issued, f, "CloudMove"));
}

TEST_F(CloudUpdatesTest, RenamesAndContentChangesAreToldApart) {
    auto renamed = nodes_cl_item("cg", "g2.txt", false);
    renamed.cl_checksum = "md5:1";
    // One update can lead to two operations: the new name gives a rename and the new checksum a
    // modification.
    apply({seen(choice_of(g), renamed)});
    EXPECT_TRUE(has(ops(), g, "CloudRename"));
    EXPECT_TRUE(has(ops(), g, "CloudModify"));

    // Without a checksum, time (a whole second) or size tells.
    struct Row {
        double mtime;
        std::int64_t size;
        bool modified;
    };
    // Taking 1.0 s and 5 bytes as the recorded values, 1.5 s is half a second off and is ignored,
    // 2.0 s is a full second off and counts, and 6 bytes count even at the same time.
    for (const auto& row : {Row{1.5, 5, false}, Row{2.0, 5, true}, Row{1.0, 6, true}}) {
        auto now = nodes_cl_item("cg", "g.txt", false);
        now.cl_mtime = row.mtime;
        now.cl_size = row.size;
        apply({seen(choice_of(g), now)});
        EXPECT_EQ(has(ops(), g, "CloudModify"), row.modified) << row.mtime << " " << row.size;
        // The name is unchanged in these rows, so a difference in content must not pass for a
        // rename.
        EXPECT_FALSE(has(ops(), g, "CloudRename"));
    }
}

TEST_F(CloudUpdatesTest, ChoicesAndRemovalsOfNodesWithoutLocalWork) {
    // An upload-only choice under a folder with nothing local is committed at once.
    auto folder = new_node(NODES_MAIN, nodes_cl_item("cx", "x", true), SyncFlag::UNSYNCED);
    auto upload_only = new_node(folder.node_id, nodes_cl_item("cy", "y", false), SyncFlag::UPLOAD);
    apply({added(upload_only)});
    EXPECT_TRUE(ops().empty());
    // The pending choice has become the node's flags, and none is left over.
    EXPECT_EQ(choice_of(upload_only.node_id).sync_flags, SyncFlag::UPLOAD);
    EXPECT_FALSE(choice_of(upload_only.node_id).has_choice());

    // A removed node nobody syncs loses its cloud half at once.
    apply({cloudwork::node_remove(choice_of(upload_only.node_id), "gone")});
    EXPECT_FALSE(loop.call([&] { return db()->has_cl_node(upload_only.node_id); }));

    // A refresh of a folder's children has no cloud item to compare, so the folder is told to look
    // at its choices again.
    apply({cloudwork::make_update<cloudwork::ChildrenRefresh>(choice_of(a))});
    EXPECT_EQ(ops(), std::vector<std::string>{std::to_string(a) + " ChoiceChange()"});
}

}  // namespace
}  // namespace orvane::sync::testing
