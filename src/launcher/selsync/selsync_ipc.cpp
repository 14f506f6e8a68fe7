#include "launcher/selsync/selsync_ipc.h"

#include "headless/ipc/client.h"

namespace orvane::selsync {

std::optional<json> SocketIpc::request(const json& request) {
    // A listing of a large folder waits for the cloud: longer than the command line's usual wait.
    return headless::ipc::ipc_orvane_ordered(request, std::chrono::seconds(120));
}

}  // namespace orvane::selsync
