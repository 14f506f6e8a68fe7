// orvane-devtool: maintainer diagnostics (hashes, ignore-rule matching, tree scans).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "sync/cloud/hashes/hashes.h"
#include "utils/version.h"

int main(int argc, char** argv) {
    CLI::App app{"Orvane maintainer tools"};
    app.require_subcommand(1);

    auto* version = app.add_subcommand("version", "Show the version");
    version->callback([] { fmt::print("{}\n", orvane::app_version()); });

    // hash: the content hash a cloud would report for a local file.
    std::string hash_algo;
    std::string hash_file;
    int hash_status = 0;
    auto* hash = app.add_subcommand("hash", "Print a file's content hash as \"<algo>:<hex>\"");
    hash->add_option("algorithm", hash_algo, "md5, sha1, qxor (OneDrive) or dx (Dropbox)")
        ->required()
        ->check(CLI::IsMember({"md5", "sha1", "qxor", "dx"}));
    hash->add_option("file", hash_file, "The file to hash")->required();
    hash->callback([&] {
        std::ifstream in(hash_file, std::ios::binary);
        if (!in) {
            fmt::print(stderr, "Cannot open {}: {}\n", hash_file, std::strerror(errno));
            hash_status = 1;
            return;
        }
        auto hasher = orvane::sync::hashes::make_hasher(hash_algo);
        std::vector<char> buffer(1 << 20);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            hasher->update(buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
        if (in.bad()) {
            fmt::print(stderr, "Cannot read {}: {}\n", hash_file, std::strerror(errno));
            hash_status = 1;
            return;
        }
        fmt::print("{}:{}\n", hash_algo, hasher->hex_digest());
    });

    CLI11_PARSE(app, argc, argv);
    return hash_status;
}
