/*
 * Supplies the headless edition's answers about version, system, folders and storages, and carries
 * out its few desktop-like actions. Work is handed to the helpers for the crontab, the
 * distribution, the storages and the bookmark files, so little state is kept beyond the quit
 * callback, the storage sources and the bookmark home. Mount points pass through a filter before
 * the base class turns them into prominent folders.
 */
#include "headless/platforms.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "headless/bookmarks.h"
#include "headless/crontab.h"
#include "headless/distro.h"
#include "utils/version.h"

namespace orvane::headless {

namespace stdfs = std::filesystem;

namespace {

// An empty HOME is treated like an unset one, and the working directory then takes its place.
stdfs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return stdfs::current_path();
}

}  // namespace

std::string LinuxAppPlatform::get_app_version() {
    std::string version(app_version());
    // An unreplaced version marker yields "0.0.0." plus the local time as 14 digits, so the result
    // changes from one second to the next.
    if (version != "$version$") return version;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    return std::string("0.0.0.") + stamp;
}

void LinuxAppPlatform::quit() {
    if (quit_) quit_();
}

bool LinuxAppPlatform::get_startup_setting() { return crontab_has_startup(); }

bool LinuxAppPlatform::set_startup_setting(bool on) { return set_crontab_startup(on); }

std::string LinuxEnvPlatform::get_platform_string() {
    // With id "debian", version "12" and machine type "x86_64" this gives
    // "Linux-x86_64-debian/12"; the user agent form below orders the same parts as "Linux
    // debian/12 x86_64".
    auto d = read_distro();
    return fmt::format("Linux-{}-{}/{}", machine_type(), d.id, d.version);
}

std::string LinuxEnvPlatform::get_user_agent_platform() {
    auto d = read_distro();
    return fmt::format("Linux {}/{} {}", d.id, d.version, machine_type());
}

// The first flag has no effect here; only allow_duplicates reaches list_storages.
std::vector<core::StorageDevice> LinuxEnvPlatform::get_storages(bool, bool allow_duplicates) {
    return list_storages(sources_, allow_duplicates);
}

std::vector<std::string> LinuxEnvPlatform::filter_mount_points(
    const std::vector<std::string>& mount_points, const std::string& home) {
    static const std::vector<std::string> SYSTEM = {
        "/bin/",  "/boot/",       "/cdrom/", "/dev/",  "/etc/", "/lib/",  "/lib32/",
        "/lib64/", "/libx32/",    "/lost+found/", "/opt/", "/proc/", "/run/", "/sbin/",
        "/snap/", "/srv/",        "/sys/"};
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& m : mount_points) {
        // The added slash makes the prefix test respect whole folder names: "/opt" and "/opt/x"
        // match "/opt/", but "/optical" does not. The root becomes "//", which matches no entry
        // and so survives.
        std::string probe = m + "/";
        if (std::any_of(SYSTEM.begin(), SYSTEM.end(),
                        [&](const std::string& s) { return probe.rfind(s, 0) == 0; }))
            continue;
        // The root is offered as the home folder. If home is also a mount point of its own, the
        // set keeps just the first of the two, and the order of the input is preserved.
        std::string mapped = m == "/" ? home : m;
        if (seen.insert(mapped).second) out.push_back(mapped);
    }
    return out;
}

std::vector<core::ProminentFolder> LinuxEnvPlatform::get_prominent_folders(
    const std::vector<std::string>& mount_points) {
    return EnvPlatform::get_prominent_folders(
        filter_mount_points(mount_points, home_folder().string()));
}

std::string LinuxEnvPlatform::get_app_data_path() { return (home_folder() / ".config").string(); }

LinuxUIPlatform::LinuxUIPlatform(std::function<void()> quit, stdfs::path home)
    : quit_(std::move(quit)), home_(home.empty() ? home_folder() : std::move(home)) {}

void LinuxUIPlatform::display_notification(const std::string& message, std::optional<std::string>,
                                           bool important) {
    // An important message is shown even when notifications are switched off, though it still
    // needs a terminal on standard output.
    if (!important && !notification_enabled()) return;
    if (isatty(STDOUT_FILENO)) fmt::print("{}\n", message);
}

void LinuxUIPlatform::add_shortcut_item(const std::string& path, const std::string&) {
    // The path goes into each bookmark file found under home_; the label is not used.
    for (const auto& file : bookmark_files(home_)) add_bookmark(file, path);
}

void LinuxUIPlatform::retarget_shortcut_item(const std::string& old_path,
                                             const std::string& new_path, const std::string&) {
    for (const auto& file : bookmark_files(home_)) retarget_bookmark(file, old_path, new_path);
}

void LinuxUIPlatform::remove_shortcut_item(const std::string& path, const std::string&) {
    for (const auto& file : bookmark_files(home_)) remove_bookmark(file, path);
}

void LinuxUIPlatform::do_action(const std::string& action) {
    if (action == "quit" && quit_) quit_();
}

}  // namespace orvane::headless
