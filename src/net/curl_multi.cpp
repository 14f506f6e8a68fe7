/*
 * Connects libcurl's socket and timer callbacks to asio waits and feeds the outcome back through
 * act(), the one place that calls curl_multi_socket_action. Transfers move from waiting_ to
 * active_ in promote() and leave through drain_messages() when libcurl reports them done, or
 * through remove() when taken out. Each watched socket has a Watch shared with its pending
 * handlers; its alive flag and the driver's alive_ tell a late handler to do nothing. There is no
 * locking, so calls into the driver and the reactor's handlers must not run at the same time.
 */
#include "net/curl_multi.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "net/errors.h"
#include "net/transfer.h"
#include "utils/log.h"

namespace orvane::net {

namespace asio = boost::asio;

// One socket libcurl wants watched. what holds the CURL_POLL_ bits last asked for, waiting says
// whether a read (0) or write (1) handler is outstanding, and alive turns false once the socket is
// forgotten.
struct CurlMulti::Watch {
    Watch(asio::io_context& io, curl_socket_t fd) : fd(fd), descriptor(io, fd) {}
    // The socket belongs to libcurl: never let asio close it.
    ~Watch() {
        if (descriptor.is_open()) descriptor.release();
    }
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int what = 0;
    bool waiting[2] = {false, false};
    bool alive = true;
};

namespace {

constexpr int MAX_BURST = 16;

void global_init() {
    static std::once_flag once;
    // If the initialisation throws, call_once does not count it as done, and the next driver tries
    // again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw NetError("curl_global_init failed");
    });
}

}  // namespace

// A limit of 0 is raised to 1, since promote() would otherwise never start anything.
CurlMulti::CurlMulti(asio::io_context& io, size_t max_transfers, bool limit_connections)
    : io_(io), timer_(io), max_transfers_(std::max<size_t>(1, max_transfers)), alive_(std::make_shared<bool>(true)) {
    global_init();
    multi_ = curl_multi_init();
    if (!multi_) throw NetError("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (limit_connections)
        curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_transfers_));
}

CurlMulti::~CurlMulti() {
    // transfers() returns a copy, so remove() may change the containers during the loop. Queued
    // transfers come first in it, so the queue is empty by the time running ones go and promote()
    // has nothing left to start.
    for (Transfer* t : transfers()) remove(t);
    // Cleanup closes the cached connections through close_socket_cb, which still needs us.
    curl_multi_cleanup(multi_);
    *alive_ = false;
    watches_.clear();
    timer_.cancel();
}

std::vector<Transfer*> CurlMulti::transfers() const {
    std::vector<Transfer*> out(waiting_.begin(), waiting_.end());
    out.insert(out.end(), active_.begin(), active_.end());
    return out;
}

void CurlMulti::add(Transfer* transfer) {
    // Set before promote(), because a failed start clears it again.
    transfer->driver = this;
    waiting_.push_back(transfer);
    promote();
}

void CurlMulti::remove(Transfer* transfer) {
    if (transfer->driver != this) return;
    transfer->driver = nullptr;
    if (active_.erase(transfer)) {
        transfer->set_in_flight(false);
        CURLMcode rc = curl_multi_remove_handle(multi_, transfer->easy());
        if (rc != CURLM_OK)
            log::warning("Cannot remove {} from the multi handle: {}", transfer->log_url(), curl_multi_strerror(rc));
        // A running transfer gave up its slot, so the next in the queue can take it. A queued one
        // held no slot.
        promote();
    } else {
        std::erase(waiting_, transfer);
    }
}

void CurlMulti::promote() {
    // A transfer that fails to start leaves active_ as it was, so the loop goes on to the next
    // one.
    while (active_.size() < max_transfers_ && !waiting_.empty()) {
        Transfer* t = waiting_.front();
        waiting_.pop_front();
        start(t);
    }
}

void CurlMulti::start(Transfer* transfer) {
    CURL* easy = transfer->easy();
    // Closing must pass through the driver, so that asio lets go of a descriptor before its number
    // can be reused.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::close_socket_cb);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    CURLMcode rc = curl_multi_add_handle(multi_, easy);
    if (rc != CURLM_OK) {
        // The driver is cleared before abandon(), so a remove() called from there is a no-op.
        transfer->driver = nullptr;
        transfer->abandon(std::make_exception_ptr(
            NetError(fmt::format("Cannot start a transfer: {}", curl_multi_strerror(rc)))));
        return;
    }
    active_.insert(transfer);
    transfer->set_in_flight(!transfer->paused());
}

int CurlMulti::socket_cb(CURL*, curl_socket_t fd, int what, void* p, void*) {
    auto* self = static_cast<CurlMulti*>(p);
    if (what == CURL_POLL_REMOVE) {
        self->forget(fd);
        return 0;
    }
    std::shared_ptr<Watch> watch;
    if (auto it = self->watches_.find(fd); it != self->watches_.end()) {
        watch = it->second;
    } else {
        try {
            watch = std::make_shared<Watch>(self->io_, fd);
        } catch (...) {
            // Left out: libcurl's own time-outs still end the transfer.
            log::error_exc(std::current_exception(), "While adding file ({}) descriptors",
                           (what & CURL_POLL_IN) ? "read" : "write");
            return 0;
        }
        self->watches_.emplace(fd, watch);
    }
    // libcurl reports the whole new interest, not a change to it, so the old value is replaced.
    // CURL_POLL_INOUT has both bits set and arms both directions.
    watch->what = what;
    self->arm(watch);
    return 0;
}

int CurlMulti::timer_cb(CURLM*, long timeout_ms, void* p) {
    auto* self = static_cast<CurlMulti*>(p);
    // A negative time-out is libcurl's request to drop the timer.
    if (timeout_ms < 0) {
        self->timer_.cancel();
        return 0;
    }
    // Even a zero time-out goes through the reactor: libcurl must not be re-entered from its
    // own callback.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    // Setting a new expiry cancels the earlier wait, whose handler then arrives with an error and
    // returns. alive is tested before self is used, as the driver may be gone by then.
    self->timer_.async_wait([self, alive = self->alive_](const boost::system::error_code& ec) {
        if (ec || !*alive) return;
        self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

int CurlMulti::close_socket_cb(void* p, curl_socket_t fd) {
    static_cast<CurlMulti*>(p)->forget(fd);
    return ::close(fd);
}

void CurlMulti::arm(const std::shared_ptr<Watch>& watch) {
    if (watch->what & CURL_POLL_IN) wait_for(watch, 0);
    if (watch->what & CURL_POLL_OUT) wait_for(watch, 1);
}

// Starts at most one wait per direction; the waiting flag stops a second one when libcurl repeats
// its interest or act() arms again.
void CurlMulti::wait_for(const std::shared_ptr<Watch>& watch, int direction) {
    if (watch->waiting[direction]) return;
    watch->waiting[direction] = true;
    int flag = direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    // The handler owns a reference to the Watch, so clearing the flag is valid even after forget()
    // or the destructor dropped it from the map. this is used only after both alive checks.
    auto handler = [this, alive = alive_, watch, direction, flag](const boost::system::error_code& ec) {
        watch->waiting[direction] = false;
        if (ec || !*alive || !watch->alive) return;
        act(watch->fd, flag);
    };
    // asio's reactor is edge-triggered and forgets readiness that arrived while nobody waited;
    // libcurl expects level-triggered readiness. A zero-time poll before every wait closes the gap.
    pollfd pfd{watch->fd, static_cast<short>(direction == 0 ? POLLIN : POLLOUT), 0};
    if (::poll(&pfd, 1, 0) > 0) {
        // Posted rather than called, because this can run inside socket_cb, where libcurl must not
        // be re-entered.
        asio::post(io_, [handler]() { handler({}); });
        return;
    }
    watch->descriptor.async_wait(direction == 0 ? asio::posix::descriptor_base::wait_read
                                                : asio::posix::descriptor_base::wait_write,
                                 handler);
}

// Can be reached twice for one socket, from CURL_POLL_REMOVE and again from the close callback;
// the second call finds nothing. release() detaches the descriptor without closing it, which is
// left to close_socket_cb.
void CurlMulti::forget(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    it->second->alive = false;
    boost::system::error_code ec;
    it->second->descriptor.cancel(ec);
    it->second->descriptor.release();
    watches_.erase(it);
}

void CurlMulti::act(curl_socket_t fd, int flags) {
    // libcurl reads one buffer per call on a plain socket. While the socket stays ready and
    // libcurl still wants it, a short burst of calls saves a trip through the reactor for each
    // 16 KiB; the bound keeps other sockets and tasks from waiting behind one fast download.
    for (int burst = 0; burst < MAX_BURST; ++burst) {
        int running = 0;
        CURLMcode rc = curl_multi_socket_action(multi_, fd, flags, &running);
        if (rc != CURLM_OK) log::error("curl_multi_socket_action failed: {}", curl_multi_strerror(rc));
        drain_messages();
        if (fd == CURL_SOCKET_TIMEOUT) return;
        // Looked up afresh in each round, since the call above may have made libcurl drop the
        // socket and erase its Watch.
        auto it = watches_.find(fd);
        if (it == watches_.end()) return;
        const auto& watch = it->second;
        int wanted = (flags & CURL_CSELECT_IN) ? CURL_POLL_IN : CURL_POLL_OUT;
        pollfd pfd{fd, static_cast<short>(wanted == CURL_POLL_IN ? POLLIN : POLLOUT), 0};
        // Goes round again only if libcurl still wants this direction, no handler is already
        // waiting for it and data or space is there now. After the 16th round arm() takes over,
        // and a socket that is still ready gets its next turn through the reactor's queue.
        if (burst + 1 < MAX_BURST && (watch->what & wanted) && !watch->waiting[wanted == CURL_POLL_IN ? 0 : 1] &&
            ::poll(&pfd, 1, 0) > 0)
            continue;
        arm(watch);
        return;
    }
}

void CurlMulti::drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        // Handle and result are copied out first: removing the handle invalidates msg.
        CURLcode code = msg->data.result;
        char* priv = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
        auto* transfer = reinterpret_cast<Transfer*>(priv);
        curl_multi_remove_handle(multi_, easy);
        // A transfer already taken out (closed) is skipped.
        if (transfer && active_.erase(transfer)) {
            // The transfer is out of active_ and has no driver before finish() runs, so code
            // called from there sees it as no longer held.
            transfer->driver = nullptr;
            transfer->finish(code);
        }
    }
    promote();
}

}  // namespace orvane::net
