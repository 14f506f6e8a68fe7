/*
 * Lets a user interface show prompts and answer them through an abstract feed. A caller obtains
 * the feed from get_notice_feed, reads the present notices with get_notices and follows later
 * changes with get_updates. Notice::id ties these together: updates and removals refer to it, and
 * choose_option takes it along with the id of an option.
 */
#pragma once
// The notice API: prompts of all accounts as notices, with their options.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_function.h"
#include "api/encode.h"
#include "api/syncprefsapi.h"
#include "async/task.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::noticeapi {

ORVANE_STRING_ENUM(NoticeType, ERROR, ACTION, CONFLICT)

inline constexpr const char* RETRY_ID = "Retry";
inline constexpr const char* DISMISS_ID = "Dismiss";
inline constexpr const char* REPORT_ID = "Report";
inline constexpr const char* REVERT_ID = "Revert";

struct NoticeOption {
    std::string id;  // the prompt option's name
    std::string text;
    bool operator==(const NoticeOption&) const = default;
};
ORVANE_RECORD(NoticeOption, id, text)

struct Notice {
    int64_t id = 0;  // identifies the prompt while it lives
    NoticeType type = NoticeType::ERROR;
    std::string account_id;
    std::string message;
    std::vector<NoticeOption> options;
    bool is_retriable = false;
    bool is_dismissable = false;
    std::optional<std::string> cloud_path;
    std::optional<std::string> path;
    std::optional<std::string> help_article_url;
    std::optional<syncprefsapi::ConflictCase> conflict_case;
    bool operator==(const Notice&) const = default;
};
ORVANE_RECORD(Notice, id, type, account_id, message, options, is_retriable, is_dismissable,
              cloud_path, path, help_article_url, conflict_case)

struct NoticeFeedUpdate {
    std::vector<Notice> add;
    // Json rather than Notice, because a whole record encodes its empty optionals as null, and a
    // peer could not tell an untouched path from a cleared one. A change of the text alone can be
    // {"id": 7, "message": "..."}.
    std::vector<Json> update;  // maps of changed fields, with the id
    // The same 64-bit ids as Notice::id; nothing else of the notice is sent.
    std::vector<int64_t> remove;
    bool operator==(const NoticeFeedUpdate&) const = default;
};
ORVANE_RECORD(NoticeFeedUpdate, add, update, remove)

// Every operation runs on the core loop.
class NoticeFeed {
public:
    virtual ~NoticeFeed() = default;
    virtual async::Task<std::vector<Notice>> get_notices(std::vector<NoticeType> types) = 0;
    // Waits until there is an update.
    virtual async::Task<std::vector<NoticeFeedUpdate>> get_updates(std::vector<NoticeType> types) = 0;
    virtual async::Task<void> select_item(int64_t notice_id, std::string where) = 0;
    virtual async::Task<void> choose_option(int64_t notice_id, std::string option_id) = 0;
    virtual async::Task<void> retry_all() = 0;
    virtual async::Task<void> dismiss_all() = 0;
};

// Inline gives every source that includes this header the same object; without it, two such
// sources would each define the variable and the program would not link.
inline ApiFunction<std::shared_ptr<NoticeFeed>()> get_notice_feed{"noticeapi.get_notice_feed"};

}  // namespace orvane::api::noticeapi
