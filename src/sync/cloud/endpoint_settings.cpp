/*
 * Builds the table of service addresses and client credentials. load picks one source, and
 * from_json_text lays the keys of that JSON over the values from production(), so a file needs to
 * hold only what differs. The settings carry the name of their source along, which the error
 * messages and throw_missing_setting quote. Wrong types and malformed addresses throw
 * EndpointSettingsError, whereas unknown keys are merely logged.
 */
#include "sync/cloud/endpoint_settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/log.h"

namespace orvane::cloud {

// Also the starting point of from_json_text, so an address changed here changes for every file
// that does not override it.
EndpointSettings EndpointSettings::production() {
    EndpointSettings s;
    s.gd.auth_url = "https://accounts.google.com/o/oauth2/auth";
    s.gd.token_url = "https://oauth2.googleapis.com/token";
    s.gd.revoke_url = "https://oauth2.googleapis.com/revoke";
    s.gd.userinfo_url = "https://www.googleapis.com/oauth2/v1/userinfo";
    s.gd.api_url = "https://www.googleapis.com/drive/v3";
    s.gd.upload_url = "https://www.googleapis.com/upload/drive/v3";
    s.gd.batch_url = "https://www.googleapis.com/batch/drive/v3";
    s.od.auth_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
    s.od.token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
    s.od.graph_url = "https://graph.microsoft.com/v1.0";
    s.dx.auth_url = "https://www.dropbox.com/oauth2/authorize";
    s.dx.token_url = "https://api.dropboxapi.com/oauth2/token";
    s.dx.api_url = "https://api.dropboxapi.com/2";
    s.dx.content_url = "https://content.dropboxapi.com/2";
    s.source = "built-in production addresses";
    return s;
}

namespace {

using Json = nlohmann::ordered_json;

// Reads one parsed document. It holds references to the JSON and the source name, and section
// returns pointers into that JSON, so both must outlive it.
struct Reader {
    const Json& root;
    const std::string& source;

    // A missing or null section gives a null pointer, which text, secret and warn_unknown accept
    // and treat as nothing to do. Callers therefore need no check of their own.
    const Json* section(std::string_view name) const {
        auto it = root.find(name);
        if (it == root.end() || it->is_null()) return nullptr;
        if (!it->is_object())
            throw EndpointSettingsError(
                fmt::format("{}: \"{}\" must be a JSON object, not {}", source, name, it->type_name()));
        return &*it;
    }

    void text(const Json* sec, std::string_view sec_name, std::string_view key, std::string& out,
              bool is_url) const {
        if (!sec) return;
        auto it = sec->find(key);
        if (it == sec->end() || it->is_null()) return;
        if (!it->is_string())
            throw EndpointSettingsError(fmt::format("{}: \"{}.{}\" must be a text, not {}", source,
                                                    sec_name, key, it->type_name()));
        std::string value = it->get<std::string>();
        if (is_url && !value.empty() && value.rfind("https://", 0) != 0 &&
            value.rfind("http://", 0) != 0)
            throw EndpointSettingsError(fmt::format(
                "{}: \"{}.{}\" must be an http:// or https:// address", source, sec_name, key));
        // A trailing slash would double up when paths are appended.
        if (is_url)
            while (value.size() > 1 && value.back() == '/' && value.find("://") + 3 < value.size())
                value.pop_back();
        out = std::move(value);
    }

    // Unlike text, an empty value leaves out as it was. Type errors from text name the key and the
    // type found, not the value.
    void secret(const Json* sec, std::string_view sec_name, std::string_view key,
                ConcealedStr& out) const {
        std::string value;
        text(sec, sec_name, key, value, false);
        if (!value.empty()) out = conceal(std::move(value));
    }

    // The list of known keys must match the keys read by text and secret; one missing from it
    // would take effect and still be logged as ignored. An empty sec_name stands for the top
    // level, where the key is shown without a dot.
    void warn_unknown(const Json* sec, std::string_view sec_name,
                      std::initializer_list<std::string_view> known) const {
        if (!sec) return;
        for (const auto& [key, value] : sec->items()) {
            bool found = false;
            for (auto k : known) found = found || key == k;
            if (!found)
                log::warning("{}: unknown key \"{}{}{}\" ignored", source, sec_name,
                             sec_name.empty() ? "" : ".", key);
        }
    }
};

}  // namespace

EndpointSettings EndpointSettings::from_json_text(std::string_view text, std::string source) {
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw EndpointSettingsError(fmt::format("{} is not valid JSON: {}", source, e.what()));
    }
    if (!root.is_object())
        throw EndpointSettingsError(fmt::format("{} must hold a JSON object", source));

    EndpointSettings s = production();
    // Copied, not moved, because the Reader below refers to source for its messages.
    s.source = source;
    Reader r{root, source};
    r.warn_unknown(&root, "", {"gd", "od", "dx", "connect"});

    const Json* gd = r.section("gd");
    r.text(gd, "gd", "auth_url", s.gd.auth_url, true);
    r.text(gd, "gd", "token_url", s.gd.token_url, true);
    r.text(gd, "gd", "revoke_url", s.gd.revoke_url, true);
    r.text(gd, "gd", "userinfo_url", s.gd.userinfo_url, true);
    r.text(gd, "gd", "api_url", s.gd.api_url, true);
    r.text(gd, "gd", "upload_url", s.gd.upload_url, true);
    r.text(gd, "gd", "batch_url", s.gd.batch_url, true);
    r.text(gd, "gd", "client_id", s.gd.client_id, false);
    r.secret(gd, "gd", "client_secret", s.gd.client_secret);
    r.warn_unknown(gd, "gd", {"auth_url", "token_url", "revoke_url", "userinfo_url", "api_url",
                              "upload_url", "batch_url", "client_id", "client_secret"});

    // This section has no client_secret, so that key is reported as unknown here.
    const Json* od = r.section("od");
    r.text(od, "od", "auth_url", s.od.auth_url, true);
    r.text(od, "od", "token_url", s.od.token_url, true);
    r.text(od, "od", "graph_url", s.od.graph_url, true);
    r.text(od, "od", "client_id", s.od.client_id, false);
    r.warn_unknown(od, "od", {"auth_url", "token_url", "graph_url", "client_id"});

    const Json* dx = r.section("dx");
    r.text(dx, "dx", "auth_url", s.dx.auth_url, true);
    r.text(dx, "dx", "token_url", s.dx.token_url, true);
    r.text(dx, "dx", "api_url", s.dx.api_url, true);
    r.text(dx, "dx", "content_url", s.dx.content_url, true);
    r.text(dx, "dx", "client_id", s.dx.client_id, false);
    r.secret(dx, "dx", "client_secret", s.dx.client_secret);
    r.warn_unknown(dx, "dx", {"auth_url", "token_url", "api_url", "content_url", "client_id",
                              "client_secret"});

    // production() sets neither of these addresses, so they stay empty unless the file gives them.
    const Json* connect = r.section("connect");
    r.text(connect, "connect", "connect_url", s.connect.connect_url, true);
    r.text(connect, "connect", "relay_url", s.connect.relay_url, true);
    r.warn_unknown(connect, "connect", {"connect_url", "relay_url"});
    return s;
}

namespace {

// Binary mode hands the bytes to the JSON parser unchanged. An empty file gives an empty text,
// which from_json_text then refuses as invalid JSON.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EndpointSettingsError(fmt::format("cannot read the endpoints file {}", path.string()));
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

}  // namespace

EndpointSettings EndpointSettings::load(const std::optional<std::filesystem::path>& option_path,
                                        const std::filesystem::path& config_dir) {
    std::optional<std::filesystem::path> named = option_path;
    // An empty option path counts as not given, and an empty environment variable as not set, so
    // each falls through to the next source.
    if (!named || named->empty()) {
        named.reset();
        if (const char* env = std::getenv(std::string(ENDPOINTS_ENV_VAR).c_str()); env && *env)
            named = std::filesystem::path(env);
    }
    // A path that was named is final: if it cannot be read, read_file throws instead of trying the
    // configuration folder or the built-in addresses.
    if (named) return from_json_text(read_file(*named), named->string());

    auto default_path = config_dir / ENDPOINTS_FILE_NAME;
    std::error_code ec;
    // With an error_code, exists does not throw filesystem_error, so a configuration folder that
    // does not exist simply leads to production().
    if (std::filesystem::exists(default_path, ec))
        return from_json_text(read_file(default_path), default_path.string());
    return production();
}

// The quoted source tells the reader whether a file was loaded, and which one, or whether the
// built-in addresses are in use.
void throw_missing_setting(const EndpointSettings& settings, std::string_view key,
                           std::string_view what) {
    throw EndpointSettingsError(fmt::format(
        "No {} is configured: set \"{}\" in the endpoints file (currently: {}; see "
        "docs/endpoints.md)",
        what, key, settings.source));
}

}  // namespace orvane::cloud
