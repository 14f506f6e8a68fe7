// Drive v3 files, downloads and exports, revisions, permissions, shared drives and about.
#include <algorithm>

#include <httplib.h>

#include "fakecloud/gd/gd_common.h"
#include "fakecloud/gd/gd_ops.h"
#include "fakecloud/gd/gd_provider.h"
#include "fakecloud/gd/gd_query.h"

namespace orvane::fakecloud::gd {

namespace {

// Answers Drive API calls by reading and changing the in-memory account under state.mutex. A
// typical handler takes the lock, calls authorize, finds the item with visible_file, checks
// parameters and body, then changes state, records the change and replies. Helpers signal failure
// with null, nullopt or false once the error reply is made, so a handler just returns. The two
// metadata functions turn a request body into a NewFile or into edits of a File, and downloads end
// in send_blob after the lock is released. Shared drives are created, renamed and deleted through
// apply, which relies on the handler's lock.
const std::set<std::string> NOT_WRITABLE = {
    "id", "kind", "size", "md5Checksum", "sha1Checksum", "sha256Checksum", "version", "parents", "owners",
    "permissions", "permissionIds", "capabilities", "webViewLink", "webContentLink", "headRevisionId",
    "quotaBytesUsed", "ownedByMe", "shared", "driveId", "teamDriveId", "spaces", "trashedTime", "explicitlyTrashed",
    "lastModifyingUser", "exportLinks", "thumbnailLink", "iconLink", "modifiedByMe", "sharingUser", "fileExtension",
    "fullFileExtension"};

// An absent parameter gives fallback, which is not checked against the range. nullopt means that
// the 400 reply has been made and the handler must return.
std::optional<int> int_param(Call& call, const std::string& name, int fallback, int lo, int hi) {
    if (!call.has_param(name)) return fallback;
    std::string v = call.param(name);
    try {
        std::size_t used = 0;
        int n = std::stoi(v, &used);
        // stoi stops at the first character that is not a digit, so used is compared with the full
        // length to refuse "10x". Text without a number or too large for int throws, and ends in
        // the same error reply as a value out of range: with lo 1 and hi 1000, "1001" gets a 400.
        if (used == v.size() && n >= lo && n <= hi) return n;
    } catch (const std::exception&) {
    }
    reply_error(call, 400, "invalid", "Invalid value '" + v + "'. Values must be within the range: [" +
                std::to_string(lo) + ", " + std::to_string(hi) + "]", name);
    return std::nullopt;
}

bool all_drives(Call& call) {
    // supportsTeamDrives is the older name of the parameter and serves as the default, so it
    // counts just when supportsAllDrives is absent. Any value other than the exact text "true"
    // means false.
    return call.param("supportsAllDrives", call.param("supportsTeamDrives", "false")) == "true";
}

// A folder the caller may put items in: "root" or a visible, non-trashed folder.
File* target_folder(Call& call, Account& account, const std::string& id) {
    // Both null results leave the caller with nothing to reply: callers return at once, so the
    // error must already be on the response.
    File* parent = visible_file(call, account, id);
    if (!parent) return nullptr;
    if (!parent->is_folder()) {
        reply_error(call, 403, "teamDrivesFolderMoveInNotSupported", "The parent " + id + " is not a folder.");
        return nullptr;
    }
    return parent;
}

}  // namespace

std::optional<Json> json_body(Call& call, const std::string& body) {
    // An empty or blank body counts as an empty object, so a request without metadata goes on with
    // the defaults.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
    try {
        Json j = Json::parse(body);
        // Valid JSON that is not an object, such as [1], falls through to the same parse error as
        // malformed text. Callers can therefore use contains and value on the result without
        // testing its type.
        if (j.is_object()) return j;
    } catch (const Json::exception&) {
    }
    reply_error(call, 400, "parseError", "Parse Error");
    return std::nullopt;
}

// Fills file_spec from client metadata, for both create and copy. On false the error reply is made
// and file_spec may be half filled, so it must be dropped. The blob is left to the caller, and so
// is the MIME type when the metadata has none.
bool new_file_from_metadata(Call& call, Account& account, const Json& meta, NewFile& file_spec) {
    auto& acc = account.as<GdAccount>();
    // The JSON getters throw when a field has the wrong type, for example a number as "name". One
    // catch turns all of these into a 400, so the fields need no type tests of their own.
    try {
        file_spec.name = meta.value("name", std::string("Untitled"));
        if (meta.contains("mimeType")) file_spec.mime_type = meta.at("mimeType").get<std::string>();
        file_spec.description = meta.value("description", std::string());
        file_spec.starred = meta.value("starred", false);
        file_spec.original_filename = meta.value("originalFilename", std::string());
        if (meta.contains("appProperties")) file_spec.app_properties = meta.at("appProperties");
        if (meta.contains("properties")) file_spec.properties = meta.at("properties");
        for (const char* key : {"modifiedTime", "createdTime"}) {
            if (!meta.contains(key)) continue;
            auto t = parse_time(meta.at(key).get<std::string>());
            if (!t) {
                reply_error(call, 400, "invalid", std::string("Invalid value for: ") + key + " is not a valid date", key);
                // The conditional yields a reference to one of the two time fields, and the parsed
                // time is assigned through it. key is wrapped in a std::string because comparing
                // two const char pointers would compare addresses.
                return false;
            }
            (std::string(key) == "modifiedTime" ? file_spec.modified : file_spec.created) = *t;
        }
        std::vector<std::string> parents;
        if (meta.contains("parents")) parents = meta.at("parents").get<std::vector<std::string>>();
        if (parents.size() > 1) {
            reply_error(call, 403, "cannotAddParent", "Increasing the number of parents is not allowed.");
            return false;
        }
        // The parent is the one listed in "parents", else the "driveId", else "root". A drive id
        // works as a parent id because a shared drive's root folder has the same id as the drive.
        std::string parent_id = parents.empty() ? (meta.contains("driveId") ? meta.at("driveId").get<std::string>() : "root")
                                                : parents.front();
        File* parent = target_folder(call, account, parent_id);
        if (!parent) return false;
        file_spec.parent = parent->id;
        // The item takes the drive of its parent folder, not the "driveId" of the body, so the two
        // cannot disagree.
        file_spec.drive_id = parent->drive_id;
    } catch (const Json::exception&) {
        reply_error(call, 400, "invalid", "Invalid value in the request body.");
        return false;
    }
    file_spec.owner_email = account.email;
    file_spec.owner_name = account.name;
    file_spec.modifier_email = account.email;
    (void)acc;
    return true;
}

// Applies a PATCH: refuses read-only fields, works out the new parents on a copy, sets the fields,
// and then moves the item, raises the version and logs the change. The parent checks all come
// before the first write to f, so a refused move leaves the item as it was.
bool update_from_metadata(Call& call, Account& account, File& f, const Json& meta) {
    auto& acc = account.as<GdAccount>();
    State& state = call.cloud.state();
    // The whole body is scanned before anything is written, so one read-only key refuses the
    // request whatever other keys come with it.
    for (const auto& [key, value] : meta.items()) {
        if (NOT_WRITABLE.count(key)) {
            reply_error(call, 403, "fieldNotWritable", "The resource body includes fields which are not directly writable.");
            return false;
        }
    }
    std::vector<std::string> add, remove;
    // Splits a comma-separated id list and drops empty entries: "a,,b" gives a and b, and an
    // absent parameter gives no ids.
    auto split = [](const std::string& s, std::vector<std::string>& out) {
        std::size_t start = 0;
        while (start < s.size()) {
            auto comma = s.find(',', start);
            std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!part.empty()) out.push_back(part);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    };
    split(call.param("addParents"), add);
    split(call.param("removeParents"), remove);
    // The moves are tried on a copy, and f.parents is not replaced until set_parents is called
    // near the end. Removals come first, so a move from A to B goes from {A} through {} to {B} and
    // does not look like a second parent.
    std::vector<std::string> parents = f.parents;
    for (auto& id : remove) {
        // Clients may use an alias such as "root", while parents holds real ids, so the id is
        // resolved before it is compared.
        std::string real = acc.resolve(id);
        auto it = std::find(parents.begin(), parents.end(), real);
        if (it == parents.end()) {
            reply_error(call, 400, "invalid", "Invalid value for removeParents: " + id, "removeParents");
            return false;
        }
        parents.erase(it);
    }
    for (auto& id : add) {
        File* parent = target_folder(call, account, id);
        if (!parent) return false;
        // Stops a folder from being placed below itself, which would cut the subtree off from the
        // root and close a loop.
        if (is_ancestor(acc, f.id, parent->id)) {
            reply_error(call, 403, "cannotMoveItemIntoItself", "An item cannot be moved into itself or its descendants.");
            return false;
        }
        // Both drive ids are empty for items outside shared drives, so ordinary moves pass; a move
        // into, out of or between shared drives is refused.
        if (parent->drive_id != f.drive_id) {
            reply_error(call, 403, "teamDrivesParentLimit", "Moving items between drives is not supported by this fake.");
            return false;
        }
        // Adding a parent the item already has is accepted and changes nothing, so the list holds
        // no duplicates from this step.
        if (std::find(parents.begin(), parents.end(), parent->id) == parents.end()) parents.push_back(parent->id);
    }
    // Refuses growth beyond one parent. With parents {A}, adding B without removing A gives size
    // 2, above both 1 and the old size, so the reply is 403. An item with no parent may still gain
    // one, and an item that already has several may keep them.
    if (parents.size() > 1 && parents.size() > f.parents.size()) {
        reply_error(call, 403, "cannotAddParent", "Increasing the number of parents is not allowed.");
        return false;
    }
    std::optional<TimePoint> modified;
    try {
        // The date is parsed ahead of the other fields, so an invalid one is refused while the
        // name and the rest are still untouched.
        if (meta.contains("modifiedTime")) {
            modified = parse_time(meta.at("modifiedTime").get<std::string>());
            if (!modified) {
                reply_error(call, 400, "invalid", "Invalid value for: modifiedTime is not a valid date", "modifiedTime");
                return false;
            }
        }
        if (meta.contains("name")) {
            std::string name = meta.at("name").get<std::string>();
            if (name.empty()) {
                reply_error(call, 400, "invalid", "Invalid value for name", "name");
                return false;
            }
            f.name = name;
        }
        if (meta.contains("description")) f.description = meta.at("description").get<std::string>();
        if (meta.contains("starred")) f.starred = meta.at("starred").get<bool>();
        // A MIME type sent for a folder is ignored without an error, because the type is what
        // makes the item a folder.
        if (meta.contains("mimeType") && !f.is_folder()) f.mime_type = meta.at("mimeType").get<std::string>();
        if (meta.contains("originalFilename")) f.original_filename = meta.at("originalFilename").get<std::string>();
        if (meta.contains("writersCanShare")) f.writers_can_share = meta.at("writersCanShare").get<bool>();
        if (meta.contains("copyRequiresWriterPermission")) {
            f.copy_requires_writer = meta.at("copyRequiresWriterPermission").get<bool>();
        }
        for (const char* key : {"appProperties", "properties"}) {
            if (!meta.contains(key)) continue;
            Json& target = std::string(key) == "appProperties" ? f.app_properties : f.properties;
            // The maps are merged, not replaced: keys missing from the request keep their values.
            // Values that are not strings are stored as their JSON text, so 5 becomes "5" and true
            // becomes "true".
            for (const auto& [k, v] : meta.at(key).items()) {
                if (v.is_null()) target.erase(k);  // a null value removes the property
                else target[k] = v.is_string() ? v : Json(v.dump());
            }
        }
    } catch (const Json::exception&) {
        reply_error(call, 400, "invalid", "Invalid value in the request body.");
        return false;
    }
    // The modification time changes just when the client sends one, while modified_by_me is set to
    // the current time on each update.
    if (modified) f.modified = *modified;
    f.modified_by_me = state.now();
    if (parents != f.parents) set_parents(acc, f, parents);
    f.version += 1;
    // This line is outside the try block, so the type is tested before get is called. A "trashed"
    // that is not a boolean, or that equals the current state, counts as no change.
    bool trash_change = meta.contains("trashed") && meta.at("trashed").is_boolean() && meta.at("trashed").get<bool>() != f.trashed;
    // Exactly one of the two calls is made. set_trashed is left to log its own change, so
    // record_change is not called after it.
    if (trash_change) {
        set_trashed(acc, f, meta.at("trashed").get<bool>(), state.now());
    } else {
        record_change(acc, f, state.now());
    }
    return true;
}

// Sends a blob as a whole or as the part named by the Range header. A null blob is treated as zero
// bytes long. It touches no account state, so handlers call it after giving up the lock.
void send_blob(Call& call, const BlobPtr& blob, const std::string& mime_type) {
    std::uint64_t size = blob ? blob->size() : 0;
    ByteRange range;
    auto rr = parse_range(call.header("Range"), size, range);
    if (rr == RangeResult::UNSATISFIABLE) {
        // A 416 reply states the full size in this form, so that the client can ask again with a
        // range that fits.
        call.res.set_header("Content-Range", "bytes */" + std::to_string(size));
        reply_error(call, 416, "requestedRangeNotSatisfiable", "Request range not satisfiable", "Range", "header");
        return;
    }
    std::uint64_t first = 0;
    std::uint64_t length = size;
    call.res.status = 200;
    if (rr == RangeResult::OK) {
        first = range.first;
        // Both ends of a range are inclusive, hence the + 1. For "bytes=100-199" of a 1000-byte
        // blob, first is 100, length is 100, the status is 206 and the header reads "bytes
        // 100-199/1000".
        length = range.last - range.first + 1;
        call.res.status = 206;
        call.res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                                 "/" + std::to_string(size));
    }
    std::string type = mime_type.empty() ? "application/octet-stream" : mime_type;
    // An empty body is answered directly. This also keeps a null blob away from the provider
    // below, which dereferences it.
    if (length == 0) {
        call.res.set_content("", type);
        return;
    }
    // httplib calls the provider after the handler has returned, so blob and first are captured by
    // value; references would dangle by then.
    call.res.set_content_provider(static_cast<std::size_t>(length), type,
                                  [blob, first](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                                      // Each call reads at most 1 MiB (1 << 20 bytes), so a large
                                      // blob is not loaded whole. httplib calls again until length
                                      // bytes are sent.
                                      std::size_t n = std::min<std::size_t>(want, 1 << 20);
                                      // offset counts from the start of the response body, so the
                                      // start of the range has to be added to get the position in
                                      // the blob.
                                      std::string chunk = blob->read(first + offset, n);
                                      return sink.write(chunk.data(), chunk.size());
                                  });
}

void GdProvider::install_files(FakeCloud& cloud) {
    const std::string API = "/drive/v3";
    State& state = cloud.state();

    cloud.route("GET", API + "/about", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        // Drive requires "fields" for this method and has no default selection, so a client that
        // forgets it fails here too.
        if (!call.has_param("fields")) {
            reply_error(call, 400, "required", "The 'fields' parameter is required for this method.", "fields");
            return;
        }
        auto& acc = account->as<GdAccount>();
        auto used = usage(acc);
        Json about = {{"kind", "drive#about"},
                      {"user", user_json(account->email, account->name, true, acc.permission_id)},
                      {"storageQuota", {{"limit", std::to_string(acc.quota_limit)}, {"usage", std::to_string(used)},
                                        {"usageInDrive", std::to_string(used)},
                                        {"usageInDriveTrash", std::to_string(usage(acc, true))}}},
                      {"importFormats", Json::object()}, {"exportFormats", Json::object()},
                      {"maxImportSizes", Json::object()}, {"maxUploadSize", "5242880000000"},
                      {"appInstalled", false}, {"folderColorPalette", Json::array()},
                      {"driveThemes", Json::array()}, {"canCreateDrives", true}, {"canCreateTeamDrives", true}};
        reply_resource(call, 200, about, "");
    });

    cloud.route("GET", API + "/files", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto& acc = account->as<GdAccount>();
        Query query;
        try {
            // The query is parsed once, before any file is looked at, so a syntax error gives a
            // 400 even for an empty account.
            query = Query::parse(call.param("q"));
        } catch (const QueryError&) {
            reply_error(call, 400, "invalid", "Invalid Value", "q");
            return;
        }
        auto page_size = int_param(call, "pageSize", 100, 1, 1000);
        if (!page_size) return;
        auto include_all = bool_param(call, "includeItemsFromAllDrives", false);
        if (!include_all) return;
        bool supports = all_drives(call);
        std::string drive_id = call.param("driveId");
        // The default depends on driveId: naming a drive without corpora means "drive", otherwise
        // "user".
        std::string corpora = call.param("corpora", drive_id.empty() ? "user" : "drive");
        if (corpora != "user" && corpora != "drive" && corpora != "allDrives" && corpora != "domain") {
            reply_error(call, 400, "invalid", "Invalid Value", "corpora");
            return;
        }
        // The != between two conditions works as an exclusive or: corpora must be "drive" exactly
        // when a driveId is given. corpora=user with a driveId compares false with true and gets a
        // 400, as does corpora=drive without one.
        if ((corpora == "drive") != !drive_id.empty()) {
            reply_error(call, 400, "invalid", "The driveId parameter must be specified if and only if corpora is set to drive.", "driveId");
            return;
        }
        if ((corpora == "drive" || corpora == "allDrives") && !(*include_all && supports)) {
            reply_error(call, 403, "teamDriveParametersNotSupported",
                        "includeItemsFromAllDrives and supportsAllDrives must be true when corpora is drive or allDrives.",
                        "includeItemsFromAllDrives");
            return;
        }
        // count is tested first, so the [] after it finds an existing entry and cannot add an
        // empty drive to the map.
        if (!drive_id.empty() && (!acc.drives.count(drive_id) || acc.drives[drive_id].deleted)) {
            reply_error(call, 404, "notFound", "Shared drive not found: " + drive_id, "driveId");
            return;
        }
        std::string spaces = call.param("spaces", "drive");
        bool drive_space = false, app_space = false;
        // The loop also runs when start equals the length, so an empty last entry is seen and
        // refused: "drive," leaves "" after the comma and gets a 400.
        for (std::size_t start = 0; start <= spaces.size();) {
            auto comma = spaces.find(',', start);
            std::string s = spaces.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // Trims spaces on both sides. For a blank entry the first erase clears the text, and
            // the second is erase(0), because npos + 1 wraps to 0.
            s.erase(0, s.find_first_not_of(' '));
            s.erase(s.find_last_not_of(' ') + 1);
            if (s != "drive" && s != "appDataFolder" && s != "photos") {
                reply_error(call, 400, "invalid", "Invalid Value", "spaces");
                return;
            }
            // "photos" is a valid name but sets neither flag, so asking for it alone gives an
            // empty list.
            if (s == "drive") drive_space = true;
            if (s == "appDataFolder") app_space = true;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        bool with_drives = *include_all && supports;
        // Decides whether a file belongs in the listing; both paging paths below use it, so they
        // agree on the result. It captures by reference and is valid just within this handler.
        auto keep = [&](const File& f) {
            // The root, the app data folder and the drives' root folders are stored in the same
            // map as ordinary items, so they have to be left out by id.
            if (f.id == acc.root_id || f.id == acc.appdata_id || acc.drives.count(f.id)) return false;
            if (!(in_app_data(acc, f) ? app_space : drive_space)) return false;
            // With a driveId, just that drive's items pass. Without one, items in shared drives
            // pass just when both all-drives parameters are true.
            if (!drive_id.empty()) {
                if (f.drive_id != drive_id) return false;
            } else if (!f.drive_id.empty() && !(with_drives && corpora != "user") && !with_drives) {
                return false;
            }
            return query.matches(f, acc, account->email);
        };
        std::string token = call.param("pageToken");
        std::string order_by = call.param("orderBy");
        Json files = Json::array();
        std::string next;
        // There are two paging schemes. Without orderBy the token is "s" plus a sequence number,
        // with it the token is "o" plus an offset. A token from one scheme is refused by the other
        // because its first letter is checked.
        if (order_by.empty()) {
            std::uint64_t after = 0;
            if (!token.empty()) {
                try {
                    // Throws so that a wrong prefix ends in the same catch as the errors of
                    // stoull, and both give one 400 reply.
                    if (token[0] != 's') throw std::invalid_argument("token");
                    after = std::stoull(token.substr(1));
                } catch (const std::exception&) {
                    reply_error(call, 400, "invalid", "Invalid Value", "pageToken");
                    return;
                }
            }
            // Returns false just when the page is full and one more match exists. A page that ends
            // exactly at the last match therefore gets no token. With pageSize 2 and matches at 3,
            // 5 and 9, the call for 9 stops the walk with after = 5; the token is "s5" and the
            // next page starts at 9.
            auto emit = [&](std::uint64_t seq) {
                const File& f = acc.files.at(acc.order.at(seq));
                if (!keep(f)) return true;
                if (static_cast<int>(files.size()) == *page_size) {
                    return false;
                }
                files.push_back(file_json(*account, f, call.base));
                // Moves forward just for items put on the page, so a match that did not fit is
                // found again on the next page.
                after = seq;
                return true;
            };
            bool more = false;
            // If the query can match only children of one folder, that folder's sequence numbers
            // are walked instead of the whole account. keep still applies the full query to each
            // child.
            if (auto parent = query.required_parent()) {
                std::string pid = acc.resolve(*parent);
                auto it = acc.children.find(pid);
                if (it != acc.children.end()) {
                    // upper_bound starts after the last item sent. The token names a position and
                    // not a count, so deleting items already listed does not make the next page
                    // skip any.
                    for (auto s = it->second.upper_bound(after); s != it->second.end(); ++s) {
                        if (!emit(*s)) {
                            more = true;
                            break;
                        }
                    }
                }
            } else {
                for (auto s = acc.order.upper_bound(after); s != acc.order.end(); ++s) {
                    if (!emit(s->first)) {
                        more = true;
                        break;
                    }
                }
            }
            if (more) next = "s" + std::to_string(after);
        } else {
            std::vector<const File*> matches;
            // Matches are gathered in sequence order, which is the order the stable sort below
            // keeps for ties.
            for (const auto& [seq, id] : acc.order) {
                const File& f = acc.files.at(id);
                if (keep(f)) matches.push_back(&f);
            }
            std::vector<std::pair<std::string, bool>> keys;
            for (std::size_t start = 0; start <= order_by.size();) {
                auto comma = order_by.find(',', start);
                std::string k = order_by.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                k.erase(0, k.find_first_not_of(' '));
                bool desc = false;
                // Splits a key from its direction: "name desc" becomes the key "name" with desc
                // set. Without a space the direction is ascending.
                if (auto sp = k.find(' '); sp != std::string::npos) {
                    desc = k.substr(sp + 1).find("desc") != std::string::npos;
                    k.resize(sp);
                }
                static const std::set<std::string> KEYS = {"createdTime", "folder", "modifiedByMeTime", "modifiedTime",
                                                           "name", "name_natural", "quotaBytesUsed", "recency",
                                                           "sharedWithMeTime", "starred", "viewedByMeTime"};
                // Unknown keys are refused, and so is the empty key that a trailing comma leaves
                // behind.
                if (!KEYS.count(k)) {
                    reply_error(call, 400, "invalid", "Invalid Value", "orderBy");
                    return;
                }
                keys.emplace_back(k, desc);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            // The keys are compared in the order given, and a tie moves on to the next key. If all
            // tie, the result is false both ways, and stable_sort keeps the sequence order, so
            // pages stay consistent between requests.
            std::stable_sort(matches.begin(), matches.end(), [&](const File* a, const File* b) {
                for (const auto& [k, desc] : keys) {
                    int c = 0;
                    // The operands are swapped on purpose, so that ascending order puts folders
                    // first: for a folder a and a file b, c is 0 - 1 = -1 and a sorts ahead.
                    if (k == "folder") c = (b->is_folder() ? 1 : 0) - (a->is_folder() ? 1 : 0);
                    else if (k == "name" || k == "name_natural") c = a->name.compare(b->name);
                    else if (k == "modifiedTime" || k == "recency" || k == "modifiedByMeTime") c = a->modified < b->modified ? -1 : a->modified > b->modified ? 1 : 0;
                    else if (k == "createdTime") c = a->created < b->created ? -1 : a->created > b->created ? 1 : 0;
                    else if (k == "starred") c = (a->starred ? 1 : 0) - (b->starred ? 1 : 0);
                    // desc flips the test and not the operands. A strict comparison is kept both
                    // ways, as std::stable_sort requires.
                    if (c != 0) return desc ? c > 0 : c < 0;
                }
                return false;
            });
            std::size_t offset = 0;
            if (!token.empty()) {
                try {
                    if (token[0] != 'o') throw std::invalid_argument("token");
                    offset = std::stoull(token.substr(1));
                } catch (const std::exception&) {
                    reply_error(call, 400, "invalid", "Invalid Value", "pageToken");
                    return;
                }
            }
            // The offset counts into a list that is filtered and sorted again on each request. An
            // offset past the end gives an empty page and no token.
            for (std::size_t i = offset; i < matches.size() && static_cast<int>(files.size()) < *page_size; ++i) {
                files.push_back(file_json(*account, *matches[i], call.base));
            }
            // With 5 matches and pageSize 2 the tokens are "o2" and "o4". The third page holds one
            // item, 4 + 1 is not below 5, and the listing ends.
            if (offset + files.size() < matches.size()) next = "o" + std::to_string(offset + files.size());
        }
        Json out = {{"kind", "drive#fileList"}, {"incompleteSearch", false}};
        if (!next.empty()) out["nextPageToken"] = next;
        out["files"] = files;
        reply_resource(call, 200, out, std::string("kind,incompleteSearch,nextPageToken,files(") + DEFAULT_FILE_FIELDS + ")");
    });

    cloud.route("POST", API + "/files", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto meta = json_body(call, call.body());
        if (!meta) return;
        NewFile file_spec;
        if (!new_file_from_metadata(call, *account, *meta, file_spec)) return;
        if (!meta->contains("mimeType")) file_spec.mime_type = "application/octet-stream";
        // Files with binary content get an empty blob, so they have a size and can be downloaded
        // at once. Native types have no bytes of their own and keep a null blob.
        if (!is_native(file_spec.mime_type)) file_spec.blob = state.blobs.put("");
        File& f = create_file(account->as<GdAccount>(), file_spec, state.now());
        reply_resource(call, 200, file_json(*account, f, call.base), DEFAULT_FILE_FIELDS);
    });

    // The pattern of the DELETE route for a single file also matches this path, so the fixed path
    // is registered first.
    cloud.route("DELETE", API + "/files/trash", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto& acc = account->as<GdAccount>();
        // The ids are collected first, because delete_tree removes entries from the map that this
        // loop walks and would invalidate its iterator.
        std::vector<std::string> doomed;
        for (const auto& [id, f] : acc.files) {
            // Just items trashed directly are listed; what lies below a trashed folder goes with
            // its tree. Items in shared drives or owned by others stay.
            if (f.trashed && f.explicitly_trashed && f.drive_id.empty() && f.owner_email == account->email) doomed.push_back(id);
        }
        for (const auto& id : doomed) delete_tree(acc, id, state.now());
        call.res.status = 204;
    });

    cloud.route("GET", API + "/files/([^/]+)", [&state](Call& call) {
        // A unique_lock instead of a lock_guard, because the media path has to release the mutex
        // before it sends.
        std::unique_lock lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        std::string alt = call.param("alt", "json");
        if (alt == "json") {
            reply_resource(call, 200, file_json(*account, *f, call.base), DEFAULT_FILE_FIELDS);
            return;
        }
        if (alt != "media") {
            reply_error(call, 400, "invalidAlt", "Invalid value for alt: " + alt, "alt");
            return;
        }
        // Folders and native documents have no bytes to send; clients must use the export route
        // for the latter.
        if (f->is_folder() || is_native(f->mime_type)) {
            reply_error(call, 403, "fileNotDownloadable",
                        "Only files with binary content can be downloaded. Use Export with Docs Editors files.", "alt");
            return;
        }
        // The flag_abuse op sets this property. Just the presence of the key counts, and a client
        // gets past it by sending acknowledgeAbuse=true.
        if (f->properties.contains("fakecloud.abusive") && call.param("acknowledgeAbuse") != "true") {
            reply_error(call, 403, "cannotDownloadAbusiveFile",
                        "This file has been identified as malware or spam and cannot be downloaded.", "acknowledgeAbuse");
            return;
        }
        // Copied while the lock is held. After unlock another request may change or delete the
        // item, so f must not be used from there on.
        BlobPtr blob = f->blob;
        std::string mime = f->mime_type;
        lock.unlock();
        send_blob(call, blob, mime);
    });

    cloud.route("PATCH", API + "/files/([^/]+)", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        // The root is refused before the body is read, whatever the body contains.
        if (f->id == account->as<GdAccount>().root_id) {
            reply_error(call, 403, "insufficientFilePermissions", "The user does not have sufficient permissions for this file.");
            return;
        }
        auto meta = json_body(call, call.body());
        if (!meta) return;
        if (!update_from_metadata(call, *account, *f, *meta)) return;
        reply_resource(call, 200, file_json(*account, *f, call.base), DEFAULT_FILE_FIELDS);
    });

    cloud.route("DELETE", API + "/files/([^/]+)", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        auto& acc = account->as<GdAccount>();
        // Items in a shared drive belong to the drive and not to a person, so they can be deleted
        // whoever created them.
        bool mine = f->owner_email == account->email || !f->drive_id.empty();
        if (!mine || f->id == acc.root_id) {
            reply_error(call, 403, "insufficientFilePermissions", "The user does not have sufficient permissions for this file.");
            return;
        }
        delete_tree(acc, f->id, state.now());
        call.res.status = 204;
    });

    cloud.route("POST", API + "/files/([^/]+)/copy", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        if (f->is_folder()) {
            reply_error(call, 403, "fileNotCopyable", "This file cannot be copied by the authenticated user.");
            return;
        }
        auto meta = json_body(call, call.body());
        if (!meta) return;
        // The source's values fill the gaps in the client's metadata, and the result takes the
        // same path as a create request. The client's own values win, and the parent is checked
        // again like any other.
        Json full = *meta;
        if (!full.contains("name")) full["name"] = "Copy of " + f->name;
        if (!full.contains("mimeType")) full["mimeType"] = f->mime_type;
        if (!full.contains("parents") && !f->parents.empty()) full["parents"] = f->parents;
        if (!full.contains("appProperties")) full["appProperties"] = f->app_properties;
        // The copy shares the source's blob through the pointer, so no bytes are duplicated.
        BlobPtr blob = f->blob;
        NewFile file_spec;
        if (!new_file_from_metadata(call, *account, full, file_spec)) return;
        file_spec.blob = blob;
        File& copy = create_file(account->as<GdAccount>(), file_spec, state.now());
        reply_resource(call, 200, file_json(*account, copy, call.base), DEFAULT_FILE_FIELDS);
    });

    // Shared by the export route and the export links. It takes state.mutex itself, so a caller
    // must have released the lock before calling it.
    auto export_file = [&state](Call& call, const std::string& id, const std::string& mime) {
        std::unique_lock lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, id);
        if (!f) return;
        if (!is_native(f->mime_type) || f->is_folder()) {
            reply_error(call, 403, "fileNotExportable", "Export only supports Docs Editors files.");
            return;
        }
        // The export links in the file's own JSON decide which conversions exist, so what a file
        // advertises and what it can be exported to stay the same.
        Json links = file_json(*account, *f, call.base).value("exportLinks", Json::object());
        if (!links.contains(mime)) {
            reply_error(call, 400, "badRequest", "The requested conversion is not supported.", "mimeType");
            return;
        }
        std::string text = f->blob ? f->blob->all() : std::string();
        // The limit is 10 MiB of stored text, measured before the heading line is added: 10485760
        // bytes still pass and one more gets a 403.
        if (text.size() > 10 * 1024 * 1024) {
            reply_error(call, 403, "exportSizeLimitExceeded", "This file is too large to be exported.");
            return;
        }
        call.res.status = 200;
        // Nothing is converted. The reply is a line naming the file and the type, followed by the
        // stored text, which is enough for a test to tell exports apart.
        call.res.set_content("fakecloud export of " + f->name + " as " + mime + "\n" + text, mime);
    };
    cloud.route("GET", API + "/files/([^/]+)/export", [export_file](Call& call) {
        if (!call.has_param("mimeType")) {
            reply_error(call, 400, "required", "Required parameter: mimeType", "mimeType");
            return;
        }
        export_file(call, call.match(1), call.param("mimeType"));
    });
    // The export links handed out in file resources.
    cloud.route("GET", "/feeds/download/([^/]+)/export/Export", [&state, export_file](Call& call) {
        std::string mime;
        {
            std::lock_guard lock(state.mutex);
            Account* account = authorize(call, state);
            if (!account) return;
            const File* f = account->as<GdAccount>().find(call.param("id"));
            if (!f) return reply_not_found(call, call.param("id"));
            Json links = file_json(*account, *f, call.base).value("exportLinks", Json::object());
            for (const auto& [m, link] : links.items()) {
                // Links name a format such as "pdf" while export_file wants a MIME type, so the
                // type is found by comparing the end of each link. If none matches, mime stays
                // empty and the reply is a 400.
                if (link.get<std::string>().ends_with("exportFormat=" + call.param("exportFormat"))) mime = m;
            }
        }
        if (mime.empty()) return reply_error(call, 400, "badRequest", "The requested conversion is not supported.");
        // The link does not carry this parameter, so it is added to the request before export_file
        // looks the item up as a caller that supports shared drives. The const_cast is needed
        // because the call exposes the request as const.
        const_cast<httplib::Request&>(call.req).params.emplace("supportsAllDrives", "true");
        export_file(call, call.param("id"), mime);
    });

    cloud.route("GET", API + "/files/([^/]+)/revisions", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        if (f->is_folder()) return reply_error(call, 403, "revisionsNotSupported", "The file does not support revisions.");
        Json list = Json::array();
        for (const auto& r : f->revisions) list.push_back(revision_json(*f, r, call.base));
        reply_resource(call, 200, Json{{"kind", "drive#revisionList"}, {"revisions", list}},
                       "kind,nextPageToken,revisions(id,mimeType,kind,modifiedTime)");
    });
    cloud.route("GET", API + "/files/([^/]+)/revisions/([^/]+)", [&state](Call& call) {
        std::unique_lock lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        if (f->is_folder()) return reply_error(call, 403, "revisionsNotSupported", "The file does not support revisions.");
        std::string rid = call.match(2);
        const Revision* rev = nullptr;
        // "head" is an alias for the newest revision, which is the last in the list. The loop
        // below then looks for an exact id.
        if (rid == "head" && !f->revisions.empty()) rev = &f->revisions.back();
        for (const auto& r : f->revisions) {
            if (r.id == rid) rev = &r;
        }
        if (!rev) return reply_error(call, 404, "notFound", "Revision not found: " + rid + ".", "revisionId");
        if (call.param("alt") == "media") {
            // rev points into the file's revision list, which is only stable under the lock, so
            // the blob and type are copied before unlock.
            BlobPtr blob = rev->blob;
            std::string mime = rev->mime_type;
            lock.unlock();
            return send_blob(call, blob, mime);
        }
        reply_resource(call, 200, revision_json(*f, *rev, call.base), "id,mimeType,kind,modifiedTime");
    });

    cloud.route("GET", API + "/files/([^/]+)/permissions", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        // The tag is the counter in quotes, so a counter of 3 gives "3" with the quotes included.
        // A client that sends the same text back gets 304 and no body. Code that changes an
        // existing permission list must raise the counter, as the handlers below and the share op
        // do.
        std::string etag = "\"" + std::to_string(f->permissions_etag) + "\"";
        call.res.set_header("ETag", etag);
        if (call.header("If-None-Match") == etag) {
            call.res.status = 304;
            return;
        }
        Json list = Json::array();
        for (const auto& p : f->permissions) list.push_back(permission_json(p));
        reply_resource(call, 200, Json{{"kind", "drive#permissionList"}, {"permissions", list}},
                       "kind,nextPageToken,permissions(id,type,kind,role,emailAddress,domain,allowFileDiscovery,displayName,deleted,pendingOwner)");
    });
    cloud.route("POST", API + "/files/([^/]+)/permissions", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        auto body = json_body(call, call.body());
        if (!body) return;
        Permission p;
        p.type = body->value("type", "");
        p.role = body->value("role", "");
        p.email = body->value("emailAddress", "");
        p.domain = body->value("domain", "");
        p.allow_file_discovery = body->value("allowFileDiscovery", false);
        static const std::set<std::string> TYPES = {"user", "group", "domain", "anyone"};
        static const std::set<std::string> ROLES = {"owner", "organizer", "fileOrganizer", "writer", "commenter", "reader"};
        if (!TYPES.count(p.type)) return reply_error(call, 400, "required", "Permission type field required", "permission.type");
        if (!ROLES.count(p.role)) return reply_error(call, 400, "required", "Permission role field required", "permission.role");
        // What is required depends on the type: users and groups need an address, domains need a
        // domain name, and "anyone" needs neither.
        if ((p.type == "user" || p.type == "group") && p.email.empty()) {
            return reply_error(call, 400, "required", "Permission emailAddress field required", "permission.emailAddress");
        }
        if (p.type == "domain" && p.domain.empty()) {
            return reply_error(call, 400, "required", "Permission domain field required", "permission.domain");
        }
        // Sharing with an address that has no account needs the notification e-mail, as on Drive.
        if (p.type == "user" && call.param("sendNotificationEmail", "true") == "false" &&
            !state.account_by_email("gd", p.email) && p.email.find("@example.") == std::string::npos) {
            return reply_error(call, 400, "invalidSharingRequest",
                               "Bad Request. User message: \"You are trying to invite " + p.email +
                                   ". Since there is no Google account associated with this email address, you must "
                                   "check the 'Notify people via email' box to invite this recipient.\"");
        }
        if (p.role == "owner" && call.param("transferOwnership") != "true") {
            return reply_error(call, 403, "forbidden", "The transferOwnership parameter must be enabled when the permission role is 'owner'.", "transferOwnership");
        }
        // The id follows from whom the permission is for: link sharing gives "anyoneWithLink", a
        // discoverable item "anyone", the domain example.com "domain-example.com", and users and
        // groups one derived from the address.
        p.id = p.type == "anyone" ? (p.allow_file_discovery ? "anyone" : "anyoneWithLink")
               : p.type == "domain" ? "domain-" + p.domain : permission_id_for(p.email);
        p.display_name = p.email.substr(0, p.email.find('@'));
        // An entry with the same id is overwritten, so sharing again with the same address changes
        // the role instead of adding a second entry.
        auto existing = std::find_if(f->permissions.begin(), f->permissions.end(), [&](const Permission& q) { return q.id == p.id; });
        if (existing != f->permissions.end()) *existing = p;
        else f->permissions.push_back(p);
        // Three things go together on each permission change: the counter behind the ETag, the
        // item's version, and the change record that lets a polling client notice it.
        f->permissions_etag += 1;
        f->version += 1;
        record_change(account->as<GdAccount>(), *f, state.now());
        reply_resource(call, 200, permission_json(p), "id,type,kind,role,allowFileDiscovery");
    });
    cloud.route("GET", API + "/files/([^/]+)/permissions/([^/]+)", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        for (const auto& p : f->permissions) {
            if (p.id == call.match(2)) return reply_resource(call, 200, permission_json(p), "id,type,kind,role,allowFileDiscovery");
        }
        reply_error(call, 404, "notFound", "Permission not found: " + call.match(2) + ".", "permissionId");
    });
    cloud.route("PATCH", API + "/files/([^/]+)/permissions/([^/]+)", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        auto body = json_body(call, call.body());
        if (!body) return;
        for (auto& p : f->permissions) {
            if (p.id != call.match(2)) continue;
            // The owner's entry cannot be edited here, whatever role the body asks for.
            if (p.role == "owner") return reply_error(call, 403, "insufficientFilePermissions", "The owner's role cannot be changed.");
            // A body without "role" keeps the current one, but it still counts as a change and
            // raises both counters.
            p.role = body->value("role", p.role);
            f->permissions_etag += 1;
            f->version += 1;
            record_change(account->as<GdAccount>(), *f, state.now());
            return reply_resource(call, 200, permission_json(p), "id,type,kind,role,allowFileDiscovery");
        }
        reply_error(call, 404, "notFound", "Permission not found: " + call.match(2) + ".", "permissionId");
    });
    cloud.route("DELETE", API + "/files/([^/]+)/permissions/([^/]+)", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        File* f = visible_file(call, *account, call.match(1));
        if (!f) return;
        auto it = std::find_if(f->permissions.begin(), f->permissions.end(), [&](const Permission& p) { return p.id == call.match(2); });
        if (it == f->permissions.end()) {
            return reply_error(call, 404, "notFound", "Permission not found: " + call.match(2) + ".", "permissionId");
        }
        // The owner check comes before erase, so the owner's entry stays in the list.
        if (it->role == "owner") return reply_error(call, 403, "cannotRemoveOwner", "The owner of a file cannot be removed.");
        f->permissions.erase(it);
        f->permissions_etag += 1;
        f->version += 1;
        record_change(account->as<GdAccount>(), *f, state.now());
        call.res.status = 204;
    });

    cloud.route("GET", API + "/drives", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto size = int_param(call, "pageSize", 10, 1, 100);
        if (!size) return;
        auto& acc = account->as<GdAccount>();
        std::string token = call.param("pageToken");
        Json drives = Json::array();
        std::string next;
        // The page token is a drive id and the map is sorted by id, so upper_bound continues right
        // after it. Deleted drives are still in the map and have to be skipped.
        for (auto it = acc.drives.upper_bound(token); it != acc.drives.end(); ++it) {
            if (it->second.deleted) continue;
            if (static_cast<int>(drives.size()) == *size) {
                // The token is the key just before the first drive that did not fit, and that may
                // be a deleted one. With A, B (deleted) and C at pageSize 1, the token is B and
                // the next page starts at C. std::prev is valid because a drive was already added.
                next = std::prev(it)->first;
                break;
            }
            drives.push_back(drive_json(it->second));
        }
        Json out = {{"kind", "drive#driveList"}};
        if (!next.empty()) out["nextPageToken"] = next;
        out["drives"] = drives;
        reply_resource(call, 200, out, "kind,nextPageToken,drives(id,name,kind)");
    });
    cloud.route("POST", API + "/drives", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        if (!call.has_param("requestId")) return reply_error(call, 400, "required", "Required parameter: requestId", "requestId");
        auto body = json_body(call, call.body());
        if (!body) return;
        std::string name = body->value("name", "");
        if (name.empty()) return reply_error(call, 400, "required", "Required: name", "name");
        // Uses the same op as the control API, so the drive gets its root folder and log entry in
        // one place. "by" is the caller, since this change is the user's own. apply runs under the
        // lock taken above.
        Json made = call.cloud.provider("gd")->apply(*account, Json{{"op", "create_drive"}, {"name", name}, {"by", account->email}});
        reply_resource(call, 200, drive_json(account->as<GdAccount>().drives.at(made["id"].get<std::string>())),
                       "id,name,kind");
    });
    // The caller must hold state.mutex before the call and for as long as it uses the pointer.
    // account is set for the caller as well, and null means that the reply is made. A drive
    // flagged as deleted is treated as not found.
    auto find_drive = [&state](Call& call, Account*& account) -> SharedDrive* {
        account = authorize(call, state);
        if (!account) return nullptr;
        auto& acc = account->as<GdAccount>();
        auto it = acc.drives.find(call.match(1));
        if (it == acc.drives.end() || it->second.deleted) {
            reply_error(call, 404, "notFound", "Shared drive not found: " + call.match(1), "driveId");
            return nullptr;
        }
        return &it->second;
    };
    cloud.route("GET", API + "/drives/([^/]+)", [&state, find_drive](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = nullptr;
        SharedDrive* d = find_drive(call, account);
        if (d) reply_resource(call, 200, drive_json(*d), "id,name,kind");
    });
    cloud.route("PATCH", API + "/drives/([^/]+)", [&state, find_drive](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = nullptr;
        SharedDrive* d = find_drive(call, account);
        if (!d) return;
        auto body = json_body(call, call.body());
        if (!body) return;
        if (body->contains("name")) {
            // Renaming through the op also updates the root folder's name and the change log. d
            // points at the same map entry, so the reply below shows the new name.
            call.cloud.provider("gd")->apply(*account, Json{{"op", "rename_drive"}, {"drive", d->name},
                                                            {"name", body->value("name", d->name)}});
        }
        reply_resource(call, 200, drive_json(*d), "id,name,kind");
    });
    cloud.route("DELETE", API + "/drives/([^/]+)", [&state, find_drive](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = nullptr;
        SharedDrive* d = find_drive(call, account);
        if (!d) return;
        auto& acc = account->as<GdAccount>();
        // Tests whether the drive's root folder has an entry in the children map, and does not
        // look at how many items the entry holds.
        if (acc.children.count(d->id)) {
            return reply_error(call, 403, "cannotDeleteResourceWithChildren", "The shared drive cannot be deleted because it contains items.");
        }
        call.cloud.provider("gd")->apply(*account, Json{{"op", "delete_drive"}, {"drive", d->name}});
        call.res.status = 204;
    });

    // Thumbnails: any size asked for gets the same tiny PNG.
    cloud.route("GET", "/thumb/([^/=]+)=(.*)", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        if (!account->as<GdAccount>().find(call.match(1))) return reply_not_found(call, call.match(1));
        static const unsigned char PNG[] = {
            0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
            0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
            0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
            0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
        call.res.status = 200;
        // The length is passed explicitly because the data contains zero bytes, at which a plain C
        // string would end.
        call.res.set_content(reinterpret_cast<const char*>(PNG), sizeof PNG, "image/png");
    });
}

}  // namespace orvane::fakecloud::gd
