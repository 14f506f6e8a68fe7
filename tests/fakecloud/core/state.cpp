/*
 * Finds accounts by id in the map, or by a scan on provider and case-insensitive e-mail; null
 * means none, and callers must hold the mutex themselves.
 */
#include "fakecloud/core/state.h"

#include <strings.h>

namespace orvane::fakecloud {

Account* State::account(const std::string& id) {
    auto it = accounts.find(id);
    return it == accounts.end() ? nullptr : it->second.get();
}

Account* State::account_by_email(const std::string& provider, const std::string& email) {
    for (auto& [id, account] : accounts) {
        if (account->provider == provider && strcasecmp(account->email.c_str(), email.c_str()) == 0) {
            return account.get();
        }
    }
    return nullptr;
}

}  // namespace orvane::fakecloud
