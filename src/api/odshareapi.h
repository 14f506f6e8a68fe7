/*
 * Declares the data records for sharing a OneDrive item, each made encodable as JSON by its
 * ORVANE_RECORD list. ShareInfo and ShareInfoUpdate extend the shareapi records with a list of
 * Permission, which the update holds as an optional.
 */
#pragma once
// OneDrive sharing: roles, link scopes, permissions.
// Awaiting the sharing feature: the records are declared from its description.

#include <optional>
#include <string>
#include <vector>

#include "api/encode.h"
#include "api/shareapi.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::odshareapi {

// Each pair gives the text used in JSON, since a C++ name cannot hold a dot: SP_OWNER travels as
// "SP.OWNER" and SP_MEMBER as "SP.MEMBER".
ORVANE_STRING_ENUM_VALUES(Role, (OWNER, "OWNER"), (READ, "READ"), (WRITE, "WRITE"),
                          (SP_OWNER, "SP.OWNER"), (SP_MEMBER, "SP.MEMBER"), (VIEW, "VIEW"),
                          (EDIT, "EDIT"), (EMBED, "EMBED"))
ORVANE_STRING_ENUM(Scope, PRIVATE, USERS, ANONYMOUS, ORGANIZATION)

struct Permission {
    std::string id;
    Role role = Role::READ;
    std::optional<std::string> link;
    Scope scope = Scope::PRIVATE;
    // Kept as raw JSON, which encode copies through as it is, so no field names are checked here.
    std::vector<Json> users;
    bool operator==(const Permission&) const = default;
};
ORVANE_RECORD(Permission, id, role, link, scope, users)

struct LinkSharingInfo {
    bool is_sharing_on = false;
    std::optional<std::string> domain;
    bool operator==(const LinkSharingInfo&) const = default;
};
ORVANE_RECORD(LinkSharingInfo, is_sharing_on, domain)

struct LinkRequest {
    // A default request encodes as {"scope": "ANONYMOUS", "role": "VIEW"}, unlike a default
    // Permission, which is PRIVATE and READ.
    Scope scope = Scope::ANONYMOUS;
    Role role = Role::VIEW;
    bool operator==(const LinkRequest&) const = default;
};
ORVANE_RECORD(LinkRequest, scope, role)

struct ShareInfo : shareapi::ShareInfo {
    std::vector<Permission> permissions;
    std::optional<std::string> domain;
    bool operator==(const ShareInfo&) const = default;
};
ORVANE_RECORD_EXTENDS(ShareInfo, shareapi::ShareInfo, permissions, domain)

struct ShareInfoUpdate : shareapi::ShareInfoUpdate {
    std::optional<std::vector<Permission>> permissions;
    bool operator==(const ShareInfoUpdate&) const = default;
};
ORVANE_RECORD_EXTENDS(ShareInfoUpdate, shareapi::ShareInfoUpdate, permissions)

}  // namespace orvane::api::odshareapi
