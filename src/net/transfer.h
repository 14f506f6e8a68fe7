#pragma once
// One libcurl easy handle and what it has received so far: the raw header bytes, the parsed head,
// a bounded FIFO of body chunks with pause/resume as back-pressure, and the upload body reader.
// Everything here runs on one thread (the core loop): libcurl calls back from inside
// curl_multi_socket_action, and readers pop chunks between those calls.

#include <curl/curl.h>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/content.h"
#include "net/headers.h"

namespace orvane::net {

class ProxySource;
class CurlMulti;

// What every transfer of one client shares.
struct TransferSettings {
    std::shared_ptr<ProxySource> proxy_source;
    std::optional<std::string> ca_path;
    std::optional<std::string> ca_bundle;
    size_t body_chunk_limit = 64;
    // Off for callers that apply their own redirect rules (which hops, which methods, which
    // headers go along) and must see every 30x themselves.
    bool follow_redirects = true;
};

class Transfer {
public:
    // Prepares the easy handle. Throws InvalidURIError for text that is not a URI or a scheme
    // other than http and https.
    Transfer(const std::string& method, const std::string& url, const Headers& headers,
             Content content, double timeout_seconds, const TransferSettings& settings);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return easy_; }
    const std::string& method() const { return method_; }
    // The URL without its query, for log lines.
    const std::string& log_url() const { return log_url_; }

    // Called whenever something a reader may wait for changed: the head became known, a chunk was
    // queued, the transfer ended. It must not destroy the transfer or call into libcurl.
    std::function<void()> on_change;

    bool head_known() const { return head_.has_value(); }
    // The head once known; throws the transfer's error when it ended without one.
    const ResponseHead* head() const { return head_ ? &*head_ : nullptr; }
    bool finished() const { return finished_; }
    std::exception_ptr error() const { return error_; }

    // The next queued body chunk, if any. Resumes a paused transfer once the queue has drained
    // below half its bound. Never call it from inside a libcurl callback.
    std::optional<std::string> pop_chunk();
    bool body_drained() const { return finished_ && queue_.empty(); }
    bool paused() const { return paused_; }
    size_t queued_chunks() const { return queue_.size(); }
    size_t chunk_limit() const { return chunk_limit_; }

    // The end of the transfer as libcurl reported it.
    void finish(CURLcode code);
    // Ends the transfer from our side (closed, client gone) with this error, unless it already
    // ended.
    void abandon(std::exception_ptr error);

    // The driver that runs this transfer; it takes the handle out when the transfer goes.
    CurlMulti* driver = nullptr;
    // While libcurl drives the transfer (on the multi handle, not paused, not ended) it is work
    // in flight outside the loop: the virtual clock of the tests does not jump past it.
    void set_in_flight(bool on);

private:
    static size_t header_cb(char* data, size_t size, size_t n, void* self);
    static size_t write_cb(char* data, size_t size, size_t n, void* self);
    static size_t read_cb(char* data, size_t size, size_t n, void* self);
    static int seek_cb(void* self, curl_off_t offset, int origin);
    void parse_head();
    void notify();

    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {};
    std::string method_;
    std::string url_;
    std::string log_url_;

    std::string raw_headers_;
    std::optional<ResponseHead> head_;
    std::deque<std::string> queue_;
    size_t chunk_limit_;
    bool paused_ = false;
    bool finished_ = false;
    bool in_flight_ = false;
    std::exception_ptr error_;

    Content content_;
    PartReader reader_;
    bool reader_opened_ = false;
    std::string upload_buffer_;
    size_t upload_pos_ = 0;
    std::exception_ptr producer_error_;
};

}  // namespace orvane::net
