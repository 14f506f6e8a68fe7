// The texts the Drive client builds, checked on their own: query escaping, search queries, the
// thumbnail address, multipart bodies, web addresses, which hosts may see the token, permissions
// and error bodies.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <type_traits>

#include "gd/gd_addresses.h"
#include "gd/gd_errors.h"
#include "gd/gd_query.h"
#include "gd/gd_records.h"
#include "gd/gdurls.h"
#include "sync/cloud/cloud_time.h"

namespace orvane::gd {
namespace {

namespace sa = api::searchapi;
namespace gs = api::gdshareapi;

TEST(GDQueryTest, EscapesQuotesAndBackslashesInQueryTexts) {
    // Once the C++ escapes are read, the expected text is O\'Brien\'s notes, with one backslash
    // before each quote.
    EXPECT_EQ(escape_query_text("O'Brien's notes"), "O\\'Brien\\'s notes");
    EXPECT_EQ(escape_query_text("a\\b"), "a\\\\b");
    // The input is two characters, a backslash and a quote, and the result is four. The backslash
    // has to be doubled as well, or it would pair with the one added for the quote and leave the
    // quote free to end the query text early.
    EXPECT_EQ(escape_query_text("\\'"), "\\\\\\'");
    // A slash is quoted too, and a space becomes %20 rather than a plus sign.
    EXPECT_EQ(url_quote("a b/c?d=e&f"), "a%20b%2Fc%3Fd%3De%26f");
    // A key whose value is nullopt is dropped together with its separator, so no "gone=" and no
    // double ampersand is left between q and n.
    EXPECT_EQ(encode_query({{"q", "x y"}, {"gone", std::nullopt}, {"n", "1"}}), "q=x%20y&n=1");
}

// Dates are local: the tests pin the zone so "today" and "this year" have known bounds.
class SearchQueryTest : public ::testing::Test {
  protected:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the environment changes. tzset then makes the C library read the
    // new zone.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // A variable that was unset is removed again rather than set to an empty text, which is a
    // different state. The zone belongs to the whole process, so without this step later tests
    // would run in UTC.
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Holds nullopt when TZ was not set at all before the test.
    std::optional<std::string> saved_;
};

TEST_F(SearchQueryTest, BuildsTheQueryPieceByPiece) {
    // The time is handed to the builder, so the expected dates don't depend on the clock. The half
    // second is there to show which ranges keep the time of day.
    const double now = 1710000000.5;  // 2024-03-09T16:00:00.5Z
    // One search with the query text it must give and whether shared drives are to be included in
    // it.
    struct Case {
        SearchParams params;
        std::string q;
        bool all_drives;
    };
    // Sets the text alone and leaves the other fields at their defaults, so each case below shows
    // just the settings it is about.
    auto p = [](std::string text) {
        SearchParams s;
        s.text = std::move(text);
        return s;
    };
    std::vector<Case> cases;
    {
        // Each word gets its own clause, and the clauses are joined with "and". Of the cases here,
        // MY_DRIVE is the one that expects shared drives to be left out.
        auto s = p("a b");
        s.title_only = true;
        s.location = sa::GDLocation::MY_DRIVE;
        cases.push_back(
            {s, "(name contains 'a' and name contains 'b') and 'me' in owners and trashed = false",
             false});
    }
    // Without title_only the words are looked for in the name or in the full text. With no
    // location set, no clause about trashed files is added either.
    cases.push_back({p("x"), "((name contains 'x') or (fullText contains 'x'))", true});
    // The two spaces must not give an empty word between "it's" and "two". Both words are repeated
    // inside each half of the "or", so a file has to match them all in one place, and the quote is
    // escaped in both halves.
    cases.push_back({p("it's  two"),
                     "((name contains 'it\\'s' and name contains 'two') or (fullText contains "
                     "'it\\'s' and fullText "
                     "contains 'two'))",
                     true});
    {
        // Fixes the order of the clauses: words, location, trashed, types, owner. The types sit in
        // their own brackets because they are joined with "or", which would otherwise mix with the
        // "and" around them. The quote in the person's address is escaped like one in the search
        // text.
        auto s = p("q");
        s.title_only = true;
        s.location = sa::GDLocation::STARRED;
        s.file_types = {sa::GDFileType::ARCHIVES, sa::GDFileType::IMAGES};
        s.person = "o'neil@example.com";
        cases.push_back(
            {s,
             "(name contains 'q') and starred = true and trashed = false and (mimeType contains "
             "'application/zip' or mimeType contains 'application/x-rar-compressed' or mimeType "
             "contains "
             "'application/gzip') and 'o\\'neil@example.com' in owners",
             true});
    }
    {
        // TRASHED asks for trashed = true in place of the usual false. TODAY goes back to local
        // midnight, so 16:00 on 9 March becomes 00:00 on the same day.
        auto s = p("q");
        s.title_only = true;
        s.location = sa::GDLocation::TRASHED;
        s.last_modified = sa::LastModified::TODAY;
        cases.push_back(
            {s,
             "(name contains 'q') and trashed = true and modifiedTime > '2024-03-09T00:00:00.000Z'",
             true});
    }
    {
        // LAST_YEAR is the calendar year before the current one, not the past twelve months: with
        // now in March 2024 it runs from the start to the end of 2023, so it needs two bounds.
        auto s = p("q");
        s.title_only = true;
        s.location = sa::GDLocation::SHARED_WITH_ME;
        s.last_modified = sa::LastModified::LAST_YEAR;
        cases.push_back(
            {s,
             "(name contains 'q') and sharedWithMe and trashed = false and (modifiedTime > "
             "'2023-01-01T00:00:00.000Z' and modifiedTime < '2023-12-31T23:59:59.999Z')",
             true});
    }
    {
        // LAST_WEEK is counted back from the moment itself: 1710000000.5 less 7 * 86400 is
        // 1709395200.5, which is 2 March at 16:00:00.500. Unlike TODAY it is not rounded to
        // midnight.
        auto s = p("q");
        s.title_only = true;
        s.last_modified = sa::LastModified::LAST_WEEK;
        cases.push_back(
            {s, "(name contains 'q') and modifiedTime > '2024-03-02T16:00:00.500Z'", true});
    }
    {
        // THIS_YEAR starts at local midnight on 1 January and has no upper bound.
        auto s = p("q");
        s.title_only = true;
        s.last_modified = sa::LastModified::THIS_YEAR;
        cases.push_back(
            {s, "(name contains 'q') and modifiedTime > '2024-01-01T00:00:00.000Z'", true});
    }
    {
        // CUSTOM takes both ends as seconds since the epoch and uses them unrounded. The two
        // values are 86400 apart, so the texts differ by exactly one day.
        auto s = p("q");
        s.title_only = true;
        s.last_modified = sa::LastModified::CUSTOM;
        s.modified_after = 1700000000;
        s.modified_before = 1700086400;
        cases.push_back({s,
                         "(name contains 'q') and (modifiedTime > '2023-11-14T22:13:20.000Z' and "
                         "modifiedTime < "
                         "'2023-11-15T22:13:20.000Z')",
                         true});
    }
    // A text without words gives an empty query, whether it is empty or all spaces, and not a pair
    // of empty brackets.
    cases.push_back({p(""), "", true});
    cases.push_back({p("   "), "", true});
    // Many cases share the text "q", so the second check prints the expected query to tell them
    // apart.
    for (const auto& c : cases) {
        auto q = build_search_query(c.params, now);
        EXPECT_EQ(q.q, c.q) << c.params.text;
        EXPECT_EQ(q.include_all_drives, c.all_drives) << c.q;
    }
}

TEST(GDQueryTest, ThumbnailAddressAndUploadTypes) {
    // The size is written twice, in the =s suffix of the path, where 220 becomes 640, and in an
    // added sz parameter.
    EXPECT_EQ(thumbnail_address("https://lh3.googleusercontent.com/abc=s220", 640),
              "https://lh3.googleusercontent.com/abc=s640?sz=s640");
    // An sz that is already there is removed and the new one goes to the end, so the address never
    // carries two. The other parameters keep their order.
    EXPECT_EQ(thumbnail_address("https://h.example/t/x=s220?a=1&sz=s220&b=2", 100),
              "https://h.example/t/x=s100?a=1&b=2&sz=s100");
    // No type falls back to plain bytes, a short name such as pdf is turned into a full type, and
    // a full type passes through unchanged.
    EXPECT_EQ(upload_mime_type(""), "application/octet-stream");
    EXPECT_EQ(upload_mime_type("pdf"), "application/pdf");
    EXPECT_EQ(upload_mime_type("text/plain"), "text/plain");
}

// Joins the chunks of a body into one text. Each call of the reader gives the next chunk, and the
// loop ends when a call gives none.
std::string drain(const net::Content& c) {
    std::string out;
    auto reader = c.parts();
    while (auto chunk = reader()) out += *chunk;
    return out;
}

TEST(GDQueryTest, MultipartBodiesRoundTrip) {
    // The second part has no content type, and the first ends in its own line break. These are the
    // two places where building and splitting could lose or add bytes.
    auto c = multipart_content("mixed",
                               {{"application/http", "GET /a HTTP/1.1\r\n"}, {std::nullopt, "two"}},
                               "BOUNDARYxyz");
    std::string body = drain(c);
    // The line break before each later boundary belongs to the boundary, not to the part. The
    // first part therefore shows two in a row: its own and the boundary's. The part without a type
    // still has the blank line that ends its empty headers.
    EXPECT_EQ(body,
              "--BOUNDARYxyz\r\nContent-Type: application/http\r\n\r\nGET /a HTTP/1.1\r\n"
              "\r\n--BOUNDARYxyz\r\n\r\ntwo\r\n--BOUNDARYxyz--");
    // The length is known without reading the body, so it has to equal the number of bytes the
    // reader really hands out.
    EXPECT_EQ(c.length, static_cast<int64_t>(body.size()));
    EXPECT_EQ(c.type, "multipart/mixed; boundary=\"BOUNDARYxyz\"");
    // Splitting takes the boundary from the type text. It must give back the first part with its
    // own line break and without the boundary's.
    auto parts = split_multipart(*c.type, body);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].first, "Content-Type: application/http");
    EXPECT_EQ((*parts)[0].second, "GET /a HTTP/1.1\r\n");
    EXPECT_EQ((*parts)[1].first, "");
    EXPECT_EQ((*parts)[1].second, "two");
    // There is no result, rather than an empty list, when the type is not multipart or its
    // boundary does not occur in the body.
    EXPECT_FALSE(split_multipart("application/json", body));
    EXPECT_FALSE(split_multipart("multipart/mixed; boundary=other", body));

    // A random boundary is 16 letters.
    auto r = multipart_content("mixed", {{std::nullopt, "x"}});
    auto b = r.type->substr(r.type->find('"') + 1, 16);
    EXPECT_EQ(b.size(), 16u);
    // The cast matters because isalpha is undefined for negative values, which a plain char may
    // hold.
    for (char ch : b) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << b;
    EXPECT_EQ(r.type->back(), '"');
}

TEST(GDAddressesTest, TheTokenGoesOnlyToGoogleHosts) {
    // Both addresses are set to a local server over http. That origin is then allowed as it
    // stands, although plain http is refused for the public hosts.
    GDAddresses a;
    a.api_url = "http://127.0.0.1:9000/drive/v3";
    a.upload_url = "http://127.0.0.1:9000/upload/drive/v3";
    // For the configured address, scheme, host and port must all match while the path is free, so
    // /thumb is allowed too. A Google host has to be the real host of an https address: being the
    // start of a longer name, the tail of another name without a dot before it, the part before an
    // @ or a query value does not count.
    const std::pair<std::string, bool> cases[] = {
        {"http://127.0.0.1:9000/drive/v3/files", true},
        {"http://127.0.0.1:9000/thumb/x=s1", true},
        {"http://127.0.0.1:9001/drive/v3/files", false},  // another port is another host
        {"https://127.0.0.1:9000/drive/v3/files", false},
        {"https://docs.google.com/feeds/download/documents/export/Export?id=1", true},
        {"http://docs.google.com/feeds/download", false},  // never in the clear
        {"https://lh3.googleusercontent.com/abc=s220", true},
        {"https://googleusercontent.com.evil.example/x", false},
        {"https://evilgoogleusercontent.com/x", false},
        {"https://docs.google.com@evil.example/x", false},
        {"https://evil.example/?u=https://docs.google.com/", false},
        {"ftp://docs.google.com/x", false},
        {"not a url", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(a.may_receive_token(url), allowed) << url;

    // The production endpoints follow the same rule, with upload addresses included and plain http
    // refused.
    auto prod = GDAddresses::from_endpoints(cloud::EndpointSettings::production().gd);
    EXPECT_TRUE(
        prod.may_receive_token("https://www.googleapis.com/upload/drive/v3/files?upload_id=x"));
    EXPECT_FALSE(prod.may_receive_token("http://www.googleapis.com/drive/v3/files"));
}

TEST(GDUrlsTest, WebAddresses) {
    GDAddresses a;
    EXPECT_EQ(gdurls::drive_url(a), "https://drive.google.com");
    // The folder id is quoted as a query value, so its slash cannot be taken for a part of the
    // path.
    EXPECT_EQ(gdurls::create_document_url(a, "gsheet", std::string("fo/ld er")),
              "https://docs.google.com/spreadsheets/create?folder=fo%2Fld%20er");
    // The root folder is left out of the address, just as when no folder is given.
    EXPECT_EQ(gdurls::create_document_url(a, "gdoc", std::string("root")),
              "https://docs.google.com/document/create");
    EXPECT_EQ(gdurls::create_document_url(a, "gdraw"), "https://docs.google.com/drawings/create");
    EXPECT_EQ(gdurls::create_document_url(a, "gslide"),
              "https://docs.google.com/presentation/create");
    EXPECT_EQ(gdurls::create_document_url(a, "gform"), "https://docs.google.com/forms/create");
    // An unknown kind leads to the Drive start page instead of failing.
    EXPECT_EQ(gdurls::create_document_url(a, "gweird"), "https://drive.google.com");
    EXPECT_EQ(gdurls::document_kind_name("gslide"), "Google Slides");
    // The target is a whole address inside one parameter, so its own colon, slashes, question mark
    // and equals sign are quoted. The plus in the account has to become %2B, since a bare plus in
    // a query is often read as a space.
    EXPECT_EQ(
        gdurls::account_chooser_url(a, "ann+x@example.com", "https://drive.google.com/open?id=1"),
        "https://accounts.google.com/AccountChooser?Email=ann%2Bx%40example.com&continue="
        "https%3A%2F%2Fdrive.google.com%2Fopen%3Fid%3D1");
    EXPECT_EQ(gdurls::shareable_url(a, "1a&b"), "https://drive.google.com/open?id=1a%26b");
    // Without an account the link is returned untouched; with one, it is wrapped in the account
    // chooser address.
    EXPECT_EQ(gdurls::link_file_url(a, "https://docs.google.com/d/1", std::nullopt),
              "https://docs.google.com/d/1");
    EXPECT_EQ(gdurls::link_file_url(a, "https://docs.google.com/d/1", std::string("a@b.c")),
              "https://accounts.google.com/"
              "AccountChooser?Email=a%40b.c&continue=https%3A%2F%2Fdocs.google.com%2Fd%2F1");
}

TEST(GDRecordsTest, PermissionsMapBothWays) {
    auto perm = [](cloud::Json j) { return PermissionRes(std::move(j)); };
    // A missing allowFileDiscovery counts as false, so the file can be reached by link but is not
    // found by searching.
    EXPECT_EQ(permission_visibility(perm({{"type", "anyone"}, {"role", "reader"}})),
              gs::VisibilityType::ANYONE_LINK);
    EXPECT_EQ(permission_visibility(perm({{"type", "anyone"}, {"allowFileDiscovery", true}})),
              gs::VisibilityType::ANYONE);
    EXPECT_EQ(permission_visibility(perm({{"type", "domain"}, {"allowFileDiscovery", false}})),
              gs::VisibilityType::DOMAIN_LINK);
    EXPECT_EQ(permission_visibility(perm({{"type", "domain"}, {"allowFileDiscovery", true}})),
              gs::VisibilityType::DOMAIN);
    EXPECT_EQ(permission_visibility(perm({{"type", "user"}})), gs::VisibilityType::PRIVATE);
    EXPECT_EQ(permission_role(perm({{"role", "fileOrganizer"}})), gs::Role::FILE_ORGANIZER);
    EXPECT_EQ(permission_role(perm({{"role", "writer"}})), gs::Role::WRITER);
    // One inherited entry among the details is enough: a single false gives false, and adding a
    // true one beside it gives true.
    EXPECT_FALSE(permission_inherited(perm({{"permissionDetails", {{{"inherited", false}}}}})));
    EXPECT_TRUE(permission_inherited(
        perm({{"permissionDetails", {{{"inherited", false}}, {{"inherited", true}}}}})));

    EXPECT_EQ(role_to_api(gs::Role::FILE_ORGANIZER), "fileOrganizer");
    EXPECT_EQ(role_to_api(gs::Role::COMMENTER), "commenter");
    // PRIVATE gives no discovery flag at all, which is not the same as false. The optional keeps
    // the two apart in the comparison below.
    const std::tuple<gs::VisibilityType, std::string, std::optional<bool>> writes[] = {
        {gs::VisibilityType::ANYONE_LINK, "anyone", false},
        {gs::VisibilityType::DOMAIN_LINK, "domain", false},
        {gs::VisibilityType::ANYONE, "anyone", true},
        {gs::VisibilityType::DOMAIN, "domain", true},
        {gs::VisibilityType::PRIVATE, "user", std::nullopt},
    };
    for (const auto& [v, type, discover] : writes) {
        auto w = visibility_to_api(v);
        EXPECT_EQ(w.type, type);
        EXPECT_EQ(w.allow_file_discovery, discover) << type;
    }
}

TEST(GDRecordsTest, FilesKeepEveryKeyAndHaveTheirDefaults) {
    // The size is a text holding 2^53 + 1, the first whole number a double cannot hold. Reading it
    // by way of a double would give 9007199254740992 and fail the check below.
    FileRes f(cloud::Json{{"id", "1"},
                          {"size", "9007199254740993"},
                          {"modifiedTime", "2021-03-04T05:06:07.891Z"},
                          {"capabilities", {{"canEdit", true}}},
                          {"mimeType", std::string(FOLDER_MIMETYPE)}});
    EXPECT_EQ(f.get(FileRes::size), 9007199254740993LL);
    EXPECT_DOUBLE_EQ(*f.get(FileRes::modifiedTime), 1614834367.891);
    EXPECT_TRUE(f.is_folder());
    // A nested key is still found in the raw JSON after the record has been built from it.
    EXPECT_EQ(f.to_raw()["capabilities"]["canEdit"], true);
    // A missing list reads as an empty one, while a missing checksum or drive id reads as no
    // value.
    EXPECT_EQ(f.get(FileRes::parents), std::vector<std::string>{});
    EXPECT_FALSE(f.get(FileRes::md5Checksum));
    EXPECT_FALSE(f.get(FileRes::driveId));
    FileRes bare(cloud::Json::object());
    // A file without a modified time gets the start time of the program, so the value can be read
    // without a check for null.
    EXPECT_DOUBLE_EQ(*bare.get(FileRes::modifiedTime), program_start_time());
    EXPECT_TRUE(is_google_native("application/vnd.google-apps.shortcut"));
    EXPECT_FALSE(is_google_native("application/pdf"));
    EXPECT_EQ(FILETYPE_MIMETYPES_MAP.size(), 13u);
}

TEST(GDErrorsTest, ErrorsAreClassifiedByReasonFirst) {
    const auto& cls = gd_error_class();
    // The outer message is "m" and the inner one starts with "Said", so the checks further down
    // can tell which of them ends up in the error.
    auto body = [](const std::string& reason) {
        return "{\"error\":{\"code\":403,\"message\":\"m\",\"errors\":[{\"domain\":\"usageLimits\","
               "\"reason\":\"" +
               reason + "\",\"message\":\"Said " + reason + "\"}]}}";
    };
    // The content type carries a charset, which must not keep the body from being read as JSON.
    auto err = [&](int status, const std::string& reason) {
        return cls.from_response(status, "application/json; charset=UTF-8", body(reason));
    };
    // The tag is a null pointer that only brings its type along. dynamic_cast also accepts base
    // classes, so one error can be tested against several classes.
    auto is = [](const std::unique_ptr<cloud::Error>& e, auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        return dynamic_cast<const T*>(e.get()) != nullptr;
    };
    // The status alone would mean missing permissions; the reason turns it into a rate limit, and
    // the error must not belong to both classes.
    EXPECT_TRUE(is(err(403, "userRateLimitExceeded"), (cloud::RateLimitExceeded*)nullptr));
    EXPECT_FALSE(is(err(403, "userRateLimitExceeded"), (cloud::InsufficientPermissions*)nullptr));
    EXPECT_TRUE(is(err(403, "rateLimitExceeded"), (GDRateLimitExceeded*)nullptr));
    // A full storage is both a quota error and a refused access, yet not a matter of permissions,
    // so handlers for those two classes catch it and one for permissions does not.
    EXPECT_TRUE(is(err(403, "storageQuotaExceeded"), (cloud::StorageQuotaExceeded*)nullptr));
    EXPECT_TRUE(is(err(403, "storageQuotaExceeded"), (GDAccessRefused*)nullptr));
    EXPECT_FALSE(is(err(403, "storageQuotaExceeded"), (cloud::InsufficientPermissions*)nullptr));
    EXPECT_TRUE(is(err(403, "domainPolicy"), (GDInvalidAccess*)nullptr));
    EXPECT_TRUE(is(err(403, "domainPolicy"), (GDAccessRefused*)nullptr));
    EXPECT_TRUE(is(err(403, "exportSizeLimitExceeded"), (cloud::InsufficientPermissions*)nullptr));
    EXPECT_TRUE(is(err(403, "cannotDownloadAbusiveFile"), (GDDownloadAbusiveFile*)nullptr));
    EXPECT_TRUE(
        is(err(403, "insufficientFilePermissions"), (cloud::InsufficientPermissions*)nullptr));
    EXPECT_TRUE(is(err(403, "revisionsNotSupported"), (GDRevisionsNotSupported*)nullptr));
    // Although the status is in the 400 range, this error stays outside ClientError, so a handler
    // for that class will not catch it.
    EXPECT_FALSE(is(err(403, "revisionsNotSupported"), (cloud::ClientError*)nullptr));
    // A reason that is not known falls back to the class for the status, here 403.
    EXPECT_TRUE(is(err(403, "somethingNew"), (cloud::InsufficientPermissions*)nullptr));
    EXPECT_TRUE(is(err(404, "notFound"), (cloud::NotFound*)nullptr));

    auto e = err(403, "userRateLimitExceeded");
    EXPECT_EQ(e->reason, "userRateLimitExceeded");
    EXPECT_EQ(e->message, "Said userRateLimitExceeded");
    EXPECT_STREQ(e->what(), "403: userRateLimitExceeded: Said userRateLimitExceeded");
    // Anything that is not Drive's JSON error is the message as it stands.
    auto plain = cls.from_response(502, "text/html", "<html>bad gateway</html>");
    EXPECT_TRUE(is(plain, (cloud::MiscServerError*)nullptr));
    EXPECT_EQ(plain->message, "<html>bad gateway</html>");
    // The type promises JSON but the body does not parse. That must not throw; the status picks
    // the class and the raw body becomes the message.
    auto broken = cls.from_response(400, "application/json", "{not json");
    EXPECT_TRUE(is(broken, (cloud::BadRequest*)nullptr));
    EXPECT_EQ(broken->message, "{not json");
    // Thrown as their own type, they are caught by every class they belong to.
    try {
        // A plain throw of the object behind a base pointer would copy just its base part, and the
        // handler below would miss it. raise throws the full type, and catching by reference keeps
        // it whole for the cast.
        err(403, "storageQuotaExceeded")->raise();
    } catch (const GDAccessRefused& caught) {
        EXPECT_NE(dynamic_cast<const cloud::StorageQuotaExceeded*>(&caught), nullptr);
    }
}

}  // namespace
}  // namespace orvane::gd
