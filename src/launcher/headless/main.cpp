// orvane-headless: the headless edition's command line and daemon.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "utils/version.h"

int main(int argc, char** argv) {
    CLI::App app{"Command line interface for the Orvane process"};
    app.require_subcommand(1);

    auto* version = app.add_subcommand("version", "Show version");
    version->callback([] { fmt::print("{}\n", orvane::app_version()); });

    CLI11_PARSE(app, argc, argv);
    return 0;
}
