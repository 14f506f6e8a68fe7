#pragma once
// How a request reaches the network: the proxy kinds the settings can name, and the source the
// client asks for a proxy per request.

#include <memory>
#include <string>
#include <string_view>

#include "utils/concealed.h"

namespace orvane::net {

class ProxyInfo {
public:
    ProxyInfo(std::string host, int port, std::string username, ConcealedStr password);
    virtual ~ProxyInfo() = default;

    // The registry name: "HTTP", "HTTPS", "SOCKS4", "SOCKS5".
    virtual std::string_view type() const = 0;
    // The URL scheme libcurl knows the kind by.
    virtual std::string_view scheme() const = 0;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& username() const { return username_; }
    const ConcealedStr& password() const { return password_; }

    // scheme://host:port, with no credentials: what the client hands libcurl (the credentials go
    // separately, so they never sit in a URL that could be logged).
    std::string proxy_address() const;
    // scheme://user:password@host:port (user and password percent-encoded), concealed because
    // it holds the password.
    ConcealedStr get_proxy_string() const;

    // Makes the kind registered for the type. Throws std::invalid_argument for an unknown type.
    static std::shared_ptr<ProxyInfo> build(std::string_view type, std::string host, int port,
                                            std::string username, ConcealedStr password);

private:
    std::string host_;
    int port_;
    std::string username_;
    ConcealedStr password_;
};

class HttpProxyInfo : public ProxyInfo {
public:
    using ProxyInfo::ProxyInfo;
    static constexpr std::string_view TYPE = "HTTP";
    std::string_view type() const override { return TYPE; }
    std::string_view scheme() const override { return "http"; }
};

class HttpsProxyInfo : public ProxyInfo {
public:
    using ProxyInfo::ProxyInfo;
    static constexpr std::string_view TYPE = "HTTPS";
    std::string_view type() const override { return TYPE; }
    std::string_view scheme() const override { return "https"; }
};

class Socks4ProxyInfo : public ProxyInfo {
public:
    Socks4ProxyInfo(std::string host, int port, std::string username, ConcealedStr password,
                    bool resolve = true);
    static constexpr std::string_view TYPE = "SOCKS4";
    std::string_view type() const override { return TYPE; }
    // socks4a lets the proxy resolve host names.
    std::string_view scheme() const override { return resolve_ ? "socks4a" : "socks4"; }
    bool resolve() const { return resolve_; }

private:
    bool resolve_;
};

class Socks5ProxyInfo : public ProxyInfo {
public:
    using ProxyInfo::ProxyInfo;
    static constexpr std::string_view TYPE = "SOCKS5";
    std::string_view type() const override { return TYPE; }
    std::string_view scheme() const override { return "socks5h"; }
};

// Chooses the proxy for each request. get_info runs on the core loop for every request.
class ProxySource {
public:
    virtual ~ProxySource() = default;
    // The proxy for this URL, or null for a direct connection (whatever the environment says).
    virtual std::shared_ptr<const ProxyInfo> get_info(const std::string& url) = 0;
    // Told when a request through the source's proxy failed on the network.
    virtual void on_error(const std::string& url) { (void)url; }
};

// One answer for every URL.
class FixedProxySource : public ProxySource {
public:
    explicit FixedProxySource(std::shared_ptr<const ProxyInfo> info) : info_(std::move(info)) {}
    std::shared_ptr<const ProxyInfo> get_info(const std::string&) override { return info_; }

private:
    std::shared_ptr<const ProxyInfo> info_;
};

}  // namespace orvane::net
