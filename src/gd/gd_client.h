#pragma once
// The Google Drive API v3 client of one account: typed calls for files, folders, changes,
// revisions, permissions, shared drives, quota and thumbnails, resumable uploads and ranged
// downloads, all through the shared request loop (token, refresh, back-off, offline waiting).
//
//   auto client = std::make_shared<GDClient>(http, data_http, account, provider,
//                                            GDAddresses::from_endpoints(settings.gd));
//   client->start();
//   std::vector<FileRes> children = co_await client->list_active_children("root");
//
// Everything runs on the core loop thread. Calls that create or upload are not idempotent: a
// network error, server error or rate limit during them reaches the caller, which decides.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/gdshareapi.h"
#include "async/co.h"
#include "async/task.h"
#include "gd/gd_addresses.h"
#include "gd/gd_errors.h"
#include "gd/gd_query.h"
#include "gd/gd_records.h"
#include "sync/cloud/chunked_reader.h"
#include "sync/cloud/cloud_client.h"
#include "utils/concealed.h"

namespace orvane::gd {

inline constexpr int LIST_PAGE_SIZE = 1000;
inline constexpr int SEARCH_PAGE_SIZE = 100;
inline constexpr int DRIVES_PAGE_SIZE = 100;
inline constexpr int DEFAULT_THUMBNAIL_SIZE = 640;
inline constexpr double TRANSFER_TIMEOUT = 80;

// A body being downloaded: its announced length, the live transfer to read it from, and the byte
// of the content it begins at. That is the start asked for, or 0 when the server ignored the range
// and sent everything: appending such a body after the bytes already held would corrupt the file.
struct Download {
    std::optional<std::int64_t> length;
    std::shared_ptr<net::CurlHTTPResponse> body;
    std::int64_t start = 0;
};

// The answer to an upload session's status query.
struct UploadStatus {
    bool complete = false;
    std::optional<FileRes> file;  // when complete
    std::int64_t next_byte = 0;   // when not: where the next PUT starts
};

// What update_file changes; absent fields stay as they are.
struct FileUpdate {
    std::optional<std::string> name;
    std::optional<Properties> properties;  // appProperties
    std::vector<std::string> add_parents;
    std::vector<std::string> remove_parents;
    bool trashed = false;  // only ever sent as true: untrashing is not this client's business
    std::optional<bool> starred;
};

// A page of changes to ask for in a batch: the shared drive (absent: the user's feed) and token.
struct ChangesRequest {
    std::optional<std::string> drive_id;
    std::string page_token;
};

class GDClient : public cloud::CloudClient {
  public:
    GDClient(std::shared_ptr<net::CurlHTTPClient> http,
             std::shared_ptr<net::CurlHTTPClient> data_http, cloud::Account account,
             std::shared_ptr<cloud::OAuth2Provider> provider, GDAddresses addresses);

    const GDAddresses& addresses() const { return addresses_; }
    std::shared_ptr<GDClient> shared() {
        return std::static_pointer_cast<GDClient>(shared_from_this());
    }

    // The address of a call: the API (or upload) base, the path parts (each percent-encoded), the
    // query arguments in order and then supportsAllDrives, prettyPrint and fields.
    std::string resource_url(const std::vector<std::string>& path, const QueryArgs& args,
                             bool is_upload = false, std::optional<std::string> fields = "*") const;

    async::Co<AboutRes> get_about();

    // Files by a Drive query, every page.
    async::Co<std::vector<FileRes>> list_by_query(std::string q, bool include_all_drives = true,
                                                    bool with_app_data = false);
    async::Co<std::vector<FileRes>> list_active_children(std::string parent_id,
                                                           bool with_app_data = false);
    async::Co<std::vector<FileRes>> list_active_children_with_name(std::string parent_id,
                                                                     std::string name);
    async::Co<std::vector<FileRes>> list_matching_children(std::string parent_id,
                                                             std::string name, bool is_folder);
    async::Co<std::vector<FileRes>> list_shared_with_me_items();
    async::Co<std::vector<FileRes>> list_matching_shared_with_me_items(std::string name,
                                                                         bool is_folder);
    async::Co<std::vector<FileRes>> list_starred_items();
    async::Co<std::vector<TeamDriveRes>> list_team_drives();
    async::Co<std::vector<TeamDriveRes>> list_matching_team_drives(std::string name);

    // Absent when Drive does not know the item.
    async::Co<std::optional<FileRes>> get_file(std::string id);
    async::Co<std::optional<TeamDriveRes>> get_drive(std::string id);
    async::Co<std::optional<RevisionRes>> get_revision(std::string id,
                                                         std::string revision_id = "head");

    async::Co<std::string> get_start_page_token(
        std::optional<std::string> drive_id = std::nullopt);
    async::Co<ChangeListRes> get_changes(std::optional<std::string> drive_id,
                                           std::string page_token, int page_size = LIST_PAGE_SIZE,
                                           bool with_app_data = false);
    // One request for several feeds; the pages come back in request order. A part that failed
    // raises its own error.
    async::Co<std::vector<ChangeListRes>> batch_list_changes(std::vector<ChangesRequest> requests,
                                                               int page_size = LIST_PAGE_SIZE);

    // Every permission and the list's etag; absent when the etag given is still current (304).
    struct Permissions {
        std::vector<PermissionRes> permissions;
        std::optional<std::string> etag;
    };
    async::Co<std::optional<Permissions>> list_permissions(
        std::string id, std::optional<std::string> etag = std::nullopt);
    // `target` is the e-mail address for users and groups, the domain for domain permissions.
    async::Co<PermissionRes> insert_permission(std::string id, api::gdshareapi::Role role,
                                                 api::gdshareapi::VisibilityType type,
                                                 std::optional<std::string> target);
    async::Co<PermissionRes> update_permission(std::string id, std::string permission_id,
                                                 api::gdshareapi::Role role);
    async::Co<void> delete_permission(std::string id, std::string permission_id);
    async::Co<FileRes> set_writers_can_share(std::string id, bool value);
    async::Co<FileRes> set_copy_requires_writer(std::string id, bool value);

    async::Co<FileRes> insert_file(std::string parent_id, std::string name, double mtime,
                                     std::string mime_type,
                                     std::optional<Properties> properties = std::nullopt,
                                     Json extra_fields = Json::object());
    async::Co<FileRes> insert_folder(std::string parent_id, std::string name, double mtime,
                                       std::optional<Properties> properties = std::nullopt);
    async::Co<FileRes> copy_file(std::string name, std::string id, std::string parent_id,
                                   double mtime);
    async::Co<FileRes> update_file(std::string id, FileUpdate update);
    async::Co<std::optional<FileRes>> trash_file(std::string id);
    async::Co<void> delete_file(std::string id);

    // Resumable uploads: a session address (a secret: whoever holds it may write the file).
    async::Co<ConcealedStr> init_insert_file(std::string parent_id, std::string name,
                                               double mtime, std::int64_t size,
                                               std::string mime_type);
    async::Co<ConcealedStr> init_modify_file(std::string id, double mtime, std::int64_t size,
                                               std::string mime_type);
    // Sends the content from `start` (the bytes before it are already in the session).
    async::Co<FileRes> upload(ConcealedStr session, std::shared_ptr<cloud::ChunkedReader> reader,
                                std::int64_t start = 0);
    async::Co<UploadStatus> get_upload_status(ConcealedStr session);

    // Content from a byte on: the file's own, or an export to a MIME type.
    async::Co<Download> download(std::string id, std::int64_t start = 0,
                                   std::optional<std::string> export_mime_type = std::nullopt,
                                   std::optional<bool> acknowledge_abuse = std::nullopt);
    async::Co<Download> download_by_uri(std::string uri, std::int64_t start = 0);
    async::Co<Download> download_revision(std::string id, std::string revision_id,
                                            std::int64_t start = 0);

    async::Co<Json> get_user_info();
    // The image bytes, absent when the item has no thumbnail or is gone.
    async::Co<std::optional<std::string>> get_thumbnail_image(std::string id,
                                                                int size = DEFAULT_THUMBNAIL_SIZE);

    // One page of the Google documents of given types (in a shared drive, or everywhere).
    async::Co<FileListRes> list_gdocs(std::vector<std::string> mime_types,
                                        std::optional<std::string> drive_id = std::nullopt,
                                        std::optional<std::string> page_token = std::nullopt);
    // One page of a search; an empty text finds nothing without asking.
    async::Co<FileListRes> list_items(SearchParams params);

  private:
    // GET/POST/... of a call's address, the body read and checked.
    async::Co<cloud::CloudResponse> call(std::string method, std::string url,
                                           cloud::RequestOptions options = {});
    // GET of one resource; empty when Drive answers that it does not exist.
    async::Co<std::optional<cloud::CloudResponse>> get_if_found(std::vector<std::string> path);
    async::Co<std::vector<FileRes>> list_all(QueryArgs args);
    async::Co<Download> start_download(std::string url, std::int64_t start);
    void check_session(const ConcealedStr& session) const;

    GDAddresses addresses_;
};

}  // namespace orvane::gd
