#pragma once
// Loopback servers for the HTTP client's tests and benchmark: a plain and a TLS cpp-httplib
// server on 127.0.0.1 (the TLS one with a throw-away CA made at start), and an HTTP proxy that
// tunnels CONNECT and forwards absolute-form requests, optionally asking for Basic credentials.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace orvane::net::testing {

// Holds a server handler until the test releases it (at most 20 s, so a failing test still ends).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::seconds(20), [this] { return open; });
    }
    void release() {
        std::lock_guard l(m);
        open = true;
        cv.notify_all();
    }
};

// A temporary folder removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A certificate authority and a server certificate for 127.0.0.1 and localhost, as PEM files.
struct TestPKI {
    std::filesystem::path ca_cert;      // the CA that signed the server certificate
    std::filesystem::path other_ca;     // an unrelated CA (for "wrong CA" tests)
    std::filesystem::path server_cert;
    std::filesystem::path server_key;
    static TestPKI create(const std::filesystem::path& dir);
};

class LoopbackServer {
public:
    using Routes = std::function<void(httplib::Server&)>;
    // tls: serve HTTPS with a certificate made for the occasion (see pki()).
    explicit LoopbackServer(Routes routes, bool tls = false);
    ~LoopbackServer();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://localhost:<port>".
    std::string base_url() const;
    const TestPKI& pki() const { return *pki_; }
    httplib::Server& server() { return *server_; }

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<TestPKI> pki_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
};

class ConnectProxy {
public:
    // With credentials, requests without the matching Proxy-Authorization get 407.
    explicit ConnectProxy(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt);
    ~ConnectProxy();

    int port() const { return port_; }
    // The first line of every request the proxy received, in order.
    std::vector<std::string> request_lines() const;
    int rejected() const { return rejected_.load(); }

private:
    void accept_loop();
    void serve(int client);

    std::optional<std::string> expected_auth_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> rejected_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port();

// Deterministic bytes for large bodies, so that both ends can compute the same digest.
void fill_pattern(char* out, size_t length, size_t offset);
std::string sha256_hex(std::string_view data);

}  // namespace orvane::net::testing
