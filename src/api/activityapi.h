/*
 * Describes a feed of activities as plain records that convert to and from JSON, and an abstract
 * feed whose operations are coroutines. A caller gets a feed from the get_activity_feed slot,
 * waiting there until something provides it, and then reads older activities and updates from it.
 * Choosing an option goes back to the feed as plain id strings.
 */
#pragma once
// The activity API: what this program and other users changed, as a feed.
// Awaiting the activity feature: the records are declared from its description; the feed's
// operations arrive with it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/apibase.h"
#include "api/api_function.h"
#include "async/task.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::activityapi {

ORVANE_STRING_ENUM(ActivityType, UPLOAD, DOWNLOAD, SHARE, DELETE, ADD, EDIT, MOVE, RENAME, IGNORE,
                   UNSYNC)
ORVANE_STRING_ENUM(MessagePartType, USER, COPY, ITEM, LOCATION, ROLE)
ORVANE_STRING_ENUM(OptionID, VIEW_CLOUD, VIEW_LOCAL)

struct MessagePart {
    MessagePartType type = MessagePartType::COPY;
    std::string text;
    std::optional<std::string> metadata;
    bool operator==(const MessagePart&) const = default;
};
ORVANE_RECORD(MessagePart, type, text, metadata)

struct ActivityOption {
    // A plain string rather than an OptionID, so ids outside that enumeration fit too.
    std::string id;
    std::string text;
    // Options nest to any depth; the vector is what lets the struct contain its own type. Absent
    // and empty are different values and compare unequal.
    std::optional<std::vector<ActivityOption>> options;
    bool is_disabled = false;
    std::optional<std::string> info;
    bool operator==(const ActivityOption&) const = default;
};
ORVANE_RECORD(ActivityOption, id, text, options, is_disabled, info)

struct Activity {
    std::string id;
    std::string account_id;
    std::string icon_url;
    std::vector<MessagePart> message_parts;
    ActivityType type = ActivityType::UPLOAD;
    std::vector<ActivityOption> options;
    double generated_at = 0;
    // Can be absent, unlike generated_at, which falls back to 0.
    std::optional<double> did_at;
    bool operator==(const Activity&) const = default;
};
ORVANE_RECORD(Activity, id, account_id, icon_url, message_parts, type, options, generated_at, did_at)

struct ActivityFeedUpdate {
    std::vector<Activity> add;
    // Json rather than Activity, so an entry need not carry every field of an activity.
    std::vector<Json> update;
    std::vector<std::string> remove;
    bool operator==(const ActivityFeedUpdate&) const = default;
};
ORVANE_RECORD(ActivityFeedUpdate, add, update, remove)

struct ItemNotFoundError : Error {
    std::string cl_id;
    bool operator==(const ItemNotFoundError&) const = default;
};
// When thrown with raise(), type becomes the record's name, so a catcher can recover it with
// as<ItemNotFoundError>(); cl_id follows type and message in the JSON.
ORVANE_RECORD_EXTENDS(ItemNotFoundError, Error, cl_id)

class ActivityFeed {
public:
    virtual ~ActivityFeed() = default;
    virtual async::Task<std::vector<Activity>> get_old_activities() = 0;
    virtual async::Task<std::vector<ActivityFeedUpdate>> get_new_activities() = 0;
    // The ids are taken by value because a coroutine keeps its parameters in its own frame;
    // references could dangle after a suspension.
    virtual async::Task<void> choose_option(std::string account_id, std::string act_id,
                                            std::string option_id) = 0;
    virtual async::Task<void> close() = 0;
};

// account ids, activity types → a new feed.
inline ApiFunction<std::shared_ptr<ActivityFeed>(std::vector<std::string>, std::vector<ActivityType>)>
    get_activity_feed{"activityapi.get_activity_feed"};

}  // namespace orvane::api::activityapi
