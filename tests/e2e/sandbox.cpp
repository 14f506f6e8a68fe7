#include "sandbox.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "headless/process.h"
#include "test_paths.h"

namespace orvane::e2e {

namespace fs = std::filesystem;

bool sandbox_available() {
    if (getuid() != 0 || !headless::find_on_path("unshare")) return false;
    return headless::run_program({"unshare", "-m", "-p", "-f", "--mount-proc", "true"}).exit_code == 0;
}

Result sandbox(const std::string& script) {
    // HOME lives beside the binaries, outside the sandbox's own /tmp.
    std::string tmpl = (fs::path(ORVANE_BIN_DIR).parent_path() / "e2e-home-XXXXXX").string();
    fs::path home = mkdtemp(tmpl.data());
    fs::path script_file = home / ".script.sh";
    // The daemon's first run turns on start at login through crontab: a stand-in keeps that
    // table in HOME instead of the machine's.
    fs::create_directories(home / ".fakebin");
    std::ofstream(home / ".fakebin" / "crontab") << "#!/bin/sh\n"
                                                    "table=\"$HOME/.crontab\"\n"
                                                    "if [ \"$1\" = -l ]; then\n"
                                                    "  [ -e \"$table\" ] || { echo \"no crontab for tester\" >&2; exit 1; }\n"
                                                    "  cat \"$table\"; exit 0\n"
                                                    "fi\n"
                                                    "cp \"$1\" \"$table\"\n";
    fs::permissions(home / ".fakebin" / "crontab", fs::perms::owner_all);
    // The fresh /tmp would also hide a checkout that lives under /tmp: the old /tmp is kept
    // reachable at a private mount point and the checkout and build tree are bound back.
    const fs::path keep_dir = fs::exists("/var/tmp") ? fs::path("/var/tmp") : fs::path("/run");
    const fs::path outer = keep_dir / (".orvane-e2e-" + home.filename().string());
    fs::create_directories(outer);
    std::string rebind;
    for (const fs::path& tree : {fs::path(ORVANE_SOURCE_DIR), fs::path(ORVANE_BIN_DIR).parent_path()}) {
        const std::string text = tree.lexically_normal().string();
        if (text.rfind("/tmp/", 0) != 0) continue;
        rebind += "mkdir -p '" + text + "' && mount --bind '" + outer.string() + text.substr(4) + "' '" + text +
                  "' || exit 99\n";
    }
    std::ofstream(script_file) << "set -u\nmount --bind /tmp '" << outer.string() << "' || exit 99\n"
                               << "mount -t tmpfs tmpfs /tmp || exit 99\n"
                               << rebind
                               << "export HOME=" << home.string() << "\n"
                               << "export PATH=" << ORVANE_BIN_DIR << ":" << (home / ".fakebin").string() << ":$PATH\n"
                               << "cd \"$HOME\"\n"
                               << script << "\n";
    auto r = headless::run_program(
        {"unshare", "-m", "-p", "-f", "--mount-proc", "bash", script_file.string()});
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::remove(outer, ec);
    return {r.exit_code, r.out, r.err};
}

}  // namespace orvane::e2e
