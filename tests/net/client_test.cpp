// The coroutine client on the core loop (virtual clock) against loopback servers.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "async/sync_primitives.h"
#include "async/testing.h"
#include "loopback.h"
#include "net/errors.h"
#include "net/http_client.h"
#include "net/proxy.h"

namespace orvane::net {
namespace {

using async::Task;
using testing::LoopbackServer;
using testing::Gate;

// 50 MiB, or 52428800 bytes, enough for a download to fill the response queue and pause while
// nobody reads.
constexpr size_t BIG = 50 * 1024 * 1024;


// Shared by the test and the server's threads; the handler holds m while it picks an answer.
// served is also the index into statuses, so a test can set it to choose where the next request
// starts.
struct Script {
    std::mutex m;
    std::vector<int> statuses;  // served in order by /scripted, then 200
    int served = 0;
};

// The server answers on its own threads while the client lives on the test loop. The handlers use
// gate and script, which are declared before server so that they outlive it: members are destroyed
// in reverse order, and the server's destructor waits for its thread.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<LoopbackServer>([this](httplib::Server& s) {
            s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
                res.set_header("X-Final", "yes");
                res.set_content("hello world", "text/plain");
            });
            s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
                res.set_content_provider(BIG, "application/octet-stream",
                                         [](size_t offset, size_t length, httplib::DataSink& sink) {
                                             // One call supplies at most 256 KiB. The pattern is
                                             // computed from the absolute offset, so the pieces
                                             // join into the same bytes as one fill_pattern over
                                             // the whole length, however the server splits them.
                                             std::string buf(std::min<size_t>(length, 256 * 1024), '\0');
                                             testing::fill_pattern(buf.data(), buf.size(), offset);
                                             return sink.write(buf.data(), buf.size());
                                         });
            });
            s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
                // Blocks a server thread until the gate opens, which keeps a request unanswered
                // for as long as a test needs.
                gate.wait();
                res.set_content("late", "text/plain");
            });
            s.Get("/scripted", [this](const httplib::Request&, httplib::Response& res) {
                std::lock_guard l(script.m);
                // The number is taken under the lock, so concurrent requests get different
                // answers. With statuses {503, 500}, requests 0 and 1 fail and request 2 gets 200
                // with "answer 2".
                int i = script.served++;
                res.status = i < static_cast<int>(script.statuses.size()) ? script.statuses[i] : 200;
                res.set_content(fmt::format("answer {}", i), "text/plain");
            });
            s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
                res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
            });
        });
    }
    void TearDown() override {
        // The gate has to open first: a handler still waiting in /stall would hold up the server's
        // shutdown. The client is dropped from within the loop, where it was also created.
        gate.release();
        if (client) loop.call([this] { client.reset(); });
    }

    void make_client(ClientOptions options = {}) {
        client = loop.call([options] { return std::make_shared<CurlHTTPClient>(options); });
    }
    std::string url(const std::string& path) const { return server->base_url() + path; }
    // Reads the loop's virtual clock, so differences measure simulated waits and not the time the
    // test takes.
    double now() {
        return loop.call([] { return async::to_seconds(async::now().time_since_epoch()); });
    }

    Gate gate;
    Script script;
    std::unique_ptr<LoopbackServer> server;
    async::testing::TestLoop loop;
    std::shared_ptr<CurlHTTPClient> client;
};

// Returns a copy of the exception so that the checks can follow the call. An exception of another
// type passes through, and no exception at all becomes a logic_error, so neither case can look
// like success.
template <class E, class F>
E catch_as(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    throw std::logic_error("nothing thrown");
}

TEST_F(ClientTest, RawRequestStreamsABodyIntactToASlowReader) {
    make_client();
    EXPECT_EQ(client->body_chunk_limit(), 64u);
    auto [digest, size, status] = loop.run([this]() -> Task<std::tuple<std::string, size_t, int>> {
        auto response = client->raw_request("GET", url("/big"));
        auto [status, headers] = co_await response->headers();
        // Hashing chunk by chunk checks content and order without keeping the received body. A
        // lost, repeated or swapped chunk changes the digest.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        size_t size = 0;
        while (true) {
            std::string chunk = co_await response->read1();
            // An empty chunk is the end of the body, not a pause in it.
            if (chunk.empty()) break;
            EXPECT_LE(chunk.size(), MAX_WRITE_SIZE);
            size += chunk.size();
            EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
            // A consumer slower than the loopback: the queue fills and the transfer pauses.
            co_await async::yield_now();
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        EVP_MD_CTX_free(ctx);
        // Two lower-case digits per byte, the same form as sha256_hex, since the two strings are
        // compared.
        std::string hex;
        for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
        co_return std::tuple{hex, size, status};
    }());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(size, BIG);
    std::string expected(BIG, '\0');
    testing::fill_pattern(expected.data(), BIG, 0);
    EXPECT_EQ(digest, testing::sha256_hex(expected));
}

TEST_F(ClientTest, ConcurrentReadersShareTheLimit) {
    ClientOptions options;
    options.max_curls = 4;
    make_client(options);
    // With four transfers allowed, each response may queue 1600 chunks, against 64 under the
    // default options.
    EXPECT_EQ(client->body_chunk_limit(), 1600u);
    size_t most = 0;
    auto bodies = loop.run([this, &most]() -> Task<std::vector<std::string>> {
        std::vector<std::shared_ptr<CurlHTTPResponse>> responses;
        // All 20 requests are started before the first read, so 16 have to wait for a slot.
        // Reading the responses in order must still finish, which shows that ended transfers make
        // room for waiting ones.
        for (int i = 0; i < 20; ++i) responses.push_back(client->raw_request("GET", url("/hello")));
        std::vector<std::string> out;
        for (auto& r : responses) {
            // Sampled before each read. The maximum must come to exactly 4: less would mean that
            // the slots are not used, more that the limit is broken.
            most = std::max(most, client->running());
            EXPECT_LE(client->running(), 4u);
            out.push_back(co_await r->read());
        }
        co_return out;
    }());
    EXPECT_EQ(most, 4u);
    EXPECT_EQ(bodies, std::vector<std::string>(20, "hello world"));
}

TEST_F(ClientTest, ReadWithASizeKeepsTheRest) {
    make_client();
    auto parts = loop.run([this]() -> Task<std::vector<std::string>> {
        auto response = client->raw_request("GET", url("/hello"));
        std::vector<std::string> out;
        // "hello world" is taken as 5 bytes, then 1, then what is left. What a sized read does not
        // return stays for the next one, and a read past the end gives an empty string instead of
        // an error.
        out.push_back(co_await response->read(5));
        out.push_back(co_await response->read(1));
        out.push_back(co_await response->read());
        out.push_back(co_await response->read());
        co_return out;
    }());
    EXPECT_EQ(parts, (std::vector<std::string>{"hello", " ", "world", ""}));
}

TEST_F(ClientTest, ClosingFailsAPendingRead) {
    make_client();
    bool closed_error = loop.run([this]() -> Task<bool> {
        auto response = client->raw_request("GET", url("/stall"));
        async::Event started;
        // The response is a parameter and not a capture: parameters are copied into the
        // coroutine's frame, so the reader holds its own reference for as long as it runs.
        auto reader = [](std::shared_ptr<CurlHTTPResponse> r) -> Task<bool> {
            try {
                co_await r->read1();
            } catch (const HTTPClosedError&) {
                co_return true;
            }
            co_return false;
        };
        auto task = reader(response);
        // Gives the reader a turn to get into read1 before the close. /stall sends nothing while
        // the gate is shut, so the read can only end through the close.
        co_await async::yield_now();
        response->close();
        EXPECT_TRUE(response->closed());
        co_return co_await task;
    }());
    EXPECT_TRUE(closed_error);
}

TEST_F(ClientTest, RequestReturnsBodiesAndRaisesStatuses) {
    make_client();
    // With true, the body can be read again and gives the same text both times. The request
    // further down passes false and is read just once.
    auto ok = loop.run(client->request("POST", url("/echo"), std::string("{\"a\":1}"), {}, 20, 1, true,
                                       "application/json"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.headers.get("content-type"), "text/plain");
    EXPECT_EQ(loop.run(ok.read()), "application/json|{\"a\":1}");
    EXPECT_EQ(loop.run(ok.read()), "application/json|{\"a\":1}");

    auto live = loop.run(client->request("GET", url("/hello"), std::nullopt, {}, 20, 1, false));
    EXPECT_EQ(loop.run(live.read()), "hello world");

    // A client error is raised at once, body attached, with no retry.
    script.statuses = {404};
    // served ends at 1, which proves that the 404 led to no second request.
    auto e = catch_as<HTTPResponseError>([&] { loop.run(client->request("GET", url("/scripted"))); });
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body(), "answer 0");
    EXPECT_EQ(script.served, 1);
}

TEST_F(ClientTest, ServerErrorsAreRetriedWithGrowingPauses) {
    make_client();
    // Two failures and then 200, so the third answer, number 2, is the one returned. The pauses
    // grow by a factor of 1.5: 1.5 + 2.25 = 3.75 seconds of virtual time.
    script.statuses = {503, 500};
    double before = now();
    auto response = loop.run(client->request("GET", url("/scripted")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(loop.run(response.read()), "answer 2");
    // 1.5 then 2.25 seconds on the loop's clock.
    EXPECT_NEAR(now() - before, 3.75, 0.2);

    // served is 3, so the next request reads statuses[3], the 502; the zeros only fill the places
    // before it. With a single attempt the error is raised instead of retried.
    script.statuses = {0, 0, 0, 502};
    script.served = 3;
    auto e = catch_as<HTTPResponseError>(
        [&] { loop.run(client->request("GET", url("/scripted"), std::nullopt, {}, 20, 1)); });
    EXPECT_EQ(e.status(), 502);
}

TEST_F(ClientTest, OfflineWaitEndsAtTheFirstSuccess) {
    make_client();
    std::vector<bool> updates;
    // Subscribing happens on the loop, like the other direct work on the client. The callback
    // refers to updates, which is declared in the test and filled while the later runs proceed.
    loop.call([&] { client->subscribe_to_updates([&](bool online) { updates.push_back(online); }); });
    std::string refused = fmt::format("http://127.0.0.1:{}/", testing::closed_port());

    // max_attempts 1: the first network error, without waiting.
    auto e = catch_as<CurlError>([&] { loop.run(client->request("GET", refused, std::nullopt, {}, 20, 1)); });
    EXPECT_EQ(e.code(), CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(updates.empty());

    double before = now();
    auto [error_code, waited, retries] = loop.run([&]() -> Task<std::tuple<int, double, int>> {
        // The request makes progress before anything awaits it. Of its two attempts the first
        // fails and enters the offline wait; the second, after the gate opens, fails as well and
        // raises the error collected below.
        auto failing = client->request("GET", refused, std::nullopt, {}, 20, 2);
        // Let it fail once and start its offline wait, then succeed elsewhere.
        while (client->retry_waiter().retries() == 0) co_await async::sleep(0.01);
        int retries = client->retry_waiter().retries();
        // Taken once the wait has begun, so waited covers the rest of the pause and the last
        // attempt, not the first failure.
        double start = async::to_seconds(async::now().time_since_epoch());
        auto ok = co_await client->request("GET", url("/hello"));
        EXPECT_EQ(ok.status, 200);
        // The success opened the gate for every offline waiter.
        EXPECT_TRUE(client->retry_waiter().gate_open());
        int code = 0;
        try {
            co_await failing;
        } catch (const CurlError& err) {
            code = err.code();
        }
        co_return std::tuple{code, async::to_seconds(async::now().time_since_epoch()) - start, retries};
    }());
    EXPECT_EQ(error_code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(retries, 1);
    // At most the back-off and its jitter, however slow the loopback was under load.
    EXPECT_LT(waited, 1.8 + 2.0);
    EXPECT_LT(now() - before, 10.0);
    // One false when the wait began and one true from the successful request. The last failure of
    // the refused request adds no update, and the success has set the retry count back to 0.
    EXPECT_EQ(updates, (std::vector<bool>{false, true}));
    EXPECT_EQ(client->retry_waiter().retries(), 0);
}

// A transfer libcurl is driving is work in flight: the virtual clock waits for it rather than
// jump to a pending timer. A transfer paused because nobody reads it is not: the clock moves on.
TEST_F(ClientTest, ATransferInFlightHoldsTheVirtualClockAPausedOneDoesNot) {
    make_client();
    // The gate is opened by a real thread after 200 ms of real time. A timer on the loop would not
    // do, as its virtual clock is the very thing under test.
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.release();
    });
    auto [real_s, body] = loop.run([this]() -> Task<std::pair<double, std::string>> {
        auto response = client->raw_request("GET", url("/stall"));
        // r0 is real time while the sleep below is virtual. If the transfer holds the clock, the
        // sleep cannot end before the answer comes, about 0.2 s later; the check for 0.15 leaves
        // some margin.
        auto r0 = std::chrono::steady_clock::now();
        co_await async::sleep(1.0);
        double real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
        std::string body = co_await response->read();
        co_return std::pair{real_s, body};
    }());
    opener.join();
    // The server answers 0.2 s after the request reached it, a little after r0: a clock that
    // jumped would have ended the 1-second sleep at once.
    EXPECT_GE(real_s, 0.15);
    EXPECT_EQ(body, "late");

    size_t size = loop.run([this]() -> Task<size_t> {
        auto response = client->raw_request("GET", url("/big"));
        // An hour of virtual time passes at once because a paused transfer does not hold the
        // clock. The read then has to wake the transfer and still deliver every byte.
        co_await async::sleep(3600.0);  // the download fills its buffer and pauses meanwhile
        std::string body = co_await response->read();
        co_return body.size();
    }());
    EXPECT_EQ(size, BIG);
}

TEST_F(ClientTest, CloseEndsEverything) {
    make_client();
    auto [read_failed, start_failed] = loop.run([this]() -> Task<std::pair<bool, bool>> {
        auto response = client->raw_request("GET", url("/stall"));
        // Lets the request get under way, so that close meets a transfer in progress and not
        // merely one that was created.
        co_await async::yield_now();
        client->close();
        bool read_failed = false, start_failed = false;
        try {
            co_await response->read();
        } catch (const HTTPClosedError&) {
            read_failed = true;
        }
        try {
            // Throws from the call itself, with nothing awaited: a closed client refuses new
            // requests at the start.
            client->raw_request("GET", url("/hello"));
        } catch (const NetError&) {
            start_failed = true;
        }
        co_return std::pair{read_failed, start_failed};
    }());
    EXPECT_TRUE(read_failed);
    EXPECT_TRUE(start_failed);
}

TEST(Waiters, RandomIntervalStaysUnderTwoSeconds) {
    for (int i = 0; i < 1000; ++i) {
        double r = BaseWaiter::random_interval();
        EXPECT_GE(r, 0.0);
        EXPECT_LT(r, 2.0);
    }
}

TEST(Waiters, WaitsOnTheLoopClock) {
    async::testing::TestLoop loop;
    auto elapsed = loop.run([]() -> Task<std::vector<double>> {
        // 40 is the ceiling of the back-off, which multiplies by 1.8 each time: 1.8, 3.24, 5.832
        // and so on. The seventh value would be about 61.2 and is cut to 40.
        RateLimitWaiter limiter(40);
        std::vector<double> out;
        for (int i = 0; i < 8; ++i) {
            auto start = async::now();
            co_await limiter.wait();
            // took includes the random part, so it is only checked against a range. What goes into
            // the result is the period itself, which can be compared exactly.
            double took = async::to_seconds(async::now() - start);
            // backoff_period grows 1.8, 3.24, ... 34.012, then stays at 40; plus jitter < 2 s.
            EXPECT_GE(took, limiter.backoff_period() - 1e-6);
            EXPECT_LT(took, limiter.backoff_period() + 2.0);
            out.push_back(limiter.backoff_period());
        }
        limiter.ok();
        EXPECT_EQ(limiter.retries(), 0);
        co_return out;
    }());
    std::vector<double> expected = {1.8, 3.24, 5.832, 10.4976, 18.89568, 34.012224, 40, 40};
    // Stops the test on a length mismatch, before the loop below indexes both vectors.
    ASSERT_EQ(elapsed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(elapsed[i], expected[i], 1e-6) << i;

    // Every waiter of a retry waiter goes at once when the gate opens.
    auto waited = loop.run([]() -> Task<double> {
        RetryWaiter waiter(40);
        // With nobody waiting ok() returns false; once five waits are pending it returns true.
        EXPECT_FALSE(waiter.ok());
        auto start = async::now();
        std::vector<Task<void>> waits;
        for (int i = 0; i < 5; ++i) waits.push_back(waiter.wait());
        co_await async::sleep(0.5);
        EXPECT_EQ(waiter.retries(), 5);
        EXPECT_TRUE(waiter.ok());
        for (auto& w : waits) co_await w;
        co_return async::to_seconds(async::now() - start);
    }());
    // 0.5 s before the gate opens plus a random part of under 2 s. Without the gate the five waits
    // would sit out their back-offs.
    EXPECT_LT(waited, 2.5);
}

}  // namespace
}  // namespace orvane::net
