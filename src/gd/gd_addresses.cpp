/*
 * Decides whether an address may be sent the account's token. The address and the configured ones
 * are cut down to scheme and host by origin_of and compared; failing that, the host is tried
 * against token_hosts.
 */
#include "gd/gd_addresses.h"

#include "fs/naming.h"
#include "net/uri.h"

namespace orvane::gd {

GDAddresses GDAddresses::from_endpoints(const cloud::GDEndpoints& endpoints) {
    GDAddresses a;
    a.api_url = endpoints.api_url;
    a.upload_url = endpoints.upload_url;
    a.batch_url = endpoints.batch_url;
    a.userinfo_url = endpoints.userinfo_url;
    return a;
}

namespace {

struct Origin {
    std::string scheme;
    std::string host;  // lower-cased, port included when given
    bool valid = false;
};

Origin origin_of(std::string_view url) {
    Origin o;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return o;
    o.scheme = fs::ascii_lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    // The host ends at the first "/", "?" or "#". A port stays in it, so "host:8080" and "host"
    // differ.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // User info would let "https://docs.google.com@evil.example" pass a naive host check.
    if (rest.find('@') != std::string_view::npos || rest.empty()) return o;
    o.host = fs::ascii_lower(rest);
    o.valid = o.scheme == "https" || o.scheme == "http";
    return o;
}

bool host_matches(const std::string& host, std::string_view entry) {
    std::string e = fs::ascii_lower(entry);
    // ".googleusercontent.com" matches "lh3.googleusercontent.com" but not the bare domain, since
    // the dot is part of the compared ending.
    if (!e.empty() && e.front() == '.') return host.size() > e.size() && host.ends_with(e);
    return host == e;
}

}  // namespace

bool GDAddresses::may_receive_token(std::string_view url) const {
    Origin target = origin_of(url);
    if (!target.valid) return false;
    for (const std::string* configured : {&api_url, &upload_url, &batch_url, &userinfo_url}) {
        if (configured->empty()) continue;
        Origin o = origin_of(*configured);
        if (o.valid && o.scheme == target.scheme && o.host == target.host) return true;
    }
    // Plain http gets through only above, when a configured address has the same scheme and host.
    if (target.scheme != "https") return false;
    for (const auto& entry : token_hosts) {
        if (host_matches(target.host, entry)) return true;
    }
    return false;
}

}  // namespace orvane::gd
