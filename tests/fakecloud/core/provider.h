#pragma once
// One fake provider: its routes, its per-account data and its part of the control API.

#include <string>

#include "fakecloud/core/http.h"
#include "fakecloud/core/oauth.h"

namespace orvane::fakecloud {

class FakeCloud;
struct Account;

class Provider {
public:
    virtual ~Provider() = default;
    // "gd", "od", "dx": the key of the endpoints file and of the control API.
    virtual std::string key() const = 0;
    // Registers the provider's HTTP routes (called once, before the server starts).
    virtual void install(FakeCloud& cloud) = 0;
    // Gives a new account its empty tree and a provider-style id (State lock held).
    virtual void init_account(Account& account) = 0;
    // A change made by "another user" through the control API (State lock held); throws
    // std::invalid_argument for a bad operation, std::out_of_range for a missing item.
    virtual Json apply(Account& account, const Json& op) = 0;
    // The whole tree, trash and revisions with every hash (State lock held).
    virtual Json dump(const Account& account) = 0;
    // This provider's object of the endpoints file, with absolute addresses on `base`.
    virtual Json endpoints(const std::string& base) const = 0;
    // The OAuth2 client the provider's app uses (its login code is issued to it).
    virtual std::string client_id() const = 0;
    // Its secret; empty for a public client that proves itself with PKCE alone.
    virtual std::string client_secret() const { return ""; }
    // How the provider's token endpoint treats its client (access lifetime, refresh rotation).
    virtual OAuthClient oauth_client() const { return OAuthClient{key(), client_id(), client_secret()}; }
    // Whether accounts of this key can be created (the connect service has none).
    virtual bool has_accounts() const { return true; }
    // The server is stopping: let go of long-lived streams.
    virtual void stop() {}
    // Forget what the provider keeps outside the shared state (between tests).
    virtual void reset() {}
};

// Adds every built-in provider to the server (one line per provider).
void install_providers(FakeCloud& cloud);

}  // namespace orvane::fakecloud
