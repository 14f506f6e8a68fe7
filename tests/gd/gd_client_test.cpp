// The Drive client over loopback HTTP against the Google Drive fake, on the virtual clock. What the
// client sent is read from the fake's journal; what it understood is read from its results.
#include "gd/gd_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_model.h"
#include "fakecloud/gd/gd_provider.h"
#include "net/http_client.h"
#include "sync/cloud/hashes/hashes.h"
#include "sync/cloud/oauth2_key.h"

namespace orvane::gd {
namespace {

// Assertions that end a test coroutine (gtest's ASSERT_* return, which a coroutine cannot).
#define CO_ASSERT_TRUE(cond)                \
    do {                                    \
        bool ok_ = static_cast<bool>(cond); \
        EXPECT_TRUE(ok_) << #cond;          \
        if (!ok_) co_return;                \
    } while (0)
// Negating the condition reuses the early co_return above; the failure message then shows the
// negated text.
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
// Both operands are evaluated twice, first for ok_ and again inside EXPECT_EQ, which prints the
// values. Pass plain values, not a co_await or a call with side effects.
#define CO_ASSERT_EQ(a, b)     \
    do {                       \
        bool ok_ = (a) == (b); \
        EXPECT_EQ(a, b);       \
        if (!ok_) co_return;   \
    } while (0)

namespace fc = orvane::fakecloud;
namespace gs = api::gdshareapi;
using async::Task;

using Args = std::vector<std::pair<std::string, std::string>>;

// Splits a raw query into decoded pairs, keeping their order and any duplicates, because
// expect_shape checks the order. For example, "a=1&b" gives {a, 1} and {b, ""}. Splitting comes
// before decoding, so an encoded & or = inside a value does not break it apart.
Args query_args(const std::string& raw) {
    Args out;
    size_t start = 0;
    while (start < raw.size()) {
        size_t amp = raw.find('&', start);
        std::string arg =
            raw.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = arg.find('=');
        out.emplace_back(fc::url_decode(arg.substr(0, eq), false),
                         eq == std::string::npos ? "" : fc::url_decode(arg.substr(eq + 1), false));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

// An absent argument gives nullopt and one without a value gives an empty string, so tests can
// tell "not sent" from "sent empty". The first one wins if a name is repeated.
std::optional<std::string> arg(const fc::JournalEntry& e, const std::string& name) {
    for (const auto& [k, v] : query_args(e.query))
        if (k == name) return v;
    return std::nullopt;
}

// A separately computed digest to hold against the md5Checksum in Drive's answers.
std::string md5_of(const std::string& data) {
    sync::hashes::EvpHasher h(sync::hashes::EvpHasher::Algorithm::MD5);
    h.update(data);
    return h.hex_digest();
}

// Content in which misplaced blocks show. The letters shift by one place after each 251 bytes, so
// the text repeats after 251 * 26 = 6526 bytes. 256 KiB is no multiple of that, so an upload
// resumed one 256 KiB step too early or too late would change the digest.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Reads the content and, after `fail_after` bytes, stops as a file that changed underneath would.
class CuttingReader : public cloud::ChunkedReader {
  public:
    // Without fail_after the reader serves all of its data and ends normally.
    CuttingReader(std::string data, std::optional<size_t> fail_after)
        : data_(std::move(data)), fail_after_(fail_after) {}
    // Reports the full size even when the reading will be cut, so the upload announces more bytes
    // than it can deliver, as with a file that changes halfway.
    std::uint64_t size() const override { return data_.size(); }
    // The cursor points into data_ instead of copying it, so the reader must outlive its cursors.
    // The second argument is ignored, and chunks run from start to the end of the data.
    std::unique_ptr<cloud::ChunkCursor> read_chunks(std::uint64_t start,
                                                    std::optional<std::uint64_t>) override {
        struct Cursor : cloud::ChunkCursor {
            const std::string* data;
            size_t pos;
            std::optional<size_t> fail_after;
            std::optional<std::string> next() override {
                // The cut is checked before the end of the data. With 1536 KiB and chunks of 64
                // KiB, 24 chunks are served from byte 0 and the 25th call throws.
                if (fail_after && pos >= *fail_after)
                    throw cloud::ReadStopped("the file changed while uploading");
                if (pos >= data->size()) return std::nullopt;
                size_t n = std::min<size_t>(64 * 1024, data->size() - pos);
                // Trims the last chunk so that exactly fail_after bytes come out. The check above
                // guarantees that pos is still below the cut, so the chunk cannot be empty.
                if (fail_after) n = std::min(n, *fail_after - pos);
                std::string chunk = data->substr(pos, n);
                pos += n;
                return chunk;
            }
        };
        auto c = std::make_unique<Cursor>();
        c->data = &data_;
        c->pos = start;
        c->fail_after = fail_after_;
        return c;
    }

  private:
    std::string data_;
    std::optional<size_t> fail_after_;
};

// Holds a running fake cloud with one Drive account and a client signed in to it. SetUp goes from
// the server to the account, its refresh token, the endpoint settings and finally the client,
// since each step needs the one before. The test coroutines are free functions that take the
// fixture by reference, which is why the members are public.
class GDClientTest : public ::testing::Test {
  public:
    void SetUp() override {
        cloud.start();
        account_json = cloud.create_account("gd", "ann@example.com", "Ann Example");
        std::string refresh;
        {
            // The fake's state is shared with the threads that answer requests, so it is touched
            // under its mutex. The block releases the lock before the client starts to send
            // anything.
            std::lock_guard lock(cloud.state().mutex);
            // Trades the account's login code for tokens directly in the fake's state, in place of
            // the sign-in a user would do in a browser.
            auto tokens = cloud.state().oauth.exchange_code(
                account_json["login_code"].get<std::string>(), fc::gd::CLIENT_ID,
                fc::gd::CLIENT_SECRET, std::nullopt, std::nullopt, cloud.state().now());
            // On failure this leaves SetUp at once; without a refresh token no client could be
            // built.
            ASSERT_TRUE(tokens.ok) << tokens.error;
            refresh = tokens.refresh_token;
        }
        // The settings come from the fake's own endpoint list, so the client's addresses lead to
        // the loopback server.
        auto settings =
            cloud::EndpointSettings::from_json_text(cloud.endpoints().dump(), "fakecloud");
        registry = std::make_shared<cloud::OAuth2Registry>(settings);
        cloud::Account account;
        account.cloud = "gd";
        account.id = account_json["id"];
        account.email = "ann@example.com";
        // The key is written into the account's extras, from where the client takes its
        // credentials.
        cloud::OAuth2ApiKey key{fc::gd::CLIENT_ID, conceal(fc::gd::CLIENT_SECRET), conceal(refresh),
                                std::nullopt, std::nullopt};
        key.to_extras(account.extras);
        addresses = GDAddresses::from_endpoints(settings.gd);
        // Loopback answers take milliseconds (more under the sanitizers): the virtual clock must
        // not jump to the token keeper's next refresh while one is on its way.
        loop.call([this] { loop.clock()->set_external_grace(std::chrono::seconds(30)); });
        // The client is created and started on the loop's thread, where it will also run. The same
        // HTTP client fills both of its transport parameters.
        client = loop.call([&] {
            auto http = std::make_shared<net::CurlHTTPClient>();
            auto c = std::make_shared<GDClient>(http, http, account,
                                                registry->shared_for_cloud("gd"), addresses);
            c->start();
            return c;
        });
    }
    // The client is stopped and released on the loop's thread while the loop still exists. One
    // test has already stopped it by then, so stop() must tolerate a second call.
    void TearDown() override {
        loop.call([this] {
            client->stop();
            client.reset();
        });
    }

    // Changes the account from the cloud's side, as another device or user would. The result
    // carries what the fake made, such as the "id" that many tests read.
    fc::Json op(const fc::Json& operation) {
        return cloud.apply(account_json["id"].get<std::string>(), operation);
    }

    // Drive requests (token requests left out) since a mark.
    std::vector<fc::JournalEntry> drive_requests(std::uint64_t since = 0) const {
        std::vector<fc::JournalEntry> out;
        // The token keeper sends its requests on its own schedule. Leaving them out keeps exact
        // request counts stable.
        for (auto& e : cloud.journal(since))
            if (e.path != "/token") out.push_back(std::move(e));
        return out;
    }
    // Returns the sequence number of the newest entry, token requests included, or 0 for an empty
    // journal. Passed to drive_requests, it selects what came after it.
    std::uint64_t mark() const {
        auto all = cloud.journal();
        return all.empty() ? 0 : all.back().seq;
    }
    // Call this directly after the client call it is meant for, because a later request takes its
    // place. When a call sends several requests, this is the final one. With no request so far it
    // gives an empty entry.
    fc::JournalEntry last() const {
        auto all = drive_requests();
        return all.empty() ? fc::JournalEntry{} : all.back();
    }

    // Tells whether awaiting t throws an E or something derived from it. An exception of another
    // type is not caught and ends the test coroutine, so a wrong error is not mistaken for a
    // missing one. It returns a bool because the check has to happen in the calling coroutine.
    template <class E, class Awaitable>
    static Task<bool> raises(Awaitable t) {
        bool raised = false;
        try {
            co_await std::move(t);
        } catch (const E&) {
            raised = true;
        }
        co_return raised;
    }

    // Takes the download by value, so the body stays alive in this coroutine's frame until it has
    // been read to the end.
    static Task<std::string> read_all(Download d) {
        std::string body = co_await d.body->read();
        co_return body;
    }

    // Members are destroyed in reverse order, so the server declared first outlives the loop and
    // the client that talk to it.
    fc::FakeCloud cloud;
    fc::Json account_json;
    async::testing::TestLoop loop;
    std::shared_ptr<cloud::OAuth2Registry> registry;
    GDAddresses addresses;
    std::shared_ptr<GDClient> client;
};

// What one call must have sent.
struct Shape {
    // Names the call in the failure output through SCOPED_TRACE.
    std::string label;
    std::string method;
    std::string path;
    Args args;  // in this order, among the others
    // Header values that must match exactly; headers not listed here are not compared.
    std::map<std::string, std::string> headers;
};

// Looks for the expected arguments as a subsequence: others may stand between them, but the order
// must hold. If "a=1, c=3" is expected, then "a=1&b=2&c=3" passes and "c=3&a=1" fails.
void expect_shape(const Shape& s, const fc::JournalEntry& e) {
    SCOPED_TRACE(s.label);
    EXPECT_EQ(e.method, s.method);
    EXPECT_EQ(e.path, s.path);
    Args sent = query_args(e.query);
    size_t at = 0;
    for (const auto& want : s.args) {
        // The search starts behind the previous match, which is what enforces the order. After a
        // miss the position stays, so the remaining arguments are still compared and reported.
        auto it = std::find(sent.begin() + static_cast<long>(at), sent.end(), want);
        EXPECT_NE(it, sent.end()) << want.first << "=" << want.second
                                  << " in order, sent: " << e.query;
        if (it != sent.end()) at = static_cast<size_t>(it - sent.begin()) + 1;
    }
    // Every call names its drives support and asks for compact answers, last.
    if (s.path.rfind("/drive/v3", 0) == 0 || s.path.rfind("/upload/drive/v3", 0) == 0) {
        // Ends the function if there are too few arguments, since the next checks index back from
        // the end.
        ASSERT_GE(sent.size(), 3u) << e.query;
        EXPECT_EQ(sent[sent.size() - 3],
                  (std::pair<std::string, std::string>("supportsAllDrives", "true")));
        EXPECT_EQ(sent[sent.size() - 2],
                  (std::pair<std::string, std::string>("prettyPrint", "false")));
        EXPECT_EQ(sent.back().first, "fields");
    }
    for (const auto& [name, value] : s.headers) EXPECT_EQ(e.header(name), value) << name;
    // Checked for every shape: the request carries a bearer token and the client's own name.
    EXPECT_TRUE(e.header("Authorization").rfind("Bearer ", 0) == 0);
    EXPECT_EQ(e.header("User-Agent"), "Orvane for Desktop (gzip)");
}

// Makes the client calls one after another, since later ones work on the items that earlier ones
// created. Answers are checked on the spot. What was sent is stored in seen together with its
// expected shape, to be compared when the coroutine has ended.
Task<void> every_call(GDClientTest& t, std::vector<std::pair<Shape, fc::JournalEntry>>& seen) {
    auto& c = *t.client;
    // Copies the latest request from the journal, so it has to run before the next client call.
    auto record = [&](Shape s) { seen.emplace_back(std::move(s), t.last()); };

    AboutRes about = co_await c.get_about();
    EXPECT_EQ(about.value(AboutRes::storageQuota).get(StorageQuotaRes::limit),
              15LL * 1024 * 1024 * 1024);
    EXPECT_EQ(about.value(AboutRes::user).raw("emailAddress"), "ann@example.com");
    record({"about", "GET", "/drive/v3/about", {{"fields", "*"}}, {}});

    Properties props{{"k", "v"}};
    // The half second checks that a fractional time survives the way to Drive and back.
    FileRes folder = co_await c.insert_folder("root", "Docs", 1600000000.5, props);
    record({"insert_folder", "POST", "/drive/v3/files", {}, {}});
    EXPECT_TRUE(folder.is_folder());
    EXPECT_DOUBLE_EQ(*folder.get(FileRes::modifiedTime), 1600000000.5);
    EXPECT_EQ(folder.get(FileRes::appProperties), (Properties{{"k", "v"}}));
    const std::string fid = folder.value(FileRes::id);
    FileRes other = co_await c.insert_folder("root", "Other", 1600000000, std::nullopt);
    const std::string oid = other.value(FileRes::id);

    // A name with quotes and a backslash, which have to be escaped inside Drive's query language.
    const std::string tricky = "O'Brien's \\notes";
    cloud::Json extra{{"description", "extra"}};
    // Fields passed as extra are merged into the new file's metadata, so the description comes
    // back in the answer.
    FileRes file =
        co_await c.insert_file(fid, tricky, 1600000100.25, "text/plain", std::nullopt, extra);
    EXPECT_EQ(file.value(FileRes::name), tricky);
    EXPECT_EQ(file.value(FileRes::parents), std::vector<std::string>{fid});
    EXPECT_EQ(file.raw("description"), "extra");
    const std::string id = file.value(FileRes::id);

    auto named = co_await c.list_active_children_with_name(fid, tricky);
    CO_ASSERT_EQ(named.size(), 1u);
    // The query text is compared literally, spacing included. Inside the quoted name, a quote is
    // sent as \' and a backslash as \\.
    record(
        {"list_active_children_with_name",
         "GET",
         "/drive/v3/files",
         {{"q", "trashed=false and '" + fid + "' in parents and name = 'O\\'Brien\\'s \\\\notes'"},
          {"includeItemsFromAllDrives", "true"},
          {"pageSize", "1000"},
          {"spaces", "drive"},
          {"fields", "*"}},
         {}});
    auto as_file = co_await c.list_matching_children(fid, tricky, false);
    EXPECT_EQ(as_file.size(), 1u);
    // The last argument chooses between files and folders, and this turns into a condition on the
    // folder MIME type. Asking for a folder of the same name below finds nothing, as the item is a
    // file.
    record({"list_matching_children",
            "GET",
            "/drive/v3/files",
            {{"q", "trashed=false and '" + fid +
                       "' in parents and name='O\\'Brien\\'s \\\\notes' and "
                       "mimeType!='application/vnd.google-apps.folder'"}},
            {}});
    auto as_folder = co_await c.list_matching_children(fid, tricky, true);
    EXPECT_TRUE(as_folder.empty());
    // The second argument adds the application data folder to the searched spaces.
    auto children = co_await c.list_active_children(fid, true);
    EXPECT_EQ(children.size(), 1u);
    record(
        {"list_active_children",
         "GET",
         "/drive/v3/files",
         {{"q", "trashed=false and '" + fid + "' in parents"}, {"spaces", "appDataFolder, drive"}},
         {}});

    // The copy goes into the folder "Other", not next to its source.
    FileRes copy = co_await c.copy_file("Copy", id, oid, 1600000200);
    record({"copy_file", "POST", "/drive/v3/files/" + id + "/copy", {}, {}});
    EXPECT_EQ(copy.value(FileRes::name), "Copy");
    EXPECT_EQ(copy.value(FileRes::parents), std::vector<std::string>{oid});

    // One update renames, moves and stars the file. Name and star travel in the body, while the
    // parents to add and remove are query arguments. If-Match "*" accepts whatever version the
    // file has now.
    FileUpdate update;
    update.name = "Renamed";
    update.add_parents = {oid};
    update.remove_parents = {fid};
    update.starred = true;
    FileRes moved = co_await c.update_file(id, update);
    record({"update_file",
            "PATCH",
            "/drive/v3/files/" + id,
            {{"addParents", oid}, {"removeParents", fid}},
            {{"If-Match", "*"}}});
    EXPECT_EQ(moved.value(FileRes::name), "Renamed");
    EXPECT_EQ(moved.value(FileRes::parents), std::vector<std::string>{oid});
    EXPECT_EQ(moved.get(FileRes::starred), true);
    auto starred = co_await c.list_starred_items();
    CO_ASSERT_EQ(starred.size(), 1u);
    record(
        {"list_starred_items", "GET", "/drive/v3/files", {{"q", "starred and trashed=false"}}, {}});

    auto got = co_await c.get_file(id);
    CO_ASSERT_TRUE(got);
    record({"get_file", "GET", "/drive/v3/files/" + id, {{"fields", "*"}}, {}});
    {
        // A file that does not exist is an ordinary answer here: the result is empty and nothing
        // is thrown. The same holds for trash_file, get_revision and get_drive below.
        auto absent = co_await c.get_file("no-such-id");
        EXPECT_FALSE(absent);
    }

    auto trashed = co_await c.trash_file(copy.value(FileRes::id));
    CO_ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->get(FileRes::trashed), true);
    {
        auto absent = co_await c.trash_file("no-such-id");
        EXPECT_FALSE(absent);
    }
    co_await c.delete_file(copy.value(FileRes::id));
    record({"delete_file", "DELETE", "/drive/v3/files/" + copy.value(FileRes::id), {}, {}});
    co_await c.delete_file(copy.value(FileRes::id));  // already gone: nothing to do

    // Without a revision id the call asks for "head", the current content.
    auto head = co_await c.get_revision(id);
    CO_ASSERT_TRUE(head);
    record({"get_revision", "GET", "/drive/v3/files/" + id + "/revisions/head", {}, {}});
    EXPECT_TRUE(head->get(RevisionRes::id));
    {
        auto absent = co_await c.get_revision(id, "no-such-revision");
        EXPECT_FALSE(absent);
    }

    // The two sharing switches are opposite in sense, so the test sets one to false and the other
    // to true, and reads both back from the raw answer.
    FileRes shared = co_await c.set_writers_can_share(id, false);
    EXPECT_EQ(shared.raw("writersCanShare"), false);
    record({"set_writers_can_share", "PATCH", "/drive/v3/files/" + id, {}, {{"If-Match", "*"}}});
    FileRes copying = co_await c.set_copy_requires_writer(id, true);
    EXPECT_EQ(copying.raw("copyRequiresWriterPermission"), true);

    // Puts an item shared by another user into the account, which the client cannot do itself.
    t.op({{"op", "shared_with_me"},
          {"name", "From Bob"},
          {"content", "hi"},
          {"by", "bob@example.com"}});
    auto with_me = co_await c.list_shared_with_me_items();
    CO_ASSERT_EQ(with_me.size(), 1u);
    record({"list_shared_with_me_items", "GET", "/drive/v3/files", {{"q", "sharedWithMe"}}, {}});
    auto bob = co_await c.list_matching_shared_with_me_items("From Bob", false);
    EXPECT_EQ(bob.size(), 1u);
    record({"list_matching_shared_with_me_items",
            "GET",
            "/drive/v3/files",
            {{"q",
              "sharedWithMe and trashed=false and name='From Bob' and "
              "mimeType!='application/vnd.google-apps.folder'"}},
            {}});

    // Made by the user (ops are another user's unless told), so it is among "my" items.
    t.op({{"op", "native"},
          {"path", "/Plan"},
          {"mime_type", "application/vnd.google-apps.document"},
          {"by", "ann@example.com"}});
    // The kinds are joined with "or" inside parentheses, so that "trashed=false" applies to all of
    // them.
    std::vector<std::string> kinds = {"application/vnd.google-apps.document",
                                      "application/vnd.google-apps.spreadsheet"};
    auto gdocs = co_await c.list_gdocs(kinds);
    EXPECT_EQ(gdocs.value(FileListRes::files).size(), 1u);
    record({"list_gdocs",
            "GET",
            "/drive/v3/files",
            {{"q",
              "trashed=false and (mimeType='application/vnd.google-apps.document' or "
              "mimeType='application/vnd.google-apps.spreadsheet')"}},
            {}});

    // The search parameters become a query: title_only gives "name contains", and MY_DRIVE gives
    // "'me' in owners" and leaves out shared drives.
    SearchParams search;
    search.text = "Plan";
    search.title_only = true;
    search.location = api::searchapi::GDLocation::MY_DRIVE;
    auto found = co_await c.list_items(search);
    EXPECT_EQ(found.value(FileListRes::files).size(), 1u);
    record({"list_items",
            "GET",
            "/drive/v3/files",
            {{"q", "(name contains 'Plan') and 'me' in owners and trashed = false"},
             {"includeItemsFromAllDrives", "false"},
             {"pageSize", "100"}},
            {}});
    SearchParams empty;
    // A search without criteria must answer with an empty list by itself. The count before and
    // after shows that no request went out.
    auto before = t.drive_requests().size();
    auto nothing = co_await c.list_items(empty);
    EXPECT_TRUE(nothing.value(FileListRes::files).empty());
    EXPECT_EQ(t.drive_requests().size(), before);  // nothing asked

    auto info = co_await c.get_user_info();
    EXPECT_EQ(info["email"], "ann@example.com");

    // Two shared drives, so that the search by name has one to pick and one to pass over.
    auto made = t.op({{"op", "create_drive"}, {"name", "Team A"}});
    t.op({{"op", "create_drive"}, {"name", "Team B"}});
    const std::string did = made["id"];
    auto drives = co_await c.list_team_drives();
    EXPECT_EQ(drives.size(), 2u);
    record({"list_team_drives", "GET", "/drive/v3/drives", {{"pageSize", "100"}}, {}});
    auto team_a = co_await c.list_matching_team_drives("Team A");
    CO_ASSERT_EQ(team_a.size(), 1u);
    EXPECT_EQ(team_a[0].value(TeamDriveRes::id), did);
    auto drive = co_await c.get_drive(did);
    CO_ASSERT_TRUE(drive);
    EXPECT_EQ(drive->value(TeamDriveRes::name), "Team A");
    {
        auto absent = co_await c.get_drive("no-such-drive");
        EXPECT_FALSE(absent);
    }

    // Without a drive id the token belongs to the user's own feed and no driveId may be sent. With
    // one, the feed of that shared drive is meant.
    std::string token = co_await c.get_start_page_token();
    record({"get_start_page_token", "GET", "/drive/v3/changes/startPageToken", {}, {}});
    EXPECT_FALSE(arg(t.last(), "driveId"));
    std::string drive_token = co_await c.get_start_page_token(did);
    record({"get_start_page_token(drive)",
            "GET",
            "/drive/v3/changes/startPageToken",
            {{"driveId", did}},
            {}});
    auto changes = co_await c.get_changes(std::nullopt, token);
    record({"get_changes",
            "GET",
            "/drive/v3/changes",
            {{"includeItemsFromAllDrives", "true"},
             {"includeCorpusRemovals", "true"},
             {"pageToken", token},
             {"pageSize", "1000"},
             {"spaces", "drive"}},
            {}});
    EXPECT_TRUE(changes.get(ChangeListRes::newStartPageToken));
    // The third argument overrides the page size of 1000 seen above.
    auto drive_changes = co_await c.get_changes(did, drive_token, 10);
    record({"get_changes(drive)",
            "GET",
            "/drive/v3/changes",
            {{"driveId", did}, {"pageSize", "10"}},
            {}});
}

// The shapes are compared after the coroutine has ended, because expect_shape uses gtest's
// returning assertions. A full run records 21 of them; the lower bound makes sure that the loop
// below has something to check.
TEST_F(GDClientTest, EveryCallSendsWhatDriveExpectsAndReadsTheAnswer) {
    std::vector<std::pair<Shape, fc::JournalEntry>> seen;
    loop.run(every_call(*this, seen));
    EXPECT_GE(seen.size(), 20u);
    for (const auto& [shape, entry] : seen) expect_shape(shape, entry);
}

// 5000 items in pages of 1000 take exactly 5 requests. A sixth would mean that the client asked
// again after the last page.
Task<void> paging(GDClientTest& t, std::string folder) {
    auto since = t.mark();
    auto files = co_await t.client->list_active_children(folder);
    EXPECT_EQ(files.size(), 5000u);
    // Distinct ids prove that no page was counted twice, which the plain total could hide.
    std::set<std::string> ids;
    for (const auto& f : files) ids.insert(f.value(FileRes::id));
    EXPECT_EQ(ids.size(), 5000u);
    auto requests = t.drive_requests(since);
    CO_ASSERT_EQ(requests.size(), 5u);
    // The first request starts the listing and has no token; the others must carry the one from
    // the page before.
    EXPECT_FALSE(arg(requests[0], "pageToken"));
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_TRUE(arg(requests[i], "pageToken")) << i;
}

// The files are made in the fake directly, since creating them through the client would take 5000
// uploads.
TEST_F(GDClientTest, ListingFollowsEveryPageOfAFiveThousandItemFolder) {
    std::string folder = op({{"op", "mkdir"}, {"path", "/big"}})["id"];
    for (int i = 0; i < 5000; ++i)
        op({{"op", "write"}, {"path", "/big/f" + std::to_string(i)}, {"content", "x"}});
    loop.run(paging(*this, folder));
}

// Waits (in real time, on a worker) until the fake has kept some of a cut-off upload.
void wait_for_kept_bytes(fc::FakeCloud& cloud, const std::string& account_id) {
    // Gives up quietly after 1000 rounds of 10 ms, about 10 seconds. The caller's check that
    // next_byte is above 0 then reports the failure.
    for (int i = 0; i < 1000; ++i) {
        {
            // The lock is held for one look and released before the sleep; otherwise the server
            // could not store the bytes being waited for.
            std::lock_guard lock(cloud.state().mutex);
            auto& acc = cloud.state().account(account_id)->as<fc::gd::GdAccount>();
            for (const auto& [id, s] : acc.uploads)
                if (!s.data.empty()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Follows one upload through its session: start, cut-off, status query, resumption and the query
// of a finished session. Then come replacing content, an empty file and the error cases.
Task<void> resumable_upload(GDClientTest& t) {
    auto& c = *t.client;
    // 123 bytes over 2 MiB, so the final part does not end on a 256 KiB boundary.
    const std::string data = pattern(2 * 1024 * 1024 + 123);
    auto since = t.mark();
    ConcealedStr session =
        co_await c.init_insert_file("root", "big.bin", 1600000000, data.size(), "");
    // The session address works without further credentials, so printing it must show a mask
    // instead of the address.
    EXPECT_EQ(fmt::format("{}", session), "'***'");
    auto init = t.last();
    EXPECT_EQ(init.path, "/upload/drive/v3/files");
    EXPECT_EQ(arg(init, "uploadType"), "resumable");
    EXPECT_EQ(init.header("X-Upload-Content-Length"), std::to_string(data.size()));
    // The content type was given as an empty string, and the client fills in the generic one.
    EXPECT_EQ(init.header("X-Upload-Content-Type"), "application/octet-stream");

    // The file changes after 1.5 MiB went out: the upload stops with the reader's own error.
    auto cut = std::make_shared<CuttingReader>(data, 1536 * 1024);
    // The reader's exception has to pass through the HTTP layer unchanged, so the caller can tell
    // a changed file from a network failure.
    EXPECT_TRUE(co_await GDClientTest::raises<cloud::ReadStopped>(c.upload(session, cut, 0)));
    auto first_put = t.last();
    EXPECT_EQ(first_put.method, "PUT");
    EXPECT_EQ(first_put.header("Content-Range"), "");  // a whole body from byte 0 needs none
    std::string account_id = t.account_json["id"];
    auto wait = [&t, account_id] { wait_for_kept_bytes(t.cloud, account_id); };
    // The wait sleeps in real time, so it runs on a worker and leaves the loop free. Without it
    // the status query could arrive before the fake has stored the part it received.
    co_await async::exec(wait);

    UploadStatus status = co_await c.get_upload_status(session);
    EXPECT_FALSE(status.complete);
    // This range form sends no content and asks how much the session holds.
    EXPECT_EQ(t.last().header("Content-Range"), "bytes */*");
    // How much arrived depends on timing, so the checks allow a span: more than nothing, no more
    // than the 1.5 MiB sent, and a whole number of 256 KiB steps, at most 6.
    EXPECT_GT(status.next_byte, 0);
    EXPECT_LE(status.next_byte, 1536 * 1024);
    EXPECT_EQ(status.next_byte % (256 * 1024), 0);

    auto whole = std::make_shared<CuttingReader>(data, std::nullopt);
    FileRes done = co_await c.upload(session, whole, status.next_byte);
    // The range counts to the last byte, inclusive. If the session kept 1572864 bytes, the header
    // is "bytes 1572864-2097274/2097275" and the body has the remaining 524411 bytes.
    EXPECT_EQ(t.last().header("Content-Range"),
              fmt::format("bytes {}-{}/{}", status.next_byte, data.size() - 1, data.size()));
    EXPECT_EQ(t.last().body_size, data.size() - static_cast<size_t>(status.next_byte));
    // The digest covers the joined content, so it would differ if the two parts overlapped or left
    // a gap.
    EXPECT_EQ(done.get(FileRes::md5Checksum), md5_of(data));
    EXPECT_EQ(done.get(FileRes::size), static_cast<int64_t>(data.size()));
    EXPECT_EQ(done.value(FileRes::name), "big.bin");

    // A finished session answers the status query with the file.
    UploadStatus finished = co_await c.get_upload_status(session);
    EXPECT_TRUE(finished.complete);
    CO_ASSERT_TRUE(finished.file);
    EXPECT_EQ(finished.file->get(FileRes::md5Checksum), md5_of(data));

    // New content for the same file through a session of its own, and an empty file.
    const std::string id = done.value(FileRes::id);
    // A session for an existing file is opened with PATCH on its id, so the file keeps its id and
    // gets new content and a new time.
    ConcealedStr modify = co_await c.init_modify_file(id, 1600000500, 5, "text/plain");
    EXPECT_EQ(t.last().method, "PATCH");
    EXPECT_EQ(t.last().path, "/upload/drive/v3/files/" + id);
    FileRes modified =
        co_await c.upload(modify, std::make_shared<cloud::BytesChunkedReader>("hello"), 0);
    EXPECT_EQ(modified.get(FileRes::md5Checksum), md5_of("hello"));
    EXPECT_DOUBLE_EQ(*modified.get(FileRes::modifiedTime), 1600000500);
    // With no bytes there is no last byte to name in a range, so the empty file is a case of its
    // own.
    ConcealedStr empty_session =
        co_await c.init_insert_file("root", "empty", 1600000000, 0, "text/plain");
    FileRes empty =
        co_await c.upload(empty_session, std::make_shared<cloud::BytesChunkedReader>(""), 0);
    EXPECT_EQ(empty.get(FileRes::size), 0);

    // Uploads are never repeated by the request loop: a server error reaches the caller at once.
    ConcealedStr s3 = co_await c.init_insert_file("root", "x", 1600000000, 3, "text/plain");
    // A session that holds nothing answers 308 without a Range: start from 0.
    UploadStatus fresh = co_await c.get_upload_status(s3);
    EXPECT_FALSE(fresh.complete);
    EXPECT_EQ(fresh.next_byte, 0);
    // A Range that is no byte range is a bad answer, not a place to resume from.
    t.cloud.add_fault({{"method", "PUT"},
                       {"path", "/upload/drive/v3/files"},
                       {"first", 1},
                       {"status", 308},
                       {"headers", {{"Range", "bytes=0-lots"}}}});
    // Resuming from a guessed position could damage the file, so the unreadable range raises
    // GDBadResponse.
    EXPECT_TRUE(co_await GDClientTest::raises<GDBadResponse>(c.get_upload_status(s3)));
    t.cloud.add_fault(
        {{"method", "PUT"}, {"path", "/upload/drive/v3/files"}, {"first", 1}, {"status", 503}});
    // Counted after the status queries, so that the difference covers the upload alone: one PUT
    // and no retry.
    auto puts_before = t.drive_requests(since).size();
    EXPECT_TRUE(co_await GDClientTest::raises<cloud::ServerError>(
        c.upload(s3, std::make_shared<cloud::BytesChunkedReader>("abc"), 0)));
    EXPECT_EQ(t.drive_requests(since).size(), puts_before + 1);
}

TEST_F(GDClientTest, AnUploadCutOffIsResumedFromTheRangeTheSessionHolds) {
    loop.run(resumable_upload(*this));
}

// Covers the ways to get content: whole, from an offset, by revision, exported, by link and as a
// thumbnail. Each body is read through read_all and compared, since the headers alone would not
// show a wrong offset.
Task<void> downloads(GDClientTest& t) {
    auto& c = *t.client;
    std::string id = t.op({{"op", "write"}, {"path", "/d.txt"}, {"content", "0123456789"}})["id"];
    Download whole = co_await c.download(id);
    EXPECT_EQ(t.last().header("Range"), "");  // from byte 0 no range is asked
    EXPECT_EQ(arg(t.last(), "alt"), "media");
    EXPECT_EQ(whole.length, 10);
    EXPECT_EQ(whole.start, 0);
    {
        std::string body = co_await GDClientTest::read_all(whole);
        EXPECT_EQ(body, "0123456789");
    }

    // From byte 4 of 10, the remaining length is 6; length counts what is still to come, not the
    // whole file.
    Download rest = co_await c.download(id, 4);
    EXPECT_EQ(t.last().header("Range"), "bytes=4-");
    EXPECT_EQ(rest.start, 4);
    EXPECT_EQ(rest.length, 6);
    {
        std::string body = co_await GDClientTest::read_all(rest);
        EXPECT_EQ(body, "456789");
    }

    // Past the end: the range cannot be satisfied, and nothing waits or repeats.
    auto since = t.mark();
    // The last byte of the file has index 9, so offset 10 is the first one that cannot be served.
    EXPECT_TRUE(co_await GDClientTest::raises<cloud::RangeNotSatisfiable>(c.download(id, 10)));
    EXPECT_EQ(t.drive_requests(since).size(), 1u);

    // A server that ignores the range sends everything: the download says it starts at 0.
    t.cloud.add_fault({{"method", "GET"},
                       {"path", "/drive/v3/files/" + id},
                       {"first", 1},
                       {"status", 200},
                       {"body", "0123456789"},
                       {"headers", {{"Content-Type", "application/octet-stream"}}}});
    // The caller asked for byte 4 but gets start 0. It has to place the data by the start in the
    // answer, not by the one it asked for, or the content would be shifted.
    Download ignored = co_await c.download(id, 4);
    EXPECT_EQ(ignored.start, 0);
    {
        std::string body = co_await GDClientTest::read_all(ignored);
        EXPECT_EQ(body, "0123456789");
    }

    Download head = co_await c.download_revision(id, "head");
    {
        std::string body = co_await GDClientTest::read_all(head);
        EXPECT_EQ(body, "0123456789");
    }

    // Google documents are exported: by the API or by the links their records carry.
    std::string doc = t.op({{"op", "native"}, {"path", "/Plan"}, {"content", "the plan"}})["id"];
    auto record = co_await c.get_file(doc);
    // The record maps MIME types to links; the PDF link is used further down for the second way to
    // export.
    auto links = record->value(FileRes::exportLinks);
    CO_ASSERT_TRUE(links.contains("application/pdf"));
    Download exported = co_await c.download(doc, 0, std::string("application/pdf"));
    EXPECT_EQ(t.last().path, "/drive/v3/files/" + doc + "/export");
    EXPECT_EQ(arg(t.last(), "mimeType"), "application/pdf");
    std::string by_api = co_await GDClientTest::read_all(exported);
    // The text is searched for, not compared, as the export may wrap it in a format of its own.
    // The linked export must then equal this one byte for byte.
    EXPECT_NE(by_api.find("the plan"), std::string::npos);
    Download linked = co_await c.download_by_uri(links["application/pdf"].get<std::string>());
    {
        std::string body = co_await GDClientTest::read_all(linked);
        EXPECT_EQ(body, by_api);
    }
    EXPECT_TRUE(t.last().header("Authorization").rfind("Bearer ", 0) ==
                0);  // the fake is a configured host
    // A document has no bytes of its own: Drive refuses (fileNotDownloadable).
    EXPECT_TRUE(co_await GDClientTest::raises<cloud::InsufficientPermissions>(c.download(doc)));

    // A file flagged as abusive downloads only when the user acknowledged it.
    t.op({{"op", "flag_abuse"}, {"id", id}});
    // The refusal has a type of its own, so a caller can ask the user and repeat the call with the
    // last argument set to true.
    EXPECT_TRUE(co_await GDClientTest::raises<GDDownloadAbusiveFile>(c.download(id)));
    Download acknowledged = co_await c.download(id, 0, std::nullopt, true);
    EXPECT_EQ(arg(t.last(), "acknowledgeAbuse"), "true");
    {
        std::string body = co_await GDClientTest::read_all(acknowledged);
        EXPECT_EQ(body, "0123456789");
    }

    // Thumbnails: the resized address, with the token (the fake is a configured host).
    std::string image = t.op({{"op", "write"},
                              {"path", "/p.png"},
                              {"content", "png"},
                              {"mime_type", "image/png"}})["id"];
    auto thumb = co_await c.get_thumbnail_image(image);
    CO_ASSERT_TRUE(thumb);
    // A PNG file starts with the byte 0x89 followed by "PNG", so the check skips the first byte.
    EXPECT_EQ(thumb->substr(1, 3), "PNG");
    // The wanted size appears twice, as the suffix of the path and as the sz argument.
    EXPECT_EQ(t.last().path, "/thumb/" + image + "=s640");
    EXPECT_EQ(arg(t.last(), "sz"), "s640");
    auto meta = t.drive_requests();
    // A thumbnail takes two requests: the file record, limited to the fields needed, and then the
    // image. The record's request is therefore the last but one.
    EXPECT_EQ(arg(meta[meta.size() - 2], "fields"), "kind,id,thumbnailLink");
    {
        auto absent = co_await c.get_thumbnail_image(id);  // no thumbnail
        EXPECT_FALSE(absent);
    }
    {
        auto absent = co_await c.get_thumbnail_image("no-such-id");
        EXPECT_FALSE(absent);
    }
}

TEST_F(GDClientTest, DownloadsExportsAndThumbnails) {
    loop.run(downloads(*this));
}

// Plants faults in the fake and checks two things for them: which exception the caller sees and
// how many requests were sent. The count separates errors that are retried from those that must be
// reported at once.
Task<void> errors_by_reason(GDClientTest& t) {
    auto& c = *t.client;
    // Builds a fault that answers the first few matching requests with a Drive error body holding
    // the given reason, then lets later requests through.
    auto rule = [](std::string method, std::string path, int status, std::string reason,
                   int first = 1) {
        return fc::Json{{"method", method},
                        {"path", path},
                        {"first", first},
                        {"status", status},
                        {"body", fc::gd::error_body(status, reason, "Said " + reason)}};
    };

    // A 403 rate limit is waited out on the rate-limit waiter and retried, never taken as a
    // refusal.
    t.cloud.add_fault(rule("GET", "/drive/v3/about", 403, "userRateLimitExceeded", 2));
    auto since = t.mark();
    auto started = async::now();
    co_await c.get_about();
    // Two refused requests and the one that succeeded.
    EXPECT_EQ(t.drive_requests(since).size(), 3u);
    // The loop's clock is virtual, so the waits between attempts can be measured without the test
    // taking that long.
    EXPECT_GE(std::chrono::duration<double>(async::now() - started).count(), 1.8);
    t.cloud.clear_faults();

    // Server errors are retried for requests that may repeat.
    t.cloud.add_fault(
        fc::Json{{"method", "GET"}, {"path", "/drive/v3/files"}, {"first", 2}, {"status", 500}});
    since = t.mark();
    co_await c.list_starred_items();
    EXPECT_EQ(t.drive_requests(since).size(), 3u);
    t.cloud.clear_faults();

    // A full quota reaches the caller as a full cloud, at once, and is no permission error.
    t.cloud.add_fault(rule("POST", "/drive/v3/files", 403, "storageQuotaExceeded"));
    since = t.mark();
    // Two flags record which handler ran. The permission handler stands first, so if the quota
    // error were also a permission error, it would be caught there and the test would show it.
    bool quota = false, permission = false;
    try {
        co_await c.insert_file("root", "f", 1600000000, "text/plain");
    } catch (const cloud::InsufficientPermissions&) {
        permission = true;
    } catch (const cloud::StorageQuotaExceeded& e) {
        quota = true;
        EXPECT_EQ(e.reason, "storageQuotaExceeded");
        // The quota error also belongs to the family of refused accesses, so code that handles
        // those in general still catches it.
        EXPECT_NE(dynamic_cast<const GDAccessRefused*>(&e), nullptr);
    }
    EXPECT_TRUE(quota);
    EXPECT_FALSE(permission);
    EXPECT_EQ(t.drive_requests(since).size(), 1u);
    t.cloud.clear_faults();
    // The fake's own quota check says the same when a session starts.
    t.op({{"op", "set_quota"}, {"limit", 100}});
    // The announced size of 1000 bytes exceeds the quota of 100, so the refusal comes when the
    // session is opened, before any content is sent.
    EXPECT_TRUE(co_await GDClientTest::raises<cloud::StorageQuotaExceeded>(
        c.init_insert_file("root", "big", 1600000000, 1000, "text/plain")));
    // Raised again, so that the calls below do not fail for lack of space.
    t.op({{"op", "set_quota"}, {"limit", 1LL << 40}});

    // Refusals by reason and by status.
    FileUpdate rename_root;
    rename_root.name = "new root name";
    // This refusal comes from the fake's own rules, not from a planted fault: the root folder
    // cannot be renamed.
    EXPECT_TRUE(co_await GDClientTest::raises<GDInsufficientFilePermissions>(
        c.update_file("root", rename_root)));
    std::string folder = t.op({{"op", "mkdir"}, {"path", "/f"}})["id"];
    // Folders have no revisions, and this has its own error type instead of the empty result given
    // for a missing revision.
    EXPECT_TRUE(co_await GDClientTest::raises<GDRevisionsNotSupported>(c.get_revision(folder)));
    // The same status 403 leads to different exceptions depending on the reason. This fault is
    // used up by one request, so the next rule for the same path can take over.
    t.cloud.add_fault(rule("GET", "/drive/v3/files/" + folder, 403, "domainPolicy"));
    EXPECT_TRUE(co_await GDClientTest::raises<GDInvalidAccess>(c.get_file(folder)));
    t.cloud.add_fault(rule("GET", "/drive/v3/files/" + folder, 400, "invalid"));
    EXPECT_TRUE(co_await GDClientTest::raises<cloud::BadRequest>(c.get_file(folder)));
    t.cloud.clear_faults();

    // Creation is never repeated: a server error during it reaches the caller.
    t.cloud.add_fault(
        fc::Json{{"method", "POST"}, {"path", "/drive/v3/files"}, {"first", 1}, {"status", 503}});
    since = t.mark();
    // The server may have created the folder before it failed, so repeating the request could
    // create a second one.
    EXPECT_TRUE(co_await GDClientTest::raises<cloud::ServerError>(
        c.insert_folder("root", "x", 1600000000)));
    EXPECT_EQ(t.drive_requests(since).size(), 1u);
    t.cloud.clear_faults();
}

TEST_F(GDClientTest, ErrorsAreMappedByTheirReason) {
    loop.run(errors_by_reason(*this));
}

// Follows the permission list of one file as it grows and shrinks: the owner alone, then three
// entries, then two. The etag of the first list is kept to test both the unchanged and the changed
// case.
Task<void> permissions(GDClientTest& t) {
    auto& c = *t.client;
    std::string id = t.op({{"op", "write"}, {"path", "/shared.txt"}, {"content", "s"}})["id"];
    auto first = co_await c.list_permissions(id);
    CO_ASSERT_TRUE(first);
    CO_ASSERT_TRUE(first->etag);
    CO_ASSERT_EQ(first->permissions.size(), 1u);
    EXPECT_EQ(permission_role(first->permissions[0]), gs::Role::OWNER);

    // Unchanged since the etag: 304, no list.
    auto unchanged = co_await c.list_permissions(id, first->etag);
    EXPECT_FALSE(unchanged);
    EXPECT_EQ(t.last().header("If-None-Match"), *first->etag);

    // Sharing with an address without an account needs the invitation e-mail.
    auto since = t.mark();
    PermissionRes writer = co_await c.insert_permission(
        id, gs::Role::WRITER, gs::VisibilityType::PRIVATE, std::string("stranger@nowhere.test"));
    auto posts = t.drive_requests(since);
    // The client first tries without sending an e-mail. The 400 makes it repeat the request with
    // the notification switched on, and just the second answer reaches the caller.
    CO_ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(arg(posts[0], "sendNotificationEmail"), "false");
    EXPECT_EQ(posts[0].status, 400);
    EXPECT_EQ(arg(posts[1], "sendNotificationEmail"), "true");
    EXPECT_EQ(permission_role(writer), gs::Role::WRITER);
    EXPECT_EQ(writer.get(PermissionRes::emailAddress), "stranger@nowhere.test");

    PermissionRes link = co_await c.insert_permission(
        id, gs::Role::READER, gs::VisibilityType::ANYONE_LINK, std::nullopt);
    EXPECT_EQ(permission_visibility(link), gs::VisibilityType::ANYONE_LINK);
    // Anyone who has the link may read the file, but it must not turn up in searches.
    EXPECT_EQ(link.get(PermissionRes::allowFileDiscovery), false);

    auto changed = co_await c.list_permissions(id, first->etag);
    CO_ASSERT_TRUE(changed);
    // The owner, the invited writer and the link entry. The old etag no longer matches, so the
    // full list comes back with a new one.
    EXPECT_EQ(changed->permissions.size(), 3u);
    EXPECT_NE(changed->etag, first->etag);

    PermissionRes commenter =
        co_await c.update_permission(id, writer.value(PermissionRes::id), gs::Role::COMMENTER);
    EXPECT_EQ(permission_role(commenter), gs::Role::COMMENTER);
    EXPECT_EQ(t.last().header("If-Match"), "*");
    EXPECT_EQ(t.last().method, "PATCH");
    co_await c.delete_permission(id, writer.value(PermissionRes::id));
    EXPECT_EQ(t.last().status, 204);
    // The fake answers 404, which the client treats as done: the permission is gone, as the caller
    // wanted.
    co_await c.delete_permission(id, writer.value(PermissionRes::id));  // gone already
    EXPECT_EQ(t.last().status, 404);
    auto after = co_await c.list_permissions(id);
    EXPECT_EQ(after->permissions.size(), 2u);
}

TEST_F(GDClientTest, PermissionsListWithEtagsAndInsertWithTheInvitationRetry) {
    loop.run(permissions(*this));
}

// Reads the change feed in three ways: as one page, as pages that follow each other, and as a
// batch over several feeds. The start tokens are fetched before the operations they should cover,
// since a feed reports what happened after its token.
Task<void> changes(GDClientTest& t) {
    auto& c = *t.client;
    std::string token = co_await c.get_start_page_token();
    std::string id = t.op({{"op", "write"}, {"path", "/c.txt"}, {"content", "c"}})["id"];
    std::string gone = t.op({{"op", "write"}, {"path", "/gone.txt"}, {"content", "g"}})["id"];
    t.op({{"op", "trash"}, {"id", id}});
    t.op({{"op", "delete"}, {"id", gone}});
    auto page = co_await c.get_changes(std::nullopt, token);
    // Feed entries are looked up by file id, so the test does not depend on their order.
    std::map<std::string, ChangeRes> by_id;
    for (auto& ch : page.value(ChangeListRes::changes))
        by_id.emplace(ch.value(ChangeRes::fileId), ch);
    CO_ASSERT_TRUE(by_id.count(id));
    // A trashed file still has a record, marked as trashed. A deleted one is reported as removed
    // and comes without a record, so readers must not expect one.
    EXPECT_EQ(by_id.at(id).value(ChangeRes::file).get(FileRes::trashed), true);
    CO_ASSERT_TRUE(by_id.count(gone));
    EXPECT_EQ(by_id.at(gone).get(ChangeRes::removed), true);
    EXPECT_FALSE(by_id.at(gone).get(ChangeRes::file));
    std::string next = page.value(ChangeListRes::newStartPageToken);

    // Pages follow each other to the end.
    for (int i = 0; i < 5; ++i)
        t.op({{"op", "write"}, {"path", "/p" + std::to_string(i)}, {"content", "p"}});
    // Five changes in pages of 2 leave more to fetch, so the answer has a token for the next page
    // and no new start token. The start token comes with the last page.
    auto p1 = co_await c.get_changes(std::nullopt, next, 2);
    EXPECT_EQ(p1.value(ChangeListRes::changes).size(), 2u);
    CO_ASSERT_TRUE(p1.get(ChangeListRes::nextPageToken));
    EXPECT_FALSE(p1.get(ChangeListRes::newStartPageToken));

    // One batch for the user's feed and a shared drive's own feed, answered in request order.
    std::string drive = t.op({{"op", "create_drive"}, {"name", "Team"}})["id"];
    // Both tokens are taken after the drive was created, so the batch should report the two files
    // written next.
    std::string mine = co_await c.get_start_page_token();
    std::string theirs = co_await c.get_start_page_token(drive);
    t.op({{"op", "write"}, {"path", "/in-team.txt"}, {"drive", "Team"}, {"content", "t"}});
    t.op({{"op", "write"}, {"path", "/mine.txt"}, {"content", "m"}});
    auto since = t.mark();
    std::vector<ChangesRequest> both = {{std::nullopt, mine}, {drive, theirs}};
    auto pages = co_await c.batch_list_changes(both);
    auto batch = t.drive_requests(since);
    CO_ASSERT_FALSE(batch.empty());
    EXPECT_EQ(batch[0].method, "POST");
    EXPECT_EQ(batch[0].path, "/batch/drive/v3");
    EXPECT_EQ(batch[0].header("Content-Type").rfind("multipart/mixed; boundary=\"", 0), 0u);
    CO_ASSERT_EQ(batch.size(), 3u);  // the batch and its two parts as the fake ran them
    // The journal lists the batch first and then its parts in order, so index 2 is the shared
    // drive's part.
    EXPECT_EQ(arg(batch[2], "driveId"), drive);
    EXPECT_EQ(arg(batch[2], "includeCorpusRemovals"), "true");
    CO_ASSERT_EQ(pages.size(), 2u);
    // Changes without a file record, such as removals, have no name and are left out.
    auto names = [](const ChangeListRes& p) {
        std::set<std::string> out;
        for (const auto& ch : p.value(ChangeListRes::changes))
            if (auto f = ch.get(ChangeRes::file)) out.insert(f->value(FileRes::name));
        return out;
    };
    // The user's feed is checked for the one name it must hold, while the drive's feed must hold
    // exactly its own file.
    EXPECT_TRUE(names(pages[0]).count("mine.txt"));
    EXPECT_EQ(names(pages[1]), (std::set<std::string>{"in-team.txt"}));

    // A part that failed raises its own error, read from its embedded status line and body.
    std::vector<ChangesRequest> with_garbage = {{std::nullopt, mine}, {std::nullopt, "garbage"}};
    std::vector<ChangesRequest> just_mine = {{std::nullopt, mine}};
    // One good and one bad part: the error of the bad part is raised for the whole call, and no
    // partial result is returned.
    EXPECT_TRUE(
        co_await GDClientTest::raises<cloud::BadRequest>(c.batch_list_changes(with_garbage)));
    // The fault is set for GET on the changes path, not for the batch request. The batch itself
    // succeeds with 200, and the 403 is found inside the part.
    t.cloud.add_fault(
        fc::Json{{"method", "GET"},
                 {"path", "/drive/v3/changes"},
                 {"first", 1},
                 {"status", 403},
                 {"body", fc::gd::error_body(403, "insufficientFilePermissions", "no")}});
    FileUpdate rename_root;
    rename_root.name = "new root name";
    EXPECT_TRUE(co_await GDClientTest::raises<GDInsufficientFilePermissions>(
        c.batch_list_changes(just_mine)));
    t.cloud.clear_faults();
    // A reply that is no multipart body is refused.
    t.cloud.add_fault(fc::Json{{"method", "POST"},
                               {"path", "/batch/drive/v3"},
                               {"first", 1},
                               {"status", 200},
                               {"body", fc::Json{{"changes", fc::Json::array()}}}});
    // Status 200 is not enough here, since the answers have to be split out of a multipart body.
    EXPECT_TRUE(co_await GDClientTest::raises<GDBadResponse>(c.batch_list_changes(just_mine)));
    t.cloud.clear_faults();
}

TEST_F(GDClientTest, ChangesPageByPageAndInBatches) {
    loop.run(changes(*this));
}

// Points the client at addresses on a host outside its settings. Thumbnails and links are fetched
// there without a token, while upload sessions are refused before a request is made. The calling
// test checks the other host's journal afterwards.
Task<void> foreign_hosts(GDClientTest& t, std::string foreign) {
    auto& c = *t.client;
    std::string image = t.op({{"op", "write"},
                              {"path", "/p.png"},
                              {"content", "png"},
                              {"mime_type", "image/png"}})["id"];
    // A record whose thumbnail lives on another host.
    t.cloud.add_fault(fc::Json{
        {"method", "GET"},
        {"path", "/drive/v3/files/" + image},
        {"status", 200},
        {"body",
         {{"kind", "drive#file"}, {"id", image}, {"thumbnailLink", foreign + "/thumb/x=s220"}}}});
    // The other host refuses a request without a token; the point is what it was sent.
    EXPECT_TRUE(co_await GDClientTest::raises<cloud::AuthError>(c.get_thumbnail_image(image)));
    t.cloud.clear_faults();
    // The type is left general, since the point is what the request carried and not how it failed.
    EXPECT_TRUE(co_await GDClientTest::raises<cloud::Error>(
        c.download_by_uri(foreign + "/feeds/download/x")));
    // Upload sessions elsewhere are refused before a byte goes out.
    EXPECT_TRUE(co_await GDClientTest::raises<GDForeignAddress>(
        c.upload(conceal(foreign + "/upload?upload_id=1"),
                 std::make_shared<cloud::BytesChunkedReader>("x"), 0)));
    EXPECT_TRUE(co_await GDClientTest::raises<GDForeignAddress>(
        c.get_upload_status(conceal(foreign + "/u"))));
}

// A second fake server plays the foreign host. Its journal shows what arrived there, which the
// client's own results could not prove.
TEST_F(GDClientTest, NoTokenGoesToAHostThatIsNotGoogles) {
    fc::FakeCloud other;
    other.start();
    loop.run(foreign_hosts(*this, other.url()));
    auto seen = other.journal();
    // The thumbnail and the download link must both have arrived; with an empty journal the loop
    // below would pass without checking anything.
    ASSERT_EQ(seen.size() >= 2, true);
    for (const auto& e : seen) {
        EXPECT_EQ(e.header("Authorization"), "") << e.path;
        // Uploads use PUT, so this shows that the refused sessions sent nothing to the other host.
        EXPECT_NE(e.method, "PUT");
    }
    // The record named the size s220, and the client replaced it with s640 on the foreign address
    // too.
    EXPECT_EQ(seen.front().path, "/thumb/x=s640");
    // The other server waits for our kept-alive connection while it stops; the token keeper must
    // not go on refreshing on the idle virtual clock meanwhile.
    loop.call([this] { client->stop(); });
}

}  // namespace
}  // namespace orvane::gd
