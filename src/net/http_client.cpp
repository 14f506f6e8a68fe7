#include "net/http_client.h"

#include <cmath>

#include <fmt/format.h>

#include "async/coreloop.h"
#include "net/curl_multi.h"
#include "net/errors.h"
#include "net/proxy.h"
#include "net/transfer.h"
#include "net/uri.h"
#include "utils/log.h"
#include "utils/record.h"

namespace orvane::net {

static_assert(MAX_WRITE_SIZE == CURL_MAX_WRITE_SIZE);

namespace {

async::Task<std::string> ready_body(std::string body) { co_return body; }

async::Task<std::string> read_rest(std::shared_ptr<CurlHTTPResponse> response) {
    std::string body = co_await response->read();
    response->close();
    co_return body;
}

bool offline_code(int code) {
    return code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_RESOLVE_HOST ||
           code == CURLE_COULDNT_CONNECT;
}

std::string host_of(const std::string& url) {
    try {
        return URI::parse(url).host;
    } catch (const InvalidURIError&) {
        return url_for_log(url);
    }
}

}  // namespace

// ---- CurlHTTPResponse ----

CurlHTTPResponse::CurlHTTPResponse(CurlHTTPClient* client, std::unique_ptr<Transfer> transfer)
    : client_(client), transfer_(std::move(transfer)) {
    transfer_->on_change = [this] { on_change(); };
}

CurlHTTPResponse::~CurlHTTPResponse() {
    close();
    if (client_) client_->forget(this);
    // The handle leaves the multi handle before the easy handle goes (Transfer's destructor).
    transfer_.reset();
}

const std::string& CurlHTTPResponse::log_url() const { return transfer_->log_url(); }

void CurlHTTPResponse::on_change() {
    change_.set();
    // Readers are woken only when there is something for them, so a resumed reader never finds
    // the queue empty.
    if (!readers_.empty() && chunk_ready()) {
        auto readers = std::move(readers_);
        readers_.clear();
        for (ChunkAwaiter* r : readers) r->wake();
    }
    if (!reported_ && transfer_->finished() && !transfer_->error()) {
        reported_ = true;
        if (client_) client_->on_successful_request();
    }
}

async::Co<void> CurlHTTPResponse::changed() {
    co_await change_.wait();
    change_.clear();
}

async::Co<std::pair<int, Headers>> CurlHTTPResponse::headers() {
    while (true) {
        if (const ResponseHead* head = transfer_->head()) co_return std::pair{head->status, head->headers};
        if (transfer_->finished()) {
            if (auto error = transfer_->error()) std::rethrow_exception(error);
            throw NetError("The transfer ended without a response");
        }
        co_await changed();
    }
}

bool CurlHTTPResponse::chunk_ready() const {
    return closed_ || !carry_.empty() || transfer_->queued_chunks() > 0 || transfer_->finished();
}

std::string CurlHTTPResponse::take_chunk() {
    if (!carry_.empty()) return std::exchange(carry_, {});
    if (closed_) throw HTTPClosedError();
    if (auto chunk = transfer_->pop_chunk()) return std::move(*chunk);
    if (auto error = transfer_->error()) std::rethrow_exception(error);
    return {};
}

bool CurlHTTPResponse::ChunkAwaiter::await_suspend(std::coroutine_handle<>) {
    if (!waiter_.arm([this] {
            unregister();
            waiter_.wake_cancelled();
        }))
        return false;
    registered_ = true;
    response_.readers_.push_back(this);
    return true;
}

std::string CurlHTTPResponse::ChunkAwaiter::await_resume() {
    if (waiter_.state() != async::Waiter::State::IDLE) waiter_.check();
    return response_.take_chunk();
}

void CurlHTTPResponse::ChunkAwaiter::unregister() {
    if (!registered_) return;
    registered_ = false;
    std::erase(response_.readers_, this);
}

void CurlHTTPResponse::ChunkAwaiter::wake() {
    unregister();
    waiter_.wake();
}

async::Task<std::string> CurlHTTPResponse::read_held(std::shared_ptr<CurlHTTPResponse> self,
                                                     std::optional<size_t> size) {
    std::string out;
    while (!size || out.size() < *size) {
        std::string chunk = co_await self->read1();
        if (chunk.empty()) break;
        if (size && out.size() + chunk.size() > *size) {
            size_t take = *size - out.size();
            self->carry_ = chunk.substr(take);
            chunk.resize(take);
        }
        if (out.empty()) out = std::move(chunk);
        else out += chunk;
    }
    co_return out;
}

void CurlHTTPResponse::close() {
    if (closed_) return;
    closed_ = true;
    carry_.clear();
    if (transfer_->driver) transfer_->driver->remove(transfer_.get());
    // A completion still pending fails; a finished transfer keeps its outcome.
    transfer_->abandon(std::make_exception_ptr(HTTPClosedError()));
}

// ---- CurlHTTPClient ----

CurlHTTPClient::CurlHTTPClient(ClientOptions options)
    : max_curls_(options.max_curls.value_or(DEFAULT_MAX_CURLS)),
      settings_(std::make_unique<TransferSettings>()) {
    if (max_curls_ == 0) throw std::invalid_argument("max_curls must be positive");
    settings_->proxy_source = std::move(options.proxy_source);
    settings_->ca_path = std::move(options.ca_path);
    settings_->ca_bundle = std::move(options.ca_bundle);
    settings_->body_chunk_limit = body_chunk_limit();
    multi_ = std::make_unique<CurlMulti>(async::io_context(), max_curls_, options.max_curls.has_value());
}

CurlHTTPClient::~CurlHTTPClient() { close(); }

size_t CurlHTTPClient::body_chunk_limit() const {
    return DOWNLOAD_BUFFER_MEMORY_USAGE_LIMIT / max_curls_ / MAX_WRITE_SIZE;
}

size_t CurlHTTPClient::running() const { return multi_ ? multi_->running() : 0; }
size_t CurlHTTPClient::waiting() const { return multi_ ? multi_->waiting() : 0; }

void CurlHTTPClient::set_proxy_source(std::shared_ptr<ProxySource> source) {
    settings_->proxy_source = std::move(source);
}

void CurlHTTPClient::subscribe_to_updates(std::function<void(bool)> callback) {
    subscriber_ = std::move(callback);
}

void CurlHTTPClient::report(bool online) {
    if (subscriber_) subscriber_(online);
}

void CurlHTTPClient::on_successful_request() {
    if (retry_waiter_.ok()) report(true);
}

async::Co<void> CurlHTTPClient::wait_for_offline_retry() {
    report(false);
    co_await retry_waiter_.wait();
}

std::shared_ptr<CurlHTTPResponse> CurlHTTPClient::raw_request(std::string method, std::string url,
                                                              Headers headers, Content content,
                                                              double timeout, bool follow_redirects) {
    if (closed_) throw NetError("The HTTP client is closed");
    std::unique_ptr<Transfer> transfer;
    if (follow_redirects) {
        transfer = std::make_unique<Transfer>(method, url, headers, std::move(content), timeout, *settings_);
    } else {
        TransferSettings settings = *settings_;
        settings.follow_redirects = false;
        transfer = std::make_unique<Transfer>(method, url, headers, std::move(content), timeout, settings);
    }
    std::shared_ptr<CurlHTTPResponse> response(new CurlHTTPResponse(this, std::move(transfer)));
    live_.insert(response.get());
    multi_->add(response->transfer_.get());
    return response;
}

void CurlHTTPClient::forget(CurlHTTPResponse* response) { live_.erase(response); }

void CurlHTTPClient::close() {
    if (closed_) return;
    closed_ = true;
    auto live = std::move(live_);
    for (CurlHTTPResponse* r : live) {
        r->close();
        r->client_ = nullptr;
    }
    multi_.reset();
}

async::Task<HTTPResponse> CurlHTTPClient::request(std::string method, std::string url,
                                                  std::optional<std::string> body, Headers headers,
                                                  double timeout, int64_t max_attempts, bool pre_read,
                                                  std::optional<std::string> content_type) {
    return request_task(shared_from_this(), std::move(method), std::move(url), std::move(body),
                        std::move(headers), timeout, max_attempts, pre_read, std::move(content_type));
}

async::Task<HTTPResponse> CurlHTTPClient::request_task(std::shared_ptr<CurlHTTPClient> self,
                                                       std::string method, std::string url,
                                                       std::optional<std::string> body, Headers headers,
                                                       double timeout, int64_t max_attempts,
                                                       bool pre_read,
                                                       std::optional<std::string> content_type) {
    // The body goes out as it is (it already is UTF-8 text).
    Content content = body ? Content::from_bytes(*body, content_type) : Content::empty();
    for (int64_t attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        bool offline = false;
        try {
            auto response = self->raw_request(method, url, headers, content, timeout);
            auto [status, response_headers] = co_await response->headers();
            if (status >= 200 && status < 300) {
                HTTPResponse result{status, std::move(response_headers), {}};
                if (pre_read) {
                    std::string data = co_await response->read();
                    response->close();
                    result.read = [data = std::move(data)]() { return ready_body(data); };
                } else {
                    result.read = [response]() { return read_rest(response); };
                }
                co_return result;
            }
            std::string data = co_await response->read();
            response->close();
            failure = std::make_exception_ptr(HTTPResponseError(status, std::move(data)));
            if (status < 500) std::rethrow_exception(failure);
            log::warning("Server error {} while requesting to {}.", status, repr(host_of(url)));
        } catch (const CurlError& e) {
            failure = std::current_exception();
            offline = offline_code(e.code());
            log::warning("Curl error {} while requesting to {}.", repr(std::string(e.what())), repr(host_of(url)));
        }
        if (attempt >= max_attempts) std::rethrow_exception(failure);
        log::info("Retrying later...");
        if (offline) co_await self->wait_for_offline_retry();
        else co_await async::sleep(std::pow(1.5, std::min<double>(10, static_cast<double>(attempt))));
    }
}

}  // namespace orvane::net
