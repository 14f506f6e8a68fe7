#pragma once
// The distribution (from os-release) and the certificate-authority locations that depend on it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::headless {

struct Distro {
    std::string id;       // os-release ID, e.g. "debian", "opensuse-tumbleweed"
    std::string version;  // os-release VERSION_ID, e.g. "12"
};

// Reads /etc/os-release, else /usr/lib/os-release (or the given file); empty fields when unknown.
Distro read_distro(const std::optional<std::filesystem::path>& os_release = std::nullopt);

// Machine type as uname reports it ("x86_64").
std::string machine_type();

extern const std::vector<std::string> CA_DIRS;
extern const std::vector<std::string> CA_BUNDLES;

using PathExists = std::function<bool(const std::string&)>;

// Only the distributions whose libcurl default does not find their store get a value; nothing
// means the HTTP clients keep libcurl's built-in default.
std::optional<std::string> ca_path_for(const Distro& distro, const PathExists& is_dir);
std::optional<std::string> ca_bundle_for(const Distro& distro, const PathExists& is_file);

std::optional<std::string> get_ca_path();
std::optional<std::string> get_ca_bundle();

}  // namespace orvane::headless
