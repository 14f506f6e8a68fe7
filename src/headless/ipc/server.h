#pragma once
// The daemon's side of the socket: a listening thread "IpcServer" and one thread per connection,
// each reading one JSON request, dispatching it through the command table and writing one reply.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/errors.h"

namespace orvane::headless::ipc {

class IpcError : public orvane::Error {
public:
    using orvane::Error::Error;
};

// Replies keep their keys in the order they were written: records go out with their fields in
// declaration order.
using Reply = nlohmann::ordered_json;

// A command's core part: the request's remaining keys in, the reply out; nothing means no reply.
// Handlers run on the connection's thread and hand core work to the core loop themselves.
using CommandHandler = std::function<std::optional<Reply>(const nlohmann::json& args)>;

// Every name the protocol accepts; a name outside it is never dispatched.
const std::vector<std::string>& command_names();

// "GET-ACCOUNTS" → "get_accounts".
std::string normalize_command(std::string_view name);

// The request as it may be logged: secrets replaced by '***'.
nlohmann::json concealed_request(const nlohmann::json& request);

class CommandTable {
public:
    // Throws IpcError for a name that is not a command of the protocol.
    void provide(const std::string& name, CommandHandler handler);
    // The handler of a normalised name, or null.
    CommandHandler find(const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// A file-manager action on a path ("open_cloud", "open_share_dialog"), and a source of the paths
// whose status changed (blocks; nothing when the core is stopping).
using ShellActionHandler = std::function<void(const std::string& method, const std::string& path)>;
using ShellUpdateSource = std::function<std::optional<std::vector<std::string>>()>;

struct IpcServerHooks {
    std::function<void()> quit;                                   // the application platform's quit
    std::function<void(const std::vector<std::string>&)> refresh_paths;  // the UI platform's
};

class IpcServer {
public:
    explicit IpcServer(IpcServerHooks hooks, std::string path = {});
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    CommandTable& commands() { return commands_; }
    void set_shell_action_handler(ShellActionHandler handler);
    // Starts the "get_shell_updates" thread once the server runs (or at once when it does).
    void set_shell_update_source(ShellUpdateSource source);

    // Binds the socket (mode 0600) and starts serving. Throws IpcError when already running or
    // when the path is taken: a live daemon answers on it, or it is not our socket to remove.
    void start();
    // Removes the socket file and stops accepting; connections being served finish normally.
    void stop();
    bool running() const { return running_; }
    const std::string& path() const { return path_; }

    // One request's reply (also for tests): nothing means the connection closes without one.
    std::optional<Reply> handle_request(const nlohmann::json& request);

private:
    void serve(int listen_fd);
    void handle_connection(int fd);
    void shell_updates(ShellUpdateSource source);

    IpcServerHooks hooks_;
    std::string path_;
    CommandTable commands_;
    std::mutex mutex_;
    ShellActionHandler shell_action_;
    ShellUpdateSource shell_source_;
    std::atomic<bool> running_{false};
    int listen_fd_ = -1;
    int wake_fd_[2] = {-1, -1};
    std::thread listener_;
    std::thread updates_;
    std::condition_variable connections_done_;
    int connections_ = 0;
};

}  // namespace orvane::headless::ipc
