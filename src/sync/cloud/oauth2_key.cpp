/*
 * Moves an account's OAuth2 key into its extras and back. Both directions spell the same five
 * names, so a rename in one must be made in the other, or stored accounts lose that field.
 */
#include "sync/cloud/oauth2_key.h"

#include "sync/cloud/errors.h"

namespace orvane::cloud {

void OAuth2ApiKey::to_extras(Extras& extras) const {
    extras.set("api_id", api_id);
    extras.set("api_secret", api_secret.value());
    extras.set("refresh_token", refresh_token.value());
    // Erasing matters when the extras already hold an older key, whose id would otherwise survive.
    if (account_id) extras.set("account_id", *account_id);
    else extras.erase("account_id");
    if (team_id) extras.set("team_id", *team_id);
    else extras.erase("team_id");
}

OAuth2ApiKey OAuth2ApiKey::from_extras(const Extras& extras) {
    OAuth2ApiKey key;
    key.api_id = extras.text("api_id").value_or("");
    key.api_secret = conceal(extras.text("api_secret").value_or(""));
    auto refresh = extras.text("refresh_token");
    if (!refresh || refresh->empty())
        throw InvalidToken("The account holds no refresh token; it must be logged in again.");
    key.refresh_token = conceal(std::move(*refresh));
    key.account_id = extras.text("account_id");
    key.team_id = extras.text("team_id");
    return key;
}

}  // namespace orvane::cloud
