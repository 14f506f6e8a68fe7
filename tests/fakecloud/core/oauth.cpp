/*
 * Trades login codes and refresh tokens for access tokens and answers whether a bearer token is
 * valid. A grant moves from codes_ to access_, and also to refresh_ when the login was offline;
 * each access grant records the refresh token it came from, which is how revocation finds it. Both
 * token calls authenticate the client first and create access tokens through issue(). The caller
 * passes the current time in, so a test clock decides every expiry.
 */
#include "fakecloud/core/oauth.h"

#include <openssl/crypto.h>

namespace orvane::fakecloud {

namespace {
constexpr auto CODE_LIFETIME = std::chrono::minutes(10);

// CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match before it
// runs.
bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

TokenResult failure(int status, std::string error, std::string description) {
    TokenResult r;
    r.status = status;
    r.error = std::move(error);
    r.error_description = std::move(description);
    return r;
}
}  // namespace

// std::move moves nothing by itself, so client_id is still intact when it is read as the key.
// Adding the same id again replaces the client.
void OAuthStore::add_client(OAuthClient client) { clients_[client.client_id] = std::move(client); }

const OAuthClient* OAuthStore::client(const std::string& client_id) const {
    auto it = clients_.find(client_id);
    return it == clients_.end() ? nullptr : &it->second;
}

// The expiry is stored as the caller set it; a code left at the default time point, the epoch,
// would be refused by exchange_code().
std::string OAuthStore::issue_code(AuthCode code) {
    std::string value = "4/" + random_id(40);
    codes_[value] = std::move(code);
    return value;
}

// No redirect address or challenge is set, so exchange_code() skips both checks, and offline keeps
// its default of true, so the exchange yields a refresh token.
std::string OAuthStore::issue_standing_code(const std::string& account_id, const std::string& client_id) {
    AuthCode code;
    code.account_id = account_id;
    code.client_id = client_id;
    code.expires = TimePoint::max();
    return issue_code(std::move(code));
}

// Only the ok flag matters on success; the result carries no tokens. A client registered without a
// secret passes whatever secret is sent.
TokenResult OAuthStore::check_client(const std::string& client_id, const std::string& client_secret) const {
    const OAuthClient* c = client(client_id);
    if (!c) return failure(401, "invalid_client", "The OAuth client was not found.");
    if (!c->client_secret.empty()) {
        if (client_secret.empty()) return failure(400, "invalid_request", "client_secret is missing.");
        if (!same_secret(c->client_secret, client_secret)) return failure(401, "invalid_client", "Unauthorized");
    }
    TokenResult ok;
    ok.ok = true;
    return ok;
}

TokenResult OAuthStore::exchange_code(const std::string& code, const std::string& client_id,
                                      const std::string& client_secret, const std::optional<std::string>& redirect_uri,
                                      const std::optional<std::string>& verifier, TimePoint now) {
    // The client is checked before the code is looked up, so a wrong secret does not use up the
    // code.
    if (auto c = check_client(client_id, client_secret); !c.ok) return c;
    auto it = codes_.find(code);
    if (it == codes_.end()) return failure(400, "invalid_grant", "Malformed auth code.");
    // Copied because erasing the entry invalidates the iterator, and the checks below still need
    // the grant.
    AuthCode grant = it->second;
    codes_.erase(it);  // single use, whatever the outcome
    if (grant.expires < now) return failure(400, "invalid_grant", "Bad Request");
    if (grant.client_id != client_id) return failure(400, "invalid_grant", "Bad Request");
    // A code issued without a redirect address accepts any; otherwise one missing from the request
    // counts as "" and fails.
    if (!grant.redirect_uri.empty() && redirect_uri.value_or("") != grant.redirect_uri) {
        return failure(400, "redirect_uri_mismatch", "Bad Request");
    }
    if (!grant.code_challenge.empty()) {
        if (!verifier || verifier->empty()) return failure(400, "invalid_grant", "Missing code verifier.");
        // Any method other than "plain" is treated as S256: the 32-byte digest becomes 43
        // base64url characters without padding.
        std::string computed =
            grant.challenge_method == "plain" ? *verifier : base64url_nopad(sha256_raw(*verifier));
        if (!same_secret(computed, grant.code_challenge)) return failure(400, "invalid_grant", "Invalid code verifier.");
    }
    // The empty refresh token marks an access grant that no refresh token can take along when
    // revoked.
    if (!grant.offline) return issue(grant.account_id, client_id, grant.scope, "", now);
    std::string refresh_token = "1//" + random_id(60);
    refresh_[refresh_token] = AccessGrant{grant.account_id, client_id, grant.scope, refresh_token, TimePoint::max()};
    auto r = issue(grant.account_id, client_id, grant.scope, refresh_token, now);
    r.refresh_token = refresh_token;
    return r;
}

TokenResult OAuthStore::issue(const std::string& account_id, const std::string& client_id, const std::string& scope,
                              const std::string& refresh_token, TimePoint now) {
    TokenResult r;
    r.ok = true;
    r.status = 200;
    r.access_token = "ya29." + random_id(80);
    const OAuthClient* c = client(client_id);
    // With a lifetime of 3599, check() accepts the token up to 3598 seconds after now and refuses
    // it from 3599 on.
    r.expires_in = c ? c->access_lifetime_s : ACCESS_LIFETIME_S;
    r.scope = scope;
    r.account_id = account_id;
    access_[r.access_token] =
        AccessGrant{account_id, client_id, scope, refresh_token, now + std::chrono::seconds(r.expires_in)};
    return r;
}

TokenResult OAuthStore::refresh(const std::string& refresh_token, const std::string& client_id,
                                const std::string& client_secret, TimePoint now) {
    if (auto c = check_client(client_id, client_secret); !c.ok) return c;
    auto it = refresh_.find(refresh_token);
    // A refresh token of another client gets the same answer as an unknown one.
    if (it == refresh_.end() || it->second.client_id != client_id) {
        return failure(400, "invalid_grant", "Token has been expired or revoked.");
    }
    AccessGrant old = it->second;
    // check_client() has already found this client, so the pointer is not null. Without rotation
    // the result's refresh_token stays empty, telling the caller to keep the one it has.
    if (!client(client_id)->rotate_refresh) return issue(old.account_id, client_id, old.scope, refresh_token, now);
    // The old refresh token stays valid (the platform does not revoke it on rotation); the
    // client is expected to keep the newest.
    std::string fresh = "1//" + random_id(60);
    refresh_[fresh] = AccessGrant{old.account_id, client_id, old.scope, fresh, TimePoint::max()};
    // The access token is tied to the fresh refresh token, so revoking the old one leaves it
    // valid.
    auto r = issue(old.account_id, client_id, old.scope, fresh, now);
    r.refresh_token = fresh;
    return r;
}

// Revoking an access token leaves its refresh token usable; revoking a refresh token also removes
// the access tokens issued from it.
bool OAuthStore::revoke(const std::string& token) {
    if (access_.erase(token)) return true;
    if (refresh_.erase(token)) {
        std::erase_if(access_, [&](const auto& kv) { return kv.second.refresh_token == token; });
        return true;
    }
    return false;
}

// The pointer refers into access_ and is good only until that entry is erased, so use it under the
// same lock.
const AccessGrant* OAuthStore::check(const std::string& access_token, TimePoint now) const {
    auto it = access_.find(access_token);
    if (it == access_.end() || it->second.expires <= now) return nullptr;
    return &it->second;
}

// Revoked tokens are erased, so they count as unknown here, not as expired.
bool OAuthStore::expired(const std::string& access_token, TimePoint now) const {
    auto it = access_.find(access_token);
    return it != access_.end() && it->second.expires <= now;
}

void OAuthStore::expire_access_tokens(const std::string& account_id) {
    // Kept, marked expired: some providers answer an expired token differently from an unknown one.
    for (auto& [token, grant] : access_) {
        // The earliest time point makes check() fail at any clock setting. Refresh tokens are
        // untouched, so the client can still obtain a new access token.
        if (grant.account_id == account_id) grant.expires = TimePoint::min();
    }
}

// Unused login codes stay in codes_ and can still be exchanged.
void OAuthStore::revoke_account(const std::string& account_id) {
    std::erase_if(access_, [&](const auto& kv) { return kv.second.account_id == account_id; });
    std::erase_if(refresh_, [&](const auto& kv) { return kv.second.account_id == account_id; });
}

// Clients are kept: they are registered when a provider is added, and nothing here would register
// them again.
void OAuthStore::clear() {
    codes_.clear();
    access_.clear();
    refresh_.clear();
}

}  // namespace orvane::fakecloud
