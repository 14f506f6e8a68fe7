#pragma once
// Query strings and form bodies, and URLs safe to log.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::cloud {

using Params = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: unreserved characters stay, space becomes "+", everything
// else is percent-encoded.
std::string form_quote(std::string_view text);
// "k=v&k2=v2"; parameters whose value is empty are left out (a public client has no secret, and
// an empty "client_secret=" is refused by some token endpoints).
std::string form_encode(const Params& params);

// The URL without its query string and fragment: what logs may show of an address.
std::string url_for_log(std::string_view url);

}  // namespace orvane::cloud
