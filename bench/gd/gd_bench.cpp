// Large Drive transfers through GDClient against the Drive fake over loopback: a generated 1 GiB
// file downloaded and uploaded, each beside the curl command-line tool moving the same bytes from
// the same server in the same run, plus the peak memory each transfer added (the same for a small
// and a large file when bodies stream).
//
// The fake runs in a child process forked before anything starts threads: it holds an uploaded
// body in memory (its sessions gather the bytes in a string), which must not count as ours. Its
// downloads come from a generated blob, so it never holds the 1 GiB it serves. An upload's time
// includes what the fake does with the finished body (copies, SHA-256 and MD5 of it), on both
// sides alike; the download side makes the fake generate bytes, which on a busy two-core machine
// competes with the client for CPU far more than with curl.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "async/testing.h"
#include "fake_child.h"
#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_provider.h"
#include "gd/gd_client.h"
#include "net/http_client.h"
#include "sync/cloud/hashes/hashes.h"
#include "sync/cloud/oauth2_key.h"
#include "utils/memory.h"

// run_curl passes this on, so curl inherits the environment of the benchmark.
extern char** environ;

namespace {

namespace fc = orvane::fakecloud;
namespace cloud = orvane::cloud;
using orvane::async::Task;
using orvane::gd::GDClient;
using Json = fc::Json;

constexpr std::uint64_t SMALL_SIZE = 64ull << 20;
constexpr std::uint64_t LARGE_SIZE = 1ull << 30;
constexpr std::uint64_t SEED = 7;
// Used both to generate the local files and to read them for upload. It must stay a multiple of 8,
// because local_file fills its block in 8-byte words.
constexpr std::size_t READ_CHUNK = 1 << 20;

// ---- the fake, in its own process ----

using Fake = orvane::bench::FakeChild;

// Seeds two files generated from a size and a seed. What the fake returns for each is stored under
// "small" or "large", the same words label() gives, so a benchmark finds its file id by its
// argument.
Fake start_fake() {
    return orvane::bench::start_fake_child([](fc::FakeCloud& cloud, const std::string& id, Json& info) {
        for (auto [name, size] : {std::pair{"small", SMALL_SIZE}, std::pair{"large", LARGE_SIZE}}) {
            Json f = cloud.apply(id, {{"op", "write"},
                                      {"path", std::string("bench/") + name + ".bin"},
                                      {"size", size},
                                      {"seed", SEED}});
            info[name] = f;
        }
    });
}

// Holds no child until main assigns the result of start_fake. The other functions read their
// addresses, ids and tokens from here, so they may run only after that.
Fake& fake() {
    static Fake f;
    return f;
}

// ---- memory ----

long status_kib(const char* field) {
    // For a line such as "VmRSS:     5120 kB" the text after the field name is parsed: stol skips
    // the blanks and stops at the unit, giving 5120. A field that is absent gives -1.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Resets the peak RSS to the current RSS and returns the latter.
long reset_peak() {
    // The temporary stream is destroyed at the end of this statement, so the write has reached the
    // kernel before the current size is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kib("VmRSS:");
}

// ---- the client ----

orvane::async::testing::TestLoop& loop() {
    // Created on first use, which is in make_client and so after the fork.
    static orvane::async::testing::TestLoop l(true);
    return l;
}

std::shared_ptr<GDClient>& client() {
    static std::shared_ptr<GDClient> c;
    return c;
}

std::shared_ptr<cloud::OAuth2Registry>& registry() {
    static std::shared_ptr<cloud::OAuth2Registry> r;
    return r;
}

// Logs the client in with the tokens the child reported, without a login flow of its own. The
// refresh token and client secret are stored in the account's extras, and the registry supplies
// the shared "gd" entry the client is built with. Needs fake() to be set.
void make_client() {
    const Json& info = fake().info;
    auto settings = cloud::EndpointSettings::from_json_text(info["endpoints"].dump(), "fakecloud");
    registry() = std::make_shared<cloud::OAuth2Registry>(settings);
    cloud::Account account;
    account.cloud = "gd";
    account.id = info["account_id"];
    account.email = "ann@example.com";
    cloud::OAuth2ApiKey key{fc::gd::CLIENT_ID, orvane::conceal(fc::gd::CLIENT_SECRET),
                            orvane::conceal(info["refresh"].get<std::string>()), std::nullopt, std::nullopt};
    key.to_extras(account.extras);
    auto addresses = orvane::gd::GDAddresses::from_endpoints(settings.gd);
    // The client is created and started inside loop().call, and main stops and releases it the
    // same way.
    client() = loop().call([&] {
        auto http = std::make_shared<orvane::net::CurlHTTPClient>();
        auto c = std::make_shared<GDClient>(http, http, account, registry()->shared_for_cloud("gd"), addresses);
        c->start();
        return c;
    });
}

// Generated files on disk, the upload source of both the client and curl.
struct LocalFile {
    std::filesystem::path path;
    std::string md5;
};

// The directory is made on the first call and reused after that. It collects the upload sources,
// the curl configs and the curl status file, and main removes them together.
std::filesystem::path& temp_dir() {
    static std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-gd-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

// Generates a file once for each size and remembers it, so the client and curl upload the same
// bytes. The MD5 is computed while writing, which avoids reading the file back.
LocalFile local_file(std::uint64_t size) {
    static std::map<std::uint64_t, LocalFile> made;
    if (auto it = made.find(size); it != made.end()) return it->second;
    LocalFile f{temp_dir() / ("up-" + std::to_string(size) + ".bin"), {}};
    std::ofstream out(f.path, std::ios::binary);
    orvane::sync::hashes::EvpHasher md5(orvane::sync::hashes::EvpHasher::Algorithm::MD5);
    std::string block(READ_CHUNK, '\0');
    // This kind of generator stays at zero once it is zero, so the starting value must not be
    // zero. Mixing in the size gives the two files different contents.
    std::uint64_t x = 0x9e3779b97f4a7c15ull ^ size;
    for (std::uint64_t done = 0; done < size; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        // The last block is cut to what remains: a size of 1.5 MiB would write 1 MiB and then 512
        // KiB. Only the bytes written are hashed.
        size_t n = static_cast<size_t>(std::min<std::uint64_t>(block.size(), size - done));
        out.write(block.data(), static_cast<std::streamsize>(n));
        md5.update(std::string_view(block.data(), n));
    }
    f.md5 = md5.hex_digest();
    return made[size] = f;
}

// Reads a local file in 1 MiB chunks as it is sent (what the engine's file reader does).
class FileReader : public cloud::ChunkedReader {
public:
    FileReader(std::filesystem::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    // Each call opens its own descriptor and reads from start to the end of the file; the second
    // argument is not used. The cursor copies what it needs, so it does not refer back to the
    // reader.
    std::unique_ptr<cloud::ChunkCursor> read_chunks(std::uint64_t start, std::optional<std::uint64_t>) override {
        struct Cursor : cloud::ChunkCursor {
            int fd = -1;
            std::uint64_t pos = 0, end = 0;
            // Closes the descriptor even when an upload is dropped halfway. The -1 covers a cursor
            // whose open failed.
            ~Cursor() override {
                if (fd >= 0) ::close(fd);
            }
            std::optional<std::string> next() override {
                if (pos >= end) return std::nullopt;
                std::string chunk(static_cast<size_t>(std::min<std::uint64_t>(READ_CHUNK, end - pos)), '\0');
                // pread takes its offset from pos, so the descriptor's own file position plays no
                // part.
                ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(pos));
                // Reading zero bytes before end means the file is shorter than the size announced
                // for the upload, so it is an error here and not a normal end.
                if (n <= 0) throw cloud::ReadError("cannot read the upload source");
                // A short read is passed on as a smaller chunk. pos moves by the bytes really
                // read, so the next call continues without a gap.
                chunk.resize(static_cast<size_t>(n));
                pos += static_cast<std::uint64_t>(n);
                return chunk;
            }
        };
        auto c = std::make_unique<Cursor>();
        c->fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (c->fd < 0) throw cloud::ReadError("cannot open the upload source");
        c->pos = start;
        c->end = size_;
        return c;
    }

private:
    std::filesystem::path path_;
    std::uint64_t size_;
};

// ---- the transfers ----

Task<std::uint64_t> client_download(std::shared_ptr<GDClient> c, std::string id) {
    orvane::gd::Download d = co_await c->download(id);
    std::uint64_t total = 0;
    while (true) {
        // An empty chunk marks the end of the body. Each chunk is counted and then dropped, so the
        // body is not gathered here and the measured memory growth is that of the transfer.
        std::string chunk = co_await d.body->read1();
        if (chunk.empty()) break;
        total += chunk.size();
    }
    d.body->close();
    co_return total;
}

// Opens an upload session, sends the file from offset 0 and returns the MD5 the server reports for
// it. The uploaded file is deleted before returning, so repeated runs do not pile up copies under
// the root folder. All three steps fall within the caller's timing.
Task<std::string> client_upload(std::shared_ptr<GDClient> c, LocalFile f, std::uint64_t size) {
    orvane::ConcealedStr session =
        co_await c->init_insert_file("root", "up.bin", 1600000000, static_cast<std::int64_t>(size),
                                     "application/octet-stream");
    orvane::gd::FileRes done = co_await c->upload(session, std::make_shared<FileReader>(f.path, size), 0);
    std::string md5 = done.value(orvane::gd::FileRes::md5Checksum);
    co_await c->delete_file(done.value(orvane::gd::FileRes::id));
    co_return md5;
}

// Gives curl an upload session opened the same way as the client's own, so both send their bytes
// to the same kind of address.
Task<orvane::ConcealedStr> open_session(std::shared_ptr<GDClient> c, std::uint64_t size) {
    orvane::ConcealedStr session =
        co_await c->init_insert_file("root", "up-curl.bin", 1600000000, static_cast<std::int64_t>(size),
                                     "application/octet-stream");
    co_return session;
}

// curl reads the bearer token from a config file, not from its command line.
std::string curl_config(const std::string& url, const std::vector<std::string>& extra) {
    // Numbers the files, so each call writes a new config and leaves earlier ones alone.
    static int n = 0;
    std::string path = (temp_dir() / ("curl-" + std::to_string(n++) + ".cfg")).string();
    // The file contains a bearer token, so only its owner may read it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string text = "header = \"Authorization: Bearer " + fake().info["access"].get<std::string>() + "\"\n";
    text += "url = \"" + url + "\"\n";
    // Each extra line is one option in curl's config syntax, such as request = "PUT".
    for (const auto& line : extra) text += line + "\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write the curl config");
    ::close(fd);
    return path;
}

// Runs curl, its body output discarded; returns the HTTP status, or -1.
int run_curl(const std::string& config) {
    std::string out = (temp_dir() / "curl-status").string();
    // The body goes to /dev/null, so standard output carries just the status code asked for with
    // -w.
    std::vector<std::string> args{"curl", "-s", "-K", config, "-o", "/dev/null", "-w", "%{http_code}"};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until curl has been
    // spawned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output is sent to the status file. Truncating it keeps a code from an
    // earlier run from being read as this one's.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A non-zero exit means the transfer itself failed. An HTTP error such as 404 still exits with
    // 0, as -f is not given, so callers also compare the returned code with 200.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    std::ifstream in(out);
    int code = -1;
    in >> code;
    return code;
}

std::string download_url(const std::string& id) {
    return fake().info["endpoints"]["gd"]["api_url"].get<std::string>() + "/files/" + id +
           "?alt=media&supportsAllDrives=true";
}

// ---- the benchmarks ----

std::map<std::string, double> seconds_per_run;
// The keys of both maps are built as direction, tool and size, for example
// "download_client_small". main rebuilds the same strings to look them up, so the two must change
// together.
std::map<std::string, long> peak_growth_kib;

// Runs body once per iteration and records its mean time and its largest memory growth under name.
// The clock here starts after the peak has been reset, so that bookkeeping stays out of the
// recorded seconds.
template <class F>
void timed(benchmark::State& state, const std::string& name, std::uint64_t size, F&& body) {
    double total = 0;
    int runs = 0;
    long peak = 0;
    for (auto _ : state) {
        long base = reset_peak();
        auto start = std::chrono::steady_clock::now();
        body(state);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Growth is the peak during this run minus the size just before it: 28672 KiB over a base
        // of 20480 KiB is 8192 KiB, reported as 8 MiB. The largest of the runs is kept.
        peak = std::max(peak, status_kib("VmHWM:") - base);
        ++runs;
    }
    seconds_per_run[name] = total / runs;
    peak_growth_kib[name] = peak;
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak) / 1024;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The benchmark argument selects the file: 0 is the small one, any other value the large one.
std::uint64_t size_of(const benchmark::State& state) { return state.range(0) ? LARGE_SIZE : SMALL_SIZE; }
const char* label(const benchmark::State& state) { return state.range(0) ? "large" : "small"; }

void BM_DownloadGDClient(benchmark::State& state) {
    std::uint64_t size = size_of(state);
    std::string id = fake().info[label(state)]["id"];
    timed(state, std::string("download_client_") + label(state), size, [&](benchmark::State& st) {
        // Comparing the byte count makes a truncated download fail instead of looking fast.
        if (loop().run(client_download(client(), id)) != size) st.SkipWithError("short body");
    });
}

// The config is written once, before the timing, and reused by each run. The memory counter covers
// this process and not the spawned curl, so main prints memory growth for the client alone.
void BM_DownloadCurlTool(benchmark::State& state) {
    std::uint64_t size = size_of(state);
    std::string config = curl_config(download_url(fake().info[label(state)]["id"]), {});
    timed(state, std::string("download_curl_") + label(state), size, [&](benchmark::State& st) {
        if (run_curl(config) != 200) st.SkipWithError("curl failed");
    });
}

void BM_UploadGDClient(benchmark::State& state) {
    std::uint64_t size = size_of(state);
    // Made before the timed part, so generating and hashing the file is not measured.
    LocalFile f = local_file(size);
    timed(state, std::string("upload_client_") + label(state), size, [&](benchmark::State& st) {
        // The server computed its MD5 from what it received, so a match shows that the whole file
        // arrived intact.
        if (loop().run(client_upload(client(), f, size)) != f.md5) st.SkipWithError("wrong md5 in the cloud");
    });
}

// The session is opened outside the timed part (the client's time includes opening its own: one
// small request).
void BM_UploadCurlTool(benchmark::State& state) {
    std::uint64_t size = size_of(state);
    LocalFile f = local_file(size);
    double total = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        orvane::ConcealedStr session = loop().run(open_session(client(), size));
        // The upload-file option makes curl send the file as the request body. The empty Expect
        // header stops curl from asking for a 100 Continue reply and waiting for it before
        // sending.
        std::string config = curl_config(session.value(), {"upload-file = \"" + f.path.string() + "\"",
                                                            "request = \"PUT\"", "header = \"Expect:\""});
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        if (run_curl(config) != 200) state.SkipWithError("curl failed");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    // Uses the sum measured around run_curl, so the figure compared with the client's leaves out
    // opening the session and writing the config.
    seconds_per_run[std::string("upload_curl_") + label(state)] = total / runs;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Real time is used because the work happens on the loop thread or in other processes. The fixed
// iteration counts limit how often 1 GiB is moved.
BENCHMARK(BM_DownloadGDClient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadCurlTool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UploadGDClient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_UploadCurlTool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: the child runs the fake.
    fake() = start_fake();
    // The client runs with the allocator settings of the daemon; the fake keeps its own.
    orvane::utils::tune_allocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    make_client();
    benchmark::RunSpecifiedBenchmarks();
    // Both transfers move the same bytes, so throughput is inverse to time: 2.0 s for curl and 2.5
    // s for the client give 0.80x. A result of 0 means that one of the two was not run.
    auto ratio = [](const std::string& curl, const std::string& ours) {
        auto x = seconds_per_run.find(curl), y = seconds_per_run.find(ours);
        return (x == seconds_per_run.end() || y == seconds_per_run.end()) ? 0.0 : x->second / y->second;
    };
    for (const char* size : {"small", "large"}) {
        std::printf("%s file: download throughput, GDClient / curl tool: %.2fx (target >= 0.8x)\n", size,
                    ratio(std::string("download_curl_") + size, std::string("download_client_") + size));
        std::printf("%s file: upload throughput, GDClient / curl tool: %.2fx (target >= 0.8x)\n", size,
                    ratio(std::string("upload_curl_") + size, std::string("upload_client_") + size));
    }
    // Converts KiB to MiB; a value of -1.0 means that the benchmark was filtered out.
    auto mib = [](const std::string& name) {
        auto it = peak_growth_kib.find(name);
        return it == peak_growth_kib.end() ? -1.0 : static_cast<double>(it->second) / 1024;
    };
    std::printf("peak RSS growth, download: %.1f MiB for 64 MiB, %.1f MiB for 1 GiB\n", mib("download_client_small"),
                mib("download_client_large"));
    std::printf("peak RSS growth, upload: %.1f MiB for 64 MiB, %.1f MiB for 1 GiB\n", mib("upload_client_small"),
                mib("upload_client_large"));
    // The client is stopped and released before the fake it talks to is shut down.
    loop().call([] {
        client()->stop();
        client().reset();
    });
    orvane::bench::stop_fake_child(fake());
    std::error_code ec;
    std::filesystem::remove_all(temp_dir(), ec);
    benchmark::Shutdown();
    return 0;
}
