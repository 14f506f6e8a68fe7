// SettingsProxySource: which proxy each mode gives, and the system proxy from the environment.

#include "core/settings/proxy_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

namespace orvane::core {
namespace {

using Vars = std::map<std::string, std::string>;

// The lambda keeps its own copy of the map, so the returned lookup stays valid after a temporary
// argument is gone. An absent name gives nullopt, which stays distinct from a variable set to an
// empty string.
EnvLookup lookup(const Vars& vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// "TYPE host:port user:password", or "none".
std::string describe(const std::shared_ptr<const net::ProxyInfo>& info) {
    if (!info) return "none";
    std::string out = fmt::format("{} {}:{}", info->type(), info->host(), info->port());
    if (!info->username().empty() || !info->password().empty())
        out += fmt::format(" {}:{}", info->username(), info->password().value());
    return out;
}

TEST(SystemProxy, PrecedenceSchemesAndDefaults) {
    struct Case {
        Vars vars;
        std::string expected;
    };
    // Each row pins one rule by giving variables that compete or a value at the edge. https_proxy
    // and all_proxy each win over http_proxy, socks_proxy wins over both others in its row, and
    // lower case wins over upper case. An empty https_proxy counts as unset, so http_proxy is
    // used. A missing port becomes 80 for http, and a missing scheme means HTTP. Escapes are
    // decoded in the credentials, so "me%40corp" gives "me@corp". A bad scheme, port or host gives
    // no proxy.
    const std::vector<Case> cases{
        {{}, "none"},
        {{{"https_proxy", "http://first:3128"}, {"http_proxy", "http://second:8080"}}, "HTTP first:3128"},
        {{{"socks_proxy", "socks://s:1080"}, {"all_proxy", "http://a:1"}, {"http_proxy", "http://h:2"}},
         "SOCKS5 s:1080"},
        {{{"all_proxy", "https://a:443"}, {"http_proxy", "http://h:2"}}, "HTTPS a:443"},
        {{{"ALL_PROXY", "socks5://a:9050"}, {"http_proxy", "http://h:2"}}, "SOCKS5 a:9050"},
        {{{"http_proxy", "http://h"}}, "HTTP h:80"},
        {{{"HTTP_PROXY", "http://upper:1"}}, "HTTP upper:1"},
        {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "HTTP lower:2"},
        {{{"https_proxy", ""}, {"http_proxy", "http://h:2"}}, "HTTP h:2"},
        {{{"socks_proxy", "socks4://s:1080"}}, "SOCKS4 s:1080"},
        {{{"http_proxy", "http://me%40corp:p%3Aw@h:3128/"}}, "HTTP h:3128 me@corp:p:w"},
        {{{"http_proxy", "http://me@h:3128"}}, "HTTP h:3128 me:"},
        {{{"http_proxy", "proxy.lan:3128"}}, "HTTP proxy.lan:3128"},
        {{{"http_proxy", "HTTP://[::1]:8080"}}, "HTTP ::1:8080"},
        {{{"http_proxy", "ftp://h:21"}}, "none"},
        {{{"http_proxy", "http://h:99999"}}, "none"},
        {{{"http_proxy", "http://h:80x"}}, "none"},
        {{{"http_proxy", "http://:8080"}}, "none"},
    };
    for (const auto& c : cases) {
        // Spells out the row's variables so that a failed check names its case.
        std::string vars;
        for (const auto& [k, v] : c.vars) vars += k + "=" + v + " ";
        EXPECT_EQ(describe(SettingsProxySource::read_system_proxy(lookup(c.vars))), c.expected) << vars;
    }
}

TEST(SettingsProxySource, EachModeGivesItsProxy) {
    SettingsProxySource source;
    EXPECT_EQ(source.get_info("https://a.example/"), nullptr);  // nothing configured yet

    ProxyConfig manual{ProxyMode::MANUAL, ProxyType::SOCKS4, "proxy.lan", 1080, "me", conceal("pw")};
    source.set_proxy_config(manual);
    auto info = source.get_info("https://a.example/");
    ASSERT_TRUE(info);
    EXPECT_EQ(describe(info), "SOCKS4 proxy.lan:1080 me:pw");
    // The address has the socks4a scheme, with which the proxy resolves host names itself, and it
    // leaves out the credentials.
    EXPECT_EQ(info->proxy_address(), "socks4a://proxy.lan:1080");

    // Host, port and credentials stay filled in, so the null result shows that the mode alone
    // decides.
    manual.mode = ProxyMode::NONE;
    source.set_proxy_config(manual);
    EXPECT_EQ(source.get_info("https://a.example/"), nullptr);
}

// The system proxy is read from the process environment once, shared by every source, and read
// again only when told that it changed.
TEST(SettingsProxySource, TheSystemProxyIsCachedForEverySource) {
    // Any of these left over from the developer's shell could take precedence over http_proxy.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "socks_proxy", "SOCKS_PROXY", "all_proxy",
                             "ALL_PROXY", "HTTP_PROXY"})
        unsetenv(name);
    setenv("http_proxy", "http://first:1", 1);
    // Drops a value that an earlier read in this process may have cached.
    SettingsProxySource::system_proxy_changed();

    SettingsProxySource a;
    a.set_proxy_config(ProxyConfig{});
    EXPECT_EQ(describe(a.get_info("http://x/")), "HTTP first:1");

    setenv("http_proxy", "http://second:2", 1);
    // Created after the variable changed, yet it still gets the first proxy, because the cache
    // does not belong to one source.
    SettingsProxySource b;
    b.set_proxy_config(ProxyConfig{});
    EXPECT_EQ(describe(b.get_info("http://x/")), "HTTP first:1");

    SettingsProxySource::system_proxy_changed();
    // The existing source picks up the new value without another set_proxy_config.
    EXPECT_EQ(describe(a.get_info("http://x/")), "HTTP second:2");

    unsetenv("http_proxy");
    SettingsProxySource::system_proxy_changed();
    EXPECT_EQ(a.get_info("http://x/"), nullptr);  // none, and that is cached too
    setenv("http_proxy", "http://third:3", 1);
    EXPECT_EQ(a.get_info("http://x/"), nullptr);
    unsetenv("http_proxy");
    SettingsProxySource::system_proxy_changed();
}

}  // namespace
}  // namespace orvane::core
