#pragma once
// What the fake clouds hold: accounts (each with its provider's tree), OAuth2 grants, blobs and
// the fake's own clock. One mutex guards it all; handlers hold it only while they read or change
// state, never while they stream bodies.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fakecloud/core/blobs.h"
#include "fakecloud/core/http.h"
#include "fakecloud/core/oauth.h"

namespace orvane::fakecloud {

// A provider's per-account data (its tree, change logs, upload sessions...).
struct ProviderData {
    virtual ~ProviderData() = default;
};

struct Account {
    std::string id;        // the provider's user id, also the control API's handle
    std::string provider;  // "gd", ...
    std::string email;
    std::string name;
    std::string login_code;  // a standing authorisation code for a pasted-code login
    Json options = Json::object();  // what the creator asked for beyond the e-mail (e.g. "business")
    std::unique_ptr<ProviderData> data;

    template <class T>
    T& as() {
        return static_cast<T&>(*data);
    }
    template <class T>
    const T& as() const {
        return static_cast<const T&>(*data);
    }
};

class State {
public:
    std::mutex mutex;  // guards accounts and oauth
    std::map<std::string, std::unique_ptr<Account>> accounts;
    OAuthStore oauth;
    BlobStore blobs;  // locks itself

    // The fake's clock: real time plus whatever the tests advanced it by (tokens and upload
    // sessions expire on it).
    TimePoint now() const {
        return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()) +
               std::chrono::milliseconds(offset_ms_.load());
    }
    void advance(std::chrono::milliseconds by) { offset_ms_ += by.count(); }
    void reset_clock() { offset_ms_ = 0; }

    Account* account(const std::string& id);
    Account* account_by_email(const std::string& provider, const std::string& email);

private:
    std::atomic<long long> offset_ms_{0};
};

}  // namespace orvane::fakecloud
