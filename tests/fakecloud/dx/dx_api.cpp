// Dropbox OAuth2 and API v2: argument checks as the real service makes them (JSON bodies on RPC
// endpoints, a pure-ASCII Dropbox-API-Arg header on content endpoints, the namespace header),
// then files, cursors, uploads, downloads, search, sharing and Paper.
#include <strings.h>

#include <algorithm>
#include <functional>

#include <httplib.h>

#include "fakecloud/dx/dx_provider.h"
#include "sync/cloud/crypto.h"

namespace orvane::fakecloud::dx {

namespace {

// Page size when a listing, or a continuation of one, names no limit of its own.
constexpr std::size_t DEFAULT_LIMIT = 500;
// 157,286,400 bytes. The test is "greater than", so a body of exactly this size still passes.
constexpr std::uint64_t MAX_REQUEST_BODY = 150ULL * 1024 * 1024;
// Added to the fake clock once, when an upload session starts. Appending does not extend it, so a
// test can expire a session by advancing the clock seven days.
constexpr auto SESSION_LIFETIME = std::chrono::hours(24 * 7);

// What a handler works with: the caller's account, the namespace the request is rooted in and
// its arguments.
struct Ctx {
    // These pointers are borrowed from State and are filled in by begin(). They may be used only
    // while the state mutex is held, because another request could otherwise change or remove what
    // they point to.
    Account* account = nullptr;
    DxAccount* acc = nullptr;
    Namespace* ns = nullptr;
    Json args;
    std::string route;
};

// The plain-text form of refusal, used for requests that are wrong in shape (headers, JSON,
// missing fields). Failures of the operation itself go out as JSON through reply_conflict or
// reply_error.
void reply_text(Call& call, int status, const std::string& route, const std::string& message) {
    call.res.status = status;
    call.res.set_content("Error in call to API function \"" + route + "\": " + message, "text/plain; charset=utf-8");
}

// Works one character at a time, so the "&" of an inserted entity is not escaped again: a<b&c
// becomes a&lt;b&amp;c. Single quotes pass unchanged, so attributes built with this must be
// enclosed in double quotes.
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

// "%Y-%m-%dT%H:%M:%SZ" exactly: whole seconds in UTC.
std::optional<TimePoint> strict_time(const std::string& text) {
    // A template: each '0' stands for any digit and every other character must match literally.
    // Fractions and offsets already fail on length, as "2024-01-02T03:04:05.1Z" has 22 characters
    // against 20. Only the shape is tested here; turning the text into a time is left to
    // parse_time.
    static constexpr std::string_view SHAPE = "0000-00-00T00:00:00Z";
    if (text.size() != SHAPE.size()) return std::nullopt;
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (SHAPE[i] == '0' ? !digit : text[i] != SHAPE[i]) return std::nullopt;
    }
    return parse_time(text);
}

// The listing position travels inside the cursor, so the server keeps nothing for a plain change
// cursor. The "AA" prefix is what decode_cursor tests before it tries to decode anything.
std::string encode_cursor(const Json& state) { return "AA" + base64url_nopad(state.dump()); }

std::optional<Json> decode_cursor(const std::string& cursor) {
    // At least one character must follow the prefix. Bad base64 and bad JSON throw, are caught
    // below and end as nullopt like every other malformed cursor, so callers have one case to
    // answer.
    if (cursor.size() < 3 || cursor.rfind("AA", 0) != 0) return std::nullopt;
    try {
        Json j = Json::parse(cloud::base64_decode(cursor.substr(2)));
        // Both keys are required because the continue handler reads "ns" and changes_page reads
        // "pos" without a default.
        if (j.is_object() && j.contains("ns") && j.contains("pos")) return j;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Whether `path` (lower case) is inside the listing scope.
bool in_scope(const std::string& path, const std::string& scope, bool recursive) {
    // An empty scope is the root and takes in everything. Otherwise the folder itself and its
    // descendants match; the added slash keeps "/docs" from also matching "/docs2/a".
    if (recursive) return scope.empty() || path == scope || path.rfind(scope + "/", 0) == 0;
    auto slash = path.rfind('/');
    // Without recursion only direct children count, so the part before the last slash must equal
    // the scope: "/a/b.txt" is in "/a", and "/a.txt" is in the root scope "".
    return slash != std::string::npos && path.substr(0, slash) == scope;
}

// Appends a folder's id before the ids of its contents, so a client meets parents first. The
// starting id itself is not added; a caller that wants it must push it beforehand. Every id in
// children must also be in items, or at() throws.
void preorder(Namespace& ns, const std::string& id, std::vector<std::string>& out) {
    if (auto it = ns.children.find(id); it != ns.children.end()) {
        for (const auto& [n, cid] : it->second) {
            out.push_back(cid);
            if (ns.items.at(cid).folder) preorder(ns, cid, out);
        }
    }
}

// One page of changes after `pos`: each item once at its latest event while it still exists,
// each deleted path once at its last deletion.
Json changes_page(Namespace& ns, const Json& cursor, std::size_t limit) {
    // Scope and recursion come from the cursor, not from the request, so each later page filters
    // exactly as the first listing did.
    std::string scope = cursor.value("scope", "");
    bool recursive = cursor.value("rec", false);
    std::uint64_t pos = cursor["pos"].get<std::uint64_t>();
    std::unordered_map<std::string, std::size_t> last_item, last_gone;
    // The first pass runs to the end of the log, whatever the limit, to learn the last event of
    // each item and each deleted path. For events A, B, A the second pass skips the first A; with
    // limit 1 the page holds B and stops at position 2 with has_more true, and the next page
    // returns A.
    for (std::size_t i = pos; i < ns.log.size(); ++i) {
        const DxEvent& e = ns.log[i];
        (e.deleted ? last_gone[e.path_lower] : last_item[e.id]) = i;
    }
    Json entries = Json::array();
    std::size_t i = pos;
    for (; i < ns.log.size() && entries.size() < limit; ++i) {
        const DxEvent& e = ns.log[i];
        if (e.deleted) {
            // A path deleted, created again and deleted again is reported at its final deletion
            // only. Deletions are matched by the path stored in the event, since the item can no
            // longer be asked for it.
            if (last_gone[e.path_lower] != i || !in_scope(e.path_lower, scope, recursive)) continue;
            entries.push_back({{".tag", "deleted"}, {"name", e.name}, {"path_lower", e.path_lower},
                               {"path_display", e.path_display}});
            continue;
        }
        if (last_item[e.id] != i) continue;
        DxItem* item = ns.find(e.id);
        // The item has since been removed, so there is no metadata to give.
        if (!item) continue;
        // The path is where the item is now, not where it was at the time of the event. An item
        // that has moved out of the scope is therefore filtered out on the next line.
        std::string path = lower(path_display(ns, *item));
        if (!in_scope(path, scope, recursive)) continue;
        entries.push_back(metadata_json(ns, *item));
    }
    Json next = cursor;
    // The position counts log events consumed, including the skipped ones, not entries returned. A
    // page may thus be empty and still advance, and has_more may be true when the remaining events
    // all turn out to be filtered.
    next["pos"] = i;
    return {{"entries", entries}, {"cursor", encode_cursor(next)}, {"has_more", i < ns.log.size()}};
}

bool ascii_only(const std::string& s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and would
    // pass the comparison.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

void DxProvider::install_auth(FakeCloud& cloud) {
    cloud.route("GET", "/oauth2/authorize", [&cloud](Call& call) {
        State& state = cloud.state();
        // Held for the whole handler, because the client and account pointers below refer into the
        // state and the code is issued into the same store.
        std::lock_guard lock(state.mutex);
        auto page = [&](int status, const std::string& title, const std::string& body) {
            call.res.status = status;
            call.res.set_content("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                                     "</title></head><body><h1>" + html_escape(title) + "</h1>\n" + body +
                                     "\n</body></html>\n",
                                 "text/html; charset=utf-8");
        };
        // The client is checked before anything else, and one registered for another provider is
        // treated as unknown.
        const OAuthClient* client = state.oauth.client(call.param("client_id"));
        if (!client || client->provider != "dx") return page(400, "Error (4xx)", "<p>Invalid client_id.</p>");
        if (call.param("response_type") != "code") {
            return page(400, "Error (4xx)", "<p>Invalid response_type: must be \"code\" or \"token\".</p>");
        }
        // A challenge sent without a method counts as "plain", the default of PKCE. With neither,
        // the method stays empty, which marks a code that carries no challenge.
        std::string method = call.param("code_challenge_method", call.has_param("code_challenge") ? "plain" : "");
        if (!method.empty() && method != "S256" && method != "plain") {
            return page(400, "Error (4xx)", "<p>Invalid code_challenge_method.</p>");
        }
        // Three values are accepted, but only "offline" sets the offline flag on the code below;
        // "legacy" is what a request without the parameter gets.
        std::string access = call.param("token_access_type", "legacy");
        if (access != "offline" && access != "online" && access != "legacy") {
            return page(400, "Error (4xx)", "<p>Invalid token_access_type.</p>");
        }
        std::vector<Account*> candidates;
        for (auto& [id, a] : state.accounts) {
            if (a->provider == "dx") candidates.push_back(a.get());
        }
        Account* account = nullptr;
        // A hint takes precedence over the sole-account shortcut, so a hint that matches nobody
        // leads to the chooser even when just one account exists. Without a hint, a single account
        // is signed in directly.
        if (call.has_param("login_hint")) account = state.account_by_email("dx", call.param("login_hint"));
        else if (candidates.size() == 1) account = candidates.front();
        if (!account) {
            std::string list;
            for (Account* a : candidates) {
                // Each link repeats the original query unchanged and adds the hint, so following
                // it comes back to this route with the same client, challenge and state. The
                // address is URL-encoded first and the whole target HTML-escaped afterwards, for
                // the two layers it passes through.
                std::string target = call.req.path + "?" + call.req.target.substr(call.req.target.find('?') + 1) +
                                     "&login_hint=" + url_encode(a->email);
                list += "<li><a href=\"" + html_escape(target) + "\">" + html_escape(a->email) + "</a></li>";
            }
            // With several accounts this is an ordinary page (200) to choose from; with none
            // nobody can sign in, so it is an error (400).
            return page(candidates.empty() ? 400 : 200, "Choose an account",
                        candidates.empty() ? "<p>No Dropbox account exists on this fake.</p>" : "<ul>" + list + "</ul>");
        }
        // The code carries the client, redirect address and challenge of this request, so that
        // exchange_code has them to compare with what the token request presents.
        AuthCode code;
        code.account_id = account->id;
        code.client_id = client->client_id;
        code.redirect_uri = call.param("redirect_uri");
        code.code_challenge = call.param("code_challenge");
        code.challenge_method = method;
        code.scope = "account_info.read files.content.read files.content.write files.metadata.read sharing.read "
                     "sharing.write";
        code.offline = access == "offline";
        // Ten minutes on the fake clock, so a test can make the code expire by advancing it.
        code.expires = state.now() + std::chrono::minutes(10);
        std::string value = state.oauth.issue_code(code);
        std::string body = "<p>Signed in as <span id=\"email\">" + html_escape(account->email) +
                           "</span>. Enter this code into the app:</p>\n<p><code id=\"code\">" + html_escape(value) +
                           "</code></p>";
        // The code is shown on the page in either case; the link is added only for a client that
        // gave a redirect address. An address such as "/cb?x=1" already has a query, so it is
        // joined with "&", while "/cb" gets "?".
        if (!code.redirect_uri.empty()) {
            std::string target = code.redirect_uri + (code.redirect_uri.find('?') == std::string::npos ? "?" : "&") +
                                 "code=" + url_encode(value);
            // The client's state value is handed back as received, and only if it was sent, so the
            // client can pair the answer with its request.
            if (call.has_param("state")) target += "&state=" + url_encode(call.param("state"));
            body += "\n<p><a id=\"continue\" href=\"" + html_escape(target) + "\">Continue</a></p>";
        }
        page(200, "API Request Authorization - Dropbox", body);
    });

    cloud.route("POST", "/oauth2/token", [&cloud](Call& call) {
        State& state = cloud.state();
        std::lock_guard lock(state.mutex);
        auto p = parse_form(call.body());
        // emplace does not replace existing keys, so a field in the form body wins over a request
        // parameter of the same name.
        for (const auto& [k, v] : call.req.params) p.emplace(k, v);
        std::string auth = call.header("Authorization");
        // Basic credentials replace any client_id and client_secret from the form. The pair is
        // split at its first colon, so a secret may itself contain colons. Text that does not
        // decode, or has no colon, leaves the form values in force.
        if (auth.size() > 6 && strncasecmp(auth.c_str(), "Basic ", 6) == 0) {
            try {
                std::string pair = cloud::base64_decode(auth.substr(6));
                auto colon = pair.find(':');
                if (colon != std::string::npos) {
                    p["client_id"] = pair.substr(0, colon);
                    p["client_secret"] = pair.substr(colon + 1);
                }
            } catch (const std::exception&) {
            }
        }
        auto fail = [&](int status, const std::string& error, const std::string& description) {
            reply_json(call.res, status, Json{{"error", error}, {"error_description", description}});
        };
        const OAuthClient* client = state.oauth.client(p["client_id"]);
        if (!client || client->provider != "dx") return fail(400, "invalid_client", "Invalid client_id or client_secret");
        // A PKCE app may leave its secret out; a secret that is given must be right.
        std::string secret = p.count("client_secret") ? p["client_secret"] : "";
        // Presence is tested with count() because operator[] would insert an empty client_secret
        // and make a PKCE refresh look as if it had sent one. A refresh without a secret is taken
        // as PKCE, since it has no verifier to show.
        bool pkce = p.count("code_verifier") || (p["grant_type"] == "refresh_token" && !p.count("client_secret"));
        // Filling in the registered secret lets the token store apply one check to both kinds of
        // client. A non-empty secret from the caller is left alone and must pass that check.
        if (secret.empty() && pkce) secret = client->client_secret;
        std::string grant = p["grant_type"];
        TokenResult r;
        if (grant == "authorization_code") {
            if (p["code"].empty()) return fail(400, "invalid_request", "No auth code provided");
            // Optionals keep "not sent" apart from "sent empty", and the store receives that
            // difference.
            std::optional<std::string> redirect, verifier;
            if (p.count("redirect_uri")) redirect = p["redirect_uri"];
            if (p.count("code_verifier")) verifier = p["code_verifier"];
            r = state.oauth.exchange_code(p["code"], p["client_id"], secret, redirect, verifier, state.now());
            // The store's own error names are translated here: a redirect mismatch goes out as
            // invalid_grant with its own description. Failures not picked out in these branches
            // reach the general test below and are reported as invalid_client.
            if (!r.ok && r.error == "redirect_uri_mismatch") return fail(400, "invalid_grant", "redirect_uri mismatch");
            if (!r.ok && r.error == "invalid_grant") return fail(400, "invalid_grant", "code doesn't exist or has expired");
        } else if (grant == "refresh_token") {
            r = state.oauth.refresh(p["refresh_token"], p["client_id"], secret, state.now());
            if (!r.ok && r.error == "invalid_grant") return fail(400, "invalid_grant", "refresh token is invalid or revoked");
        } else {
            return fail(400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
        }
        if (!r.ok) return fail(400, "invalid_client", "Invalid client_id or client_secret");
        Account* account = state.account(r.account_id);
        Json out = {{"access_token", r.access_token}, {"token_type", "bearer"}, {"expires_in", r.expires_in}};
        // The scope and identity fields accompany a refresh token; a reply without one holds just
        // the access token, its type and its lifetime.
        if (!r.refresh_token.empty()) {
            out["refresh_token"] = r.refresh_token;
            out["scope"] = r.scope;
            // A hash reduced to at most nine digits. std::hash promises equal results only within
            // one run of the program, so this value must not be stored and compared later. It is
            // empty when the account no longer exists.
            out["uid"] = account ? std::to_string(std::hash<std::string>{}(account->id) % 1000000000) : "";
            out["account_id"] = r.account_id;
        }
        reply_json(call.res, 200, out);
    });
}


namespace {

// The endpoints whose arguments travel in the Dropbox-API-Arg header.
bool is_content_route(const std::string& route) {
    // This choice is made in two places: the route uses it to hand the call to content(), and
    // begin() to decide where arguments come from. Any name under files/upload_session/ matches,
    // even one that content() does not handle and answers as unknown.
    return route == "files/upload" || route.rfind("files/upload_session/", 0) == 0 || route == "files/download" ||
           route == "files/paper/create" || route == "files/paper/update";
}

bool takes_no_args(const std::string& route) {
    // For these begin() accepts an empty body without a Content-Type, or the literal null, and
    // gives the handler an empty object.
    return route == "users/get_current_account" || route == "users/get_space_usage" ||
           route == "sharing/list_mountable_folders";
}

// Authorisation, namespace and arguments, checked in the order the service checks them. False
// after answering.
bool begin(Call& call, State& state, const std::string& route, Ctx& ctx) {
    // The caller must already hold the state mutex, since ctx is filled with pointers into the
    // state. The route is stored first so that later helpers can name it in their errors.
    ctx.route = route;
    std::string auth = call.header("Authorization");
    if (auth.empty() && call.has_param("authorization")) auth = call.param("authorization");
    // The length test demands at least one character after "Bearer "; the scheme is compared
    // without regard to case.
    if (auth.size() <= 7 || strncasecmp(auth.c_str(), "Bearer ", 7) != 0) {
        reply_text(call, 400, route, "Must provide HTTP header \"Authorization\" or URL parameter \"authorization\".");
        return false;
    }
    std::string token = auth.substr(7);
    const AccessGrant* grant = state.oauth.check(token, state.now());
    Account* account = grant ? state.account(grant->account_id) : nullptr;
    // An account of another provider is refused just like an unknown token, because the cast to
    // DxAccount below is valid only for "dx" accounts.
    if (!account || account->provider != "dx") {
        // The store is asked about expiry only to choose the tag: an expired token tells the
        // client to refresh, an invalid one to sign in again.
        std::string tag = state.oauth.expired(token, state.now()) ? "expired_access_token" : "invalid_access_token";
        call.res.set_header("WWW-Authenticate", "Bearer realm=\"Dropbox-API\"");
        reply_error(call, 401, tag, Json{{".tag", tag}});
        return false;
    }
    ctx.account = account;
    ctx.acc = &account->as<DxAccount>();
    // Without a path-root header, paths are resolved in the home namespace. It must exist for
    // every account, as at() throws otherwise.
    ctx.ns = &ctx.acc->namespaces.at(ctx.acc->home_ns);
    std::string root = call.header("Dropbox-API-Path-Root");
    if (!root.empty()) {
        Json j;
        try {
            j = Json::parse(root);
        } catch (const Json::exception&) {
            reply_text(call, 400, route, "HTTP header \"Dropbox-API-Path-Root\": could not decode input as JSON");
            return false;
        }
        // JSON that is not an object yields an empty tag and so ends in the unknown-tag answer
        // below.
        std::string tag = j.is_object() ? j.value(".tag", "") : "";
        std::string ns_id;
        // "home" needs no id, while the other two forms carry one in the header. For example, a
        // tag of namespace_id with namespace_id "123" selects "123", provided the check below
        // admits it.
        if (tag == "home") ns_id = ctx.acc->home_ns;
        else if (tag == "root") ns_id = j.value("root", "");
        else if (tag == "namespace_id") ns_id = j.value("namespace_id", "");
        else {
            reply_text(call, 400, route, "HTTP header \"Dropbox-API-Path-Root\": unknown tag \"" + tag + "\"");
            return false;
        }
        // A caller may root a request in its home, its root or any shared folder on its mountable
        // list, mounted or not. The second condition protects the at() call that follows.
        bool allowed = ns_id == ctx.acc->home_ns || ns_id == ctx.acc->root_ns;
        for (const auto& f : ctx.acc->mountable) allowed = allowed || f.ns_id == ns_id;
        if (!allowed || !ctx.acc->namespaces.count(ns_id)) {
            reply_json(call.res, 422, error_body("no_permission", Json{{".tag", "no_permission"}}));
            return false;
        }
        ctx.ns = &ctx.acc->namespaces.at(ns_id);
    }
    std::string text;
    if (is_content_route(route)) {
        text = call.header("Dropbox-API-Arg");
        if (text.empty() && call.has_param("arg")) text = call.param("arg");
        if (!ascii_only(text)) {
            // The header must be pure ASCII: other characters travel as \uXXXX escapes.
            reply_text(call, 400, route, "HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
            return false;
        }
        // Absent arguments become an empty object, so the endpoint itself reports which field is
        // missing instead of a JSON error.
        if (text.empty()) text = "{}";
    } else {
        text = call.body();
        std::string type = call.header("Content-Type");
        if (takes_no_args(route)) {
            if (!text.empty() && text != "null") {
                reply_text(call, 400, route, "request body: unexpected input, expected no body or \"null\"");
                return false;
            }
            // A Content-Type announces a body, and empty text is not valid JSON; the same empty
            // body without the header was accepted as "no arguments".
            if (text.empty() && !type.empty()) {
                reply_text(call, 400, route, "request body: could not decode input as JSON");
                return false;
            }
            ctx.args = Json::object();
            return true;
        }
        // Prefix tests, so parameters after application/json are allowed. A missing Content-Type
        // is an empty string here and is refused too.
        if (type.rfind("application/json", 0) != 0 && type.rfind("text/plain; charset=dropbox-cors-hack", 0) != 0) {
            reply_text(call, 400, route, "Bad HTTP \"Content-Type\" header: \"" + type +
                                             "\".  Expecting one of \"application/json\", \"application/json; "
                                             "charset=utf-8\", \"text/plain; charset=dropbox-cors-hack\".");
            return false;
        }
    }
    try {
        ctx.args = Json::parse(text);
    } catch (const Json::exception&) {
        reply_text(call, 400, route,
                   std::string(is_content_route(route) ? "HTTP header \"Dropbox-API-Arg\"" : "request body") +
                       ": could not decode input as JSON");
        return false;
    }
    // Arguments such as null, a list or a bare string parse correctly but have no fields to look
    // up, so they stop here and handlers can rely on an object.
    if (!ctx.args.is_object()) {
        reply_text(call, 400, route, "request body: expected an object");
        return false;
    }
    return true;
}

// A required text argument; answers 400 when missing.
std::optional<std::string> text_arg(Call& call, Ctx& ctx, const std::string& name) {
    // A value of the wrong type is reported as missing. An empty string is accepted, because "" is
    // how the root is written; handlers that cannot work on the root must test for it. On nullopt
    // the answer has been sent and the handler must return at once.
    auto it = ctx.args.find(name);
    if (it == ctx.args.end() || !it->is_string()) {
        reply_text(call, 400, ctx.route, "request body: missing required field '" + name + "'");
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Puts content at the commit's path; answers the error and returns nullptr on failure.
DxItem* commit(Call& call, Ctx& ctx, const Json& commit_args, BlobPtr blob, TimePoint now, const std::string& prefix) {
    // Single uploads, finished sessions and new Paper files all end here. The state mutex must be
    // held. The prefix is put before each conflict reason, so "path/" turns "not_found" into
    // "path/not_found".
    Namespace& ns = *ctx.ns;
    std::string path = commit_args.value("path", "");
    Json mode = commit_args.value("mode", Json("add"));
    // The mode may be a bare string such as "add" or an object with a tag. Only the object form
    // can carry the revision that "update" expects.
    std::string mode_tag = mode.is_string() ? mode.get<std::string>() : mode.value(".tag", "");
    std::string want_rev = mode.is_object() ? mode.value("update", "") : "";
    bool autorename = commit_args.value("autorename", false);
    TimePoint client_modified = now;
    if (commit_args.contains("client_modified")) {
        // A value that is not a string goes the same way as a badly formed one. Without the field,
        // the upload time serves as the modification time.
        auto t = commit_args["client_modified"].is_string() ? strict_time(commit_args["client_modified"].get<std::string>()) : std::nullopt;
        if (!t) {
            reply_text(call, 400, ctx.route, "HTTP header \"Dropbox-API-Arg\": client_modified: time data does not "
                                             "match format '%Y-%m-%dT%H:%M:%SZ'");
            return nullptr;
        }
        client_modified = *t;
    }
    if (mode_tag != "add" && mode_tag != "overwrite" && mode_tag != "update") {
        reply_text(call, 400, ctx.route, "HTTP header \"Dropbox-API-Arg\": mode: unknown tag '" + mode_tag + "'");
        return nullptr;
    }
    // Three results are told apart below: an item means the path exists, a parent with a leaf
    // means only the last name is free, and neither means that folders on the way are missing.
    Lookup l = lookup(ns, path);
    if (l.malformed || path.empty()) {
        reply_conflict(call, prefix + "malformed_path");
        return nullptr;
    }
    if (!l.item && !l.parent) {
        // An "id:" path names an existing item and gives no name to create, so an unknown id
        // cannot become a new file.
        if (path.rfind("id:", 0) == 0) {
            reply_conflict(call, prefix + "not_found");
            return nullptr;
        }
        // Missing folders on the way are created, as the service does for uploads.
        DxItem* cur = ns.find(ns.root_id);
        // Starts after the leading slash and takes one name per round. For "/a/b/c.txt" the last
        // slash is at 4: the rounds take "a" (start 1) and "b" (start 3), then start is 5 and
        // "c.txt" is left as the leaf.
        std::size_t start = 1;
        auto last = path.rfind('/');
        while (start < last) {
            auto slash = path.find('/', start);
            std::string part = path.substr(start, slash - start);
            DxItem* next = child(ns, cur->id, part);
            // A file in the middle of the path stops the walk. This can happen only before any
            // folder has been created, since everything below a newly created folder is missing
            // too, so this refusal leaves no folders behind.
            if (next && !next->folder) {
                reply_conflict(call, prefix + "conflict/file");
                return nullptr;
            }
            cur = next ? next : &create_item(ns, cur->id, part, true, nullptr, now);
            start = slash + 1;
        }
        l.parent = cur;
        l.leaf = path.substr(last + 1);
    }
    // Overwriting frees the old content, so that size is taken off first: with 100 bytes used, a
    // 30-byte file replaced by 50 bytes is measured as 120. Reaching the quota exactly is allowed.
    std::uint64_t replaced = l.item && l.item->blob ? l.item->blob->size() : 0;
    if (used_bytes(*ctx.acc) - replaced + blob->size() > static_cast<std::uint64_t>(ctx.acc->quota)) {
        reply_conflict(call, prefix + "insufficient_space");
        return nullptr;
    }
    // At a free path the mode makes no difference; even "update" creates the file.
    if (!l.item) {
        DxItem& made = create_item(ns, l.parent->id, l.leaf, false, blob, now);
        made.client_modified = client_modified;
        return &made;
    }
    DxItem& item = *l.item;
    // Must come before the hashes are compared, because folders are created without a blob.
    if (item.folder) {
        reply_conflict(call, prefix + "conflict/folder");
        return nullptr;
    }
    bool same = item.blob->hash("dx") == blob->hash("dx");
    // "overwrite" replaces whatever is there, while "update" does so only when the caller's
    // revision is the current one. An update based on an older revision continues below as a
    // conflict.
    if (mode_tag == "overwrite" || (mode_tag == "update" && want_rev == item.rev)) {
        set_content(ns, item, blob, client_modified, now);
        return &item;
    }
    // Returned untouched: content, times and revision stay as they were, so repeating the same
    // upload is harmless. This holds only for "add"; an outdated "update" is a conflict even with
    // equal bytes.
    if (mode_tag == "add" && same) return &item;  // the same content is no conflict
    if (!autorename) {
        reply_conflict(call, prefix + "conflict/file");
        return nullptr;
    }
    // With autorename the existing file is left alone and the new content goes beside it, under a
    // name free_name finds in the same folder.
    DxItem& made = create_item(ns, item.parent, free_name(ns, item.parent, item.name), false, blob, now);
    made.client_modified = client_modified;
    return &made;
}

void reply_lookup_error(Call& call, const Lookup& l, const std::string& prefix) {
    reply_conflict(call, prefix + (l.malformed ? "malformed_path" : "not_found"));
}

}  // namespace

void DxProvider::install_rpc(FakeCloud& cloud) {
    using RpcHandler = std::function<void(Call&, Ctx&, State&)>;
    // The map is shared with the route lambda, which keeps it alive after this function returns.
    // Each entry runs with the state mutex held and after begin() has succeeded, so handlers can
    // use ctx directly and must not lock again.
    auto handlers = std::make_shared<std::map<std::string, RpcHandler>>();
    auto& h = *handlers;

    h["users/get_current_account"] = [](Call& call, Ctx& ctx, State&) {
        Account& a = *ctx.account;
        // Split at the first space: "Ann Lee Smith" gives "Ann" and "Lee Smith", abbreviated "AL".
        // A name without a space is all given name, as substr with npos takes the whole text, and
        // the surname is empty.
        std::string given = a.name.substr(0, a.name.find(' '));
        std::string surname = a.name.find(' ') == std::string::npos ? "" : a.name.substr(a.name.find(' ') + 1);
        Json root_info = {{".tag", ctx.acc->team ? "team" : "user"}, {"root_namespace_id", ctx.acc->root_ns},
                          {"home_namespace_id", ctx.acc->home_ns}};
        if (ctx.acc->team) root_info["home_path"] = "/" + a.name;
        Json out = {{"account_id", a.id},
                    {"name", {{"given_name", given}, {"surname", surname}, {"familiar_name", given},
                              {"display_name", a.name}, {"abbreviated_name", given.substr(0, 1) + surname.substr(0, 1)}}},
                    {"email", a.email},
                    {"email_verified", true},
                    {"disabled", false},
                    {"country", "GB"},
                    {"locale", "en"},
                    {"referral_link", call.base + "/referrals/" + a.id.substr(5, 10)},
                    {"is_paired", false},
                    {"account_type", {{".tag", ctx.acc->team ? "business" : "basic"}}},
                    {"root_info", root_info}};
        if (ctx.acc->team) {
            // substr throws when its start lies beyond the end, so team accounts need ids of at
            // least 7 characters; the referral link above needs at least 5.
            out["team"] = {{"id", "dbtid:AA" + a.id.substr(7, 20)}, {"name", "Example Team"}};
            out["team_member_id"] = "dbmid:AA" + a.id.substr(7, 20);
        }
        reply_json(call.res, 200, out);
    };

    h["users/get_space_usage"] = [](Call& call, Ctx& ctx, State&) {
        std::uint64_t used = used_bytes(*ctx.acc);
        // Both kinds of account are measured against the same quota field; only the shape of the
        // answer differs.
        Json allocation = ctx.acc->team
                              ? Json{{".tag", "team"}, {"used", used}, {"allocated", ctx.acc->quota},
                                     {"user_within_team_space_allocated", 0},
                                     {"user_within_team_space_limit_type", {{".tag", "off"}}},
                                     {"user_within_team_space_used_cached", used}}
                              : Json{{".tag", "individual"}, {"allocated", ctx.acc->quota}};
        reply_json(call.res, 200, Json{{"used", used}, {"allocation", allocation}});
    };

    // Serves the listing and the latest-cursor endpoints. Both run the same checks and build the
    // same cursor, so a cursor taken without a listing works with continue in the same way.
    auto list_folder = [](Call& call, Ctx& ctx, State&, bool latest_only) {
        auto path = text_arg(call, ctx, "path");
        if (!path) return;
        if (*path == "/") {
            return reply_text(call, 400, ctx.route,
                              "request body: path: Specify the root folder as an empty string rather than as \"/\".");
        }
        bool recursive = ctx.args.value("recursive", false);
        // A negative limit becomes a very large number when converted to size_t, so the upper
        // bound rejects it as well.
        std::size_t limit = ctx.args.value("limit", DEFAULT_LIMIT);
        if (limit < 1 || limit > 2000) return reply_text(call, 400, ctx.route, "request body: limit: out of range");
        Namespace& ns = *ctx.ns;
        Lookup l = lookup(ns, *path);
        if (!l.item) return reply_lookup_error(call, l, "path/");
        if (!l.item->folder) return reply_conflict(call, "path/not_folder");
        // The root's scope is "", which in_scope reads as everything. Others are stored in lower
        // case, since they are compared with lower-case paths.
        std::string scope = l.item->parent.empty() ? "" : lower(path_display(ns, *l.item));
        // The log position is taken before any entry is returned and under the same lock. Whatever
        // changes while the client fetches further pages lies after it and is delivered once the
        // listing is complete. The epoch lets continue recognise a cursor from before a reset.
        Json cursor = {{"ns", ns.id}, {"scope", scope}, {"rec", recursive}, {"pos", ns.log.size()}, {"ep", ns.epoch}};
        if (latest_only) return reply_json(call.res, 200, Json{{"cursor", encode_cursor(cursor)}});
        std::vector<std::string> ids;
        // A recursive listing of a subfolder starts with the folder itself, in line with in_scope,
        // which accepts a path equal to the scope. The root is never listed as an entry.
        if (recursive && !l.item->parent.empty()) ids.push_back(l.item->id);
        if (recursive) {
            preorder(ns, l.item->id, ids);
        } else if (auto it = ns.children.find(l.item->id); it != ns.children.end()) {
            for (const auto& [n, cid] : it->second) ids.push_back(cid);
        }
        Json entries = Json::array();
        std::size_t take = std::min(limit, ids.size());
        for (std::size_t i = 0; i < take; ++i) entries.push_back(metadata_json(ns, ns.items.at(ids[i])));
        // Ids that do not fit are kept on the account under a random key, and the cursor carries
        // that key with the page size. Five items with limit 2 return two, store three and set
        // has_more. Only ids are stored, so later pages show the metadata of their own moment.
        if (take < ids.size()) {
            std::string snap = random_token(20, "abcdefghijklmnopqrstuvwxyz0123456789");
            ctx.acc->listings[snap] = std::vector<std::string>(ids.begin() + static_cast<long>(take), ids.end());
            cursor["snap"] = snap;
            cursor["limit"] = limit;
        }
        reply_json(call.res, 200,
                   Json{{"entries", entries}, {"cursor", encode_cursor(cursor)}, {"has_more", take < ids.size()}});
    };
    h["files/list_folder"] = [list_folder](Call& call, Ctx& ctx, State& s) { list_folder(call, ctx, s, false); };
    h["files/list_folder/get_latest_cursor"] = [list_folder](Call& call, Ctx& ctx, State& s) {
        list_folder(call, ctx, s, true);
    };

    h["files/list_folder/continue"] = [](Call& call, Ctx& ctx, State&) {
        auto text = text_arg(call, ctx, "cursor");
        if (!text) return;
        auto cursor = decode_cursor(*text);
        if (!cursor) return reply_text(call, 400, ctx.route, "request body: cursor: Invalid \"cursor\" parameter");
        // A cursor belongs to the namespace it was made in.
        auto ns_it = ctx.acc->namespaces.find((*cursor)["ns"].get<std::string>());
        // Comparing addresses ties the cursor to the namespace chosen for this request, so the
        // client must send the same path-root header as it did for the listing.
        if (ns_it == ctx.acc->namespaces.end() || &ns_it->second != ctx.ns) {
            return reply_text(call, 400, ctx.route, "request body: cursor: the cursor is for another namespace");
        }
        Namespace& ns = ns_it->second;
        // The log positions of another epoch mean nothing here, so the client has to list again
        // from the start. A cursor without an epoch is read as 0.
        if (cursor->value("ep", 0ULL) != ns.epoch) return reply_conflict(call, "reset");
        // A cursor with a snapshot is still inside the initial listing; one without it asks for
        // changes since the stored position.
        if (cursor->contains("snap")) {
            std::string snap = (*cursor)["snap"].get<std::string>();
            auto it = ctx.acc->listings.find(snap);
            if (it == ctx.acc->listings.end()) return reply_conflict(call, "reset");
            std::size_t limit = cursor->value("limit", DEFAULT_LIMIT);
            Json entries = Json::array();
            std::size_t used = 0;
            auto& rest = it->second;
            for (; used < rest.size() && entries.size() < limit; ++used) {
                // Items removed since the listing began are skipped but still consumed, so a page
                // may hold fewer entries than the limit. Their deletion follows later as a change.
                if (DxItem* item = ns.find(rest[used])) entries.push_back(metadata_json(ns, *item));
            }
            rest.erase(rest.begin(), rest.begin() + static_cast<long>(used));
            Json next = *cursor;
            bool more = !rest.empty();
            if (more) {
                // The remainder moves to a new key for every page, and the next cursor differs
                // from the last only in that key; its log position stays the one from the start of
                // the listing.
                std::string fresh = random_token(20, "abcdefghijklmnopqrstuvwxyz0123456789");
                ctx.acc->listings[fresh] = rest;
                next["snap"] = fresh;
            } else {
                // The listing is complete. Without the snapshot key, the same cursor now leads the
                // next call to changes_page, beginning at the position saved before the first
                // page.
                next.erase("snap");
                next.erase("limit");
            }
            return reply_json(call.res, 200, Json{{"entries", entries}, {"cursor", encode_cursor(next)}, {"has_more", more}});
        }
        // The page size for changes is read from this request, not from the cursor.
        reply_json(call.res, 200, changes_page(ns, *cursor, ctx.args.value("limit", DEFAULT_LIMIT)));
    };

    h["files/get_metadata"] = [](Call& call, Ctx& ctx, State&) {
        auto path = text_arg(call, ctx, "path");
        if (!path) return;
        // An empty path is the root, which has no metadata of its own to return.
        if (path->empty()) return reply_text(call, 400, ctx.route, "request body: path: The root folder is unsupported.");
        Lookup l = lookup(*ctx.ns, *path);
        if (!l.item) return reply_lookup_error(call, l, "path/");
        reply_json(call.res, 200, metadata_json(*ctx.ns, *l.item));
    };

    h["files/create_folder_v2"] = [](Call& call, Ctx& ctx, State& state) {
        auto path = text_arg(call, ctx, "path");
        if (!path) return;
        Namespace& ns = *ctx.ns;
        Lookup l = lookup(ns, *path);
        if (l.malformed || path->empty()) return reply_conflict(call, "path/malformed_path");
        // A file of the same name blocks a new folder just as a folder does; the reason tells the
        // client which it was. With autorename the new folder becomes a sibling under a free name.
        if (l.item) {
            if (!ctx.args.value("autorename", false)) {
                return reply_conflict(call, std::string("path/conflict/") + (l.item->folder ? "folder" : "file"));
            }
            l.parent = ns.find(l.item->parent);
            l.leaf = free_name(ns, l.item->parent, l.item->name);
        } else if (!l.parent) {
            if (path->rfind("id:", 0) == 0) return reply_conflict(call, "path/not_found");
            // Parents are created as needed.
            DxItem* cur = ns.find(ns.root_id);
            auto last = path->rfind('/');
            std::size_t start = 1;
            while (start < last) {
                auto slash = path->find('/', start);
                std::string part = path->substr(start, slash - start);
                DxItem* next = child(ns, cur->id, part);
                // As with uploads, a file on the way is found before any folder has been created,
                // so a refusal changes nothing.
                if (next && !next->folder) return reply_conflict(call, "path/conflict/file");
                cur = next ? next : &create_item(ns, cur->id, part, true, nullptr, state.now());
                start = slash + 1;
            }
            l.parent = cur;
            l.leaf = path->substr(last + 1);
        }
        DxItem& made = create_item(ns, l.parent->id, l.leaf, true, nullptr, state.now());
        reply_json(call.res, 200, Json{{"metadata", metadata_json(ns, made, false)}});
    };

    h["files/move_v2"] = [](Call& call, Ctx& ctx, State&) {
        auto from = text_arg(call, ctx, "from_path");
        // The second argument is read only if the first was present, so a request that lacks both
        // gets a single error answer.
        auto to = from ? text_arg(call, ctx, "to_path") : std::nullopt;
        if (!from || !to) return;
        Namespace& ns = *ctx.ns;
        Lookup src = lookup(ns, *from);
        // The root has no parent and cannot be moved. As it is not malformed, it is answered with
        // from_lookup/not_found.
        if (!src.item || src.item->parent.empty()) return reply_lookup_error(call, src, "from_lookup/");
        Lookup dst = lookup(ns, *to);
        if (dst.malformed || to->empty()) return reply_conflict(call, "to/malformed_path");
        DxItem& item = *src.item;
        std::string parent, name;
        // Four cases: another item at the target is a conflict or gets a free name beside it; the
        // item itself is refused; a free name in an existing folder is used as given; a missing
        // target folder is an error. Unlike create_folder_v2, this does not create parents.
        if (dst.item && dst.item != &item) {
            if (!ctx.args.value("autorename", false)) {
                return reply_conflict(call, std::string("to/conflict/") + (dst.item->folder ? "folder" : "file"));
            }
            parent = dst.item->parent;
            name = free_name(ns, parent, dst.item->name);
        } else if (dst.item == &item) {
            return reply_conflict(call, "duplicated_or_nested_paths");
        } else if (dst.parent) {
            parent = dst.parent->id;
            name = dst.leaf;
        } else {
            return reply_conflict(call, "to/not_found");
        }
        // Keeps a folder from being moved into itself or below, which would cut the branch off
        // from the root. The slash on both sides matters: "/a/b/" begins with "/a/" and is
        // refused, whereas "/ab/" does not and is allowed.
        if (item.folder && (parent == item.id || lower(path_display(ns, *ns.find(parent)) + "/").rfind(
                                                     lower(path_display(ns, item)) + "/", 0) == 0)) {
            return reply_conflict(call, "duplicated_or_nested_paths");
        }
        relocate(ns, item, parent, name);
        reply_json(call.res, 200, Json{{"metadata", metadata_json(ns, item)}});
    };

    h["files/delete_v2"] = [](Call& call, Ctx& ctx, State&) {
        auto path = text_arg(call, ctx, "path");
        if (!path) return;
        Namespace& ns = *ctx.ns;
        Lookup l = lookup(ns, *path);
        if (!l.item || l.item->parent.empty()) return reply_lookup_error(call, l, "path_lookup/");
        // A caller may make deletion depend on the revision it last saw; if the item has changed
        // since, nothing is removed.
        if (ctx.args.contains("parent_rev") && ctx.args["parent_rev"] != l.item->rev) {
            return reply_conflict(call, "path_lookup/restricted_content");
        }
        // Taken before the removal, since afterwards the item can no longer be described.
        Json md = metadata_json(ns, *l.item);
        remove_tree(ns, *l.item);
        reply_json(call.res, 200, Json{{"metadata", md}});
    };

    // The first search and its continuation share this. It owns its list of ids, answers one page
    // and stores whatever is left for the next.
    auto search_page = [](Call& call, Ctx& ctx, std::vector<std::string> ids, std::size_t limit) {
        Json matches = Json::array();
        std::size_t used = 0;
        for (; used < ids.size() && matches.size() < limit; ++used) {
            // Entries have the form "namespace:item" and are split at the first colon, so a
            // namespace id must not contain one; an item id may. Carrying the namespace lets a
            // continuation find its items whatever namespace that request is rooted in.
            auto colon = ids[used].find(':');
            Namespace& ns = ctx.acc->namespaces.at(ids[used].substr(0, colon));
            if (DxItem* item = ns.find(ids[used].substr(colon + 1))) {
                matches.push_back({{"match_type", {{".tag", "filename"}}},
                                   {"metadata", {{".tag", "metadata"}, {"metadata", metadata_json(ns, *item)}}}});
            }
        }
        ids.erase(ids.begin(), ids.begin() + static_cast<long>(used));
        Json out = {{"matches", matches}, {"has_more", !ids.empty()}};
        // No cursor is issued when everything fitted, so its absence agrees with has_more being
        // false.
        if (!ids.empty()) {
            std::string cursor = "AAS" + random_token(30, "abcdefghijklmnopqrstuvwxyz0123456789");
            ctx.acc->searches[cursor] = std::move(ids);
            out["cursor"] = cursor;
        }
        reply_json(call.res, 200, out);
    };
    h["files/search_v2"] = [search_page](Call& call, Ctx& ctx, State&) {
        auto query = text_arg(call, ctx, "query");
        if (!query) return;
        Json options = ctx.args.value("options", Json::object());
        std::size_t limit = options.value("max_results", 100);
        if (limit < 1 || limit > 1000) return reply_text(call, 400, ctx.route, "request body: options.max_results: out of range");
        Namespace& ns = *ctx.ns;
        std::string scope;
        // Without a path, or with an empty one, the scope stays empty and the whole namespace is
        // searched.
        if (options.contains("path") && !options["path"].get<std::string>().empty()) {
            Lookup l = lookup(ns, options["path"].get<std::string>());
            if (!l.item) return reply_conflict(call, "path/not_found");
            scope = lower(path_display(ns, *l.item));
        }
        std::vector<std::string> words;
        std::string word;
        // The added space flushes the last word. "Tax  2023" becomes "tax" and "2023", because
        // empty words between spaces are dropped. Only the space separates words, so "a-b" remains
        // one.
        for (char c : lower(*query) + " ") {
            if (c == ' ') {
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else {
                word.push_back(c);
            }
        }
        std::vector<std::string> all, ids;
        preorder(ns, ns.root_id, all);
        for (const auto& id : all) {
            const DxItem& item = ns.items.at(id);
            std::string name = lower(item.name);
            if (!in_scope(lower(path_display(ns, item)), scope, true)) continue;
            // Every word must occur somewhere in the name, in any order and also inside longer
            // words. A query of nothing but spaces has no words, and all_of is true for an empty
            // list, so it matches everything in the scope.
            if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return name.find(w) != std::string::npos; })) {
                ids.push_back(ns.id + ":" + id);
            }
        }
        search_page(call, ctx, std::move(ids), limit);
    };
    h["files/search/continue_v2"] = [search_page](Call& call, Ctx& ctx, State&) {
        auto cursor = text_arg(call, ctx, "cursor");
        if (!cursor) return;
        auto it = ctx.acc->searches.find(*cursor);
        if (it == ctx.acc->searches.end()) return reply_text(call, 400, ctx.route, "request body: cursor: Invalid cursor");
        // The ids are moved out and the entry erased before the page is built, so each cursor
        // works once; search_page issues a new one if more remain. The original max_results is not
        // kept, and continuations use 100.
        auto ids = std::move(it->second);
        ctx.acc->searches.erase(it);
        search_page(call, ctx, std::move(ids), 100);
    };

    h["sharing/list_mountable_folders"] = [](Call& call, Ctx& ctx, State&) {
        Json entries = Json::array();
        for (const auto& f : ctx.acc->mountable) {
            Json e = {{"access_type", {{".tag", "editor"}}}, {"is_inside_team_folder", false},
                      {"is_team_folder", false}, {"name", f.name},
                      {"policy", {{"acl_update_policy", {{".tag", "editors"}}},
                                  {"shared_link_policy", {{".tag", "anyone"}}}}},
                      {"preview_url", call.base + "/scl/fo/" + f.ns_id}, {"shared_folder_id", f.ns_id},
                      {"time_invited", dx_time(f.invited)}, {"access_inheritance", {{".tag", "inherit"}}}};
            // Only a mounted folder has a place in the account's tree, and the mount item may have
            // been deleted there, so the path is added only if the item is found.
            if (f.mounted) {
                Namespace& home = ctx.acc->namespaces.at(ctx.acc->home_ns);
                if (DxItem* m = home.find(f.mount_item)) e["path_lower"] = lower(path_display(home, *m));
            }
            entries.push_back(e);
        }
        reply_json(call.res, 200, Json{{"entries", entries}});
    };
    h["sharing/list_mountable_folders/continue"] = [](Call& call, Ctx& ctx, State&) {
        auto cursor = text_arg(call, ctx, "cursor");
        if (!cursor) return;
        // The listing above returns everything in one answer and never issues a cursor, so any
        // cursor given here is invalid.
        reply_conflict(call, "invalid_cursor");
    };
    // Builds one handler for each action, so the id check and the unmount step are the same for
    // all four. The action is captured by value because the handler outlives this call.
    auto folder_call = [](const std::string& action) {
        return [action](Call& call, Ctx& ctx, State& state) {
            auto id = text_arg(call, ctx, "shared_folder_id");
            if (!id) return;
            auto it = std::find_if(ctx.acc->mountable.begin(), ctx.acc->mountable.end(),
                                   [&](const MountableFolder& f) { return f.ns_id == *id; });
            if (it == ctx.acc->mountable.end()) return reply_conflict(call, "access_error/invalid_id");
            // Mount points are created and removed in the home namespace, whichever namespace the
            // request itself is rooted in.
            Namespace& home = ctx.acc->namespaces.at(ctx.acc->home_ns);
            // The mount item may already have been deleted through the ordinary file calls, hence
            // the test. The flag and the item id are cleared together so that the folder can be
            // mounted again.
            auto unmount = [&] {
                if (DxItem* m = home.find(it->mount_item)) remove_tree(home, *m);
                it->mounted = false;
                it->mount_item.clear();
            };
            if (action == "mount") {
                if (it->mounted) return reply_conflict(call, "already_mounted");
                // If the home folder already has an item of that name, the mount point takes a
                // free variant of it instead of failing.
                DxItem& m = create_item(home, home.root_id, free_name(home, home.root_id, it->name), true, nullptr,
                                        state.now());
                // The link is kept on both sides: the item knows the namespace it shows, and the
                // folder record knows its item. Unmounting and list_mountable_folders depend on
                // the second.
                m.mounted_ns = it->ns_id;
                it->mounted = true;
                it->mount_item = m.id;
                return reply_json(call.res, 200, metadata_json(home, m, false));
            }
            if (action == "unmount") {
                if (!it->mounted) return reply_conflict(call, "not_mounted");
                unmount();
                return reply_json(call.res, 200, Json(nullptr));
            }
            // relinquish and unshare both end this account's membership here.
            unmount();
            // Comes after unmount(), which works through this iterator; erasing makes it invalid.
            // Once off the list, the folder no longer counts as an allowed path root in begin().
            ctx.acc->mountable.erase(it);
            reply_json(call.res, 200, action == "unshare" ? Json{{".tag", "complete"}} : Json(nullptr));
        };
    };
    h["sharing/mount_folder"] = folder_call("mount");
    h["sharing/unmount_folder"] = folder_call("unmount");
    h["sharing/relinquish_folder_membership"] = folder_call("relinquish");
    h["sharing/unshare_folder"] = folder_call("unshare");

    h["sharing/create_shared_link_with_settings"] = [](Call& call, Ctx& ctx, State&) {
        auto path = text_arg(call, ctx, "path");
        if (!path) return;
        // Only the shape of the settings is checked; the link comes out the same whatever they
        // contain.
        if (ctx.args.contains("settings") && !ctx.args["settings"].is_object()) {
            return reply_text(call, 400, ctx.route, "request body: settings: expected an object");
        }
        Namespace& ns = *ctx.ns;
        Lookup l = lookup(ns, *path);
        if (!l.item || l.item->parent.empty()) return reply_conflict(call, "path/not_found");
        // Used for a new link and for one that already exists, so both answers describe the item
        // alike. Revision, size and times are added for files only, since a folder has no blob to
        // measure.
        auto link_json = [&](const std::string& url) {
            Json j = {{".tag", l.item->folder ? "folder" : "file"}, {"url", url}, {"id", l.item->id},
                      {"name", l.item->name}, {"path_lower", lower(path_display(ns, *l.item))},
                      {"link_permissions", {{"can_revoke", true}, {"resolved_visibility", {{".tag", "public"}}}}}};
            if (!l.item->folder) {
                j["rev"] = l.item->rev;
                j["size"] = l.item->blob->size();
                j["client_modified"] = dx_time(l.item->client_modified);
                j["server_modified"] = dx_time(l.item->server_modified);
            }
            return j;
        };
        // An item has at most one link. A second request is a conflict that includes the existing
        // link, so the client can use it without another call.
        if (auto it = ctx.acc->links.find(l.item->id); it != ctx.acc->links.end()) {
            Json md = link_json(it->second);
            return reply_error(call, 409, "shared_link_already_exists/metadata",
                               Json{{".tag", "shared_link_already_exists"},
                                    {"shared_link_already_exists", {{".tag", "metadata"}, {"metadata", md}}}});
        }
        std::string url = call.base + "/scl/fi/" + random_token(21, "abcdefghijklmnopqrstuvwxyz0123456789") + "/" +
                          url_encode(l.item->name) + "?dl=0";
        // Keyed by item id and not by path, so the link is still found after a rename. The name
        // inside the address remains the one from the time of creation.
        ctx.acc->links[l.item->id] = url;
        reply_json(call.res, 200, link_json(url));
    };

    h["sharing/revoke_shared_link"] = [](Call& call, Ctx& ctx, State&) {
        auto url = text_arg(call, ctx, "url");
        if (!url) return;
        // The map is keyed by item, so finding an address takes a scan. Returning right after the
        // erase avoids advancing an iterator that is no longer valid.
        for (auto it = ctx.acc->links.begin(); it != ctx.acc->links.end(); ++it) {
            if (it->second == *url) {
                ctx.acc->links.erase(it);
                return reply_json(call.res, 200, Json(nullptr));
            }
        }
        reply_conflict(call, "shared_link_not_found");
    };

    cloud.route("POST", "/2/(.+)", [this, handlers, &cloud](Call& call) {
        std::string route = call.match(1);
        // Must happen before the lock below: content() and download() lock the state mutex
        // themselves, and a std::mutex must not be locked twice by one thread.
        if (is_content_route(route)) return content(call, route);
        auto it = handlers->find(route);
        // An unknown function is answered before authorisation is looked at, so it gives 404 with
        // or without a token.
        if (it == handlers->end()) {
            call.res.status = 404;
            call.res.set_content("Unknown API function: \"" + route + "\"", "text/plain; charset=utf-8");
            return;
        }
        State& state = cloud.state();
        std::lock_guard lock(state.mutex);
        Ctx ctx;
        if (!begin(call, state, route, ctx)) return;
        it->second(call, ctx, state);
    });
}

void DxProvider::content(Call& call, const std::string& route) {
    // Leaves before the lock is taken, because download() has its own, shorter locking so that it
    // can stream without it.
    if (route == "files/download") return download(call);
    State& state = cloud_->state();
    std::lock_guard lock(state.mutex);
    Ctx ctx;
    if (!begin(call, state, route, ctx)) return;
    // Checked after begin(), so a caller without a valid token is told about that first, whatever
    // the size of the body.
    if (call.body().size() > MAX_REQUEST_BODY) return reply_text(call, 400, route, "request body is too large (150 MiB at most)");
    TimePoint now = state.now();
    if (route == "files/upload") {
        if (!ctx.args.contains("path") || !ctx.args["path"].is_string()) {
            return reply_text(call, 400, route, "HTTP header \"Dropbox-API-Arg\": missing required field 'path'");
        }
        // A null result means that commit() has already sent the error, so nothing more may be
        // written to the response.
        DxItem* item = commit(call, ctx, ctx.args, state.blobs.put(call.body()), now, "path/");
        if (item) reply_json(call.res, 200, metadata_json(*ctx.ns, *item, false));
        return;
    }
    if (route == "files/upload_session/start") {
        std::string id = "pid_upload_session:" + random_id(40);
        // The first request may already carry data. The session records its owner and a fixed
        // expiry, and gathers the bytes in memory until it is finished. The sessions are shared
        // between requests, under the state mutex.
        uploads[id] = UploadSession{ctx.account->id, call.body(), ctx.args.value("close", false), now + SESSION_LIFETIME};
        return reply_json(call.res, 200, Json{{"session_id", id}});
    }
    if (route == "files/upload_session/append_v2" || route == "files/upload_session/append" ||
        route == "files/upload_session/finish") {
        bool finish = route == "files/upload_session/finish";
        // The older append call has session_id and offset at the top level of its arguments; the
        // other two nest them under "cursor". Picking the right object here lets the rest treat
        // all three alike.
        Json cursor = route == "files/upload_session/append" ? ctx.args : ctx.args.value("cursor", Json());
        if (!cursor.is_object() || !cursor.contains("session_id") || !cursor.contains("offset")) {
            return reply_text(call, 400, route, "HTTP header \"Dropbox-API-Arg\": missing required field 'cursor'");
        }
        // Finishing can also fail in the commit, so its session errors are marked as lookup
        // failures; the append calls report the bare reason.
        std::string prefix = finish ? "lookup_failed/" : "";
        auto it = uploads.find(cursor["session_id"].get<std::string>());
        // Another account's session, an expired one and an unknown one give the same answer.
        if (it == uploads.end() || it->second.account_id != ctx.account->id || it->second.expires <= now) {
            return reply_conflict(call, prefix + "not_found");
        }
        UploadSession& s = it->second;
        std::uint64_t offset = cursor["offset"].get<std::uint64_t>();
        // The offset must equal the number of bytes received so far. If 8 have arrived and the
        // client sends offset 4 again, nothing is added and it learns that the correct offset is
        // 8, so a repeated chunk cannot be stored twice.
        if (offset != s.data.size()) {
            Json detail = {{".tag", "incorrect_offset"}, {"correct_offset", s.data.size()}};
            if (finish) {
                return reply_error(call, 409, "lookup_failed/incorrect_offset",
                                   Json{{".tag", "lookup_failed"}, {"lookup_failed", detail}});
            }
            return reply_error(call, 409, "incorrect_offset", detail);
        }
        // A closed session takes no more data but can still be finished, as long as the finishing
        // request has an empty body.
        if (s.closed && !call.body().empty()) return reply_conflict(call, prefix + "closed");
        // Finishing may bring the last chunk, so it is added before the commit is examined and the
        // blob is built from the complete data.
        s.data += call.body();
        if (!finish) {
            if (ctx.args.value("close", false)) s.closed = true;
            return reply_json(call.res, 200, Json(nullptr));
        }
        Json commit_args = ctx.args.value("commit", Json());
        if (!commit_args.is_object() || !commit_args.contains("path")) {
            return reply_text(call, 400, route, "HTTP header \"Dropbox-API-Arg\": missing required field 'commit'");
        }
        BlobPtr blob = state.blobs.put(s.data);
        DxItem* item = commit(call, ctx, commit_args, blob, now, "path/");
        if (!item) return;
        // The session is removed only after the commit has succeeded. After a refused one it
        // remains, holding the last chunk too, so a retry has to give the new total as its offset.
        uploads.erase(it);
        return reply_json(call.res, 200, metadata_json(*ctx.ns, *item, false));
    }
    if (route == "files/paper/create" || route == "files/paper/update") {
        std::string path = ctx.args.value("path", "");
        std::string format = ctx.args.value("import_format", "");
        // The format name is checked, but the body is stored exactly as received, whichever of the
        // four is given.
        if (format != "html" && format != "markdown" && format != "plain_text" && format != "other") {
            return reply_text(call, 400, route, "HTTP header \"Dropbox-API-Arg\": import_format: unknown tag");
        }
        if (!path.ends_with(".paper")) return reply_conflict(call, "invalid_file_extension");
        Lookup l = lookup(*ctx.ns, path);
        if (route == "files/paper/create") {
            if (l.item) return reply_conflict(call, "invalid_path");
            // The path was just found to be free, so "add" creates a file here; commit() also
            // supplies missing folders and the quota check.
            Json commit_args = {{"path", path}, {"mode", "add"}};
            DxItem* item = commit(call, ctx, commit_args, state.blobs.put(call.body()), now, "path/");
            if (!item) return;
            // The link leaves out the first three characters of the item id, which must therefore
            // be at least that long.
            return reply_json(call.res, 200, Json{{"url", call.base + "/scl/fi/" + item->id.substr(3) + "/" + item->name},
                                                  {"result_path", path_display(*ctx.ns, *item)},
                                                  {"file_id", item->id}, {"paper_revision", 1}});
        }
        if (!l.item) return reply_conflict(call, "path/not_found");
        std::string policy = ctx.args.value("doc_update_policy", "");
        std::string old = l.item->blob->all();
        // With old text "A" and body "B", append stores "AB" and prepend "BA"; the other policies
        // replace the text. Unknown policies also get this far, but they are refused below before
        // anything is stored.
        std::string text = policy == "append" ? old + call.body() : policy == "prepend" ? call.body() + old : call.body();
        if (policy != "append" && policy != "prepend" && policy != "overwrite" && policy != "update") {
            return reply_text(call, 400, route, "HTTP header \"Dropbox-API-Arg\": doc_update_policy: unknown tag");
        }
        set_content(*ctx.ns, *l.item, state.blobs.put(text), now, now);
        // The length of the namespace's change log serves as the revision, so it is not a count of
        // edits to this document and can jump when other items change.
        return reply_json(call.res, 200, Json{{"paper_revision", static_cast<int>(ctx.ns->log.size())}});
    }
    reply_text(call, 400, route, "Unknown API function");
}

void DxProvider::download(Call& call) {
    State& state = cloud_->state();
    // Declared outside the locked block because both outlive it: the copied blob pointer keeps the
    // content readable while it streams, even if the file is changed or deleted in the meantime.
    BlobPtr blob;
    std::string result;
    {
        std::lock_guard lock(state.mutex);
        Ctx ctx;
        if (!begin(call, state, "files/download", ctx)) return;
        // A missing path, or one that is not text, is read as "", which is the root and is refused
        // just below as not found.
        auto path = ctx.args.contains("path") && ctx.args["path"].is_string() ? ctx.args["path"].get<std::string>() : "";
        Lookup l = lookup(*ctx.ns, path);
        if (!l.item || l.item->parent.empty()) return reply_lookup_error(call, l, "path/");
        if (l.item->folder) return reply_conflict(call, "path/not_file");
        blob = l.item->blob;
        // Header values must be ASCII: non-ASCII characters go as \u escapes.
        result = metadata_json(*ctx.ns, *l.item, false).dump(-1, ' ', true);
    }
    std::uint64_t size = blob->size();
    ByteRange range;
    auto rr = parse_range(call.header("Range"), size, range);
    // An unsatisfiable range gets the total size, so the client can ask again correctly. A request
    // for which no range applies falls through to a plain 200 with the whole content.
    if (rr == RangeResult::UNSATISFIABLE) {
        call.res.status = 416;
        call.res.set_header("Content-Range", "bytes */" + std::to_string(size));
        call.res.set_content("", "text/plain");
        return;
    }
    std::uint64_t first = 0, length = size;
    call.res.status = 200;
    if (rr == RangeResult::OK) {
        first = range.first;
        // Both ends are inclusive, hence the 1: bytes 0-99 of a 250-byte file give length 100 and
        // the header "bytes 0-99/250".
        length = range.last - range.first + 1;
        call.res.status = 206;
        call.res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                                 "/" + std::to_string(size));
    }
    call.res.set_header("Dropbox-API-Result", result);
    call.res.set_header("Accept-Ranges", "bytes");
    // An empty file has nothing to stream, so it is answered at once, with the metadata header
    // already set.
    if (length == 0) return call.res.set_content("", "application/octet-stream");
    call.res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                                  [blob, first](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                                      // The offset counts from the start of the response, so the
                                      // start of the range is added to it. Each call reads at most
                                      // 1 MiB (1,048,576 bytes), which bounds memory for large
                                      // files; the library calls again until the whole length is
                                      // sent, and a failed write ends the transfer.
                                      std::string chunk = blob->read(first + offset, std::min<std::size_t>(want, 1 << 20));
                                      return sink.write(chunk.data(), chunk.size());
                                  });
}

void DxProvider::install(FakeCloud& cloud) {
    // Set before the routes are registered, since content() and download() reach the state through
    // it. The cloud is kept by pointer and by reference, so it must outlive the routes.
    cloud_ = &cloud;
    install_auth(cloud);
    // The GET form of a download. begin() accepts the token and arguments as URL parameters, so a
    // plain link can carry both; the POST form arrives through the general route of install_rpc.
    cloud.route("GET", "/2/files/download", [this](Call& call) { download(call); });
    install_rpc(cloud);
}

}  // namespace orvane::fakecloud::dx
