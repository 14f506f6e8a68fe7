#pragma once
#include <string>

namespace orvane::e2e {

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// Whether namespaces can be made here (root, unshare available); tests skip otherwise.
bool sandbox_available();

// Runs the bash script in a new mount and PID namespace with a fresh tmpfs on /tmp, HOME set to
// a new empty folder outside /tmp and the built binaries first on PATH. Every process the script
// leaves behind ends with the namespace.
Result sandbox(const std::string& script);

}  // namespace orvane::e2e
