// Transfers on the reactor-driven multi handle against loopback servers: no loop of ours, just an
// io_context run by the test, so these exercise libcurl, the socket/timer callbacks and the
// chunk queue directly.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "loopback.h"
#include "net/curl_multi.h"
#include "net/errors.h"
#include "net/proxy.h"
#include "net/transfer.h"

namespace orvane::net {
namespace {

using testing::ConnectProxy;
using testing::LoopbackServer;
using testing::Gate;

// 50 MiB is 52,428,800 bytes. The /big route serves this many and the slow-reader test checks
// count and digest against it; it must stay large enough to fill the chunk queue, or that test
// sees no pause.
constexpr size_t TRANSFER_SIZE = 50 * 1024 * 1024;

// Digest over data that arrives in pieces, so a 50 MiB body need not be kept in memory to be
// checked. The object owns its OpenSSL context from construction to destruction.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
    // Finalises the context, so call it once, after the last update(). Each byte becomes two
    // digits with a leading zero kept (0x0a gives "0a"), which makes 64 characters for SHA-256.
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        std::string out;
        for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Builds the expected digest block by block. The running offset goes to fill_pattern, so the
// pattern carries on across blocks and matches what the server makes in blocks of another size.
std::string pattern_sha(size_t size) {
    Sha256 sha;
    std::string buf(1 << 20, '\0');
    for (size_t off = 0; off < size; off += buf.size()) {
        // The last block may be short: for a size of 1 MiB + 5, the second pass hashes 5 bytes,
        // not the stale rest of the buffer.
        size_t n = std::min(buf.size(), size - off);
        testing::fill_pattern(buf.data(), n, off);
        sha.update(std::string_view(buf.data(), n));
    }
    return sha.hex();
}


// The /stall handler keeps a reference to the gate, so the gate has to outlive the server these
// routes are installed on.
void routes(httplib::Server& s, Gate& gate) {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Final", "yes");
        res.set_content("hello", "text/plain");
    });
    // Counts down to 0: /redirect/3 answers with three redirects, then "arrived". X-Hop is set on
    // the redirects too, so a test can tell whether headers of an earlier hop leaked into the
    // final response.
    s.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        int n = std::stoi(req.matches[1]);
        res.set_header("X-Hop", std::to_string(n));
        if (n == 0) res.set_content("arrived", "text/plain");
        else res.set_redirect("/redirect/" + std::to_string(n - 1));
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        // httplib calls the provider again with the next offset until the full length is sent. At
        // 256 KiB a call, 50 MiB takes 200 calls.
        res.set_content_provider(TRANSFER_SIZE, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::string buf(std::min<size_t>(length, 256 * 1024), '\0');
                                     testing::fill_pattern(buf.data(), buf.size(), offset);
                                     return sink.write(buf.data(), buf.size());
                                 });
    });
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        // The response announces 1,000,000 bytes, but the first call writes 400,000 and the
        // second, at offset 400,000, gives up. The client sees a body that ends 600,000 bytes
        // short.
        res.set_content_provider(1000000, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // drops the connection
                                     std::string half(400000, 'x');
                                     return sink.write(half.data(), half.size());
                                 });
    });
    s.Get("/stall", [&gate](const httplib::Request&, httplib::Response& res) {
        // Nothing is sent, not even a status line, until the gate opens, so a client with a short
        // stall limit gives up first.
        gate.wait();
        res.set_content("late", "text/plain");
    });
    s.Get("/odd", [](const httplib::Request&, httplib::Response& res) {
        // httplib has no reason phrase for 299 and falls back to "Internal Server Error";
        // NetworkFailures expects that exact status line.
        res.status = 299;
        res.set_content("odd", "text/plain");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Method", req.method);
        res.set_header("X-Expect", req.has_header("Expect") ? req.get_header_value("Expect") : "<none>");
        res.set_header("X-Type", req.get_header_value("Content-Type"));
        res.set_content(fmt::format("{}:{}", req.body.size(), testing::sha256_hex(req.body)), "text/plain");
    };
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
    s.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
        // 307 keeps the method and the body, so the client has to send the upload a second time,
        // to /echo.
        res.set_redirect("/echo", 307);
    });
}

// Runs transfers on the test's own thread: io turns only inside run_until(), so a test can look at
// a Transfer between turns without locking. The server answers from its own threads.
class TransferTest : public ::testing::Test {
protected:
    void SetUp() override { server = std::make_unique<LoopbackServer>([this](httplib::Server& s) { routes(s, gate); }); }
    // The order matters. The gate opens first so that a handler blocked in /stall can return and
    // the server can stop; the transfers go while the multi handle they were added to still
    // exists.
    void TearDown() override {
        gate.release();
        transfers.clear();
        multi.reset();
        server.reset();
    }

    std::string url(const std::string& path) const { return server->base_url() + path; }

    // The returned reference stays valid when more transfers are started, because the vector holds
    // pointers and growing it does not move the Transfer objects. They live until TearDown().
    Transfer& start(const std::string& method, const std::string& u, Content content = Content::empty(),
                    double timeout = 20, Headers headers = {}) {
        // Made on the first start, so a test can still set limit beforehand; a change after that
        // has no effect.
        if (!multi) multi = std::make_unique<CurlMulti>(io, limit, false);
        transfers.push_back(std::make_unique<Transfer>(method, u, headers, std::move(content), timeout, settings));
        multi->add(transfers.back().get());
        return *transfers.back();
    }

    // Tests the predicate, then runs at most one handler, and repeats. Predicates may therefore do
    // work of their own, such as popping chunks, once per turn. On a timeout ASSERT_LT returns
    // from this function only, and the caller carries on with what it has.
    template <class Pred>
    void run_until(Pred pred) {
        // Longer than the default transfer timeout and the gate's limit, both 20 s, so those end a
        // hung test first and with a more telling error.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!pred()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "gave up waiting";
            // The 100 ms cap brings control back to the deadline check even when no event arrives.
            io.run_one_for(std::chrono::milliseconds(100));
        }
    }

    // Pops inside the predicate rather than after the transfer ends, since a long body fills the
    // queue and pauses the transfer until someone reads. A failed transfer drains as well, so
    // check error() where failure matters.
    std::string body(Transfer& t) {
        std::string out;
        run_until([&] {
            while (auto c = t.pop_chunk()) out += *c;
            return t.body_drained();
        });
        return out;
    }

    // Waits without reading the body, so it suits transfers that fail before their queue fills up.
    std::exception_ptr failure(Transfer& t) {
        run_until([&] { return t.finished(); });
        return t.error();
    }

    // Declared before the server, and so destroyed after it, because the /stall handler refers to
    // it.
    Gate gate;
    std::unique_ptr<LoopbackServer> server;
    boost::asio::io_context io;
    // Without it the context stops whenever nothing is pending, and later runs do nothing.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    size_t limit = 100;
    // Passed to each Transfer by start(), so a test can change the proxy or CA between two
    // transfers.
    TransferSettings settings;
    std::unique_ptr<CurlMulti> multi;
    std::vector<std::unique_ptr<Transfer>> transfers;
};

// Rethrows the stored exception to find its type and returns a copy, so the test can go on to
// check code(), line() or cause(). Classes derived from E are accepted too.
template <class E>
E expect_error(std::exception_ptr e) {
    EXPECT_TRUE(e);
    try {
        std::rethrow_exception(e);
    } catch (const E& err) {
        return err;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected " << other.what();
    }
    // Reached after a wrong exception type was recorded above. There is no E to return, so
    // throwing ends the test here.
    throw std::logic_error("unreachable");
}

TEST_F(TransferTest, GetReportsTheFinalResponseBehindRedirects) {
    Transfer& hello = start("GET", url("/hello"));
    EXPECT_EQ(body(hello), "hello");
    ASSERT_TRUE(hello.head());
    EXPECT_EQ(hello.head()->status, 200);
    EXPECT_EQ(hello.head()->headers.get("x-final"), "yes");

    Transfer& hops = start("GET", url("/redirect/3"));
    EXPECT_EQ(body(hops), "arrived");
    EXPECT_EQ(hops.head()->status, 200);
    // Four responses carried X-Hop (3, 2, 1, 0); a single "0" shows that the head is rebuilt for
    // each response and not accumulated.
    EXPECT_EQ(hops.head()->headers.get_all("X-Hop"), std::vector<std::string>{"0"});

    Transfer& head = start("HEAD", url("/hello"));
    EXPECT_EQ(body(head), "");
    // A HEAD response announces 5 bytes that never come, so the transfer must finish without
    // waiting for them.
    EXPECT_EQ(head.head()->headers.get("Content-Length"), "5");
}

// Pins both sides of the limit: 11 redirects fail, 10 still succeed.
TEST_F(TransferTest, RedirectChainPastTheLimitFails) {
    Transfer& t = start("GET", url("/redirect/11"));
    expect_error<RedirectLimitError>(failure(t));
    Transfer& ok = start("GET", url("/redirect/10"));
    EXPECT_EQ(body(ok), "arrived");
}

TEST_F(TransferTest, SlowReaderPausesTheTransferAndLosesNothing) {
    Transfer& t = start("GET", url("/big"));
    // The figures 64 and 32 below follow from this limit and must change with it.
    ASSERT_EQ(t.chunk_limit(), 64u);
    Sha256 sha;
    size_t total = 0, max_queued = 0, pauses = 0;
    bool was_paused = false;
    run_until([&] {
        max_queued = std::max(max_queued, t.queued_chunks());
        if (t.paused() && !was_paused) {
            ++pauses;
            // Paused with a full queue; it must stay paused until fewer than half remain.
            EXPECT_EQ(t.queued_chunks(), 64u);
            // Nothing runs io in this inner loop, so the queue can only shrink. It takes 33 pops,
            // from 64 down to 31, until the transfer resumes.
            while (t.paused()) {
                size_t before = t.queued_chunks();
                auto c = t.pop_chunk();
                sha.update(*c);
                total += c->size();
                if (!t.paused()) {
                    // before is the count ahead of the pop: going from 32 to 31 is the first time
                    // fewer than half remain.
                    EXPECT_EQ(before, 32u);
                }
            }
            EXPECT_FALSE(t.paused());
        }
        was_paused = t.paused();
        // The reader takes one chunk per turn of the loop: slower than the loopback.
        if (auto c = t.pop_chunk()) {
            sha.update(*c);
            total += c->size();
        }
        return t.body_drained();
    });
    EXPECT_FALSE(t.error());
    EXPECT_EQ(total, TRANSFER_SIZE);
    EXPECT_LE(max_queued, 64u);
    // Without at least one pause the checks above would have passed without being run.
    EXPECT_GT(pauses, 0u);
    // The digest catches chunks that were swapped or repeated, which a correct total could hide.
    EXPECT_EQ(sha.hex(), pattern_sha(TRANSFER_SIZE));
}

TEST_F(TransferTest, ConcurrentTransfersShareTheLimit) {
    // Must come before the first start(), which hands the limit to the multi handle.
    limit = 3;
    std::vector<Transfer*> started;
    for (int i = 0; i < 12; ++i) started.push_back(&start("GET", url("/redirect/2")));
    size_t most = 0;
    run_until([&] {
        most = std::max(most, multi->running());
        EXPECT_LE(multi->running(), 3u);
        bool all = true;
        for (auto* t : started) {
            // The text is not needed, but body_drained() stays false while chunks are queued.
            while (t->pop_chunk()) {
            }
            all = all && t->body_drained();
        }
        return all;
    });
    // Reaching 3 shows that transfers do run side by side; an upper bound alone would also hold if
    // they ran one by one.
    EXPECT_EQ(most, 3u);
    for (auto* t : started) {
        EXPECT_FALSE(t->error());
        EXPECT_EQ(t->head()->status, 200);
    }
}

TEST_F(TransferTest, UploadsPullTheirBodyLazily) {
    // 3,145,745 bytes, on purpose no multiple of the 100,000-byte pieces: 31 full pieces and a
    // last one of 45,745.
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    testing::fill_pattern(payload.data(), payload.size(), 7);
    int produced = 0;
    size_t offset = 0;
    // The reader captures locals by reference, so they must live until the transfer has ended.
    // nullopt marks the end of the body.
    Content content = Content::from_reader(static_cast<int64_t>(payload.size()), [&]() -> std::optional<std::string> {
        if (offset >= payload.size()) return std::nullopt;
        ++produced;
        size_t n = std::min<size_t>(100000, payload.size() - offset);
        offset += n;
        return payload.substr(offset - n, n);
    }, "application/x-test");
    Transfer& t = start("PUT", url("/echo"), std::move(content));
    EXPECT_EQ(produced, 0);  // nothing read before libcurl asks
    EXPECT_EQ(body(t), fmt::format("{}:{}", payload.size(), testing::sha256_hex(payload)));
    EXPECT_EQ(t.head()->headers.get("X-Method"), "PUT");
    EXPECT_EQ(t.head()->headers.get("X-Type"), "application/x-test");
    // No "Expect: 100-continue", so no upload waits for a 100 that may never come.
    EXPECT_EQ(t.head()->headers.get("X-Expect"), "<none>");
    // 31 full pieces plus the short one. The closing nullopt returns before the counter, so it is
    // not included.
    EXPECT_EQ(produced, 32);

    for (const char* method : {"POST", "PATCH", "DELETE"}) {
        Transfer& m = start(method, url("/echo"), std::string(method) == "DELETE" ? Content::empty() : Content::from_bytes("abc"));
        EXPECT_EQ(body(m), std::string(method) == "DELETE" ? fmt::format("0:{}", testing::sha256_hex(""))
                                                           : fmt::format("3:{}", testing::sha256_hex("abc")));
        EXPECT_EQ(m.head()->headers.get("X-Method"), method);
    }
}

TEST_F(TransferTest, ProducerErrorBecomesTheCause) {
    int calls = 0;
    Content content = Content::from_reader(1000000, [&]() -> std::optional<std::string> {
        // Two pieces, 2,000 of the announced 1,000,000 bytes, are handed over before the throw. An
        // exception cannot cross libcurl's C frames, so the transfer has to keep it and report it
        // as the cause.
        if (++calls == 3) throw std::runtime_error("disk gone");
        return std::string(1000, 'a');
    });
    Transfer& t = start("POST", url("/echo"), std::move(content));
    auto err = expect_error<CallbackError>(failure(t));
    ASSERT_TRUE(err.cause());
    try {
        std::rethrow_exception(err.cause());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk gone");
    }
}

TEST_F(TransferTest, RedirectedUploadRewindsOrFailsCleanly) {
    std::string payload(200000, 'r');
    // Content held as bytes can be read again from the start, so the second request carries the
    // full body.
    Transfer& rewound = start("POST", url("/moved"), Content::from_bytes(payload));
    EXPECT_EQ(body(rewound), fmt::format("{}:{}", payload.size(), testing::sha256_hex(payload)));

    size_t offset = 0;
    Content once = Content::from_reader(static_cast<int64_t>(payload.size()), [&]() -> std::optional<std::string> {
        if (offset >= payload.size()) return std::nullopt;
        offset += 50000;
        return payload.substr(offset - 50000, 50000);
    });
    Transfer& failed = start("POST", url("/moved"), std::move(once));
    auto err = expect_error<CurlError>(failure(failed));
    // The reader has already given out pieces and has no way back, so libcurl cannot repeat the
    // body for /echo and fails with its rewind error.
    EXPECT_EQ(err.code(), CURLE_SEND_FAIL_REWIND);
}

TEST_F(TransferTest, NetworkFailures) {
    Transfer& refused = start("GET", fmt::format("http://127.0.0.1:{}/", testing::closed_port()));
    EXPECT_EQ(expect_error<CurlError>(failure(refused)).code(), CURLE_COULDNT_CONNECT);

    Transfer& cut = start("GET", url("/cut"));
    std::string got;
    // Reads the body before looking at the error: the bytes received ahead of the break are still
    // handed out.
    run_until([&] {
        while (auto c = cut.pop_chunk()) got += *c;
        return cut.body_drained();
    });
    EXPECT_EQ(expect_error<CurlError>(cut.error()).code(), CURLE_PARTIAL_FILE);
    EXPECT_LT(got.size(), 1000000u);

    Transfer& odd = start("GET", url("/odd"));
    EXPECT_EQ(expect_error<BadStatusLineError>(failure(odd)).line(), "HTTP/1.1 299 Internal Server Error");
    EXPECT_FALSE(odd.head());

    // Bad URLs are refused inside start() itself, so there is no transfer to wait for.
    EXPECT_THROW(start("GET", "file:///etc/passwd"), InvalidURIError);
    EXPECT_THROW(start("GET", "no-scheme/path"), InvalidURIError);
}

TEST_F(TransferTest, StallLongerThanTheTimeOutFails) {
    // The last argument is a one-second timeout. The gate stays shut until TearDown(), so the
    // server cannot answer in time.
    Transfer& t = start("GET", url("/stall"), Content::empty(), 1);
    auto began = std::chrono::steady_clock::now();
    expect_error<TimedOutError>(failure(t));
    // The stall limit is whole seconds, at least one.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
}

TEST_F(TransferTest, ProxySourceDecidesPerRequest) {
    ConnectProxy proxy({{"user", "p@ss:word"}});
    // The password holds "@" and ":", which separate the parts of a URL, so it only works if
    // credentials are not pasted raw into one.
    auto info = ProxyInfo::build("HTTP", "127.0.0.1", proxy.port(), "user", conceal("p@ss:word"));
    settings.proxy_source = std::make_shared<FixedProxySource>(info);
    Transfer& via = start("GET", url("/hello"));
    EXPECT_EQ(body(via), "hello");
    // A single line shows that the credentials went with the first request, without a 407 round
    // first. Plain HTTP reaches the proxy with the absolute URL.
    EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{fmt::format("GET {} HTTP/1.1", url("/hello"))});

    auto wrong = ProxyInfo::build("HTTP", "127.0.0.1", proxy.port(), "user", conceal("nope"));
    settings.proxy_source = std::make_shared<FixedProxySource>(wrong);
    Transfer& denied = start("GET", url("/hello"));
    EXPECT_EQ(body(denied), "");
    // A 407 on plain HTTP is an ordinary response with a head, not an error.
    EXPECT_EQ(denied.head()->status, 407);
    EXPECT_EQ(proxy.rejected(), 1);

    // A source that says "no proxy" beats the environment.
    ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", testing::closed_port()).c_str(), 1);
    // http_proxy now points to a closed port, so the request would fail to connect if libcurl took
    // the environment into account.
    settings.proxy_source = std::make_shared<FixedProxySource>(nullptr);
    Transfer& direct = start("GET", url("/hello"));
    EXPECT_EQ(body(direct), "hello");
    ::unsetenv("http_proxy");
    EXPECT_EQ(proxy.request_lines().size(), 2u);
}

class TlsTransferTest : public TransferTest {
protected:
    // Replaces the base SetUp() instead of extending it, so just the TLS server is started; the
    // base TearDown() still applies.
    void SetUp() override {
        server = std::make_unique<LoopbackServer>([this](httplib::Server& s) { routes(s, gate); }, true);
    }
};

TEST_F(TlsTransferTest, RightAndWrongCA) {
    settings.ca_bundle = server->pki().ca_cert.string();
    Transfer& ok = start("GET", url("/hello"));
    EXPECT_EQ(body(ok), "hello");

    settings.ca_bundle = server->pki().other_ca.string();
    Transfer& bad = start("GET", url("/hello"));
    EXPECT_EQ(expect_error<CurlError>(failure(bad)).code(), CURLE_PEER_FAILED_VERIFICATION);

    // The name must match too: the certificate is for localhost and 127.0.0.1 only.
    settings.ca_bundle = server->pki().ca_cert.string();
    Transfer& other_name = start("GET", fmt::format("https://127.0.0.2:{}/hello", server->port()));
    EXPECT_TRUE(failure(other_name));
}

TEST_F(TlsTransferTest, TunnelsThroughAConnectProxy) {
    ConnectProxy proxy;
    settings.ca_bundle = server->pki().ca_cert.string();
    settings.proxy_source = std::make_shared<FixedProxySource>(
        ProxyInfo::build("HTTP", "127.0.0.1", proxy.port(), "", conceal("")));
    Transfer& t = start("GET", url("/redirect/1"));
    EXPECT_EQ(body(t), "arrived");
    // The tunnel's "200 Connection established" and the redirect are not the response.
    EXPECT_EQ(t.head()->status, 200);
    EXPECT_EQ(t.head()->headers.get("X-Hop"), "0");
    auto lines = proxy.request_lines();
    ASSERT_FALSE(lines.empty());
    // CONNECT names the host and port, not the path. Looking at the first line alone keeps the
    // test independent of whether the redirect reuses the tunnel.
    EXPECT_EQ(lines.front(), fmt::format("CONNECT localhost:{} HTTP/1.1", server->port()));
}

}  // namespace
}  // namespace orvane::net
