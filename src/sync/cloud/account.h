#pragma once
// The account records every provider shares: who the user is on a cloud (UserInfo), the account
// the program keeps for them (Account) and the two parents of a cloud move (ParentMove).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/record.h"

namespace orvane::cloud {

inline constexpr std::string_view CLOUD_GD = "gd";
inline constexpr std::string_view CLOUD_OD = "od";
inline constexpr std::string_view CLOUD_DX = "dx";

// Provider-specific values of an account (the main drive's id, the OAuth2 key fields). Two of them
// are secrets: the text form masks them, JSON (how the account is persisted) carries them whole.
class Extras {
public:
    Extras() = default;
    explicit Extras(nlohmann::ordered_json values);

    bool contains(std::string_view key) const;
    // The text value of a key, absent when the key is missing, null or not a text.
    std::optional<std::string> text(std::string_view key) const;
    void set(std::string_view key, nlohmann::ordered_json value);
    void erase(std::string_view key);
    bool empty() const { return values_.empty(); }

    const nlohmann::ordered_json& values() const { return values_; }
    std::string repr() const;
    bool operator==(const Extras&) const = default;

    static bool is_secret_key(std::string_view key);

private:
    nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
};

void to_json(nlohmann::json& j, const Extras& e);
void to_json(nlohmann::ordered_json& j, const Extras& e);
void from_json(const nlohmann::json& j, Extras& e);
void from_json(const nlohmann::ordered_json& j, Extras& e);

struct UserInfo {
    std::string cloud;  // "gd", "od" or "dx"
    std::string id;     // the provider's user id
    std::string email;
    std::string name;
    std::optional<std::string> photo_url;
    Extras extras;
    bool operator==(const UserInfo&) const = default;
};
ORVANE_RECORD(UserInfo, cloud, id, email, name, photo_url, extras)

struct Account : UserInfo {
    double added_at = 0;  // seconds since the epoch
    bool read_only = false;
    ORVANE_AS(UserInfo)
    bool operator==(const Account&) const = default;

    // A new account for a user who just logged in, added now unless told otherwise.
    static Account from_user_info(UserInfo info, std::optional<double> added_at = std::nullopt);
};
ORVANE_RECORD_EXTENDS(Account, UserInfo, added_at, read_only)

struct ParentMove {
    std::string old_parent_id;
    std::string new_parent_id;
    bool operator==(const ParentMove&) const = default;
};
ORVANE_RECORD(ParentMove, old_parent_id, new_parent_id)

// Seconds since the epoch, with the fraction.
double now_unix_time();

}  // namespace orvane::cloud
