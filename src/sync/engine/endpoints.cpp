/*
 * Fills in whichever service addresses the caller left out, building them from the host.
 */
#include "sync/engine/endpoints.h"

namespace orvane::sync {

Endpoints Endpoints::for_host(std::string host, std::optional<std::string> error_report,
                              std::optional<std::string> connect,
                              std::optional<std::string> vemba_connect) {
    // Drops the port for the comparison only: "localhost:8080" compares as "localhost", yet its
    // addresses keep ":8080". A host without a colon is taken whole.
    const std::string name = host.substr(0, host.find(':'));
    // A developer's local services speak plain HTTP; everything else must be TLS.
    const std::string scheme = name == "localhost" ? "http://" : "https://";
    Endpoints e;
    e.error_report = error_report ? *error_report : scheme + host + "/error-report";
    e.connect = connect ? *connect : scheme + "connect." + host + "/connect";
    e.vemba_connect = vemba_connect ? *vemba_connect : scheme + host + "/connect";
    e.host = std::move(host);
    return e;
}

}  // namespace orvane::sync
