/*
 * Turns the running process into a background daemon and works out where its configuration lives.
 * become_daemon forks twice with a new session in between, then prepares the profile's folder,
 * moves the standard streams to /dev/null and out.txt, and writes the pid file last. Both forks
 * come before the pid is written, so the file holds the daemon's own id and not that of a parent
 * that has already left.
 */
#include "headless/daemonizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/environment.h"

namespace orvane::headless {

namespace stdfs = std::filesystem;

namespace {

void fork_or_exit(const char* which) {
    pid_t pid = fork();
    if (pid < 0) {
        // Saved first, because printing may change errno.
        int err = errno;
        fmt::print(stderr, "{}\" ({}) {}\n", which, err, std::strerror(err));
        std::fflush(stderr);
        _exit(1);
    }
    // The parent leaves without running our atexit handlers or flushing copied buffers twice.
    if (pid > 0) _exit(0);
}

}  // namespace

stdfs::path config_folder(const std::string& profile) {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to the current directory.
    stdfs::path base = home && *home ? stdfs::path(home) : stdfs::current_path();
    return base / ".config" / core::profile_folder_name("orvane", profile);
}

void become_daemon(const std::optional<stdfs::path>& pid_path, const std::optional<std::string>& profile) {
    // Text still buffered here would be copied into the grandchild and turn up in its output
    // later.
    std::fflush(stdout);
    std::fflush(stderr);
    fork_or_exit("fork #1 failed");
    if (setsid() < 0) fmt::print(stderr, "setsid failed: {}\n", std::strerror(errno));
    // The second child is not a session leader, so a terminal it opens later cannot become its
    // controlling terminal.
    fork_or_exit("fork #2 failed");

    const stdfs::path folder = config_folder(profile.value_or("prod"));
    try {
        std::error_code ec;
        if (!stdfs::exists(folder, ec)) {
            stdfs::create_directories(folder);
            stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::replace);
        }
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) {
            dup2(in, STDIN_FILENO);
            close(in);
        }
        const stdfs::path out_path = folder / "out.txt";
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", out_path.string(), std::strerror(errno)));
        // Unbuffered, so a crash report is never lost in a buffer.
        std::fflush(stdout);
        std::fflush(stderr);
        // dup2 leaves close-on-exec off on the copies, so programs started later inherit these
        // streams although out.txt was opened with O_CLOEXEC.
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        close(out);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        if (pid_path) {
            if (pid_path->has_parent_path()) stdfs::create_directories(pid_path->parent_path());
            std::ofstream pid_file(*pid_path, std::ios::trunc);
            pid_file << getpid();
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
    }
}

}  // namespace orvane::headless
