/*
 * Keeps the simulated account consistent while files are created, rewritten, moved, trashed and
 * deleted, and renders its records as API-style JSON. Mutations work on the shared GdAccount: the
 * file map, the seq-to-id order, the parent-to-children index and the change logs must stay in
 * step, so edits to parents go through set_parents and removals through delete_tree. Most
 * mutations finish by logging a change; set_parents does not. The read-only helpers climb parent
 * links or total up sizes, and the JSON builders feed apply_fields, which trims a finished object
 * to the requested field mask.
 */
#include "fakecloud/gd/gd_ops.h"

#include "fakecloud/gd/gd_common.h"

#include <algorithm>
#include <functional>

namespace orvane::fakecloud::gd {

namespace {

std::string new_file_id() { return "1" + random_id(32); }

// Reads the file's current parents, so they must be set first. The sets hold seq numbers rather
// than ids, which keeps children in creation order, and adding the same file twice changes
// nothing.
void index_add(GdAccount& acc, const File& f) {
    for (const auto& p : f.parents) acc.children[p].insert(f.seq);
}

// Must run while f.parents still holds the old list, because that list is the only guide to the
// entries to erase. A parent left with no children loses its key, so the index holds no empty
// sets.
void index_remove(GdAccount& acc, const File& f) {
    for (const auto& p : f.parents) {
        auto it = acc.children.find(p);
        if (it != acc.children.end()) {
            it->second.erase(f.seq);
            if (it->second.empty()) acc.children.erase(it);
        }
    }
}

// Returns a copied list in creation order, so set_trashed and delete_tree can change the index
// while they loop over the result. An id with no children, or one that is unknown, gives an empty
// list.
std::vector<std::string> child_ids(const GdAccount& acc, const std::string& id) {
    std::vector<std::string> out;
    auto it = acc.children.find(id);
    if (it == acc.children.end()) return out;
    for (auto seq : it->second) {
        auto o = acc.order.find(seq);
        if (o != acc.order.end()) out.push_back(o->second);
    }
    return out;
}

// Takes the text after the last dot: "a.tar.gz" gives "gz", while "README", ".profile" and "name."
// all give an empty string.
std::string extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
}

}  // namespace

// A file in a shared drive is logged twice, once in the account's log and once in that drive's own
// log. Each log numbers its entries separately, so the same change may be position 8 in one and 3
// in the other.
void record_change(GdAccount& acc, const File& f, TimePoint now) {
    acc.log.add(f.id, false, f.drive_id, now);
    if (!f.drive_id.empty()) {
        auto d = acc.drives.find(f.drive_id);
        if (d != acc.drives.end()) d->second.log.add(f.id, false, f.drive_id, now);
    }
}

// Fills in the defaults, links the file into every index and logs its creation. The returned
// reference points into acc.files; it survives later insertions but dies when that file is erased.
File& create_file(GdAccount& acc, NewFile file_spec, TimePoint now) {
    File f;
    f.seq = acc.next_seq++;
    f.id = new_file_id();
    f.name = file_spec.name;
    f.mime_type = file_spec.mime_type;
    if (!file_spec.parent.empty()) f.parents.push_back(file_spec.parent);
    f.drive_id = file_spec.drive_id;
    // Given times affect only the file's own fields; the change log entry below uses now, so a
    // file with an old modification date still shows as a fresh change.
    f.created = file_spec.created.value_or(now);
    f.modified = file_spec.modified.value_or(now);
    f.modified_by_me = f.modified;
    f.viewed_by_me = now;
    f.owner_email = file_spec.owner_email;
    f.owner_name = file_spec.owner_name;
    f.last_modifier_email = file_spec.modifier_email.empty() ? file_spec.owner_email : file_spec.modifier_email;
    f.description = file_spec.description;
    f.original_filename = file_spec.original_filename.empty() ? file_spec.name : file_spec.original_filename;
    f.app_properties = file_spec.app_properties;
    f.properties = file_spec.properties;
    f.starred = file_spec.starred;
    f.blob = file_spec.blob;
    // Folders get no revision, but native documents do. The first revision shares the file's blob,
    // so the head revision matches the content from the start.
    if (!f.is_folder()) {
        f.revisions.push_back(Revision{"0" + random_id(20), f.modified, f.blob, f.mime_type, f.original_filename,
                                       f.last_modifier_email, false});
        f.next_revision = 2;
    }
    // Only My Drive items start with an owner permission. file_json relies on this: it lists
    // permissions for these items alone and takes more than one as a sign of sharing.
    if (f.drive_id.empty()) {
        f.permissions.push_back(
            Permission{permission_id_for(f.owner_email), "user", "owner", f.owner_email, "", f.owner_name, false});
    }
    // The id is copied because f is moved into the map below, and the index entries are made while
    // f still has its seq and parents.
    std::string id = f.id;
    acc.order[f.seq] = id;
    index_add(acc, f);
    auto& stored = acc.files.emplace(id, std::move(f)).first->second;
    record_change(acc, stored, now);
    return stored;
}

// Here modified is the time shown on the file and its new revision, while now is the time of the
// change log entry; the two may differ when a caller supplies its own modification time.
void set_content(GdAccount& acc, File& f, BlobPtr blob, const std::string& modifier, TimePoint modified, TimePoint now) {
    f.blob = std::move(blob);
    f.modified = modified;
    f.modified_by_me = modified;
    f.last_modifier_email = modifier;
    f.version += 1;
    // Uses f.blob, not the blob parameter, which was emptied by the move above. The newest
    // revision goes last, which is where file_json looks for the head revision.
    f.revisions.push_back(Revision{"0" + random_id(20), modified, f.blob, f.mime_type, f.name, modifier, false});
    // Drive keeps a bounded history of binary revisions; 100 is its documented cap.
    if (f.revisions.size() > 100) f.revisions.erase(f.revisions.begin());
    record_change(acc, f, now);
}

// The old links must go before the list is replaced, and the new ones can be added only
// afterwards. This neither raises the version nor logs a change, so a caller that needs those must
// do them itself.
void set_parents(GdAccount& acc, File& f, std::vector<std::string> parents) {
    index_remove(acc, f);
    f.parents = std::move(parents);
    index_add(acc, f);
}

// Marks the item as trashed or restored in its own right, then carries the state down a folder's
// tree. Items reached that way have explicitly_trashed false, which is how a later restore tells
// them from items trashed separately.
void set_trashed(GdAccount& acc, File& f, bool trashed, TimePoint now) {
    f.trashed = trashed;
    f.explicitly_trashed = trashed;
    f.trashed_time = trashed ? std::optional<TimePoint>(now) : std::nullopt;
    f.version += 1;
    record_change(acc, f, now);
    if (!f.is_folder()) return;
    // Visits only children whose state has to change. Suppose folder A holds B, trashed earlier on
    // its own, and C. Trashing A changes C alone; restoring A brings C back and leaves B in the
    // trash.
    std::function<void(const std::string&)> walk = [&](const std::string& id) {
        for (const auto& child_id : child_ids(acc, id)) {
            File* c = acc.find(child_id);
            if (!c) continue;
            // Items trashed on their own stay in the trash when their folder comes back.
            if (trashed && !c->trashed) {
                c->trashed = true;
                c->explicitly_trashed = false;
                c->trashed_time = now;
                c->version += 1;
                record_change(acc, *c, now);
            } else if (!trashed && c->trashed && !c->explicitly_trashed) {
                c->trashed = false;
                c->trashed_time.reset();
                c->version += 1;
                record_change(acc, *c, now);
            } else {
                // Skips the whole subtree, not just this item: what lies below a separately
                // trashed folder keeps its state. As the walk descends only after flipping an
                // item, it also ends if parent links form a loop.
                continue;
            }
            if (c->is_folder()) walk(child_id);
        }
    };
    walk(f.id);
}

// Deletes children before the folder, which also empties the folder's own entry in the child
// index. The id is taken by value because a caller may pass the id stored inside the File, which
// is destroyed here. Parent links must form no loop, since the recursion has no depth limit.
void delete_tree(GdAccount& acc, std::string id, TimePoint now) {
    for (const auto& child_id : child_ids(acc, id)) delete_tree(acc, child_id, now);
    File* f = acc.find(id);
    if (!f) return;
    // Copied now because the File is gone by the time the log entries are written. The index and
    // order entries are likewise removed first, as both need its parents and seq.
    std::string drive_id = f->drive_id;
    index_remove(acc, *f);
    acc.order.erase(f->seq);
    acc.files.erase(id);
    // Logs by hand what record_change would, since that function needs a live File. The entry
    // carries only ids, so it can outlive the file it names.
    acc.log.add(id, false, drive_id, now);
    if (!drive_id.empty()) {
        auto d = acc.drives.find(drive_id);
        if (d != acc.drives.end()) d->second.log.add(id, false, drive_id, now);
    }
}

// An item counts as its own ancestor, so a move check using this also rejects moving a folder into
// itself. Only the first parent is followed, and the depth limit ends the climb if the links form
// a loop.
bool is_ancestor(const GdAccount& acc, const std::string& ancestor, const std::string& id) {
    std::string current = id;
    for (int depth = 0; depth < 10000; ++depth) {
        if (current == ancestor) return true;
        const File* f = acc.find(current);
        if (!f || f->parents.empty()) return false;
        current = f->parents.front();
    }
    return false;
}

bool in_app_data(const GdAccount& acc, const File& f) {
    // Until the application data folder has been made its id is empty and nothing can be inside
    // it, so the climb is skipped.
    return !acc.appdata_id.empty() && is_ancestor(acc, acc.appdata_id, f.id);
}

// Collects names from the item upwards, then joins them in reverse: "a.txt" in "Docs" under the
// root gives "/Docs/a.txt". The root's name is left out, and a missing parent ends the path at the
// last item found.
std::string path_of(const GdAccount& acc, const File& f) {
    std::vector<std::string> parts{f.name};
    const File* cur = &f;
    for (int depth = 0; depth < 10000 && !cur->parents.empty(); ++depth) {
        const std::string& parent = cur->parents.front();
        if (parent == acc.root_id) break;
        const File* p = acc.find(parent);
        if (!p) break;
        // The top folder of a shared drive has the drive's own id and no parent. Stopping before
        // it keeps its name out of the path, just as for the My Drive root.
        if (p->parents.empty() && !p->drive_id.empty() && p->id == p->drive_id) break;  // a shared drive's root
        parts.push_back(p->name);
        cur = p;
    }
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += "/" + *it;
    return out;
}

// Adds up the current content only; older revisions add nothing. Trashed files still count towards
// the full total, whereas shared drive files, items shared by others, native documents and folders
// do not.
std::uint64_t usage(const GdAccount& acc, bool trash_only) {
    std::uint64_t total = 0;
    for (const auto& [id, f] : acc.files) {
        if (!f.drive_id.empty() || f.shared_with_me || !f.blob || is_native(f.mime_type)) continue;
        if (trash_only && !f.trashed) continue;
        total += f.blob->size();
    }
    return total;
}

Json user_json(const std::string& email, const std::string& name, bool me, const std::string& permission_id) {
    return {{"kind", "drive#user"}, {"displayName", name}, {"photoLink", ""}, {"me", me},
            {"permissionId", permission_id}, {"emailAddress", email}};
}

// Empty text fields are left out rather than sent as empty strings, and allowFileDiscovery appears
// only for the two types that are not tied to a named user or group.
Json permission_json(const Permission& p) {
    Json j = {{"kind", "drive#permission"}, {"id", p.id}, {"type", p.type}, {"role", p.role}};
    if (!p.email.empty()) j["emailAddress"] = p.email;
    if (!p.domain.empty()) j["domain"] = p.domain;
    if (!p.display_name.empty()) j["displayName"] = p.display_name;
    if (p.type == "anyone" || p.type == "domain") j["allowFileDiscovery"] = p.allow_file_discovery;
    j["deleted"] = false;
    j["pendingOwner"] = false;
    return j;
}

Json drive_json(const SharedDrive& d) {
    // The capabilities and restrictions are fixed values, the same for every drive; only the id,
    // name, creation time and hidden flag come from the record.
    return {{"kind", "drive#drive"}, {"id", d.id}, {"name", d.name}, {"createdTime", format_time(d.created)},
            {"hidden", d.hidden},
            {"capabilities", {{"canAddChildren", true}, {"canManageMembers", true}, {"canRename", true},
                              {"canDeleteDrive", true}, {"canDownload", true}, {"canEdit", true}, {"canShare", true}}},
            {"restrictions", {{"adminManagedRestrictions", false}, {"copyRequiresWriterPermission", false},
                              {"domainUsersOnly", false}, {"driveMembersOnly", false}}}};
}

Json revision_json(const File& f, const Revision& r, const std::string& base) {
    Json j = {{"kind", "drive#revision"}, {"id", r.id}, {"mimeType", r.mime_type},
              {"modifiedTime", format_time(r.modified)}, {"keepForever", r.keep_forever}, {"published", false},
              {"lastModifyingUser", user_json(r.modifier_email, r.modifier_email.substr(0, r.modifier_email.find('@')),
                                              false, "")}};
    if (!is_native(f.mime_type) && r.blob) {
        j["originalFilename"] = r.original_filename;
        j["md5Checksum"] = r.blob->hash("md5");
        j["size"] = std::to_string(r.blob->size());
    } else {
        j["exportLinks"] = Json::object();
    }
    (void)base;
    return j;
}

namespace {

// Native types that are not in the table give an empty object, so the exportLinks field is still
// present for them.
Json export_links(const File& f, const std::string& base) {
    static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> FORMATS = {
        {"application/vnd.google-apps.document",
         {{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
          {"application/vnd.oasis.opendocument.text", "odt"}, {"application/pdf", "pdf"}, {"text/plain", "txt"}}},
        {"application/vnd.google-apps.spreadsheet",
         {{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
          {"application/x-vnd.oasis.opendocument.spreadsheet", "ods"}, {"application/pdf", "pdf"}, {"text/csv", "csv"}}},
        {"application/vnd.google-apps.presentation",
         {{"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
          {"application/vnd.oasis.opendocument.presentation", "odp"}, {"application/pdf", "pdf"},
          {"text/plain", "txt"}}},
        {"application/vnd.google-apps.drawing",
         {{"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/svg+xml", "svg"}, {"application/pdf", "pdf"}}},
    };
    Json links = Json::object();
    auto it = FORMATS.find(f.mime_type);
    if (it == FORMATS.end()) return links;
    // Removes the common prefix and adds an "s": "application/vnd.google-apps.spreadsheet" becomes
    // "spreadsheets" in the link path.
    std::string kind = f.mime_type.substr(std::string(NATIVE_PREFIX).size()) + "s";
    for (const auto& [mime, ext] : it->second) {
        links[mime] = base + "/feeds/download/" + kind + "/export/Export?id=" + f.id + "&exportFormat=" + ext;
    }
    return links;
}

}  // namespace

// Describes the file as this account sees it, so ownership, capabilities and the "me" flags depend
// on the account's email. Optional fields are left out when unset, and base is the prefix of every
// link.
Json file_json(const Account& account, const File& f, const std::string& base) {
    const auto& acc = account.as<GdAccount>();
    bool mine = f.drive_id.empty() && f.owner_email == account.email;
    // Folders carry the native prefix too, so is_native alone would already exclude them. This
    // flag decides whether the download link, checksums and size appear.
    bool binary = !f.is_folder() && !is_native(f.mime_type);
    // Everything in a shared drive counts as editable. Elsewhere a user who is not the owner needs
    // a permission under their own email; group, domain and anyone entries are not matched by it.
    bool can_edit = mine || !f.drive_id.empty() ||
                    std::any_of(f.permissions.begin(), f.permissions.end(), [&](const Permission& p) {
                        return p.email == account.email && (p.role == "writer" || p.role == "organizer");
                    });
    Json j = {{"kind", "drive#file"}, {"id", f.id}, {"name", f.name}, {"mimeType", f.mime_type}};
    if (!f.description.empty()) j["description"] = f.description;
    j["starred"] = f.starred;
    j["trashed"] = f.trashed;
    j["explicitlyTrashed"] = f.explicitly_trashed;
    if (f.trashed_time) {
        j["trashedTime"] = format_time(*f.trashed_time);
        j["trashingUser"] = user_json(account.email, account.name, true, acc.permission_id);
    }
    if (!f.parents.empty()) j["parents"] = f.parents;
    if (!f.app_properties.empty()) j["appProperties"] = f.app_properties;
    if (!f.properties.empty()) j["properties"] = f.properties;
    j["spaces"] = Json::array({in_app_data(acc, f) ? "appDataFolder" : "drive"});
    j["version"] = std::to_string(f.version);
    if (binary) j["webContentLink"] = base + "/uc?id=" + f.id + "&export=download";
    j["webViewLink"] = f.is_folder() ? base + "/drive/folders/" + f.id : base + "/file/d/" + f.id + "/view?usp=drivesdk";
    j["iconLink"] = base + "/icon/" + url_encode(f.mime_type);
    bool image = f.mime_type.rfind("image/", 0) == 0;
    j["hasThumbnail"] = image;
    if (image) j["thumbnailLink"] = base + "/thumb/" + f.id + "=s220";
    j["thumbnailVersion"] = "0";
    j["viewedByMe"] = f.viewed_by_me.has_value();
    if (f.viewed_by_me) j["viewedByMeTime"] = format_time(*f.viewed_by_me);
    j["createdTime"] = format_time(f.created);
    j["modifiedTime"] = format_time(f.modified);
    j["modifiedByMeTime"] = format_time(f.modified_by_me);
    j["modifiedByMe"] = f.last_modifier_email == account.email;
    if (f.shared_with_me) {
        j["sharedWithMeTime"] = format_time(*f.shared_with_me);
        j["sharingUser"] = user_json(f.owner_email, f.owner_name, false, "");
    }
    if (f.drive_id.empty()) {
        j["owners"] = Json::array({user_json(f.owner_email, f.owner_name, mine, mine ? acc.permission_id : "")});
    } else {
        j["driveId"] = f.drive_id;
        j["teamDriveId"] = f.drive_id;
    }
    j["lastModifyingUser"] = user_json(f.last_modifier_email, f.last_modifier_email.substr(0, f.last_modifier_email.find('@')),
                                       f.last_modifier_email == account.email, "");
    // The owner's entry made by create_file is the first permission, so a private file has exactly
    // one and a second entry means someone else has access.
    bool shared = f.shared_with_me.has_value() || f.permissions.size() > 1;
    j["shared"] = shared;
    j["ownedByMe"] = mine;
    j["capabilities"] = {{"canAddChildren", f.is_folder() && can_edit}, {"canCopy", !f.is_folder()},
                         {"canDelete", mine || !f.drive_id.empty()}, {"canDownload", true}, {"canEdit", can_edit},
                         {"canListChildren", f.is_folder()}, {"canRemoveChildren", f.is_folder() && can_edit},
                         {"canRename", can_edit}, {"canShare", can_edit}, {"canTrash", mine || !f.drive_id.empty()},
                         {"canUntrash", mine || !f.drive_id.empty()}, {"canReadRevisions", !f.is_folder()},
                         {"canModifyContent", can_edit}, {"canMoveItemWithinDrive", can_edit}};
    j["viewersCanCopyContent"] = !f.copy_requires_writer;
    j["copyRequiresWriterPermission"] = f.copy_requires_writer;
    j["writersCanShare"] = f.writers_can_share;
    if (f.drive_id.empty()) {
        Json perms = Json::array();
        Json ids = Json::array();
        for (const auto& p : f.permissions) {
            perms.push_back(permission_json(p));
            ids.push_back(p.id);
        }
        j["permissions"] = perms;
        j["permissionIds"] = ids;
    }
    if (binary) {
        j["originalFilename"] = f.original_filename;
        std::string ext = extension_of(f.name);
        if (!ext.empty()) {
            j["fullFileExtension"] = ext;
            j["fileExtension"] = ext;
        }
        // A binary file may have no blob. It then reports size 0 with fixed checksums, so these
        // fields never go missing. Sizes are sent as strings, as the Drive API does for 64-bit
        // numbers.
        std::uint64_t size = f.blob ? f.blob->size() : 0;
        j["md5Checksum"] = f.blob ? f.blob->hash("md5") : "d41d8cd98f00b204e9800998ecf8427e";
        j["sha1Checksum"] = f.blob ? f.blob->hash("sha1") : "da39a3ee5e6b4b0d3255bfef95601890afd80709";
        j["sha256Checksum"] = f.blob ? f.blob->hash("sha256")
                                     : "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        j["size"] = std::to_string(size);
        j["quotaBytesUsed"] = std::to_string(size);
        if (!f.revisions.empty()) j["headRevisionId"] = f.revisions.back().id;
    } else {
        j["quotaBytesUsed"] = "0";
    }
    if (is_native(f.mime_type) && !f.is_folder()) j["exportLinks"] = export_links(f, base);
    j["isAppAuthorized"] = false;
    return j;
}

namespace {

// One level of a field mask. With no children it selects the whole value, so the leaf "id" needs
// no flag; all does the same for an explicit "*".
struct Mask {
    bool all = false;
    std::map<std::string, Mask> children;
};

// Parses "a,b(c,d/e),f/g" into a tree; throws std::invalid_argument on unbalanced text.
void parse_mask(const std::string& s, std::size_t& i, Mask& into, bool nested) {
    std::string name;
    // Ends the current name, trims its spaces and adds its path to the tree. Empty names are
    // ignored, which makes the comma after a closing bracket harmless: in "b(c),d" the name is
    // already cleared when the comma is read.
    auto flush = [&](Mask* sub) {
        auto b = name.find_first_not_of(' ');
        auto e = name.find_last_not_of(' ');
        std::string n = b == std::string::npos ? "" : name.substr(b, e - b + 1);
        name.clear();
        if (n.empty()) return static_cast<Mask*>(nullptr);
        if (n == "*") {
            into.all = true;
            return static_cast<Mask*>(nullptr);
        }
        Mask* target = &into;
        std::size_t start = 0;
        while (true) {
            auto slash = n.find('/', start);
            std::string part = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (part == "*") {
                target->all = true;
                return static_cast<Mask*>(nullptr);
            }
            // Each part of a path goes one level deeper, creating the node if needed, so "d/e" and
            // "d(e)" build the same tree.
            target = &target->children[part];
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (sub) *target = std::move(*sub);
        return target;
    };
    while (i < s.size()) {
        char c = s[i++];
        if (c == ',') {
            flush(nullptr);
        } else if (c == '(') {
            Mask sub;
            // The nested call shares i and returns just past its closing bracket, so this loop
            // carries on from there. The name before the bracket is still held here, and flush
            // then hangs the finished subtree under it.
            parse_mask(s, i, sub, true);
            flush(&sub);
        } else if (c == ')') {
            if (!nested) throw std::invalid_argument("unbalanced ')'");
            flush(nullptr);
            return;
        } else {
            name.push_back(c);
        }
    }
    // Reaching the end of the text inside a nested call means its bracket was never closed.
    if (nested) throw std::invalid_argument("unbalanced '('");
    flush(nullptr);
}

// Keeps only the selected keys, level by level. Keys in the mask that the value lacks are ignored
// without an error, and plain values come back whole even if the mask goes deeper.
Json apply_mask(const Json& value, const Mask& mask) {
    if (mask.all || mask.children.empty()) return value;
    if (value.is_array()) {
        Json out = Json::array();
        // The mask passes through arrays without using up a level: "files(id)" applied to a list
        // result keeps the files array and cuts each element down to its id.
        for (const auto& v : value) out.push_back(apply_mask(v, mask));
        return out;
    }
    if (!value.is_object()) return value;
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) {
        auto it = mask.children.find(k);
        if (it != mask.children.end()) out[k] = apply_mask(v, it->second);
    }
    return out;
}

}  // namespace

// An empty fields string gives an empty mask and so the full object. Unbalanced brackets make the
// parser throw std::invalid_argument, which is not caught here, so the caller has to handle it.
Json apply_fields(const Json& full, const std::string& fields) {
    Mask mask;
    std::size_t i = 0;
    parse_mask(fields, i, mask, false);
    return apply_mask(full, mask);
}

}  // namespace orvane::fakecloud::gd
