// orvane-devtool: maintainer diagnostics (hashes, ignore-rule matching, tree scans).
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "sync/cloud/hashes/hashes.h"
#include "utils/version.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sync/ignore/ignore_rules.h"
// ---- scan ----
#include <chrono>
#include <filesystem>

#include "fs/fs_impl.h"
#include "fs/naming.h"
#include "utils/file_size.h"

namespace {

// Walks a tree the way the engine's scans do (list_dir gives each child's info from lstat) and
// reports what it found and how long it took.
int scan_tree(const std::string& root) {
    auto& fs = orvane::fs::impl();
    const auto started = std::chrono::steady_clock::now();
    int64_t files = 0, folders = 0, bytes = 0, unreadable = 0;
    // Folders still to be listed, used as a stack, so the walk goes depth first without recursion
    // and deep nesting cannot exhaust the call stack.
    std::vector<std::string> pending{root};
    if (!fs.get_file_info(root)) {
        fmt::print(stderr, "No such folder: {}\n", root);
        return 1;
    }
    while (!pending.empty()) {
        // The name is moved out first because pop_back destroys the element it refers to.
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        std::vector<orvane::fs::DirEntry> entries;
        try {
            entries = fs.list_dir(folder);
        } catch (const std::filesystem::filesystem_error& e) {
            // A folder that cannot be listed is reported and skipped, so the walk goes on and the
            // totals cover the rest. Only filesystem_error is handled this way; any other
            // exception ends the walk.
            fmt::print(stderr, "{}\n", e.what());
            ++unreadable;
            continue;
        }
        for (const auto& entry : entries) {
            // An entry may come without info, and the lines below dereference it. Such an entry is
            // in none of the counts.
            if (!entry.info) continue;
            // As the info describes a link itself and not its target, a symlink to a folder counts
            // as a file and is not followed, so link cycles cannot trap the walk. The root is not
            // counted as a folder.
            if (entry.info->is_dir()) {
                ++folders;
                pending.push_back(orvane::fs::join_path(folder, entry.name));
            } else {
                ++files;
                // Links and other special files add to the file count but not to the byte total.
                if (entry.info->type == orvane::fs::FileType::REG) bytes += entry.info->size;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fmt::print("{} files in {} folders, {} ({} bytes), in {:.3f} s\n", files, folders,
               orvane::file_size(bytes), bytes, seconds);
    if (unreadable) fmt::print("{} folders could not be read\n", unreadable);
    // 2 marks a walk that finished with gaps, which keeps it apart from the 1 returned for a
    // missing root.
    return unreadable ? 2 : 0;
}

}  // namespace
// ---- end scan ----

int main(int argc, char** argv) {
    CLI::App app{"Orvane maintainer tools"};
    app.require_subcommand(1);

    auto* version = app.add_subcommand("version", "Show the version");
    version->callback([] { fmt::print("{}\n", orvane::app_version()); });

    // ignore RULES_FILE PATH...: how the account's ignore rules judge each path.
    std::string ignore_rules_file;
    std::vector<std::string> ignore_paths;
    // A callback cannot return a status, so it leaves one here for main to return. The callbacks
    // capture these variables by reference, so they must stay alive until parsing is over.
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
    // ---- scan ----
    auto* scan = app.add_subcommand("scan", "Walk a folder tree and report its files, size and the time taken");
    // Static, so that the callback below can use it without a capture.
    static std::string scan_root;
    scan->add_option("DIR", scan_root, "Folder to walk")->required();
    scan->callback([] {
        // The thrown RuntimeError carries the code out of the callback; CLI11_PARSE catches it and
        // makes main return that code. A code of 0 throws nothing.
        if (int code = scan_tree(scan_root)) throw CLI::RuntimeError(code);
    });
    // ---- end scan ----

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
        // The last read usually comes up short and fails, yet its bytes are in the buffer, so
        // gcount() keeps the loop going for them. A file of 2.5 MiB takes two full blocks and one
        // half block; the next read yields nothing and ends the loop. An empty file never enters
        // it and gets the digest of no data.
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            hasher->update(buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
        // Reaching the end of the file also makes read fail, so only bad() tells a real read
        // error. Returning here avoids printing a digest of partial data.
        if (in.bad()) {
            fmt::print(stderr, "Cannot read {}: {}\n", hash_file, std::strerror(errno));
            hash_status = 1;
            return;
        }
        fmt::print("{}:{}\n", hash_algo, hasher->hex_digest());
    });

    // The chosen subcommand's callback runs inside this macro, which returns from main itself on a
    // parse error, a help request or a thrown code.
    CLI11_PARSE(app, argc, argv);
    // Exactly one subcommand runs, so at most one of the two statuses can be nonzero.
    return hash_status != 0 ? hash_status : ignore_status;
}
