/*
 * Maps a file name to its MIME type through one process-wide table keyed by extension without the
 * dot. The table is filled once, from /etc/mime.types and then the embedded list, and both lookups
 * and additions go through build() first, so callers need no order between them. The lock is
 * shared for lookups and exclusive for changes.
 */
#include "fs/mime_types.h"

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "fs/naming.h"

namespace orvane::fs::mime {

namespace {

struct Table {
    std::shared_mutex mu;
    std::once_flag built;
    std::unordered_map<std::string, std::string> by_extension;
};

Table& table() {
    static Table t;
    return t;
}

// A line "text/html html htm" gives two entries. A line with a type alone gives none, and a
// missing file leaves the map as it is.
void read_system_list(std::unordered_map<std::string, std::string>& out) {
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type)) continue;
        while (words >> ext) out[ext] = type;
    }
}

void build() {
    auto& t = table();
    std::call_once(t.built, [&] {
        std::unordered_map<std::string, std::string> map;
        read_system_list(map);
        for (size_t i = 0; i < EMBEDDED_MIME_TABLE_SIZE; ++i)
            map[EMBEDDED_MIME_TABLE[i].extension] = EMBEDDED_MIME_TABLE[i].type;
        // The file is read and the map filled before the lock is taken, so it is held just for the
        // merge and the swap.
        std::unique_lock lock(t.mu);
        // Types added before init stay: they came from a module that asked for them explicitly.
        for (auto& [ext, type] : t.by_extension) map[ext] = type;
        t.by_extension = std::move(map);
    });
}

// ".Z" is compared as written, so ".z" is no suffix here and goes on to the table.
bool is_encoding_suffix(std::string_view ext) {
    if (ext == ".Z") return true;
    const std::string lower = ascii_lower(ext);
    return lower == ".gz" || lower == ".bz2" || lower == ".xz" || lower == ".br";
}

}  // namespace

void init() { build(); }

void add_types(const std::map<std::string, std::string>& type_to_extension) {
    build();
    auto& t = table();
    std::unique_lock lock(t.mu);
    // Running after build() lets these types replace the table's. One leading dot is dropped,
    // because the keys have none.
    for (const auto& [type, ext] : type_to_extension) {
        std::string_view e = ext;
        if (!e.empty() && e.front() == '.') e.remove_prefix(1);
        t.by_extension[std::string(e)] = type;
    }
}

std::optional<std::string> get_mime_type(std::string_view file_name) {
    const auto ext = splitext(file_name).second;
    // A size below 2 covers both no extension and a name that ends in a dot.
    if (ext.size() < 2 || is_encoding_suffix(ext)) return std::nullopt;
    build();
    auto& t = table();
    std::shared_lock lock(t.mu);
    const std::string bare(ext.substr(1));
    if (auto it = t.by_extension.find(bare); it != t.by_extension.end()) return it->second;
    if (auto it = t.by_extension.find(ascii_lower(bare)); it != t.by_extension.end()) return it->second;
    return std::nullopt;
}

}  // namespace orvane::fs::mime
