#pragma once
// The browser login through the connect service: the address opened in the browser, the relay
// record the result arrives in, the relay's event stream and the encrypted result.
//
// The connect service runs the provider's login and writes the outcome under the login id in the
// relay, as Base64(AES-256-EAX ciphertext ‖ 16-byte tag) of a JSON text, with the one-time key and
// nonce the program put in the login address. A result whose tag does not verify is refused
// before any token request is made.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/concealed.h"
#include "utils/errors.h"

namespace orvane::cloud {

inline constexpr std::size_t LOGIN_ID_LENGTH = 16;
inline constexpr std::size_t LOGIN_KEY_LENGTH = 32;
inline constexpr std::size_t LOGIN_NONCE_LENGTH = 16;
inline constexpr double RELAY_STALL_SECONDS = 1200;

// The login failed in a way the user should hear about (a tampered or garbled relay result).
class LoginError : public orvane::Error {
public:
    using orvane::Error::Error;
};

struct ExternalLoginSecrets {
    std::string login_id;    // names the relay record; not secret
    ConcealedStr key;        // 32 letters and digits, used as the AES-256 key's bytes
    ConcealedStr nonce;      // 16 random bytes
};

ExternalLoginSecrets make_external_login_secrets();

// base + "/" + login id + "?" + key, nonce (standard Base64), cloud, code_challenge and
// code_challenge_method. Secrets travel in this address: it is opened, never logged.
ConcealedStr connect_login_url(std::string_view connect_base, const ExternalLoginSecrets& secrets,
                               std::string_view cloud, std::string_view code_challenge);

// relay base + "/logins/" + login id + ".json"
std::string relay_record_url(std::string_view relay_base, std::string_view login_id);

// Reads the relay's server-sent events line by line (lines without their line feed) and yields
// the first "patch" event's data. "put" events (the record's current value) and every other event
// are skipped.
class RelayStreamParser {
public:
    // The patch's JSON value once it arrived; absent before. Throws LoginError when a patch's data
    // is no JSON.
    std::optional<nlohmann::ordered_json> feed_line(std::string_view line);

private:
    std::string event_;
};

struct RelayResult {
    std::string api_id;
    ConcealedStr api_secret;
    std::optional<std::string> redirect_uri;
    ConcealedStr code;
};

// The login's result from a patch event's data ({"path": ..., "data": {"auth_data": ...}}).
// Throws LoginError when it is missing, is no Base64, fails its tag, or is no JSON result.
RelayResult open_relay_result(const nlohmann::ordered_json& patch,
                              const ExternalLoginSecrets& secrets);

// The sealed payload the connect service writes: what tests and the fake connect service use.
std::string seal_relay_result(const nlohmann::ordered_json& result,
                              const ExternalLoginSecrets& secrets);

}  // namespace orvane::cloud
