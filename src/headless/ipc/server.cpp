/*
 * Listens on a Unix socket and answers one JSON request per connection. The listener thread
 * accepts and hands each connection to a detached thread, which reads the request, then runs
 * either a handler from the command table or the shell action, and writes the reply. One more
 * thread pulls changed paths from the shell source and passes them to a hook. mutex_ guards the
 * shell action, the shell source and the connection count. The destructor stops the listener
 * first, then waits for the connections and the update thread, since they use the server's
 * members.
 */
#include "headless/ipc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "headless/ipc/client.h"
#include "headless/ipc/socket_util.h"
#include "utils/concealed.h"
#include "utils/log.h"

namespace orvane::headless::ipc {

namespace {

// Limit for the whole request to arrive, counted once per connection and not per chunk. The time a
// handler takes is not part of it.
constexpr std::chrono::seconds READ_TIMEOUT{30};

// Expands "~" and "~/x" from HOME; a form such as "~bob/x" stays as written and is taken relative
// to the working directory. weakly_canonical accepts a path whose last parts don't exist, so a
// deleted file still resolves. On an error the expanded text is returned unresolved.
std::string expand_and_resolve(const std::string& path) {
    std::string expanded = path;
    if (!expanded.empty() && expanded[0] == '~') {
        const char* home = std::getenv("HOME");
        if (home && (expanded.size() == 1 || expanded[1] == '/')) expanded = home + expanded.substr(1);
    }
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(expanded, ec), ec);
    return ec ? expanded : resolved.string();
}

}  // namespace

// The closed set that provide() accepts. Names are stored in the form normalize_command produces,
// lower case with underscores, because lookups compare them exactly.
const std::vector<std::string>& command_names() {
    static const std::vector<std::string> names = {
        "is_alive",          "show",
        "hide",              "pause",
        "resume",            "quit",
        "get_login_url",     "add_account",
        "get_accounts",      "remove_account",
        "get_export_option", "set_export_option",
        "get_ignore_rules",  "set_ignore_rules",
        "clear_ignore_rules", "get_conflict_resolution",
        "set_conflict_resolution", "get_app_status",
        "get_file_status",   "is_file_shared",
        "context_menu_items", "get_progress_items",
        "get_notices",       "get_conflicts",
        "choose_notice_option", "retry_all",
        "dismiss_all",       "get_tree",
        "get_nodes",         "set_sync_option",
        "set_auto_sync_partial", "set_download_new_root_children",
        "get_selsync_status", "reset_sync_options",
        "save_sync_options", "check_overlapping_path",
        "set_base_path",     "sync_to_location",
        "get_app_settings",  "get_app_setting",
        "save_app_setting",  "set_proxy",
    };
    return names;
}

// Makes the spellings of a command equal: "Get-Tree" becomes "get_tree". The cast to unsigned char
// is needed because tolower is undefined for negative char values.
std::string normalize_command(std::string_view name) {
    std::string out;
    for (char c : name) out += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Builds the copy that goes to the log; the handler still gets the real values. Only top-level
// keys are replaced, and only when present, so the log still shows whether one was sent. The
// command is normalized first so that "Save-App-Setting" is covered too.
nlohmann::json concealed_request(const nlohmann::json& request) {
    if (!request.is_object()) return request;
    nlohmann::json out = request;
    const std::string hidden(ConcealedStr::PRINTED);
    for (const char* key : {"auth_code", "password"})
        if (out.contains(key)) out[key] = hidden;
    auto command = out.find("command");
    if (command != out.end() && command->is_string() &&
        normalize_command(command->get<std::string>()) == "save_app_setting" &&
        out.value("key", nlohmann::json()) == "proxy_config" && out.contains("value"))
        out["value"] = hidden;
    return out;
}

// A second call with the same name replaces the handler. An unknown name throws at registration,
// so a misspelling shows up there and not as a command that never answers.
void CommandTable::provide(const std::string& name, CommandHandler handler) {
    const auto& names = command_names();
    if (std::find(names.begin(), names.end(), name) == names.end())
        throw IpcError(fmt::format("'{}' is not a command of the socket protocol", name));
    std::lock_guard lock(mutex_);
    handlers_[name] = std::move(handler);
}

// Returns a copy, so the handler runs without the table's lock and a slow command doesn't hold up
// others. The result is empty when nothing was provided.
CommandHandler CommandTable::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : it->second;
}

// These commands are answered here without the core. That lets is_alive reply as soon as the
// socket listens, which start() in another process relies on.
IpcServer::IpcServer(IpcServerHooks hooks, std::string path)
    : hooks_(std::move(hooks)), path_(path.empty() ? socket_path() : std::move(path)) {
    commands_.provide("is_alive", [](const nlohmann::json&) { return Reply(true); });
    commands_.provide("is_file_shared", [](const nlohmann::json&) { return Reply(false); });
    commands_.provide("quit", [this](const nlohmann::json&) {
        if (hooks_.quit) hooks_.quit();
        return Reply(true);
    });
}

IpcServer::~IpcServer() {
    stop();
    std::unique_lock lock(mutex_);
    // The connection threads are detached and can't be joined, so the count is what tells that
    // none of them uses this object any more. The wait has no time limit: a running handler delays
    // destruction.
    connections_done_.wait(lock, [this] { return connections_ == 0; });
    lock.unlock();
    // The source returns nothing once the core loop stops, which the application does first.
    if (updates_.joinable()) updates_.join();
}

void IpcServer::set_shell_action_handler(ShellActionHandler handler) {
    std::lock_guard lock(mutex_);
    shell_action_ = std::move(handler);
}

// A source set before start() is kept and started there; one set while running starts its thread
// at once. The thread works on its own copy of the source.
void IpcServer::set_shell_update_source(ShellUpdateSource source) {
    std::lock_guard lock(mutex_);
    shell_source_ = std::move(source);
    if (running_ && !updates_.joinable())
        updates_ = std::thread([this, s = shell_source_] { shell_updates(s); });
}

void IpcServer::start() {
    if (running_) throw IpcError("IpcServer is already running.");
    log::info("unix socket server thread start");

    struct stat st{};
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid())
            throw IpcError(fmt::format("Cannot take the socket path {}: it is not a socket of this user",
                                       path_));
        // A socket file can outlive its daemon, so only an answer proves that one is there. The
        // probe may hold up start() for as long as is_alive waits, 5 seconds.
        if (is_alive(path_))
            throw IpcError(fmt::format("Another Orvane daemon is answering on {}", path_));
        // ENOENT is fine: the file went away between the check and here, which is the state
        // wanted.
        if (unlink(path_.c_str()) != 0 && errno != ENOENT)
            throw IpcError(fmt::format("Cannot remove the left-over socket {}: {}", path_,
                                       std::strerror(errno)));
    }

    sockaddr_un addr{};
    // sun_path must also hold the terminating zero, hence >= and the copy of size() + 1 bytes.
    // With Linux's 108-byte array the longest path is 107 characters.
    if (path_.size() >= sizeof addr.sun_path) throw IpcError(fmt::format("Socket path too long: {}", path_));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw IpcError(fmt::format("socket: {}", std::strerror(errno)));
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw IpcError(fmt::format("Cannot bind {}: {}", path_, std::strerror(errno)));
    // Done before listen(), because connections are refused until then: nobody can connect while
    // the file still has the mode bind() gave it.
    chmod(path_.c_str(), 0600);
    if (listen(fd.get(), 64) != 0) {
        unlink(path_.c_str());
        throw IpcError(fmt::format("Cannot listen on {}: {}", path_, std::strerror(errno)));
    }
    // The listener polls without a time-out; a byte written to this pipe is how stop() wakes it.
    if (pipe2(wake_fd_, O_CLOEXEC) != 0) {
        unlink(path_.c_str());
        throw IpcError(fmt::format("pipe: {}", std::strerror(errno)));
    }
    // From here on stop() closes the descriptor. running_ has to be set before the thread starts,
    // because serve() leaves its loop when it is false.
    listen_fd_ = fd.release();
    running_ = true;
    listener_ = std::thread([this, lfd = listen_fd_] { serve(lfd); });
    std::lock_guard lock(mutex_);
    if (shell_source_ && !updates_.joinable())
        updates_ = std::thread([this, s = shell_source_] { shell_updates(s); });
}

// Can be called repeatedly: the exchange lets just the first call after a start remove the socket
// file and wake the listener. Connections already accepted carry on; the destructor waits for
// them.
void IpcServer::stop() {
    if (listener_.joinable() || running_) log::info("unix socket server thread stop");
    if (running_.exchange(false)) {
        unlink(path_.c_str());
        if (wake_fd_[1] >= 0) {
            char c = 1;
            [[maybe_unused]] auto n = write(wake_fd_[1], &c, 1);
        }
    }
    // A thread can't join itself, so a call on the listener thread leaves this part to a later
    // call. The descriptors are closed after the join because serve() polls them until it returns.
    if (listener_.joinable() && listener_.get_id() != std::this_thread::get_id()) {
        listener_.join();
        close(listen_fd_);
        listen_fd_ = -1;
        for (int& f : wake_fd_) {
            close(f);
            f = -1;
        }
    }
}

void IpcServer::serve(int listen_fd) {
    log::set_thread_name("IpcServer");
    while (running_) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log::error("unix socket poll error: {}", std::strerror(errno));
            return;
        }
        // Checked before accepting, so a stop wins over a connection that is waiting at the same
        // moment.
        if (fds[1].revents) return;
        int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        {
            // Counted before the thread exists; otherwise the destructor could see zero while a
            // connection is about to start.
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        std::thread([this, conn] {
            log::set_thread_name("IpcConnection");
            try {
                handle_connection(conn);
            } catch (...) {
                log::error_exc(std::current_exception(), "unix socket connection failed");
            }
            close(conn);
            // Notifying under the lock keeps the destructor from finishing its wait, and
            // destroying the condition variable, while notify_all still uses it.
            std::lock_guard lock(mutex_);
            if (--connections_ == 0) connections_done_.notify_all();
        }).detach();
    }
}

// Reads one request, answers it and returns; the calling thread closes the descriptor. The peer's
// user is checked before a byte is read.
void IpcServer::handle_connection(int fd) {
    auto uid = peer_uid(fd);
    if (!uid || *uid != getuid()) {
        log::warning("Refused a socket connection from user {}", uid ? std::to_string(*uid) : "unknown");
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + READ_TIMEOUT;
    std::string buffer;
    nlohmann::json request;
    char chunk[4096];
    while (true) {
        if (!wait_readable(fd, deadline)) {
            log::error("unix socket recv error: no complete request within {} s", READ_TIMEOUT.count());
            return;
        }
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            log::error("unix socket recv error: {}", std::strerror(errno));
            return;
        }
        if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
        // A request has no length or end mark, so the whole buffer is parsed again after each
        // chunk. {"command": alone is discarded and reading goes on; once "quit"} arrives the text
        // parses and the loop ends, without waiting for the client to close its side. If the
        // client closes first, there is no reply.
        std::string_view text = strip(buffer);
        if (!text.empty()) {
            request = nlohmann::json::parse(text, nullptr, false);
            if (!request.is_discarded()) break;
        }
        if (n == 0) return;
    }
    log::debug("{}", concealed_request(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto reply = handle_request(request);
    if (!reply) return;
    // Replies may hold text that isn't valid UTF-8, on which dump() would throw by default; the
    // replace handler substitutes the bad bytes.
    send_all(fd, reply->dump(-1, ' ', false, Reply::error_handler_t::replace));
}

// Takes two forms: "command" with its arguments, or "method" with "full_path" for a shell action.
// If both are present, "command" wins. An empty result means closing without a reply.
std::optional<Reply> IpcServer::handle_request(const nlohmann::json& request) {
    if (!request.is_object()) return std::nullopt;
    try {
        if (auto command = request.find("command"); command != request.end()) {
            if (!command->is_string()) return std::nullopt;
            std::string name = normalize_command(command->get<std::string>());
            CommandHandler handler = commands_.find(name);
            if (!handler) return std::nullopt;
            nlohmann::json args = request;
            args.erase("command");
            return handler(args);
        }
        auto method = request.find("method");
        auto path = request.find("full_path");
        if (method == request.end() || path == request.end() || !method->is_string() ||
            !path->is_string())
            return std::nullopt;
        // Copied under the lock and called outside it, so a long action doesn't block setters or
        // the connection count.
        ShellActionHandler action;
        {
            std::lock_guard lock(mutex_);
            action = shell_action_;
        }
        if (!action) return std::nullopt;
        action(method->get<std::string>(), expand_and_resolve(path->get<std::string>()));
        // JSON null is a real reply: the client receives the text null, which differs from a
        // connection closed without an answer.
        return Reply(nullptr);
    } catch (...) {
        // The edge of the connection's thread: whatever ended the command (an error, or the core
        // loop cancelling it while stopping) closes the connection without a reply; the trace
        // goes to out.txt.
        fmt::print(stderr, "{}\n", exception_text(std::current_exception()));
        return std::nullopt;
    }
}

// An empty list is skipped and the source asked again, while no list at all ends the thread.
// running_ is looked at only between calls, so stop() doesn't interrupt a source that is waiting.
void IpcServer::shell_updates(ShellUpdateSource source) {
    log::set_thread_name("get_shell_updates");
    while (running_) {
        std::optional<std::vector<std::string>> paths;
        try {
            paths = source();
        } catch (const std::exception& e) {
            log::error("get_shell_updates failed: {}", e.what());
            return;
        }
        if (!paths) return;
        if (!paths->empty() && hooks_.refresh_paths) hooks_.refresh_paths(*paths);
    }
}

}  // namespace orvane::headless::ipc
