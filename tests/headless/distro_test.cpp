/*
 * Checks the parsing of os-release and the choice of a CA certificate directory or bundle by
 * distribution. The test for existing files is passed in as a function, so the results don't
 * depend on the machine's own certificates.
 */
#include "headless/distro.h"

#include <gtest/gtest.h>

#include <set>

#include "temp_dir.h"

namespace orvane::headless {
namespace {

TEST(Distro, ReadsIdAndVersionFromOsRelease) {
    testing::TempDir dir;
    // VERSION_ID and ID_LIKE both contain "ID", so keys must match whole; the quotes around 44 are
    // dropped.
    dir.write("os-release", "NAME=\"Fedora Linux\"\nID=fedora\nVERSION_ID=\"44\"\nID_LIKE=rhel\n");
    auto d = read_distro(dir.path() / "os-release");
    EXPECT_EQ(d.id, "fedora");
    EXPECT_EQ(d.version, "44");
    EXPECT_EQ(read_distro(dir.path() / "missing").id, "");
}

TEST(Distro, CaLocationsByDistribution) {
    std::set<std::string> present = {"/etc/pki/tls/certs", "/etc/ssl/certs",
                                     "/etc/pki/tls/certs/ca-bundle.crt"};
    auto exists = [&](const std::string& p) { return present.count(p) > 0; };
    struct Case {
        Distro distro;
        std::optional<std::string> path;
        std::optional<std::string> bundle;
    };
    // All the paths exist here, so a nullopt comes from the distribution or its version: Fedora 44
    // gets the directory, 43 and "rawhide" don't.
    std::vector<Case> cases = {
        {{"debian", "12"}, std::nullopt, std::nullopt},
        {{"opensuse-tumbleweed", "20240101"}, "/etc/ssl/certs", std::nullopt},
        {{"fedora", "44"}, "/etc/pki/tls/certs", std::nullopt},
        {{"fedora", "43"}, std::nullopt, std::nullopt},
        {{"fedora", "rawhide"}, std::nullopt, std::nullopt},
        {{"mageia", "9"}, std::nullopt, "/etc/pki/tls/certs/ca-bundle.crt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ca_path_for(c.distro, exists), c.path) << c.distro.id << c.distro.version;
        EXPECT_EQ(ca_bundle_for(c.distro, exists), c.bundle) << c.distro.id;
    }
    // With no file present, even openSUSE gets no path.
    EXPECT_EQ(ca_path_for({"opensuse-leap", "15"}, [](const std::string&) { return false; }),
              std::nullopt);
}

}  // namespace
}  // namespace orvane::headless
