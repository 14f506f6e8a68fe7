#pragma once
// The analytics API: usage events and screen views reported by the user interfaces.

#include <map>
#include <optional>
#include <string>

#include "api/api_function.h"
#include "utils/record.h"

namespace orvane::api::analyticsapi {

struct EventHit {
    std::string category;
    std::string action;
    std::optional<std::string> label;
    std::optional<int64_t> value;
    std::optional<std::string> user_id;  // an account id
    std::map<std::string, std::string> custom;  // extra protocol parameters
    bool operator==(const EventHit&) const = default;
};
ORVANE_RECORD(EventHit, category, action, label, value, user_id, custom)

inline ApiFunction<void(EventHit)> event_hit{"analyticsapi.event_hit"};
// The screen's name.
inline ApiFunction<void(std::string)> screenview_hit{"analyticsapi.screenview_hit"};

}  // namespace orvane::api::analyticsapi
