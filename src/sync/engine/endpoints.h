#pragma once
// The maker's service addresses, all derived from one configured host.

#include <optional>
#include <string>

namespace orvane::sync {

struct Endpoints {
    std::string host;           // "example.com" or "localhost:8080"
    std::string error_report;   // opened by the error-report action of prompts
    std::string connect;        // the connect service of external logins
    std::string vemba_connect;  // the same service for the maker's second application

    // Addresses for `host` over https, or http for localhost; a field given here is kept as is.
    static Endpoints for_host(std::string host, std::optional<std::string> error_report = std::nullopt,
                              std::optional<std::string> connect = std::nullopt,
                              std::optional<std::string> vemba_connect = std::nullopt);
    bool operator==(const Endpoints&) const = default;
};

}  // namespace orvane::sync
