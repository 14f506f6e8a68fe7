/*
 * Builds Drive v3 requests, sends them through call() and turns the JSON answers into typed
 * resources. An upload takes two steps: init_insert_file or init_modify_file opens a session, then
 * upload() sends the bytes to it, and get_upload_status tells where to resume after a break.
 * Session addresses must pass check_session before they are used, while downloads from other hosts
 * go on without the token. The methods write no member, so page tokens, etags and sessions stay
 * with the caller.
 */
#include "gd/gd_client.h"

#include <fmt/format.h>

#include <charconv>

#include "net/http_client.h"
#include "sync/cloud/account.h"
#include "sync/cloud/url_text.h"
#include "utils/log.h"

namespace orvane::gd {

using async::Co;
using cloud::CloudResponse;
using cloud::RequestOptions;
namespace gs = api::gdshareapi;

namespace {

// Callers get a value or an exception, never an absent result. The temporary R() exists just to
// name the expected resource in the message.
template <class R>
R parse(const CloudResponse& response) {
    auto parsed = cloud::from_json<R>(response.body);
    if (!parsed)
        throw GDBadResponse(
            fmt::format("Empty answer where a {} was expected", R().resource_name()));
    return std::move(*parsed);
}

// The separator is added once the text is non-empty, so an empty list gives "" and a single item
// stands alone.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// An absent header and an empty one stay distinct, which is why the users of Location test for
// both.
std::optional<std::string> header(const CloudResponse& r, const std::string& name) {
    auto it = r.headers.find(name);
    if (it == r.headers.end()) return std::nullopt;
    return it->second;
}

// The whole text must be one non-negative number: "", "12a", "-1" and a value too large for 64
// bits all give nothing.
std::optional<std::int64_t> parse_int(std::string_view text) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
    return v;
}

// The next byte after a status query's "Range: bytes=0-N"; 0 without the header.
std::int64_t next_byte_of(const std::optional<std::string>& range) {
    if (!range) return 0;
    std::string_view r = *range;
    auto dash = r.rfind('-');
    if (r.rfind("bytes=", 0) != 0 || dash == std::string_view::npos)
        throw GDBadResponse(fmt::format("Unreadable Range header of an upload session: {}", r));
    auto last = parse_int(r.substr(dash + 1));
    if (!last)
        throw GDBadResponse(fmt::format("Unreadable Range header of an upload session: {}", r));
    // N is the last byte held, counted from 0: "bytes=0-499" gives 500, which is the start to hand
    // to upload().
    return *last + 1;
}

// Completes a "mimeType...FOLDER_MIMETYPE" term: "=" finds folders alone, "!=" finds everything
// else.
std::string folder_operator(bool is_folder) {
    return is_folder ? "=" : "!=";
}

}  // namespace

GDClient::GDClient(std::shared_ptr<net::CurlHTTPClient> http,
                   std::shared_ptr<net::CurlHTTPClient> data_http, cloud::Account account,
                   std::shared_ptr<cloud::OAuth2Provider> provider, GDAddresses addresses)
    : cloud::CloudClient(std::move(http), std::move(data_http), std::move(account),
                         std::move(provider), gd_error_class()),
      addresses_(std::move(addresses)) {}

// Path parts are quoted one at a time and the slashes added between them, so {"files", id, "copy"}
// becomes "/files/", the quoted id and "/copy" after the base address. The base already holds the
// version path.
std::string GDClient::resource_url(const std::vector<std::string>& path, const QueryArgs& args,
                                   bool is_upload, std::optional<std::string> fields) const {
    std::string url = is_upload ? addresses_.upload_url : addresses_.api_url;
    for (const auto& part : path) url += "/" + url_quote(part);
    // These arguments join every address built here. Without supportsAllDrives, Drive answers as
    // if items in shared drives did not exist.
    QueryArgs all = args;
    all.emplace_back("supportsAllDrives", "true");
    all.emplace_back("prettyPrint", "false");
    all.emplace_back("fields", std::move(fields));
    std::string query = encode_query(all);
    if (!query.empty()) url += "?" + query;
    return url;
}

// The parameters are taken by value so that they live in the coroutine's own frame: a reference to
// a caller's temporary could dangle while the request is suspended.
Co<CloudResponse> GDClient::call(std::string method, std::string url, RequestOptions options) {
    CloudResponse response =
        co_await request(std::move(method), std::move(url), std::move(options));
    co_return response;
}

Co<AboutRes> GDClient::get_about() {
    std::string url = resource_url({"about"}, {});
    CloudResponse r = co_await call("GET", std::move(url));
    co_return parse<AboutRes>(r);
}

// Gathers all pages before it returns. When a later page fails, the exception discards those
// already read, so callers never mistake a partial list for a full one.
Co<std::vector<FileRes>> GDClient::list_all(QueryArgs args) {
    std::vector<FileRes> out;
    std::optional<std::string> token;
    while (true) {
        // Each round starts from the original arguments. Adding to `args` itself would pile up one
        // pageToken per page.
        QueryArgs page_args = args;
        page_args.emplace_back("pageToken", token);
        std::string url = resource_url({"files"}, page_args);
        CloudResponse r = co_await call("GET", std::move(url));
        auto page = parse<FileListRes>(r);
        for (auto& f : page.value(FileListRes::files)) out.push_back(std::move(f));
        token = page.get(FileListRes::nextPageToken);
        // An absent and an empty token both mean that this was the last page.
        if (!token || token->empty()) break;
    }
    co_return out;
}

// The base of the file listings that return complete results. The application data folder is a
// separate space in Drive, so its files appear only when with_app_data asks for that space as
// well.
Co<std::vector<FileRes>> GDClient::list_by_query(std::string q, bool include_all_drives,
                                                   bool with_app_data) {
    QueryArgs args = {{"q", std::move(q)},
                      {"includeItemsFromAllDrives", bool_arg(include_all_drives)},
                      {"pageSize", std::to_string(LIST_PAGE_SIZE)},
                      {"spaces", with_app_data ? "appDataFolder, drive" : "drive"}};
    auto files = co_await list_all(std::move(args));
    co_return files;
}

// Passes true for include_all_drives, so a parent inside a shared drive has its children listed
// too. The id is escaped because it sits between quotes in the query text.
Co<std::vector<FileRes>> GDClient::list_active_children(std::string parent_id,
                                                          bool with_app_data) {
    auto files = co_await list_by_query(
        fmt::format("trashed=false and '{}' in parents", escape_query_text(parent_id)), true,
        with_app_data);
    co_return files;
}

// Drive allows several children of one folder to share a name, so the result is a list and may
// hold more than one item.
Co<std::vector<FileRes>> GDClient::list_active_children_with_name(std::string parent_id,
                                                                    std::string name) {
    auto files =
        co_await list_by_query(fmt::format("trashed=false and '{}' in parents and name = '{}'",
                                           escape_query_text(parent_id), escape_query_text(name)));
    co_return files;
}

// Narrows the search by name to one kind of item: a folder and a file of the same name in the same
// parent do not match each other.
Co<std::vector<FileRes>> GDClient::list_matching_children(std::string parent_id, std::string name,
                                                            bool is_folder) {
    auto files = co_await list_by_query(
        fmt::format("trashed=false and '{}' in parents and name='{}' and mimeType{}'{}'",
                    escape_query_text(parent_id), escape_query_text(name),
                    folder_operator(is_folder), FOLDER_MIMETYPE));
    co_return files;
}

// The query has no trashed term, unlike list_matching_shared_with_me_items, so the result can
// include items in the trash.
Co<std::vector<FileRes>> GDClient::list_shared_with_me_items() {
    auto files = co_await list_by_query("sharedWithMe");
    co_return files;
}

// Has no parent term: the name is compared across everything shared with the account, whichever
// folder it lies in.
Co<std::vector<FileRes>> GDClient::list_matching_shared_with_me_items(std::string name,
                                                                        bool is_folder) {
    auto files = co_await list_by_query(
        fmt::format("sharedWithMe and trashed=false and name='{}' and mimeType{}'{}'",
                    escape_query_text(name), folder_operator(is_folder), FOLDER_MIMETYPE));
    co_return files;
}

Co<std::vector<FileRes>> GDClient::list_starred_items() {
    auto files = co_await list_by_query("starred and trashed=false");
    co_return files;
}

// Follows page tokens as list_all does, but over the "drives" resource, which has its own answer
// type and page size.
Co<std::vector<TeamDriveRes>> GDClient::list_team_drives() {
    std::vector<TeamDriveRes> out;
    std::optional<std::string> token;
    while (true) {
        // Drive v3 names the page size of drives.list `pageSize` (at most 100).
        QueryArgs args = {{"pageSize", std::to_string(DRIVES_PAGE_SIZE)}, {"pageToken", token}};
        std::string url = resource_url({"drives"}, args);
        CloudResponse r = co_await call("GET", std::move(url));
        auto page = parse<TeamDriveListRes>(r);
        for (auto& d : page.value(TeamDriveListRes::drives)) out.push_back(std::move(d));
        token = page.get(TeamDriveListRes::nextPageToken);
        if (!token || token->empty()) break;
    }
    co_return out;
}

// The name is compared here and not by the server, so each call loads the complete list of drives
// first.
Co<std::vector<TeamDriveRes>> GDClient::list_matching_team_drives(std::string name) {
    auto drives = co_await list_team_drives();
    std::vector<TeamDriveRes> out;
    for (auto& d : drives) {
        // An exact comparison, case included. A drive whose answer carries no name never matches,
        // and several drives may share one.
        if (d.get(TeamDriveRes::name) == name) out.push_back(std::move(d));
    }
    co_return out;
}

// Turns just "not found" into an absent result. Every other failure still reaches the caller, who
// can therefore tell an item that is gone from a request that failed.
Co<std::optional<CloudResponse>> GDClient::get_if_found(std::vector<std::string> path) {
    std::string url = resource_url(path, {});
    try {
        co_return co_await call("GET", std::move(url));
    } catch (const cloud::NotFound&) {
        co_return std::nullopt;
    }
}

// Absent means that the server does not know the id or does not show it to this account. An item
// in the trash is still found, so callers who care must look at its trashed field.
Co<std::optional<FileRes>> GDClient::get_file(std::string id) {
    std::vector<std::string> path{"files", id};
    auto r = co_await get_if_found(std::move(path));
    if (!r) co_return std::nullopt;
    co_return parse<FileRes>(*r);
}

Co<std::optional<TeamDriveRes>> GDClient::get_drive(std::string id) {
    std::vector<std::string> path{"drives", id};
    auto r = co_await get_if_found(std::move(path));
    if (!r) co_return std::nullopt;
    co_return parse<TeamDriveRes>(*r);
}

// Absent covers both a missing file and a missing revision of an existing file, because the server
// answers both with "not found".
Co<std::optional<RevisionRes>> GDClient::get_revision(std::string id, std::string revision_id) {
    std::vector<std::string> path{"files", id, "revisions", revision_id};
    auto r = co_await get_if_found(std::move(path));
    if (!r) co_return std::nullopt;
    co_return parse<RevisionRes>(*r);
}

// Gives the token from which get_changes can start: it stands for the present state, so only later
// changes are listed. Fetch it before a full listing, or changes made during the listing are
// missed.
Co<std::string> GDClient::get_start_page_token(std::optional<std::string> drive_id) {
    std::string url = resource_url({"changes", "startPageToken"}, {{"driveId", drive_id}});
    CloudResponse r = co_await call("GET", std::move(url));
    // The answer is checked by hand, down to the type of the token. Anything else throws, so that
    // no empty or invented token gets stored as a sync position.
    auto j = cloud::parse_json_text(r.body);
    if (!j || !j->is_object() || !j->contains("startPageToken") ||
        !(*j)["startPageToken"].is_string())
        throw GDBadResponse("The start page token answer holds no startPageToken");
    co_return (*j)["startPageToken"].get<std::string>();
}

// Reads a single page and follows nothing. The caller goes on with the token in the answer: the
// next page's while there are more, and the new start token on the last one.
Co<ChangeListRes> GDClient::get_changes(std::optional<std::string> drive_id,
                                          std::string page_token, int page_size,
                                          bool with_app_data) {
    QueryArgs args = {{"driveId", std::move(drive_id)},
                      {"includeItemsFromAllDrives", "true"},
                      {"includeCorpusRemovals", "true"},
                      {"pageToken", std::move(page_token)},
                      {"pageSize", std::to_string(page_size)},
                      {"spaces", with_app_data ? "appDataFolder, drive" : "drive"}};
    std::string url = resource_url({"changes"}, args);
    CloudResponse r = co_await call("GET", std::move(url));
    co_return parse<ChangeListRes>(r);
}

// Packs several change listings into one POST, one part for each request. The pages come back in
// the order of the answer's parts. It is all or nothing: one failed or unreadable part throws, and
// the pages read before it are dropped.
Co<std::vector<ChangeListRes>> GDClient::batch_list_changes(std::vector<ChangesRequest> requests,
                                                              int page_size) {
    std::vector<ChangeListRes> out;
    // No request is sent for an empty list.
    if (requests.empty()) co_return out;
    std::vector<MultipartPart> parts;
    for (auto& req : requests) {
        QueryArgs args = {{"pageToken", req.page_token},
                          {"pageSize", std::to_string(page_size)},
                          {"includeItemsFromAllDrives", "true"},
                          {"includeCorpusRemovals", "true"},
                          {"driveId", req.drive_id}};
        // Each part is a small HTTP request of its own: a request line with the address and no
        // body.
        parts.push_back({"application/http",
                         fmt::format("GET {} HTTP/1.1\r\n", resource_url({"changes"}, args))});
    }
    RequestOptions options;
    options.content = multipart_content("mixed", std::move(parts));
    CloudResponse r = co_await call("POST", addresses_.batch_url, std::move(options));
    auto split = split_multipart(header(r, "content-type").value_or(""), r.body);
    if (!split) throw GDBadResponse("Response to batch request not in multipart/mixed format!");
    // The parts are not matched to requests by any id, so a different number of them would leave
    // the caller unable to pair pages with drives.
    if (split->size() != requests.size())
        throw GDBadResponse(fmt::format("Batch request of {} parts answered with {}",
                                        requests.size(), split->size()));
    for (const auto& [part_headers, payload] : *split) {
        (void)part_headers;
        // The embedded response: its status line, its headers, a blank line, its body.
        auto eol = payload.find("\r\n");
        std::string status_line = payload.substr(0, eol);
        std::string rest = eol == std::string::npos ? "" : payload.substr(eol + 2);
        // In "HTTP/1.1 200 OK", headers, blank line, JSON, the first CRLF ended the status line
        // and this double one ends the headers. If there is none, everything left counts as
        // headers and the body is empty.
        auto head_end = rest.find("\r\n\r\n");
        std::string head = head_end == std::string::npos ? rest : rest.substr(0, head_end);
        std::string body = head_end == std::string::npos ? "" : rest.substr(head_end + 4);
        int status = 0;
        auto sp = status_line.find(' ');
        // For "HTTP/1.1 404 Not Found" the first space is at index 8 and the three characters
        // after it give 404. A line of another shape leaves status at 0, which the range check
        // below refuses.
        if (status_line.rfind("HTTP/", 0) == 0 && sp != std::string::npos) {
            auto digits = status_line.substr(sp + 1, 3);
            status = static_cast<int>(parse_int(digits).value_or(0));
        }
        if (status < 200 || status > 599)
            throw GDBadResponse(
                fmt::format("Unreadable status line in a batch answer: {}", status_line));
        // Only a failed part has its headers read: the content type helps to interpret the error
        // body. The successful ones are parsed as JSON regardless.
        if (status >= 300) {
            std::string content_type;
            for (size_t start = 0; start < head.size();) {
                auto end = head.find("\r\n", start);
                std::string line =
                    head.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (auto colon = line.find(':');
                    colon != std::string::npos &&
                    net::iequals(line.substr(0, colon), "content-type")) {
                    content_type = line.substr(colon + 1);
                    // Cuts the spaces after the colon: " application/json" becomes
                    // "application/json". A value of spaces alone becomes empty.
                    content_type.erase(0, content_type.find_first_not_of(' '));
                }
                if (end == std::string::npos) break;
                start = end + 2;
            }
            // The batch itself was answered with success, so a part's failure has to be raised
            // here, from the part's own status and body.
            error_class().from_response(status, content_type, body)->raise();
        }
        auto page = cloud::from_json<ChangeListRes>(body);
        if (!page) throw GDBadResponse("Empty part in a batch answer");
        out.push_back(std::move(*page));
    }
    co_return out;
}

// An absent result means "unchanged since `etag`" and differs from a present one with no
// permissions. Callers keep their stored list in the first case and replace it in the second.
Co<std::optional<GDClient::Permissions>> GDClient::list_permissions(
    std::string id, std::optional<std::string> etag) {
    Permissions out;
    std::optional<std::string> token;
    bool first = true;
    while (true) {
        RequestOptions options;
        // Only the first page is conditional. Once it has answered with content the list is known
        // to have changed, and the later pages are needed whatever their tags are.
        if (first && etag) options.headers.set("If-None-Match", *etag);
        std::string url = resource_url({"files", id, "permissions"}, {{"pageToken", token}});
        CloudResponse r = co_await call("GET", std::move(url), std::move(options));
        // Tested before parse(), since a 304 carries no body and would be taken for a bad answer.
        if (r.status == 304) co_return std::nullopt;
        auto page = parse<PermissionListRes>(r);
        // The first page's tag stands for the whole list. The response header is preferred, and
        // the field in the body serves when there is no header.
        if (first)
            out.etag = header(r, "etag") ? header(r, "etag") : page.get(PermissionListRes::etag);
        first = false;
        for (auto& p : page.value(PermissionListRes::permissions))
            out.permissions.push_back(std::move(p));
        token = page.get(PermissionListRes::nextPageToken);
        if (!token || token->empty()) break;
    }
    co_return out;
}

// Tries at most two requests. Any "bad request" answer to the first leads to the second, not just
// the one about a missing Google account, and an error from the second goes to the caller.
Co<PermissionRes> GDClient::insert_permission(std::string id, gs::Role role,
                                                gs::VisibilityType type,
                                                std::optional<std::string> target) {
    PermissionRes body;
    auto api_type = visibility_to_api(type);
    body.set(PermissionRes::role, role_to_api(role));
    body.set(PermissionRes::type, api_type.type);
    // Set only for kinds of visibility that have such a choice; the field is left out of the
    // request for the others.
    if (api_type.allow_file_discovery)
        body.set(PermissionRes::allowFileDiscovery, *api_type.allow_file_discovery);
    // The target is a domain name or an e-mail address depending on the type. For any other type,
    // such as "anyone", it is ignored.
    if (target) {
        if (api_type.type == "domain")
            body.set(PermissionRes::domain, *target);
        else if (api_type.type == "user" || api_type.type == "group")
            body.set(PermissionRes::emailAddress, *target);
    }
    // Drive refuses to share with an address that has no Google account unless it may send the
    // invitation: the quiet way first, then with the e-mail.
    try {
        std::string url =
            resource_url({"files", id, "permissions"}, {{"sendNotificationEmail", "false"}});
        RequestOptions options;
        options.content = body.to_content();
        CloudResponse r = co_await call("POST", std::move(url), std::move(options));
        co_return parse<PermissionRes>(r);
    } catch (const cloud::BadRequest&) {
        // C++ forbids co_await inside a catch handler, so the handler only logs and the second
        // request is made after it.
        log::warning("Bad request error while inserting permission");
    }
    std::string url =
        resource_url({"files", id, "permissions"}, {{"sendNotificationEmail", "true"}});
    RequestOptions options;
    options.content = body.to_content();
    CloudResponse r = co_await call("POST", std::move(url), std::move(options));
    co_return parse<PermissionRes>(r);
}

// The body holds the role alone, and PATCH leaves the permission's other fields as they are.
Co<PermissionRes> GDClient::update_permission(std::string id, std::string permission_id,
                                                gs::Role role) {
    PermissionRes body;
    body.set(PermissionRes::role, role_to_api(role));
    RequestOptions options;
    options.content = body.to_content();
    // "*" matches whatever version the server has, so the change does not depend on a tag read
    // earlier.
    options.headers.set("If-Match", "*");
    std::string url = resource_url({"files", id, "permissions", permission_id}, {});
    CloudResponse r = co_await call("PATCH", std::move(url), std::move(options));
    co_return parse<PermissionRes>(r);
}

// A permission that is already gone counts as deleted, so the call may be repeated. Other failures
// are thrown.
Co<void> GDClient::delete_permission(std::string id, std::string permission_id) {
    try {
        std::string url = resource_url({"files", id, "permissions", permission_id}, {});
        co_await call("DELETE", std::move(url));
    } catch (const cloud::NotFound&) {
    }
}

namespace {

// Shared by the methods that change a file's metadata. "If-Match: *" accepts any current version,
// so the last writer wins and no etag has to be passed around.
RequestOptions patch_options(const cloud::Resource& body) {
    RequestOptions options;
    options.content = body.to_content();
    options.headers.set("If-Match", "*");
    return options;
}

}  // namespace

// Sends one field, so nothing else about the file can be overwritten with stale values. The
// returned resource is the server's view after the change.
Co<FileRes> GDClient::set_writers_can_share(std::string id, bool value) {
    FileRes body;
    body.set_raw("writersCanShare", value);
    std::string url = resource_url({"files", id}, {});
    CloudResponse r = co_await call("PATCH", std::move(url), patch_options(body));
    co_return parse<FileRes>(r);
}

// Works as set_writers_can_share does, for the flag that governs whether readers may download,
// print or copy the file.
Co<FileRes> GDClient::set_copy_requires_writer(std::string id, bool value) {
    FileRes body;
    body.set_raw("copyRequiresWriterPermission", value);
    std::string url = resource_url({"files", id}, {});
    CloudResponse r = co_await call("PATCH", std::move(url), patch_options(body));
    co_return parse<FileRes>(r);
}

// Creates an item from metadata alone, without content: folders use it through insert_folder, and
// extra_fields carries whatever other kinds of item need. Files with bytes go through
// init_insert_file and upload().
Co<FileRes> GDClient::insert_file(std::string parent_id, std::string name, double mtime,
                                    std::string mime_type, std::optional<Properties> properties,
                                    Json extra_fields) {
    FileRes body;
    body.set(FileRes::name, name);
    body.set(FileRes::parents, std::vector<std::string>{parent_id});
    body.set(FileRes::mimeType, mime_type);
    body.set(FileRes::modifiedTime, mtime);
    if (properties) body.set(FileRes::appProperties, *properties);
    // A null value, or any other that is not an object, adds nothing. The extra fields go in after
    // the fixed ones.
    if (extra_fields.is_object()) {
        for (const auto& [key, value] : extra_fields.items()) body.set_raw(key, value);
    }
    RequestOptions options;
    options.content = body.to_content();
    // Repeating this POST could make a second item, because Drive accepts equal names in one
    // folder. The request is marked so that it is not taken for a repeatable one.
    options.idempotent = false;
    std::string url = resource_url({"files"}, {});
    CloudResponse r = co_await call("POST", std::move(url), std::move(options));
    co_return parse<FileRes>(r);
}

// To Drive a folder is a file with a special MIME type and no content, so creating one needs no
// request of its own.
Co<FileRes> GDClient::insert_folder(std::string parent_id, std::string name, double mtime,
                                      std::optional<Properties> properties) {
    FileRes f = co_await insert_file(std::move(parent_id), std::move(name), mtime,
                                     std::string(FOLDER_MIMETYPE), std::move(properties));
    co_return f;
}

// The server copies the content itself and no bytes pass through here. The new file gets its own
// id, and the name, parent and time given here instead of the source's.
Co<FileRes> GDClient::copy_file(std::string name, std::string id, std::string parent_id,
                                  double mtime) {
    FileRes body;
    body.set(FileRes::name, name);
    body.set(FileRes::parents, std::vector<std::string>{parent_id});
    body.set(FileRes::modifiedTime, mtime);
    RequestOptions options;
    options.content = body.to_content();
    // As with insert_file, sending it twice could leave two copies.
    options.idempotent = false;
    std::string url = resource_url({"files", id, "copy"}, {});
    CloudResponse r = co_await call("POST", std::move(url), std::move(options));
    co_return parse<FileRes>(r);
}

// Sends just the fields that are set in `update`; the others are left out of the body and keep
// their values on the server.
Co<FileRes> GDClient::update_file(std::string id, FileUpdate update) {
    FileRes body;
    if (update.name) body.set(FileRes::name, *update.name);
    if (update.properties) body.set(FileRes::appProperties, *update.properties);
    // This field is only ever sent as true, so the method can put a file into the trash but not
    // take it out.
    if (update.trashed) body.set(FileRes::trashed, true);
    if (update.starred) body.set(FileRes::starred, *update.starred);
    QueryArgs args;
    // Drive takes changes of parents as query arguments, not in the body: {"a", "b"} becomes
    // addParents=a,b. A move names the new folder here and the old one in remove_parents, and both
    // happen in one request.
    if (!update.add_parents.empty()) args.emplace_back("addParents", join(update.add_parents, ","));
    if (!update.remove_parents.empty())
        args.emplace_back("removeParents", join(update.remove_parents, ","));
    std::string url = resource_url({"files", id}, args);
    CloudResponse r = co_await call("PATCH", std::move(url), patch_options(body));
    co_return parse<FileRes>(r);
}

// Absent means that there was no such file to put into the trash. Otherwise the result is the file
// as it stands afterwards.
Co<std::optional<FileRes>> GDClient::trash_file(std::string id) {
    FileUpdate update;
    update.trashed = true;
    try {
        FileRes f = co_await update_file(std::move(id), std::move(update));
        co_return f;
    } catch (const cloud::NotFound&) {
        co_return std::nullopt;
    }
}

// Deletes for good, past the trash; trash_file is the one that can be undone. A file that is
// already gone counts as success.
Co<void> GDClient::delete_file(std::string id) {
    RequestOptions options;
    options.idempotent = false;
    try {
        std::string url = resource_url({"files", id}, {});
        co_await call("DELETE", std::move(url), std::move(options));
    } catch (const cloud::NotFound&) {
    }
}

// Holding a session address is enough to send content to it, so the message shows it through
// url_for_log and not in full. The host test is the one that decides about the token.
void GDClient::check_session(const ConcealedStr& session) const {
    if (!addresses_.may_receive_token(session.value()))
        throw GDForeignAddress(fmt::format("Upload session on a host that is not Google's: {}",
                                           cloud::url_for_log(session.value())));
}

// First step of uploading a new file: announces its metadata, size and type, and returns the
// address that upload() sends the bytes to. The file appears in Drive only when the upload
// completes.
Co<ConcealedStr> GDClient::init_insert_file(std::string parent_id, std::string name, double mtime,
                                              std::int64_t size, std::string mime_type) {
    FileRes body;
    body.set(FileRes::name, name);
    body.set(FileRes::parents, std::vector<std::string>{parent_id});
    body.set(FileRes::modifiedTime, mtime);
    RequestOptions options;
    options.content = body.to_content();
    // The length of the coming content, not of this request, whose body is just the JSON metadata.
    options.headers.set("X-Upload-Content-Length", std::to_string(size));
    options.headers.set("X-Upload-Content-Type", upload_mime_type(mime_type));
    std::string url = resource_url({"files"}, {{"uploadType", "resumable"}}, true);
    CloudResponse r = co_await call("POST", std::move(url), std::move(options));
    // The session's address comes in this header and not in the body. Without it there is nowhere
    // to send the bytes, so both an absent and an empty value end the call.
    auto location = header(r, "location");
    if (!location || location->empty())
        throw GDBadResponse("The upload session answer holds no Location");
    ConcealedStr session = conceal(std::move(*location));
    // Checked at once, so that a refused address never reaches the caller; upload() and
    // get_upload_status check again, as they may be given a session kept from earlier.
    check_session(session);
    co_return session;
}

// First step of replacing an existing file's content. The address holds the id and the method is
// PATCH, so the file keeps its identity, and its name and parents are not sent and stay unchanged.
Co<ConcealedStr> GDClient::init_modify_file(std::string id, double mtime, std::int64_t size,
                                              std::string mime_type) {
    FileRes body;
    body.set(FileRes::modifiedTime, mtime);
    RequestOptions options;
    options.content = body.to_content();
    options.headers.set("X-Upload-Content-Length", std::to_string(size));
    options.headers.set("X-Upload-Content-Type", upload_mime_type(mime_type));
    std::string url = resource_url({"files", id}, {{"uploadType", "resumable"}}, true);
    CloudResponse r = co_await call("PATCH", std::move(url), std::move(options));
    auto location = header(r, "location");
    if (!location || location->empty())
        throw GDBadResponse("The upload session answer holds no Location");
    ConcealedStr session = conceal(std::move(*location));
    check_session(session);
    co_return session;
}

// Sends everything from `start` to the end in one PUT. Use 0 for a new session, or the next_byte
// of get_upload_status to resume one. The reader must hold the same content as when the session
// was opened, since its size was announced then.
Co<FileRes> GDClient::upload(ConcealedStr session, std::shared_ptr<cloud::ChunkedReader> reader,
                               std::int64_t start) {
    check_session(session);
    const std::int64_t total = static_cast<std::int64_t>(reader->size());
    // start == total is allowed: all bytes have arrived and only the closing answer is still
    // needed.
    if (start < 0 || start > total)
        throw std::invalid_argument(
            fmt::format("Upload start {} outside a content of {} bytes", start, total));
    RequestOptions options;
    options.content.length = total - start;
    // A factory, not a stream: each call opens a new cursor at `start`, so the body can be
    // produced again from the same byte. The lambdas hold the reader and cursor by shared pointer,
    // which keeps them alive for as long as the request may read.
    options.content.parts = [reader, start]() -> net::PartReader {
        std::shared_ptr<cloud::ChunkCursor> cursor =
            reader->read_chunks(static_cast<std::uint64_t>(start), std::nullopt);
        return [cursor] { return cursor->next(); };
    };
    if (start > 0) {
        // Everything already held: the empty PUT asks the session to finish.
        options.headers.set("Content-Range",
                            start < total ? fmt::format("bytes {}-{}/{}", start, total - 1, total)
                                          : fmt::format("bytes */{}", total));
    }
    options.idempotent = false;
    options.data_request = true;
    options.timeout = TRANSFER_TIMEOUT;
    CloudResponse r = co_await call("PUT", session.value(), std::move(options));
    // 308 is the session's way to say that bytes are still missing, so the upload is not finished
    // although the request went through. The session stays usable, and the caller can ask for its
    // status and resume.
    if (r.status == 308)
        throw GDUploadIncomplete(fmt::format("The upload session holds bytes up to {} of {}",
                                             next_byte_of(header(r, "range")), total));
    co_return parse<FileRes>(r);
}

Co<UploadStatus> GDClient::get_upload_status(ConcealedStr session) {
    check_session(session);
    RequestOptions options;
    options.headers.set("Content-Range", "bytes */*");
    CloudResponse r = co_await call("PUT", session.value(), std::move(options));
    UploadStatus status;
    // Bytes 0 to 499 held give a next_byte of 500, and no Range header means that nothing arrived,
    // so 0. Any other status that comes back means that the upload had finished, and the body is
    // then the file.
    if (r.status == 308) {
        status.next_byte = next_byte_of(header(r, "range"));
        co_return status;
    }
    status.complete = true;
    status.file = parse<FileRes>(r);
    co_return status;
}

// Google's own document types have no bytes to download and must be exported to the given type.
// Other files are read as they are with alt=media.
Co<Download> GDClient::download(std::string id, std::int64_t start,
                                  std::optional<std::string> export_mime_type,
                                  std::optional<bool> acknowledge_abuse) {
    std::string url =
        export_mime_type
            ? resource_url({"files", id, "export"},
                           {{"mimeType", export_mime_type},
                            {"acknowledgeAbuse", bool_arg(acknowledge_abuse)}})
            : resource_url({"files", id},
                           {{"alt", "media"}, {"acknowledgeAbuse", bool_arg(acknowledge_abuse)}});
    Download d = co_await start_download(std::move(url), start);
    co_return d;
}

// For addresses that the server handed out, such as export links. They may lie on any host, and
// start_download decides whether the token goes along.
Co<Download> GDClient::download_by_uri(std::string uri, std::int64_t start) {
    Download d = co_await start_download(std::move(uri), start);
    co_return d;
}

// Reads the content of one older version. It takes no export type, so it serves files that have
// bytes of their own.
Co<Download> GDClient::download_revision(std::string id, std::string revision_id,
                                           std::int64_t start) {
    std::string url = resource_url({"files", id, "revisions", revision_id}, {{"alt", "media"}});
    Download d = co_await start_download(std::move(url), start);
    co_return d;
}

// Common end of the downloads. The body is not read here: the result carries the live stream,
// which the caller reads and which can still fail after this call has returned.
Co<Download> GDClient::start_download(std::string url, std::int64_t start) {
    RequestOptions options;
    options.pre_read = false;
    options.data_request = true;
    options.timeout = TRANSFER_TIMEOUT;
    // Must be worked out before the address is moved into the request below. A host outside the
    // allowed ones still gets the request, but without the token.
    options.authorize = addresses_.may_receive_token(url);
    if (start > 0) options.headers.set("Range", fmt::format("bytes={}-", start));
    CloudResponse r = co_await call("GET", std::move(url), std::move(options));
    Download d;
    // Counts the bytes of this answer, so for a resumed download it is the remainder and not the
    // file's size. It stays absent when the header is missing or unreadable.
    if (auto length = header(r, "content-length")) d.length = parse_int(*length);
    d.body = r.live;
    // A server may ignore Range and send everything with status 200. Asked from 500, a 206 gives a
    // start of 500, while a 200 gives 0, and the caller must then write from the beginning and not
    // append.
    d.start = r.status == 206 ? start : 0;
    co_return d;
}

// The address is used as configured, without the arguments that resource_url adds, because this
// service is not part of Drive. The answer must be a JSON object and is returned as it came.
Co<Json> GDClient::get_user_info() {
    CloudResponse r = co_await call("GET", addresses_.userinfo_url);
    auto j = cloud::parse_json_text(r.body);
    if (!j || !j->is_object()) throw GDBadResponse("The user information is no JSON object");
    co_return std::move(*j);
}

// Takes two requests: one for the link, one for the picture. The result is absent when the file is
// gone, has no thumbnail, or the link no longer works; other failures are thrown.
Co<std::optional<std::string>> GDClient::get_thumbnail_image(std::string id, int size) {
    CloudResponse meta;
    try {
        // Asks for just the fields needed here, the last argument replacing the default selection.
        std::string meta_url = resource_url({"files", id}, {}, false, "kind,id,thumbnailLink");
        meta = co_await call("GET", std::move(meta_url));
    } catch (const cloud::NotFound&) {
        co_return std::nullopt;
    }
    auto link = parse<FileRes>(meta).get(FileRes::thumbnailLink);
    if (!link || link->empty()) co_return std::nullopt;
    std::string url = thumbnail_address(*link, size);
    RequestOptions options;
    // The link is the server's and may point at any host, so the token is added only for the
    // allowed ones.
    options.authorize = addresses_.may_receive_token(url);
    CloudResponse image;
    try {
        image = co_await call("GET", std::move(url), std::move(options));
    } catch (const cloud::NotFound&) {
        co_return std::nullopt;
    }
    co_return std::move(image.body);
}

// Returns one page; the caller passes its token back to get the next one. The types "a" and "b"
// give the query "trashed=false and (mimeType='a' or mimeType='b')", where the brackets keep the
// trash filter in force for every type.
Co<FileListRes> GDClient::list_gdocs(std::vector<std::string> mime_types,
                                       std::optional<std::string> drive_id,
                                       std::optional<std::string> page_token) {
    std::vector<std::string> terms;
    for (const auto& m : mime_types)
        terms.push_back(fmt::format("mimeType='{}'", escape_query_text(m)));
    QueryArgs args = {{"q", "trashed=false and (" + join(terms, " or ") + ")"}};
    // Searching inside one shared drive takes all three arguments together: Drive refuses a
    // driveId without the matching corpora and the consent to items from all drives.
    if (drive_id) {
        args.emplace_back("corpora", "drive");
        args.emplace_back("driveId", drive_id);
        args.emplace_back("includeItemsFromAllDrives", "true");
    }
    args.emplace_back("pageToken", std::move(page_token));
    std::string url = resource_url({"files"}, args);
    CloudResponse r = co_await call("GET", std::move(url));
    co_return parse<FileListRes>(r);
}

// Searches one page at a time with the page_token in `params`. The current time is passed in for
// the builder, so the same search can give another query later.
Co<FileListRes> GDClient::list_items(SearchParams params) {
    SearchQuery query = build_search_query(params, cloud::now_unix_time());
    // When the parameters yield no query, nothing is sent. The caller gets an ordinary page with
    // an empty file list and no next token, so its paging loop ends by itself.
    if (query.q.empty()) co_return FileListRes(Json{{"files", Json::array()}});
    QueryArgs args = {{"q", query.q},
                      {"includeItemsFromAllDrives", bool_arg(query.include_all_drives)},
                      {"pageSize", std::to_string(SEARCH_PAGE_SIZE)},
                      {"spaces", params.with_app_data ? "appDataFolder, drive" : "drive"},
                      {"pageToken", params.page_token}};
    std::string url = resource_url({"files"}, args);
    CloudResponse r = co_await call("GET", std::move(url));
    co_return parse<FileListRes>(r);
}

}  // namespace orvane::gd
