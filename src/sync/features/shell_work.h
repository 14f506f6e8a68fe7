#pragma once
// Shell: the system-level work behind the shell API. It follows every syncer's hub to know which
// accounts are busy and which show a prompt, derives the application status and the status-area
// icon from that and from the system's paused and online flags, queues the paths whose status may
// have changed for the file manager, and finds the account and service that answer for a path.
//
// Everything runs on the core loop: the API's callers on other threads reach these operations
// through the API slot, which runs them on the loop, so no loop-owned state is read elsewhere.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/desktopapi.h"
#include "api/shellapi.h"
#include "async/sync_primitives.h"
#include "async/task.h"
#include "sync/framework/hub.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class Syncer;
class SyncerSystem;
class StatusService;
class MenuService;

// The icon for the given state: offline, else paused, else alert on a prompt, else syncing while
// busy, else synced.
api::desktopapi::TrayIcon shell_tray_icon(bool online, bool paused, bool any_prompt, bool any_busy);
api::shellapi::AppStatus shell_app_status(bool online, bool paused, bool any_prompt, bool any_busy);

class Shell : public Work, public api::shellapi::Shell {
  public:
    struct Fields {};
    explicit Shell(Fields) {}

    using Status = api::shellapi::Status;
    using AppStatus = api::shellapi::AppStatus;
    using ContextMenu = api::shellapi::ContextMenu;
    using ShellUpdate = api::shellapi::ShellUpdate;
    using TrayIcon = api::desktopapi::TrayIcon;

    static constexpr const char* ADD_TO_ORVANE = "add_to_orvane";

    async::Task<std::vector<std::string>> get_base_paths() override;
    async::Task<std::optional<ContextMenu>> get_context_menu(std::string path) override;
    async::Task<AppStatus> get_app_status() override;
    async::Task<Status> get_status(std::string path) override;
    async::Task<void> do_action(std::string path, std::string action) override;
    async::Task<ShellUpdate> get_update() override;

    // The same answers, on the caller's loop turn.
    std::vector<std::string> base_paths();
    std::optional<ContextMenu> context_menu(const std::string& path);
    AppStatus app_status() const;
    Status status(const std::string& path);
    TrayIcon tray_icon() const { return icon_; }
    std::size_t queued_updates() const { return updates_.size(); }

  protected:
    async::Task<void> _do() override;

  private:
    struct Target {
        std::shared_ptr<Syncer> syncer;
        std::int64_t root_id = 0;
        std::string relative_path;
    };
    std::shared_ptr<Shell> self();
    std::shared_ptr<SyncerSystem> system() const;
    // The account whose base folders hold the path, with the path's location there.
    std::optional<Target> locate(const std::string& path, const char* service_name);
    static async::Task<void> watch_syncer(std::shared_ptr<Shell> self,
                                          std::shared_ptr<Syncer> syncer);
    static async::Task<void> watch_system(std::shared_ptr<Shell> self);
    static async::Task<ShellUpdate> next_update(std::shared_ptr<Shell> self);
    void on_syncer_record(Syncer& syncer, const HubRecord& record);
    void forget(Syncer& syncer);
    void update_tray_icon();
    void queue_changed(std::string path);

    std::set<std::string> busy_;      // account ids
    std::set<std::string> prompted_;  // account ids whose root work shows a prompt
    async::Queue<ShellUpdate> updates_;
    TrayIcon icon_ = TrayIcon::NORMAL;
};

}  // namespace orvane::sync
