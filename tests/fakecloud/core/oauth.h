#pragma once
// OAuth2 grants shared by every provider: authorisation codes (with PKCE), access tokens and
// refresh tokens, revocation. The provider's token endpoint shapes the answers; this keeps the
// rules (single-use codes, verifier against challenge, expiry on the fake's clock).
// Not locked on its own: it lives inside the State and is used under the State's lock.

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "fakecloud/core/http.h"

namespace orvane::fakecloud {

struct OAuthClient {
    std::string provider;
    std::string client_id;
    std::string client_secret;  // empty: a public client (PKCE only)
    int access_lifetime_s = 3599;
    bool rotate_refresh = false;  // every refresh hands out a new refresh token too
};

struct AuthCode {
    std::string account_id;
    std::string client_id;
    std::string redirect_uri;     // empty when the login named none
    std::string code_challenge;   // empty when the login sent none
    std::string challenge_method;  // "S256" or "plain"
    std::string scope;
    TimePoint expires;
    bool offline = true;  // false: the login asked for no refresh token
};

struct AccessGrant {
    std::string account_id;
    std::string client_id;
    std::string scope;
    std::string refresh_token;  // the refresh token it was issued from
    TimePoint expires;
};

struct TokenResult {
    // On success: tokens; on failure: the OAuth2 error code and description with an HTTP status.
    bool ok = false;
    std::string access_token;
    std::string refresh_token;  // empty on refresh (the old one stays valid)
    int expires_in = 0;
    std::string scope;
    std::string account_id;
    int status = 400;
    std::string error;
    std::string error_description;
};

class OAuthStore {
public:
    static constexpr int ACCESS_LIFETIME_S = 3599;

    void add_client(OAuthClient client);
    const OAuthClient* client(const std::string& client_id) const;

    std::string issue_code(AuthCode code);
    // Codes handed out by the control API for a pasted-code login: they never expire until used.
    std::string issue_standing_code(const std::string& account_id, const std::string& client_id);

    TokenResult exchange_code(const std::string& code, const std::string& client_id, const std::string& client_secret,
                              const std::optional<std::string>& redirect_uri, const std::optional<std::string>& verifier,
                              TimePoint now);
    TokenResult refresh(const std::string& refresh_token, const std::string& client_id,
                        const std::string& client_secret, TimePoint now);
    // Revokes an access or refresh token (a refresh token takes its access tokens along).
    bool revoke(const std::string& token);
    // The grant behind a bearer token, if it is valid now.
    const AccessGrant* check(const std::string& access_token, TimePoint now) const;
    // Whether a token that `check` refused was once valid (expired) or was never issued here.
    bool expired(const std::string& access_token, TimePoint now) const;
    void expire_access_tokens(const std::string& account_id);
    void revoke_account(const std::string& account_id);
    void clear();

private:
    TokenResult issue(const std::string& account_id, const std::string& client_id, const std::string& scope,
                      const std::string& refresh_token, TimePoint now);
    TokenResult check_client(const std::string& client_id, const std::string& client_secret) const;

    std::map<std::string, OAuthClient> clients_;
    std::map<std::string, AuthCode> codes_;
    std::map<std::string, AccessGrant> access_;
    std::map<std::string, AccessGrant> refresh_;  // expires unused
};

}  // namespace orvane::fakecloud
