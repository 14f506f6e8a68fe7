#pragma once
// Dropbox sharing: the share states of shared folders and the roles, filled by the Dropbox tree.
// Dropbox has no share session. Awaiting the Dropbox tree.

#include <optional>
#include <string>

#include "api/shareapi.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::dxshareapi {

ORVANE_STRING_ENUM_VALUES(ShareState, (ADDING, "Adding"), (ADDED, "Added"), (REMOVING, "Removing"),
                          (REMOVED, "Removed"), (UNSHARING, "Unsharing"), (UNSHARED, "Unshared"))
ORVANE_STRING_ENUM(Role, OWNER, EDITOR, VIEWER, VIEWER_NO_COMMENT)

struct ShareInfo {
    std::optional<Role> user_role;
    std::optional<double> time_invited;
    std::optional<ShareState> state;
    bool operator==(const ShareInfo&) const = default;
};
ORVANE_RECORD(ShareInfo, user_role, time_invited, state)

}  // namespace orvane::api::dxshareapi
