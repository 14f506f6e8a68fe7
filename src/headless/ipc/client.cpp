/*
 * Sends one JSON request over a Unix socket, decodes the reply, and can also look for a running
 * daemon in the process list. ipc_exchange checks the socket's owner, connects, sends the dumped
 * request and reads until the peer closes; ipc_parse turns the text back into JSON. Socket and
 * parse failures end as an empty optional, so a caller can't tell a refused connection from a
 * time-out or a malformed reply.
 */
#include "headless/ipc/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "headless/ipc/socket_util.h"
#include "headless/process.h"

namespace orvane::headless::ipc {

using Clock = std::chrono::steady_clock;

std::string socket_path() { return fmt::format("/tmp/orvane{}.sock", getuid()); }

namespace {

// The reply's text, or nothing (see ipc_orvane).
std::optional<std::string> ipc_exchange(const std::string& request,
                                        std::chrono::milliseconds timeout,
                                        const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    // Anyone may create a file in /tmp: talk only to a socket of our own user.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) return std::nullopt;

    // One deadline covers connecting, sending and reading, so time spent in one step is taken from
    // the next, and a reply that trickles in can't stretch the total.
    const auto deadline = Clock::now() + timeout;
    Fd fd = connect_unix(path, deadline);
    if (!fd) return std::nullopt;
    if (peer_uid(fd.get()) != getuid()) return std::nullopt;

    if (!send_all(fd.get(), request, deadline)) return std::nullopt;
    // The end of our request: a server can tell a truncated one from a slow one.
    shutdown(fd.get(), SHUT_WR);

    // The reply carries no length: its end is the peer closing the connection, seen as recv()
    // returning 0.
    std::string reply;
    char buf[4096];
    while (true) {
        if (!wait_readable(fd.get(), deadline)) return std::nullopt;
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    std::string_view text = strip(reply);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Parses with exceptions off, so malformed text gives an empty optional. The text null is still a
// value: it gives an optional holding JSON null.
template <class J>
std::optional<J> ipc_parse(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = J::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<nlohmann::json> ipc_orvane(const nlohmann::json& request,
                                         std::chrono::milliseconds timeout,
                                         const std::string& path) {
    return ipc_parse<nlohmann::json>(ipc_exchange(request.dump(), timeout, path));
}

std::optional<nlohmann::ordered_json> ipc_orvane_ordered(const nlohmann::ordered_json& request,
                                                         std::chrono::milliseconds timeout,
                                                         const std::string& path) {
    return ipc_parse<nlohmann::ordered_json>(ipc_exchange(request.dump(), timeout, path));
}

bool is_alive(const std::string& path) {
    auto reply = ipc_orvane({{"command", "is_alive"}}, std::chrono::seconds(5), path);
    return reply && *reply == true;
}

// Sends nothing to the daemon, so one that is busy or hung still counts, unlike with is_alive.
bool is_running(const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return false;
    // The two commands started by path (installed or from a build tree), and the same started
    // by bare name through PATH, as the crontab line does.
    const std::string patterns =
        "/orvane start|/orvane-headless start|^orvane start|^orvane-headless start";
    auto found = run_program({"pgrep", "-f", patterns});
    if (found.exit_code != 0) return false;
    // This process and its parent may match the patterns themselves, for instance a shell whose
    // command line contains the start command.
    const std::string self = std::to_string(getpid());
    const std::string parent = std::to_string(getppid());
    std::vector<std::string> pids;
    std::istringstream lines(found.out);
    for (std::string pid; lines >> pid;)
        if (pid != self && pid != parent) pids.push_back(pid);
    if (pids.empty()) return false;
    std::string list;
    for (const auto& pid : pids) list += (list.empty() ? "" : ",") + pid;
    // The empty header in "uid=" leaves bare numbers to read: for the list 812,907 ps prints one
    // uid per process that still exists.
    auto owners = run_program({"ps", "-o", "uid=", "-p", list});
    std::istringstream uids(owners.out);
    for (std::string uid; uids >> uid;)
        if (uid == std::to_string(getuid())) return true;
    return false;
}

}  // namespace orvane::headless::ipc
