#pragma once
// CloudService: an account's one view of its cloud, for the life of its syncer. The generic part
// here keeps the special top nodes, lists folders into the live database and the sync database,
// replays stored listings, follows the change feed of every followed top folder, and turns both
// into node updates for its subscribers. Each provider's subclass fills in the provider
// operations (the pure virtual ones) and may refine the hooks.
//
// Everything runs on the core loop. The long-lived tasks (one change poller, three refreshers,
// one replayer) are the work's sub-tasks: a run that ends by an error leaves the others running,
// and the next run starts only those that ended.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "async/backoff.h"
#include "async/co.h"
#include "async/sync_primitives.h"
#include "async/task.h"
#include "fs/file_info.h"
#include "sync/cloud/account.h"
#include "sync/cloud/chunked_reader.h"
#include "sync/cloudwork/records.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/engine/vars.h"
#include "sync/framework/group_var.h"
#include "sync/framework/hub.h"
#include "sync/framework/work.h"

namespace orvane::sync::cloudwork {

class CloudService;

// The syncer's cloud service.
inline const GroupVar<CloudService> CLOUD{"CLOUD"};

// What the service asks of the user. The prompts module implements it and stores it as
// CLOUD_PROMPTS; the service only decides when to ask.
class CloudPrompts {
  public:
    virtual ~CloudPrompts() = default;
    // Shows the re-authentication prompt for the account and starts the account's set-up each
    // time the user chooses to re-authenticate. Runs until cancelled, which withdraws the prompt.
    virtual async::Task<void> reauthenticate(cloud::Account account, std::string reason) = 0;
    // Shows the full-cloud prompt and returns once the user chooses to retry; cancelling
    // withdraws it.
    virtual async::Task<void> wait_insufficient_space_retry(cloud::Account account) = 0;
};
inline const GroupVar<CloudPrompts> CLOUD_PROMPTS{"CLOUD_PROMPTS"};

// A service whose set-up cannot go on (the recorded backup folder is gone).
class CloudServiceError : public orvane::Error {
  public:
    using orvane::Error::Error;
};

// A lookup under a parent node that does not exist (any more).
class ParentNotFoundError : public orvane::Error {
  public:
    using orvane::Error::Error;
};

// A provider operation the provider does not offer.
class NotImplementedError : public orvane::Error {
  public:
    using orvane::Error::Error;
};

using FullResources = std::vector<FullCloudResource>;
// Receives a download's bytes in order.
using ChunkSink = std::function<async::Task<void>(std::string chunk)>;

class CloudService : public Work {
  public:
    ORVANE_WORK_TEMPLATE(CloudService)
    struct Fields {};
    explicit CloudService(Fields) { polling_allowed_.set(); }
    ~CloudService() override;

    static constexpr double MAX_POLL_WAIT_TIME = 12.0;
    static constexpr double MAX_RETRY_WAIT_TIME = 1.0;
    static constexpr double RECENT_REFRESH_INTERVAL = 300.0;
    static constexpr int REFRESHER_COUNT = 3;
    static constexpr double SPACE_RETRY_WAIT = 1.0;
    static constexpr double SPACE_RETRY_JITTER = 2.0;

    static inline const std::string REMOVED_NOT_LISTED =
        "Item is no longer listed as a child of the parent cloud resource";
    static inline const std::string REMOVED_NOT_PARENT =
        "Parent of item is no longer in the cloud resource's list of parent IDs";
    static inline const std::string REMOVED_DELETED = "Item resource was deleted";
    static inline const std::string BACKUP_DELETED =
        "Can't proceed: backup folder deleted in the cloud";
    static inline const std::string SPACE_RETRIED =
        "Upstream syncing failed due to insufficient space in the cloud. Work has been retried by "
        "the user.";

    // ---- provider operations ----
    virtual async::Co<FullCloudResource> get_main_folder();
    virtual async::Co<FullCloudResource> add_dir(std::string parent_id, std::string name,
                                                 std::optional<fs::FileInfo> info,
                                                 std::optional<db::Json> properties) = 0;
    virtual async::Co<UploadSession> create_add_upload_session(std::string parent_id,
                                                               std::string name,
                                                               fs::FileInfo info) = 0;
    virtual async::Co<UploadSession> create_modify_upload_session(std::string cl_id,
                                                                  fs::FileInfo info,
                                                                  std::string mime_type) = 0;
    virtual async::Co<void> delete_upload_session(ConcealedStr upload_uri);
    // The item a session made when its upload ended without our hearing the answer (the
    // connection dropped after the last byte); none when it did not finish or cannot be asked.
    virtual async::Co<std::optional<FullCloudResource>> get_finished_upload(UploadSession session);
    virtual async::Co<FullCloudResource> upload_reg(UploadSession session,
                                                    std::shared_ptr<cloud::ChunkedReader> reader,
                                                    bool is_new) = 0;
    virtual async::Co<FullCloudResource> move_file(std::string cl_id,
                                                   std::optional<cloud::ParentMove> move,
                                                   std::optional<std::string> new_name) = 0;
    virtual async::Co<FullCloudResource> copy_file(std::string cl_id, double local_mtime,
                                                   std::optional<std::string> parent_id,
                                                   std::optional<std::string> name) = 0;
    virtual async::Co<void> remove_test_file(std::string cl_id) = 0;
    virtual async::Co<void> trash_file(std::string cl_id, std::optional<std::string> parent_id) = 0;
    virtual async::Co<void> download(std::string cl_id, ChunkSink sink) = 0;
    // The content from byte `start` on (resuming a partial file). A provider without ranged
    // downloads is served by this default: the whole content, the first `start` bytes dropped.
    virtual async::Co<void> download_from(std::string cl_id, std::int64_t start, ChunkSink sink);
    virtual async::Co<FullResources> list_actual_children(std::string parent_id) = 0;
    virtual async::Co<FullResources> list_shared_with_me_items() = 0;
    virtual async::Co<FullResources> list_team_roots() = 0;
    virtual async::Co<FullResources> list_actual_matching_children(std::string parent_id,
                                                                   std::string name,
                                                                   CloudType type) = 0;
    virtual async::Co<FullResources> list_matching_shared_with_me_items(std::string name,
                                                                        CloudType type) = 0;
    virtual async::Co<FullResources> list_matching_team_roots(std::string name) = 0;
    virtual async::Co<std::string> get_latest_change_token(std::string top_id);
    virtual async::Co<ChangeSet> get_changes(std::string top_id, std::string token);
    virtual async::Co<std::string> get_url_for(std::string cl_id) = 0;
    virtual async::Co<StorageInfo> get_backup_storage_info() = 0;
    virtual async::Co<std::optional<FullCloudResource>> get_file(std::string cl_id) = 0;

    // ---- hooks ----
    // The display names of the special nodes; every provider overrides them.
    virtual std::map<SpecialNodeID, std::string> base_names() const;
    // None when either side is SHARED or TEAM: no parent change is sent for those.
    virtual std::optional<cloud::ParentMove> parent_move(std::string old_parent_id,
                                                         std::string new_parent_id) const;
    virtual bool is_shareable(std::int64_t root_node_id, const CloudNode& node) const;
    virtual bool has_backup_app_scope() const { return true; }
    virtual std::string get_cloud_name(std::string local_name, const CloudItem& item) const;
    virtual bool is_excluded(std::string_view local_name) const;
    virtual std::string get_local_name(const CloudItem& item) const;
    virtual void update_account(cloud::Account account);

    // ---- used by the sync engine and the selective-sync tree ----
    async::Task<void> wait_to_setup();
    // Whether the service was set up (its roots stored) within that time.
    async::Task<bool> wait_to_setup_for(async::Duration timeout);
    async::Task<void> wait_backup_to_setup();
    // Providers that keep the backup folder elsewhere than under MAIN replace both.
    virtual async::Task<CloudNode> setup_backup_root();
    virtual async::Task<std::optional<CloudNode>> get_backup_root();

    void refresh_children(std::int64_t parent_node_id, bool interactive = false);
    void replay_updates(std::int64_t parent_node_id);
    Subscription subscribe_to_updates() { return updates_hub_.subscribe<Updates>(); }

    std::optional<CloudResource> get_resource(std::int64_t node_id);
    std::optional<std::vector<std::pair<CloudNodeChoice, CloudResource>>>
    get_child_choices_and_resources(std::int64_t parent_node_id);

    void polling_add(std::string top_id);
    void polling_remove(const std::string& top_id);
    const std::set<std::string>& polling_tops() const { return polling_tops_; }
    void pause_polling();
    void resume_polling();
    void trigger_poll_changes();
    async::Task<void> wait_to_idle();

    void process_resource(const FullCloudResource& resource);
    void process_resource_delete(const std::string& cl_id, std::optional<db::Json> props);
    void publish_resource(const FullCloudResource& resource);

    async::Task<std::optional<CloudNodeChoice>> get_matching_child_cl_node_choice(
        std::int64_t parent_node_id, std::string name, CloudType type);
    async::Task<FullResources> get_matching_cloud_child(std::int64_t parent_node_id,
                                                        std::string name, CloudType type);
    async::Task<std::optional<CloudNodeChoice>> get_matching_child_cl_node_choice_by_id(
        std::int64_t parent_node_id, std::string cl_id);

    async::Task<void> trigger_update_account_storage_info();
    async::Task<void> has_sufficient_space(std::int64_t size);
    async::Task<void> handle_insufficient_space_error(std::int64_t uploaded_size);
    async::Task<void> prompt_reauthenticate(std::string reason,
                                            std::shared_ptr<const cloud::Error> error = nullptr);

    bool is_space_insufficient() const { return min_failed_size_.has_value(); }

  protected:
    async::Task<void> _do() override;

    // Lets the backup service add the properties a backed-up item lacks.
    virtual void add_missing_backup_props(FullCloudResource& resource);
    // Runs over a change page before it is published and applied.
    virtual void _preprocess_changes(std::vector<ChangePtr>& changes);
    // The provider's full rescan of a top whose change token is no longer usable.
    virtual async::Task<void> _resync(std::string top_id);
    // How the retry after a full cloud is spread out; tests fix it.
    virtual double space_retry_jitter();
    // A newly seen child of MAIN that is the backup folder is adopted as the backup root instead
    // of becoming an ordinary child: true when it was.
    virtual bool _check_and_add_backup_root_cl_node(const CloudNodeChoice& parent,
                                                    const CloudResource& resource);

    // The recorded backup root (signalled as set up), none when none is recorded. Throws
    // CloudServiceError when the recorded node is gone.
    std::optional<CloudNode> find_recorded_backup_root();
    // Records the node as the backup root and signals it.
    void record_backup_root(std::int64_t node_id);
    bool has_backup_root() const { return backup_root_node_id_.has_value(); }

    std::shared_ptr<SyncDB> sync_db() const { return var(SYNC_DB); }
    std::shared_ptr<LiveDB> live_db() const { return var(LIVE_DB); }

  private:
    struct RefreshEntry {
        double priority;
        std::uint64_t seq;  // ties keep request order
        std::int64_t node_id;
        bool operator>(const RefreshEntry& o) const {
            return priority != o.priority ? priority > o.priority : seq > o.seq;
        }
    };

    async::Task<void> setup_special_nodes();
    void setup_special_node(SpecialNodeID id, const FullCloudResource& resource);
    void adopt_backup_root(const FullCloudResource& resource);
    void start_workers();
    void on_worker_end(async::TaskRef task, std::exception_ptr error);

    // The long-lived tasks and the shared listings run beside the service's body, so they may
    // still be unwinding (cancelled) when the work has ended and let go of itself: each holds the
    // service in `keep` for as long as its frame exists.
    using Keep = std::shared_ptr<CloudService>;
    Keep keep();
    async::Task<void> run_refresher(Keep keep);
    async::Task<void> run_replayer(Keep keep);
    async::Task<void> run_poller(Keep keep);
    async::Task<void> list_children(Keep keep, std::int64_t parent_node_id, std::string cl_id);
    // The running listing of the folder, or a new one that others may share.
    async::TaskRef shared_listing(std::int64_t parent_node_id, const std::string& cl_id);
    async::Task<void> update_storage_info(Keep keep);
    async::Task<FullResources> list_for(std::string cl_id);
    async::Task<bool> get_changes_for_tops(Keep keep);
    async::Task<bool> fetch_top_changes(std::string top_id);
    void start_resync(const std::string& top_id);

    // `unchanged`: children listed as well, exactly as the sync database holds them, whose
    // resources were not read; they are neither updated nor taken for removed.
    std::vector<UpdatePtr> update_children(std::int64_t parent_node_id,
                                           const std::vector<CloudResource>& resources,
                                           const std::set<std::string>& unchanged = {});
    // A node for a newly seen child with its initial choice; none when it was adopted as the
    // backup root instead.
    std::optional<CloudNodeChoice> add_cl_node_choice(const CloudNodeChoice& parent,
                                                      const CloudResource& resource);
    std::vector<UpdatePtr> process_changes(const std::vector<ChangePtr>& changes);
    void fill_old_resources(std::vector<ChangePtr>& changes);
    void publish_updates(std::vector<UpdatePtr> updates);
    async::Task<void> wait_space_retry(std::string message);

    Hub updates_hub_;
    async::Event setup_done_;
    async::Event backup_setup_done_;
    std::optional<std::int64_t> backup_root_node_id_;

    std::priority_queue<RefreshEntry, std::vector<RefreshEntry>, std::greater<>> refresh_queue_;
    std::uint64_t refresh_seq_ = 0;
    async::Queue<int> refresh_tokens_;
    async::Queue<std::int64_t> replay_queue_;
    std::map<std::string, async::Task<void>> listings_;

    std::set<std::string> polling_tops_;
    std::map<std::string, async::TaskRef> resyncs_;
    async::Backoff poll_backoff_{MAX_POLL_WAIT_TIME};
    async::Event polling_allowed_;
    async::Event idle_;
    std::optional<async::Task<bool>> fetch_;

    bool end_hooked_ = false;
    async::Event worker_ended_;
    std::exception_ptr worker_error_;

    std::optional<std::int64_t> min_failed_size_;
    std::optional<async::Task<void>> space_prompt_;
    std::optional<async::Task<void>> reauth_prompt_;
};

}  // namespace orvane::sync::cloudwork
