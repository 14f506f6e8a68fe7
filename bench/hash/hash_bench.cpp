// Hash throughput on one generated file (1 GiB unless ORVANE_BENCH_HASH_MIB says otherwise), each
// of our hashers beside the coreutils tool for the same digest, in one run. The file is read
// through the page cache, as md5sum and friends read it, so both sides pay the same I/O.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sync/cloud/hashes/hashes.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The time covers starting the shell and the tool as well as the hashing. The digest is the first
// output line up to its first space, the layout the coreutils sum tools print.
double time_tool(const std::string& tool, const fs::path& file, std::string& digest) {
    auto start = Clock::now();
    std::string cmd = tool + " '" + file.string() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    char buf[512] = {};
    if (!pipe || !fgets(buf, sizeof buf, pipe)) {
        throw std::runtime_error("cannot run " + tool);
    }
    pclose(pipe);
    digest = std::string(buf).substr(0, std::string(buf).find(' '));
    return seconds_since(start);
}

// Creating the hasher and opening the file are inside the timed span, as they are for the tool.
double time_ours(const std::string& algo, const fs::path& file, std::string& digest) {
    auto start = Clock::now();
    auto hasher = orvane::sync::hashes::make_hasher(algo);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // A short last read fails the stream but leaves gcount above zero, so the tail is still
    // hashed. With 2.5 MiB the loop makes two full updates and one of half a MiB, then stops on a
    // read of nothing.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        hasher->update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    digest = hasher->hex_digest();
    return seconds_since(start);
}

}  // namespace

int main() {
    std::size_t mib = 1024;
    if (const char* env = std::getenv("ORVANE_BENCH_HASH_MIB")) {
        mib = std::strtoul(env, nullptr, 10);
    }
    fs::path file = fs::temp_directory_path() / fmt::format("orvane-bench-hash-{}.bin", ::getpid());
    {
        std::ofstream out(file, std::ios::binary);
        // The fixed seed gives the same bytes on each run of a given size. A block is 131,072
        // words of 8 bytes, exactly 1 MiB, and is refilled for each step.
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block((1 << 20) / 8);
        for (std::size_t i = 0; i < mib; ++i) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    const double size_mib = static_cast<double>(mib);
    std::string warm;
    time_tool("cat", file, warm);  // brings the file into the page cache for everyone

    fmt::print("{:<28} {:>9} {:>10}\n", "hash on " + std::to_string(mib) + " MiB", "seconds", "MiB/s");
    auto row = [&](const std::string& label, double secs) {
        fmt::print("{:<28} {:>9.3f} {:>10.1f}\n", label, secs, size_mib / secs);
    };
    struct Pair { const char* ours; const char* tool; };
    double md5_ours = 0;
    int failures = 0;
    for (auto [ours, tool] : {Pair{"md5", "md5sum"}, Pair{"sha1", "sha1sum"}, Pair{"sha256", "sha256sum"}}) {
        std::string d_tool, d_ours;
        double t_tool = time_tool(tool, file, d_tool);
        double t_ours = time_ours(ours, file, d_ours);
        row(tool, t_tool);
        row(std::string("orvane ") + ours, t_ours);
        // Above 1 means our hasher is faster: 3.0 s for the tool against 1.5 s for ours prints
        // 2.00x.
        fmt::print("{:<28} {:>9.2f}x{}\n", "  speed vs tool", t_tool / t_ours,
                   d_tool == d_ours ? "" : "  DIGEST MISMATCH");
        // A mismatch adds one and the run goes on, so the remaining rows still print; the exit
        // status turns to 1 at the end.
        failures += d_tool != d_ours;
        if (std::string(ours) == "md5") md5_ours = t_ours;
    }
    std::string d;
    // Timed against our own md5 from the loop above. This digest is not compared with anything, so
    // it cannot affect the exit status.
    double t_qxor = time_ours("qxor", file, d);
    row("orvane qxor", t_qxor);
    fmt::print("{:<28} {:>9.2f}x\n", "  speed vs orvane md5", md5_ours / t_qxor);
    std::string d_sha;
    // Timed afresh next to dx instead of reusing the loop's figure. Only the speeds are compared,
    // not the digests.
    double t_sha256sum = time_tool("sha256sum", file, d_sha);
    double t_dx = time_ours("dx", file, d);
    row("orvane dx", t_dx);
    fmt::print("{:<28} {:>9.2f}x\n", "  speed vs sha256sum", t_sha256sum / t_dx);
    fs::remove(file);
    return failures ? 1 : 0;
}
