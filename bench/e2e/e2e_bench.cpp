// Runs e2e_bench.sh against the daemon and fakecloud built beside this binary. The daemon's
// socket path is fixed per user, so the script runs in its own mount and PID namespaces with a
// private /tmp when it can (root with unshare): a daemon of another session is then neither
// seen nor disturbed. The script reads its sizes from E2E_* variables (see its header).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

bool can_unshare() {
    return getuid() == 0 && std::system("unshare -m -p -f --mount-proc true >/dev/null 2>&1") == 0;
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    const std::string bin_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
    const std::string script = ORVANE_E2E_SCRIPT;
    if (!fs::exists(script)) {
        std::fprintf(stderr, "bench_e2e: %s is missing\n", script.c_str());
        return 1;
    }
    std::vector<std::string> args;
    if (can_unshare()) {
        setenv("E2E_PRIVATE_TMP", "1", 1);
        args = {"unshare", "-m", "-p", "-f", "--mount-proc", "bash", script, bin_dir};
    } else {
        args = {"bash", script, bin_dir};
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execvp(argv[0], argv.data());
    std::perror("bench_e2e: exec");
    return 1;
}
