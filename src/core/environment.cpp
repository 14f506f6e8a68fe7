/*
 * Builds the start-up options from one table: an option's field name gives both its command-line
 * spelling and its environment variable, and its kind decides how the text is parsed. build()
 * scans the arguments into raw strings, asks the environment for what is missing, converts the
 * values and then settles the profile, application name, host and log setting. resolve_profile()
 * does its own scan, so it also works without a build. set_log_to_stderr() must come before
 * build() for its value to be carried.
 */
#include "core/environment.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

namespace orvane::core {

namespace {

std::atomic<bool> g_log_to_stderr{false};

std::string upper(std::string_view text) {
    std::string out(text);
    // The cast matters: toupper() is undefined for a negative char, which a non-ASCII byte can be.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// "no_snap_to_tray" becomes "--no-snap-to-tray".
std::string option_name(std::string_view field) {
    std::string out = "--";
    for (char c : field) out += c == '_' ? '-' : c;
    return out;
}

using Kind = EnvOption::Kind;

// Raw values found on the command line, by field.
std::map<std::string, std::string, std::less<>> scan_args(const std::vector<std::string>& args) {
    // A repeated option overwrites its earlier value, so "--host a --host b" gives "b".
    std::map<std::string, std::string, std::less<>> found;
    const auto& options = environment_options();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        if (arg.rfind("--", 0) != 0) continue;
        auto eq = arg.find('=');
        // Without an equals sign eq is npos and the whole argument is the name. Only the first
        // sign splits: "--host=a=b" gives the value "a=b".
        std::string name = arg.substr(0, eq);
        for (const auto& opt : options) {
            if (option_name(opt.field) != name) continue;
            if (opt.kind == Kind::FLAG) {
                // A flag does not consume the next word: "--persist no" gives "true" and "no" is
                // then skipped as positional, while "--persist=no" gives "no".
                found[std::string(opt.field)] = eq == std::string::npos ? "true" : arg.substr(eq + 1);
            } else if (eq != std::string::npos) {
                found[std::string(opt.field)] = arg.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                // The next word is taken whatever it looks like, and advancing i keeps it from
                // being scanned as an option itself.
                found[std::string(opt.field)] = args[++i];
            } else {
                throw EnvironmentError(fmt::format("Option {} requires a value", name));
            }
            break;
        }
    }
    return found;
}

}  // namespace

EnvLookup process_env() {
    return [](const std::string& name) -> std::optional<std::string> {
        // A variable that is set but empty comes back as an empty string, not as nullopt, so
        // build() still treats it as given.
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
}

// A new entry is recognised by the scan at once, but build() must also assign it: a TEXT or FLAG
// field without a branch there is dropped, and a NUMBER is written to debug.
const std::vector<EnvOption>& environment_options() {
    static const std::vector<EnvOption> options = {
        {"app_name", Kind::TEXT, true, ""},
        {"profile", Kind::TEXT, true, "Set which profile to use"},
        {"host", Kind::TEXT, false, ""},
        {"ca_path", Kind::TEXT, true, "Set the CA path used for Curl"},
        {"ca_bundle", Kind::TEXT, true,
         "Set the CA bundle used for Curl. If set, this is ignores the ca_path"},
        {"debug", Kind::NUMBER, true, "Show additional debug logs"},
        {"html_debug", Kind::FLAG, false, ""},
        {"no_snap_to_tray", Kind::FLAG, false, ""},
        {"skip_logs_pruning", Kind::FLAG, false, ""},
        {"skip_local_scan", Kind::FLAG, false, ""},
        {"persist", Kind::FLAG, false, ""},
        {"reset", Kind::FLAG, false, ""},
        {"product_name", Kind::TEXT, false, ""},
        {"user_settings_db_path", Kind::TEXT, false, ""},
        {"endpoints", Kind::TEXT, false, ""},
    };
    return options;
}

std::string capitalized(std::string_view app_name) {
    std::string out(app_name);
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

std::string profile_folder_name(std::string_view app_name, std::string_view profile) {
    std::string name = capitalized(app_name);
    // An empty profile counts as "prod". "orvane" with "dev" gives "Orvane-dev".
    if (!profile.empty() && profile != "prod") name += fmt::format("-{}", profile);
    return name;
}

std::string Environment::profile_name() const { return profile_folder_name(app_name, profile); }

std::optional<bool> parse_truth(std::string_view text) {
    std::string t;
    for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "1" || t == "true" || t == "t" || t == "yes" || t == "y" || t == "on") return true;
    if (t == "0" || t == "false" || t == "f" || t == "no" || t == "n" || t == "off") return false;
    // Other text, the empty string included, is neither true nor false; the caller decides what
    // that means.
    return std::nullopt;
}

void set_log_to_stderr(bool enabled) { g_log_to_stderr = enabled; }
bool log_to_stderr_at_start() { return g_log_to_stderr; }

std::string default_app_host(std::string_view app_name) {
    static const std::map<std::string, std::string, std::less<>> DEFAULT_APP_HOSTS = {
        {"orvane", "https://www.orvane.app"},
        {"vemba", "https://www.vemba.app"},
    };
    auto it = DEFAULT_APP_HOSTS.find(app_name);
    // An application name not in the table gets the "orvane" host.
    return it != DEFAULT_APP_HOSTS.end() ? it->second : DEFAULT_APP_HOSTS.at("orvane");
}

std::string resolve_profile(const std::string& app_name, const std::vector<std::string>& args,
                            const EnvLookup& env) {
    auto found = scan_args(args);
    // An empty value does not count as a choice: "--profile=" falls through to the variables, and
    // an empty variable to the next one.
    if (auto it = found.find("profile"); it != found.end() && !it->second.empty()) return it->second;
    const std::string app = upper(app_name);
    for (const auto& var : {app + "_START_PROFILE", app + "_PROFILE"})
        if (auto v = env(var); v && !v->empty()) return *v;
    return "prod";
}

Environment Environment::build(const std::string& app_name, const std::vector<std::string>& args,
                               const EnvLookup& env) {
    auto found = scan_args(args);
    const std::string app = upper(app_name);
    Environment e;
    for (const auto& opt : environment_options()) {
        std::string field(opt.field);
        std::string source = option_name(opt.field);
        std::optional<std::string> raw;
        // The command line wins even with an empty value: "--host=" hides ORVANE_HOST, and the
        // default host is filled in below.
        if (auto it = found.find(field); it != found.end()) {
            raw = it->second;
        } else {
            // The source is renamed so that an error names the variable the value came from
            // instead of the option.
            source = app + "_" + upper(opt.field);
            raw = env(source);
        }
        if (!raw) continue;
        auto bad = [&](std::string_view expected) {
            return EnvironmentError(
                fmt::format("Invalid value '{}' for {}: {} expected", *raw, source, expected));
        };
        switch (opt.kind) {
            case Kind::TEXT: {
                // app_name is in the table but matches no branch, so its value is dropped here and
                // the function's argument is used.
                std::string* target = nullptr;
                if (field == "profile") target = &e.profile;
                else if (field == "host") target = &e.host;
                else if (field == "ca_path") target = &e.ca_path;
                else if (field == "ca_bundle") target = &e.ca_bundle;
                else if (field == "product_name") target = &e.product_name;
                else if (field == "user_settings_db_path") target = &e.user_settings_db_path;
                else if (field == "endpoints") target = &e.endpoints;
                if (target) *target = *raw;
                break;
            }
            case Kind::NUMBER: {
                int value = 0;
                const char* end = raw->data() + raw->size();
                auto [ptr, ec] = std::from_chars(raw->data(), end, value);
                // from_chars stops at the first character it cannot use, so "12x" is caught by ptr
                // and a number too large for int by ec. "-1" is accepted; "+1" and " 1" are not.
                if (raw->empty() || ec != std::errc{} || ptr != end) throw bad("a whole number");
                e.debug = value;
                break;
            }
            case Kind::FLAG: {
                auto value = parse_truth(*raw);
                if (!value) throw bad("a truth value");
                if (field == "html_debug") e.html_debug = *value;
                else if (field == "no_snap_to_tray") e.no_snap_to_tray = *value;
                else if (field == "skip_logs_pruning") e.skip_logs_pruning = *value;
                else if (field == "skip_local_scan") e.skip_local_scan = *value;
                else if (field == "persist") e.persist = *value;
                else if (field == "reset") e.reset = *value;
                break;
            }
        }
    }
    // This replaces the profile set in the loop, which knows nothing of <APP>_START_PROFILE and
    // would keep an empty value.
    e.profile = resolve_profile(app_name, args, env);
    e.app_name = app_name;
    if (e.host.empty()) e.host = default_app_host(app_name);
    e.log_to_stderr = log_to_stderr_at_start();
    return e;
}

}  // namespace orvane::core
