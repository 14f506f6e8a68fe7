#pragma once
// GDCloudService: the Google Drive concrete of the cloud service. It turns Drive file objects into
// cloud resources, follows the change feed of the user's drive and of every synced shared drive,
// exports Google-native documents in the format the user chose, keeps the backup folder in the
// application-data space, and publishes a second update stream for the "Starred" view.
//
//   SyncerClass::templates().register_concrete<GDCloudService, CloudService>();
//
// The Drive client is made at construction from the syncer system's HTTP clients and the login
// services' endpoint registry, and stopped when the work ends. Everything runs on the core loop.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/syncprefsapi.h"
#include "async/co.h"
#include "async/task.h"
#include "gd/gd_client.h"
#include "gd/gd_records.h"
#include "sync/cloudwork/cloud_service.h"

namespace orvane::gd {

using sync::CloudNodeChoice;
using sync::CloudResource;
using sync::FullCloudResource;
using sync::cloudwork::ChangePtr;
using sync::cloudwork::ChangeSet;
using sync::cloudwork::ChunkSink;
using sync::cloudwork::FullResources;
using sync::cloudwork::StorageInfo;
using sync::cloudwork::UploadSession;

inline constexpr std::size_t TRANSFER_CHUNK_SIZE = 524288;
inline constexpr double UPLOAD_SESSION_LIFETIME = 86400;
inline const std::string APP_DATA_FOLDER = "appDataFolder";
inline const std::string APP_DATA_SPACE = "appDataFolder";

// ---- the Starred view's updates, on their own hub ----

struct StarredUpdate {
    virtual ~StarredUpdate() = default;
    std::optional<CloudNodeChoice> cl_node_choice;  // absent only for StarredItemsRefresh
};
// A starred item seen again, maybe changed.
struct StarredNodeUpdate : StarredUpdate {
    CloudResource cl_res;
};
// An item joined the starred set.
struct StarredNodeAdd : StarredNodeUpdate {};
struct StarredNodeRemove : StarredUpdate {
    std::string cause;
};
// The starred list was rebuilt.
struct StarredItemsRefresh : StarredUpdate {};

using StarredUpdatePtr = std::shared_ptr<const StarredUpdate>;
struct StarredUpdates : sync::HubRecord {
    std::vector<StarredUpdatePtr> updates;
};

// A body read chunk by chunk (at most TRANSFER_CHUNK_SIZE each): a transfer on its way, or bytes
// already in hand.
class ChunkStream {
  public:
    // `skip` bytes of the body are dropped first (a server that ignored the range asked for).
    ChunkStream(std::shared_ptr<net::CurlHTTPResponse> body, std::optional<std::int64_t> length,
                std::int64_t skip = 0);
    explicit ChunkStream(std::string bytes);
    ~ChunkStream();
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    // The announced length of what next() will give; absent when not announced.
    const std::optional<std::int64_t>& length() const { return length_; }
    // The next chunk, or absent at the end.
    async::Co<std::optional<std::string>> next();
    void close();

  private:
    std::shared_ptr<net::CurlHTTPResponse> body_;
    std::optional<std::int64_t> length_;
    std::int64_t skip_ = 0;
    std::string pending_;
    std::size_t pending_pos_ = 0;
    bool ended_ = false;
};

// The converted form of a Drive file object.
FullCloudResource to_full_resource(const FileRes& file);
// The export MIME type of a Google type under an export option; for a type the option has no
// format for, or for LINK, the type's link MIME type.
std::string export_mime_type(std::string_view google_mime_type,
                             api::syncprefsapi::ExportOption option);

class GDCloudService : public sync::cloudwork::CloudService {
  public:
    explicit GDCloudService(Fields fields);
    ~GDCloudService() override;

    static inline const std::string REMOVED_FROM_STARRED = "Item is removed from Starred";
    static inline const std::string REMOVED = "Item is removed";

    std::shared_ptr<GDClient> client() const { return client_; }

    // ---- provider operations ----
    async::Co<FullCloudResource> get_main_folder() override;
    async::Co<FullCloudResource> add_dir(std::string parent_id, std::string name,
                                         std::optional<fs::FileInfo> info,
                                         std::optional<db::Json> properties) override;
    async::Task<FullCloudResource> create_file(std::string parent_id, std::string name,
                                               double mtime, std::string mime_type,
                                               std::optional<Properties> properties,
                                               Json extra_fields);
    async::Co<UploadSession> create_add_upload_session(std::string parent_id, std::string name,
                                                       fs::FileInfo info) override;
    // Link files are never uploaded: a link MIME type raises LinkFileNotUploadable.
    async::Co<UploadSession> create_modify_upload_session(std::string cl_id, fs::FileInfo info,
                                                          std::string mime_type) override;
    async::Co<std::optional<FullCloudResource>> get_finished_upload(UploadSession session) override;
    async::Co<FullCloudResource> upload_reg(UploadSession session,
                                            std::shared_ptr<cloud::ChunkedReader> reader,
                                            bool is_new) override;
    async::Co<FullCloudResource> move_file(std::string cl_id, std::optional<cloud::ParentMove> move,
                                           std::optional<std::string> new_name) override;
    async::Co<FullCloudResource> copy_file(std::string cl_id, double local_mtime,
                                           std::optional<std::string> parent_id,
                                           std::optional<std::string> name) override;
    async::Co<void> remove_test_file(std::string cl_id) override;
    async::Co<void> trash_file(std::string cl_id, std::optional<std::string> parent_id) override;
    async::Co<void> download(std::string cl_id, ChunkSink sink) override;
    async::Co<void> download_from(std::string cl_id, std::int64_t start, ChunkSink sink) override;
    // The content from a byte on, as the cloud holds it.
    async::Task<std::shared_ptr<ChunkStream>> open_download(std::string cl_id, std::int64_t start);
    // A Google-native item in the export MIME type (a link MIME type makes a link file).
    async::Task<std::shared_ptr<ChunkStream>> export_file(std::string cl_id,
                                                          std::string export_mime_type);
    // The link file's content for an item.
    std::string export_gd_link(const std::string& cl_id);
    async::Co<FullResources> list_actual_children(std::string parent_id) override;
    async::Co<FullResources> list_shared_with_me_items() override;
    async::Co<FullResources> list_team_roots() override;
    async::Co<FullResources> list_actual_matching_children(std::string parent_id, std::string name,
                                                           sync::CloudType type) override;
    async::Co<FullResources> list_matching_shared_with_me_items(std::string name,
                                                                sync::CloudType type) override;
    async::Co<FullResources> list_matching_team_roots(std::string name) override;
    async::Co<std::string> get_latest_change_token(std::string top_id) override;
    async::Co<ChangeSet> get_changes(std::string top_id, std::string token) override;
    async::Co<std::string> get_url_for(std::string cl_id) override;
    async::Co<StorageInfo> get_backup_storage_info() override;
    async::Co<std::optional<FullCloudResource>> get_file(std::string cl_id) override;

    // ---- further operations ----
    // The token endpoint's answer for a key (a login's code exchange or refresh).
    async::Task<nlohmann::ordered_json> get_tokens(cloud::OAuth2ApiKey key) {
        return client_->get_tokens(std::move(key));
    }
    async::Task<std::string> get_domain();
    async::Task<std::optional<RevisionRes>> get_revision(std::string cl_id,
                                                         std::string revision_id);
    async::Task<FullCloudResource> update_properties(std::string cl_id, Properties properties);
    async::Task<FullCloudResource> set_file_starred(std::string cl_id, bool starred);
    async::Task<std::optional<std::string>> get_thumbnail_image(std::string cl_id);
    // One page of a search: the results and the next page's token.
    struct SearchPage {
        std::vector<FullCloudResource> resources;
        std::optional<std::string> next_page_token;
    };
    async::Task<SearchPage> list_items(SearchParams params);
    // Lists the starred items into the tree and rebuilds the starred set; publishes the starred
    // updates and then StarredItemsRefresh.
    async::Task<void> list_starred_items();
    // Starts a starred listing unless one runs.
    void refresh_starred_items();
    sync::Subscription subscribe_to_starred_items_updates() {
        return starred_hub_.subscribe<StarredUpdates>();
    }
    std::vector<std::pair<CloudNodeChoice, CloudResource>>
    get_starred_child_choices_and_resources();

    // ---- hooks ----
    std::map<sync::SpecialNodeID, std::string> base_names() const override;
    std::optional<cloud::ParentMove> parent_move(std::string old_parent_id,
                                                 std::string new_parent_id) const override;
    bool is_shareable(std::int64_t root_node_id, const sync::CloudNode& node) const override;
    bool has_backup_app_scope() const override { return app_data_scope_; }
    std::string get_cloud_name(std::string local_name, const sync::CloudItem& item) const override;
    bool is_excluded(std::string_view local_name) const override;
    std::string get_local_name(const sync::CloudItem& item) const override;
    void update_account(cloud::Account account) override;

    async::Task<std::optional<sync::CloudNode>> get_backup_root() override;
    async::Task<sync::CloudNode> setup_backup_root() override;

  protected:
    async::Task<void> _do() override;
    void _preprocess_changes(std::vector<ChangePtr>& changes) override;
    bool _check_and_add_backup_root_cl_node(const CloudNodeChoice& parent,
                                            const CloudResource& resource) override;
    api::syncprefsapi::ExportOption export_option() const;

  private:
    bool is_main_top(const std::string& top_id) const;
    // A change page's entries as changes, in order; none for those that are dropped.
    async::Task<std::optional<ChangePtr>> read_change(std::string top_id, ChangeRes change);
    // Whether a delete of this shared-drive item is real: the item cannot be fetched or is
    // trashed.
    async::Task<bool> confirm_shared_drive_delete(std::string cl_id, std::string drive_id);
    // While the backup root is unknown: saves an application-data item and adopts the backup
    // folder from it; true when the item was adopted or is the application-data folder.
    bool adopt_from_app_data(const FullCloudResource& resource);
    void adopt_backup_root_node(const FullCloudResource& resource);
    async::Task<FullCloudResource> team_root(TeamDriveRes drive);
    // The root folders of these drives, named after them; a drive gone meanwhile is left out.
    async::Co<FullResources> team_roots(std::vector<TeamDriveRes> drives);
    std::optional<FullCloudResource> stored(const std::string& cl_id);
    void publish_starred(std::vector<StarredUpdatePtr> updates);
    // The starred update for a node whose item is (not) starred now; none when nothing changes.
    std::optional<StarredUpdatePtr> starred_update(const CloudNodeChoice& node,
                                                   const CloudResource& resource, bool starred,
                                                   const std::set<std::int64_t>& in_set);
    static async::Task<void> run_starred_listing(std::shared_ptr<GDCloudService> self);

    std::shared_ptr<GDClient> client_;
    bool app_data_scope_ = false;
    bool client_stop_hooked_ = false;
    sync::Hub starred_hub_;
    std::optional<async::TaskRef> starred_listing_;
};

// A link MIME type given where content is uploaded: link files stay local.
class LinkFileNotUploadable : public orvane::Error {
  public:
    using orvane::Error::Error;
};

}  // namespace orvane::gd
