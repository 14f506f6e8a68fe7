#pragma once
// The OAuth2 side of each provider: its login address, the token requests and the reading of
// their answers, and who the logged-in user is. Requests are described here (RequestSpec) and
// sent by the token keeper and the login works, so that what goes on the wire is testable without
// a network.
//
// One provider object per cloud lives in an OAuth2Registry. It holds the PKCE verifier of the last
// login started for its cloud: a second login for the same cloud started before the first one's
// code exchange replaces it, so only the latest login of a cloud can complete.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/cloud/account.h"
#include "sync/cloud/endpoint_settings.h"
#include "sync/cloud/errors.h"
#include "sync/cloud/oauth2_key.h"
#include "sync/cloud/url_text.h"
#include "utils/concealed.h"

namespace orvane::cloud {

inline constexpr std::string_view USER_AGENT = "Orvane for Desktop (gzip)";
inline constexpr std::string_view FORM_CONTENT_TYPE = "application/x-www-form-urlencoded";
inline constexpr std::string_view CODE_CHALLENGE_METHOD = "S256";

// An HTTP request to be sent. The body is concealed: token requests carry secrets.
struct RequestSpec {
    std::string method;
    std::string url;
    Params headers;
    ConcealedStr body;
};

// A PKCE pair: the verifier stays here, the challenge goes in the login address.
struct CodeChallenge {
    ConcealedStr verifier;
    std::string challenge;
};

// 40 secure random bytes as URL-safe Base64 with everything but letters and digits removed; the
// challenge is the unpadded URL-safe Base64 of the verifier's SHA-256.
CodeChallenge make_code_challenge();
std::string code_challenge_of(std::string_view verifier);

// A token endpoint's answer to a refresh.
struct TokenAnswer {
    ConcealedStr access_token;
    std::optional<ConcealedStr> refresh_token;  // present when the provider rotated it
    std::optional<double> expires_in;
};

// What the keeper waits before refreshing a token that lives expires_in seconds: ten minutes
// before it ends, but never sooner than 10 seconds from now.
double next_refresh_delay(std::optional<double> expires_in);

class OAuth2Provider {
public:
    struct Config {
        std::string cloud;         // "gd", "od", "dx"
        std::string display_name;  // "Google Drive", for messages
        std::string auth_url;
        std::string token_url;
        std::optional<std::string> redirect_uri;
        std::vector<std::string> scopes;
        Params extra_auth_params;  // access_type, prompt, token_access_type
        std::string client_id;
        ConcealedStr client_secret;
        bool needs_client_secret = true;
        // The provider sends the user back to the connect service, whose address must be set.
        bool needs_redirect = false;
    };

    OAuth2Provider(Config config, EndpointSettings settings);
    virtual ~OAuth2Provider() = default;

    const std::string& cloud() const { return config_.cloud; }
    const Config& config() const { return config_; }

    // A fresh verifier, kept as this cloud's latest; returns its challenge.
    std::string generate_code_challenge();
    const ConcealedStr& code_verifier() const { return verifier_; }

    // The provider's own authorisation address for a manual (pasted-code) login, with a fresh
    // challenge. Fails with EndpointSettingsError naming the missing setting.
    std::string login_uri();

    // The authorisation-code grant. Empty values are left out of the form.
    RequestSpec code_exchange_request(std::string_view api_id, const ConcealedStr& api_secret,
                                      const std::optional<std::string>& redirect_uri,
                                      const ConcealedStr& code, const ConcealedStr& verifier) const;
    // The same with this provider's configured client, redirect address and latest verifier.
    RequestSpec code_exchange_request_by_auth_code(const ConcealedStr& code) const;
    // The refresh-token grant for an account's key.
    RequestSpec refresh_request(const OAuth2ApiKey& key) const;

    // The key and access token from a code exchange's answer. A provider that issues no refresh
    // token gets the access token as its refresh token. Throws cloud Error on an answer without
    // an access token.
    static std::pair<OAuth2ApiKey, ConcealedStr> read_code_exchange(
        std::string_view api_id, const ConcealedStr& api_secret, const nlohmann::ordered_json& answer);
    static TokenAnswer read_token_answer(const nlohmann::ordered_json& answer);

    virtual RequestSpec user_info_request(const ConcealedStr& access_token) const = 0;
    virtual UserInfo read_user_info(const nlohmann::ordered_json& answer) const = 0;

protected:
    const EndpointSettings& settings() const { return settings_; }
    // The setting holding this provider's client id ("gd.client_id").
    void require_client() const;
    RequestSpec token_request(const Params& form) const;

private:
    Config config_;
    EndpointSettings settings_;
    ConcealedStr verifier_;
};

// Google Drive, OneDrive and Dropbox as the endpoints settings describe them.
std::unique_ptr<OAuth2Provider> make_gd_provider(const EndpointSettings& settings);
std::unique_ptr<OAuth2Provider> make_od_provider(const EndpointSettings& settings);
std::unique_ptr<OAuth2Provider> make_dx_provider(const EndpointSettings& settings);

// The account a finished login makes: the user's information with the key's five fields in its
// extras, added now.
Account account_from_login(UserInfo info, const OAuth2ApiKey& key);

inline constexpr std::string_view INVALID_AUTH_CODE_MESSAGE =
    "Auth code received is invalid. Please try again.";

// The error for a refused code exchange: a pasted code the provider calls "invalid_grant" is the
// user's typo (BadRequest with INVALID_AUTH_CODE_MESSAGE); anything else is the provider's error.
std::unique_ptr<Error> code_exchange_error(int status, std::string_view body);

// What the token keeper does with a refused refresh.
enum class RefreshFailure {
    RATE_LIMITED,   // 403: the token endpoint's way of saying "slow down"; wait 25 s, ask again
    INVALID_TOKEN,  // anything else: the refresh token is no good, the user must log in again
};
RefreshFailure refresh_failure_of(int status);
inline constexpr double REFRESH_RATE_LIMIT_WAIT = 25;

class OAuth2Registry {
public:
    // Holds the three providers built from the settings.
    explicit OAuth2Registry(EndpointSettings settings);

    // Replaces the provider of a cloud (a provider module adding what is particular to it).
    void register_provider(std::unique_ptr<OAuth2Provider> provider);
    // Throws std::invalid_argument for an unknown cloud key.
    OAuth2Provider& for_cloud(std::string_view cloud);
    // The same provider, shared with token keepers and login works that may outlive a call.
    std::shared_ptr<OAuth2Provider> shared_for_cloud(std::string_view cloud);
    const EndpointSettings& settings() const { return settings_; }

private:
    EndpointSettings settings_;
    std::map<std::string, std::shared_ptr<OAuth2Provider>, std::less<>> providers_;
};

}  // namespace orvane::cloud
