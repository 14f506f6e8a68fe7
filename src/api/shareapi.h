#pragma once
// The share API common to the clouds: a share session on one cloud item.
// Awaiting the sharing feature: the records are declared from its description; each cloud's
// module adds its own (gdshareapi.h, odshareapi.h, dxshareapi.h).

#include <memory>
#include <optional>
#include <string>

#include "api/api_function.h"
#include "api/accountsapi.h"
#include "api/encode.h"
#include "async/task.h"
#include "utils/record.h"

namespace orvane::api::shareapi {

// The account summary a share record carries.
struct AccountSummary {
    std::string id;
    accountsapi::Cloud cloud = accountsapi::Cloud::GD;
    std::string email;
    std::string name;
    std::optional<std::string> photo_url;
    double added_at = 0;
    bool operator==(const AccountSummary&) const = default;
};
ORVANE_RECORD(AccountSummary, id, cloud, email, name, photo_url, added_at)

struct ShareInfo {
    accountsapi::Cloud cloud = accountsapi::Cloud::GD;
    AccountSummary account;
    std::string title;
    std::string item_type;  // the cloud type: "F", "B", or "G" for Google-native documents
    std::string item_icon_link;
    bool operator==(const ShareInfo&) const = default;
};
ORVANE_RECORD(ShareInfo, cloud, account, title, item_type, item_icon_link)

struct ShareInfoUpdate {
    bool has_changes = false;
    bool operator==(const ShareInfoUpdate&) const = default;
};
ORVANE_RECORD(ShareInfoUpdate, has_changes)

// The cloud's own ShareInfo and ShareInfoUpdate travel as their JSON records.
class ShareSession {
public:
    virtual ~ShareSession() = default;
    virtual async::Task<Json> get_share_info() = 0;
    virtual async::Task<Json> get_share_updates() = 0;
    virtual async::Task<void> save_changes() = 0;
    virtual async::Task<void> undo_changes() = 0;
    virtual async::Task<void> close() = 0;
};

// account id, cloud node id → a new session on that item.
inline ApiFunction<std::shared_ptr<ShareSession>(std::string, std::string)> get_share_session{
    "shareapi.get_share_session"};

}  // namespace orvane::api::shareapi
