// The Drive variants of the works, run through the changer works of a syncer whose cloud is the
// fake Google Drive (loopback HTTP, virtual clock): MD5-checked downloads, Google documents as
// exports or link files, link files copied locally, head-revision conflicts, upload recovery.
#include "gd/gd_works.h"

#include <algorithm>
#include <filesystem>

#include "drive_fixture.h"
#include "gd/gd_link.h"
#include "sync/engine/update_records.h"

namespace orvane::sync::testing {
namespace {

using api::syncprefsapi::ConflictCase;
using api::syncprefsapi::ConflictResolutionOption;
using api::syncprefsapi::ExportOption;

// The instant at which the documents made by native() were last changed in the cloud. Each local
// or later cloud edit in the tests is placed relative to it.
constexpr const char* GDW_T0 = "2030-01-01T00:00:00.000Z";
constexpr const char* GDW_T2 = "2030-01-01T00:03:20.000Z";  // T0 + 200 s
// GDW_T0 in Unix seconds. Times go into the fake cloud as text and are read back as doubles, so
// the two constants must be changed together; GDW_T2 reads back as 1893456000 + 200 = 1893456200.
constexpr double GDW_T0_UNIX = 1893456000.0;
constexpr std::size_t GDW_MIB = 1024 * 1024;
constexpr const char* GDW_DOCX =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// Written as a coroutine with by-value parameters: they are copied into its frame, so the syncer
// stays alive while the save is suspended.
async::Task<void> gdw_save_conflict_option(std::shared_ptr<DriveSyncer> syncer, ConflictCase c,
                                           ConflictResolutionOption option) {
    auto prefs = syncer->get_sync_preferences();
    api::syncprefsapi::ConflictResolution options;
    options[c] = option;
    co_await prefs->save_conflict_resolution_option(options);
}

// Goes through the preferences, as a user's change does, whereas set_export() writes the option
// straight into the database. Use this one when documents are already synced and have to react.
async::Task<void> gdw_save_export_option(std::shared_ptr<DriveSyncer> syncer, ExportOption option) {
    auto prefs = syncer->get_sync_preferences();
    co_await prefs->save_export_option(option);
}

// The syncer of the Drive fixture with the Drive works registered, as GDSyncer has them.
class GDWorksTest : public DriveTest {
  protected:
    // templates() is reached through the class and not through a syncer, so the registration
    // belongs to the type. It has to be made before a test body issues its first operation.
    void SetUp() override {
        DriveTest::SetUp();
        loop.call([] { gd::register_gd_works(DriveSyncer::templates()); });
    }

    // Meant for the time before the first download: it stores the text form of the option and
    // involves no preference work.
    void set_export(ExportOption option) {
        loop.call([&] { db()->set_export_option(to_text(option)); });
    }
    void set_conflict(ConflictCase c, ConflictResolutionOption option) {
        loop.run(gdw_save_conflict_option(syncer, c, option));
    }
    // The cloud's current resource into the databases, as the change feed would bring it; its
    // node in the main folder.
    std::int64_t arrive(const std::string& cl_id) {
        // The lambda captures nothing and gets the syncer and the id as parameters, which live in
        // the coroutine's frame across the wait for get_file().
        loop.run([](std::shared_ptr<DriveSyncer> s, std::string id) -> async::Task<void> {
            auto service = s->get_var(cloudwork::CLOUD);
            auto res = co_await service->get_file(id);
            // A file the cloud does not know changes nothing in the databases. If no node existed
            // before either, at(0) below throws instead of handing back a made-up id.
            if (res) service->process_resource(*res);
        }(syncer, cl_id));
        return loop.call([&] { return db()->get_cl_node_choices(cl_id).at(0).node_id; });
    }
    // A cloud item downloaded into the main folder through its changer work.
    std::int64_t download(const std::string& cl_id, const std::string& name) {
        // The resource has to be in the databases first, because CloudAdd carries just a name and
        // a node id. The id is returned so that a test can address later operations to the item
        // itself; the name is the cloud's, and the local one may gain an extension, as when "Plan"
        // becomes "Plan.gddoc".
        const auto id = arrive(cl_id);
        op_and_settle(DRIVE_MAIN, CloudAdd{.name = name, .cl_node_id = id});
        return id;
    }
    std::string native(const std::string& path, const std::string& content,
                       const std::string& mime = "application/vnd.google-apps.document") {
        // The modification time is fixed at T0, which is what lets tests predict the head
        // revision's time. The result is the cloud id, converted from JSON to a string on return.
        return op({{"op", "native"},
                   {"path", path},
                   {"content", content},
                   {"mime_type", mime},
                   {"modified_time", GDW_T0}})["id"];
    }
    // Empty when no revision time is recorded for the document, so a test can tell "never
    // recorded" from a wrong time.
    std::optional<double> rev_mtime(const std::string& cl_id) {
        return loop.call(
            [&] { return gd::last_synced_rev_mtime(*syncer->get_var(LIVE_DB), cl_id); });
    }
    // Read from the resource stored in the live database, not from the cloud. The document must
    // have arrived before this is called.
    std::string web_link(const std::string& cl_id) {
        return loop.call([&] {
            return syncer->get_var(LIVE_DB)
                ->get_full_resource(cl_id)
                ->props.at("webViewLink")
                .get<std::string>();
        });
    }
    // Lists files, folders and leftovers alike, so comparing the result with a one-name list also
    // proves that no partial download or second copy remains. Sorting is needed because directory
    // iteration has no defined order.
    std::vector<std::string> local_names(const std::filesystem::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Returns the contents of the trashed files rather than their names, which shows which version
    // was given up. The order is that of the directory iteration, so a test with more than one
    // trashed file would have to sort first.
    std::vector<std::string> trashed() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(fs_impl->trash()))
            out.push_back(drive_read(e.path()));
        return out;
    }
    // For pass_until's conditions, which run on the loop.
    bool synced_in_main(const std::string& name) {
        // Asks the database and not the disk: a file can be in place before its record is.
        return db()->get_fs_node_child_id(DRIVE_MAIN, name).has_value();
    }
    // Waits for a prompt of type P on the changer of node_id, which is the node the operation was
    // given to. On a timeout the expectation fails but the function still returns, with null, so
    // callers assert on the result before using it.
    template <class P>
    std::shared_ptr<P> wait_prompt_of(std::int64_t node_id) {
        std::shared_ptr<P> found;
        EXPECT_TRUE(pass_until([&] {
            auto changer = sup()->find_changer_work(node_id);
            // A changer that does not exist yet means "not ready", not failure; the condition is
            // simply tried again.
            if (!changer) return false;
            auto prompts = changer->get_prompts<P>();
            if (!prompts.empty()) found = prompts.front();
            return found != nullptr;
        }));
        return found;
    }
};

// ---- MD5 ----

TEST_F(GDWorksTest, ADownloadCutShortIsResumedWhereItStopped) {
    const std::string content = drive_bytes(3 * GDW_MIB, 1);
    const std::string id = cloud_write("/video.bin", content, GDW_T0);
    // The connection closes after 1,200,000 of the 3,145,728 bytes, and just for the first content
    // request. The second request is answered normally, so the download can finish.
    cloud.add_fault({{"method", "GET"},
                     {"path", "/drive/v3/files/" + id},
                     {"query_contains", "alt=media"},
                     {"nth", 1},
                     {"close_after_bytes", 1200000}});
    const auto since = mark();
    download(id, "video.bin");
    ASSERT_TRUE(pass_until([&] { return synced_in_main("video.bin"); }, 120));

    EXPECT_EQ(drive_md5(drive_read(at("video.bin"))), drive_md5(content));
    auto got = downloads(since);
    ASSERT_EQ(got.size(), 2u);
    // The first attempt asks for the whole file and so sends no range.
    EXPECT_EQ(got[0].header("Range"), "");
    // Resumed: the bytes already held were checked against the file's MD5 as they were read.
    const std::string range = got[1].header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    // Six characters are skipped for "bytes=", and stoll stops at the dash: "bytes=1200000-" gives
    // 1200000. A restart from the beginning would give 0. The exact offset is left open, since it
    // depends on how much had been kept when the connection closed.
    EXPECT_GT(std::stoll(range.substr(6)), 0);
}

// The first answer carries a success status and ten wrong bytes, so the status cannot reveal the
// problem. The work has to reject the content and fetch the file again, which makes two downloads.
TEST_F(GDWorksTest, BytesThatAreNotTheFilesAreCaughtByItsMD5) {
    const std::string content = drive_bytes(GDW_MIB, 2);
    const std::string id = cloud_write("/data.bin", content, GDW_T0);
    cloud.add_fault({{"method", "GET"},
                     {"path", "/drive/v3/files/" + id},
                     {"query_contains", "alt=media"},
                     {"nth", 1},
                     {"status", 200},
                     {"body", "corrupted!"}});
    const auto since = mark();
    download(id, "data.bin");
    ASSERT_TRUE(pass_until([&] { return synced_in_main("data.bin"); }, 120));

    EXPECT_EQ(drive_read(at("data.bin")), content);
    EXPECT_EQ(downloads(since).size(), 2u);
    // The stored checksum has the form "md5:" followed by the digest. It must be that of the good
    // content, or a later comparison with the cloud would see a difference.
    EXPECT_EQ(synced("data.bin")->cl_checksum, "md5:" + drive_md5(content));
}

// ---- Google documents ----

struct GDWExportCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and free of
    // spaces and punctuation.
    const char* name;
    ExportOption option;
    // The file name expected on disk: the cloud name "Plan" plus the extension that the option
    // brings.
    const char* local_name;
    const char* mime;  // of the export; empty for a link file
};

// Adds the parameter to the plain fixture in a class of its own, so the TEST_F tests can go on
// using GDWorksTest without one.
class GDWorksExportTest : public GDWorksTest,
                          public ::testing::WithParamInterface<GDWExportCase> {};

// The option is stored before the download, since the choice between link file and export is made
// when the document arrives. The same document then yields "Plan.gddoc", "Plan.docx" or
// "Plan.odt".
TEST_P(GDWorksExportTest, AGoogleDocumentArrivesAsTheExportOptionSays) {
    const auto& c = GetParam();
    set_export(c.option);
    const std::string id = native("/Plan", "the plan");
    download(id, "Plan");

    EXPECT_EQ(local_names(root), std::vector<std::string>{c.local_name});
    const std::string content = drive_read(at(c.local_name));
    // Converted to a string so that the text is compared and not the address of the literal.
    if (std::string(c.mime).empty()) {
        // Exactly this layout: other programs read these files.
        EXPECT_EQ(content, "{\"url\": \"" + web_link(id) + "\", \"file_id\": \"" + id +
                               "\", \"account_email\": \"ann@example.com\"}");
    } else {
        // The fake names the document and the requested MIME type in the first line of an export,
        // so this equality proves which format was asked for as well as what it contained.
        EXPECT_EQ(content, std::string("fakecloud export of Plan as ") + c.mime + "\nthe plan");
    }
    // The record is looked up by the local name with its extension, although the document in the
    // cloud is called just "Plan".
    const auto item = synced(c.local_name);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->cl_id, id);
    // The head revision seen at this sync is remembered for later conflict tests.
    EXPECT_EQ(rev_mtime(id), GDW_T0_UNIX);
}

INSTANTIATE_TEST_SUITE_P(
    Options, GDWorksExportTest,
    ::testing::Values(GDWExportCase{"Link", ExportOption::LINK, "Plan.gddoc", ""},
                      GDWExportCase{"Office", ExportOption::MS_OFFICE, "Plan.docx", GDW_DOCX},
                      GDWExportCase{"OpenDocument", ExportOption::OPEN_DOCUMENT, "Plan.odt",
                                    "application/vnd.oasis.opendocument.text"}),
    [](const auto& info) { return std::string(info.param.name); });

// Switches the option after the document has been synced as "Budget.ods". The refresh must replace
// that file with "Budget.xlsx", keep the same cloud document behind it and discard the old export
// recoverably.
TEST_F(GDWorksTest, ChangingTheExportOptionReExportsUnderTheNewExtension) {
    set_export(ExportOption::OPEN_DOCUMENT);
    const std::string id = native("/Budget", "1,2,3", "application/vnd.google-apps.spreadsheet");
    download(id, "Budget");
    ASSERT_EQ(local_names(root), std::vector<std::string>{"Budget.ods"});

    loop.run(gdw_save_export_option(syncer, ExportOption::MS_OFFICE));
    // The saved option is applied to existing documents by a refresh of their folder, requested
    // here explicitly.
    op_and_settle(DRIVE_MAIN, CloudRefresh{});
    ASSERT_TRUE(pass_until([&] { return std::filesystem::exists(at("Budget.xlsx")); }));
    // The new file may appear before the old one is dealt with. Settling first keeps the checks on
    // names and trash from running in between.
    settle();

    EXPECT_EQ(local_names(root), std::vector<std::string>{"Budget.xlsx"});
    EXPECT_EQ(drive_read(at("Budget.xlsx")),
              "fakecloud export of Budget as "
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\n1,2,3");
    // The old export is in the trash, not gone.
    ASSERT_EQ(trashed().size(), 1u);
    EXPECT_TRUE(trashed()[0].starts_with("fakecloud export of Budget as application/x-vnd.oasis"));
    EXPECT_EQ(synced("Budget.xlsx")->cl_id, id);
}

// No export option is set here, and the document arrives as a link file. Its text holds no
// document content, so an edit in the cloud leaves the bytes alone and just the time follows.
TEST_F(GDWorksTest, ACloudEditOfALinkedDocumentOnlyMovesTheLinkFilesTime) {
    const std::string id = native("/Notes", "v1");
    const auto node = download(id, "Notes");
    const std::string before = drive_read(at("Notes.gddoc"));
    // The edit reaches the databases through arrive(), and CloudModify then acts on what is stored
    // there. The mark comes after both, so the requests examined are those of the modification.
    op({{"op", "write"}, {"path", "/Notes"}, {"content", "v2"}, {"modified_time", GDW_T2}});
    arrive(id);
    const auto since = mark();
    op_and_settle(node, CloudModify{});

    EXPECT_EQ(drive_read(at("Notes.gddoc")), before);
    EXPECT_DOUBLE_EQ(fs::impl().get_file_info(at("Notes.gddoc").string())->mtime(),
                     GDW_T0_UNIX + 200);
    // An export request would mean that content was fetched although a link file has no use for
    // it.
    EXPECT_TRUE(requests("GET", "/export", since).empty());
    EXPECT_DOUBLE_EQ(synced("Notes.gddoc")->cl_mtime, GDW_T0_UNIX + 200);
}

// Two operations meet over one document: CloudAdd knows it as "Report", LocalAdd as "Report.docx".
// The result has to be a single record under the local name with the document's id.
TEST_F(GDWorksTest, AnExportAlreadyThereIsTakenAsTheDocument) {
    set_export(ExportOption::MS_OFFICE);
    const std::string id = native("/Report", "cloud text");
    drive_write(at("Report.docx"), "local copy");
    // Saved after the document's last cloud edit: no conflict to settle.
    fs::impl().set_mtime(at("Report.docx").string(), GDW_T0_UNIX + 100);
    const auto node = arrive(id);
    // The download gives way to the local file, which the folder's refresh then pairs.
    op_and_settle(DRIVE_MAIN, CloudAdd{.name = "Report", .cl_node_id = node});
    op_and_settle(DRIVE_MAIN, LocalAdd{.name = "Report.docx"});

    const auto item = synced("Report.docx");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->cl_id, id);
    // A renamed conflict copy or a second export would show up as an extra name.
    EXPECT_EQ(local_names(root), std::vector<std::string>{"Report.docx"});
}

// ---- link files made locally ----

TEST_F(GDWorksTest, ACopiedLinkFileBecomesACopyOfItsDocument) {
    const std::string id = native("/Plan", "the plan");
    download(id, "Plan");
    std::filesystem::create_directory(at("sub"));
    // The folder has to be synced first, because the LocalAdd below is addressed to its node.
    add("sub");
    const auto sub = synced("sub");
    ASSERT_TRUE(sub);
    // Copied behind the engine's back and byte for byte, so at this moment both link files hold
    // the id of the original document.
    std::filesystem::copy_file(at("Plan.gddoc"), at("sub/Plan.gddoc"));
    op_and_settle(sub->node_id, LocalAdd{.name = "Plan.gddoc"});

    // The return type is written out because the branches return different types, an empty
    // optional and a string. A file that was not synced then fails the assertion instead of
    // dereferencing nothing.
    const auto copy_id = loop.call([&]() -> std::optional<std::string> {
        auto child = db()->get_fs_node_child_id(sub->node_id, "Plan.gddoc");
        if (!child) return std::nullopt;
        return db()->get_synced_item(*child)->cl_id;
    });
    ASSERT_TRUE(copy_id);
    EXPECT_NE(*copy_id, id);
    const auto copy = cloud_file(*copy_id);
    // The new document keeps the name of the original, without the link file's extension.
    EXPECT_EQ(copy["name"], "Plan");
    EXPECT_EQ(copy["mimeType"], "application/vnd.google-apps.document");
    // The local file now points at the copy; the original is untouched.
    const auto link = gd::get_info(at("sub/Plan.gddoc").string());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->file_id, *copy_id);
    EXPECT_EQ(link->account_email, "ann@example.com");
    EXPECT_EQ(gd::get_info(at("Plan.gddoc").string())->file_id, id);
    EXPECT_TRUE(rev_mtime(*copy_id).has_value());
}

// The file refers to a document the fake cloud does not have, so there is nothing to copy and the
// user is asked. Cancelling removes the useless link file.
TEST_F(GDWorksTest, ALinkToAVanishedDocumentAsksAndCancelDeletesTheFile) {
    drive_write(at("Gone.gddoc"),
                R"({"url": "https://docs.google.com/document/d/nope", "file_id": "nope", )"
                R"("account_email": "ann@example.com"})");
    // Issued without settling, since the operation stays open until the prompt is answered. The
    // prompt is on the parent folder's changer because the file has no node of its own yet.
    op_only(DRIVE_MAIN, LocalAdd{.name = "Gone.gddoc"});
    auto prompt = wait_prompt_of<FailedAddingGoogleFilePrompt>(DRIVE_MAIN);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->f.reason,
              "The original file has been permanently deleted or unshared from you.");
    loop.call([&] { prompt->choose("CANCEL"); });
    settle();
    EXPECT_FALSE(std::filesystem::exists(at("Gone.gddoc")));
    EXPECT_FALSE(synced("Gone.gddoc"));
}

// The extension marks the file as a link, but its text cannot be parsed. It must neither be
// uploaded as ordinary content nor lead to a copy request.
TEST_F(GDWorksTest, AnUnreadableLinkFileIsNeverUploaded) {
    drive_write(at("Broken.gdsheet"), "not json");
    const auto since = mark();
    add("Broken.gdsheet");
    EXPECT_FALSE(synced("Broken.gdsheet"));
    EXPECT_TRUE(uploads(since).empty());
    EXPECT_TRUE(requests("POST", "/copy", since).empty());
}

// ---- head revisions ----

struct GDWConflictCase {
    const char* name;
    // Whether the document gets a second cloud revision between the last sync and the upload.
    bool cloud_edited;
    ConflictResolutionOption option;
    // True when the edited file is expected to be uploaded, false when the cloud's version is
    // expected to replace it.
    bool local_wins;
};

class GDWorksConflictTest : public GDWorksTest,
                            public ::testing::WithParamInterface<GDWConflictCase> {};

// The revision time recorded at the last sync is T0. A head revision still at T0 means that nobody
// else edited the document and the upload goes ahead; one at T0 + 200 s is a conflict, which the
// stored preference settles without a prompt.
TEST_P(GDWorksConflictTest, AnEditedExportMeetsTheDocumentsHeadRevision) {
    const auto& c = GetParam();
    set_export(ExportOption::MS_OFFICE);
    set_conflict(ConflictCase::LOCAL_EDIT_CLOUD_EDIT, c.option);
    const std::string id = native("/Plan", "base");
    const auto node = download(id, "Plan");
    // Edited here at T0 + 100 s; in the cloud (maybe) at T0 + 200 s, after the last sync.
    drive_write(at("Plan.docx"), "local edit");
    fs::impl().set_mtime(at("Plan.docx").string(), GDW_T0_UNIX + 100);
    // The edit is not followed by arrive(), so the databases still describe the old version. The
    // work can learn of the edit just by asking the cloud for the head revision.
    if (c.cloud_edited)
        op({{"op", "write"},
            {"path", "/Plan"},
            {"content", "cloud edit"},
            {"modified_time", GDW_T2}});
    // Subscribed before the operation starts, so that a conflict reported while it runs is in the
    // queue to be drained.
    auto conflicts = loop.call([&] { return syncer->hub().subscribe<SyncedItemConflicted>(); });
    const auto since = mark();
    op_and_settle(node, LocalModify{});
    // When the cloud wins, the modification leads on to a download, which gets a second settling
    // to finish.
    if (!c.local_wins) settle();

    auto records = loop.run(drain(&conflicts));
    const auto file = cloud_file(id);
    if (c.local_wins) {
        EXPECT_EQ(drive_read(at("Plan.docx")), "local edit");
        EXPECT_FALSE(uploads(since).empty());
        // The upload goes into the Google document and does not turn it into an Office file. The
        // revisions are "base" and the upload, two in all, or three with the cloud edit between
        // them.
        EXPECT_EQ(file["mimeType"], "application/vnd.google-apps.document");
        // What was uploaded is the document's content now.
        EXPECT_EQ(file["revisions"].size(), c.cloud_edited ? 3u : 2u);
        // The recorded revision has to move along with the item's own upload; if it stayed at T0,
        // the next local edit would take that upload for a foreign one.
        EXPECT_EQ(rev_mtime(id), synced("Plan.docx")->cl_mtime);
    } else {
        EXPECT_EQ(drive_read(at("Plan.docx")),
                  std::string("fakecloud export of Plan as ") + GDW_DOCX + "\ncloud edit");
        EXPECT_TRUE(uploads(since).empty());
        EXPECT_EQ(trashed(), std::vector<std::string>{"local edit"});
    }
    // Also guards the access to records[0] below.
    ASSERT_EQ(records.size(), c.cloud_edited ? 1u : 0u);
    if (c.cloud_edited) {
        // The cast is unchecked and holds because the subscription was made for this one record
        // type.
        const auto& record = static_cast<const SyncedItemConflicted&>(*records[0]);
        EXPECT_EQ(record.cause, "cloud");
        EXPECT_EQ(record.resolution_mode, "AUTOMATIC");
    }
}

// The case without a cloud edit uses ALWAYS_ASK on purpose: a conflict seen by mistake would open
// a prompt instead of letting the upload pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, GDWorksConflictTest,
    ::testing::Values(
        GDWConflictCase{"NoCloudEdit", false, ConflictResolutionOption::ALWAYS_ASK, true},
        GDWConflictCase{"KeepLocal", true, ConflictResolutionOption::KEEP_LOCAL, true},
        GDWConflictCase{"KeepCloud", true, ConflictResolutionOption::KEEP_CLOUD, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GDWorksTest, ADocumentEditedInTheCloudAndDeletedHereAsksBeforeTrashingIt) {
    set_export(ExportOption::MS_OFFICE);
    set_conflict(ConflictCase::LOCAL_DELETE_CLOUD_EDIT, ConflictResolutionOption::ALWAYS_ASK);
    const std::string id = native("/Plan", "base");
    const auto node = download(id, "Plan");
    // Again without arrive(): the deletion has to discover the newer revision by itself before it
    // touches the document.
    op({{"op", "write"}, {"path", "/Plan"}, {"content", "cloud edit"}, {"modified_time", GDW_T2}});
    // Taken before the file is removed, because LocalDelete carries the details of a file that can
    // no longer be examined.
    const auto info = fs::impl().get_file_info(at("Plan.docx").string());
    std::filesystem::remove(at("Plan.docx"));
    op_only(node, LocalDelete{.file_info = info});

    auto prompt = wait_prompt_of<LocalDeleteCloudModifyConflictPrompt>(node);
    ASSERT_TRUE(prompt);
    // While the question is open nothing may have happened to the document yet.
    EXPECT_FALSE(cloud_file(id)["trashed"].get<bool>());
    loop.call([&] { prompt->choose("KEEP_CLOUD"); });
    settle();
    // Keeping the cloud version undoes the deletion: the file comes back with the edited content,
    // not with the "base" it had when removed.
    EXPECT_EQ(drive_read(at("Plan.docx")),
              std::string("fakecloud export of Plan as ") + GDW_DOCX + "\ncloud edit");
    EXPECT_FALSE(cloud_file(id)["trashed"].get<bool>());
}

// ---- uploads and feeds ----

TEST_F(GDWorksTest, AnInternalServerErrorRestartsTheUploadFromANewSession) {
    const std::string content = drive_bytes(GDW_MIB, 3);
    drive_write(at("big.bin"), content);
    // The failure hits the first PUT, which is after a POST has opened the upload session.
    cloud.add_fault(
        {{"method", "PUT"},
         {"path", "/upload/drive/v3/files*"},
         {"nth", 1},
         {"status", 500},
         {"body",
          {{"error",
            {{"code", 500},
             {"message", "Internal Error"},
             {"errors", {{{"reason", "internalError"}, {"message", "Internal Error"}}}}}}}}});
    const auto since = mark();
    add("big.bin");
    ASSERT_TRUE(pass_until([&] { return synced_in_main("big.bin"); }));

    EXPECT_EQ(synced("big.bin")->cl_checksum, "md5:" + drive_md5(content));
    // A POST to this path opens a session, so two of them show that the upload began anew; a retry
    // within the old session would leave one.
    const auto sessions = requests("POST", "/upload/drive/v3/files", since);
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(logs.has_prefix("While uploading"));
}

TEST_F(GDWorksTest, MountingTheDriveFollowsItsChangeFeed) {
    const auto since = mark();
    // The mount itself starts the following of the feed; the virtual time passed afterwards gives
    // it the chance to poll.
    op_and_settle(DRIVE_MAIN, TopMount{});
    pass(30);
    EXPECT_FALSE(requests("GET", "/drive/v3/changes", since).empty());
}

TEST_F(GDWorksTest, ASharedDriveChosenForSyncIsFollowedOnceItArrives) {
    constexpr std::int64_t team = node_id(SpecialNodeID::TEAM);
    const auto team_folder = dir.path / "team";
    std::filesystem::create_directories(team_folder);
    // The tree for shared drives needs its local folder before a drive can be added below it.
    loop.call([&] { sup()->setup_tree(team, team_folder.string(), true); });
    const std::string drive = op({{"op", "create_drive"}, {"name", "Team A"}})["id"];
    const auto node = arrive(drive);
    const auto since = mark();
    op_and_settle(team, CloudAdd{.name = "Team A", .cl_node_id = node});
    pass(30);

    EXPECT_TRUE(std::filesystem::is_directory(team_folder / "Team A"));
    bool followed = false;
    // A query with this drive's id is what counts. The feed of the main drive is read from the
    // same path, so the mere presence of requests would prove nothing.
    for (const auto& e : requests("GET", "/drive/v3/changes", since))
        followed = followed || e.query.find("driveId=" + drive) != std::string::npos;
    EXPECT_TRUE(followed);
}

}  // namespace
}  // namespace orvane::sync::testing
