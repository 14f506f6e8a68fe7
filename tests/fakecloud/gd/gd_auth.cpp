// Google's OAuth2 side: the login page, the token endpoint (authorisation code with PKCE, refresh),
// revocation and user information.
#include <strings.h>

#include <httplib.h>

#include "fakecloud/gd/gd_common.h"
#include "fakecloud/gd/gd_provider.h"

namespace orvane::fakecloud::gd {

namespace {

// Works byte by byte, so multi-byte UTF-8 text passes through unchanged. Both kinds of quote are
// replaced, which lets the result stand inside a quoted attribute as well as in text.
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The title is escaped here but body goes in as markup, so callers must run html_escape over every
// value they place in it.
void reply_page(Call& call, int status, const std::string& title, const std::string& body) {
    call.res.status = status;
    call.res.set_content("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                             "</title></head><body><h1>" + html_escape(title) + "</h1>\n" + body + "\n</body></html>\n",
                         "text/html; charset=utf-8");
}

// The answer is flat, with error as a plain string; the userinfo handler's 401 differs, nesting an
// object under error.
void reply_token_error(Call& call, int status, const std::string& error, const std::string& description) {
    reply_json(call.res, status, Json{{"error", error}, {"error_description", description}});
}

// The token endpoint takes a form body (or JSON); parameters may also come in the query.
std::map<std::string, std::string> token_params(const Call& call) {
    std::map<std::string, std::string> out;
    // Query parameters go in first and the body is laid over them, so a name present in both ends
    // up with the body's value.
    for (const auto& [k, v] : call.req.params) out[k] = v;
    std::string type = call.req.get_header_value("Content-Type");
    // This is a prefix test, so a type followed by a charset parameter still counts as JSON.
    if (type.rfind("application/json", 0) == 0) {
        // A body that fails to parse leaves just the query parameters, and the caller then answers
        // as if the body had been empty.
        try {
            Json j = Json::parse(call.req.body);
            for (const auto& [k, v] : j.items()) {
                // Values that are not strings are dropped, so a number sent for a parameter counts
                // as absent.
                if (v.is_string()) out[k] = v.get<std::string>();
            }
        } catch (const Json::exception&) {
        }
    } else {
        for (const auto& [k, v] : parse_form(call.req.body)) out[k] = v;
    }
    return out;
}

}  // namespace

// The handlers keep a reference to cloud, which must outlive the routes. Each one holds
// state.mutex for its whole run, because the client, account and grant pointers it reads belong to
// the shared state.
void GdProvider::install_auth(FakeCloud& cloud) {
    auto login = [&cloud](Call& call) {
        State& state = cloud.state();
        std::lock_guard lock(state.mutex);
        std::string client_id = call.param("client_id");
        const OAuthClient* client = state.oauth.client(client_id);
        // The client table is shared between providers, so a client registered for another one
        // gets the same answer as an unknown id.
        if (!client || client->provider != "gd") {
            reply_page(call, 401, "Error 401: invalid_client", "<p>The OAuth client was not found.</p>");
            return;
        }
        if (call.param("response_type") != "code") {
            reply_page(call, 400, "Error 400: unsupported_response_type",
                       "<p>Only response_type=code is supported.</p>");
            return;
        }
        // A challenge sent without a method means plain, as PKCE defines; with neither, method
        // stays empty and the code is issued without PKCE.
        std::string method = call.param("code_challenge_method", call.has_param("code_challenge") ? "plain" : "");
        if (!method.empty() && method != "S256" && method != "plain") {
            reply_page(call, 400, "Error 400: invalid_request", "<p>Invalid code_challenge_method.</p>");
            return;
        }
        // A login_hint is looked up by email. Without a hint, a sole account is taken at once.
        // Several accounts, or a hint that matches none, leave account null and lead to the
        // chooser.
        Account* account = nullptr;
        std::string hint = call.param("login_hint");
        std::vector<Account*> candidates;
        for (auto& [id, a] : state.accounts) {
            if (a->provider == "gd") candidates.push_back(a.get());
        }
        if (!hint.empty()) {
            account = state.account_by_email("gd", hint);
        } else if (candidates.size() == 1) {
            account = candidates.front();
        }
        if (!account) {
            // An account chooser: each entry is the same login with a login_hint.
            std::string list;
            for (Account* a : candidates) {
                // The original query is carried over whole, so the client, challenge, redirect and
                // state parameters survive the click and this handler can issue the code on the
                // second visit.
                std::string target = call.req.path + "?" + call.req.target.substr(call.req.target.find('?') + 1) +
                                     "&login_hint=" + url_encode(a->email);
                list += "<li><a href=\"" + html_escape(target) + "\">" + html_escape(a->email) + "</a></li>";
            }
            // An empty chooser is an error (400), while one with entries is an ordinary page
            // (200).
            reply_page(call, candidates.empty() ? 400 : 200, "Choose an account",
                       candidates.empty() ? "<p>No Google account exists on this fake.</p>" : "<ul>" + list + "</ul>");
            return;
        }
        // The token call arrives later as a separate request, so everything about this login that
        // it may be held against has to be stored with the code now.
        AuthCode code;
        code.account_id = account->id;
        code.client_id = client_id;
        code.redirect_uri = call.param("redirect_uri");
        code.code_challenge = call.param("code_challenge");
        code.challenge_method = method;
        code.scope = call.param("scope");
        // Expiry is counted from state.now(), the same clock that /token passes to exchange_code;
        // the two must stay on one clock.
        code.expires = state.now() + std::chrono::minutes(10);
        std::string value = state.oauth.issue_code(code);
        std::string body = "<p>Signed in as <span id=\"email\">" + html_escape(account->email) +
                           "</span>. Copy this code into the application:</p>\n<p><code id=\"code\">" +
                           html_escape(value) + "</code></p>";
        // The page does not redirect by itself: the code is shown for copying, and the link is
        // added only when there is somewhere to go. A redirect_uri ending in /cb gains ?code=, and
        // one ending in /cb?x=1 gains &code=.
        if (!code.redirect_uri.empty()) {
            std::string target = code.redirect_uri + (code.redirect_uri.find('?') == std::string::npos ? "?" : "&") +
                                 "code=" + url_encode(value) + "&scope=" + url_encode(code.scope);
            // Presence is tested rather than content, so a state sent empty is still echoed.
            if (call.has_param("state")) target += "&state=" + url_encode(call.param("state"));
            body += "\n<p><a id=\"continue\" href=\"" + html_escape(target) + "\">Continue</a></p>";
        }
        reply_page(call, 200, "Sign in - Google Accounts", body);
    };
    cloud.route("GET", "/o/oauth2/v2/auth", login);
    cloud.route("GET", "/o/oauth2/auth", login);

    cloud.route("POST", "/token", [&cloud](Call& call) {
        State& state = cloud.state();
        std::lock_guard lock(state.mutex);
        auto p = token_params(call);
        // Indexing the map yields an empty string for a missing name, so the checks below treat
        // missing and empty parameters alike.
        std::string grant = p["grant_type"];
        TokenResult r;
        if (grant == "authorization_code") {
            if (p["code"].empty()) return reply_token_error(call, 400, "invalid_request", "Missing required parameter: code");
            // These two stay optional so that exchange_code can tell a parameter that was not sent
            // from one sent empty. The count test must come before the indexing, which would
            // itself create the entry.
            std::optional<std::string> redirect, verifier;
            if (p.count("redirect_uri")) redirect = p["redirect_uri"];
            if (p.count("code_verifier")) verifier = p["code_verifier"];
            r = state.oauth.exchange_code(p["code"], p["client_id"], p["client_secret"], redirect, verifier, state.now());
        } else if (grant == "refresh_token") {
            if (p["refresh_token"].empty()) {
                return reply_token_error(call, 400, "invalid_request", "Missing required parameter: refresh_token");
            }
            r = state.oauth.refresh(p["refresh_token"], p["client_id"], p["client_secret"], state.now());
        } else {
            return reply_token_error(call, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);
        }
        // Both grants meet here, and a failure passes on the status and error text chosen by the
        // OAuth state.
        if (!r.ok) return reply_token_error(call, r.status, r.error, r.error_description);
        Json out = {{"access_token", r.access_token}, {"expires_in", r.expires_in}};
        // The field is left out, not sent empty, when the grant produced no refresh token.
        if (!r.refresh_token.empty()) out["refresh_token"] = r.refresh_token;
        out["scope"] = r.scope;
        out["token_type"] = "Bearer";
        call.res.set_header("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate");
        reply_json(call.res, 200, out);
    });

    auto revoke = [&cloud](Call& call) {
        State& state = cloud.state();
        std::lock_guard lock(state.mutex);
        auto p = token_params(call);
        // The token may come from the query or the body through token_params, which is why one
        // handler serves both GET and POST.
        if (!state.oauth.revoke(p["token"])) {
            return reply_token_error(call, 400, "invalid_token", "Token expired or revoked");
        }
        reply_json(call.res, 200, Json::object());
    };
    cloud.route("POST", "/revoke", revoke);
    cloud.route("GET", "/revoke", revoke);

    auto userinfo = [&cloud](Call& call) {
        State& state = cloud.state();
        std::lock_guard lock(state.mutex);
        std::string auth = call.header("Authorization");
        const AccessGrant* grant = nullptr;
        // The scheme and its space take 7 characters, so a longer header is required to leave at
        // least one character of token. The scheme's case is ignored.
        if (auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0) {
            grant = state.oauth.check(auth.substr(7), state.now());
        }
        // No header, a rejected token and an account of another provider all end in a null or
        // foreign account, and so in the same 401.
        Account* a = grant ? state.account(grant->account_id) : nullptr;
        if (!a || a->provider != "gd") {
            call.res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
            reply_json(call.res, 401, Json{{"error", {{"code", 401}, {"message", "Request is missing required authentication credential."}, {"status", "UNAUTHENTICATED"}}}});
            return;
        }
        // The name is split at its first space: "Ann Lee Fox" gives "Ann" and "Lee Fox". A single
        // word becomes the given name and leaves the family name empty.
        std::string given = a->name.substr(0, a->name.find(' '));
        std::string family = a->name.find(' ') == std::string::npos ? "" : a->name.substr(a->name.find(' ') + 1);
        // The v3 path and the bare /v1/userinfo answer with sub and email_verified. The comparison
        // is exact, so /oauth2/v1/userinfo does not match and gets the id and verified_email form
        // below, as v2 does.
        if (call.req.path.find("/v3/") != std::string::npos || call.req.path == "/v1/userinfo") {
            reply_json(call.res, 200, Json{{"sub", a->id}, {"name", a->name}, {"given_name", given},
                                           {"family_name", family}, {"picture", call.base + "/photo/" + a->id},
                                           {"email", a->email}, {"email_verified", true}});
            return;
        }
        reply_json(call.res, 200, Json{{"id", a->id}, {"email", a->email}, {"verified_email", true}, {"name", a->name},
                                       {"given_name", given}, {"family_name", family},
                                       {"picture", call.base + "/photo/" + a->id}});
    };
    for (const char* path : {"/oauth2/v1/userinfo", "/oauth2/v2/userinfo", "/oauth2/v3/userinfo", "/v1/userinfo"}) {
        cloud.route("GET", path, userinfo);
    }
}

}  // namespace orvane::fakecloud::gd
