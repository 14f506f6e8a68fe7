// Transfers end to end: the works run through the changer works of a syncer whose cloud is the
// fake Google Drive, over loopback HTTP, on the virtual clock.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "drive_fixture.h"
#include "sync/engine/update_records.h"

namespace orvane::sync::testing {
namespace {

using api::syncprefsapi::ConflictCase;
using api::syncprefsapi::ConflictResolutionOption;

// Stands for the time of a cloud edit made after the local file was synced. The test that needs
// several cloud versions in a row uses it for the first and gives June and July 2031 to the next
// two, so that each is later than the one before.
constexpr const char* XFER_LATER = "2031-05-01T10:00:00.000Z";
constexpr std::size_t XFER_MIB = 1024 * 1024;

// Both arguments are taken by value, so the coroutine frame holds its own copies across the
// suspension and does not depend on what the caller keeps alive.
async::Task<void> xfer_save_options(std::shared_ptr<DriveSyncer> syncer,
                                    api::syncprefsapi::ConflictResolution options) {
    auto prefs = syncer->get_sync_preferences();
    co_await prefs->save_conflict_resolution_option(options);
}

// The helpers share one pattern: whatever belongs to the syncer is read or changed through
// loop.call or loop.run, while the test thread handles plain files and the fake cloud directly. A
// typical test syncs a file, takes a mark, issues an operation, and then compares three things:
// the local file, the cloud's copy, and the requests made since the mark.
class TransferTest : public DriveTest {
  protected:
    // A local file uploaded through the engine: its synced item.
    SyncedItem synced_file(const std::string& name, const std::string& content) {
        drive_write(at(name), content);
        add(name);
        auto item = synced(name);
        // EXPECT is used because the ASSERT macros need a function returning void. When the sync
        // fails the test therefore goes on with a default SyncedItem, and later failures in it may
        // only follow from this one.
        EXPECT_TRUE(item) << name << " was not synced";
        return item.value_or(SyncedItem{});
    }
    void set_option(ConflictResolutionOption option) {
        api::syncprefsapi::ConflictResolution options;
        // Only the case of both sides edited is given an option. The save runs to its end before
        // this returns, so an operation issued afterwards already finds the preference.
        options[ConflictCase::LOCAL_EDIT_CLOUD_EDIT] = option;
        loop.run(xfer_save_options(syncer, options));
    }
    // The id and key depend on the kind of upload. A new file has no cloud id yet, so its session
    // is kept under the parent folder's id with UL_SESS_ADD_PREFIX plus the name; a changed file
    // uses its own id with UL_SESS_MOD.
    bool has_session(const std::string& cl_id, std::string_view key) {
        return loop.call(
            [&] { return syncer->get_var(LIVE_DB)->get_upload_session(cl_id, key).has_value(); });
    }
    std::string main_cl_id() {
        return loop.call([&] { return db()->get_cl_node(DRIVE_MAIN)->cl_id; });
    }
    // This is the bare digest, comparable with drive_md5. The cl_checksum of a synced item carries
    // the prefix "md5:" in front of the same digest, so the tests add it when they compare that
    // field.
    std::string cloud_md5(const std::string& id) { return cloud_file(id)["md5"]; }
    // A file counts one revision from its creation and one more for each upload of content: one
    // add followed by three edits gives 4.
    std::size_t revisions(const std::string& id) { return cloud_file(id)["revisions"].size(); }
    // Returns the contents of the trashed files, not their names. Directory iteration has no fixed
    // order, so a test expecting more than one entry would have to sort the result first.
    std::vector<std::string> trashed() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(fs_impl->trash()))
            out.push_back(drive_read(e.path()));
        return out;
    }
    // Looks only at the top level of the root, which is where the downloads in these tests put
    // their partial files. A partial file inside a subfolder would go unnoticed.
    std::vector<std::string> partial_files() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(root))
            if (is_dl_sub(e.path().filename().string())) out.push_back(e.path().filename());
        return out;
    }
    // Where a download of the item's current cloud version puts its partial file.
    std::filesystem::path partial_for(const std::string& cl_id) {
        // The name is built from the resource stored in the live database at the moment of the
        // call. After a cloud_write, refresh_resource has to run first, or the path is still that
        // of the previous version. The item must have a stored resource, since the result is used
        // unchecked.
        return loop.call([&] {
            auto res = syncer->get_var(LIVE_DB)->get_resource(cl_id);
            return root / syncer->get_dl_sub_name(res->as_CloudItem(), root.string());
        });
    }
    // The cloud's current resource into the live database, as the change feed would bring it.
    void refresh_resource(const std::string& cl_id) {
        // The lambda captures nothing and receives its values as parameters, because parameters
        // are copied into the coroutine frame while captures stay in the lambda object. It only
        // updates the stored resource; the test issues CloudModify itself when it wants the engine
        // to act.
        loop.run([](std::shared_ptr<DriveSyncer> s, std::string id) -> async::Task<void> {
            auto service = s->get_var(cloudwork::CLOUD);
            auto res = co_await service->get_file(id);
            service->process_resource(*res);
        }(syncer, cl_id));
    }
};

// ---- reading local files ----

TEST(TransferReaderTest, ReadingStopsAsSoonAsTheFileChangesUnderIt) {
    TempFolder tmp;
    const auto path = (tmp.path / "f.bin").string();
    const std::string content = drive_bytes(5000, 1);
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    // Each change leaves a different trace. The rewrite keeps the size, and the link leads to a
    // file with exactly the same bytes, so neither a size check nor a comparison of content would
    // notice all four.
    const std::vector<Change> changes{
        {"rewritten",
         [&] {
             // Same size; a save within the same millisecond would look the same.
             const auto before = std::filesystem::last_write_time(path);
             drive_write(path, drive_bytes(5000, 2));
             std::filesystem::last_write_time(path, before + std::chrono::seconds(2));
         }},
        {"truncated", [&] { drive_write(path, "x"); }},
        {"deleted", [&] { std::filesystem::remove(path); }},
        {"replaced by a link",
         [&] {
             drive_write(path + ".other", content);
             std::filesystem::remove(path);
             std::filesystem::create_symlink(path + ".other", path);
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        // The previous round may have left a symbolic link here, and writing through it would
        // change the link's target and leave the link in place. Removing a path that does not
        // exist is no error, which covers the first round and the one after the deletion.
        std::filesystem::remove(path);
        drive_write(path, content);
        // Taken anew in each round, after the write, so that the reader starts from a description
        // of the file as it is now.
        auto info = fs::impl().get_file_info(path);
        std::vector<std::int64_t> told;
        AwareChunkedReader reader(
            path, *info, [&](std::int64_t n) { told.push_back(n); }, 1000);
        auto cursor = reader.read_chunks(1000, std::nullopt);
        auto first = cursor->next();
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, content.substr(1000, 1000));
        // The start offset first (what a resumed upload already has), then each chunk.
        EXPECT_EQ(told, (std::vector<std::int64_t>{1000, 1000}));
        change.apply();
        // 3000 of the 5000 bytes were still unread before the change, so the cursor had not simply
        // come to its end.
        EXPECT_THROW(cursor->next(), cloud::ReadStopped);
    }
}

TEST(TransferReaderTest, AnUnchangedFileIsReadWholeInChunks) {
    TempFolder tmp;
    const auto path = (tmp.path / "f.bin").string();
    const std::string content = drive_bytes(2500, 3);
    drive_write(path, content);
    // The progress callback may be left empty. With 2500 bytes and chunks of 1000 the cursor
    // yields 1000, 1000 and 500 bytes, then nullopt, which ends the loop.
    AwareChunkedReader reader(path, *fs::impl().get_file_info(path), {}, 1000);
    std::string read;
    std::vector<std::size_t> sizes;
    auto cursor = reader.read_chunks(0, std::nullopt);
    while (auto chunk = cursor->next()) {
        sizes.push_back(chunk->size());
        read += *chunk;
    }
    EXPECT_EQ(read, content);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    // The same reader hands out a second, independent cursor. From offset 2000 the file has 500
    // bytes left, but the limit of 300 ends the reading with 200 bytes still unread.
    auto bounded = reader.read_chunks(2000, 300);
    EXPECT_EQ(bounded->next(), content.substr(2000, 300));
    EXPECT_EQ(bounded->next(), std::nullopt);
}

// ---- adding ----

TEST_F(TransferTest, AnIdenticalCloudFileIsAdoptedWithoutTransfer) {
    const std::string id = cloud_write("/same.txt", "identical bytes");
    drive_write(at("same.txt"), "identical bytes");
    const auto since = mark();
    add("same.txt");

    auto item = synced("same.txt");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->cl_id, id);
    // The content check stored what it compared: the next look at the file takes the shortcut.
    EXPECT_FALSE(item->fs_ino.empty());
    EXPECT_EQ(item->fs_size, 15);
    EXPECT_TRUE(uploads(since).empty());
    EXPECT_TRUE(downloads(since).empty());
    // The single revision is the one made by cloud_write, so the cloud file was not written again
    // even with identical bytes.
    EXPECT_EQ(revisions(id), 1u);
}

TEST_F(TransferTest, ADifferentCloudFileOfTheSameNameIsAConflictNotAnOverwrite) {
    const std::string id = cloud_write("/report.txt", "cloud text", XFER_LATER);
    drive_write(at("report.txt"), "local text, longer");
    const auto since = mark();
    // The work stops at a prompt and cannot finish before the answer, so the operation is only
    // issued here and pass_until waits for the prompt instead.
    op_only(DRIVE_MAIN, LocalAdd{.name = "report.txt"});

    // The prompt belongs to the changer work of the file's own node, not to that of the folder
    // that received the LocalAdd. The node appears only once the two files have been paired by
    // name, so both lookups may find nothing at first.
    ASSERT_TRUE(pass_until([&] {
        auto item = db()->get_fs_node_child_id(DRIVE_MAIN, "report.txt");
        if (!item) return false;
        auto changer = sup()->find_changer_work(*item);
        return changer && !changer->get_prompts<ModifyConflictPrompt>().empty();
    }));
    const auto item = synced("report.txt");
    ASSERT_TRUE(item);
    auto prompts = prompts_of<ModifyConflictPrompt>(item->node_id);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]->f.cause, "cloud");
    // Lets time go by with the prompt open, so that an upload started by some later timer would
    // show up too.
    pass(30);
    EXPECT_TRUE(uploads(since).empty()) << "the cloud was written before the user answered";
    EXPECT_EQ(cloud_md5(id), drive_md5("cloud text"));

    // The prompt is answered on the loop, where the waiting work lives; settle then lets that work
    // carry the answer out.
    loop.call([&] { prompts[0]->choose("KEEP_LOCAL"); });
    settle();
    // Looked up by the original cloud id: the local text became new content of the existing file
    // and not a second file of the same name.
    EXPECT_EQ(cloud_md5(id), drive_md5("local text, longer"));
    EXPECT_EQ(synced("report.txt")->cl_checksum, "md5:" + drive_md5("local text, longer"));
}

TEST_F(TransferTest, ANewFileIsUploadedAndRecorded) {
    const auto item = synced_file("new.txt", "fresh content");
    EXPECT_EQ(item.sync_flags, SyncFlag::SYNCED);
    EXPECT_EQ(cloud_md5(item.cl_id), drive_md5("fresh content"));
    EXPECT_EQ(cloud_file(item.cl_id)["path"], "/new.txt");
    const auto info = fs::impl().get_file_info(at("new.txt").string());
    EXPECT_EQ(item.fs_ino, info->node_id);
    EXPECT_EQ(item.cl_checksum, "md5:" + drive_md5("fresh content"));
    // Nothing is left behind for a later run to resume.
    EXPECT_FALSE(has_session(main_cl_id(), std::string(UL_SESS_ADD_PREFIX) + "new.txt"));
}

TEST_F(TransferTest, DefaultTemporaryNamesWaitTenSecondsMore) {
    const auto since = mark();
    drive_write(at("Untitled Document"), "draft");
    drive_write(at("Untitled Document 2"), "renamed draft");
    op_only(DRIVE_MAIN, LocalAdd{.name = "Untitled Document"});
    op_only(DRIVE_MAIN, LocalAdd{.name = "Untitled Document 2"});
    // One loop run: between two calls from this thread an idle loop would let the virtual clock
    // jump to the uploads' own timers.
    const bool early = loop.run(
        [](std::function<void()> rename, std::function<bool()> any_upload) -> Task<bool> {
            co_await async::sleep(5.0);
            // The user names the second one meanwhile.
            rename();
            // The check falls at 5.0 + 5.9 = 10.9 s after the start, just short of the 11 s at
            // which the upload may begin. The rename at 5 s falls well inside the wait.
            co_await async::sleep(5.9);
            co_return any_upload();
        }([&] { std::filesystem::rename(at("Untitled Document 2"), at("Plans.txt")); },
          [&] { return !uploads(since).empty(); }));
    EXPECT_FALSE(early) << "uploaded before 11 s";
    settle();
    EXPECT_TRUE(synced("Untitled Document"));
    EXPECT_FALSE(synced("Untitled Document 2"));
    // By the end of its wait the second name no longer exists, so it sends nothing. No operation
    // is issued for Plans.txt either, which leaves only the two requests of the first file.
    EXPECT_EQ(uploads(since).size(), 2u) << "one session and one upload, for the first name only";
}

TEST_F(TransferTest, SymbolicLinksAreNeverUploaded) {
    // No operation is issued for the target itself. An upload seen later could therefore only come
    // from one of the links.
    drive_write(at("target.txt"), "t");
    std::filesystem::create_symlink(at("target.txt"), at("link1"));
    std::filesystem::create_symlink(at("target.txt"), at("link2"));
    const auto since = mark();
    op_only(DRIVE_MAIN, LocalAdd{.name = "link1"});
    // The prompt is raised on the folder's changer work, because a link never gets a synced item
    // of its own to carry it.
    ASSERT_TRUE(pass_until([&] {
        auto main = sup()->find_changer_work(DRIVE_MAIN);
        return main && !main->get_prompts<SymlinkNotSupportedInfoPrompt>().empty();
    }));
    loop.call([&] {
        sup()
            ->find_changer_work(DRIVE_MAIN)
            ->get_prompts<SymlinkNotSupportedInfoPrompt>()[0]
            ->choose("DISMISS_AND_DONT_SHOW_AGAIN");
    });
    settle();
    EXPECT_FALSE(loop.call([&] { return system->show_symlink_prompts(); }));
    // Without prompts from now on, and still never uploaded.
    add("link2");
    EXPECT_FALSE(synced("link1"));
    EXPECT_FALSE(synced("link2"));
    EXPECT_TRUE(uploads(since).empty());
}

// ---- local edits ----

TEST_F(TransferTest, LocalEditsAreUploadedEvenSameSizeWithinOneSecond) {
    auto item = synced_file("notes.txt", "version 1");
    // The modification time recorded at the first sync is the base for the offsets below, which
    // keeps every edit less than a second away from it.
    const double t0 = item.fs_mtime;
    struct Edit {
        std::string content;
        double mtime_offset;
    };
    // Same size each time, within one second of the last sync.
    for (const Edit& edit :
         {Edit{"version 2", 0.3}, Edit{"version 3", 0.6}, Edit{"VERSION 4", 0.9}}) {
        SCOPED_TRACE(edit.content);
        drive_write(at("notes.txt"), edit.content);
        // Set after the write, since writing moves the modification time to the present. All
        // contents are 9 bytes long, so only the fraction of a second and the bytes themselves
        // tell the edits apart.
        fs::impl().set_mtime(at("notes.txt").string(), t0 + edit.mtime_offset);
        op_and_settle(item.node_id, LocalModify{});
        EXPECT_EQ(cloud_md5(item.cl_id), drive_md5(edit.content));
        EXPECT_EQ(synced("notes.txt")->cl_checksum, "md5:" + drive_md5(edit.content));
    }
    // An event without an edit sends nothing.
    const auto since = mark();
    op_and_settle(item.node_id, LocalModify{});
    EXPECT_TRUE(uploads(since).empty());
    // The first upload and the three edits make 4; the event without an edit added none.
    EXPECT_EQ(revisions(item.cl_id), 4u);
}

TEST_F(TransferTest, AnInterruptedUploadResumesItsSessionUnlessTheFileChanged) {
    const auto item = synced_file("big.bin", drive_bytes(3 * XFER_MIB, 1));
    const std::string v2 = drive_bytes(3 * XFER_MIB, 2);
    drive_write(at("big.bin"), v2);

    // The fake cloud breaks the upload off after 2 of the 3 MiB. The operation still settles,
    // leaving the session stored and the cloud file at its first version.
    drive_script().kill_upload_after = 2 * XFER_MIB;
    op_and_settle(item.node_id, LocalModify{});
    ASSERT_TRUE(has_session(item.cl_id, UL_SESS_MOD)) << "the session was not kept";
    EXPECT_EQ(cloud_md5(item.cl_id), drive_md5(drive_bytes(3 * XFER_MIB, 1)));

    // The restart: the same file goes on in the same session from where the cloud stands.
    drive_script().kill_upload_after.reset();
    auto since = mark();
    op_and_settle(item.node_id, LocalModify{});
    EXPECT_EQ(cloud_md5(item.cl_id), drive_md5(v2));
    auto sent = uploads(since);
    // Resuming takes two requests: one without a position, asking how much the cloud has, and one
    // with the remaining bytes.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Content-Range"), "bytes */*");
    const std::string resumed = sent[1].header("Content-Range");
    // The dash matters: "bytes 0-" matches only a range that starts at exactly 0, which would mean
    // the whole file was sent again.
    EXPECT_TRUE(resumed.starts_with("bytes ") && !resumed.starts_with("bytes 0-"))
        << "not resumed: " << resumed;
    EXPECT_LT(sent[1].body_size, 3 * XFER_MIB);
    EXPECT_FALSE(has_session(item.cl_id, UL_SESS_MOD));

    // Interrupted again, then changed before the restart: a new session from the start.
    drive_write(at("big.bin"), drive_bytes(3 * XFER_MIB, 3));
    drive_script().kill_upload_after = 2 * XFER_MIB;
    op_and_settle(item.node_id, LocalModify{});
    drive_script().kill_upload_after.reset();
    // Ten bytes longer than the interrupted version, so the stored session no longer fits the file
    // in size or in content.
    const std::string v4 = drive_bytes(3 * XFER_MIB + 10, 4);
    drive_write(at("big.bin"), v4);
    since = mark();
    op_and_settle(item.node_id, LocalModify{});
    EXPECT_EQ(cloud_md5(item.cl_id), drive_md5(v4));
    sent = uploads(since);
    ASSERT_EQ(sent.size(), 2u);
    // PATCH starts a session that updates the existing file, so the cloud id stays the same. The
    // content follows in one request of 3145738 bytes, which needs no Content-Range because it is
    // complete.
    EXPECT_EQ(sent[0].method, "PATCH") << "no new session was started";
    EXPECT_NE(sent[0].query.find("uploadType=resumable"), std::string::npos);
    EXPECT_EQ(sent[1].header("Content-Range"), "") << "the new session did not start at 0";
    EXPECT_EQ(sent[1].body_size, v4.size());
}

// ---- cloud edits ----

TEST_F(TransferTest, ACloudEditReplacesTheLocalFileAtOnce) {
    const auto item = synced_file("doc.txt", "old local content");
    // Opened before the download on purpose: a descriptor stays bound to the file it was opened
    // on, even after another file takes over the name.
    const int old_fd = ::open(at("doc.txt").c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    const std::string fresh = drive_bytes(2 * XFER_MIB, 5);
    cloud_write("/doc.txt", fresh, XFER_LATER);
    refresh_resource(item.cl_id);

    op_and_settle(item.node_id, CloudModify{});
    EXPECT_EQ(drive_read(at("doc.txt")), fresh);
    // The old file was replaced by a rename, never written in place: a reader that had it open
    // still reads the old version whole.
    std::string old(64, '\0');
    const auto n = ::pread(old_fd, old.data(), old.size(), 0);
    ::close(old_fd);
    // The old text is 17 bytes long and the buffer holds 64. Had the file been overwritten in
    // place, the read would have returned bytes of the new version instead.
    EXPECT_EQ(old.substr(0, static_cast<std::size_t>(n)), "old local content");
    EXPECT_TRUE(partial_files().empty());
    const auto after = synced("doc.txt");
    EXPECT_EQ(after->cl_checksum, "md5:" + drive_md5(fresh));
    EXPECT_EQ(after->fs_size, static_cast<std::int64_t>(fresh.size()));
    // The rename brings in a file with another inode, so the record has to be updated along with
    // the checksum and size.
    EXPECT_EQ(after->fs_ino, fs::impl().get_file_info(at("doc.txt").string())->node_id);
}

TEST_F(TransferTest, AnInterruptedDownloadResumesWithRangeAndIsVerified) {
    const auto item = synced_file("video.bin", "small");
    const std::string fresh = drive_bytes(3 * XFER_MIB, 6);
    cloud_write("/video.bin", fresh, XFER_LATER);
    refresh_resource(item.cl_id);
    // Only the first request for the content is cut, after 1200000 of 3145728 bytes. The condition
    // on the query keeps metadata requests, which use the same path, from using up the fault.
    cloud.add_fault({{"method", "GET"},
                     {"path", "/drive/v3/files/" + item.cl_id},
                     {"query_contains", "alt=media"},
                     {"nth", 1},
                     {"close_after_bytes", 1200000}});
    const auto since = mark();
    op_and_settle(item.node_id, CloudModify{});

    EXPECT_EQ(drive_md5(drive_read(at("video.bin"))), drive_md5(fresh));
    auto got = downloads(since);
    // A single operation made both requests, so the download was continued within the same work
    // and needed no new event.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("Range"), "");
    const std::string range = got[1].header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    // The six characters of "bytes=" are skipped, and stoll stops at the dash behind the start
    // position.
    const auto start = std::stoll(range.substr(6));
    EXPECT_GT(start, 0);
    // The start may lie below the point of the cut, since received bytes need not all have reached
    // the partial file, but never beyond it: that would leave a gap.
    EXPECT_LE(start, 1200000);
    EXPECT_TRUE(partial_files().empty());
}

TEST_F(TransferTest, LeftoverPartialFilesAreResumedOnlyForTheirOwnVersion) {
    const auto item = synced_file("data.bin", "v1");
    const std::string v2 = drive_bytes(XFER_MIB, 7);
    cloud_write("/data.bin", v2, XFER_LATER);
    refresh_resource(item.cl_id);
    // A restart left half of v2 behind.
    const auto partial_v2 = partial_for(item.cl_id);
    drive_write(partial_v2, v2.substr(0, v2.size() / 2));

    // Meanwhile the cloud moved on to v3: the half of v2 is not continued with v3's bytes.
    const std::string v3 = drive_bytes(XFER_MIB, 8);
    cloud_write("/data.bin", v3, "2031-06-01T10:00:00.000Z");
    refresh_resource(item.cl_id);
    auto since = mark();
    op_and_settle(item.node_id, CloudModify{});
    EXPECT_EQ(drive_read(at("data.bin")), v3);
    auto got = downloads(since);
    ASSERT_EQ(got.size(), 1u);
    // Without a Range the download began at the first byte, so no half of v2 could end up in front
    // of bytes of v3.
    EXPECT_EQ(got[0].header("Range"), "");

    // A partial that already holds the whole verified version needs no transfer at all.
    const std::string v4 = drive_bytes(XFER_MIB, 9);
    cloud_write("/data.bin", v4, "2031-07-01T10:00:00.000Z");
    refresh_resource(item.cl_id);
    // Called after the refresh, so the complete file lies where the download of v4 will look for
    // its own partial.
    drive_write(partial_for(item.cl_id), v4);
    since = mark();
    op_and_settle(item.node_id, CloudModify{});
    EXPECT_EQ(drive_read(at("data.bin")), v4);
    EXPECT_TRUE(downloads(since).empty());
}

// ---- both edited ----

struct XferConflictCase {
    const char* name;
    ConflictResolutionOption option;
    // The expected outcome, kept beside the option so that one test body can check both
    // directions.
    bool local_wins;
};

class TransferConflictTest : public TransferTest,
                             public ::testing::WithParamInterface<XferConflictCase> {};

TEST_P(TransferConflictTest, BothSidesEditedFollowsThePreference) {
    const auto& c = GetParam();
    // The preference has to be in place before the conflict arises, as the test expects it to be
    // resolved without a prompt.
    set_option(c.option);
    const auto item = synced_file("plan.txt", "base");
    drive_write(at("plan.txt"), "local edit");
    cloud_write("/plan.txt", "cloud edit!", XFER_LATER);
    refresh_resource(item.cl_id);
    // Subscribed before the operation is issued, so that the record of the conflict cannot be
    // published unheard.
    auto conflicts = loop.call([&] { return syncer->hub().subscribe<SyncedItemConflicted>(); });
    const auto since = mark();
    // The cloud's change arrives while the local edit is not uploaded yet.
    op_and_settle(item.node_id, CloudModify{});

    EXPECT_TRUE(prompts_of<ModifyConflictPrompt>(item.node_id).empty());
    const std::string winner = c.local_wins ? "local edit" : "cloud edit!";
    EXPECT_EQ(drive_read(at("plan.txt")), winner);
    EXPECT_EQ(cloud_md5(item.cl_id), drive_md5(winner));
    // Together with the next line this demands a transfer in one direction only: for KeepLocal an
    // upload and no download, for KeepCloud a download and no upload.
    EXPECT_EQ(c.local_wins, !uploads(since).empty());
    EXPECT_EQ(c.local_wins, downloads(since).empty());
    // The losing local version is in the trash, not gone.
    EXPECT_EQ(trashed(),
              c.local_wins ? std::vector<std::string>{} : std::vector<std::string>{"local edit"});
    auto records = loop.run(drain(&conflicts));
    ASSERT_EQ(records.size(), 1u);
    // The cast relies on the queue having been subscribed for this one record type.
    const auto& record = static_cast<const SyncedItemConflicted&>(*records[0]);
    EXPECT_EQ(record.resolution_mode, "AUTOMATIC");
    EXPECT_EQ(record.cause, "cloud");
}

// The last argument turns each case's name into the test's suffix. GoogleTest accepts only
// letters, digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(
    Options, TransferConflictTest,
    ::testing::Values(XferConflictCase{"KeepLocal", ConflictResolutionOption::KEEP_LOCAL, true},
                      XferConflictCase{"KeepCloud", ConflictResolutionOption::KEEP_CLOUD, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, AlwaysAskRaisesOnePromptAndTransfersNothingBeforeTheAnswer) {
    set_option(ConflictResolutionOption::ALWAYS_ASK);
    const auto item = synced_file("plan.txt", "base");
    drive_write(at("plan.txt"), "local edit");
    cloud_write("/plan.txt", "cloud edit!", XFER_LATER);
    refresh_resource(item.cl_id);
    const auto since = mark();
    // Both sides report their change, the local one twice.
    op_only(item.node_id, CloudModify{});
    // The cloud's change was issued first, which is why the prompt checked below names "cloud" as
    // its cause. The two local reports must join the open conflict and not raise prompts of their
    // own.
    op_only(item.node_id, LocalModify{});
    op_only(item.node_id, LocalModify{});
    ASSERT_TRUE(pass_until([&] {
        auto changer = sup()->find_changer_work(item.node_id);
        return changer && !changer->get_prompts<ModifyConflictPrompt>().empty();
    }));
    pass(30);
    auto prompts = prompts_of<ModifyConflictPrompt>(item.node_id);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]->f.cause, "cloud");
    EXPECT_TRUE(uploads(since).empty());
    EXPECT_TRUE(downloads(since).empty());
    // The waiting work gave its file slot back.
    EXPECT_EQ(loop.call([&] { return sup()->file_access().value(); }),
              Supervisor::file_access_limit);

    loop.call([&] { prompts[0]->choose("KEEP_CLOUD"); });
    settle();
    EXPECT_EQ(drive_read(at("plan.txt")), "cloud edit!");
    EXPECT_EQ(cloud_md5(item.cl_id), drive_md5("cloud edit!"));
    // The local reports issued before the answer lead to no upload afterwards either, although the
    // file on disk has changed: its content is now the cloud's.
    EXPECT_TRUE(uploads(since).empty());
    EXPECT_EQ(trashed(), std::vector<std::string>{"local edit"});
}

}  // namespace
}  // namespace orvane::sync::testing
