/*
 * Implements the core's platform interfaces for a process without a desktop. Requests that need a
 * screen or a file manager are accepted and do nothing, or return an empty answer, so the core can
 * call them without asking which edition it runs in. The app and UI objects each hold a quit
 * callback, while the environment object holds the sources its storage list is read from. Dialogs
 * still receive a window object, whose operations have no effect.
 */
#pragma once
// The headless edition's platform objects: no windows, no tray, no file manager; start at login
// through the crontab.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform.h"
#include "headless/storages.h"

namespace orvane::headless {

// Start at login is not cached here: both setting methods go to the crontab, so a change made
// outside the program is seen on the next read.
class LinuxAppPlatform : public core::AppPlatform {
public:
    // quit: the application object's quit (returns at once).
    explicit LinuxAppPlatform(std::function<void()> quit) : quit_(std::move(quit)) {}

    std::string get_app_version() override;
    void quit() override;
    void update_app(const std::string&, const std::string&, const std::string&) override {}
    bool get_startup_setting() override;
    bool set_startup_setting(bool on) override;
    std::vector<core::ApplicationInfo> get_applications_for_file(const std::string&) override {
        return {};
    }
    void open_file_with_application(const std::string&, const std::string&) override {}
    void open_file_with_default_application(const std::string&) override {}
    void open_file_preview(const std::string&) override {}

private:
    // May be empty; quit() tests it before the call.
    std::function<void()> quit_;
};

// Apart from the storage sources it keeps no state, and the home folder is looked up again on each
// call that needs it.
class LinuxEnvPlatform : public core::EnvPlatform {
public:
    // Default sources are used unless the caller passes others, which lets list_storages read a
    // different device and proc tree.
    explicit LinuxEnvPlatform(StorageSources sources = {}) : sources_(std::move(sources)) {}

    std::string get_platform_string() override;
    std::string get_user_agent_platform() override;
    std::vector<core::StorageDevice> get_storages(bool include_remote = false,
                                                  bool allow_duplicates = false) override;
    std::vector<core::ProminentFolder> get_prominent_folders(
        const std::vector<std::string>& mount_points) override;
    std::string get_app_data_path() override;
    // The two Drive queries have fixed answers: not running, and no configuration database.
    bool is_drive_running() override { return false; }
    std::optional<std::string> get_drive_config_db_path() override { return std::nullopt; }

    // The system folders never offered as backup sources.
    static std::vector<std::string> filter_mount_points(const std::vector<std::string>& mount_points,
                                                        const std::string& home);

private:
    // Passed unchanged to list_storages on each get_storages call, so the devices are read afresh
    // rather than remembered.
    StorageSources sources_;
};

// Stands in where the core expects a window for a dialog. Showing, closing or loading a page has
// no effect, and a script given to exec_js is dropped.
class DummyWindow : public core::BaseWindow {
public:
    explicit DummyWindow(core::Dialog& dialog) : dialog_(&dialog) {}
    void show() override {}
    void hide() override {}
    // Gives no value rather than false, so a caller has to handle the case of no answer.
    std::optional<bool> has_modal_window() override { return std::nullopt; }
    void exec_js(const std::string&) override {}
    void set_size(int, int) override {}
    void minimize() override {}
    void close() override {}
    void load_url(const std::string&) override {}
    std::optional<std::string> choose_dir_with_dialog(const std::string&,
                                                      const std::string&) override {
        // No value here means that no folder was chosen, so the caller gets an answer at once
        // instead of waiting for a user.
        return std::nullopt;
    }

private:
    // Borrowed from the constructor's reference; this class does not delete it.
    core::Dialog* dialog_;
};

// Shortcut items are kept as entries in the bookmark files under home_, and notifications go to
// the terminal; the icon, clipboard and file-selection requests are ignored.
class LinuxUIPlatform : public core::UIPlatform {
public:
    // home: where the bookmark files live (the user's home folder unless a test says otherwise).
    LinuxUIPlatform(std::function<void()> quit, std::filesystem::path home = {});

    void display_notification(const std::string& message, std::optional<std::string> action,
                              bool important) override;
    void add_shortcut_item(const std::string& path, const std::string& label) override;
    void retarget_shortcut_item(const std::string& old_path, const std::string& new_path,
                                const std::string& label) override;
    void remove_shortcut_item(const std::string& path, const std::string& email) override;
    void set_orvane_folder_icon(const std::string&) override {}
    void set_shared_folder_icon(const std::string&) override {}
    void unset_folder_icon(const std::string&) override {}
    void select_file(const std::string&, bool) override {}
    void open_url(const std::string&) override {}
    void copy_string_to_clipboard(const std::string&) override {}
    void refresh_paths(const std::vector<std::string>&) override {}
    void refresh_all_icons() override {}
    void create_root_status_menu() override {}
    // The caller owns the returned window, while the dialog remains owned elsewhere.
    std::unique_ptr<core::BaseWindow> create_window_for_dialog(core::Dialog& dialog) override {
        return std::make_unique<DummyWindow>(dialog);
    }

    // "quit" ends the program; other actions do nothing.
    void do_action(const std::string& action);

private:
    // May be empty, in which case do_action("quit") does nothing.
    std::function<void()> quit_;
    // Settled once in the constructor, so a later change of HOME does not move the bookmark files
    // this object edits.
    std::filesystem::path home_;
};

}  // namespace orvane::headless
