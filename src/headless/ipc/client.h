#pragma once
// The command line's side of the socket: one JSON request, one JSON reply per connection.

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::headless::ipc {

// "/tmp/orvane<uid>.sock" for the calling process's user.
std::string socket_path();

inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{30};

// Sends the request and returns the decoded reply, or nothing when there is no socket, anything
// fails, the time-out passes or the reply is empty. Nothing is sent unless the socket file is a
// socket owned by our user and the process answering on it runs as our user.
std::optional<nlohmann::json> ipc_orvane(const nlohmann::json& request,
                                         std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                                         const std::string& path = socket_path());

// The same, keeping the reply's key order (what the command line prints in order).
std::optional<nlohmann::ordered_json> ipc_orvane_ordered(
    const nlohmann::ordered_json& request, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
    const std::string& path = socket_path());

// Whether a daemon of our user is running: the socket exists and a process started as
// "<dir>/orvane[-headless] start" (or by bare name through PATH) runs as our user.
bool is_running(const std::string& path = socket_path());

// Whether a daemon answers "is_alive" on the socket right now.
bool is_alive(const std::string& path = socket_path());

}  // namespace orvane::headless::ipc
