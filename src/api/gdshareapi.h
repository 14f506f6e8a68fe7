/*
 * Declares data records with no behaviour of their own: the ORVANE_RECORD lists beside the structs
 * are what lets encode turn them into JSON objects. Permission and LinkSharingInfo are the
 * building blocks; ShareInfo wraps them into the picture of one item, and ShareInfoUpdate carries
 * a subset of the same values as optionals. Both extend the shareapi record of the same name, so
 * the fields common to the clouds stay in one place.
 */
#pragma once
// Google Drive sharing: roles, link visibility, permissions.
// Awaiting the sharing feature: the records are declared from its description.

#include <optional>
#include <string>
#include <vector>

#include "api/shareapi.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::gdshareapi {

// The quoted text is what travels in JSON, and it can differ from the enumerator: FILE_ORGANIZER
// is written "FILEORGANIZER", without the underscore.
ORVANE_STRING_ENUM_VALUES(Role, (OWNER, "OWNER"), (ORGANIZER, "ORGANIZER"),
                          (FILE_ORGANIZER, "FILEORGANIZER"), (WRITER, "WRITER"),
                          (COMMENTER, "COMMENTER"), (READER, "READER"), (MEMBER, "MEMBER"))
// Widest first: ANYONE, ANYONE_LINK, DOMAIN, DOMAIN_LINK, EXISTING, PRIVATE.
ORVANE_STRING_ENUM(VisibilityType, PRIVATE, EXISTING, DOMAIN_LINK, DOMAIN, ANYONE_LINK, ANYONE)

struct Permission {
    std::string id;
    std::optional<std::string> email;
    Role role = Role::READER;
    std::optional<std::string> name;
    std::optional<std::string> expiration;
    std::optional<std::string> photo_link;
    bool inherited = false;
    bool operator==(const Permission&) const = default;
};
ORVANE_RECORD(Permission, id, email, role, name, expiration, photo_link, inherited)

struct LinkSharingInfo {
    VisibilityType visibility = VisibilityType::PRIVATE;
    std::optional<std::string> item_link;
    std::optional<Role> role;
    std::optional<std::string> expiration;
    std::optional<std::string> password;
    std::optional<std::string> domain;
    bool operator==(const LinkSharingInfo&) const = default;
};
ORVANE_RECORD(LinkSharingInfo, visibility, item_link, role, expiration, password, domain)

struct ShareInfo : shareapi::ShareInfo {
    bool is_team_drive = false;
    bool is_team_drive_file = false;
    std::optional<std::string> owner_name;
    std::optional<Role> user_role;
    bool writers_can_share = true;
    bool copy_requires_writer = false;
    std::optional<LinkSharingInfo> link_sharing;
    std::vector<Permission> sharees;
    std::optional<std::string> domain;
    bool operator==(const ShareInfo&) const = default;
};
// Naming the base makes its fields part of this record too. A new field has to be added to this
// list as well as to the struct: operator== would compare it either way, but the JSON would lack
// it.
ORVANE_RECORD_EXTENDS(ShareInfo, shareapi::ShareInfo, is_team_drive, is_team_drive_file, owner_name,
                      user_role, writers_can_share, copy_requires_writer, link_sharing, sharees,
                      domain)

struct ShareInfoUpdate : shareapi::ShareInfoUpdate {
    // An empty optional encodes as null, which keeps "no value" apart from a real one: null
    // differs from false here, and for sharees null differs from an empty list, which encodes as
    // [].
    std::optional<bool> writers_can_share;
    std::optional<bool> copy_requires_writer;
    std::optional<LinkSharingInfo> link_sharing;
    std::optional<std::vector<Permission>> sharees;
    bool operator==(const ShareInfoUpdate&) const = default;
};
ORVANE_RECORD_EXTENDS(ShareInfoUpdate, shareapi::ShareInfoUpdate, writers_can_share,
                      copy_requires_writer, link_sharing, sharees)

// The session of a Google Drive item is shareapi's get_share_session; this module adds no slot.

}  // namespace orvane::api::gdshareapi
