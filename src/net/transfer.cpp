#include "net/transfer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "async/coreloop.h"
#include "net/curl_multi.h"
#include "net/errors.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "net/uri.h"
#include "utils/log.h"

namespace orvane::net {

namespace {

void check(CURLcode code, const char* what) {
    if (code != CURLE_OK)
        throw NetError(fmt::format("Cannot set {}: {}", what, curl_easy_strerror(code)));
}

template <class V>
void setopt(CURL* easy, CURLoption option, V value, const char* what) {
    check(curl_easy_setopt(easy, option, value), what);
}

curl_slist* append(curl_slist* list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
        curl_slist_free_all(list);
        throw std::bad_alloc();
    }
    return next;
}

}  // namespace

Transfer::Transfer(const std::string& method, const std::string& url, const Headers& headers,
                   Content content, double timeout_seconds, const TransferSettings& settings)
    : method_(method), url_(url), log_url_(url_for_log(url)), chunk_limit_(std::max<size_t>(2, settings.body_chunk_limit)),
      content_(std::move(content)) {
    URI uri = URI::parse(url);
    if (uri.scheme != "http" && uri.scheme != "https")
        throw InvalidURIError(fmt::format("Scheme of {:?} not supported.", log_url_));

    easy_ = curl_easy_init();
    if (!easy_) throw NetError("curl_easy_init failed");
    // From here on the destructor does not run if we throw, so clean up by hand.
    try {
        setopt(easy_, CURLOPT_PRIVATE, this, "PRIVATE");
        setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_, "ERRORBUFFER");
        setopt(easy_, CURLOPT_NOSIGNAL, 1L, "NOSIGNAL");
        setopt(easy_, CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L, "FOLLOWLOCATION");
        setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(REDIRECT_LIMIT), "MAXREDIRS");
        // Neither a request nor a redirect may leave http(s) (no file://, no smb:// ...).
        setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https", "PROTOCOLS_STR");
        setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "REDIR_PROTOCOLS_STR");
        setopt(easy_, CURLOPT_URL, url_.c_str(), "URL");
        // The time-out is a stall limit: a long download that keeps moving never times out.
        long stall = std::max(1L, static_cast<long>(std::floor(timeout_seconds)));
        setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L, "LOW_SPEED_LIMIT");
        setopt(easy_, CURLOPT_LOW_SPEED_TIME, stall, "LOW_SPEED_TIME");

        if (settings.ca_bundle) {
            setopt(easy_, CURLOPT_CAPATH, static_cast<const char*>(nullptr), "CAPATH");
            setopt(easy_, CURLOPT_CAINFO, settings.ca_bundle->c_str(), "CAINFO");
            setopt(easy_, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr), "PROXY_CAPATH");
            setopt(easy_, CURLOPT_PROXY_CAINFO, settings.ca_bundle->c_str(), "PROXY_CAINFO");
        } else if (settings.ca_path) {
            setopt(easy_, CURLOPT_CAPATH, settings.ca_path->c_str(), "CAPATH");
            setopt(easy_, CURLOPT_CAINFO, static_cast<const char*>(nullptr), "CAINFO");
            setopt(easy_, CURLOPT_PROXY_CAPATH, settings.ca_path->c_str(), "PROXY_CAPATH");
            setopt(easy_, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr), "PROXY_CAINFO");
        }
        if (uri.scheme == "https") {
            setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L, "SSL_VERIFYPEER");
            setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L, "SSL_VERIFYHOST");
        }

        Headers request_headers = headers;
        if (method == "HEAD") {
            setopt(easy_, CURLOPT_NOBODY, 1L, "NOBODY");
        } else if (method == "GET") {
            setopt(easy_, CURLOPT_HTTPGET, 1L, "HTTPGET");
        } else if (method == "POST" || method == "PATCH" || method == "PUT") {
            setopt(easy_, CURLOPT_UPLOAD, 1L, "UPLOAD");
            setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str(), "CUSTOMREQUEST");
            setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(content_.length), "INFILESIZE_LARGE");
            setopt(easy_, CURLOPT_READFUNCTION, &Transfer::read_cb, "READFUNCTION");
            setopt(easy_, CURLOPT_READDATA, this, "READDATA");
            setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::seek_cb, "SEEKFUNCTION");
            setopt(easy_, CURLOPT_SEEKDATA, this, "SEEKDATA");
            if (content_.type) request_headers.set("Content-Type", *content_.type);
            // libcurl would otherwise wait up to a second for a "100 Continue" before every
            // upload; an empty header turns that off.
            if (!request_headers.contains("Expect")) request_headers.add("Expect", "");
        } else {
            setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str(), "CUSTOMREQUEST");
        }

        if (settings.proxy_source) {
            auto info = settings.proxy_source->get_info(url_);
            if (info) {
                setopt(easy_, CURLOPT_PROXY, info->proxy_address().c_str(), "PROXY");
                if (!info->username().empty()) {
                    setopt(easy_, CURLOPT_PROXYUSERNAME, info->username().c_str(), "PROXYUSERNAME");
                    setopt(easy_, CURLOPT_PROXYPASSWORD, info->password().value().c_str(), "PROXYPASSWORD");
                }
            } else {
                // No proxy at all, whatever the environment's *_proxy variables say.
                setopt(easy_, CURLOPT_PROXY, "", "PROXY");
            }
        }

        for (const auto& [name, value] : request_headers) {
            // "Name:" removes a header libcurl would add; "Name;" sends it empty.
            header_list_ = append(header_list_, value.empty() && iequals(name, "Expect")
                                                     ? name + ":"
                                                     : value.empty() ? name + ";" : name + ": " + value);
        }
        if (header_list_) setopt(easy_, CURLOPT_HTTPHEADER, header_list_, "HTTPHEADER");

        setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::header_cb, "HEADERFUNCTION");
        setopt(easy_, CURLOPT_HEADERDATA, this, "HEADERDATA");
        setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::write_cb, "WRITEFUNCTION");
        setopt(easy_, CURLOPT_WRITEDATA, this, "WRITEDATA");
    } catch (...) {
        curl_easy_cleanup(easy_);
        curl_slist_free_all(header_list_);
        throw;
    }
}

Transfer::~Transfer() {
    if (driver) driver->remove(this);
    set_in_flight(false);
    curl_easy_cleanup(easy_);
    curl_slist_free_all(header_list_);
}

void Transfer::set_in_flight(bool on) {
    if (on == in_flight_) return;
    in_flight_ = on;
    if (on) async::detail::external_begin();
    else async::detail::external_end();
}

void Transfer::notify() {
    if (on_change) on_change();
}

size_t Transfer::header_cb(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (self->finished_) {
        log::warning("Failed to write header {:?}", std::string_view(data, len));
        return 0;
    }
    self->raw_headers_.append(data, len);
    return len;
}

size_t Transfer::write_cb(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (self->finished_) return 0;
    if (!self->head_) {
        self->parse_head();
        if (!self->head_) return 0;  // bad status line: abort; finish() keeps the parse error
        self->notify();
    }
    if (self->queue_.size() >= self->chunk_limit_) {
        // libcurl keeps this chunk and hands it to us again after CURLPAUSE_CONT.
        self->paused_ = true;
        self->set_in_flight(false);
        return CURL_WRITEFUNC_PAUSE;
    }
    self->queue_.emplace_back(data, len);
    self->notify();
    return len;
}

size_t Transfer::read_cb(char* data, size_t size, size_t n, void* p) {
    auto* self = static_cast<Transfer*>(p);
    size_t want = size * n;
    try {
        if (!self->reader_opened_) {
            self->reader_opened_ = true;
            if (self->content_.parts) self->reader_ = self->content_.parts();
        }
        while (self->upload_buffer_.size() - self->upload_pos_ < want && self->reader_) {
            auto part = self->reader_();
            if (!part) {
                self->reader_ = nullptr;
                break;
            }
            if (self->upload_pos_ > 0) {
                self->upload_buffer_.erase(0, self->upload_pos_);
                self->upload_pos_ = 0;
            }
            self->upload_buffer_ += *part;
        }
    } catch (...) {
        self->producer_error_ = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
    size_t give = std::min(want, self->upload_buffer_.size() - self->upload_pos_);
    std::memcpy(data, self->upload_buffer_.data() + self->upload_pos_, give);
    self->upload_pos_ += give;
    if (self->upload_pos_ == self->upload_buffer_.size()) {
        self->upload_buffer_.clear();
        self->upload_pos_ = 0;
    }
    return give;
}

int Transfer::seek_cb(void* p, curl_off_t offset, int origin) {
    auto* self = static_cast<Transfer*>(p);
    // libcurl rewinds to resend the body after a redirect or an auth round. Only a body we can
    // produce again from its start may go out twice; anything else fails the transfer cleanly.
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (!self->reader_opened_) return CURL_SEEKFUNC_OK;
    if (!self->content_.rewindable) return CURL_SEEKFUNC_FAIL;
    self->reader_opened_ = false;
    self->reader_ = nullptr;
    self->upload_buffer_.clear();
    self->upload_pos_ = 0;
    return CURL_SEEKFUNC_OK;
}

void Transfer::parse_head() {
    try {
        head_ = parse_response_head(raw_headers_);
    } catch (...) {
        error_ = std::current_exception();
    }
}

std::optional<std::string> Transfer::pop_chunk() {
    if (queue_.empty()) return std::nullopt;
    std::string chunk = std::move(queue_.front());
    queue_.pop_front();
    if (paused_ && queue_.size() < chunk_limit_ / 2 && !finished_) {
        paused_ = false;
        set_in_flight(driver != nullptr);
        // May call write_cb at once with the chunk libcurl held back; the queue has room.
        CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT);
        if (code != CURLE_OK) log::warning("Cannot resume {}: {}", log_url_, curl_easy_strerror(code));
    }
    return chunk;
}

void Transfer::finish(CURLcode code) {
    if (finished_) return;
    finished_ = true;
    set_in_flight(false);
    if (code == CURLE_OK) {
        if (!head_ && !error_) parse_head();
    } else if (!error_) {
        std::string message = errbuf_[0] ? std::string(errbuf_) : std::string();
        while (!message.empty() && message.back() == '\n') message.pop_back();
        error_ = make_curl_error(code, std::move(message), producer_error_);
    }
    notify();
}

void Transfer::abandon(std::exception_ptr error) {
    if (finished_) return;
    finished_ = true;
    set_in_flight(false);
    error_ = std::move(error);
    queue_.clear();
    notify();
}

}  // namespace orvane::net
