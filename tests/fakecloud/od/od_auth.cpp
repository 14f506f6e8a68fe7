// The Microsoft identity platform side: the authorisation page and the v2.0 token endpoint
// (authorisation code with PKCE for a public client, refresh with rotation), and the bearer check
// Graph applies to every call.
#include <strings.h>

#include <httplib.h>

#include "fakecloud/od/od_provider.h"

namespace orvane::fakecloud::od {

namespace {

// Escapes in one pass over the input, so the ampersand of an entity it has just written is not
// escaped again: a<b&c becomes a&lt;b&amp;c. Single quotes pass through unchanged, which is why
// the attributes built below use double quotes.
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// AADSTS errors as the platform words them: the numbered code leads the description, and
// error_codes, timestamp, trace and correlation ids ride along.
void reply_token_error(Call& call, int status, const std::string& error, int aadsts, const std::string& text) {
    // Keeps 19 characters, the length of 2024-01-31T12:00:00, and adds the Z. The time comes from
    // the state's clock, the same one the expiry checks use.
    std::string now = format_time(call.cloud.state().now()).substr(0, 19) + "Z";
    std::string trace = random_token(32, "0123456789abcdef");
    reply_json(call.res, status,
               Json{{"error", error},
                    {"error_description", "AADSTS" + std::to_string(aadsts) + ": " + text + "\r\nTrace ID: " + trace +
                                              "\r\nCorrelation ID: " + trace + "\r\nTimestamp: " + now},
                    {"error_codes", Json::array({aadsts})},
                    {"timestamp", now},
                    {"trace_id", trace},
                    {"correlation_id", trace},
                    {"error_uri", call.base + "/error?code=" + std::to_string(aadsts)}});
}

}  // namespace

// Returns the account behind the bearer token, or null once the 401 reply has been written, so on
// null a caller has only to return. It takes no lock itself, while the handlers below touch the
// same state under state.mutex.
Account* authorize(Call& call, State& state) {
    std::string auth = call.header("Authorization");
    std::string token;
    // The scheme name matches in any case, so "bearer abc" yields "abc". A missing header, another
    // scheme or a bare "Bearer " leaves the token empty.
    if (auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0) token = auth.substr(7);
    const AccessGrant* grant = token.empty() ? nullptr : state.oauth.check(token, state.now());
    Account* account = grant ? state.account(grant->account_id) : nullptr;
    // A valid token that belongs to another provider's account is refused just like an unknown
    // one.
    if (!account || account->provider != "od") {
        call.res.set_header("WWW-Authenticate",
                            "Bearer realm=\"\", authorization_uri=\"" + call.base +
                                "/common/oauth2/authorize\", client_id=\"00000003-0000-0000-c000-000000000000\"");
        // Tested in order: no token, then an expired one, and whatever remains gets the malformed
        // text, including a live token of another provider.
        std::string message = token.empty()                                   ? "Access token is empty."
                              : state.oauth.expired(token, state.now()) ? "Access token has expired or is not yet valid."
                                                                              : "IDX14100: JWT is not well formed.";
        reply_error(call, 401, "InvalidAuthenticationToken", message);
        return nullptr;
    }
    return account;
}

// Registers the two halves of the login. The GET page stores account, client, redirect address and
// PKCE challenge under a one-time value, and the POST route trades that value for tokens. Both
// handlers capture cloud by reference, so it must outlive the routes.
void OdProvider::install_auth(FakeCloud& cloud) {
    cloud.route("GET", "/common/oauth2/v2.0/authorize", [&cloud](Call& call) {
        State& state = cloud.state();
        // Held for the whole handler, because client, candidates and account are raw pointers into
        // the shared state.
        std::lock_guard lock(state.mutex);
        const OAuthClient* client = state.oauth.client(call.param("client_id"));
        // Escapes the title but inserts the body as it is, since the body carries markup. Callers
        // must escape each outside value they put into it.
        auto page = [&](int status, const std::string& title, const std::string& body) {
            call.res.status = status;
            call.res.set_content("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                                     "</title></head><body><h1>" + html_escape(title) + "</h1>\n" + body +
                                     "\n</body></html>\n",
                                 "text/html; charset=utf-8");
        };
        if (!client || client->provider != "od") {
            return page(400, "Sign in", "<p>AADSTS700016: Application with identifier '" +
                                            html_escape(call.param("client_id")) + "' was not found.</p>");
        }
        if (call.param("response_type") != "code") {
            return page(400, "Sign in", "<p>AADSTS900144: The request body must contain: response_type.</p>");
        }
        // A challenge sent without a method counts as "plain", the PKCE default. With neither, the
        // method stays empty and passes the check below, so a login without PKCE is accepted.
        std::string method = call.param("code_challenge_method", call.has_param("code_challenge") ? "plain" : "");
        if (!method.empty() && method != "S256" && method != "plain") {
            return page(400, "Sign in", "<p>AADSTS501491: Invalid code_challenge_method.</p>");
        }
        std::vector<Account*> candidates;
        for (auto& [id, a] : state.accounts) {
            if (a->provider == "od") candidates.push_back(a.get());
        }
        Account* account = nullptr;
        // A hint decides alone: if it matches no account the picker is shown, even when just one
        // account exists. The sole account is chosen only when no hint was sent.
        if (call.has_param("login_hint")) account = state.account_by_email("od", call.param("login_hint"));
        else if (candidates.size() == 1) account = candidates.front();
        if (!account) {
            std::string list;
            for (Account* a : candidates) {
                // Repeats the original query with the chosen email added, so the client id,
                // redirect address, state and challenge survive the extra click.
                std::string target = call.req.path + "?" + call.req.target.substr(call.req.target.find('?') + 1) +
                                     "&login_hint=" + url_encode(a->email);
                list += "<li><a href=\"" + html_escape(target) + "\">" + html_escape(a->email) + "</a></li>";
            }
            return page(candidates.empty() ? 400 : 200, "Pick an account",
                        candidates.empty() ? "<p>No Microsoft account exists on this fake.</p>" : "<ul>" + list + "</ul>");
        }
        AuthCode code;
        code.account_id = account->id;
        code.client_id = client->client_id;
        // The redirect address and challenge are kept with the code so that the token request can
        // be checked against them later.
        code.redirect_uri = call.param("redirect_uri");
        code.code_challenge = call.param("code_challenge");
        code.challenge_method = method;
        code.scope = call.param("scope");
        code.offline = code.scope.find("offline_access") != std::string::npos;
        // Counted on the state's clock, which the token route also passes to exchange_code.
        code.expires = state.now() + std::chrono::minutes(10);
        // Swaps the two-character prefix of the shared code store for "M.", so "4/abc" is shown as
        // "M.abc". The token route turns it back before the lookup, and the two places must change
        // together.
        std::string value = "M." + state.oauth.issue_code(code).substr(2);
        std::string body = "<p>Signed in as <span id=\"email\">" + html_escape(account->email) +
                           "</span>.</p>\n<p><code id=\"code\">" + html_escape(value) + "</code></p>";
        // The page offers a link instead of sending an HTTP redirect. Without a redirect address,
        // the code is only displayed.
        if (!code.redirect_uri.empty()) {
            // Extends a query that is already there: "/cb" becomes "/cb?code=..." and "/cb?x=1"
            // becomes "/cb?x=1&code=...".
            std::string target = code.redirect_uri + (code.redirect_uri.find('?') == std::string::npos ? "?" : "&") +
                                 "code=" + url_encode(value);
            // Echoed back so the client can match this answer to the login it began.
            if (call.has_param("state")) target += "&state=" + url_encode(call.param("state"));
            body += "\n<p><a id=\"continue\" href=\"" + html_escape(target) + "\">Continue</a></p>";
        }
        page(200, "Sign in to your account", body);
    });

    cloud.route("POST", "/common/oauth2/v2.0/token", [&cloud](Call& call) {
        State& state = cloud.state();
        std::lock_guard lock(state.mutex);
        auto p = parse_form(call.body());
        // Compares only the start of the header, so a trailing "; charset=utf-8" is accepted.
        if (call.header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
            return reply_token_error(call, 400, "invalid_request", 900144,
                                     "The request body must contain the following parameter: 'grant_type'.");
        }
        const OAuthClient* client = state.oauth.client(p["client_id"]);
        // Indexing the form with a missing name gives an empty string, so these empty() tests
        // treat an absent field and a blank one alike.
        if (p["client_id"].empty() || !client || client->provider != "od") {
            return reply_token_error(call, 400, "unauthorized_client", 700016,
                                     "Application with identifier '" + p["client_id"] +
                                         "' was not found in the directory.");
        }
        if (!p["client_secret"].empty() || !p["client_assertion"].empty()) {
            return reply_token_error(call, 401, "invalid_client", 700025,
                                     "Client is public so neither 'client_assertion' nor 'client_secret' should be "
                                     "presented.");
        }
        std::string grant = p["grant_type"];
        TokenResult r;
        if (grant == "authorization_code") {
            std::string code = p["code"];
            if (code.empty()) {
                return reply_token_error(call, 400, "invalid_request", 900144,
                                         "The request body must contain the following parameter: 'code'.");
            }
            // Restores the prefix under which the code was stored. A code without "M." goes to the
            // lookup unchanged.
            if (code.rfind("M.", 0) == 0) code = "4/" + code.substr(2);
            // Optionals keep "not sent" apart from "sent but empty". count() has to come before
            // indexing, because indexing would itself create the entry.
            std::optional<std::string> redirect, verifier;
            if (p.count("redirect_uri")) redirect = p["redirect_uri"];
            if (p.count("code_verifier")) verifier = p["code_verifier"];
            // The empty argument stands where a client secret would go; requests that carry one
            // were turned away above.
            r = state.oauth.exchange_code(code, p["client_id"], "", redirect, verifier, state.now());
            if (!r.ok) {
                if (r.error == "redirect_uri_mismatch") {
                    return reply_token_error(call, 400, "invalid_grant", 70000,
                                             "The request was not sent to the redirect address the login named.");
                }
                // Recognises a PKCE failure by the word "verifier" in the store's description. If
                // that wording changed, the error would fall through to the general 70000 reply.
                if (r.error_description.find("verifier") != std::string::npos) {
                    return reply_token_error(call, 400, "invalid_grant", 50148,
                                             "The code_verifier does not match the code_challenge supplied in the "
                                             "authorization request for PKCE.");
                }
                return reply_token_error(call, 400, "invalid_grant", 70000,
                                         "The provided value for the 'code' parameter is not valid.");
            }
        } else if (grant == "refresh_token") {
            if (p["refresh_token"].empty()) {
                return reply_token_error(call, 400, "invalid_request", 900144,
                                         "The request body must contain the following parameter: 'refresh_token'.");
            }
            r = state.oauth.refresh(p["refresh_token"], p["client_id"], "", state.now());
            if (!r.ok) {
                return reply_token_error(call, 400, "invalid_grant", 70000,
                                         "The provided value for the 'refresh_token' is not valid.");
            }
        } else {
            // A missing grant_type also ends here, with an empty name in the message.
            return reply_token_error(call, 400, "unsupported_grant_type", 70003,
                                     "The app requested an unsupported grant type '" + grant + "'.");
        }
        // The scope sent with this request is echoed when present; otherwise the one held with the
        // grant is reported.
        Json out = {{"token_type", "Bearer"}, {"scope", p.count("scope") ? p["scope"] : r.scope},
                    {"expires_in", r.expires_in}, {"ext_expires_in", r.expires_in},
                    {"access_token", r.access_token}};
        // Left out when there is none, so the client does not store an empty token over one it
        // already holds.
        if (!r.refresh_token.empty()) out["refresh_token"] = r.refresh_token;
        call.res.set_header("Cache-Control", "no-store, no-cache");
        reply_json(call.res, 200, out);
    });
}

}  // namespace orvane::fakecloud::od
