/*
 * Reads the distribution's id and version from os-release and picks a certificate folder or bundle
 * by fixed rules. get_ca_path and get_ca_bundle pass read_distro's result to ca_path_for and
 * ca_bundle_for, which receive the existence check as a function, so the rules can run without the
 * real disk. An unknown distribution, or one whose candidates are all missing, yields nothing.
 */
#include "headless/distro.h"

#include <sys/utsname.h>

#include <cctype>
#include <charconv>
#include <fstream>

namespace orvane::headless {

namespace stdfs = std::filesystem;

// Tried in this order and the first that exists wins, so moving an entry changes the result on
// systems that have several.
const std::vector<std::string> CA_DIRS = {
    "/etc/ssl/certs", "/usr/local/share/certs", "/etc/pki/tls/certs", "/etc/openssl/certs",
    "/etc/pki/ca-trust/extracted/pem"};

const std::vector<std::string> CA_BUNDLES = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",             "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};

namespace {

// Strips one matching pair of quotes: '12' becomes 12, while a mismatched pair stays as it is. The
// size check keeps a lone quote character from counting as both ends.
std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::string> first_existing(const std::vector<std::string>& paths,
                                          const PathExists& exists) {
    for (const auto& p : paths)
        if (exists(p)) return p;
    return std::nullopt;
}

}  // namespace

Distro read_distro(const std::optional<stdfs::path>& os_release) {
    std::vector<stdfs::path> candidates;
    if (os_release) candidates = {*os_release};
    else candidates = {"/etc/os-release", "/usr/lib/os-release"};
    Distro d;
    for (const auto& path : candidates) {
        std::ifstream in(path);
        if (!in) continue;
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            // Lower case, because ca_path_for and ca_bundle_for search the id for lower-case
            // names.
            if (key == "ID") d.id = lower(unquote(line.substr(eq + 1)));
            else if (key == "VERSION_ID") d.version = unquote(line.substr(eq + 1));
        }
        // The first file that opens settles it, even when it lacks the keys; the second is not
        // merged in.
        break;
    }
    return d;
}

std::string machine_type() {
    utsname u{};
    if (uname(&u) != 0) return "";
    return u.machine;
}

std::optional<std::string> ca_path_for(const Distro& distro, const PathExists& is_dir) {
    // A substring match, so both opensuse-leap and opensuse-tumbleweed qualify.
    if (distro.id.find("opensuse") != std::string::npos) return first_existing(CA_DIRS, is_dir);
    if (distro.id.find("fedora") != std::string::npos) {
        int version = 0;
        const char* end = distro.version.data() + distro.version.size();
        auto [ptr, ec] = std::from_chars(distro.version.data(), end, version);
        // The whole version must be a number: 44 passes, while 44.1 stops at the dot and rawhide
        // does not parse, so both give nothing.
        if (distro.version.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
        if (version < 44) return std::nullopt;
        // Puts this folder ahead of the shared order, where it comes third.
        std::vector<std::string> dirs = {"/etc/pki/tls/certs"};
        dirs.insert(dirs.end(), CA_DIRS.begin(), CA_DIRS.end());
        return first_existing(dirs, is_dir);
    }
    return std::nullopt;
}

std::optional<std::string> ca_bundle_for(const Distro& distro, const PathExists& is_file) {
    if (distro.id.find("mageia") != std::string::npos) return first_existing(CA_BUNDLES, is_file);
    return std::nullopt;
}

std::optional<std::string> get_ca_path() {
    return ca_path_for(read_distro(), [](const std::string& p) {
        // The error_code overload turns a failed check into false instead of an exception.
        std::error_code ec;
        return stdfs::is_directory(p, ec);
    });
}

std::optional<std::string> get_ca_bundle() {
    return ca_bundle_for(read_distro(), [](const std::string& p) {
        std::error_code ec;
        return stdfs::is_regular_file(p, ec);
    });
}

}  // namespace orvane::headless
