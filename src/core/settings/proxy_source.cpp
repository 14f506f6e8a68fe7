/*
 * Turns the chosen proxy mode into the ProxyInfo a client connects with. get_info builds a manual
 * proxy from the fields of the configuration on each call, while the system proxy is parsed from
 * environment variables and kept in one cache shared by all sources. That cache has its own mutex
 * and lasts until system_proxy_changed clears it; config_ belongs to the single source and has no
 * lock.
 */
#include "core/settings/proxy_source.h"

#include <cctype>
#include <charconv>
#include <mutex>

#include "utils/log.h"

namespace orvane::core {

namespace {

struct SystemProxyCache {
    std::mutex mutex;
    // Kept apart from info because null is a valid answer; without it, a system that has no proxy
    // would have its environment read again on each request.
    bool known = false;
    std::shared_ptr<const net::ProxyInfo> info;  // null: there is none
};

SystemProxyCache& system_cache() {
    static SystemProxyCache cache;
    return cache;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Decodes %XX only when two hex digits follow: "p%40ss" gives "p@ss". In "%4z" from_chars stops
// after one digit, so the percent sign is copied as it stands and the rest follows.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned value = 0;
        if (s[i] == '%' && i + 2 < s.size() &&
            std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Expects a lower-case scheme, which parse_proxy makes sure of.
std::optional<std::string_view> type_of_scheme(const std::string& scheme) {
    if (scheme == "http") return "HTTP";
    if (scheme == "https") return "HTTPS";
    // "socks" alone means SOCKS5; the resolving variants libcurl users write are the same kinds.
    if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") return "SOCKS5";
    if (scheme == "socks4" || scheme == "socks4a") return "SOCKS4";
    return std::nullopt;
}

// scheme://[user[:password]@]host[:port][/...]; no scheme means HTTP, as curl reads it.
std::shared_ptr<const net::ProxyInfo> parse_proxy(const std::string& variable, std::string_view value) {
    std::string scheme = "http";
    if (auto sep = value.find("://"); sep != std::string_view::npos) {
        scheme = lower(value.substr(0, sep));
        value.remove_prefix(sep + 3);
    }
    auto type = type_of_scheme(scheme);
    if (!type) {
        log::warning("Ignoring the proxy in {}: unsupported scheme {}", variable, quote_text(scheme));
        return nullptr;
    }
    // Cuts off the path before credentials are looked for, so an @ in the path is not taken for
    // the end of a user name. A slash, ? or # inside a password has to be percent-encoded.
    value = value.substr(0, value.find_first_of("/?#"));
    std::string username;
    ConcealedStr password;
    // Splits at the last @ and then at the first colon, so a password may contain both. Decoding
    // comes after splitting: "joe:a%3Ab@proxy" gives user joe and password "a:b". Without a colon
    // it is all user name and the password stays empty.
    if (auto at = value.rfind('@'); at != std::string_view::npos) {
        auto credentials = value.substr(0, at);
        value.remove_prefix(at + 1);
        auto colon = credentials.find(':');
        username = percent_decode(credentials.substr(0, colon));
        if (colon != std::string_view::npos) password = conceal(percent_decode(credentials.substr(colon + 1)));
    }
    std::string_view host = value;
    std::string_view port_text;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:3128" gives host ::1
    // and port 3128. Otherwise the last colon divides the two.
    if (value.starts_with('[')) {
        auto close = value.find(']');
        if (close == std::string_view::npos) {
            log::warning("Ignoring the proxy in {}: unreadable address", variable);
            return nullptr;
        }
        host = value.substr(1, close - 1);
        auto rest = value.substr(close + 1);
        if (rest.starts_with(':')) port_text = rest.substr(1);
    } else if (auto colon = value.rfind(':'); colon != std::string_view::npos) {
        host = value.substr(0, colon);
        port_text = value.substr(colon + 1);
    }
    // Stands when there is no port or nothing after the colon, whatever the scheme.
    int port = 80;
    if (!port_text.empty()) {
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The whole text must be a number in range: "80a" fails on end, 70000 on the range and a
        // number too big for int on ec.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
            log::warning("Ignoring the proxy in {}: invalid port", variable);
            return nullptr;
        }
    }
    if (host.empty()) {
        log::warning("Ignoring the proxy in {}: no host", variable);
        return nullptr;
    }
    return net::ProxyInfo::build(*type, std::string(host), port, std::move(username), std::move(password));
}

}  // namespace

std::shared_ptr<const net::ProxyInfo> SettingsProxySource::read_system_proxy(const EnvLookup& env) {
    for (const char* kind : {"https", "socks", "all", "http"}) {
        std::string name = std::string(kind) + "_proxy";
        std::string upper = name;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const auto& variable : {name, upper}) {
            auto value = env(variable);
            // An empty variable counts as unset. The first one with content decides alone: if it
            // cannot be parsed the result is null, and the later variables are not tried.
            if (value && !value->empty()) return parse_proxy(variable, *value);
        }
    }
    return nullptr;
}

void SettingsProxySource::system_proxy_changed() {
    auto& cache = system_cache();
    std::lock_guard lock(cache.mutex);
    cache.known = false;
    // Drops the cache's share only; a ProxyInfo already handed out lives on with its holder.
    cache.info.reset();
}

std::shared_ptr<const net::ProxyInfo> SettingsProxySource::get_info(const std::string&) {
    // Until a configuration has been set, the connection is direct.
    if (!config_) return nullptr;
    switch (config_->mode) {
        case ProxyMode::NONE: return nullptr;
        case ProxyMode::MANUAL: {
            // The setting's check lets no manual configuration through without these.
            if (!config_->type || !config_->host || !config_->port) return nullptr;
            return net::ProxyInfo::build(to_text(*config_->type), *config_->host, static_cast<int>(*config_->port),
                                         config_->username.value_or(""),
                                         config_->password.value_or(ConcealedStr()));
        }
        case ProxyMode::SYSTEM: {
            auto& cache = system_cache();
            // Held during the read, so that simultaneous first requests read the environment once.
            // known is set last: if the read throws, the next request tries again.
            std::lock_guard lock(cache.mutex);
            if (!cache.known) {
                cache.info = read_system_proxy();
                cache.known = true;
            }
            return cache.info;
        }
    }
    return nullptr;
}

}  // namespace orvane::core
