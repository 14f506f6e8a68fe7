#pragma once
// The OAuth2 key of an account: which client it was granted to and the refresh token that keeps
// it connected. It travels inside the account's extras, under the fields' own names.

#include <optional>
#include <string>

#include "sync/cloud/account.h"
#include "utils/concealed.h"
#include "utils/record.h"

namespace orvane::cloud {

struct OAuth2ApiKey {
    std::string api_id;         // the OAuth2 client id
    ConcealedStr api_secret;    // the client secret; empty for a public client
    ConcealedStr refresh_token;
    std::optional<std::string> account_id;
    std::optional<std::string> team_id;
    bool operator==(const OAuth2ApiKey&) const = default;

    void set_refresh_token(ConcealedStr token) { refresh_token = std::move(token); }

    // Writes the five fields into extras; absent ones are removed.
    void to_extras(Extras& extras) const;
    // Reads them back. Throws InvalidToken when the extras hold no refresh token: the account
    // cannot be connected without a new login.
    static OAuth2ApiKey from_extras(const Extras& extras);
};
ORVANE_RECORD(OAuth2ApiKey, api_id, api_secret, refresh_token, account_id, team_id)

}  // namespace orvane::cloud
