#pragma once
// Runs transfers on a libcurl multi handle driven by an asio reactor: libcurl tells us which
// sockets to watch (CURLMOPT_SOCKETFUNCTION) and when to call it back (CURLMOPT_TIMERFUNCTION);
// readiness and timer expiry call curl_multi_socket_action. No polling, no extra thread.
//
// At most `max_transfers` transfers sit on the multi handle; the rest wait in order.

#include <curl/curl.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvane::net {

class Transfer;

class CurlMulti {
public:
    // limit_connections also caps libcurl's connections (CURLMOPT_MAX_TOTAL_CONNECTIONS).
    CurlMulti(boost::asio::io_context& io, size_t max_transfers, bool limit_connections);
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    // Queues the transfer; it starts once fewer than max_transfers run.
    void add(Transfer* transfer);
    // Takes the transfer out wherever it is; a no-op for one this driver does not hold.
    void remove(Transfer* transfer);
    // Every transfer still held, queued or running (for closing them all).
    std::vector<Transfer*> transfers() const;

    size_t running() const { return active_.size(); }
    size_t waiting() const { return waiting_.size(); }
    size_t watched_sockets() const { return watches_.size(); }

private:
    struct Watch;
    static int socket_cb(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
    static int timer_cb(CURLM* multi, long timeout_ms, void* self);
    static int close_socket_cb(void* self, curl_socket_t fd);

    void arm(const std::shared_ptr<Watch>& watch);
    void wait_for(const std::shared_ptr<Watch>& watch, int direction);
    void forget(curl_socket_t fd);
    void act(curl_socket_t fd, int flags);
    void drain_messages();
    void promote();
    void start(Transfer* transfer);

    boost::asio::io_context& io_;
    CURLM* multi_ = nullptr;
    boost::asio::steady_timer timer_;
    size_t max_transfers_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::deque<Transfer*> waiting_;
    std::unordered_set<Transfer*> active_;
    // Cleared by the destructor so that handlers still queued on the reactor do nothing.
    std::shared_ptr<bool> alive_;
};

}  // namespace orvane::net
