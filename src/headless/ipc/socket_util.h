#pragma once
// Small helpers around Unix-domain stream sockets shared by the client and the server.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::headless::ipc {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

using Deadline = std::chrono::steady_clock::time_point;

Fd connect_unix(const std::string& path, Deadline deadline);
// The user id of the process at the other end, or nothing.
std::optional<uid_t> peer_uid(int fd);
bool send_all(int fd, std::string_view data, std::optional<Deadline> deadline = std::nullopt);
// Waits until fd is readable (or closed); false on time-out or error.
bool wait_readable(int fd, Deadline deadline);
std::string_view strip(std::string_view text);

}  // namespace orvane::headless::ipc
