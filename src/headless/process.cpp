/*
 * Starts helper programs with posix_spawnp, either collecting their output or letting them run on
 * their own. run_program joins the child's output and error streams to two pipes, drains both
 * until they close, and then reaps the child for its exit code. spawn_detached instead filters the
 * environment, puts the child in a new session and returns without waiting for it to end. Both
 * give the child an empty signal mask and standard input from /dev/null.
 */
#include "headless/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace orvane::headless {

namespace {

// The result borrows the strings' buffers and ends with the null pointer that exec requires. The
// source vector must stay alive and unchanged until the spawn call has returned.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

void close_pair(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) close(fds[i]);
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv) {
    ProgramResult result;
    if (argv.empty()) return result;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps these ends out of children started by other threads; a stray copy of a
    // write end would hold back end-of-file here. The dup2 copies made below lack the flag, so the
    // intended child keeps its streams.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close_pair(out_pipe);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The daemon blocks SIGINT in every thread; the child must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // An ignored signal stays ignored across exec, so SIGPIPE and SIGINT are put back to their
    // default action for the child.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    auto args = c_argv(argv);
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its own write ends, or the read loop would never see end-of-file after
    // the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        // posix_spawnp returns the error number instead of setting errno. The exit code keeps its
        // initial -1, and the reason goes out as the error text.
        result.err = std::strerror(rc);
        return result;
    }
    // Both pipes are watched together: reading one to its end first could deadlock once the child
    // fills the other and blocks.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has descriptor -1, which poll skips. Hang-up also leads to a read,
            // because data may still be buffered before end-of-file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code, so it is reported as -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& unset_vars) {
    if (argv.empty()) return false;
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        // An entry is dropped only when '=' directly follows the name: "LANG" removes "LANG=C" but
        // keeps "LANGUAGE=en". The size test comes first so that the index of '=' is within the
        // entry.
        std::string_view entry(*e);
        bool drop = false;
        for (const auto& name : unset_vars)
            if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                entry[name.size()] == '=')
                drop = true;
        if (!drop) env_store.emplace_back(entry);
    }
    auto envp = c_argv(env_store);
    auto args = c_argv(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard input is replaced; output and error stay those of the caller.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A new session separates the child from the caller's controlling terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    // Only the short-lived command line opens programs this way; a child still running when it
    // exits is adopted and reaped by init.
    waitpid(pid, nullptr, WNOHANG);
    return true;
}

bool find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        // Without a further colon, find gives npos and substr takes the whole remainder, so the
        // last element is tested before the loop ends.
        std::string dir(rest.substr(0, colon));
        // Empty elements are skipped and do not stand for the current folder: ":/usr/bin" tests
        // /usr/bin alone.
        if (!dir.empty() && access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace orvane::headless
