#pragma once
// The per-account halves of the file-manager integration: StatusService answers for the sync
// status of a path or of a node, MenuService builds the context menu of a synced path and carries
// out its actions. Both are services of the account's supervisor, stored as STATUS and MENU; their
// work only waits to be cancelled, while their operations run at once on the caller's loop turn.
//
// Everything here runs on the core loop and reads the loop's own state (changer works, the
// read-write sync database): threads elsewhere reach it through the shell API, which runs on the
// loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/shellapi.h"
#include "async/task.h"
#include "sync/framework/group_var.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class Syncer;

class StatusService : public Work {
  public:
    struct Fields {};
    explicit StatusService(Fields) {}

    using Status = api::shellapi::Status;

    // The synced roots' paths.
    std::vector<std::string> get_base_paths();
    // (root id, path relative to it) of a path under one of the roots.
    std::optional<std::pair<std::int64_t, std::string>> find_location(const std::string& path);
    Status get_status_by_location(std::int64_t root_id, const std::string& relative_path);
    Status get_status_by_node_id(std::int64_t node_id);
    // Whether the tree the node belongs to is paused: its root is neither watched nor deleted.
    bool is_origin_paused(std::int64_t node_id);

  protected:
    async::Task<void> _do() override;
};

// A share dialog of the desktop edition.
class ShareDialog {
  public:
    virtual ~ShareDialog() = default;
    virtual void show() = 0;
};

// What the application offers for share dialogs; stored on the syncer system's group by the
// edition that has windows. Without it the menu's "Share" does nothing but log.
struct ShareDialogs {
    // account id, cloud node id, called when the dialog closes.
    std::function<std::shared_ptr<ShareDialog>(std::string, std::int64_t, std::function<void()>)>
        create;
};
inline const GroupVar<ShareDialogs> SHARE_DIALOGS{"SHARE_DIALOGS"};

class MenuService : public Work {
  public:
    struct Fields {};
    explicit MenuService(Fields) {}

    static constexpr const char* MENU_TITLE = "Orvane";
    static constexpr const char* OPEN_CLOUD = "open_cloud";
    static constexpr const char* OPEN_SHARE_DIALOG = "open_share_dialog";

    std::optional<api::shellapi::ContextMenu> get_context_menu_by_location(
        std::int64_t root_id, const std::string& relative_path);
    // Submits the action's effect to the loop; unknown actions are ignored.
    void do_menu_action_by_location(const std::string& action, std::int64_t root_id,
                                    const std::string& relative_path);
    void open_share_dialog(std::int64_t node_id);
    std::size_t open_share_dialog_count() const { return dialogs_.size(); }

  protected:
    async::Task<void> _do() override;

  private:
    static async::Task<void> open_cloud(std::shared_ptr<MenuService> self, std::int64_t node_id);
    std::map<std::int64_t, std::shared_ptr<ShareDialog>> dialogs_;
};

inline const GroupVar<StatusService> STATUS{"STATUS"};
inline const GroupVar<MenuService> MENU{"MENU"};

// Launches the account's status and menu services through its supervisor when the syncer has a
// supervisor and not yet the services (idempotent; nothing for a syncer still loading).
void ensure_shell_services(Syncer& syncer);

}  // namespace orvane::sync
