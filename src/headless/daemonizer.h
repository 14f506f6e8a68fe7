#pragma once
// Detaching into a daemon: double fork, a new session, standard streams into "out.txt".

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::headless {

// The configuration folder for a profile: "~/.config/Orvane" or "~/.config/Orvane-<profile>".
std::filesystem::path config_folder(const std::string& profile);

// Returns in the detached grandchild only; the caller and the first child exit with status 0.
// Must be called before any thread exists: fork copies only the calling thread. A failed fork
// exits with status 1; any other failure is written to standard error and start-up goes on.
void become_daemon(const std::optional<std::filesystem::path>& pid_path = std::nullopt,
                   const std::optional<std::string>& profile = std::nullopt);

}  // namespace orvane::headless
