#pragma once
// SyncerSystem: the process-wide work group that owns every account's syncer, knows which syncer
// class serves which provider, and holds the global paused and online flags. The daemon's concrete
// system (paths, HTTP clients, settings) lives in core; everything here runs on the core loop.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "sync/cloud/account.h"
#include "sync/engine/endpoints.h"
#include "sync/framework/subtasks.h"
#include "sync/framework/work_group.h"

namespace orvane::net {
class CurlHTTPClient;
}

namespace orvane::sync {

class Syncer;

class SyncerSystem : public WorkGroup {
    ORVANE_WORK_GROUP_CLASS(WorkGroup)

  public:
    // Builds a provider's syncer for one of its accounts.
    using SyncerFactory =
        std::function<std::shared_ptr<Syncer>(std::shared_ptr<SyncerSystem>, cloud::Account)>;

    explicit SyncerSystem(bool headless);
    ~SyncerSystem() override;

    std::vector<std::shared_ptr<Syncer>> syncers() const { return syncers_; }
    bool is_paused() const { return paused_; }
    bool is_online() const { return online_; }
    bool is_headless() const { return headless_; }
    bool show_symlink_prompts() const { return show_symlink_prompts_; }
    // System-wide works (feeds, managers): cancelled by halt.
    SubTasks& works() { return works_; }

    // The syncer class that serves a provider ("gd", "od", "dx").
    void _register_provider(std::string cloud, SyncerFactory factory);
    template <class S>
    void register_provider(std::string cloud) {
        _register_provider(std::move(cloud),
                           [](std::shared_ptr<SyncerSystem> system, cloud::Account account) {
                               return std::static_pointer_cast<Syncer>(
                                   std::make_shared<S>(std::move(system), std::move(account)));
                           });
    }
    bool has_provider(const std::string& cloud) const { return providers_.contains(cloud); }

    // Null when no syncer class serves the account's provider; otherwise the new syncer, listed
    // and announced (SyncerAdded).
    std::shared_ptr<Syncer> build_syncer(const cloud::Account& account);
    // Forgets the account in the settings, halts its syncer, unlists it (SyncerRemoved). Null when
    // the account had no syncer.
    async::Task<std::shared_ptr<Syncer>> remove_syncer(std::string account_id);
    // Takes a halted syncer off the list and announces it (SyncerRemoved), once.
    void unlist_syncer(const std::shared_ptr<Syncer>& syncer);

    std::vector<cloud::Account> get_accounts();
    std::shared_ptr<Syncer> get_syncer(const std::string& account_id) const;
    // Every syncer's local base folders, in syncer order.
    std::vector<std::string> get_base_paths();
    // Asks every syncer to re-check its synced roots (volumes were mounted or unmounted).
    async::Task<void> check_base_paths();
    // The syncer whose base folder holds the path; for nested base folders, the deepest.
    std::shared_ptr<Syncer> find_syncer(const std::string& path);

    // Pauses or resumes every syncer in order, then publishes PausedUpdate; nothing when unchanged.
    virtual async::Task<void> set_paused(bool paused);
    // Publishes NetworkUpdate; nothing when unchanged.
    void set_online(bool online);
    void set_show_symlink_prompts(bool show) { show_symlink_prompts_ = show; }
    void set_missing_file_behavior(std::string behavior) { missing_file_behavior_ = std::move(behavior); }

    // Cancels the system-wide works, halts every syncer concurrently, then waits (at most 2 s)
    // for the group's cancelled tasks.
    async::Task<void> halt();

    virtual std::string get_app_name() const = 0;
    virtual const Endpoints& get_endpoints() const = 0;
    virtual std::shared_ptr<net::CurlHTTPClient> get_http_client() const = 0;
    virtual std::shared_ptr<net::CurlHTTPClient> get_http_client_for_data() const {
        return get_http_client();
    }
    virtual std::shared_ptr<net::CurlHTTPClient> get_http_client_for_user() const {
        return get_http_client();
    }
    virtual std::string get_app_data_path() const = 0;
    // Where the account's sync database and live database live.
    virtual std::string get_db_uri(const cloud::Account& account) const = 0;
    virtual std::string get_live_db_uri(const cloud::Account& account) const = 0;
    // Hands the account to its syncer, if it has one (the concrete system also stores it).
    virtual void save_account(const cloud::Account& account);
    // Forgets the account in the settings.
    virtual void remove_account(const std::string& account_id) = 0;
    // The error-report action of error prompts: the daemon's system opens the report page for
    // the failing work's class, the error and the account's e-mail. Never waits.
    virtual void report_error(std::string work_class, std::exception_ptr error, std::string email);

    // What a refresh does with a synced file it finds missing: "DELETE" (in the cloud too) or
    // "UNSYNC" (keep it in the cloud). The daemon's system reads its setting.
    virtual std::string get_missing_file_behavior() const { return missing_file_behavior_; }

    // Start-up option: the first local scan of each root is skipped until the next resume.
    bool skip_local_scan = false;

    static constexpr double HALT_CANCELLED_TIMEOUT = 2.0;

  private:
    static async::Task<void> run_set_paused(std::shared_ptr<SyncerSystem> self, bool paused);
    static async::Task<std::shared_ptr<Syncer>> run_remove_syncer(
        std::shared_ptr<SyncerSystem> self, std::string account_id);
    static async::Task<void> run_halt(std::shared_ptr<SyncerSystem> self);
    std::shared_ptr<SyncerSystem> self();

    bool headless_;
    bool paused_ = false;
    bool online_ = true;
    bool show_symlink_prompts_ = true;
    std::string missing_file_behavior_ = "DELETE";
    std::map<std::string, SyncerFactory, std::less<>> providers_;
    std::vector<std::shared_ptr<Syncer>> syncers_;
    SubTasks works_;

  protected:
    // For the concrete system's set_paused, which stores the flag first.
    async::Task<void> apply_paused(bool paused) { return run_set_paused(self(), paused); }
};

}  // namespace orvane::sync
