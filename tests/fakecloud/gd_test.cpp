// Google Drive fake conformance, written from the public API reference: OAuth2 with PKCE, paging,
// the query language, the changes feed, resumable uploads cut off and resumed, ranged downloads
// and the error bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_provider.h"
#include "sync/cloud/hashes/hashes.h"

namespace fc = orvane::fakecloud;
using fc::Json;

namespace {

// Runs the Drive fake as a real HTTP server and checks its answers as a client would see them.
// Each test gets a fresh cloud with one account, already signed in through the browser page and
// the code exchange. Tests prepare items with control operations through op or through the API
// itself, then read them back with the JSON helpers. The helpers send the fixture's current access
// token, so a test that moves the clock past its lifetime must log in again. Expected checksums
// are computed here from the content that was sent.
std::string md5_of(const std::string& data) {
    orvane::sync::hashes::EvpHasher h(orvane::sync::hashes::EvpHasher::Algorithm::MD5);
    h.update(data);
    return h.hex_digest();
}

// Queries hold spaces, quotes and slashes that cannot stand raw in an address or a form body.
std::string query_escape(const std::string& s) { return fc::url_encode(s); }

class GdTest : public ::testing::Test {
protected:
    // The order matters: the port is known once the server runs, and the login needs the account
    // to exist.
    void SetUp() override {
        cloud.start();
        http = std::make_unique<httplib::Client>("127.0.0.1", cloud.port());
        http->set_read_timeout(20);
        account = cloud.create_account("gd", "ann@example.com", "Ann Example");
        token = login("ann@example.com");
    }

    // The browser step and the code exchange, as an installed app does them.
    std::string login(const std::string& email) {
        // PKCE asks for a verifier of 43 to 128 characters; this one has 8 + 50 = 58.
        std::string verifier = "v3rifier" + std::string(50, 'x');
        // The S256 method hashes the verifier to raw bytes and encodes those as base64url without
        // padding. A hex digest would not match.
        std::string challenge = fc::base64url_nopad(fc::sha256_raw(verifier));
        auto page = http->Get("/o/oauth2/v2/auth?response_type=code&client_id=" + query_escape(fc::gd::CLIENT_ID) +
                              "&scope=drive&code_challenge=" + challenge + "&code_challenge_method=S256&login_hint=" +
                              query_escape(email));
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one.
        EXPECT_TRUE(page && page->status == 200);
        std::string code = code_from(page->body);
        auto res = http->Post("/token",
                              "grant_type=authorization_code&code=" + query_escape(code) + "&client_id=" +
                                  query_escape(fc::gd::CLIENT_ID) + "&client_secret=" + fc::gd::CLIENT_SECRET +
                                  "&code_verifier=" + verifier,
                              "application/x-www-form-urlencoded");
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
        Json j = Json::parse(res->body);
        // Kept in the fixture as a side effect, so a later login replaces it. The access token is
        // returned and the caller must store it.
        refresh_token = j.value("refresh_token", "");
        return j["access_token"].get<std::string>();
    }

    static std::string code_from(const std::string& page) {
        auto start = page.find("<code id=\"code\">");
        auto end = page.find("</code>", start);
        EXPECT_NE(start, std::string::npos);
        // 16 is the length of the opening tag, both for skipping it and for taking it off the
        // length of the text up to the closing tag.
        return page.substr(start + 16, end - start - 16);
    }

    // Built anew on each call, so a changed token takes effect with the next request.
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }

    Json get_json(const std::string& path, int expected = 200) {
        auto res = http->Get(path, auth());
        EXPECT_TRUE(res);
        if (!res) return Json();
        // A wrong status is recorded but the body is still parsed and returned, which lets callers
        // check the fields of an error they expect. An empty body gives a null Json.
        EXPECT_EQ(res->status, expected) << path << "\n" << res->body;
        return res->body.empty() ? Json() : Json::parse(res->body);
    }

    Json send_json(const std::string& method, const std::string& path, const Json& body, int expected = 200) {
        // Any method other than POST and PATCH is sent as DELETE, and the body is then ignored.
        httplib::Result res = method == "POST"    ? http->Post(path, auth(), body.dump(), "application/json")
                              : method == "PATCH" ? http->Patch(path, auth(), body.dump(), "application/json")
                                                  : http->Delete(path, auth());
        EXPECT_TRUE(res);
        if (!res) return Json();
        EXPECT_EQ(res->status, expected) << method << " " << path << "\n" << res->body;
        return res->body.empty() ? Json() : Json::parse(res->body);
    }

    // Goes straight to the cloud object without HTTP or a token, so it works whatever state the
    // login is in.
    Json op(const Json& operation) { return cloud.apply(account["id"].get<std::string>(), operation); }

    std::vector<std::string> names(const std::string& q) {
        std::vector<std::string> out;
        Json page = get_json("/drive/v3/files?pageSize=1000&q=" + query_escape(q));
        for (const auto& f : page["files"]) out.push_back(f["name"]);
        // Sorted so that tests do not depend on the order of the listing. Expected lists must be
        // in byte order, with capitals before small letters: "Plan" comes before "back\slash".
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared before the client, so it is destroyed after it and the server outlives the
    // connection.
    fc::FakeCloud cloud;
    std::unique_ptr<httplib::Client> http;
    Json account;
    std::string token;
    std::string refresh_token;
};

// Takes codes and tokens through their refusals and their uses. The form helper returns the status
// along with the body because OAuth errors are told apart by both.
TEST_F(GdTest, TokenEndpointChecksPkceCodesAndRefreshTokens) {
    auto form = [&](const std::string& body) {
        auto res = http->Post("/token", body, "application/x-www-form-urlencoded");
        EXPECT_TRUE(res);
        return std::make_pair(res->status, Json::parse(res->body));
    };
    std::string client = "&client_id=" + query_escape(fc::gd::CLIENT_ID) + "&client_secret=" + fc::gd::CLIENT_SECRET;
    // The challenge is not the hash of either verifier tried below, so the exchange has to fail on
    // PKCE alone.
    auto page = http->Get("/o/oauth2/v2/auth?response_type=code&client_id=" + query_escape(fc::gd::CLIENT_ID) +
                          "&code_challenge=abc123&code_challenge_method=S256");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);  // the only account is approved without a hint
    std::string code = code_from(page->body);
    auto [status, body] = form("grant_type=authorization_code&code=" + query_escape(code) + client + "&code_verifier=wrong");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["error"], "invalid_grant");
    // A code is good for one attempt only.
    std::tie(status, body) = form("grant_type=authorization_code&code=" + query_escape(code) + client + "&code_verifier=x");
    EXPECT_EQ(body["error"], "invalid_grant");
    // A client that is not known is answered 401, unlike a bad code, which is 400.
    std::tie(status, body) = form("grant_type=authorization_code&code=x&client_id=someone-else&client_secret=y");
    EXPECT_EQ(status, 401);
    EXPECT_EQ(body["error"], "invalid_client");
    std::tie(status, body) = form("grant_type=password" + client);
    EXPECT_EQ(body["error"], "unsupported_grant_type");

    // The standing code of the control API works without PKCE (a pasted code).
    std::tie(status, body) = form("grant_type=authorization_code&code=" +
                                  query_escape(account["login_code"].get<std::string>()) + client);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["token_type"], "Bearer");
    EXPECT_EQ(body["expires_in"], 3599);

    // This is the refresh token that the login in SetUp stored.
    std::tie(status, body) = form("grant_type=refresh_token&refresh_token=" + query_escape(refresh_token) + client);
    ASSERT_EQ(status, 200);
    // No new refresh token comes with the answer, so a client must go on using the one it has.
    EXPECT_FALSE(body.contains("refresh_token"));
    std::string fresh = body["access_token"];

    auto info = http->Get("/oauth2/v1/userinfo", {{"Authorization", "Bearer " + fresh}});
    ASSERT_TRUE(info);
    EXPECT_EQ(Json::parse(info->body)["email"], "ann@example.com");

    // Access tokens die with the clock, refresh tokens with revocation.
    cloud.advance_clock(std::chrono::hours(1));
    // The token's lifetime is 3599 seconds, so an hour (3600) is just enough to end it. The helper
    // sends the token from SetUp.
    EXPECT_EQ(get_json("/drive/v3/about?fields=*", 401)["error"]["errors"][0]["reason"], "authError");
    auto revoked = http->Post("/revoke", "token=" + query_escape(refresh_token), "application/x-www-form-urlencoded");
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->status, 200);
    // The same request succeeded above, so the revocation is what makes it fail now.
    std::tie(status, body) = form("grant_type=refresh_token&refresh_token=" + query_escape(refresh_token) + client);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["error"], "invalid_grant");
}

// Reads a folder in pages and checks that together they hold each of its files once and nothing
// from outside it.
TEST_F(GdTest, ListingPagesThroughAFolderWithoutLossOrRepeats) {
    std::string folder = op({{"op", "mkdir"}, {"path", "/big"}})["id"];
    // 25 files at 10 per page make pages of 10, 10 and 5.
    for (int i = 0; i < 25; ++i) op({{"op", "write"}, {"path", "/big/f" + std::to_string(i)}, {"content", "x"}});
    // Lies outside the folder, so the count of 25 below would be wrong if the parent condition
    // were ignored.
    op({{"op", "write"}, {"path", "/elsewhere"}, {"content", "y"}});
    std::set<std::string> seen;
    std::string page_token;
    int pages = 0;
    do {
        Json page = get_json("/drive/v3/files?pageSize=10&fields=nextPageToken,files(id,name,md5Checksum)&q=" +
                             query_escape("trashed=false and '" + folder + "' in parents") +
                             (page_token.empty() ? "" : "&pageToken=" + page_token));
        for (const auto& f : page["files"]) {
            // insert reports false for an id already seen, which is how a repeat across pages
            // shows up.
            EXPECT_TRUE(seen.insert(f["id"].get<std::string>()).second);
            EXPECT_EQ(f["md5Checksum"], md5_of("x"));
            EXPECT_FALSE(f.contains("mimeType"));  // only the fields asked for
        }
        page_token = page.value("nextPageToken", "");
        ++pages;
    } while (!page_token.empty());
    EXPECT_EQ(seen.size(), 25u);
    // The short third page carries no token, so there is no empty fourth page.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(get_json("/drive/v3/files?pageToken=garbage", 400)["error"]["errors"][0]["location"], "pageToken");
    // Without `fields` only the default fields come back.
    Json plain = get_json("/drive/v3/files?pageSize=1");
    EXPECT_EQ(plain["kind"], "drive#fileList");
    // size is not one of the default fields, so a client has to ask for it.
    EXPECT_FALSE(plain["files"][0].contains("size"));
}

// Sets up items that differ in name, type, time, trash, star and owner, then runs a table of
// queries against them, each with the names it must find.
TEST_F(GdTest, QueryLanguageSelectsWhatTheReferenceSays) {
    op({{"op", "mkdir"}, {"path", "/Docs"}});
    // The quotes in the name have to be escaped in a query, which the first case of the table
    // checks.
    op({{"op", "write"}, {"path", "/Docs/O'Brien's notes.txt"}, {"content", "quarterly figures"},
        {"mime_type", "text/plain"}, {"modified_time", "2024-03-01T10:00:00Z"}});
    op({{"op", "write"}, {"path", "/Docs/back\\slash"}, {"content", "b"}, {"modified_time", "2023-01-01T00:00:00Z"}});
    // A native document has no uploaded bytes but must still be listed among its folder's
    // children.
    op({{"op", "native"}, {"path", "/Docs/Plan"}, {"mime_type", "application/vnd.google-apps.document"}});
    op({{"op", "write"}, {"path", "/photo.jpg"}, {"content", "jpg"}, {"mime_type", "image/jpeg"}});
    op({{"op", "write"}, {"path", "/old.txt"}, {"content", "old"}});
    op({{"op", "trash"}, {"path", "/old.txt"}});
    op({{"op", "star"}, {"path", "/photo.jpg"}});
    op({{"op", "shared_with_me"}, {"name", "From Bob"}, {"content", "hi"}, {"by", "bob@example.com"}});
    // If the lookup does not find exactly one folder, docs stays empty and the case that uses it
    // fails with its query printed, instead of this line indexing into an empty list.
    std::string docs = names("name = 'Docs'").size() == 1 ? get_json("/drive/v3/files?q=" + query_escape("name = 'Docs'"))["files"][0]["id"].get<std::string>() : "";
    using V = std::vector<std::string>;
    // C++ and the query language each take a layer of escapes: the literal 'back\\\\slash' is sent
    // as 'back\\slash' and stands for the name back\slash.
    const std::pair<std::string, V> cases[] = {
        {"name = 'O\\'Brien\\'s notes.txt'", {"O'Brien's notes.txt"}},
        {"name = 'back\\\\slash'", {"back\\slash"}},
        {"trashed = true", {"old.txt"}},
        {"trashed=false and '" + docs + "' in parents and mimeType != 'application/vnd.google-apps.folder'",
         {"O'Brien's notes.txt", "Plan", "back\\slash"}},
        {"mimeType contains 'image/'", {"photo.jpg"}},
        {"fullText contains 'quarterly'", {"O'Brien's notes.txt"}},
        {"name contains 'notes'", {"O'Brien's notes.txt"}},
        {"starred and trashed=false", {"photo.jpg"}},
        {"sharedWithMe", {"From Bob"}},
        {"modifiedTime > '2024-01-01T00:00:00' and modifiedTime < '2024-06-01T00:00:00'", {"O'Brien's notes.txt"}},
        {"(name = 'Plan' or name = 'photo.jpg') and not trashed", {"Plan", "photo.jpg"}},
        {"'bob@example.com' in owners", {"From Bob"}},
    };
    for (const auto& [q, expected] : cases) {
        // The query is printed on failure, since all cases share this one line.
        EXPECT_EQ(names(q), expected) << q;
    }
    // Items "another user" made are not the user's own; ones our user makes are.
    send_json("POST", "/drive/v3/files", {{"name", "mine.txt"}});
    // The items made with op above must not be found here, though they lie in the same account;
    // the file created through the API is.
    EXPECT_EQ(names("'me' in owners and trashed = false"), V{"mine.txt"});
    // Each text is wrong in its own way: a string that is not closed, an operator that name does
    // not take, an unknown field, a value that is not a boolean and a missing parenthesis.
    for (const char* bad : {"name = 'unterminated", "name > 'a'", "size = '3'", "trashed = maybe", "(name = 'a'"}) {
        Json err = get_json(std::string("/drive/v3/files?q=") + query_escape(bad), 400);
        EXPECT_EQ(err["error"]["errors"][0]["location"], "q") << bad;
    }
}

// Makes a series of changes to four items and checks that the feed gives their final state, where
// it ends, and how it treats shared drives.
TEST_F(GdTest, ChangesFeedFollowsCreateRenameMoveTrashAndDelete) {
    // Taken before the first change, so the feed read from here holds this test's changes and
    // nothing earlier.
    std::string start = get_json("/drive/v3/changes/startPageToken?fields=*")["startPageToken"];
    Json folder = send_json("POST", "/drive/v3/files?fields=*", {{"name", "dest"}, {"mimeType", "application/vnd.google-apps.folder"}});
    Json a = send_json("POST", "/drive/v3/files", {{"name", "a.txt"}});
    Json b = send_json("POST", "/drive/v3/files", {{"name", "b.txt"}});
    send_json("PATCH", "/drive/v3/files/" + a["id"].get<std::string>(), {{"name", "a2.txt"}});
    // A move names both parents. The new folder lies in the root as a.txt does, so the folder's
    // own parent is the one to remove.
    send_json("PATCH", "/drive/v3/files/" + a["id"].get<std::string>() + "?addParents=" + folder["id"].get<std::string>() +
                           "&removeParents=" + folder["parents"][0].get<std::string>(), Json::object());
    send_json("PATCH", "/drive/v3/files/" + b["id"].get<std::string>(), {{"trashed", true}});
    Json c = send_json("POST", "/drive/v3/files", {{"name", "c.txt"}});
    // A successful delete has no body, hence 204 and an unused result.
    send_json("DELETE", "/drive/v3/files/" + c["id"].get<std::string>(), Json(), 204);

    // One change per item, in the state it has now, read one per page.
    std::map<std::string, Json> latest;
    std::string token = start;
    std::string new_start;
    int pages = 0;
    while (!token.empty()) {
        // One change per page makes the loop follow a page token at every step.
        Json page = get_json("/drive/v3/changes?fields=*&pageSize=1&includeItemsFromAllDrives=true&supportsAllDrives=true"
                             "&includeCorpusRemovals=true&pageToken=" + token);
        for (const auto& ch : page["changes"]) {
            // Checked before the assignment, which would otherwise hide a repeat by overwriting
            // the earlier entry.
            EXPECT_FALSE(latest.count(ch["fileId"])) << "an item appears once";
            latest[ch["fileId"]] = ch;
        }
        token = page.value("nextPageToken", "");
        // The default keeps the earlier value when a page has no newStartPageToken.
        new_start = page.value("newStartPageToken", new_start);
        ++pages;
    }
    // Eight requests touched four items: the folder, a, b and c.
    ASSERT_EQ(latest.size(), 4u);
    const Json& ca = latest[a["id"]];
    EXPECT_EQ(ca["file"]["name"], "a2.txt");
    EXPECT_EQ(ca["file"]["parents"][0], folder["id"]);
    EXPECT_EQ(latest[b["id"]]["file"]["trashed"], true);
    EXPECT_EQ(latest[b["id"]]["removed"], false);
    EXPECT_EQ(latest[c["id"]]["removed"], true);
    // For an item that is gone the change names its id and carries no file.
    EXPECT_FALSE(latest[c["id"]].contains("file"));
    EXPECT_GE(pages, 4);

    Json after = get_json("/drive/v3/changes?pageToken=" + new_start);
    EXPECT_TRUE(after["changes"].empty());
    // With nothing new the same token comes back, so a client can poll with it again and again.
    EXPECT_EQ(after["newStartPageToken"], new_start);
    // The number lies far past the end of the log, and is refused instead of read as "no changes".
    EXPECT_EQ(get_json("/drive/v3/changes?pageToken=999999", 400)["error"]["errors"][0]["reason"], "invalid");

    // Each shared drive keeps its own log; My Drive's shows its items only when asked to.
    op({{"op", "create_drive"}, {"name", "Team"}});
    std::string drive_id = get_json("/drive/v3/drives?fields=*")["drives"][0]["id"];
    // Taken after the drive was created, so its log shows just the file written next.
    std::string drive_start = get_json("/drive/v3/changes/startPageToken?supportsAllDrives=true&driveId=" + drive_id)["startPageToken"];
    op({{"op", "write"}, {"drive", "Team"}, {"path", "/shared.txt"}, {"content", "s"}});
    Json drive_changes = get_json("/drive/v3/changes?fields=*&supportsAllDrives=true&includeItemsFromAllDrives=true&driveId=" +
                                  drive_id + "&pageToken=" + drive_start);
    ASSERT_EQ(drive_changes["changes"].size(), 1u);
    EXPECT_EQ(drive_changes["changes"][0]["file"]["driveId"], drive_id);
    // Without the two shared drive flags, neither the new drive nor its file shows in the user's
    // own feed.
    Json mine = get_json("/drive/v3/changes?fields=*&pageToken=" + new_start);
    EXPECT_TRUE(mine["changes"].empty()) << mine.dump();
    Json all = get_json("/drive/v3/changes?fields=*&supportsAllDrives=true&includeItemsFromAllDrives=true&pageToken=" + new_start);
    // The two are the drive itself and the file in it, in that order.
    ASSERT_EQ(all["changes"].size(), 2u);
    EXPECT_EQ(all["changes"][0]["changeType"], "drive");
}

// Sends a request whose body stops after `sent` of its declared bytes, then hangs up.
void send_cut_request(int port, const std::string& head, const std::string& body_part) {
    // A plain socket is used because an HTTP client would send all the bytes it declared. Here the
    // head may promise more than body_part holds.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string all = head + body_part;
    std::size_t off = 0;
    // send may take fewer bytes than offered, so the loop goes on from where it stopped.
    while (off < all.size()) {
        // MSG_NOSIGNAL makes a connection closed by the server a failed send; otherwise SIGPIPE
        // would end the whole test program.
        auto n = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Checks that items in the application data folder stay out of the normal listing and feed, and
// show up when their space is asked for.
TEST_F(GdTest, TheApplicationDataFolderIsItsOwnSpace) {
    // Taken before the folder's first use, so that its creation is part of the feed read below.
    std::string start = get_json("/drive/v3/changes/startPageToken?fields=*")["startPageToken"];
    Json in_app = send_json("POST", "/drive/v3/files?fields=*",
                            {{"name", "settings.json"}, {"parents", {"appDataFolder"}}});
    send_json("POST", "/drive/v3/files", {{"name", "visible.txt"}});
    EXPECT_EQ(in_app["spaces"], Json::array({"appDataFolder"}));
    Json folder = get_json("/drive/v3/files/appDataFolder?fields=*");
    // The parent was given by its alias, but the item shows the folder's real id.
    EXPECT_EQ(in_app["parents"], Json::array({folder["id"]}));
    EXPECT_EQ(folder["spaces"], Json::array({"appDataFolder"}));
    // The folder is the root of its own space and so has no parent.
    EXPECT_FALSE(folder.contains("parents"));
    // Lists the names a query finds within the given spaces, sorted so that the order of the
    // listing does not matter.
    auto listed = [&](const std::string& spaces, const std::string& q) {
        std::vector<std::string> out;
        Json page = get_json("/drive/v3/files?q=" + query_escape(q) + "&spaces=" + query_escape(spaces));
        for (const auto& f : page["files"]) out.push_back(f["name"]);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(listed("appDataFolder", "'appDataFolder' in parents"), std::vector<std::string>{"settings.json"});
    // The same query as above finds nothing once the space is drive: the space limits the result
    // even when the query names the folder.
    EXPECT_EQ(listed("drive", "'appDataFolder' in parents"), std::vector<std::string>{});
    EXPECT_EQ(listed("drive", "trashed=false"), std::vector<std::string>{"visible.txt"});
    // Several spaces are separated by commas, and a blank after the comma is accepted.
    EXPECT_EQ(listed("appDataFolder, drive", "trashed=false"),
              (std::vector<std::string>{"settings.json", "visible.txt"}));
    // Changes: the folder made on first use and the file in it show only in their space.
    auto changed = [&](const std::string& spaces) {
        std::vector<std::string> out;
        Json page = get_json("/drive/v3/changes?fields=*&pageToken=" + start + "&spaces=" + query_escape(spaces));
        for (const auto& ch : page["changes"]) out.push_back(ch["file"]["name"]);
        return out;
    };
    EXPECT_EQ(changed("drive"), std::vector<std::string>{"visible.txt"});
    // This list is not sorted, so the order is part of the check: the folder is logged before the
    // file that caused it to be made.
    EXPECT_EQ(changed("appDataFolder"), (std::vector<std::string>{"appDataFolder", "settings.json"}));
}

// Sends 1 MiB in three steps with the middle one cut off, resumes from what the server reports,
// and then checks a finished session and an expired one.
TEST_F(GdTest, ResumableUploadSurvivesACutAndResumesFromTheRangeHeader) {
    const std::size_t MIB = 1024 * 1024;
    std::string content(MIB, '\0');
    // The bytes vary along the content so that a lost, repeated or misplaced piece changes the
    // checksum. With equal bytes a swap would go unnoticed.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
    httplib::Headers init = auth();
    init.emplace("X-Upload-Content-Type", "application/pdf");
    init.emplace("X-Upload-Content-Length", std::to_string(MIB));
    // The session address must be built from the forwarded scheme and host, as seen from in front
    // of a proxy.
    init.emplace("X-Forwarded-Proto", "https");
    init.emplace("X-Forwarded-Host", "www.googleapis.test");
    auto started = http->Post("/upload/drive/v3/files?uploadType=resumable&supportsAllDrives=true", init,
                              Json{{"name", "report.pdf"}, {"modifiedTime", "2024-05-01T08:00:00.000Z"}}.dump(),
                              "application/json");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    std::string location = started->get_header_value("Location");
    const std::string PREFIX = "https://www.googleapis.test/upload/drive/v3/files?uploadType=resumable&upload_id=";
    // rfind with position 0 looks at the start alone, so this tests for a prefix.
    ASSERT_EQ(location.rfind(PREFIX, 0), 0u) << location;
    // Only path and query are kept, because the client is bound to the local server and the
    // forwarded host does not exist.
    std::string session_path = location.substr(std::string("https://www.googleapis.test").size());

    // Sends a piece to the session, or a status query when the body is empty. An empty range
    // leaves the header out.
    auto put = [&](const std::string& range, const std::string& body) {
        httplib::Headers h = auth();
        if (!range.empty()) h.emplace("Content-Range", range);
        auto res = http->Put(session_path, h, body, "application/octet-stream");
        EXPECT_TRUE(res);
        return res;
    };
    // 512 KiB is two whole units, so all of it is kept and the answer names 524287 as the last
    // byte.
    auto first = put("bytes 0-524287/1048576", content.substr(0, 512 * 1024));
    ASSERT_EQ(first->status, 308);
    EXPECT_EQ(first->get_header_value("Range"), "bytes=0-524287");

    // The next chunk is cut off after 300 KiB: whole 256 KiB units of it are kept.
    std::string head = "PUT " + session_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                       "\r\nContent-Range: bytes 524288-1048575/1048576\r\nContent-Length: 524288\r\n\r\n";
    // Of the 307200 bytes sent, one unit of 262144 is kept and 45056 are dropped: 524288 + 262144
    // = 786432 bytes, so the last one is 786431.
    send_cut_request(cloud.port(), head, content.substr(512 * 1024, 300 * 1024));
    std::string range;
    // The server notices the hang-up in its own time, so the status is asked for up to 200 times,
    // 20 ms apart, which allows about 4 seconds.
    for (int i = 0; i < 200 && range != "bytes=0-786431"; ++i) {
        auto status = put("bytes */*", "");
        ASSERT_EQ(status->status, 308);
        range = status->get_header_value("Range");
        if (range != "bytes=0-786431") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(range, "bytes=0-786431");

    // The remaining 262144 bytes bring the session to its total, and the answer changes from 308
    // to the finished item.
    auto done = put("bytes 786432-1048575/1048576", content.substr(786432));
    ASSERT_EQ(done->status, 200) << done->body;
    Json file = Json::parse(done->body);
    Json full = get_json("/drive/v3/files/" + file["id"].get<std::string>() + "?fields=*");
    // Matches only if the three pieces were joined without a gap or an overlap.
    EXPECT_EQ(full["md5Checksum"], md5_of(content));
    EXPECT_EQ(full["size"], std::to_string(MIB));
    EXPECT_EQ(full["mimeType"], "application/pdf");
    // The time given when the session was started must hold, not the time at which the last chunk
    // arrived.
    EXPECT_EQ(full["modifiedTime"], "2024-05-01T08:00:00.000Z");
    // A finished session answers its status query with the item.
    EXPECT_EQ(put("bytes */*", "")->status, 200);

    // A session left for more than a week is gone.
    auto other = http->Post("/upload/drive/v3/files?uploadType=resumable", init, "{}", "application/json");
    ASSERT_TRUE(other);
    // The same forwarded headers were sent, so the same prefix is cut off.
    std::string other_path = other->get_header_value("Location").substr(std::string("https://www.googleapis.test").size());
    cloud.advance_clock(std::chrono::hours(24 * 8));
    // The clock has also ended the access token. Without a new login the answer would be 401 and
    // would say nothing about the session.
    token = login("ann@example.com");
    auto expired = http->Put(other_path, auth(), std::string("abc"), "application/octet-stream");
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 404);
}

// Creates a file with a simple upload, replaces its content and name with one multipart request,
// and checks that both contents remain as revisions.
TEST_F(GdTest, SimpleAndMultipartUploadsUpdateContentAndKeepRevisions) {
    auto media = http->Post("/upload/drive/v3/files?uploadType=media&fields=id,name,md5Checksum", auth(), "first", "text/plain");
    ASSERT_TRUE(media);
    ASSERT_EQ(media->status, 200) << media->body;
    Json f = Json::parse(media->body);
    // A media upload carries no metadata, so the file gets the default name.
    EXPECT_EQ(f["name"], "Untitled");
    std::string id = f["id"];
    std::string boundary = "b0undary";
    // The JSON part comes first and the content second. The line break before each delimiter is
    // not part of the content, which the checksum below confirms.
    std::string body = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                       Json{{"name", "renamed.txt"}}.dump() + "\r\n--" + boundary +
                       "\r\nContent-Type: text/plain\r\n\r\nsecond version\r\n--" + boundary + "--";
    auto multi = http->Patch("/upload/drive/v3/files/" + id + "?uploadType=multipart&fields=*", auth(), body,
                             "multipart/related; boundary=" + boundary);
    ASSERT_TRUE(multi);
    ASSERT_EQ(multi->status, 200) << multi->body;
    Json updated = Json::parse(multi->body);
    EXPECT_EQ(updated["name"], "renamed.txt");
    EXPECT_EQ(updated["md5Checksum"], md5_of("second version"));
    Json revisions = get_json("/drive/v3/files/" + id + "/revisions?fields=*");
    // One revision for each of the two contents, the oldest first.
    ASSERT_EQ(revisions["revisions"].size(), 2u);
    EXPECT_EQ(revisions["revisions"][0]["md5Checksum"], md5_of("first"));
    // head is an alias for the newest revision.
    EXPECT_EQ(get_json("/drive/v3/files/" + id + "/revisions/head?fields=*")["md5Checksum"], md5_of("second version"));
    // parents is not writable on update: moves go through addParents/removeParents.
    EXPECT_EQ(send_json("PATCH", "/drive/v3/files/" + id, {{"parents", {"x"}}}, 403)["error"]["errors"][0]["reason"],
              "fieldNotWritable");
}

// Covers whole, partial and impossible ranges of a stored file, then a native document, which has
// no bytes to download and has to be exported.
TEST_F(GdTest, DownloadsHonourRangesAndNativeDocumentsExport) {
    std::string id = op({{"op", "write"}, {"path", "/data.bin"}, {"content", "0123456789"}})["id"];
    auto whole = http->Get("/drive/v3/files/" + id + "?alt=media", auth());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, "0123456789");
    httplib::Headers ranged = auth();
    // Both ends are inclusive, so 2-5 is four bytes.
    ranged.emplace("Range", "bytes=2-5");
    auto part = http->Get("/drive/v3/files/" + id + "?alt=media", ranged);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "2345");
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 2-5/10");
    httplib::Headers past = auth();
    // The file's last byte is at position 9, so a range from 10 starts past the end. The 416
    // answer gives the real size in place of a range.
    past.emplace("Range", "bytes=10-");
    auto bad = http->Get("/drive/v3/files/" + id + "?alt=media", past);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 416);
    EXPECT_EQ(bad->get_header_value("Content-Range"), "bytes */10");

    // Generated content: large files cost no memory, any window can be read.
    std::string big = op({{"op", "write"}, {"path", "/big.bin"}, {"size", 64 * 1024 * 1024}, {"seed", 3}})["id"];
    httplib::Headers tail = auth();
    // A range with no start counts from the end: the last 16 of 67108864 bytes begin at 67108848.
    tail.emplace("Range", "bytes=-16");
    auto end = http->Get("/drive/v3/files/" + big + "?alt=media", tail);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 206);
    EXPECT_EQ(end->body.size(), 16u);
    EXPECT_EQ(end->get_header_value("Content-Range"), "bytes 67108848-67108863/67108864");

    std::string doc = op({{"op", "native"}, {"path", "/Plan"}, {"content", "the plan"}})["id"];
    Json meta = get_json("/drive/v3/files/" + doc + "?fields=*");
    // A native document has no stored bytes, so checksum and size are absent, not empty or zero.
    EXPECT_FALSE(meta.contains("md5Checksum"));
    EXPECT_FALSE(meta.contains("size"));
    // Refused with a reason of its own, which a client can use to tell it from a lack of
    // permission and export instead.
    EXPECT_EQ(get_json("/drive/v3/files/" + doc + "?alt=media", 403)["error"]["errors"][0]["reason"], "fileNotDownloadable");
    auto exported = http->Get("/drive/v3/files/" + doc + "/export?mimeType=text%2Fplain", auth());
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->status, 200);
    EXPECT_NE(exported->body.find("the plan"), std::string::npos);
    std::string link = meta["exportLinks"]["application/pdf"];
    // Export links are absolute. The server's own address is checked here and then cut off, since
    // the client takes a path.
    ASSERT_EQ(link.rfind(cloud.url(), 0), 0u) << link;
    auto via_link = http->Get(link.substr(cloud.url().size()), auth());
    ASSERT_TRUE(via_link);
    EXPECT_EQ(via_link->status, 200);
    EXPECT_EQ(via_link->get_header_value("Content-Type"), "application/pdf");
}

// Checks the shape of error answers: a missing file, injected rate limits, a full quota and a
// missing parameter.
TEST_F(GdTest, ErrorBodiesCarryReasonsAndRateLimitsRetryAfter) {
    Json missing = get_json("/drive/v3/files/nope?fields=*", 404);
    EXPECT_EQ(missing["error"]["code"], 404);
    EXPECT_EQ(missing["error"]["errors"][0]["reason"], "notFound");
    EXPECT_EQ(missing["error"]["errors"][0]["location"], "fileId");

    // Each fault applies to one request. The two are used up in the order they were added: the
    // first listing gets 403, the second 429 and the third goes through.
    cloud.add_fault(Json{{"path", "/drive/v3/files"}, {"first", 1}, {"status", 403},
                         {"body", fc::gd::error_body(403, "userRateLimitExceeded", "User Rate Limit Exceeded", "", "", "usageLimits")}});
    cloud.add_fault(Json{{"path", "/drive/v3/files"}, {"first", 1}, {"status", 429}, {"headers", {{"Retry-After", "3"}}},
                         {"body", fc::gd::error_body(429, "rateLimitExceeded", "Rate Limit Exceeded", "", "", "usageLimits")}});
    auto limited = http->Get("/drive/v3/files", auth());
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 403);
    EXPECT_EQ(Json::parse(limited->body)["error"]["errors"][0]["reason"], "userRateLimitExceeded");
    auto throttled = http->Get("/drive/v3/files", auth());
    ASSERT_TRUE(throttled);
    EXPECT_EQ(throttled->status, 429);
    EXPECT_EQ(throttled->get_header_value("Retry-After"), "3");
    EXPECT_EQ(http->Get("/drive/v3/files", auth())->status, 200);

    // The limit is 4 bytes and the content has 7.
    op({{"op", "set_quota"}, {"limit", 4}});
    auto full = http->Post("/upload/drive/v3/files?uploadType=media", auth(), "too big", "text/plain");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 403);
    EXPECT_EQ(Json::parse(full->body)["error"]["errors"][0]["reason"], "storageQuotaExceeded");

    Json about = get_json("/drive/v3/about?fields=*");
    EXPECT_EQ(about["user"]["emailAddress"], "ann@example.com");
    // The API gives 64-bit numbers as strings in JSON, so the limit is compared with "4".
    EXPECT_EQ(about["storageQuota"]["limit"], "4");
    // The about call has no default fields; leaving fields out is an error.
    EXPECT_EQ(get_json("/drive/v3/about", 400)["error"]["errors"][0]["reason"], "required");
}

// Sends three requests in one batch and checks that each gets its own answer, in order, and that
// the one that fails leaves the others alone.
TEST_F(GdTest, BatchRunsEachEmbeddedRequestAndAnswersInOrder) {
    op({{"op", "create_drive"}, {"name", "Team"}});
    std::string drive_id = get_json("/drive/v3/drives")["drives"][0]["id"];
    op({{"op", "write"}, {"path", "/mine.txt"}, {"content", "m"}});
    op({{"op", "write"}, {"drive", "Team"}, {"path", "/team.txt"}, {"content", "t"}});
    std::string boundary = "AbCdEfGhIjKlMnOp";
    // Builds one part with a bare request line and no token of its own, so the Authorization
    // header of the outer request has to count for all parts.
    auto part = [&](const std::string& id, const std::string& uri) {
        return "--" + boundary + "\r\nContent-Type: application/http\r\nContent-ID: <" + id + ">\r\n\r\nGET " + uri +
               " HTTP/1.1\r\n";
    };
    // The first reads the user's own feed, the second the shared drive's, and the third asks for a
    // file that does not exist. Full addresses and plain paths are both used.
    std::string body = part("1", cloud.url() + "/drive/v3/changes?pageToken=1&fields=*") + "\r\n" +
                       part("2", cloud.url() + "/drive/v3/changes?pageToken=1&fields=*&supportsAllDrives=true"
                                               "&includeItemsFromAllDrives=true&driveId=" + drive_id) + "\r\n" +
                       part("3", "/drive/v3/files/nope") + "\r\n--" + boundary + "--";
    // The boundary is quoted here, unlike in the multipart upload, so the server has to strip the
    // quotes.
    auto res = http->Post("/batch/drive/v3", auth(), body, "multipart/mixed; boundary=\"" + boundary + "\"");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::string type = res->get_header_value("Content-Type");
    ASSERT_EQ(type.rfind("multipart/mixed; boundary=", 0), 0u);
    // The server picks its own boundary, so it is read from the Content-Type of the reply.
    std::string reply_boundary = "--" + type.substr(type.find('=') + 1);
    std::vector<std::string> replies;
    // Each reply runs from one delimiter to the next. The closing delimiter ends the third reply,
    // and the search from there finds no other, so the loop stops with three.
    for (auto pos = res->body.find(reply_boundary); pos != std::string::npos;) {
        auto next = res->body.find(reply_boundary, pos + reply_boundary.size());
        if (next == std::string::npos) break;
        replies.push_back(res->body.substr(pos, next - pos));
        pos = next;
    }
    ASSERT_EQ(replies.size(), 3u);
    // The reply repeats the Content-ID with "response-" in front, which lets a client match
    // answers to its requests.
    EXPECT_NE(replies[0].find("Content-ID: <response-1>"), std::string::npos);
    EXPECT_NE(replies[0].find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(replies[0].find("mine.txt"), std::string::npos);
    // The first request did not ask for shared drives, so the team file must be missing from it.
    EXPECT_EQ(replies[0].find("team.txt"), std::string::npos);
    EXPECT_NE(replies[1].find("team.txt"), std::string::npos);
    EXPECT_NE(replies[2].find("HTTP/1.1 404"), std::string::npos);
    EXPECT_NE(replies[2].find("notFound"), std::string::npos);

    // A single request that is not wrapped in multipart/mixed is refused as a whole.
    auto flat = http->Post("/batch/drive/v3", auth(), "GET /drive/v3/about HTTP/1.1\r\n", "application/http");
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->status, 400);
}

}  // namespace
