#pragma once
// The command line of both editions, defined once: "orvane" (desktop) and "orvane-headless".

#include <functional>
#include <string>
#include <vector>

namespace orvane::cli {

enum class Edition { DESKTOP, HEADLESS };

// How `start` runs the application once it has decided to (after detaching unless --no-daemon);
// returns the exit status. The desktop edition's launcher passes its Qt application here.
using StartApp = std::function<int(const std::vector<std::string>& args)>;

// Parses and runs one command; returns the exit status (2 for usage errors, 1 for refusals).
int cli_main(Edition edition, int argc, char** argv, StartApp start_app);

// The completion script of a shell ("bash", "zsh", "fish") for the edition's command tree.
std::string completion_script(Edition edition, const std::string& shell);

}  // namespace orvane::cli
