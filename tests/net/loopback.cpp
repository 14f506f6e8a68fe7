/*
 * Supplies what network tests need on one machine: temporary directories, throwaway certificates,
 * an HTTP or HTTPS server, a forwarding proxy and reproducible test data. A TLS server creates a
 * directory, writes a fresh set of certificates into it and loads its own from there. The server
 * and the proxy both bind to a free loopback port in their constructors and work on background
 * threads that their destructors stop and join. The proxy gives each connection a thread, which
 * reads the request head, checks credentials, connects to a loopback port and then copies bytes
 * both ways. Its recorded lines and thread list are shared under one mutex.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace orvane::net::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvane-net-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer. path_ is set only once the directory exists.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form reports failure without throwing, as a destructor must not throw. A
    // directory that cannot be removed is left behind.
    fs::remove_all(path_, ec);
}

namespace {

// These deleters let unique_ptr own the OpenSSL objects, so they are freed even when need throws
// halfway through building a certificate.
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// OpenSSL reports failure through null or zero results; this turns them into exceptions that name
// the step.
void need(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

Key make_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    need(key != nullptr, "keygen");
    return key;
}

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. The public key must therefore be
// set before this is called, and a CA must have its identifier before it issues anything.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    need(ext != nullptr, "extension");
    // Adds a copy at the end of the list, so the original still belongs to this function and is
    // freed next.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate: it names itself as issuer and is signed with its
// own key. Otherwise both issuer and issuer_key are needed, and the two must belong together.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    Cert cert(X509_new());
    need(cert != nullptr, "X509_new");
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, so a small clock difference does no harm, until 7 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients check the host against these names. base_url uses localhost for TLS, and the
        // numeric address is covered too.
        add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field set above; a later change would
    // make it invalid. The result is the signature's length, with 0 for failure.
    need(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

void write_cert(const fs::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    need(f != nullptr, "open cert file");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

void write_key(const fs::path& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    need(f != nullptr, "open key file");
    // No cipher and no password: the key is stored unencrypted, so the server can load it without
    // a prompt.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

// Two unrelated CAs are made, and only the first signs the server certificate, so a client that
// trusts just the other one has to reject the server. Of the three private keys only the server's
// is written; both CA keys are gone when this returns.
TestPKI TestPKI::create(const fs::path& dir) {
    TestPKI pki{dir / "ca.pem", dir / "other-ca.pem", dir / "server.pem", dir / "server-key.pem"};
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "Orvane Test CA", nullptr, nullptr, true, 1);
    Key other_key = make_key();
    Cert other = make_cert(other_key.get(), "Orvane Other CA", nullptr, nullptr, true, 2);
    Key server_key = make_key();
    Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, 3);
    write_cert(pki.ca_cert, ca.get());
    write_cert(pki.other_ca, other.get());
    write_cert(pki.server_cert, server.get());
    write_key(pki.server_key, server_key.get());
    return pki;
}

// The order matters: routes are registered before the server listens, and the port is bound before
// the thread starts, so base_url is valid once the constructor ends. The final wait for is_running
// means that a test can connect, or destroy the server, right away. Every throw happens before the
// thread exists.
LoopbackServer::LoopbackServer(Routes routes, bool tls) : tls_(tls) {
    if (tls) {
        dir_ = std::make_unique<TempDir>();
        pki_ = std::make_unique<TestPKI>(TestPKI::create(dir_->path()));
        server_ = std::make_unique<httplib::SSLServer>(pki_->server_cert.c_str(), pki_->server_key.c_str());
        if (!server_->is_valid()) throw std::runtime_error("TLS server setup failed");
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // Streams and stalled handlers would starve the default pool of 8.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // High enough that a kept-alive connection is not closed by the request count in the middle of
    // a test.
    server_->set_keep_alive_max_count(100000);
    server_->set_tcp_nodelay(true);
    // A paused download leaves the server blocked in a write for as long as the reader dawdles.
    server_->set_write_timeout(120, 0);
    routes(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
    // Makes listen_after_bind return, so that the join can finish. Handlers blocked by a test have
    // to be released before this point.
    server_->stop();
    thread_.join();
}

std::string LoopbackServer::base_url() const {
    return tls_ ? fmt::format("https://localhost:{}", port_) : fmt::format("http://127.0.0.1:{}", port_);
}

// ---- the proxy ----

namespace {

std::string base64(std::string_view in) {
    // Four characters for each started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the
    // resize drops the NUL.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// send may take only part of the data, so the loop continues with what is left. MSG_NOSIGNAL turns
// a closed peer into an error result instead of a SIGPIPE, which would end the whole test process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// "host:port" of the loopback servers only: the proxy is a test fixture, not an open relay.
int loopback_port(std::string_view authority) {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return -1;
    auto host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") return -1;
    // Text that is not a number gives 0, and callers accept only a port above 0, so it is refused
    // like the -1 cases.
    return std::atoi(std::string(authority.substr(colon + 1)).c_str());
}

}  // namespace

// With no credentials expected_auth_ stays unset and every client is let in. Otherwise the
// complete header value is prepared once, so that serve can simply compare strings.
ConnectProxy::ConnectProxy(std::optional<std::pair<std::string, std::string>> credentials) {
    if (credentials) expected_auth_ = "Basic " + base64(credentials->first + ":" + credentials->second);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at zero, which asks the system for a free one; getsockname then tells which
    // it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("proxy bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket and the port are ready. Clients that connect earlier wait in
    // the listen queue.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no thread can be added afterwards. The list is then moved out
// under the lock and joined without it: serve takes the same mutex to record its request line, and
// joining while holding it could deadlock. The listening socket is closed once nobody polls it.
ConnectProxy::~ConnectProxy() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
}

std::vector<std::string> ConnectProxy::request_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void ConnectProxy::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so a change of stop_ is noticed soon even when nobody
        // connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, client] { serve(client); });
    }
}

// Handles one connection from head to close on its own thread. It owns client and, later,
// upstream, and closes them on each way out.
void ConnectProxy::serve(int client) {
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(client);
            return;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    auto head_end = head.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        ::close(client);
        return;
    }
    // One recv can bring more than the head, such as the start of a body. Those bytes are set
    // aside here and sent on once the upstream connection exists.
    std::string rest = head.substr(head_end + 4);
    // Keeps the CRLF of the last header, so each line in head ends in one and the search in the
    // loop below finds an end each time. With no headers, pos equals the size and the loop does
    // not run.
    head.resize(head_end + 2);
    std::string line = head.substr(0, head.find("\r\n"));
    {
        // Recorded before the credentials are checked, so refused requests show up in
        // request_lines as well.
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    // Header lines after the request line, minus the proxy's own.
    std::string forwarded;
    std::optional<std::string> auth;
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        std::string field = head.substr(pos, end - pos);
        pos = end + 2;
        auto colon = field.find(':');
        std::string name = field.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The credentials are meant for this proxy alone, so they are kept for the check and left
        // out of what is forwarded. Other fields starting with "proxy-" are dropped as well.
        if (name == "proxy-authorization") {
            auto value = field.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            auth = value;
        } else if (!name.starts_with("proxy-")) {
            forwarded += field + "\r\n";
        }
    }
    // A missing header leaves auth empty, which differs from a set expected_auth_ and so is
    // refused like a wrong password.
    if (expected_auth_ && auth != expected_auth_) {
        ++rejected_;
        send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(client);
        return;
    }
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    int upstream = -1;
    if (method == "CONNECT") {
        int port = loopback_port(target);
        // The connection is made before the 200 goes out, so a failure can still be answered with
        // a 502. After the 200 the client treats the stream as its tunnel, and no more proxy
        // replies may be mixed in.
        if (port > 0) upstream = connect_loopback(port);
        if (upstream < 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            ::close(client);
            return;
        }
        send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
        // Absolute form: "GET http://127.0.0.1:1234/path HTTP/1.1".
        auto scheme_end = target.find("://");
        auto path_start = target.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
        std::string authority = target.substr(scheme_end + 3, path_start - scheme_end - 3);
        int port = loopback_port(authority);
        if (port > 0) upstream = connect_loopback(port);
        if (upstream < 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            ::close(client);
            return;
        }
        // The upstream server gets just the path with its query, since the absolute form is meant
        // for proxies.
        std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
        // One request per connection keeps this forwarder simple.
        send_all(upstream, method + " " + path + " HTTP/1.1\r\n" + forwarded + "Connection: close\r\n\r\n");
    }
    if (!rest.empty()) send_all(upstream, rest);
    // Copies whatever arrives on one socket to the other, 1 - i being the opposite side. The proxy
    // does not look at the bytes, so TLS passes through unchanged. The end of either side, or a
    // failed send, ends both directions.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    bool open = true;
    while (open && !stop_) {
        if (::poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
            // Hang-ups and errors also lead to recv: it hands over data still buffered, and then
            // its 0 or -1 ends the loop.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) open = false;
        }
    }
    ::close(upstream);
    ::close(client);
}

// Binds to a free port without listening and gives it back, so that connecting to the returned
// number is refused.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Each byte depends only on its absolute position, so a call with offset 100 yields what a call
// from 0 puts at index 100 onwards. That lets sender and checker use different block sizes. The
// product wraps around, which is well defined for unsigned numbers.
void fill_pattern(char* out, size_t length, size_t offset) {
    for (size_t i = 0; i < length; ++i) {
        uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
        out[i] = static_cast<char>((x >> 29) ^ (x >> 47));
    }
}

// Hashes in one call and returns 64 lower-case hex digits, for comparison with a digest that a
// test built up piece by piece.
std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

}  // namespace orvane::net::testing
