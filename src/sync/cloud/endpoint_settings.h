#pragma once
// Where the providers, the connect service and the login relay live, and the OAuth2 client
// credentials the program logs in with. None of it is compiled in beyond the providers' public
// production addresses: client ids and secrets, and the connect and relay services, come from the
// endpoints file (docs/endpoints.md).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/concealed.h"
#include "utils/errors.h"

namespace orvane::cloud {

inline constexpr std::string_view ENDPOINTS_FILE_NAME = "endpoints.json";
inline constexpr std::string_view ENDPOINTS_ENV_VAR = "ORVANE_ENDPOINTS";

class EndpointSettingsError : public orvane::Error {
public:
    using orvane::Error::Error;
};

struct GDEndpoints {
    std::string auth_url;
    std::string token_url;
    std::string revoke_url;
    std::string userinfo_url;
    std::string api_url;
    std::string upload_url;
    std::string batch_url;
    std::string client_id;
    ConcealedStr client_secret;
};

struct ODEndpoints {
    std::string auth_url;
    std::string token_url;
    std::string graph_url;
    std::string client_id;
};

struct DXEndpoints {
    std::string auth_url;
    std::string token_url;
    std::string api_url;
    std::string content_url;
    std::string client_id;
    ConcealedStr client_secret;
};

struct ConnectEndpoints {
    std::string connect_url;  // the connect service's login page base ("https://host/connect")
    std::string relay_url;    // the relay database's base address
};

struct EndpointSettings {
    GDEndpoints gd;
    ODEndpoints od;
    DXEndpoints dx;
    ConnectEndpoints connect;
    // Where these came from, for messages: a file path, or "built-in production addresses".
    std::string source;

    // The providers' public production addresses, with no client credentials and no connect or
    // relay service.
    static EndpointSettings production();

    // The production addresses overridden by the keys of a JSON text. Throws EndpointSettingsError
    // naming the source and the key for text that is no JSON object, a value that is no text or
    // an address that is no http(s) URL. Unknown keys are logged and ignored.
    static EndpointSettings from_json_text(std::string_view text, std::string source);

    // The file named by the start option, else by ORVANE_ENDPOINTS, else "endpoints.json" in the
    // configuration folder, else production(). A file named explicitly must exist.
    static EndpointSettings load(const std::optional<std::filesystem::path>& option_path,
                                 const std::filesystem::path& config_dir);
};

// The setting that must be filled in, as "<section>.<key>", in a message that says where.
[[noreturn]] void throw_missing_setting(const EndpointSettings& settings, std::string_view key,
                                        std::string_view what);

}  // namespace orvane::cloud
