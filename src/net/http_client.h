#pragma once
// The HTTP client every part of the program uses: libcurl's multi interface driven by the core
// loop's reactor, many transfers at once, upload bodies pulled as libcurl sends them, download
// bodies delivered as a bounded queue of chunks with pause/resume as back-pressure.
//
//   ClientOptions options;
//   options.max_curls = 8;
//   auto client = std::make_shared<CurlHTTPClient>(options);
//   auto response = client->raw_request("GET", url, {{"Authorization", token}});
//   auto [status, headers] = co_await response->headers();
//   while (true) { std::string chunk = co_await response->read1(); if (chunk.empty()) break; ... }
//
// Everything runs on the core loop thread.

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/sync_primitives.h"
#include "async/task.h"
#include "net/content.h"
#include "net/headers.h"
#include "net/http_response.h"
#include "net/waiters.h"

namespace orvane::net {

class CurlMulti;
class ProxySource;
class Transfer;
struct TransferSettings;
class CurlHTTPClient;

inline constexpr int REDIRECT_LIMIT = 10;
inline constexpr size_t DEFAULT_MAX_CURLS = 100;
inline constexpr size_t DOWNLOAD_BUFFER_MEMORY_USAGE_LIMIT = 104857600;  // 100 MiB
// The largest chunk libcurl hands to a write callback (its CURL_MAX_WRITE_SIZE).
inline constexpr size_t MAX_WRITE_SIZE = 16384;
inline constexpr double UNPAUSE_THRESHOLD = 0.5;
inline constexpr double DEFAULT_TIMEOUT = 20;
inline constexpr int64_t UNLIMITED_ATTEMPTS = 1073741824;
// The longest pause between tries while the network is gone.
inline constexpr double OFFLINE_RETRY_MAX_TIME = 40;

// One transfer in flight. Closed on completion's reading, on close(), or when released.
class CurlHTTPResponse : public std::enable_shared_from_this<CurlHTTPResponse> {
public:
    ~CurlHTTPResponse();
    CurlHTTPResponse(const CurlHTTPResponse&) = delete;
    CurlHTTPResponse& operator=(const CurlHTTPResponse&) = delete;

    // Waits for the status line and headers of the final response; raises the transfer's error
    // when it ends without them.
    async::Co<std::pair<int, Headers>> headers();
    // Awaits the next body chunk. Completes without suspending when a chunk is queued, so a
    // fast reader costs no loop turn per chunk.
    class ChunkAwaiter {
    public:
        explicit ChunkAwaiter(CurlHTTPResponse& response) : response_(response) {}
        ChunkAwaiter(const ChunkAwaiter&) = delete;
        ChunkAwaiter& operator=(const ChunkAwaiter&) = delete;
        ~ChunkAwaiter() { unregister(); }
        bool await_ready() const noexcept {
            return !async::Waiter::cancel_pending() && response_.chunk_ready();
        }
        bool await_suspend(std::coroutine_handle<>);
        std::string await_resume();

    private:
        friend class CurlHTTPResponse;
        void unregister();
        void wake();
        CurlHTTPResponse& response_;
        async::Waiter waiter_;
        bool registered_ = false;
    };

    // The next body chunk, or empty at the end; raises the transfer's error if it failed.
    ChunkAwaiter read1() { return ChunkAwaiter(*this); }
    // The rest of the body, or at most `size` bytes (the remainder stays for the next read).
    // The read holds the response: a caller cancelled while it waits may drop its own reference
    // before the read's task has ended.
    async::Task<std::string> read(std::optional<size_t> size = std::nullopt) {
        return read_held(shared_from_this(), size);
    }
    static async::Task<std::string> read_held(std::shared_ptr<CurlHTTPResponse> self, std::optional<size_t> size);
    // Stops and releases the transfer; a pending or later read fails with HTTPClosedError.
    void close();
    bool closed() const { return closed_; }

    const std::string& log_url() const;

private:
    friend class CurlHTTPClient;
    CurlHTTPResponse(CurlHTTPClient* client, std::unique_ptr<Transfer> transfer);
    async::Co<void> changed();
    void on_change();
    bool chunk_ready() const;
    std::string take_chunk();

    CurlHTTPClient* client_;
    std::unique_ptr<Transfer> transfer_;
    async::Event change_;
    std::vector<ChunkAwaiter*> readers_;
    std::string carry_;
    bool closed_ = false;
    bool reported_ = false;
};

struct ClientOptions {
    // Transfers in flight at once (and, when given, libcurl connections).
    std::optional<size_t> max_curls;
    std::shared_ptr<ProxySource> proxy_source;
    std::optional<std::string> ca_path;
    std::optional<std::string> ca_bundle;
};

class CurlHTTPClient : public std::enable_shared_from_this<CurlHTTPClient> {
public:
    // On the core loop thread.
    explicit CurlHTTPClient(ClientOptions options = {});
    ~CurlHTTPClient();
    CurlHTTPClient(const CurlHTTPClient&) = delete;
    CurlHTTPClient& operator=(const CurlHTTPClient&) = delete;

    // Starts a transfer at once. Throws InvalidURIError for a URL that is not http(s).
    // follow_redirects false hands every 30x to the caller.
    std::shared_ptr<CurlHTTPResponse> raw_request(std::string method, std::string url,
                                                  Headers headers = {},
                                                  Content content = Content::empty(),
                                                  double timeout = DEFAULT_TIMEOUT,
                                                  bool follow_redirects = true);

    // The retrying convenience: retries network failures and 5xx statuses (waiting for the
    // network to come back when it looks gone), raises HTTPResponseError for other statuses.
    async::Task<HTTPResponse> request(std::string method, std::string url,
                                      std::optional<std::string> body = std::nullopt,
                                      Headers headers = {}, double timeout = DEFAULT_TIMEOUT,
                                      int64_t max_attempts = UNLIMITED_ATTEMPTS,
                                      bool pre_read = true,
                                      std::optional<std::string> content_type = std::nullopt);

    // Reports "offline" and waits on the client's shared retry waiter.
    async::Co<void> wait_for_offline_retry();
    // Every completed transfer calls it: ends every offline wait and reports "online".
    void on_successful_request();
    // The single subscriber told whether the client is online.
    void subscribe_to_updates(std::function<void(bool)> callback);
    void set_proxy_source(std::shared_ptr<ProxySource> source);
    // Closes every live response and the multi handle. Further requests fail.
    void close();
    bool is_closed() const { return closed_; }

    size_t body_chunk_limit() const;
    size_t max_curls() const { return max_curls_; }
    RetryWaiter& retry_waiter() { return retry_waiter_; }
    // Transfers on the multi handle now, and waiting for a slot.
    size_t running() const;
    size_t waiting() const;

private:
    friend class CurlHTTPResponse;
    static async::Task<HTTPResponse> request_task(std::shared_ptr<CurlHTTPClient> self,
                                                  std::string method, std::string url,
                                                  std::optional<std::string> body, Headers headers,
                                                  double timeout, int64_t max_attempts,
                                                  bool pre_read,
                                                  std::optional<std::string> content_type);
    void forget(CurlHTTPResponse* response);
    void report(bool online);

    size_t max_curls_;
    std::unique_ptr<TransferSettings> settings_;
    std::unique_ptr<CurlMulti> multi_;
    std::set<CurlHTTPResponse*> live_;
    RetryWaiter retry_waiter_{OFFLINE_RETRY_MAX_TIME};
    std::function<void(bool)> subscriber_;
    bool closed_ = false;
};

}  // namespace orvane::net
