// orvane-devtool: maintainer diagnostics (hashes, ignore-rule matching, tree scans).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "utils/version.h"

int main(int argc, char** argv) {
    CLI::App app{"Orvane maintainer tools"};
    app.require_subcommand(1);

    auto* version = app.add_subcommand("version", "Show the version");
    version->callback([] { fmt::print("{}\n", orvane::app_version()); });

    CLI11_PARSE(app, argc, argv);
    return 0;
}
