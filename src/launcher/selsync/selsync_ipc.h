#pragma once
// How the terminal browser reaches the daemon: one request, one reply, nothing when the daemon
// did not answer. Behind an interface so the browser's logic runs in tests without a daemon.

#include <nlohmann/json.hpp>
#include <optional>

namespace orvane::selsync {

using json = nlohmann::ordered_json;

class SelSyncIpc {
  public:
    virtual ~SelSyncIpc() = default;
    virtual std::optional<json> request(const json& request) = 0;
};

// The daemon's socket.
class SocketIpc : public SelSyncIpc {
  public:
    std::optional<json> request(const json& request) override;
};

}  // namespace orvane::selsync
