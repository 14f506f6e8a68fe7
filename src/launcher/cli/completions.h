#pragma once
// Completion scripts generated from the command tree, so they never drift from the parser.

#include <string>

namespace CLI {
class App;
}

namespace orvane::cli {

std::string bash_completion(const CLI::App& app, const std::string& prog);
std::string zsh_completion(const CLI::App& app, const std::string& prog);
std::string fish_completion(const CLI::App& app, const std::string& prog);

}  // namespace orvane::cli
