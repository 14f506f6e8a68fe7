// orvane-devtool: maintainer diagnostics (hashes, ignore-rule matching, tree scans).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "utils/version.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sync/ignore/ignore_rules.h"

int main(int argc, char** argv) {
    CLI::App app{"Orvane maintainer tools"};
    app.require_subcommand(1);

    auto* version = app.add_subcommand("version", "Show the version");
    version->callback([] { fmt::print("{}\n", orvane::app_version()); });

    // ignore RULES_FILE PATH...: how the account's ignore rules judge each path.
    std::string ignore_rules_file;
    std::vector<std::string> ignore_paths;
    int ignore_status = 0;
    auto* ignore = app.add_subcommand(
        "ignore", "Match paths against ignore rules (gitignore syntax); a path ending in \"/\" is a folder");
    ignore->add_option("RULES_FILE", ignore_rules_file, "File with one rule per line")->required();
    ignore->add_option("PATH", ignore_paths, "Paths relative to the synced folder")->required();
    ignore->callback([&] {
        std::ifstream in(ignore_rules_file, std::ios::binary);
        if (!in) {
            fmt::print(stderr, "Cannot read the rules file {}\n", ignore_rules_file);
            ignore_status = 1;
            return;
        }
        std::stringstream text;
        text << in.rdbuf();
        const auto rules = orvane::sync::IgnoreRules::compile(text.str());
        for (const auto& path : ignore_paths)
            fmt::print("{} {}\n", path, rules.is_ignored(path) ? "ignored" : "kept");
    });

    CLI11_PARSE(app, argc, argv);
    return ignore_status;
}
