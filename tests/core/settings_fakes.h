/*
 * Lets tests run the core against a throwaway data folder and in-memory platform objects, so
 * nothing reaches the user's real login settings or desktop. The fakes answer with fixed values
 * and record what tests check afterwards: the start-at-login flag, the number of attempts to set
 * it, and the notifications. A temporary folder's path can be given to the environment fake as the
 * data path, and the folder has to outlive whatever still writes there. When SETTINGS_PROBE names
 * a program, a helper also runs it as a second process and returns its exit code and standard
 * output.
 */
#pragma once
// Platform fakes and a temporary folder for the settings tests.

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform.h"

namespace orvane::core::testing {

// Owns one uniquely named folder for its lifetime. Copying is deleted because the first copy
// destroyed would remove the folder under the other.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-settings-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // the destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Binary mode keeps the bytes exact for comparisons. A file that cannot be opened reads as an
// empty string, just like an empty file.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Start at login as a flag; set_startup_setting can be made to fail, throw or hang until released.
class FakeAppPlatform : public AppPlatform {
public:
    enum class Mode { OK, REFUSE, THROW, HANG };

    std::string get_app_version() override { return "1.2.3.4"; }
    void quit() override {}
    void update_app(const std::string&, const std::string&, const std::string&) override {}
    bool get_startup_setting() override { return startup.load(); }
    bool set_startup_setting(bool on) override {
        // Counted before the mode is looked at, so refused, throwing and hanging attempts count
        // too.
        calls.fetch_add(1);
        switch (mode) {
            case Mode::REFUSE: return false;
            case Mode::THROW: throw std::runtime_error("crontab exploded");
            case Mode::HANG: {
                std::unique_lock lock(mutex_);
                // The predicate covers spurious wake-ups and a release that came before the wait.
                // Once released, the call carries on as in OK mode and stores the flag.
                cv_.wait(lock, [this] { return released_; });
                break;
            }
            case Mode::OK: break;
        }
        // REFUSE and THROW never get here, so they leave the flag as it was.
        startup = on;
        return true;
    }
    // Lasting: released_ is never reset, so later HANG calls return at once. Call it before the
    // fake is destroyed if a thread may still be waiting on its members.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<ApplicationInfo> get_applications_for_file(const std::string&) override { return {}; }
    void open_file_with_application(const std::string&, const std::string&) override {}
    void open_file_with_default_application(const std::string&) override {}
    void open_file_preview(const std::string&) override {}

    // Not atomic, unlike the fields below, so set it before another thread can make the call.
    Mode mode = Mode::OK;
    std::atomic<bool> startup{false};
    std::atomic<int> calls{0};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

class FakeEnvPlatform : public EnvPlatform {
public:
    explicit FakeEnvPlatform(std::filesystem::path data) : data_(std::move(data)) {}
    std::string get_platform_string() override { return "Linux-test"; }
    std::string get_user_agent_platform() override { return "Linux test"; }
    std::vector<StorageDevice> get_storages(bool, bool) override { return {}; }
    std::string get_app_data_path() override { return data_.string(); }
    bool is_drive_running() override { return false; }
    std::optional<std::string> get_drive_config_db_path() override { return std::nullopt; }

private:
    std::filesystem::path data_;
};

class FakeUIPlatform : public UIPlatform {
public:
    void display_notification(const std::string& message, std::optional<std::string>, bool is_important) override {
        // The two vectors grow together: important[i] belongs to messages[i].
        messages.push_back(message);
        important.push_back(is_important);
    }
    void add_shortcut_item(const std::string&, const std::string&) override {}
    void retarget_shortcut_item(const std::string&, const std::string&, const std::string&) override {}
    void remove_shortcut_item(const std::string&, const std::string&) override {}
    void set_orvane_folder_icon(const std::string&) override {}
    void set_shared_folder_icon(const std::string&) override {}
    void unset_folder_icon(const std::string&) override {}
    void select_file(const std::string&, bool) override {}
    void open_url(const std::string&) override {}
    void copy_string_to_clipboard(const std::string&) override {}
    void refresh_paths(const std::vector<std::string>&) override {}
    void refresh_all_icons() override {}
    void create_root_status_menu() override {}
    std::unique_ptr<BaseWindow> create_window_for_dialog(Dialog&) override { return nullptr; }
    std::vector<std::string> messages;
    std::vector<bool> important;
};

}  // namespace orvane::core::testing

#ifdef SETTINGS_PROBE
#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace orvane::core::testing {

// A status of -1 means there is no exit code, because the pipe did not open or the process did not
// exit normally.
struct ProbeResult {
    int status = -1;
    std::string output;
};

// Runs core_settings_probe ("settings" or "main") on a path in a second process.
inline ProbeResult run_probe(const std::string& mode, const std::string& path) {
    // The quotes keep a path with spaces as one argument for the shell. Standard error is
    // discarded, so output holds only what the program prints to standard output.
    std::string command = std::string(SETTINGS_PROBE) + " " + mode + " '" + path + "' 2>/dev/null";
    ProbeResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) result.output += buffer.data();
    int status = pclose(pipe);
    // pclose gives a wait status, not the exit code itself: on Linux an exit code of 1 arrives as
    // 256, and WEXITSTATUS turns it back into 1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace orvane::core::testing
#endif
