/*
 * Describes the OAuth2 requests of three clouds and reads their answers, while sending nothing
 * itself. A login starts in login_uri(), which keeps a fresh verifier in the provider and puts its
 * challenge in the address; the code exchange later sends that verifier, so both steps must use
 * the same provider object. The exchange's answer becomes a key, which then drives the refresh
 * requests and is stored with the account. The shared class does all of this from its Config; the
 * subclasses add just the user information request and its reading.
 */
#include "sync/cloud/oauth2_provider.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "sync/cloud/crypto.h"
#include "sync/cloud/errors.h"
#include "utils/record.h"

namespace orvane::cloud {

using Json = nlohmann::ordered_json;

CodeChallenge make_code_challenge() {
    std::string verifier;
    // Providers refuse verifiers under 43 characters; 40 bytes give 54 before the filter, so a
    // second draw is all but never needed.
    while (verifier.size() < 43) {
        // A short draw is thrown away, not extended, so the verifier has at most 54 characters.
        verifier.clear();
        // The filter drops "-" and "_" from the URL-safe alphabet, and "=" should there be
        // padding.
        for (char c : base64url_encode(random_bytes(40)))
            if (std::isalnum(static_cast<unsigned char>(c))) verifier += c;
    }
    // The challenge has to be computed first, because the next line moves the verifier's text
    // away.
    std::string challenge = code_challenge_of(verifier);
    return {conceal(std::move(verifier)), std::move(challenge)};
}

// Hashes the verifier's text, not the random bytes behind it, since the text is what the provider
// receives and hashes for comparison. The 32-byte digest gives 43 characters; padding would break
// the match.
std::string code_challenge_of(std::string_view verifier) {
    return base64url_encode(sha256(verifier), false);
}

// A lifetime of 3600 gives 3000 seconds. One of 605 would give 5 and is raised to 10. A missing
// lifetime counts as 0, gives -600 and also ends at 10.
double next_refresh_delay(std::optional<double> expires_in) {
    return std::max(expires_in.value_or(0) - 600.0, 10.0);
}

OAuth2Provider::OAuth2Provider(Config config, EndpointSettings settings)
    : config_(std::move(config)), settings_(std::move(settings)) {}

// Overwrites the verifier that code_exchange_request_by_auth_code() sends, so a call here ends the
// chances of a login still waiting for its code.
std::string OAuth2Provider::generate_code_challenge() {
    auto pair = make_code_challenge();
    verifier_ = std::move(pair.verifier);
    return pair.challenge;
}

// Builds the setting's name from the cloud key, for example "gd.client_id". The secret is checked
// only for clouds that need one, so a public client passes with an empty secret.
void OAuth2Provider::require_client() const {
    if (config_.client_id.empty())
        throw_missing_setting(settings_, config_.cloud + ".client_id",
                              "OAuth2 client id for " + config_.display_name);
    if (config_.needs_client_secret && config_.client_secret.empty())
        throw_missing_setting(settings_, config_.cloud + ".client_secret",
                              "OAuth2 client secret for " + config_.display_name);
}

// All settings are checked before the new challenge is made. A call that fails on a missing
// setting therefore leaves the verifier of an earlier, unfinished login in place.
std::string OAuth2Provider::login_uri() {
    require_client();
    if (config_.auth_url.empty())
        throw_missing_setting(settings_, config_.cloud + ".auth_url",
                              "authorisation address for " + config_.display_name);
    if (config_.needs_redirect && !config_.redirect_uri)
        throw_missing_setting(settings_, "connect.connect_url",
                              "connect service address (it receives the login's redirect)");
    Params params{{"response_type", "code"}, {"client_id", config_.client_id}};
    // The code exchange must repeat this address exactly; both take it from config_.
    if (config_.redirect_uri) params.emplace_back("redirect_uri", *config_.redirect_uri);
    if (!config_.scopes.empty()) {
        std::string scope;
        // Scopes are joined by single spaces, with none in front: "openid" and "email" become
        // "openid email".
        for (const auto& s : config_.scopes) scope += (scope.empty() ? "" : " ") + s;
        params.emplace_back("scope", scope);
    }
    for (const auto& p : config_.extra_auth_params) params.push_back(p);
    params.emplace_back("code_challenge_method", CODE_CHALLENGE_METHOD);
    // This call replaces verifier_, so the address built here belongs to the newest login only.
    params.emplace_back("code_challenge", generate_code_challenge());
    // The "?" is added unconditionally, so auth_url must not carry a query of its own.
    return config_.auth_url + "?" + form_encode(params);
}

RequestSpec OAuth2Provider::token_request(const Params& form) const {
    if (config_.token_url.empty())
        throw_missing_setting(settings_, config_.cloud + ".token_url",
                              "token address for " + config_.display_name);
    return RequestSpec{"POST",
                       config_.token_url,
                       {{"user-agent", std::string(USER_AGENT)},
                        {"content-type", std::string(FORM_CONTENT_TYPE)}},
                       conceal(form_encode(form))};
}

// Takes every value from the caller and checks no client settings. The verifier must be the one
// whose challenge was in the login address, and the redirect address must equal the one used
// there. An absent redirect address is passed on as empty text.
RequestSpec OAuth2Provider::code_exchange_request(std::string_view api_id,
                                                  const ConcealedStr& api_secret,
                                                  const std::optional<std::string>& redirect_uri,
                                                  const ConcealedStr& code,
                                                  const ConcealedStr& verifier) const {
    return token_request({{"grant_type", "authorization_code"},
                          {"client_id", std::string(api_id)},
                          {"client_secret", api_secret.value()},
                          {"code", code.value()},
                          {"redirect_uri", redirect_uri.value_or("")},
                          {"code_verifier", verifier.value()}});
}

// Reads verifier_ without clearing it, so a repeated request carries the same verifier. Before any
// login has been started here it is still empty.
RequestSpec OAuth2Provider::code_exchange_request_by_auth_code(const ConcealedStr& code) const {
    require_client();
    return code_exchange_request(config_.client_id, config_.client_secret, config_.redirect_uri,
                                 code, verifier_);
}

// Uses the client stored in the key, not the configured one: a refresh token is bound to the
// client it was granted to, so existing accounts keep their client when the settings change.
RequestSpec OAuth2Provider::refresh_request(const OAuth2ApiKey& key) const {
    return token_request({{"grant_type", "refresh_token"},
                          {"client_id", key.api_id},
                          {"client_secret", key.api_secret.value()},
                          {"refresh_token", key.refresh_token.value()}});
}

namespace {

// Treats a missing key, a value that is not a string, an empty string and a non-object answer
// alike, as no value. The type test must precede get_ref, which throws on a value of another type.
std::optional<std::string> text_of(const Json& j, std::string_view key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

ConcealedStr access_token_of(const Json& answer) {
    auto token = text_of(answer, "access_token");
    if (!token) throw Error("The token endpoint answered without an access token.");
    return conceal(std::move(*token));
}

}  // namespace

// The client that made the exchange is copied into the key, because later refreshes take it from
// there.
std::pair<OAuth2ApiKey, ConcealedStr> OAuth2Provider::read_code_exchange(
    std::string_view api_id, const ConcealedStr& api_secret, const Json& answer) {
    ConcealedStr access = access_token_of(answer);
    OAuth2ApiKey key;
    key.api_id = std::string(api_id);
    key.api_secret = api_secret;
    auto refresh = text_of(answer, "refresh_token");
    // The access token is copied here, not moved, as it is also returned below. With this fallback
    // the key has a refresh token, without which from_extras() would reject it.
    key.refresh_token = refresh ? conceal(std::move(*refresh)) : access;
    key.account_id = text_of(answer, "account_id");
    key.team_id = text_of(answer, "team_id");
    return {std::move(key), std::move(access)};
}

TokenAnswer OAuth2Provider::read_token_answer(const Json& answer) {
    TokenAnswer out;
    // Runs first and throws when the answer is not an object, so the lookups below work on an
    // object.
    out.access_token = access_token_of(answer);
    if (auto refresh = text_of(answer, "refresh_token")) out.refresh_token = conceal(std::move(*refresh));
    if (auto it = answer.find("expires_in"); it != answer.end()) {
        if (it->is_number()) out.expires_in = it->get<double>();
        // Some endpoints send the lifetime as text.
        else if (it->is_string()) {
            try {
                // "3599" becomes 3599.0. Text that is no number leaves expires_in unset instead of
                // failing the refresh, and next_refresh_delay() then gives 10 seconds.
                out.expires_in = std::stod(it->get<std::string>());
            } catch (const std::exception&) {
            }
        }
    }
    return out;
}

namespace {

RequestSpec bearer_request(std::string method, std::string url, const ConcealedStr& token) {
    return RequestSpec{std::move(method),
                       std::move(url),
                       {{"user-agent", std::string(USER_AGENT)},
                        {"authorization", "Bearer " + token.value()}},
                       {}};
}

// For fields an account can't do without. The cloud's display name goes into the message, as in:
// The Dropbox user information lacks "email".
std::string required_text(const Json& j, std::string_view key, std::string_view cloud) {
    auto v = text_of(j, key);
    if (!v)
        throw Error(fmt::format("The {} user information lacks \"{}\".", cloud, key));
    return *v;
}

// The connect service's page that receives the provider's redirect after a login.
std::optional<std::string> connect_redirect(const EndpointSettings& settings) {
    const auto& url = settings.connect.connect_url;
    if (url.empty()) return std::nullopt;
    auto scheme_end = url.find("://");
    auto path_start = url.find('/', scheme_end + 3);
    return url.substr(0, path_start) + "/auth-login";
}

class GDProvider : public OAuth2Provider {
public:
    using OAuth2Provider::OAuth2Provider;

    RequestSpec user_info_request(const ConcealedStr& token) const override {
        if (settings().gd.userinfo_url.empty())
            throw_missing_setting(settings(), "gd.userinfo_url", "Google user information address");
        return bearer_request("GET", settings().gd.userinfo_url, token);
    }

    UserInfo read_user_info(const Json& j) const override {
        UserInfo info;
        info.cloud = std::string(CLOUD_GD);
        info.id = required_text(j, "id", "Google Drive");
        info.email = required_text(j, "email", "Google Drive");
        // Falls back from the full name to the given name, then to empty text; a missing name does
        // not fail the login.
        info.name = text_of(j, "name").value_or(text_of(j, "given_name").value_or(""));
        info.photo_url = text_of(j, "picture");
        return info;
    }
};

class ODProvider : public OAuth2Provider {
public:
    using OAuth2Provider::OAuth2Provider;

    RequestSpec user_info_request(const ConcealedStr& token) const override {
        if (settings().od.graph_url.empty())
            throw_missing_setting(settings(), "od.graph_url", "Microsoft Graph address");
        return bearer_request("GET", settings().od.graph_url + "/me", token);
    }

    UserInfo read_user_info(const Json& j) const override {
        UserInfo info;
        info.cloud = std::string(CLOUD_OD);
        info.id = required_text(j, "id", "OneDrive");
        // The sign-in name serves as the email, and below also as the display name when that is
        // missing.
        info.email = required_text(j, "userPrincipalName", "OneDrive");
        info.name = text_of(j, "displayName").value_or(info.email);
        return info;
    }
};

class DXProvider : public OAuth2Provider {
public:
    using OAuth2Provider::OAuth2Provider;

    RequestSpec user_info_request(const ConcealedStr& token) const override {
        if (settings().dx.api_url.empty())
            throw_missing_setting(settings(), "dx.api_url", "Dropbox API address");
        // Dropbox expects POST for this call even though it has no arguments, hence the empty
        // body.
        return bearer_request("POST", settings().dx.api_url + "/users/get_current_account", token);
    }

    UserInfo read_user_info(const Json& j) const override {
        UserInfo info;
        info.cloud = std::string(CLOUD_DX);
        info.id = required_text(j, "account_id", "Dropbox");
        info.email = required_text(j, "email", "Dropbox");
        // The name is a nested object here. If it has another type, text_of() returns nothing and
        // the name stays empty.
        if (auto name = j.find("name"); name != j.end()) info.name = text_of(*name, "display_name").value_or("");
        info.photo_url = text_of(j, "profile_photo_url");
        return info;
    }
};

}  // namespace

std::unique_ptr<OAuth2Provider> make_gd_provider(const EndpointSettings& s) {
    OAuth2Provider::Config c;
    c.cloud = std::string(CLOUD_GD);
    c.display_name = "Google Drive";
    c.auth_url = s.gd.auth_url;
    c.token_url = s.gd.token_url;
    // Empty when no connect address is set. Building the provider still succeeds, and login_uri()
    // reports the missing setting.
    c.redirect_uri = connect_redirect(s);
    c.needs_redirect = true;
    c.scopes = {"openid", "email", "profile", "https://www.googleapis.com/auth/drive",
                "https://www.googleapis.com/auth/drive.appdata"};
    // Google issues a refresh token only for offline access, and asking for consent again makes it
    // issue one on repeated logins too.
    c.extra_auth_params = {{"access_type", "offline"}, {"prompt", "consent"}};
    c.client_id = s.gd.client_id;
    c.client_secret = s.gd.client_secret;
    return std::make_unique<GDProvider>(std::move(c), s);
}

std::unique_ptr<OAuth2Provider> make_od_provider(const EndpointSettings& s) {
    OAuth2Provider::Config c;
    c.cloud = std::string(CLOUD_OD);
    c.display_name = "OneDrive";
    c.auth_url = s.od.auth_url;
    c.token_url = s.od.token_url;
    c.redirect_uri = connect_redirect(s);
    c.needs_redirect = true;
    // Without "offline_access" the answer would hold no refresh token.
    c.scopes = {"openid", "email", "profile", "User.Read", "Files.ReadWrite.All",
                "Sites.ReadWrite.All", "offline_access"};
    c.client_id = s.od.client_id;
    c.needs_client_secret = false;  // a public client
    return std::make_unique<ODProvider>(std::move(c), s);
}

std::unique_ptr<OAuth2Provider> make_dx_provider(const EndpointSettings& s) {
    OAuth2Provider::Config c;
    c.cloud = std::string(CLOUD_DX);
    c.display_name = "Dropbox";
    c.auth_url = s.dx.auth_url;
    c.token_url = s.dx.token_url;
    // Asks Dropbox for a refresh token. No redirect address or scopes are set, so login_uri()
    // leaves both parameters out.
    c.extra_auth_params = {{"token_access_type", "offline"}};
    c.client_id = s.dx.client_id;
    c.client_secret = s.dx.client_secret;
    return std::make_unique<DXProvider>(std::move(c), s);
}

// Works on its own copy of the user information. The key must be in the extras before that copy is
// moved into the account.
Account account_from_login(UserInfo info, const OAuth2ApiKey& key) {
    key.to_extras(info.extras);
    return Account::from_user_info(std::move(info));
}

std::unique_ptr<Error> code_exchange_error(int status, std::string_view body) {
    if (status == 400) {
        Json j;
        try {
            // A body that isn't JSON leaves j null, so the object test below fails and the general
            // error is returned.
            j = Json::parse(body);
        } catch (const Json::parse_error&) {
        }
        if (j.is_object() && text_of(j, "error") == "invalid_grant") {
            auto e = std::make_unique<BadRequest>(std::string(INVALID_AUTH_CODE_MESSAGE));
            e->code = status;
            e->reason = "invalid_grant";
            e->message = std::string(INVALID_AUTH_CODE_MESSAGE);
            return e;
        }
    }
    // Reached for other statuses too, even when their body says "invalid_grant".
    return ErrorClass::base().from_response(status, "", body);
}

RefreshFailure refresh_failure_of(int status) {
    return status == 403 ? RefreshFailure::RATE_LIMITED : RefreshFailure::INVALID_TOKEN;
}

OAuth2Registry::OAuth2Registry(EndpointSettings settings) : settings_(std::move(settings)) {
    // The parameter has been moved from by now, so the providers must be built from the member.
    register_provider(make_gd_provider(settings_));
    register_provider(make_od_provider(settings_));
    register_provider(make_dx_provider(settings_));
}

// Holders of the replaced provider keep it alive with its own verifier. The new one starts without
// a verifier, so a login begun on the old object can't be completed through it.
void OAuth2Registry::register_provider(std::unique_ptr<OAuth2Provider> provider) {
    std::string key = provider->cloud();
    providers_[key] = std::move(provider);
}

// The reference does not keep the provider alive; code that may outlast a replacement should hold
// the shared pointer.
OAuth2Provider& OAuth2Registry::for_cloud(std::string_view cloud) {
    return *shared_for_cloud(cloud);
}

std::shared_ptr<OAuth2Provider> OAuth2Registry::shared_for_cloud(std::string_view cloud) {
    // Looks up with find, since indexing would insert an empty entry for an unknown cloud.
    auto it = providers_.find(cloud);
    if (it == providers_.end())
        throw std::invalid_argument(fmt::format("Unknown cloud {}", quote_text(cloud)));
    return it->second;
}

}  // namespace orvane::cloud
