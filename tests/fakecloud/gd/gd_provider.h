#pragma once
// Google: the OAuth2 endpoints (login page, token, revocation, user info) and Drive API v3 (files,
// uploads, downloads and exports, revisions, permissions, shared drives, the changes feed) at
// the paths the real hosts use.

#include <string>

#include "fakecloud/core/provider.h"
#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_model.h"

namespace orvane::fakecloud::gd {

inline constexpr const char* CLIENT_ID = "fakecloud-gd.apps.googleusercontent.com";
inline constexpr const char* CLIENT_SECRET = "fakecloud-gd-secret";

// A Drive error body: {"error": {"code", "message", "errors": [{"domain", "reason", "message", ...}]}}.
Json error_body(int status, const std::string& reason, const std::string& message, const std::string& location = "",
                const std::string& location_type = "parameter", const std::string& domain = "global");

class GdProvider final : public Provider {
public:
    std::string key() const override { return "gd"; }
    void install(FakeCloud& cloud) override;
    void init_account(Account& account) override;
    Json apply(Account& account, const Json& op) override;
    Json dump(const Account& account) override;
    Json endpoints(const std::string& base) const override;
    std::string client_id() const override { return CLIENT_ID; }
    std::string client_secret() const override { return CLIENT_SECRET; }

private:
    void install_auth(FakeCloud& cloud);
    void install_files(FakeCloud& cloud);
    void install_uploads(FakeCloud& cloud);
    void install_changes(FakeCloud& cloud);
    void install_batch(FakeCloud& cloud);
    FakeCloud* cloud_ = nullptr;
};

}  // namespace orvane::fakecloud::gd
