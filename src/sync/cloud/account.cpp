/*
 * Keeps the provider-specific values of an account as a JSON object, converts them to and from
 * JSON, and builds an account from a user's details. The values are held in insertion order, which
 * the printed form follows.
 */
#include "sync/cloud/account.h"

#include <chrono>

namespace orvane::cloud {

Extras::Extras(nlohmann::ordered_json values) {
    // Null counts as no values and leaves the empty object in place, so values_ is an object
    // either way.
    if (values.is_null()) return;
    if (!values.is_object())
        throw std::invalid_argument(
            fmt::format("account extras must be a JSON object, got {}", values.type_name()));
    values_ = std::move(values);
}

bool Extras::contains(std::string_view key) const { return values_.contains(key); }

std::optional<std::string> Extras::text(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void Extras::set(std::string_view key, nlohmann::ordered_json value) {
    values_[std::string(key)] = std::move(value);
}

void Extras::erase(std::string_view key) { values_.erase(std::string(key)); }

bool Extras::is_secret_key(std::string_view key) {
    return key == "refresh_token" || key == "api_secret";
}

std::string Extras::repr() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : values_.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(key);
        out += ": ";
        // A secret key whose value is null prints as null, which shows that the secret is absent.
        out += is_secret_key(key) && !value.is_null() ? std::string(ConcealedStr::PRINTED)
               : value.is_string()                    ? quote_text(value.get<std::string>())
                                                      : value.dump();
    }
    return out + "}";
}

// Goes through text to change the JSON type; nlohmann::json sorts its keys, so insertion order is
// lost here.
void to_json(nlohmann::json& j, const Extras& e) { j = nlohmann::json::parse(e.values().dump()); }
void to_json(nlohmann::ordered_json& j, const Extras& e) { j = e.values(); }
void from_json(const nlohmann::json& j, Extras& e) {
    e = Extras(nlohmann::ordered_json::parse(j.dump()));
}
void from_json(const nlohmann::ordered_json& j, Extras& e) { e = Extras(j); }

Account Account::from_user_info(UserInfo info, std::optional<double> added_at) {
    Account account;
    // Fills just the UserInfo part; read_only keeps its default of false.
    static_cast<UserInfo&>(account) = std::move(info);
    // Tests for presence, not value, so an explicit 0 is kept.
    account.added_at = added_at ? *added_at : now_unix_time();
    return account;
}

double now_unix_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace orvane::cloud
