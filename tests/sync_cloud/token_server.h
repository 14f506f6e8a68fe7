#pragma once
// A small loopback OAuth2 provider for the network tests: a token endpoint speaking both grants
// (checking PKCE S256 the way RFC 7636 says, with its own digest code), a user-information
// endpoint, an API whose answers a test scripts, and the connect relay's event stream. Every
// handler runs on the server's threads; the state is guarded by one mutex.

#include <openssl/evp.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "loopback.h"

namespace orvane::cloud::testing {

// RFC 7636: BASE64URL(SHA256(ASCII(code_verifier))), unpadded; computed here, not by the client.
inline std::string s256(const std::string& verifier) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &n, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int len = EVP_EncodeBlock(b64, digest, static_cast<int>(n));
    std::string out(reinterpret_cast<char*>(b64), static_cast<size_t>(len));
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

struct Scripted {
    explicit Scripted(int status = 200, std::map<std::string, std::string> headers = {},
                      std::string body = "{}")
        : status(status), headers(std::move(headers)), body(std::move(body)) {}
    int status;
    std::map<std::string, std::string> headers;
    std::string body;
};

class TokenServer {
public:
    TokenServer() {
        server_ = std::make_unique<net::testing::LoopbackServer>([this](httplib::Server& s) { routes(s); });
    }

    std::string url(const std::string& path) const { return server_->base_url() + path; }

    // ---- state, under the lock ----
    mutable std::mutex m;
    // Token endpoint.
    std::string refresh_token = "rt-1";
    std::string valid_access;            // the access token the API accepts; empty: none yet
    int issued = 0;                      // access tokens issued by refresh grants
    int refresh_requests = 0;
    std::deque<int> refresh_failures;    // statuses answered to the next refresh grants
    bool rotate = false;                 // issue a new refresh token with each refresh
    std::optional<double> expires_in = 3600;
    std::vector<std::map<std::string, std::string>> token_forms;
    // Authorisation-code grant.
    std::string expected_code = "the-code";
    std::string expected_challenge;      // set by the test from the login address
    int code_requests = 0;
    // API.
    std::deque<Scripted> script;         // answers of /api/scripted, then 200
    int api_requests = 0;
    std::vector<std::string> user_agents;
    std::vector<std::string> authorizations;
    std::vector<std::string> open_authorizations;  // what /open (no token needed) was sent
    // Relay.
    std::vector<std::string> relay_events;  // "event: ..\ndata: ..\n\n" blocks sent in order
    int relay_status = 200;
    int relay_deletes = 0;
    std::string relay_path;

    std::map<std::string, std::string> last_form() const {
        std::lock_guard l(m);
        return token_forms.empty() ? std::map<std::string, std::string>{} : token_forms.back();
    }
    template <class F>
    auto with(F f) {
        std::lock_guard l(m);
        return f(*this);
    }

private:
    static std::map<std::string, std::string> form_of(const std::string& body) {
        httplib::Params params;
        httplib::detail::parse_query_text(body, params);
        return {params.begin(), params.end()};
    }

    static void json(httplib::Response& res, int status, const nlohmann::json& j) {
        res.status = status;
        res.set_content(j.dump(), "application/json");
    }

    void token(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard l(m);
        auto form = form_of(req.body);
        token_forms.push_back(form);
        if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
            return json(res, 400, {{"error", "invalid_request"}});
        if (form["grant_type"] == "refresh_token") {
            ++refresh_requests;
            if (!refresh_failures.empty()) {
                int status = refresh_failures.front();
                refresh_failures.pop_front();
                return json(res, status, {{"error", "scripted"}});
            }
            if (form["refresh_token"] != refresh_token) return json(res, 400, {{"error", "invalid_grant"}});
            valid_access = fmt::format("at-{}", ++issued);
            nlohmann::json answer{{"access_token", valid_access}, {"token_type", "Bearer"}};
            if (expires_in) answer["expires_in"] = *expires_in;
            if (rotate) {
                refresh_token = fmt::format("rt-{}", issued + 1);
                answer["refresh_token"] = refresh_token;
            }
            return json(res, 200, answer);
        }
        if (form["grant_type"] == "authorization_code") {
            ++code_requests;
            if (form["code"] != expected_code) return json(res, 400, {{"error", "invalid_grant"}});
            if (expected_challenge.empty() || s256(form["code_verifier"]) != expected_challenge)
                return json(res, 400, {{"error", "invalid_grant"}, {"error_description", "PKCE"}});
            valid_access = "at-login";
            return json(res, 200, {{"access_token", valid_access}, {"refresh_token", refresh_token},
                                   {"expires_in", 3600}});
        }
        json(res, 400, {{"error", "unsupported_grant_type"}});
    }

    bool authorized(const httplib::Request& req) {
        return !valid_access.empty() && req.get_header_value("Authorization") == "Bearer " + valid_access;
    }

    void routes(httplib::Server& s) {
        s.Post("/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
        s.Get("/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(m);
            if (!authorized(req) || req.has_param("access_token")) return json(res, 401, {{"error", "no"}});
            json(res, 200, {{"id", "u-42"}, {"email", "ada@example.org"}, {"name", "Ada"},
                            {"picture", "https://example.org/ada.png"}});
        });
        auto api = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(m);
            ++api_requests;
            user_agents.push_back(req.get_header_value("User-Agent"));
            authorizations.push_back(req.get_header_value("Authorization"));
            if (!authorized(req)) return json(res, 401, {{"error", "expired"}});
            if (req.path == "/api/scripted" && !script.empty()) {
                Scripted next = script.front();
                script.pop_front();
                res.status = next.status;
                for (const auto& [k, v] : next.headers) res.set_header(k, v);
                res.set_content(next.body, "application/json");
                return;
            }
            json(res, 200, {{"ok", true}, {"n", api_requests}});
        };
        s.Get("/open", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(m);
            open_authorizations.push_back(req.get_header_value("Authorization"));
            json(res, 200, {{"open", true}});
        });
        s.Get("/api/echo", api);
        s.Get("/api/scripted", api);
        s.Post("/api/scripted", api);
        s.Get(R"(/relay/logins/(\w+)\.json)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(m);
            relay_path = req.path;
            if (req.get_header_value("Accept") != "text/event-stream") res.status = 406;
            else res.status = relay_status;
            std::string body;
            for (const auto& e : relay_events) body += e;
            res.set_content(body, "text/event-stream");
        });
        s.Delete(R"(/relay/logins/(\w+)\.json)", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard l(m);
            ++relay_deletes;
            res.set_content("null", "application/json");
        });
    }

    std::unique_ptr<net::testing::LoopbackServer> server_;
};

}  // namespace orvane::cloud::testing
