#pragma once
// The accounts API: the accounts as user interfaces see them, account set-up and removal, and
// the feed of account additions and removals.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/apibase.h"
#include "api/api_function.h"
#include "api/syncprefsapi.h"
#include "async/task.h"
#include "utils/concealed.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::accountsapi {

ORVANE_STRING_ENUM_VALUES(Cloud, (GD, "gd"), (OD, "od"), (DX, "dx"))
ORVANE_STRING_ENUM(SetupType, FRESH, PREV_ORVANE, PREV_DRIVE)

struct OldBasePaths {
    std::string main;
    std::optional<std::string> team;
    bool operator==(const OldBasePaths&) const = default;
};
ORVANE_RECORD(OldBasePaths, main, team)

struct StorageQuotaInfo {
    int64_t used_bytes = 0;
    std::optional<int64_t> limit_bytes;
    bool operator==(const StorageQuotaInfo&) const = default;
};
ORVANE_RECORD(StorageQuotaInfo, used_bytes, limit_bytes)

struct Account {
    std::string id;
    Cloud cloud = Cloud::GD;
    std::string email;
    std::string name;
    std::optional<std::string> photo_url;
    double added_at = 0;  // seconds since the epoch
    std::optional<StorageQuotaInfo> quota_info;
    bool has_teams_folders = true;
    bool initialized = true;
    bool operator==(const Account&) const = default;
};
ORVANE_RECORD(Account, id, cloud, email, name, photo_url, added_at, quota_info, has_teams_folders,
              initialized)

// message: "Account has already been added".
struct ExistingAccountError : Error {
    Account account;
    bool operator==(const ExistingAccountError&) const = default;
};
ORVANE_RECORD_EXTENDS(ExistingAccountError, Error, account)

inline constexpr const char* EXISTING_ACCOUNT_MESSAGE = "Account has already been added";

// An account being set up; the set-up ends with complete or abort (on the core loop).
class AccountSetup {
public:
    virtual ~AccountSetup() = default;
    virtual Account account() const = 0;
    virtual SetupType setup_type() const = 0;
    virtual std::optional<OldBasePaths> old_base_paths() const = 0;
    virtual async::Task<void> complete() = 0;
    virtual async::Task<void> abort() = 0;
};

// Account changes as maps of changed fields (id included).
struct AccountsUpdate {
    std::vector<Account> add;
    std::vector<Json> update;
    std::vector<std::string> remove;
    bool operator==(const AccountsUpdate&) const = default;
};
ORVANE_RECORD(AccountsUpdate, add, update, remove)

class AccountsFeed {
public:
    virtual ~AccountsFeed() = default;
    // Waits until there is an update.
    virtual async::Task<std::vector<AccountsUpdate>> get_account_updates() = 0;
};

// Declared without a provider.
class AccountsService {
public:
    virtual ~AccountsService() = default;
    virtual async::Task<std::vector<Account>> get_accounts() = 0;
    virtual async::Task<std::vector<AccountsUpdate>> get_account_updates() = 0;
    virtual async::Task<void> add_account(Account account) = 0;
    virtual async::Task<void> remove_account(std::string account_id) = 0;
};

using syncprefsapi::ExportOption;

inline ApiFunction<std::shared_ptr<AccountsFeed>()> get_accounts_feed{"accountsapi.get_accounts_feed"};
inline ApiFunction<std::vector<Account>()> get_all{"accountsapi.get_all"};
// The set-up functions may fail with ExistingAccountError.
inline ApiFunction<std::shared_ptr<AccountSetup>(Cloud)> setup{"accountsapi.setup"};
inline ApiFunction<std::shared_ptr<AccountSetup>(Cloud, ConcealedStr)> setup_with_auth_code{
    "accountsapi.setup_with_auth_code"};
// cloud, the pasted code, the base folder, the export option → the added account.
inline ApiFunction<Account(Cloud, ConcealedStr, std::optional<std::string>, std::optional<ExportOption>)>
    headless_setup{"accountsapi.headless_setup"};
inline ApiFunction<std::string(Cloud)> get_alternative_login_url{"accountsapi.get_alternative_login_url"};
inline ApiFunction<void(std::string)> remove_account{"accountsapi.remove_account"};
inline ApiFunction<std::shared_ptr<AccountsService>()> get_accounts_service{
    "accountsapi.get_accounts_service"};

}  // namespace orvane::api::accountsapi
