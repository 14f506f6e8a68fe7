#pragma once
// Drive state changes shared by the API handlers and the control API: creating, updating,
// trashing and deleting items, each recorded in the change logs; and the JSON resources.

#include <optional>
#include <string>

#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_model.h"

namespace orvane::fakecloud::gd {

struct NewFile {
    std::string name = "Untitled";
    std::string mime_type = "application/octet-stream";
    std::string parent;  // resolved parent id (root or a folder)
    std::string drive_id;
    std::optional<TimePoint> modified;
    std::optional<TimePoint> created;
    BlobPtr blob;
    std::string owner_email;
    std::string owner_name;
    std::string modifier_email;
    std::string description;
    std::string original_filename;
    Json app_properties = Json::object();
    Json properties = Json::object();
    bool starred = false;
};

File& create_file(GdAccount& acc, NewFile file_spec, TimePoint now);
// New content: a new head revision, modified time and version.
void set_content(GdAccount& acc, File& f, BlobPtr blob, const std::string& modifier, TimePoint modified, TimePoint now);
void record_change(GdAccount& acc, const File& f, TimePoint now);
void set_parents(GdAccount& acc, File& f, std::vector<std::string> parents);
// Trashing a folder trashes what is inside it (not explicitly); untrashing brings them back.
void set_trashed(GdAccount& acc, File& f, bool trashed, TimePoint now);
// Permanent deletion, with everything inside a folder.
void delete_tree(GdAccount& acc, std::string id, TimePoint now);
bool is_ancestor(const GdAccount& acc, const std::string& ancestor, const std::string& id);
// Whether the item lives in the application data folder (the appDataFolder space).
bool in_app_data(const GdAccount& acc, const File& f);
std::string path_of(const GdAccount& acc, const File& f);
std::uint64_t usage(const GdAccount& acc, bool trash_only = false);

Json user_json(const std::string& email, const std::string& name, bool me, const std::string& permission_id);
Json file_json(const Account& account, const File& f, const std::string& base);
Json revision_json(const File& f, const Revision& r, const std::string& base);
Json permission_json(const Permission& p);
Json drive_json(const SharedDrive& d);

// Partial responses: `fields` as Drive takes it ("*", "files(id,name),nextPageToken", "a/b").
Json apply_fields(const Json& full, const std::string& fields);

}  // namespace orvane::fakecloud::gd
