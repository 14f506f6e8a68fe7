/*
 * Supplies the default behaviour that platform implementations inherit for machine naming, storage
 * lookup, folder discovery and process checks. Storage lookup relies on the listing an
 * implementation provides, while the rest asks the operating system directly through the
 * environment, directory listings and /proc. Unreadable mounts and processes are logged at debug
 * level and skipped, so one bad entry does not end a scan.
 */
#include "core/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "utils/log.h"

namespace orvane::core {

namespace fs = std::filesystem;

std::string title_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_word = false;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            // Any non-letter ends a word, digits included: "my-pc2x" becomes "My-Pc2X".
            out += static_cast<char>(in_word ? std::tolower(u) : std::toupper(u));
            in_word = true;
        } else {
            out += c;
            in_word = false;
        }
    }
    return out;
}

std::string EnvPlatform::get_machine_name() {
    if (const char* name = std::getenv("COMPUTERNAME"); name && *name) return title_case(name);
    // The zeroed buffer and the size reduced by one keep a final NUL even if gethostname truncates
    // the name without terminating it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return "";
    return title_case(host);
}

std::optional<StorageDevice> EnvPlatform::get_storage(const std::string& storage_id,
                                                      bool include_remote) {
    // The first device with a matching id wins; allow_duplicates keeps its default of false.
    for (auto& device : get_storages(include_remote))
        if (device.id == storage_id) return device;
    return std::nullopt;
}

std::vector<ProminentFolder> EnvPlatform::get_prominent_folders(
    const std::vector<std::string>& mount_points) {
    std::vector<ProminentFolder> out;
    for (const auto& mount : mount_points) {
        std::error_code ec;
        std::vector<fs::path> children;
        for (fs::directory_iterator it(mount, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        // An error partway through also lands here, so a mount contributes either its full listing
        // or nothing.
        if (ec) {
            log::debug("Cannot list {}: {}", mount, ec.message());
            continue;
        }
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            std::string name = child.filename().string();
            if (name.empty() || name[0] == '.') continue;
            struct stat st{};
            // A link to a folder is not a folder of this mount point: backing it up would leave it.
            if (lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            // Nanoseconds are cut to whole milliseconds before the division: 1999999 ns adds 0.001
            // s, not 0.002.
            double mtime = static_cast<double>(st.st_mtim.tv_sec) +
                           static_cast<double>(st.st_mtim.tv_nsec / 1000000) / 1000.0;
            // Device and inode numbers form the id, so it survives a rename within the same file
            // system.
            out.push_back({child.string(), mtime,
                           std::to_string(st.st_dev) + "/" + std::to_string(st.st_ino)});
        }
    }
    return out;
}

std::string EnvPlatform::get_default_folder_path() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    // Throws filesystem_error if the working directory cannot be determined.
    return fs::current_path().string();
}

std::string EnvPlatform::get_default_team_drives_location() {
    return (fs::path(get_default_folder_path()) / "Team Drives").string();
}

bool EnvPlatform::is_process_running(const std::string& name) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string pid = it->path().filename().string();
        // Only all-digit entries in /proc are processes.
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        std::ifstream comm(it->path() / "comm");
        std::string process_name;
        // This also covers a process that exited after the directory was read.
        if (!comm || !std::getline(comm, process_name)) {
            log::debug("Access denied getting process name {}", pid);
            continue;
        }
        if (process_name == name) return true;
        // The kernel cuts comm to 15 bytes; a longer name is compared with argv[0].
        if (process_name.size() == 15 && name.size() > 15) {
            // Arguments in cmdline are NUL-separated, so reading up to the first NUL yields
            // argv[0] alone.
            std::ifstream cmdline(it->path() / "cmdline");
            std::string argv0;
            if (cmdline && std::getline(cmdline, argv0, '\0') &&
                fs::path(argv0).filename().string() == name)
                return true;
        }
    }
    // Also the answer when /proc cannot be listed, so false does not prove absence.
    return false;
}

}  // namespace orvane::core
