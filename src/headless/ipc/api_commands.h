#pragma once
// The socket commands that reach the core: each runs as one coroutine on the core loop that calls
// the API functions (accounts, preferences, shell, feeds, tree, settings) and blocks the
// connection's thread until it ends or the deadline passes. A command whose API function has no
// provider yet waits for one, up to the deadline; then the connection closes without a reply and
// the reason goes to standard error.

#include <functional>

#include "api/api_function.h"

namespace orvane::headless::ipc {

class IpcServer;

struct ApiCommandOptions {
    // How long a connection waits for the core. As long as the client waits: a command the
    // client has given up on is not worth more of the core's time.
    api::Seconds timeout{30.0};
    // The main object's dialog (desktop edition); the headless edition has none.
    std::function<void()> show;
    std::function<void()> hide;
};

// Provides every core command of the protocol on the server, the file-manager actions and the
// source of shell updates.
void install_api_commands(IpcServer& server, ApiCommandOptions options = {});

}  // namespace orvane::headless::ipc
