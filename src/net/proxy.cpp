#include "net/proxy.h"

#include <stdexcept>

#include <fmt/format.h>

namespace orvane::net {

namespace {

std::string percent_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// An IPv6 literal needs brackets inside a URL.
std::string url_host(const std::string& host) {
    if (host.find(':') != std::string::npos && !host.starts_with('[')) return "[" + host + "]";
    return host;
}

}  // namespace

ProxyInfo::ProxyInfo(std::string host, int port, std::string username, ConcealedStr password)
    : host_(std::move(host)), port_(port), username_(std::move(username)), password_(std::move(password)) {}

std::string ProxyInfo::proxy_address() const {
    return fmt::format("{}://{}:{}", scheme(), url_host(host_), port_);
}

ConcealedStr ProxyInfo::get_proxy_string() const {
    std::string credentials;
    if (!username_.empty())
        credentials = percent_encode(username_) + ":" + percent_encode(password_.value()) + "@";
    return conceal(fmt::format("{}://{}{}:{}", scheme(), credentials, url_host(host_), port_));
}

Socks4ProxyInfo::Socks4ProxyInfo(std::string host, int port, std::string username,
                                 ConcealedStr password, bool resolve)
    : ProxyInfo(std::move(host), port, std::move(username), std::move(password)), resolve_(resolve) {}

std::shared_ptr<ProxyInfo> ProxyInfo::build(std::string_view type, std::string host, int port,
                                            std::string username, ConcealedStr password) {
    if (type == HttpProxyInfo::TYPE)
        return std::make_shared<HttpProxyInfo>(std::move(host), port, std::move(username), std::move(password));
    if (type == HttpsProxyInfo::TYPE)
        return std::make_shared<HttpsProxyInfo>(std::move(host), port, std::move(username), std::move(password));
    if (type == Socks4ProxyInfo::TYPE)
        return std::make_shared<Socks4ProxyInfo>(std::move(host), port, std::move(username), std::move(password));
    if (type == Socks5ProxyInfo::TYPE)
        return std::make_shared<Socks5ProxyInfo>(std::move(host), port, std::move(username), std::move(password));
    throw std::invalid_argument(fmt::format("Unknown proxy type {:?}", type));
}

}  // namespace orvane::net
