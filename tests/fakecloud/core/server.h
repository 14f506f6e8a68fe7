#pragma once
// FakeCloud: one HTTP server on loopback that stands for every provider's hosts at once (each
// provider's routes sit at the paths the real service uses), plus the control API tests use to
// create accounts, change the cloud as another user, script faults and read the request journal.
// Usable in-process (start, script, read the journal, stop) and as the `fakecloud` binary.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakecloud/core/faults.h"
#include "fakecloud/core/http.h"
#include "fakecloud/core/journal.h"
#include "fakecloud/core/provider.h"
#include "fakecloud/core/state.h"

namespace httplib {
class Server;
class ContentReader;
}  // namespace httplib

namespace orvane::fakecloud {

// One request as a handler sees it.
struct Call {
    const httplib::Request& req;
    httplib::Response& res;
    std::string base;  // absolute "scheme://host" the client used
    FakeCloud& cloud;
    const httplib::ContentReader* reader = nullptr;  // streaming routes only
    std::uint64_t journal_seq = 0;

    bool has_param(const std::string& name) const;
    std::string param(const std::string& name, const std::string& fallback = "") const;
    std::string header(const std::string& name) const;
    // The request body; on a streaming route it is read now (and false when the client went away).
    bool read_body(std::string& out, const std::function<bool(const char*, std::size_t)>& sink = {});
    std::string body() const;
    std::string match(std::size_t i) const;  // capture group of the route pattern (url-decoded)
};

using Handler = std::function<void(Call&)>;

class FakeCloud {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;  // 0: any free port
        int threads = 64;
    };

    FakeCloud();
    explicit FakeCloud(Options options);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // Binds and serves on a background thread; returns the port. Throws std::runtime_error when
    // the port cannot be bound.
    int start();
    void stop();
    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT"

    // Routes: `pattern` is a regular expression over the whole path. Streaming routes read their
    // body themselves (uploads that may be cut off midway).
    void route(const std::string& method, const std::string& pattern, Handler handler, bool streaming = false);
    void add_provider(std::unique_ptr<Provider> provider);
    Provider* provider(const std::string& key) const;

    // The in-process control API (the HTTP one calls these).
    Json create_account(const std::string& provider, const std::string& email, const std::string& name = "",
                        const Json& options = Json::object());
    Json apply(const std::string& account_id, const Json& op);
    Json dump(const std::string& account_id);
    int add_fault(const Json& rule);
    void clear_faults();
    std::vector<JournalEntry> journal(std::uint64_t since = 0) const { return journal_.entries(since); }
    void clear_journal() { journal_.clear(); }
    void advance_clock(std::chrono::milliseconds by) { state_.advance(by); }
    void expire_tokens(const std::string& account_id);
    void reset();
    Json endpoints() const;
    void write_endpoints(const std::string& path) const;  // atomically (write then rename)

    // Records the digest of a streamed body once a handler has read it.
    void journal_seq_body(std::uint64_t seq, std::uint64_t size, std::string sha256);

    State& state() { return state_; }
    FaultScript& faults() { return faults_; }
    // Lets every stalled response go (they end with a dropped connection).
    void release_stalls();

private:
    void install_control();
    void install_fallback();
    void dispatch(const std::string& method, Handler& handler, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader);
    bool apply_fault_before(const Fault& fault, Call& call);
    void apply_fault_after(const Fault& fault, Call& call);
    void stall_until_released();

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::vector<std::unique_ptr<Provider>> providers_;
    State state_;
    FaultScript faults_;
    Journal journal_;
    std::thread thread_;
    std::atomic<int> port_{0};
    bool fallback_installed_ = false;

    std::mutex stall_mutex_;
    std::condition_variable stall_cv_;
    std::uint64_t stall_generation_ = 0;
    bool stopping_ = false;
};

}  // namespace orvane::fakecloud
