// Loopback HTTP: download throughput and 1,000 small requests, each beside the curl command-line
// tool on the same server in the same run. The closing lines print the ratios.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "async/testing.h"
#include "loopback.h"
#include "net/http_client.h"
#include "utils/memory.h"

// Times two transfers, one 512 MiB body and 1,000 small responses, through the client and through
// spawned curl processes, against a single HTTP server in this process. Each benchmark passes its
// work to timed(), which stores the mean seconds under a name; main looks those names up
// afterwards to form the ratios, so the strings must match in both places. Server, loop and client
// are created on first use and shared by later benchmarks. The client is built and released
// through the loop.
extern char** environ;

namespace {

using orvane::async::Task;
using namespace orvane::net;

// The product is computed in unsigned int before it becomes size_t: 536,870,912 fits, but 4096u
// here would wrap to 0.
constexpr size_t DOWNLOAD_SIZE = 512u * 1024 * 1024;
constexpr int SMALL_REQUESTS = 1000;

// Mean seconds for one run of a benchmark's body. A benchmark that did not run has no entry, and a
// repeated one overwrites its earlier mean.
std::map<std::string, double> seconds_per_run;

// One MiB of pattern, built by the first download. Initialisation of a local static is thread-safe
// and the string is const, so server threads can share it.
const std::string& blob() {
    static const std::string data = [] {
        std::string d(1 << 20, '\0');
        testing::fill_pattern(d.data(), d.size(), 0);
        return d;
    }();
    return data;
}

testing::LoopbackServer& server() {
    static testing::LoopbackServer s([](httplib::Server& srv) {
        srv.Get("/blob", [](const httplib::Request&, httplib::Response& res) {
            // The body is produced piece by piece from the offset, so the 512 MiB never exist in
            // memory at once.
            res.set_content_provider(DOWNLOAD_SIZE, "application/octet-stream",
                                     [](size_t offset, size_t length, httplib::DataSink& sink) {
                                         const std::string& b = blob();
                                         size_t start = offset % b.size();
                                         // A piece stops at the end of the blob and the library
                                         // asks again for the rest: offset 1,572,864 gives start
                                         // 524,288 and at most 524,288 bytes.
                                         size_t n = std::min(length, b.size() - start);
                                         return sink.write(b.data() + start, n);
                                     });
        });
        srv.Get("/small", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"ok\":true}", "application/json");
        });
    });
    return s;
}

orvane::async::testing::TestLoop& loop() {
    static orvane::async::testing::TestLoop l(true);
    return l;
}

// Returns a reference to the static pointer itself, which lets main drop it with reset().
std::shared_ptr<CurlHTTPClient>& client() {
    static std::shared_ptr<CurlHTTPClient> c = loop().call([] { return std::make_shared<CurlHTTPClient>(); });
    return c;
}

// Returns curl's exit code, or -1 if it could not be started or did not exit normally. The
// arguments are taken by value because argv needs writable pointers that stay valid during the
// spawn.
int run_curl(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // Waiting here puts curl's start-up and exit inside the measured time.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps its own sum beside the library's timing, since main needs the figures after the benchmarks
// have finished. Runs of 0.9, 1.0 and 1.1 s store 1.0. The division relies on at least one
// iteration, which the fixed counts at registration give.
template <class F>
void timed(benchmark::State& state, const std::string& name, F&& body) {
    double total = 0;
    int runs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        body(state);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    seconds_per_run[name] = total / runs;
}

// Counts bytes and drops each chunk, so memory use does not grow with the body. The pointer and
// URL are taken by value so that they live in the coroutine frame across suspensions.
Task<size_t> download(std::shared_ptr<CurlHTTPClient> c, std::string url) {
    auto response = c->raw_request("GET", url);
    size_t total = 0;
    while (true) {
        std::string chunk = co_await response->read1();
        // An empty chunk marks the end of the body.
        if (chunk.empty()) break;
        total += chunk.size();
    }
    co_return total;
}

// Sends the requests strictly one after another, reading each body before the next request starts.
// The result equals n only if every response had status 200 and a non-empty body.
Task<int> small_requests(std::shared_ptr<CurlHTTPClient> c, std::string url, int n) {
    int ok = 0;
    Headers none;
    for (int i = 0; i < n; ++i) {
        auto response = co_await c->request("GET", url, std::nullopt, none, 20, 1);
        std::string body = co_await response.read();
        ok += response.status == 200 && !body.empty();
    }
    co_return ok;
}

void BM_DownloadOrvane(benchmark::State& state) {
    std::string url = server().base_url() + "/blob";
    timed(state, "download_orvane", [&](benchmark::State& st) {
        size_t got = loop().run(download(client(), url));
        if (got != DOWNLOAD_SIZE) st.SkipWithError("short body");
    });
    // Five downloads make 2,684,354,560 bytes, more than a signed 32-bit integer holds, so the
    // product is formed in 64 bits.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DOWNLOAD_SIZE));
}

void BM_DownloadCurlTool(benchmark::State& state) {
    std::string url = server().base_url() + "/blob";
    timed(state, "download_curl", [&](benchmark::State& st) {
        if (run_curl({"curl", "-s", "-o", "/dev/null", url}) != 0) st.SkipWithError("curl failed");
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DOWNLOAD_SIZE));
}

void BM_SmallRequestsOrvane(benchmark::State& state) {
    std::string url = server().base_url() + "/small";
    timed(state, "small_orvane", [&](benchmark::State& st) {
        if (loop().run(small_requests(client(), url, SMALL_REQUESTS)) != SMALL_REQUESTS) st.SkipWithError("failed");
    });
}

// One curl process fetching all 1,000 URLs over its kept-alive connection.
void BM_SmallRequestsCurlToolOneProcess(benchmark::State& state) {
    std::string url = server().base_url() + "/small";
    std::string config = "/tmp/orvane-bench-curl.cfg";
    {
        // The enclosing block closes the stream, which flushes the file before curl reads it.
        // Writing it stays outside the timed part.
        std::ofstream out(config);
        // curl pairs outputs with URLs in order, so each URL needs its own output line; bodies
        // without one would go to standard output.
        for (int i = 0; i < SMALL_REQUESTS; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    }
    timed(state, "small_curl_one", [&](benchmark::State& st) {
        if (run_curl({"curl", "-s", "-K", config}) != 0) st.SkipWithError("curl failed");
    });
    std::remove(config.c_str());
}

// Every request pays for a new process and a new connection, unlike the single-process case above.
void BM_SmallRequestsCurlToolSeparateRuns(benchmark::State& state) {
    std::string url = server().base_url() + "/small";
    timed(state, "small_curl_separate", [&](benchmark::State& st) {
        for (int i = 0; i < SMALL_REQUESTS; ++i)
            if (run_curl({"curl", "-s", "-o", "/dev/null", url}) != 0) {
                st.SkipWithError("curl failed");
                break;
            }
    });
}

// Real time is used because the work happens on other threads or in child processes, which this
// thread's CPU time would miss.
BENCHMARK(BM_DownloadOrvane)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DownloadCurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SmallRequestsOrvane)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SmallRequestsCurlToolOneProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SmallRequestsCurlToolSeparateRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // Comes before the benchmarks because server, loop and client are created lazily and so
    // allocate after this call.
    orvane::utils::tune_allocator();  // as the daemon runs
    // Removes the flags it knows from argv; whatever remains is rejected on the next line.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Gives 0.0 when either side did not run, as with a benchmark filter. Means of 0.30 s and 0.25
    // s give 1.20.
    auto ratio = [](const char* a, const char* b) {
        auto x = seconds_per_run.find(a), y = seconds_per_run.find(b);
        return (x == seconds_per_run.end() || y == seconds_per_run.end()) ? 0.0 : x->second / y->second;
    };
    std::printf("download time, client / curl tool: %.2fx (target <= 1.2x)\n", ratio("download_orvane", "download_curl"));
    std::printf("1,000 small requests, client / one curl process: %.2fx\n", ratio("small_orvane", "small_curl_one"));
    std::printf("1,000 small requests, client / 1,000 curl runs: %.3fx (target < 1x)\n",
                ratio("small_orvane", "small_curl_separate"));
    // Drops the static reference through the loop while the loop still exists, rather than during
    // static destruction.
    loop().call([] { client().reset(); });
    benchmark::Shutdown();
    return 0;
}
