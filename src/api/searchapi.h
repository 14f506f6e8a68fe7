/*
 * Declares the vocabulary and the abstract manager for a search over several accounts, where each
 * account pages on its own. A caller passes search a list of AccountCursor and a query, and gets
 * AccountResults whose cursor leads to that account's next page. File types have a separate
 * enumeration per cloud because their texts differ: images are "images" in GDFileType but "image"
 * in the other two. GDLocation has fixed integer values with gaps and no text form, so its numbers
 * must not be derived from the order of declaration.
 */
#pragma once
// The search API: searching the clouds of several accounts at once, page by page.
// Awaiting the search feature: the vocabulary is declared from its description.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_function.h"
#include "api/encode.h"
#include "api/treeapi.h"
#include "async/task.h"
#include "utils/record.h"
#include "utils/string_enum.h"

namespace orvane::api::searchapi {

// These texts are the keys of the query given to SearchManager::search, so changing one changes
// what callers have to send; TEXT, for example, is the key "text".
ORVANE_STRING_ENUM_VALUES(Filter, (CLOUD, "cloud"), (TEXT, "text"), (LOCATION, "location"),
                          (FILE_TYPES, "file_types"), (PEOPLE, "people"),
                          (LAST_MODIFIED, "last_modified"), (TITLE_ONLY, "title_only"))
ORVANE_STRING_ENUM_VALUES(GDFileType, (DOCUMENTS, "documents"), (SPREADSHEETS, "spreadsheets"),
                          (PRESENTATIONS, "presentations"), (FORMS, "forms"), (IMAGES, "images"),
                          (PDFS, "pdfs"), (VIDEOS, "videos"), (SHORTCUTS, "shortcuts"),
                          (FOLDERS, "folders"), (SITES, "sites"), (AUDIO, "audio"),
                          (DRAWINGS, "drawings"), (ARCHIVES, "archives"))
ORVANE_STRING_ENUM_VALUES(ODFileType, (AUDIO, "audio"), (IMAGE, "image"), (FOLDER, "folder"),
                          (DOCUMENT, "document"))
ORVANE_STRING_ENUM_VALUES(DXFileType, (IMAGE, "image"), (DOCUMENT, "document"), (PDF, "pdf"),
                          (SPREADSHEET, "spreadsheet"), (PRESENTATION, "presentation"),
                          (AUDIO, "audio"), (VIDEO, "video"), (FOLDER, "folder"), (PAPER, "paper"),
                          (OTHERS, "others"))
ORVANE_STRING_ENUM(LastModified, TODAY, LAST_WEEK, LAST_MONTH, THIS_YEAR, LAST_YEAR, CUSTOM)

enum class GDLocation : int { MY_DRIVE = -1, SHARED_WITH_ME = -2, STARRED = -5, TRASHED = -6 };

struct LastModifyingUser {
    std::string name;
    std::optional<std::string> email;
    bool operator==(const LastModifyingUser&) const = default;
};
ORVANE_RECORD(LastModifyingUser, name, email)

struct SearchResultItem {
    std::string account_id;
    std::string cl_id;
    treeapi::NodeType type = treeapi::NodeType::REGULAR;
    std::string name;
    std::optional<LastModifyingUser> last_modifying_user;
    std::optional<double> last_modified;
    // Empty means no size is given and encodes as null, which differs from a size of 0.
    std::optional<int64_t> size;
    std::string mime_type;
    std::string icon_url;
    std::string cloud_url;
    std::optional<std::string> shortcut_file_icon_url;
    std::optional<std::string> target_mime_type;
    bool operator==(const SearchResultItem&) const = default;
};
ORVANE_RECORD(SearchResultItem, account_id, cl_id, type, name, last_modifying_user, last_modified,
              size, mime_type, icon_url, cloud_url, shortcut_file_icon_url, target_mime_type)

struct AccountCursor {
    std::string id;
    // Takes the cursor from the AccountResults of the same account to continue its search.
    std::optional<std::string> cursor;  // none for the first page
    bool operator==(const AccountCursor&) const = default;
};
ORVANE_RECORD(AccountCursor, id, cursor)

struct AccountResults {
    std::string account_id;
    // An empty cursor means the opposite here of what it means in AccountCursor: the results have
    // ended. Passing it back would ask for the first page again, so a caller should leave a
    // finished account out of the next call and send on only those that still have a cursor.
    std::optional<std::string> cursor;  // for the next page, or none
    std::vector<SearchResultItem> results;
    bool operator==(const AccountResults&) const = default;
};
ORVANE_RECORD(AccountResults, account_id, cursor, results)

class SearchManager {
public:
    virtual ~SearchManager() = default;
    // query: a mapping of Filter texts to values.
    virtual async::Task<std::vector<AccountResults>> search(std::vector<AccountCursor> accounts,
                                                            Json query) = 0;
};

inline ApiFunction<std::shared_ptr<SearchManager>()> get_search_manager{"searchapi.get_search_manager"};

}  // namespace orvane::api::searchapi
