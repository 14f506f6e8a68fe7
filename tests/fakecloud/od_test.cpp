// OneDrive fake conformance, written from the Microsoft Graph v1.0 and identity platform
// references: PKCE for a public client, rotating refresh tokens, items by id and by path, paging,
// delta through create/rename/move/delete, upload sessions with the Content-Range rules, ranged
// downloads through the 302, $batch, and the error bodies.
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakecloud/core/server.h"
#include "fakecloud/od/od_provider.h"
#include "sync/cloud/hashes/hashes.h"

namespace fc = orvane::fakecloud;
using fc::Json;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with its own cloud, a personal
// account and a completed login. Requests go over real HTTP to the loopback address, and auth()
// sends whatever `token` holds at that moment.
class OdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server has to be running before its port is read, and the account must exist before
        // login can name it.
        cloud.start();
        http = std::make_unique<httplib::Client>("127.0.0.1", cloud.port());
        // A request that gets no answer fails after 20 seconds instead of hanging the test run.
        http->set_read_timeout(20);
        account = cloud.create_account("od", "ann@outlook.com", "Ann Example");
        token = login("ann@outlook.com");
    }

    static std::string code_from(const std::string& page) {
        auto start = page.find("<code id=\"code\">");
        auto end = page.find("</code>", start);
        EXPECT_NE(start, std::string::npos) << page;
        // 16 is the length of the opening tag searched for above, so the result is just the text
        // between the tags.
        return page.substr(start + 16, end - start - 16);
    }

    // Plays the browser's part of the sign-in. The S256 challenge is the unpadded base64url form
    // of the verifier's SHA-256, so the token request must later present the same verifier.
    // login_hint selects the account, and the page returns the code at once.
    std::string authorize(const std::string& email, const std::string& verifier) {
        std::string challenge = fc::base64url_nopad(fc::sha256_raw(verifier));
        auto page = http->Get("/common/oauth2/v2.0/authorize?client_id=" + std::string(fc::od::CLIENT_ID) +
                              "&response_type=code&scope=" + fc::url_encode("Files.ReadWrite.All offline_access") +
                              "&code_challenge=" + challenge + "&code_challenge_method=S256&login_hint=" +
                              fc::url_encode(email));
        EXPECT_TRUE(page && page->status == 200);
        return code_from(page->body);
    }

    // Returns the status without checking it, so that tests can examine refusals as well as
    // successes.
    std::pair<int, Json> token_request(const std::string& form) {
        auto res = http->Post("/common/oauth2/v2.0/token", form, "application/x-www-form-urlencoded");
        EXPECT_TRUE(res);
        return {res->status, Json::parse(res->body)};
    }

    // Runs the whole code exchange and returns the access token, which the caller must store in
    // `token`. The refresh token is stored here as a side effect.
    std::string login(const std::string& email) {
        // 43 characters is the shortest verifier that PKCE allows.
        std::string verifier(43, 'v');
        std::string code = authorize(email, verifier);
        auto [status, body] = token_request("grant_type=authorization_code&client_id=" + std::string(fc::od::CLIENT_ID) +
                                            "&code=" + fc::url_encode(code) + "&code_verifier=" + verifier);
        EXPECT_EQ(status, 200) << body.dump();
        refresh_token = body.value("refresh_token", "");
        return body.value("access_token", "");
    }

    // Built anew for each request, so assigning `token` is enough to switch to another user or a
    // newer token.
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }

    // A wrong status is recorded without stopping the test, and the body is still returned.
    // Passing an expected 4xx is therefore the way to inspect an error body. An empty body gives a
    // null Json.
    Json get(const std::string& path, int expected = 200) {
        auto res = http->Get(path, auth());
        EXPECT_TRUE(res);
        if (!res) return Json();
        EXPECT_EQ(res->status, expected) << path << "\n" << res->body;
        return res->body.empty() ? Json() : Json::parse(res->body);
    }

    // PUT sends the text held in `body` as raw content, so it must be a JSON string; POST and
    // PATCH send serialised JSON. Any other method name ends up as a DELETE, which ignores `body`.
    Json send(const std::string& method, const std::string& path, const Json& body, int expected,
              httplib::Headers headers = {}) {
        // The token is added to the caller's own headers, so a test can pass an If-Match and still
        // be signed in.
        for (auto& h : auth()) headers.insert(h);
        httplib::Result res = method == "POST"    ? http->Post(path, headers, body.dump(), "application/json")
                              : method == "PATCH" ? http->Patch(path, headers, body.dump(), "application/json")
                              : method == "PUT"   ? http->Put(path, headers, body.get<std::string>(), "text/plain")
                                                  : http->Delete(path, headers);
        EXPECT_TRUE(res);
        if (!res) return Json();
        EXPECT_EQ(res->status, expected) << method << " " << path << "\n" << res->body;
        return res->body.empty() ? Json() : Json::parse(res->body);
    }

    // Changes the account through the fake's control interface instead of the Graph routes, like
    // an edit made from somewhere else.
    Json op(const Json& operation) { return cloud.apply(account["id"].get<std::string>(), operation); }

    // Follows a delta feed from `link` to its deltaLink; returns the items and the next link.
    std::pair<std::vector<Json>, std::string> follow(std::string link) {
        std::vector<Json> items;
        // A feed that keeps handing out next links fails after 100 pages instead of looping
        // forever.
        for (int guard = 0; guard < 100; ++guard) {
            // Links are absolute, while the client already has its host, so only the part from
            // "/v1.0" on is requested.
            Json page = get(link.substr(link.find("/v1.0")));
            for (const auto& item : page["value"]) items.push_back(item);
            // Items are collected before this check, so those on the closing page count too. A
            // page with neither link makes at() throw.
            if (page.contains("@odata.deltaLink")) return {items, page["@odata.deltaLink"]};
            link = page.at("@odata.nextLink");
        }
        ADD_FAILURE() << "delta never ended";
        return {items, ""};
    }

    // Declared before the client, so it is destroyed after it: members are destroyed in reverse
    // order.
    fc::FakeCloud cloud;
    std::unique_ptr<httplib::Client> http;
    Json account;
    std::string token;
    // Holds the token from the latest login; the rotation test reads it but doesn't write the
    // rotated ones back.
    std::string refresh_token;
};

// One authorisation code goes through three exchanges in a fixed order: with a secret, with a
// wrong verifier, then with the right one. Refreshing then starts from the token that SetUp
// obtained, so it doesn't depend on that code.
TEST_F(OdTest, PublicClientTokenEndpointRefusesSecretsChecksPkceAndRotatesRefreshTokens) {
    std::string verifier(43, 'w');
    std::string code = authorize("ann@outlook.com", verifier);
    std::string base = "grant_type=authorization_code&client_id=" + std::string(fc::od::CLIENT_ID) + "&code=" +
                       fc::url_encode(code);
    // The verifier is right here, so the secret alone causes the refusal. It must not use up the
    // code, because the next exchange has to fail on the verifier.
    auto [s1, secret] = token_request(base + "&code_verifier=" + verifier + "&client_secret=abc");
    EXPECT_EQ(s1, 401);
    EXPECT_EQ(secret["error"], "invalid_client");
    EXPECT_EQ(secret["error_codes"][0], 700025);
    EXPECT_NE(secret["error_description"].get<std::string>().find("AADSTS700025"), std::string::npos);

    auto [s2, wrong] = token_request(base + "&code_verifier=not-the-verifier");
    EXPECT_EQ(s2, 400);
    EXPECT_EQ(wrong["error"], "invalid_grant");
    // The exact number matters: a code already used would also give 400, but this one shows that
    // the verifier was what failed.
    EXPECT_EQ(wrong["error_codes"][0], 50148);
    auto [s3, reused] = token_request(base + "&code_verifier=" + verifier);
    EXPECT_EQ(s3, 400) << "a code is single use, even after a failed exchange";

    std::string refresh = "grant_type=refresh_token&client_id=" + std::string(fc::od::CLIENT_ID) + "&refresh_token=";
    auto [s4, first] = token_request(refresh + fc::url_encode(refresh_token));
    ASSERT_EQ(s4, 200) << first.dump();
    EXPECT_NE(first["refresh_token"], refresh_token);
    EXPECT_EQ(first["token_type"], "Bearer");
    // Uses the token returned by the previous refresh, so the test covers a chain of rotations and
    // not just one.
    auto [s5, second] = token_request(refresh + fc::url_encode(first["refresh_token"].get<std::string>()));
    ASSERT_EQ(s5, 200);
    EXPECT_NE(second["refresh_token"], first["refresh_token"]);
    auto [s6, bad] = token_request(refresh + "nonsense");
    EXPECT_EQ(s6, 400);
    EXPECT_EQ(bad["error"], "invalid_grant");

    // Proves that an access token from a refresh works, then expires it on the server. The same
    // request changes from 200 to 401 with no change on the client.
    token = second["access_token"];
    EXPECT_EQ(get("/v1.0/me")["userPrincipalName"], "ann@outlook.com");
    cloud.expire_tokens(account["id"]);
    Json expired = get("/v1.0/me", 401);
    EXPECT_EQ(expired["error"]["code"], "InvalidAuthenticationToken");
}

// The steps build on each other: the folder made first holds the files that the later path,
// replace and paging checks count on.
TEST_F(OdTest, PersonalDriveItemsByIdAndPathWithHashesAndPaging) {
    Json drive = get("/v1.0/me/drive");
    EXPECT_EQ(drive["driveType"], "personal");
    // A personal drive shares its id with the account; the business test expects a different form.
    EXPECT_EQ(drive["id"], account["id"]);
    EXPECT_TRUE(drive["quota"].contains("total"));
    Json root = get("/v1.0/me/drive/root");
    EXPECT_TRUE(root.contains("root"));

    Json docs = send("POST", "/v1.0/me/drive/root/children", {{"name", "Docs"}, {"folder", Json::object()}}, 201);
    // "docs" differs from "Docs" only in case and still clashes. With no conflict behaviour given,
    // creating a folder fails on a clash.
    Json again = send("POST", "/v1.0/me/drive/root/children",
                      {{"name", "docs"}, {"folder", Json::object()}}, 409);
    EXPECT_EQ(again["error"]["code"], "nameAlreadyExists");
    Json renamed = send("POST", "/v1.0/me/drive/root/children",
                        {{"name", "Docs"}, {"folder", Json::object()}, {"@microsoft.graph.conflictBehavior", "rename"}},
                        201);
    // The rename behaviour keeps the first folder and adds a number to the new name.
    EXPECT_EQ(renamed["name"], "Docs 1");

    std::string items = "/v1.0/drives/" + drive["id"].get<std::string>() + "/items/";
    // Addresses the new file by its parent's id plus a relative path. The empty JSON string
    // becomes a zero-length body, which must still create an item.
    Json empty = send("PUT", items + docs["id"].get<std::string>() + ":/empty.txt:/content", Json(""), 201);
    EXPECT_EQ(empty["size"], 0);
    Json hello = send("PUT", "/v1.0/me/drive/root:/Docs/hello.txt:/content", Json("hello"), 201);
    std::string sha1 = hello["file"]["hashes"]["sha1Hash"];
    // A literal value pins both the digest of "hello" and its form, upper-case hexadecimal.
    EXPECT_EQ(sha1, "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D");
    // The expected value comes from the sync code's own hasher, so the fake and the client must
    // agree on the algorithm and on its base64 form.
    orvane::sync::hashes::QuickXorHasher qx;
    qx.update(std::string("hello"));
    EXPECT_EQ(hello["file"]["hashes"]["quickXorHash"], qx.base64_digest());
    EXPECT_EQ(hello["parentReference"]["id"], docs["id"]);
    EXPECT_EQ(get("/v1.0/me/drive/root:/docs/HELLO.txt")["id"], hello["id"]) << "paths ignore letter case";
    get("/v1.0/me/drive/root:/Docs/missing.txt", 404);
    EXPECT_EQ(get(items + docs["id"].get<std::string>() + ":/hello.txt:")["id"], hello["id"]);
    // Writing to an existing id replaces the content, so the status is 200 where the creating PUTs
    // gave 201.
    Json replaced = send("PUT", items + hello["id"].get<std::string>() + "/content", Json("hello again"), 200);
    EXPECT_EQ(replaced["size"], 11);

    // With empty.txt and hello.txt already there, Docs now has five children.
    for (int i = 0; i < 3; ++i) op({{"op", "write"}, {"path", "/Docs/f" + std::to_string(i)}, {"content", "x"}});
    std::vector<std::string> names;
    std::string next = items + docs["id"].get<std::string>() + "/children?$top=2";
    int pages = 0;
    // Two per page gives 2 + 2 + 1, so three pages. A missing next link reads as an empty string
    // and ends the loop; the limit of ten stops a feed that never ends.
    while (!next.empty() && pages < 10) {
        Json page = get(next.substr(next.find("/v1.0")));
        for (const auto& c : page["value"]) names.push_back(c["name"]);
        next = page.value("@odata.nextLink", "");
        ++pages;
    }
    EXPECT_EQ(pages, 3);
    // Comparing the whole list checks the name order across pages and that no child is lost or
    // repeated between them.
    EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "f0", "f1", "f2", "hello.txt"}));
    EXPECT_TRUE(get("/v1.0/me/drive/special/approot").contains("specialFolder"));
}

// Each stage continues from the link that the stage before returned, so the order of operations
// decides what each feed contains.
TEST_F(OdTest, DeltaReportsEachChangeOnceParentsFirstWithDeletionsAndResync) {
    // "latest" skips everything that already exists and returns only a link, so the first feed
    // reports just the operations below.
    Json start = get("/v1.0/me/drive/root/delta?token=latest");
    EXPECT_TRUE(start["value"].empty());
    std::string link = start["@odata.deltaLink"];

    // Writing to a deep path also creates the missing folders A and B, which is why they show up
    // in the feed.
    op({{"op", "write"}, {"path", "/A/B/c.txt"}, {"content", "c"}});
    op({{"op", "rename"}, {"path", "/A"}, {"name", "A2"}});  // the parent changes after its child
    op({{"op", "write"}, {"path", "/gone.txt"}, {"content", "g"}});
    auto [items, next] = follow(link);
    std::vector<std::string> order;
    for (const auto& i : items) order.push_back(i["name"]);
    // The items come by depth: A2 and gone.txt sit in the root, B one level down, c.txt below it.
    // A was created and then renamed, yet appears once, under its final name.
    EXPECT_EQ(order, (std::vector<std::string>{"A2", "gone.txt", "B", "c.txt"}));

    // The id has to be fetched before the deletion, because the path no longer resolves
    // afterwards.
    Json gone = get("/v1.0/me/drive/root:/gone.txt");
    op({{"op", "delete"}, {"path", "/gone.txt"}});
    op({{"op", "move"}, {"path", "/A2/B/c.txt"}, {"to", "/"}});
    auto [changes, after] = follow(next);
    // Only the deleted file and the moved one are reported; the folders A2 and B, which the move
    // left behind, are not.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]["id"], gone["id"]);
    EXPECT_TRUE(changes[0].contains("deleted"));
    EXPECT_EQ(changes[1]["name"], "c.txt");
    EXPECT_EQ(changes[1]["parentReference"]["path"], "/drive/root:");

    // With no token the feed lists the current state from the beginning, here two items to a page.
    Json full = get("/v1.0/me/drive/root/delta?$top=2");
    EXPECT_EQ(full["value"].size(), 2u);
    EXPECT_TRUE(full.contains("@odata.nextLink"));
    // Following starts at the second page, so the two items already in `full` are added back in
    // the count.
    auto [all, unused] = follow(full["@odata.nextLink"]);
    EXPECT_EQ(all.size() + 2, 4u) << "the root, A2, B and c.txt, nothing deleted";

    // A resync makes the link issued earlier answer 410, which tells the client to list everything
    // again. A token that was never valid gets 400 instead.
    op({{"op", "resync"}});
    Json resync = get(after.substr(after.find("/v1.0")), 410);
    EXPECT_EQ(resync["error"]["code"], "resyncRequired");
    get("/v1.0/me/drive/root/delta?token=garbage", 400);
}

// Takes one session from creation to commit with refusals in between. Each refusal must leave the
// session unchanged, since the next accepted fragment relies on the same start.
TEST_F(OdTest, UploadSessionFollowsContentRangeRulesAndResumes) {
    Json session = send("POST", "/v1.0/me/drive/root:/big.bin:/createUploadSession",
                        {{"item", {{"@microsoft.graph.conflictBehavior", "rename"},
                                   {"fileSystemInfo", {{"lastModifiedDateTime", "2024-05-01T10:00:00.1234567Z"}}}}}},
                        200);
    ASSERT_TRUE(session.contains("uploadUrl"));
    EXPECT_EQ(session["nextExpectedRanges"], Json::array({"0-"}));
    std::string url = session["uploadUrl"];
    std::string path = url.substr(url.find("/up/"));
    // 2 * 327680 + 1000 = 656360 bytes: two full fragments and a short tail, so both the multiple
    // rule and its exception for the last fragment are exercised.
    std::string data = fc::Blob::generated(fc::od::FRAGMENT_UNIT * 2 + 1000, 7)->all();
    // Calls the client directly, because `send` would add the Authorization header that fragments
    // must not have. The end is inclusive: put(0, 1000) announces "bytes 0-999/656360".
    auto put = [&](std::uint64_t first, std::uint64_t length, bool with_auth = false) {
        httplib::Headers h = {{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(first + length - 1) + "/" + std::to_string(data.size())}};
        if (with_auth) h.emplace("Authorization", "Bearer " + token);
        auto res = http->Put(path, h, data.substr(first, length), "application/octet-stream");
        EXPECT_TRUE(res);
        return std::make_pair(res->status, Json::parse(res->body));
    };
    EXPECT_EQ(put(0, fc::od::FRAGMENT_UNIT, true).first, 401) << "fragments must not carry Authorization";
    // This range ends at 999 of 656360, so it isn't the last fragment, and 1000 is no multiple of
    // 327680.
    auto odd = put(0, 1000);
    EXPECT_EQ(odd.first, 400) << "a fragment that does not end the file is a multiple of 320 KiB";
    auto [s1, status1] = put(0, fc::od::FRAGMENT_UNIT);
    EXPECT_EQ(s1, 202);
    EXPECT_EQ(status1["nextExpectedRanges"], Json::array({"327680-"}));
    // Sends the first fragment again, as a client might after losing the answer. The session now
    // expects byte 327680, so a start of 0 is refused.
    auto [s2, overlap] = put(0, fc::od::FRAGMENT_UNIT);
    EXPECT_EQ(s2, 416);
    EXPECT_EQ(overlap["error"]["code"], "invalidRange");
    // `get` adds the bearer header, which the status request accepts although a fragment PUT does
    // not.
    Json status = get(path);  // the status needs no token either
    EXPECT_EQ(status["nextExpectedRanges"], Json::array({"327680-"}));

    // A fragment cut off midway leaves the session where it was.
    {
        // The header promises 327680 bytes but the body has 1000. The HTTP message itself is
        // complete, so it is the comparison of lengths that refuses it.
        httplib::Headers h = {{"Content-Range", "bytes 327680-655359/" + std::to_string(data.size())}};
        auto res = http->Put(path, h, data.substr(327680, 1000), "application/octet-stream");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }
    // Starting at 327680 again succeeds only if none of the 1000 bytes were kept.
    EXPECT_EQ(put(fc::od::FRAGMENT_UNIT, fc::od::FRAGMENT_UNIT).first, 202);
    // The tail covers 655360 to 656359 and completes the file. No big.bin exists yet, so the name
    // stays as it is despite the rename behaviour. The commit removes the session, hence the 404
    // that follows.
    auto [s3, item] = put(2 * fc::od::FRAGMENT_UNIT, 1000);
    EXPECT_EQ(s3, 201);
    EXPECT_EQ(item["name"], "big.bin");
    EXPECT_EQ(item["size"], data.size());
    // The seven digits sent, .1234567, come back as .1230000: the time is kept to the millisecond
    // and padded with zeros.
    EXPECT_EQ(item["fileSystemInfo"]["lastModifiedDateTime"], "2024-05-01T10:00:00.1230000Z");
    get(path, 404);

    // big.bin exists by now, yet opening a session that should fail on a conflict still answers
    // 200.
    Json second = send("POST", "/v1.0/me/drive/root:/big.bin:/createUploadSession",
                       {{"item", {{"@microsoft.graph.conflictBehavior", "fail"}}}}, 200);
    std::string second_path = second["uploadUrl"].get<std::string>().substr(second["uploadUrl"].get<std::string>().find("/up/"));
    // Two bytes of two make this the first and last fragment at once, so the commit runs straight
    // away.
    auto res = http->Put(second_path, {{"Content-Range", "bytes 0-1/2"}}, "ab", "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409) << "the conflict shows when the last fragment commits";
    // The session is opened with an empty body, so the item settings are optional. It is then
    // cancelled before receiving any data.
    Json third = send("POST", "/v1.0/me/drive/root:/x.bin:/createUploadSession", Json::object(), 200);
    std::string third_path = third["uploadUrl"].get<std::string>().substr(third["uploadUrl"].get<std::string>().find("/up/"));
    auto del = http->Delete(third_path);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 204);
    get(third_path, 404);
}

TEST_F(OdTest, DownloadsRedirectAndServeRanges) {
    Json file = op({{"op", "write"}, {"path", "/a.txt"}, {"content", "0123456789"}});
    Json empty = op({{"op", "write"}, {"path", "/empty.txt"}, {"content", ""}});
    // Redirects are turned off so that the 302 and its Location can be examined.
    http->set_follow_location(false);
    // The Range header doesn't affect this step: the content route still redirects, and the range
    // applies at the address it points to.
    auto redirect = http->Get("/v1.0/me/drive/items/" + file["id"].get<std::string>() + "/content",
                              {{"Authorization", "Bearer " + token}, {"Range", "bytes=0-"}});
    ASSERT_TRUE(redirect);
    ASSERT_EQ(redirect->status, 302);
    std::string location = redirect->get_header_value("Location");
    std::string path = location.substr(location.find("/od-download/"));
    // Sent without a token, because the address itself grants access. "4-" of ten bytes becomes 4
    // to 9, which is six bytes.
    auto part = http->Get(path, {{"Range", "bytes=4-"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "456789");
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 4-9/10");
    // Now the client follows the redirect and takes its Range header along. An empty file has no
    // byte 0, so even "0-" can't be satisfied and the answer is 416.
    http->set_follow_location(true);
    auto followed = http->Get("/v1.0/me/drive/items/" + empty["id"].get<std::string>() + "/content",
                              {{"Authorization", "Bearer " + token}, {"Range", "bytes=0-"}});
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 416);
}

TEST_F(OdTest, UpdatesAndDeletionsAnswerTheReferenceErrors) {
    Json file = op({{"op", "write"}, {"path", "/a.txt"}, {"content", "a"}});
    op({{"op", "write"}, {"path", "/b.txt"}, {"content", "b"}});
    Json dir = op({{"op", "mkdir"}, {"path", "/dir"}});
    std::string item = "/v1.0/me/drive/items/" + file["id"].get<std::string>();
    // b.txt already exists and names are compared without regard to case, so B.TXT is taken.
    Json clash = send("PATCH", item, {{"name", "B.TXT"}}, 409);
    EXPECT_EQ(clash["error"]["code"], "nameAlreadyExists");
    // The ETag can't match, so the rename must not happen; the next PATCH then uses the same new
    // name and succeeds.
    Json stale = send("PATCH", item, {{"name", "c.txt"}}, 412, {{"If-Match", "\"{nope},1\""}});
    EXPECT_EQ(stale["error"]["code"], "resourceModified");
    EXPECT_NE(stale["error"]["message"].get<std::string>().find("ETag does not match"), std::string::npos);
    // One request renames the file, moves it and sets its time, and the answer must show the new
    // parent path and time together.
    Json moved = send("PATCH", item,
                      {{"name", "c.txt"}, {"parentReference", {{"id", dir["id"]}}},
                       {"fileSystemInfo", {{"lastModifiedDateTime", "2020-01-02T03:04:05Z"}}}},
                      200);
    EXPECT_EQ(moved["parentReference"]["path"], "/drive/root:/dir");
    // A time in whole seconds comes back without a fraction, unlike the padded one in the upload
    // test.
    EXPECT_EQ(moved["fileSystemInfo"]["lastModifiedDateTime"], "2020-01-02T03:04:05Z");
    // A folder can't become its own parent, as that would cut it off from the root.
    send("PATCH", "/v1.0/me/drive/items/" + dir["id"].get<std::string>(), {{"parentReference", {{"id", dir["id"]}}}}, 400);

    op({{"op", "lock"}, {"path", "/dir/c.txt"}});
    EXPECT_EQ(send("DELETE", item, Json(), 423)["error"]["code"], "resourceLocked");
    op({{"op", "unlock"}, {"path", "/dir/c.txt"}});
    // The hold is put on the folder, not on the file in it: deleting the folder is refused, while
    // c.txt can still be deleted.
    op({{"op", "hold"}, {"path", "/dir"}});
    Json held = send("DELETE", "/v1.0/me/drive/items/" + dir["id"].get<std::string>(), Json(), 403);
    EXPECT_NE(held["error"]["message"].get<std::string>().find("on hold"), std::string::npos);
    send("DELETE", item, Json(), 204);
    // No step lifts the hold, yet the same request now succeeds because c.txt, the folder's only
    // content, is gone.
    send("DELETE", "/v1.0/me/drive/items/" + dir["id"].get<std::string>(), Json(), 204) ;
    send("DELETE", item, Json(), 404);

    // The injected fault supplies the status, header and body itself, so a client's throttling
    // path can be tested without real load.
    cloud.add_fault({{"path", "/v1.0/me/drive"}, {"first", 1}, {"status", 429}, {"headers", {{"Retry-After", "3"}}},
                     {"body", fc::od::error_body("activityLimitReached", "The request has been throttled")}});
    // Uses the client directly because `get` returns only the body, and Retry-After is a header.
    auto limited = http->Get("/v1.0/me/drive", auth());
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->get_header_value("Retry-After"), "3");
    EXPECT_EQ(Json::parse(limited->body)["error"]["code"], "activityLimitReached");
}

TEST_F(OdTest, BatchAnswersOutOfOrderWithStringIds) {
    op({{"op", "write"}, {"path", "/a.txt"}, {"content", "a"}});
    // The URLs are relative to the version prefix, and the third one shows that the leading slash
    // is optional. The second fails with 404, but the batch itself still answers 200.
    Json batch = send("POST", "/v1.0/$batch",
                      {{"requests", {{{"id", "1"}, {"method", "GET"}, {"url", "/me/drive/root:/a.txt"}},
                                     {{"id", "2"}, {"method", "GET"}, {"url", "/me/drive/root:/missing"}},
                                     {{"id", "3"}, {"method", "GET"}, {"url", "me/drive/root/delta?token=latest"}}}}},
                      200);
    ASSERT_EQ(batch["responses"].size(), 3u);
    EXPECT_NE(batch["responses"][0]["id"], "1") << "answers are not in request order";
    // Answers can come in any order, so they are matched by id and not by position.
    std::map<std::string, int> status;
    for (const auto& r : batch["responses"]) status[r["id"]] = r["status"];
    EXPECT_EQ(status, (std::map<std::string, int>{{"1", 200}, {"2", 404}, {"3", 200}}));
    // A numeric id is refused for the whole batch, so no separate answers come back.
    send("POST", "/v1.0/$batch", {{"requests", {{{"id", 1}, {"method", "GET"}, {"url", "/me"}}}}}, 400);
}

// Covers what differs from a personal account: the form of the ids, the hashes, site libraries and
// items shared from another drive.
TEST_F(OdTest, BusinessAccountsHaveBusinessIdsSitesAndSharedItems) {
    Json biz = cloud.create_account("od", "bob@contoso.onmicrosoft.com", "Bob");
    EXPECT_EQ(biz["id"].get<std::string>().size(), 36u);
    // Replaces the fixture's token, so all requests from here on act for the business account.
    token = login("bob@contoso.onmicrosoft.com");
    Json drive = get("/v1.0/me/drive");
    EXPECT_EQ(drive["driveType"], "business");
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(drive["id"].get<std::string>().rfind("b!", 0), 0u);
    Json file = send("PUT", "/v1.0/me/drive/root:/x.txt:/content", Json("x"), 201);
    // Personal files report a SHA-1, business ones don't, so a client can't rely on that hash
    // everywhere.
    EXPECT_FALSE(file["file"]["hashes"].contains("sha1Hash"));
    EXPECT_EQ(file["id"].get<std::string>().substr(0, 2), "01");
    EXPECT_EQ(get("/v1.0/organization")["value"].size(), 1u);

    Json site = cloud.apply(biz["id"], {{"op", "site"}, {"name", "team"}});
    Json sites = get("/v1.0/sites?search=");
    ASSERT_EQ(sites["value"].size(), 1u);
    // The site id is encoded because it becomes part of a URL path.
    Json drives = get("/v1.0/sites/" + fc::url_encode(sites["value"][0]["id"].get<std::string>()) + "/drives");
    EXPECT_EQ(drives["value"][0]["driveType"], "documentLibrary");
    // The drive id returned by the control operation is used directly, and a new library starts
    // out empty.
    EXPECT_EQ(get("/v1.0/drives/" + site["drive"].get<std::string>() + "/root/children")["value"].size(), 0u);

    Json shared = cloud.apply(biz["id"], {{"op", "shared_with_me"}, {"name", "Plans"}, {"folder", true}});
    Json mine = get("/v1.0/me/drive/sharedWithMe");
    ASSERT_EQ(mine["value"].size(), 1u);
    // A shared entry only points elsewhere: remoteItem names the drive that holds the item. The
    // last request reads it through that drive with the same token.
    EXPECT_EQ(mine["value"][0]["remoteItem"]["parentReference"]["driveId"], shared["drive"]);
    get("/v1.0/drives/" + shared["drive"].get<std::string>() + "/items/" + shared["id"].get<std::string>());
}

}  // namespace
