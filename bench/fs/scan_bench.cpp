// Scanning a tree of 100,000 files in 1,000 folders with list_dir (the engine's way), beside
// `find DIR -printf '%s %T@\n'` on the same tree in the same run. The target: within 2x of find.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/fs_impl.h"
#include "fs/naming.h"

namespace {

constexpr int FOLDERS = 1000;
constexpr int FILES_PER_FOLDER = 100;

// Builds the tree on construction and deletes it on destruction. The counts above fix what both
// benchmarks check: 1000 * 100 = 100,000 files.
struct Tree {
    std::string root;
    Tree() {
        // mkdtemp replaces the X characters in place, so the string must be writable and holds the
        // real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-scan-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        for (int d = 0; d < FOLDERS; ++d) {
            const std::string folder = fmt::format("{}/folder {:04}", root, d);
            ::mkdir(folder.c_str(), 0755);
            for (int f = 0; f < FILES_PER_FOLDER; ++f) {
                const std::string file = fmt::format("{}/file {:03}.txt", folder, f);
                int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0) throw std::runtime_error("cannot create " + file);
                // Sizes cycle through 0 to 6 bytes: file 0 is empty and file 13 has 6 bytes. Each
                // folder thus holds 295 bytes in all.
                const std::string content(static_cast<size_t>(f % 7), 'x');
                if (!content.empty() && ::write(fd, content.data(), content.size()) < 0) throw std::runtime_error("write");
                ::close(fd);
            }
        }
    }
    ~Tree() { orvane::fs::rmtree(root, true); }
};

// The tree is built on the first call and shared by both benchmarks. As a function static it is
// removed at normal process exit.
Tree& tree() {
    static Tree t;
    return t;
}

void BM_ScanListDir(benchmark::State& state) {
    auto& fs = orvane::fs::impl();
    const std::string root = tree().root;
    for (auto _ : state) {
        int64_t files = 0, bytes = 0;
        // Folders still to be listed form a stack, which replaces recursion.
        std::vector<std::string> pending{root};
        while (!pending.empty()) {
            // The name is moved out before the pop because pushing subfolders below can reallocate
            // the vector.
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            for (const auto& e : fs.list_dir(folder)) {
                // An entry without info is not counted, so a missing file shows up as a wrong
                // count after the walk.
                if (!e.info) continue;
                if (e.info->is_dir()) {
                    pending.push_back(orvane::fs::join_path(folder, e.name));
                } else {
                    ++files;
                    bytes += e.info->size;
                }
            }
        }
        if (files != FOLDERS * FILES_PER_FOLDER) state.SkipWithError("wrong file count");
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["files"] = FOLDERS * FILES_PER_FOLDER;
}

void BM_Find(benchmark::State& state) {
    const std::string cmd = fmt::format("find '{}' -printf '%s %T@\\n'", tree().root);
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) {
            state.SkipWithError("popen failed");
            break;
        }
        // find also prints a line for each folder and for the root, 101,001 in all. The check
        // below therefore asks for at least the file count, not for equality.
        size_t lines = 0;
        // Reading to end of file lets find finish its whole listing before pclose waits for it.
        while (size_t n = std::fread(buf.data(), 1, buf.size(), p))
            for (size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
        ::pclose(p);
        if (lines < static_cast<size_t>(FOLDERS * FILES_PER_FOLDER)) state.SkipWithError("find listed too little");
    }
    state.counters["files"] = FOLDERS * FILES_PER_FOLDER;
}

BENCHMARK(BM_ScanListDir)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->Iterations(5);

// Prints as usual, and keeps each benchmark's time per iteration for the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Wall time is kept because find works in another process, whose CPU time is not charged to
    // this one. The values are in the benchmarks' display unit, milliseconds for both, so it
    // cancels out in the ratio.
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tree();  // build the tree before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Iterations(5) adds the suffix to the reported name, so a change of that count must be
    // repeated in both lookups.
    const auto scan = reporter.seconds.find("BM_ScanListDir/iterations:5");
    const auto find = reporter.seconds.find("BM_Find/iterations:5");
    if (scan != reporter.seconds.end() && find != reporter.seconds.end() && find->second > 0)
        fmt::print("list_dir scan / find: {:.2f}x (target: at most 2x)\n", scan->second / find->second);
    benchmark::Shutdown();
    return 0;
}
