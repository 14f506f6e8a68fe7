// Changes made "as another user" through the control API: the cloud moves under our client the
// way a second device or a collaborator would move it.
#include <stdexcept>

#include <openssl/evp.h>

#include "fakecloud/gd/gd_common.h"
#include "fakecloud/gd/gd_ops.h"
#include "fakecloud/gd/gd_provider.h"

namespace orvane::fakecloud::gd {

namespace {

// Carries out one JSON op on a Drive account as if another user had made the change. apply reads
// the op's fields through text, then either builds items (root_for, split_path and ensure_folders
// find the parent, content_of supplies the bytes) or looks up an existing item with target and
// edits it. Each change goes straight into the account's maps, and the reply is a short JSON
// description. Bad input is reported by throwing, not by a return value. apply takes no lock, so
// its caller must hold state.mutex, as the drive handlers do.
std::string text(const Json& op, const char* key, const std::string& fallback = "") {
    auto it = op.find(key);
    if (it == op.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

// Empty parts are dropped, so "/a//b/" gives {"a", "b"}, while "" and "/" give an empty list.
// Callers read that empty list either as the root itself or as a missing path.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The test is <= because a trailing slash leaves start equal to path.size(). substr accepts
    // that position and returns an empty part, which is then dropped.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// What one op needs at each step. account and acc are two views of the same account, and now is
// read once, so all changes of an op carry the same time.
struct Ctx {
    Account& account;
    GdAccount& acc;
    TimePoint now;
    std::string by;       // the other user making the change
    std::string by_name;
};

// The id returned can be used directly as a parent folder, because a shared drive's id is also the
// id of its root folder. Without a "drive" the account's own root is meant, and deleted drives are
// not matched.
std::string root_for(Ctx& c, const Json& op) {
    std::string drive = text(op, "drive");
    if (drive.empty()) return c.acc.root_id;
    for (auto& [id, d] : c.acc.drives) {
        if (!d.deleted && d.name == drive) return id;
    }
    throw std::out_of_range("no shared drive named " + drive);
}

// Follows three maps: children gives the sequence numbers below a folder, order turns a number
// into a file id, and files holds the item. Trashed items are skipped, so a new item can take the
// name of a trashed one. If siblings share a name, the first in the folder's sequence order is
// returned.
File* child_named(GdAccount& acc, const std::string& parent, const std::string& name) {
    auto it = acc.children.find(parent);
    if (it == acc.children.end()) return nullptr;
    for (auto seq : it->second) {
        File& f = acc.files.at(acc.order.at(seq));
        if (!f.trashed && f.name == name) return &f;
    }
    return nullptr;
}

// The item an op names by "id" or by "path" (optionally in a shared drive "drive").
File& target(Ctx& c, const Json& op) {
    std::string id = text(op, "id");
    // An "id" wins over a "path"; "path" and "drive" are then not looked at.
    if (!id.empty()) {
        File* f = c.acc.find(id);
        if (!f) throw std::out_of_range("no item " + id);
        return *f;
    }
    std::string path = text(op, "path");
    auto parts = split_path(path);
    if (parts.empty()) throw std::invalid_argument("the op needs an \"id\" or a \"path\"");
    std::string cur = root_for(c, op);
    File* f = nullptr;
    // Each step searches below the item found in the step before. For "a/b.txt" it finds a below
    // the root, then b.txt below a; a missing or trashed step ends the op with out_of_range.
    for (const auto& part : parts) {
        f = child_named(c.acc, cur, part);
        if (!f) throw std::out_of_range("no item at " + path);
        cur = f->id;
    }
    return *f;
}

// New items copy their parent's drive_id, so everything created below a shared drive's root
// belongs to that drive. The result is empty for a parent outside shared drives.
std::string drive_of(Ctx& c, const std::string& folder_id) {
    const File* f = c.acc.find(folder_id);
    return f ? f->drive_id : "";
}

// Creates the folders of `parts` that are missing below `parent`; returns the last one's id.
std::string ensure_folders(Ctx& c, std::string parent, const std::vector<std::string>& parts) {
    // With no parts the loop does not run and parent comes back unchanged, which is how a move to
    // "/" ends up in the root. Existing folders are reused, so repeating a path makes no
    // duplicates.
    for (const auto& part : parts) {
        File* f = child_named(c.acc, parent, part);
        if (!f) {
            NewFile file_spec;
            file_spec.name = part;
            file_spec.mime_type = FOLDER_MIME;
            file_spec.parent = parent;
            file_spec.drive_id = drive_of(c, parent);
            file_spec.owner_email = c.by;
            file_spec.owner_name = c.by_name;
            f = &create_file(c.acc, file_spec, c.now);
        } else if (!f->is_folder()) {
            throw std::invalid_argument(part + " is not a folder");
        }
        parent = f->id;
    }
    return parent;
}

// The sources have a fixed precedence: "size" asks for generated bytes, then "content_base64",
// then plain "content". An op with none of them gets a blob made from the empty default.
BlobPtr content_of(State& state, const Json& op) {
    if (op.contains("size")) {
        auto size = op.at("size").get<std::uint64_t>();
        auto seed = op.value("seed", std::uint64_t{1});
        return state.blobs.generated(size, seed);
    }
    if (op.contains("content_base64")) {
        std::string b64 = text(op, "content_base64");
        std::vector<unsigned char> out(b64.size());
        int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
        if (n < 0) throw std::invalid_argument("content_base64 is not base64");
        // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte must be cut for each
        // '='. "aGk=" decodes to n = 3 with pad = 1, which leaves the two bytes "hi".
        std::size_t pad = 0;
        for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) ++pad;
        return state.blobs.put(std::string(out.begin(), out.begin() + n - static_cast<long>(pad)));
    }
    return state.blobs.put(text(op, "content"));
}

// "size" and "md5" are present just for items that hold a blob, so a folder's summary lacks them.
Json summary(const GdAccount& acc, const File& f) {
    Json j = {{"id", f.id}, {"name", f.name}, {"path", path_of(acc, f)}, {"mimeType", f.mime_type},
              {"version", f.version}, {"trashed", f.trashed}};
    if (f.blob) {
        j["size"] = f.blob->size();
        j["md5"] = f.blob->hash("md5");
    }
    return j;
}

}  // namespace

Json GdProvider::apply(Account& account, const Json& op) {
    if (!op.is_object()) throw std::invalid_argument("an op is a JSON object");
    State& state = cloud_->state();
    Ctx c{account, account.as<GdAccount>(), state.now(), text(op, "by", "collaborator@example.com"), ""};
    c.by_name = c.by.substr(0, c.by.find('@'));
    // The date is checked before any op runs. A bad one therefore changes nothing, and modified()
    // below can dereference the parsed value without testing it again.
    if (op.contains("modified_time")) {
        auto t = parse_time(text(op, "modified_time"));
        if (!t) throw std::invalid_argument("bad modified_time");
    }
    auto modified = [&]() -> TimePoint {
        return op.contains("modified_time") ? *parse_time(text(op, "modified_time")) : c.now;
    };
    std::string kind = text(op, "op");

    // These three kinds share the path handling: for "a/b/c.txt" the folders a and b are created
    // if missing, and c.txt is the item itself.
    if (kind == "mkdir" || kind == "write" || kind == "native") {
        auto parts = split_path(text(op, "path"));
        if (parts.empty()) throw std::invalid_argument(kind + " needs a \"path\"");
        std::string name = parts.back();
        parts.pop_back();
        std::string parent = ensure_folders(c, root_for(c, op), parts);
        if (kind == "mkdir") {
            // Going through ensure_folders makes mkdir repeatable: an existing folder is returned
            // as it is, and a file of that name is an error.
            std::string id = ensure_folders(c, parent, {name});
            return summary(c.acc, *c.acc.find(id));
        }
        BlobPtr blob = content_of(state, op);
        File* existing = child_named(c.acc, parent, name);
        // "write" replaces the content of a file that already has this name and so keeps its id.
        // "native" goes on to create a new item even if the name is taken, since Drive lets
        // siblings share a name.
        if (existing && kind == "write" && !existing->is_folder()) {
            set_content(c.acc, *existing, blob, c.by, modified(), c.now);
            return summary(c.acc, *existing);
        }
        NewFile file_spec;
        file_spec.name = name;
        file_spec.mime_type = text(op, "mime_type", kind == "native" ? "application/vnd.google-apps.document"
                                                                : "application/octet-stream");
        file_spec.parent = parent;
        file_spec.drive_id = drive_of(c, parent);
        file_spec.modified = modified();
        file_spec.blob = blob;
        file_spec.owner_email = c.by;
        file_spec.owner_name = c.by_name;
        if (op.contains("app_properties")) file_spec.app_properties = op.at("app_properties");
        return summary(c.acc, create_file(c.acc, file_spec, c.now));
    }
    if (kind == "shared_with_me") {
        NewFile file_spec;
        file_spec.name = text(op, "name");
        if (file_spec.name.empty()) throw std::invalid_argument("shared_with_me needs a \"name\"");
        bool folder = op.value("folder", false);
        file_spec.mime_type = folder ? FOLDER_MIME : text(op, "mime_type", "application/octet-stream");
        if (!folder) file_spec.blob = content_of(state, op);
        file_spec.owner_email = c.by;
        file_spec.owner_name = c.by_name;
        file_spec.modified = modified();
        File& f = create_file(c.acc, file_spec, c.now);
        // The sharing details are added after create_file, so record_change is called once more to
        // log the item in its finished state.
        f.shared_with_me = c.now;
        f.permissions.push_back(Permission{c.acc.permission_id, "user", text(op, "role", "writer"), account.email, "",
                                           account.name, false});
        record_change(c.acc, f, c.now);
        return summary(c.acc, f);
    }
    if (kind == "create_drive") {
        SharedDrive d;
        d.id = "0A" + random_id(17);
        d.name = text(op, "name");
        if (d.name.empty()) throw std::invalid_argument("create_drive needs a \"name\"");
        d.created = c.now;
        // Copied before d is moved into the map, because the id is still needed for the root
        // folder, the log and the reply.
        std::string id = d.id;
        c.acc.drives[id] = std::move(d);
        // A shared drive's root folder has the drive's id; it is no change of its own.
        File root;
        root.seq = c.acc.next_seq++;
        root.id = id;
        root.name = c.acc.drives[id].name;
        root.mime_type = FOLDER_MIME;
        root.drive_id = id;
        root.created = root.modified = root.modified_by_me = c.now;
        root.owner_email = root.last_modifier_email = c.by;
        // Both maps must be filled by hand here, since create_file is not used: listings go from
        // sequence number to id through order, and then to the item through files.
        c.acc.order[root.seq] = id;
        c.acc.files[id] = std::move(root);
        c.acc.log.add(id, true, id, c.now);
        return {{"id", id}, {"name", c.acc.drives[id].name}};
    }
    if (kind == "rename_drive" || kind == "delete_drive") {
        std::string id = root_for(c, op);
        // root_for returns the account's own root when no "drive" is given, so this test is what
        // catches the missing field.
        if (id == c.acc.root_id) throw std::invalid_argument(kind + " needs a \"drive\"");
        auto& d = c.acc.drives.at(id);
        if (kind == "rename_drive") {
            d.name = text(op, "name");
            // The root folder carries its own copy of the name, which has to follow the drive's.
            c.acc.files[id].name = d.name;
        } else {
            delete_tree(c.acc, id, c.now);
            // The entry stays in the map and is just flagged, so lookups and listings of drives
            // have to test deleted.
            d.deleted = true;
        }
        c.acc.log.add(id, true, id, c.now);
        return {{"id", id}};
    }
    if (kind == "set_quota") {
        c.acc.quota_limit = op.at("limit").get<std::int64_t>();
        return {{"limit", c.acc.quota_limit}};
    }

    // The remaining kinds act on an existing item. The lookup comes before the kind is checked, so
    // an unknown op without an "id" or "path" is reported as lacking those.
    File& f = target(c, op);
    if (f.id == c.acc.root_id) throw std::invalid_argument("the root cannot be changed");
    if (kind == "rename") {
        f.name = text(op, "name");
        if (f.name.empty()) throw std::invalid_argument("rename needs a \"name\"");
        f.version += 1;
        record_change(c.acc, f, c.now);
    } else if (kind == "move") {
        std::string to = text(op, "to");
        std::string dest = ensure_folders(c, root_for(c, op), split_path(to));
        // Without this test a folder could become its own descendant, and the tree would contain a
        // loop. The destination is resolved first because the test needs its id.
        if (is_ancestor(c.acc, f.id, dest)) throw std::invalid_argument("cannot move a folder into itself");
        set_parents(c.acc, f, {dest});
        f.version += 1;
        record_change(c.acc, f, c.now);
    } else if (kind == "trash" || kind == "untrash") {
        // Version and change log are not touched here; that work is left to set_trashed.
        set_trashed(c.acc, f, kind == "trash", c.now);
    } else if (kind == "delete") {
        // The id is copied because f refers to the item that delete_tree removes, and the reply
        // still needs it.
        std::string id = f.id;
        delete_tree(c.acc, id, c.now);
        return {{"id", id}, {"deleted", true}};
    } else if (kind == "share") {
        std::string email = text(op, "email");
        if (email.empty()) throw std::invalid_argument("share needs an \"email\"");
        f.permissions.push_back(Permission{permission_id_for(email), "user", text(op, "role", "reader"), email, "",
                                           email.substr(0, email.find('@')), false});
        // The permissions listing uses this number as its ETag. If it stayed the same, a client
        // would get 304 and miss the new entry.
        f.permissions_etag += 1;
        f.version += 1;
        record_change(c.acc, f, c.now);
    } else if (kind == "star" || kind == "unstar") {
        f.starred = kind == "star";
        f.version += 1;
        record_change(c.acc, f, c.now);
    } else if (kind == "flag_abuse") {
        // The marker is just a property; a media download tests for the key and refuses unless the
        // caller acknowledges the abuse.
        f.properties["fakecloud.abusive"] = "true";
    } else {
        throw std::invalid_argument("unknown op \"" + kind + "\"");
    }
    return summary(c.acc, f);
}

}  // namespace orvane::fakecloud::gd
