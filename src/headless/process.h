#pragma once
// Running a helper program (crontab, pgrep, ps, xdg-open): always from an argument vector, never
// through a shell, so no text we pass can become a command.

#include <optional>
#include <string>
#include <vector>

namespace orvane::headless {

struct ProgramResult {
    int exit_code = -1;  // -1: could not be started or ended by a signal
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up on PATH) with standard input from /dev/null and waits for it.
ProgramResult run_program(const std::vector<std::string>& argv);

// Starts argv[0] detached from us (its exit is never waited for by the caller), with the named
// variables removed from its environment. Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv,
                    const std::vector<std::string>& unset_vars = {});

// Whether an executable of that name is on PATH.
bool find_on_path(const std::string& name);

}  // namespace orvane::headless
