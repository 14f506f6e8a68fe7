#pragma once
// The three platform interfaces through which the core reaches the operating system and the
// desktop, plus the window interface of the HTML dialogs. The application object builds one
// implementation of each (headless or desktop) and hands them to the main object.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/desktopapi.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::core {

// An application able to open a file.
struct ApplicationInfo {
    std::string name;
    std::string path;       // of its desktop entry
    std::string icon_path;  // empty when no icon file was found
    bool is_default = false;
    bool operator==(const ApplicationInfo&) const = default;
};
ORVANE_RECORD(ApplicationInfo, name, path, icon_path, is_default)

// The storage records are the desktop API's: the pages and the platforms share them.
using api::desktopapi::ProminentFolder;
using api::desktopapi::StorageDevice;
using api::desktopapi::StorageType;

// The HTML dialogs (defined by the dialog bridge) derive from this, so a platform can host one
// without the core knowing the bridge.
class Dialog {
public:
    virtual ~Dialog() = default;
};

class BaseWindow {
public:
    virtual ~BaseWindow() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual std::optional<bool> has_modal_window() = 0;
    virtual void exec_js(const std::string& script) = 0;
    virtual void set_size(int width, int height) = 0;
    virtual void minimize() = 0;
    virtual void close() = 0;
    virtual void load_url(const std::string& url) = 0;
    virtual std::optional<std::string> choose_dir_with_dialog(const std::string& start,
                                                              const std::string& title) = 0;
};

class AppPlatform {
public:
    virtual ~AppPlatform() = default;
    virtual std::string get_app_version() = 0;
    virtual void quit() = 0;
    virtual void update_app(const std::string& version, const std::string& updater_module,
                            const std::string& updater_folder) = 0;
    virtual bool get_startup_setting() = 0;
    // Returns whether the start-at-login state is now as asked.
    virtual bool set_startup_setting(bool on) = 0;
    virtual std::vector<ApplicationInfo> get_applications_for_file(const std::string& path) = 0;
    virtual void open_file_with_application(const std::string& file_path,
                                            const std::string& application_path) = 0;
    virtual void open_file_with_default_application(const std::string& file_path) = 0;
    virtual void open_file_preview(const std::string& path) = 0;
};

class EnvPlatform {
public:
    virtual ~EnvPlatform() = default;
    virtual std::string get_platform_string() = 0;
    virtual std::string get_user_agent_platform() = 0;
    // COMPUTERNAME if set, else the host name; title-cased.
    virtual std::string get_machine_name();
    // Remote file systems are never listed by the Linux implementation.
    virtual std::vector<StorageDevice> get_storages(bool include_remote = false,
                                                    bool allow_duplicates = false) = 0;
    virtual std::optional<StorageDevice> get_storage(const std::string& storage_id,
                                                     bool include_remote = false);
    // Per mount point, its visible sub-folders.
    virtual std::vector<ProminentFolder> get_prominent_folders(
        const std::vector<std::string>& mount_points);
    virtual std::string get_app_data_path() = 0;
    virtual std::string get_default_folder_path();
    virtual std::string get_default_team_drives_location();
    virtual bool is_drive_running() = 0;
    virtual bool is_process_running(const std::string& name);
    virtual std::optional<std::string> get_drive_config_db_path() = 0;
};

class UIPlatform {
public:
    virtual ~UIPlatform() = default;
    virtual void set_notification_setting(bool enabled) { notification_enabled_ = enabled; }
    bool notification_enabled() const { return notification_enabled_; }
    virtual void display_notification(const std::string& message,
                                      std::optional<std::string> action = std::nullopt,
                                      bool important = false) = 0;
    virtual void add_shortcut_item(const std::string& path, const std::string& label) = 0;
    virtual void retarget_shortcut_item(const std::string& old_path, const std::string& new_path,
                                        const std::string& label) = 0;
    virtual void remove_shortcut_item(const std::string& path, const std::string& email) = 0;
    virtual void set_orvane_folder_icon(const std::string& path) = 0;
    virtual void set_shared_folder_icon(const std::string& path) = 0;
    virtual void unset_folder_icon(const std::string& path) = 0;
    virtual void select_file(const std::string& path, bool force_select = false) = 0;
    virtual void open_url(const std::string& url) = 0;
    virtual void copy_string_to_clipboard(const std::string& text) = 0;
    virtual void refresh_paths(const std::vector<std::string>& full_paths) = 0;
    virtual void refresh_all_icons() = 0;
    // The desktop's status-area menu; the headless edition has none.
    virtual void create_root_status_menu() = 0;
    virtual std::unique_ptr<BaseWindow> create_window_for_dialog(Dialog& dialog) = 0;

private:
    std::atomic<bool> notification_enabled_{true};
};

// Python-like title case: the first letter of every run of letters upper-cased, the rest lower.
std::string title_case(std::string_view text);

}  // namespace orvane::core
