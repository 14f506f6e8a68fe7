/*
 * Opens Unix-domain stream connections and moves text through them under a caller's deadline. The
 * waits all end in one poll loop that works from an absolute time point, so retries and partial
 * writes share a single time budget. Sockets made here are non-blocking, so a caller sending on
 * one should give send_all a deadline.
 */
#include "headless/ipc/socket_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace orvane::headless::ipc {

namespace {

int remaining_ms(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A passed deadline becomes 0, which makes poll check once and return; a negative timeout
    // would make it wait forever.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True means poll reported something, which can be an error or hang-up rather than the requested
// event; connect_unix therefore reads SO_ERROR afterwards. A signal restarts the wait with only
// the time still left.
bool wait_for(int fd, short events, Deadline deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, remaining_ms(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

Fd connect_unix(const std::string& path, Deadline deadline) {
    sockaddr_un addr{};
    // The terminating null must fit too, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) return {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return {};
        if (!wait_for(fd.get(), POLLOUT, deadline)) return {};
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
    }
    return fd;
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

bool send_all(int fd, std::string_view data, std::optional<Deadline> deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Without a deadline a full send buffer counts as failure. False can follow a partial
        // write, so the peer may already hold the first bytes of data.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline &&
            wait_for(fd, POLLOUT, *deadline))
            continue;
        return false;
    }
    return true;
}

bool wait_readable(int fd, Deadline deadline) { return wait_for(fd, POLLIN, deadline); }

std::string_view strip(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

}  // namespace orvane::headless::ipc
