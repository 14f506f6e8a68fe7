#pragma once
// The proxy the HTTP clients use, as the settings choose it: none, the system's (the *_proxy
// variables of the environment, read once per process), or the one the user typed in.

#include <memory>
#include <optional>
#include <string>

#include "core/environment.h"
#include "core/settings/app_settings.h"
#include "net/proxy.h"

namespace orvane::core {

class SettingsProxySource : public net::ProxySource {
public:
    // Core loop: bound to the PROXY_CONFIG setting.
    void set_proxy_config(ProxyConfig config) { config_ = std::move(config); }
    const std::optional<ProxyConfig>& proxy_config() const { return config_; }

    // Null means a direct connection, which the client enforces even when *_proxy variables are
    // set (libcurl would otherwise read them on its own). The URL does not matter.
    std::shared_ptr<const net::ProxyInfo> get_info(const std::string& url) override;
    void on_error(const std::string&) override {}

    // Forgets the system proxy shared by every source; the next SYSTEM request reads it again.
    static void system_proxy_changed();

    // The environment's proxy: the first of https_proxy, socks_proxy, all_proxy, http_proxy that
    // is set (each in lower or upper case, lower case first). Null when none is set or the one
    // found cannot be used (logged).
    static std::shared_ptr<const net::ProxyInfo> read_system_proxy(const EnvLookup& env = process_env());

private:
    std::optional<ProxyConfig> config_;
};

}  // namespace orvane::core
