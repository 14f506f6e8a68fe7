#pragma once
// The two ways an account is connected, as works the syncer system runs (resiliency NONE: a
// login that fails is reported to the user, never retried behind their back).
//
// ExternalLogin: the user signs in in the browser through the connect service; the result comes
// back through the relay, sealed with a one-time AES-256-EAX key that travelled only in the
// address opened in the browser. AlternativeLogin: the user opened the provider's own login
// address and pasted the code it showed.
//
// Both end with `account`: the user's information with the OAuth2 key in its extras.
//
// They live beside the OAuth2 code rather than in core: the syncer system (sync engine) starts
// them, and the engine must not reach up into core. The browser is reached through the
// `open_url` function the core hands in with LoginServices.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/task.h"
#include "sync/cloud/account.h"
#include "sync/cloud/oauth2_provider.h"
#include "sync/framework/group_var.h"
#include "sync/framework/work.h"
#include "utils/concealed.h"
#include "utils/record.h"

namespace orvane::net {
class CurlHTTPClient;
}

namespace orvane::cloud {

// What the login works need from the application, set as a variable of the group that runs them.
struct LoginServices {
    std::shared_ptr<net::CurlHTTPClient> http;
    std::shared_ptr<OAuth2Registry> registry;
    // Opens an address in the user's browser. The address carries the relay key: never log it.
    std::function<void(const ConcealedStr& url)> open_url;
};
inline const sync::GroupVar<LoginServices> LOGIN_SERVICES{"login_services"};

inline constexpr int LOGIN_CODE_EXCHANGE_ATTEMPTS = 3;

class LoginWork : public sync::Work {
public:
    sync::Resiliency resiliency() const override { return sync::Resiliency::NONE; }
    // The new account, once the login finished.
    const std::optional<Account>& account() const { return account_; }

protected:
    // Who the access token belongs to, made into the new account.
    async::Task<void> finish(std::shared_ptr<LoginServices> services,
                             std::shared_ptr<OAuth2Provider> provider, OAuth2ApiKey key,
                             ConcealedStr access_token);
    std::optional<Account> account_;
};

class ExternalLogin : public LoginWork {
public:
    struct Fields {
        std::string cloud;
        ORVANE_RECORD_IN(Fields, cloud)
    };
    explicit ExternalLogin(Fields f) : f(std::move(f)) {}
    const Fields f;
    ORVANE_WORK_FIELDS(f)

protected:
    async::Task<void> _do() override;
};

class AlternativeLogin : public LoginWork {
public:
    struct Fields {
        std::string cloud;
        ConcealedStr code;
        ORVANE_RECORD_IN(Fields, cloud, code)
    };
    explicit AlternativeLogin(Fields f) : f(std::move(f)) {}
    const Fields f;
    ORVANE_WORK_FIELDS(f)

protected:
    async::Task<void> _do() override;
};

}  // namespace orvane::cloud
