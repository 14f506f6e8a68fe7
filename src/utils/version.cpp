/*
 * Returns the version text supplied by the build and a release list shared by its callers.
 */
#include "utils/version.h"

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must be defined by the build"
#endif

namespace orvane {

std::string_view app_version() { return ORVANE_VERSION; }

const std::vector<Release>& releases() {
    // Built on the first call; C++ makes concurrent first callers wait for it.
    static const std::vector<Release> list = {
        {"0.1.0",
         {2026, 12, 15},
         {"First build: the command line, the daemon's runtime and the local test cloud."}},
    };
    return list;
}

}  // namespace orvane
