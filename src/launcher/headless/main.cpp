// orvane-headless: the headless edition's command line and daemon.
#include <unistd.h>

#include "core/environment.h"
#include "headless/app.h"
#include "launcher/cli/cli.h"
#include "utils/memory.h"

int main(int argc, char** argv) {
    orvane::utils::tune_allocator();
    // Both before anything could start a thread: the daemon forks, and a thread that existed
    // before the fork would be missing in the child; the interrupt is received on a thread of its
    // own, so no thread may ever get it by default.
    orvane::headless::block_interrupts();
    orvane::core::set_log_to_stderr(isatty(STDERR_FILENO) == 1);
    return orvane::cli::cli_main(
        orvane::cli::Edition::HEADLESS, argc, argv,
        [](const std::vector<std::string>& args) { return orvane::headless::run("orvane", args); });
}
