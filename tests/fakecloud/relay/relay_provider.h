#pragma once
// The connect service and the login relay of browser logins. The connect page (opened with a
// login id, a one-time key, a nonce, the cloud and a PKCE challenge) signs the user in to the
// fake provider, registers an authorisation code bound to the challenge, seals {api_id,
// api_secret, redirect_uri, code} with AES-256-EAX and writes it to the relay record of the login.
// The relay serves records as a realtime database does over REST: GET as JSON, or as an event
// stream ("put" with the current value null, keep-alives, then a "patch" with the record), and
// DELETE.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakecloud/core/provider.h"
#include "fakecloud/core/server.h"

namespace orvane::fakecloud::relay {

// AES-256-EAX of `plain` under `key` (32 bytes) and `nonce`, no associated data: ciphertext ‖ tag.
std::string eax_seal(const std::string& key, const std::string& nonce, const std::string& plain);

class RelayProvider final : public Provider {
public:
    std::string key() const override { return "connect"; }
    void install(FakeCloud& cloud) override;
    bool has_accounts() const override { return false; }
    void init_account(Account&) override {}
    Json apply(Account&, const Json&) override { return Json::object(); }
    Json dump(const Account&) override { return Json::object(); }
    Json endpoints(const std::string& base) const override;
    std::string client_id() const override { return ""; }
    void stop() override;
    // Records, deletions and the keep-alive interval back to a fresh start; open streams wake.
    void reset() override;

    // Writes a login's record (what the connect page does); wakes its streams.
    void write(const std::string& login_id, const Json& record);
    std::optional<Json> record(const std::string& login_id) const;

private:
    void install_connect(FakeCloud& cloud);
    void install_relay(FakeCloud& cloud);

    FakeCloud* cloud_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Json> records_;
    std::vector<std::string> deleted_;  // login ids whose record was deleted, in order
    long long keepalive_ms_ = 30000;
    std::uint64_t generation_ = 0;  // bumped on every write and on stop
    bool stopping_ = false;
};

}  // namespace orvane::fakecloud::relay
