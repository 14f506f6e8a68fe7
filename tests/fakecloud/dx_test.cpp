// Dropbox fake conformance, written from the API v2 HTTP documentation: OAuth2 with PKCE and
// offline tokens, the argument rules of RPC and content endpoints, list_folder cursors through
// create/move/delete, upload sessions with incorrect offsets, ranged downloads, namespaces and the
// error bodies.
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakecloud/core/server.h"
#include "fakecloud/dx/dx_provider.h"
#include "sync/cloud/hashes/hashes.h"

namespace fc = orvane::fakecloud;
using fc::Json;

namespace {

// Gives each test its own server on the loopback address, with one account and a token from an
// offline login. Tests act as a client through rpc() for JSON endpoints and content() for those
// that carry file data, while op() changes the account directly, as if something other than this
// client had done it.
class DxTest : public ::testing::Test {
protected:
    // The order matters: the port is read after the server has started, and the account must exist
    // before login, which checks that the token belongs to it.
    void SetUp() override {
        cloud.start();
        http = std::make_unique<httplib::Client>("127.0.0.1", cloud.port());
        http->set_read_timeout(20);
        account = cloud.create_account("dx", "ann@example.com", "Ann Example");
        token = login(true);
    }

    // Goes through the whole code flow with PKCE: it sends the hash of the verifier to the
    // authorisation page, takes the code from the HTML and redeems it with the verifier itself,
    // without a client secret. It returns the access token but leaves the token member alone.
    // Checks use EXPECT because ASSERT works only in functions that return void.
    std::string login(bool offline) {
        // PKCE asks for a verifier of 43 to 128 characters, so 50 is within the range.
        std::string verifier(50, 'q');
        std::string challenge = fc::base64url_nopad(fc::sha256_raw(verifier));
        auto page = http->Get("/oauth2/authorize?client_id=" + std::string(fc::dx::CLIENT_ID) +
                              "&response_type=code&code_challenge=" + challenge + "&code_challenge_method=S256" +
                              (offline ? "&token_access_type=offline" : ""));
        EXPECT_TRUE(page && page->status == 200);
        // The opening tag is 16 characters long, so adding 16 lands on the first character of the
        // code.
        auto start = page->body.find("<code id=\"code\">") + 16;
        std::string code = page->body.substr(start, page->body.find("</code>", start) - start);
        auto res = http->Post("/oauth2/token",
                              "grant_type=authorization_code&code=" + fc::url_encode(code) + "&client_id=" +
                                  fc::dx::CLIENT_ID + "&code_verifier=" + verifier,
                              "application/x-www-form-urlencoded");
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "");
        Json j = Json::parse(res->body);
        // Overwritten at each login, and empty when the reply has no refresh token, which the
        // OAuth test relies on.
        refresh_token = j.value("refresh_token", "");
        if (offline) {
            EXPECT_EQ(j["account_id"], account["id"]);
        }
        EXPECT_EQ(j["expires_in"], fc::dx::ACCESS_LIFETIME_S);
        return j["access_token"];
    }

    // Without a namespace the path root header is left out, and paths are then taken from the
    // account's own root.
    httplib::Headers auth(const std::string& ns = "") const {
        httplib::Headers h = {{"Authorization", "Bearer " + token}};
        if (!ns.empty()) h.emplace("Dropbox-API-Path-Root", Json{{".tag", "namespace_id"}, {"namespace_id", ns}}.dump());
        return h;
    }

    // Sends the arguments as a JSON body and checks the status, which a test sets to the error it
    // expects. A wrong status is recorded but does not stop the test. No response or an empty body
    // gives a null Json, and a plain text reply comes back as a JSON string.
    Json rpc(const std::string& route, const Json& args, int expected = 200, const std::string& ns = "") {
        auto res = http->Post("/2/" + route, auth(ns), args.dump(), "application/json");
        EXPECT_TRUE(res);
        if (!res) return Json();
        EXPECT_EQ(res->status, expected) << route << "\n" << res->body;
        // Bad requests are answered in plain text, as the service does.
        if (res->get_header_value("Content-Type").rfind("text/plain", 0) == 0) return Json(res->body);
        return res->body.empty() ? Json() : Json::parse(res->body);
    }

    httplib::Result content(const std::string& route, const Json& args, const std::string& body) {
        httplib::Headers h = auth();
        h.emplace("Dropbox-API-Arg", args.dump(-1, ' ', true));
        return http->Post("/2/" + route, h, body, "application/octet-stream");
    }

    Json op(const Json& operation) { return cloud.apply(account["id"].get<std::string>(), operation); }

    // Every page of a cursor until has_more is false.
    std::pair<Json, std::string> drain(std::string cursor, const std::string& ns = "") {
        Json entries = Json::array();
        // The limit of 100 pages keeps a server that always answers has_more from hanging the
        // test.
        for (int guard = 0; guard < 100; ++guard) {
            Json page = rpc("files/list_folder/continue", {{"cursor", cursor}}, 200, ns);
            for (const auto& e : page["entries"]) entries.push_back(e);
            cursor = page["cursor"];
            if (!page["has_more"].get<bool>()) break;
        }
        // The last cursor is returned too, so a test can make changes and then drain from that
        // point.
        return {entries, cursor};
    }

    // Declared before the client, so it is destroyed after it: members are destroyed in reverse
    // order.
    fc::FakeCloud cloud;
    std::unique_ptr<httplib::Client> http;
    Json account;
    std::string token;
    std::string refresh_token;
};

// Covers both sides: an offline login yields a refresh token that can be exchanged, and an
// ordinary login yields none.
TEST_F(DxTest, OauthIssuesRefreshTokensOnlyForOfflineAccess) {
    ASSERT_FALSE(refresh_token.empty());
    auto res = http->Post("/oauth2/token",
                          "grant_type=refresh_token&refresh_token=" + fc::url_encode(refresh_token) + "&client_id=" +
                              fc::dx::CLIENT_ID + "&client_secret=" + fc::dx::CLIENT_SECRET,
                          "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    Json refreshed = Json::parse(res->body);
    // The refresh reply brings no new refresh token, so a client has to keep the one it has.
    EXPECT_FALSE(refreshed.contains("refresh_token"));
    EXPECT_EQ(refreshed["token_type"], "bearer");
    auto wrong = http->Post("/oauth2/token",
                            "grant_type=refresh_token&refresh_token=x&client_id=" + std::string(fc::dx::CLIENT_ID) +
                                "&client_secret=wrong",
                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    login(false);
    EXPECT_TRUE(refresh_token.empty()) << "no refresh token without token_access_type=offline";
}

TEST_F(DxTest, ArgumentsFollowTheRpcAndContentRules) {
    // A call without arguments takes an empty body and no content type.
    auto me = http->Post("/2/users/get_current_account", auth(), "", "");
    ASSERT_TRUE(me);
    ASSERT_EQ(me->status, 200) << me->body;
    Json user = Json::parse(me->body);
    EXPECT_EQ(user["root_info"][".tag"], "user");
    // For an account outside a team, init_account uses the home namespace as the root, so the two
    // ids must match.
    EXPECT_EQ(user["root_info"]["root_namespace_id"], user["root_info"]["home_namespace_id"]);
    // Naming JSON as the content type makes the server parse the body, and an empty body is not
    // valid JSON.
    auto typed = http->Post("/2/users/get_current_account", auth(), "", "application/json");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->status, 400);
    EXPECT_NE(typed->body.find("could not decode input as JSON"), std::string::npos);
    // The body is valid here, and the content type alone causes the refusal.
    auto plain = http->Post("/2/files/list_folder", auth(), "{\"path\":\"\"}", "text/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    // A null Json is sent as the text "null", which is accepted in place of arguments even with
    // the JSON content type.
    EXPECT_EQ(rpc("users/get_space_usage", Json(nullptr))["allocation"][".tag"], "individual");

    httplib::Headers raw = auth();
    // The path holds the raw UTF-8 bytes of "é", which the argument header may not contain. The
    // next upload sends the same path in escaped form and succeeds.
    raw.emplace("Dropbox-API-Arg", "{\"path\":\"/caf\xc3\xa9.txt\",\"mode\":\"add\"}");
    auto non_ascii = http->Post("/2/files/upload", raw, "x", "application/octet-stream");
    ASSERT_TRUE(non_ascii);
    EXPECT_EQ(non_ascii->status, 400);
    auto escaped = content("files/upload", {{"path", "/caf\xc3\xa9.txt"}, {"mode", "add"}}, "x");
    ASSERT_TRUE(escaped);
    ASSERT_EQ(escaped->status, 200) << escaped->body;
    EXPECT_EQ(Json::parse(escaped->body)["name"], "caf\xc3\xa9.txt");

    cloud.expire_tokens(account["id"]);
    Json expired = rpc("files/list_folder", {{"path", ""}}, 401);
    // rfind with position 0 matches only at the start, so this compares the leading tags and
    // ignores the "/.." that error_body appends.
    EXPECT_EQ(expired["error_summary"].get<std::string>().rfind("expired_access_token/", 0), 0u);
    // This comes last because it replaces the fixture's working token. An unknown token must be
    // told apart from an expired one.
    token = "nonsense";
    EXPECT_EQ(rpc("files/list_folder", {{"path", ""}}, 401)["error"][".tag"], "invalid_access_token");
}

TEST_F(DxTest, CursorsReportMovesAsDeletionPlusSameIdAndResets) {
    // Three writes make four items, because "/a" is created on the way. With a limit of 2 that
    // leaves two entries for the pages after the first.
    for (const char* p : {"/a/1.txt", "/a/2.txt", "/b.txt"}) op({{"op", "write"}, {"path", p}, {"content", p}});
    Json first = rpc("files/list_folder", {{"path", ""}, {"recursive", true}, {"limit", 2}});
    EXPECT_EQ(first["entries"].size(), 2u);
    EXPECT_TRUE(first["has_more"]);
    EXPECT_EQ(first["entries"][0]["path_display"], "/a") << "parents come before their children";
    auto [rest, cursor] = drain(first["cursor"]);
    EXPECT_EQ(rest.size(), 2u);

    // Taken while nothing has changed since the listing was drained, so it must later report
    // exactly what that cursor does.
    Json latest = rpc("files/list_folder/get_latest_cursor", {{"path", ""}, {"recursive", true}});
    Json moved = rpc("files/move_v2", {{"from_path", "/a"}, {"to_path", "/c"}});
    EXPECT_EQ(moved["metadata"]["path_display"], "/c");
    Json gone = rpc("files/delete_v2", {{"path", "/b.txt"}});
    EXPECT_EQ(gone["metadata"][".tag"], "file");
    auto [changes, after] = drain(cursor);
    std::vector<std::string> seen;
    for (const auto& e : changes) {
        seen.push_back(e[".tag"].get<std::string>() + " " + e["path_lower"].get<std::string>());
        if (e[".tag"] == "deleted") {
            EXPECT_FALSE(e.contains("id")) << "deleted entries carry no id";
        }
    }
    // Follows from the order of the log. The move records the old paths with contents first, then
    // the same items with the folder first, and the deletion of "/b.txt" comes last: three gone,
    // three present and one gone make seven.
    EXPECT_EQ(seen, (std::vector<std::string>{"deleted /a/1.txt", "deleted /a/2.txt", "deleted /a", "folder /c",
                                              "file /c/1.txt", "file /c/2.txt", "deleted /b.txt"}));
    EXPECT_EQ(changes[3]["id"], moved["metadata"]["id"]) << "a move keeps the id";
    EXPECT_EQ(drain(latest["cursor"]).first.size(), changes.size()) << "the latest cursor sees the same changes";

    // A cursor limited to one folder must leave out changes elsewhere, so only one of the two
    // writes below may show up.
    Json scoped = rpc("files/list_folder/get_latest_cursor", {{"path", "/c"}});
    op({{"op", "write"}, {"path", "/c/3.txt"}, {"content", "3"}});
    op({{"op", "write"}, {"path", "/elsewhere.txt"}, {"content", "e"}});
    Json only_c = drain(scoped["cursor"]).first;
    ASSERT_EQ(only_c.size(), 1u);
    EXPECT_EQ(only_c[0]["name"], "3.txt");

    op({{"op", "reset_cursors"}});
    // This cursor was valid until the reset. A client has to be able to tell it from the malformed
    // one below, so the two answer with different statuses.
    Json reset = rpc("files/list_folder/continue", {{"cursor", after}}, 409);
    EXPECT_EQ(reset["error_summary"].get<std::string>().rfind("reset/", 0), 0u);
    rpc("files/list_folder/continue", {{"cursor", "garbage"}}, 400);
    Json missing = rpc("files/list_folder", {{"path", "/nope"}}, 409);
    EXPECT_EQ(missing["error_summary"].get<std::string>().rfind("path/not_found/", 0), 0u);
    EXPECT_EQ(missing["error"]["path"][".tag"], "not_found");
    // The root is addressed as "", so a lone slash is a malformed path and not a missing one.
    rpc("files/list_folder", {{"path", "/"}}, 400);
}

TEST_F(DxTest, UploadSessionsCheckOffsetsAndFinishWithTheContentHash) {
    auto start = content("files/upload_session/start", Json::object(), "hello ");
    ASSERT_TRUE(start && start->status == 200);
    std::string session = Json::parse(start->body)["session_id"];
    // The session already holds the 6 bytes of "hello ", so offset 0 is refused and the error
    // names 6 as the place to continue.
    auto wrong = content("files/upload_session/append_v2", {{"cursor", {{"session_id", session}, {"offset", 0}}}}, "x");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 409);
    Json offset = Json::parse(wrong->body);
    EXPECT_EQ(offset["error_summary"].get<std::string>().rfind("incorrect_offset/", 0), 0u);
    EXPECT_EQ(offset["error"]["correct_offset"], 6);
    auto ok = content("files/upload_session/append_v2",
                      {{"cursor", {{"session_id", session}, {"offset", 6}}}, {"close", true}}, "world");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // The offset is right, as 6 and 5 bytes make 11, so the refusal can come only from the earlier
    // close.
    auto closed = content("files/upload_session/append_v2", {{"cursor", {{"session_id", session}, {"offset", 11}}}}, "!");
    ASSERT_TRUE(closed);
    EXPECT_EQ(Json::parse(closed->body)["error"][".tag"], "closed");
    // The folder "/dir" was never created, so finishing the upload has to create it.
    auto finish = content("files/upload_session/finish",
                          {{"cursor", {{"session_id", session}, {"offset", 11}}},
                           {"commit", {{"path", "/dir/h.txt"}, {"mode", "add"}, {"autorename", true},
                                       {"client_modified", "2024-01-02T03:04:05Z"}}}},
                          "");
    ASSERT_TRUE(finish);
    ASSERT_EQ(finish->status, 200) << finish->body;
    Json md = Json::parse(finish->body);
    // The expected hash comes from the sync code's own hasher over the joined text, which shows
    // that the two parts were stored in order.
    orvane::sync::hashes::DXContentHasher dx;
    dx.update(std::string("hello world"));
    EXPECT_EQ(md["content_hash"], dx.hex_digest());
    EXPECT_EQ(md["client_modified"], "2024-01-02T03:04:05Z");
    EXPECT_EQ(md["size"], 11);
    // Finishing uses the session up, so its id is no longer known, and the error differs from the
    // one for a closed session.
    auto unknown = content("files/upload_session/append_v2", {{"cursor", {{"session_id", session}, {"offset", 11}}}}, "");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(Json::parse(unknown->body)["error"][".tag"], "not_found");

    // The same path in "add" mode, this time without autorename, must fail and leave the name to
    // the existing file.
    auto conflict = content("files/upload", {{"path", "/dir/h.txt"}, {"mode", "add"}}, "different");
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->status, 409);
    EXPECT_EQ(Json::parse(conflict->body)["error_summary"].get<std::string>().rfind("path/conflict/file/", 0), 0u);
    auto renamed = content("files/upload", {{"path", md["id"].get<std::string>()}, {"mode", "overwrite"}}, "new");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(Json::parse(renamed->body)["id"], md["id"]) << "an id: path overwrites that file";
    // Only whole seconds are accepted in client_modified. The half second is the only thing wrong
    // with this time.
    auto fractional = content("files/upload", {{"path", "/t.txt"}, {"client_modified", "2024-01-02T03:04:05.5Z"}}, "t");
    ASSERT_TRUE(fractional);
    EXPECT_EQ(fractional->status, 400);
}

TEST_F(DxTest, DownloadsServeRangesWithTheResultHeader) {
    Json file = op({{"op", "write"}, {"path", "/r.bin"}, {"content", "0123456789"}});
    op({{"op", "mkdir"}, {"path", "/folder"}});
    httplib::Headers h = auth();
    h.emplace("Dropbox-API-Arg", Json{{"path", "/r.bin"}}.dump());
    // An open-ended range counted from zero: of ten bytes it skips three and returns the other
    // seven with status 206.
    h.emplace("Range", "bytes=3-");
    auto res = http->Get("/2/files/download", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body, "3456789");
    // The body is the file's data, so the metadata travels in a response header.
    EXPECT_EQ(Json::parse(res->get_header_value("Dropbox-API-Result"))["id"], file["id"]);
    auto folder = http->Get("/2/files/download", {{"Authorization", "Bearer " + token},
                                                  {"Dropbox-API-Arg", Json{{"path", "/folder"}}.dump()}});
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->status, 409);
    EXPECT_EQ(Json::parse(folder->body)["error_summary"].get<std::string>().rfind("path/not_file/", 0), 0u);
}

TEST_F(DxTest, FoldersLinksAndSharedNamespaces) {
    EXPECT_EQ(rpc("files/create_folder_v2", {{"path", "/Docs"}})["metadata"]["name"], "Docs");
    // Names are compared without regard to case, so "/docs" collides with "/Docs".
    Json conflict = rpc("files/create_folder_v2", {{"path", "/docs"}}, 409);
    EXPECT_EQ(conflict["error_summary"].get<std::string>().rfind("path/conflict/folder/", 0), 0u);
    EXPECT_EQ(rpc("files/create_folder_v2", {{"path", "/docs"}, {"autorename", true}})["metadata"]["name"], "Docs (1)");
    EXPECT_EQ(rpc("files/get_metadata", {{"path", "/Nope"}}, 409)["error"]["path"][".tag"], "not_found");
    // Deletion reports a missing path under "path_lookup", where get_metadata uses "path".
    EXPECT_EQ(rpc("files/delete_v2", {{"path", "/Nope"}}, 409)["error_summary"].get<std::string>().rfind(
                  "path_lookup/not_found/", 0),
              0u);

    Json link = rpc("sharing/create_shared_link_with_settings",
                    {{"path", "/Docs"}, {"settings", {{"requested_visibility", "public"}}}});
    Json again = rpc("sharing/create_shared_link_with_settings", {{"path", "/Docs"}}, 409);
    // The refusal carries the existing link, so a client can use it without another request.
    EXPECT_EQ(again["error"]["shared_link_already_exists"]["metadata"]["url"], link["url"]);
    rpc("sharing/revoke_shared_link", {{"url", link["url"]}});
    rpc("sharing/revoke_shared_link", {{"url", link["url"]}}, 409);

    Json shared = op({{"op", "shared_folder"}, {"name", "Team"}, {"files", {{{"path", "/x.txt"}, {"content", "x"}}}}});
    std::string ns = shared["shared_folder_id"];
    auto mountable = http->Post("/2/sharing/list_mountable_folders", auth(), "", "");
    ASSERT_TRUE(mountable);
    EXPECT_EQ(Json::parse(mountable->body)["entries"][0]["shared_folder_id"], ns);
    Json mounted = rpc("sharing/mount_folder", {{"shared_folder_id", ns}});
    EXPECT_EQ(mounted["sharing_info"]["shared_folder_id"], ns);
    // With the shared namespace as path root, "" means the shared folder's own root, so its single
    // file is listed without the folder's name.
    Json inside = rpc("files/list_folder", {{"path", ""}}, 200, ns);
    ASSERT_EQ(inside["entries"].size(), 1u);
    EXPECT_EQ(inside["entries"][0]["name"], "x.txt");
    Json home_cursor = rpc("files/list_folder/get_latest_cursor", {{"path", ""}});
    // A cursor belongs to the namespace it was made in, so using it under another path root is a
    // bad request.
    rpc("files/list_folder/continue", {{"cursor", home_cursor["cursor"]}}, 400, ns);
    // Namespace ids have ten digits, so "999" can never match one by chance.
    rpc("files/list_folder", {{"path", ""}}, 422, "999");
    rpc("sharing/unmount_folder", {{"shared_folder_id", ns}});
    rpc("sharing/relinquish_folder_membership", {{"shared_folder_id", ns}});
    // Once the membership is given up, the namespace gets the same answer as one that never
    // existed.
    rpc("files/list_folder", {{"path", ""}}, 422, ns);
}

}  // namespace
