/*
 * Edits bookmark files line by line, matching entries by their encoded URI. Adding appends
 * straight to the file, while retargeting and removing share one rewrite that differs only in
 * whether a replacement URI is given. Failures are logged and not reported to the caller.
 */
#include "headless/bookmarks.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "utils/log.h"

namespace orvane::headless {

namespace stdfs = std::filesystem;

namespace {

std::optional<std::string> read_all(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the line names the path: the URI, optionally "/", then white space or the end.
bool names(const std::string& line, const std::string& uri) {
    if (line.compare(0, uri.size(), uri) != 0) return false;
    size_t i = uri.size();
    if (i < line.size() && line[i] == '/') ++i;
    return i == line.size() || std::isspace(static_cast<unsigned char>(line[i]));
}

// Rewrites the file through a temporary file and a rename, so a crash never leaves it half
// written.
void rewrite(const stdfs::path& file, const std::string& old_uri,
             const std::optional<std::string>& new_uri) {
    auto content = read_all(file);
    // An unreadable or missing file has no entries to change, so it is left alone and not created.
    if (!content) return;
    std::istringstream in(*content);
    std::string out, line;
    bool changed = false;
    while (std::getline(in, line)) {
        if (names(line, old_uri)) {
            // Every matching line is handled, so duplicates of one path are retargeted or removed
            // together.
            changed = true;
            if (new_uri) out += *new_uri + "\n";
        } else {
            out += line + "\n";
        }
    }
    // Without a match the file is not touched at all.
    if (!changed) return;
    // The temporary file sits beside the target, which keeps the rename within one directory; the
    // process id keeps two processes from sharing a name.
    stdfs::path tmp = file;
    tmp += fmt::format(".{}.tmp", getpid());
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << out;
        // Checked before the rename, so a full disk costs only the temporary file and the old
        // bookmarks survive.
        if (!o.flush()) {
            log::warning("Cannot write {}", tmp.string());
            std::error_code ec;
            stdfs::remove(tmp, ec);
            return;
        }
    }
    std::error_code ec;
    stdfs::rename(tmp, file, ec);
    if (ec) log::warning("Cannot replace {}: {}", file.string(), ec.message());
}

}  // namespace

std::string bookmark_uri(const std::string& path) {
    std::string out = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::vector<stdfs::path> bookmark_files(const stdfs::path& home) {
    return {home / ".gtk-bookmarks", home / ".config" / "gtk-3.0" / "bookmarks"};
}

void add_bookmark(const stdfs::path& file, const std::string& path) {
    // An error here is not examined; if the directory is really missing, the write below fails and
    // is logged.
    std::error_code ec;
    stdfs::create_directories(file.parent_path(), ec);
    std::string prefix;
    if (auto content = read_all(file)) {
        std::string tail = content->size() > 5 ? content->substr(content->size() - 5) : *content;
        // A last line without a newline would otherwise run together with the new entry. A missing
        // or empty file needs no prefix.
        if (!tail.empty() && !std::isspace(static_cast<unsigned char>(tail.back()))) prefix = "\n";
    }
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << prefix << bookmark_uri(path) << "\n";
    if (!out.flush()) log::warning("Cannot write {}", file.string());
}

void retarget_bookmark(const stdfs::path& file, const std::string& old_path,
                       const std::string& new_path) {
    rewrite(file, bookmark_uri(old_path), bookmark_uri(new_path));
}

void remove_bookmark(const stdfs::path& file, const std::string& path) {
    rewrite(file, bookmark_uri(path), std::nullopt);
}

}  // namespace orvane::headless
