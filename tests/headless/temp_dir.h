/*
 * Gives a test its own folder on disk: the constructor makes it with mkdtemp, write and read take
 * paths relative to it, and the destructor deletes the tree.
 */
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvane::headless::testing {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
public:
    TempDir() {
        // mkdtemp fills in the six X in place, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error_code a failed removal cannot throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

    void write(const std::filesystem::path& rel, const std::string& content) const {
        std::filesystem::create_directories((path_ / rel).parent_path());
        std::ofstream(path_ / rel, std::ios::binary | std::ios::trunc) << content;
    }
    std::string read(const std::filesystem::path& rel) const {
        // A missing file reads as an empty string.
        std::ifstream in(path_ / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::filesystem::path path_;
};

}  // namespace orvane::headless::testing
