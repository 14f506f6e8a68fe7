// fakecloud: the fake clouds as a process, for end-to-end tests and the demo.
//   fakecloud --port 8765 --write-endpoints /tmp/endpoints.json
#include <csignal>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "fakecloud/core/server.h"

// Reads the options, starts the fake with any requested accounts, then parks the main thread until
// SIGINT or SIGTERM and stops it. The listening line comes last, so a script that waits for it
// finds the accounts created and the endpoints file written. An exception during setup ends the
// process with status 1.
int main(int argc, char** argv) {
    CLI::App app{"Loopback fakes of the cloud providers' APIs"};
    int port = 0;
    std::string host = "127.0.0.1";
    std::string endpoints_file;
    std::vector<std::string> accounts;
    app.add_option("--port", port, "Port to listen on (0: any free port)")->check(CLI::Range(0, 65535));
    app.add_option("--host", host, "Address to listen on");
    app.add_option("--write-endpoints", endpoints_file, "Write the endpoints file the daemon reads here");
    app.add_option("--account", accounts, "Create an account at start, as PROVIDER:EMAIL with PROVIDER gd, od or dx (repeatable)");
    CLI11_PARSE(app, argc, argv);

    // Stop on SIGINT/SIGTERM: block them in every thread, then wait for one here.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A new thread inherits its creator's signal mask, so this has to run before cloud.start().
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the peer has closed raises SIGPIPE, which by default kills the
    // process; ignored, the write just returns an error.
    std::signal(SIGPIPE, SIG_IGN);

    orvane::fakecloud::FakeCloud::Options options;
    options.host = host;
    options.port = port;
    orvane::fakecloud::FakeCloud cloud(options);
    try {
        cloud.start();
        for (const auto& account_arg : accounts) {
            auto colon = account_arg.find(':');
            if (colon == std::string::npos) throw std::invalid_argument("--account wants PROVIDER:EMAIL, got " + account_arg);
            auto created = cloud.create_account(account_arg.substr(0, colon), account_arg.substr(colon + 1));
            fmt::print(stderr, "account {} {} login code {}\n", created["provider"].get<std::string>(),
                       created["email"].get<std::string>(), created["login_code"].get<std::string>());
        }
        if (!endpoints_file.empty()) cloud.write_endpoints(endpoints_file);
    } catch (const std::exception& e) {
        fmt::print(stderr, "fakecloud: {}\n", e.what());
        return 1;
    }
    fmt::print("fakecloud listening on {}\n", cloud.url());
    // A piped stdout is block buffered, so without the flush a parent process would not see the
    // line while sigwait blocks.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    cloud.stop();
    return 0;
}
