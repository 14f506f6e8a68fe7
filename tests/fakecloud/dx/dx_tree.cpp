// Dropbox namespaces: item creation, content, moves and deletion (each logged for cursors), path
// lookup, metadata, and the provider's account set-up, control operations and dump.
#include <algorithm>
#include <stdexcept>

#include "fakecloud/dx/dx_provider.h"

namespace orvane::fakecloud::dx {

// Folds byte by byte, and in the default C locale only A to Z change, so "É" and "é" stay two
// different names. The cast to unsigned char matters because std::tolower is undefined for
// negative values, which UTF-8 bytes can be.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Json error_body(const std::string& summary, const Json& error) {
    return {{"error_summary", summary + "/.."}, {"error", error}};
}

void reply_error(Call& call, int status, const std::string& summary, const Json& error) {
    reply_json(call.res, status, error_body(summary, error));
}

// Splits the summary at its slashes, then builds the error from the innermost tag outwards.
// "path/conflict/file" first gives {".tag": "file"}, which goes under "conflict", and that in turn
// under "path". A trailing slash adds no empty tag, because the loop stops once start reaches the
// end.
void reply_conflict(Call& call, const std::string& summary) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    while (start < summary.size()) {
        auto slash = summary.find('/', start);
        tags.push_back(summary.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    Json error = Json::object();
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        Json level = {{".tag", *it}};
        // The innermost tag has nothing to nest, so it gets ".tag" alone.
        if (!error.empty()) level[*it] = error;
        error = level;
    }
    reply_error(call, 409, summary, error);
}

Json rate_limit_body(int retry_after_s) {
    return error_body("too_many_requests", Json{{"reason", {{".tag", "too_many_requests"}}}, {"retry_after", retry_after_s}});
}

// The first 19 characters run from the year to the seconds, so a fraction of a second is cut off,
// not rounded.
std::string dx_time(TimePoint t) { return format_time(t).substr(0, 19) + "Z"; }

// Draws ten-digit ids until one is unused, then stores the namespace with its root folder. The
// root has an empty parent, which is how other code recognises it, and it is not logged, so it
// adds no change. The returned reference stays valid when more namespaces are added, because
// std::map does not move its elements.
Namespace& add_namespace(DxAccount& acc) {
    Namespace ns;
    do {
        ns.id = "1" + random_token(9, "0123456789");
    } while (acc.namespaces.count(ns.id));
    std::string id = ns.id;
    Namespace& stored = acc.namespaces[id] = std::move(ns);
    DxItem root;
    root.id = "id:" + random_id(22);
    root.folder = true;
    stored.root_id = root.id;
    stored.items[root.id] = root;
    return stored;
}

// Matches without regard to ASCII case, since the index is keyed by lowercased names. Gives null
// for an unknown parent, a missing name or a deleted item.
DxItem* child(Namespace& ns, const std::string& parent, const std::string& name) {
    auto it = ns.children.find(parent);
    if (it == ns.children.end()) return nullptr;
    auto c = it->second.find(lower(name));
    return c == it->second.end() ? nullptr : ns.find(c->second);
}

// Climbs the parent links and puts each name in front, stopping at the root, whose own path is
// therefore "". Paths are not stored anywhere in the tree, so renaming a folder changes the paths
// of everything below it at once.
std::string path_display(Namespace& ns, const DxItem& item) {
    std::string path;
    const DxItem* cur = &item;
    while (cur && !cur->parent.empty()) {
        path = "/" + cur->name + path;
        auto it = ns.items.find(cur->parent);
        cur = it == ns.items.end() ? nullptr : &it->second;
    }
    return path;
}

namespace {

// Only the id is recorded. Name and path are left blank because the item itself holds its current
// state.
void log_item(Namespace& ns, const DxItem& item) { ns.log.push_back(DxEvent{false, item.id, "", "", ""}); }

// Logs a folder before its contents, so a reader of the log meets each parent ahead of its
// children. Siblings follow in order of their lowercased names.
void log_subtree(Namespace& ns, const DxItem& item) {
    log_item(ns, item);
    if (auto it = ns.children.find(item.id); it != ns.children.end()) {
        for (const auto& [n, cid] : it->second) {
            if (DxItem* c = ns.find(cid)) log_subtree(ns, *c);
        }
    }
}

// Logs the contents before the folder, the reverse of log_subtree. The paths are worked out here
// and stored as text, so this must run while the names, parent links and child index still
// describe the old place.
void log_gone(Namespace& ns, const DxItem& item) {
    if (auto it = ns.children.find(item.id); it != ns.children.end()) {
        for (const auto& [n, cid] : it->second) {
            if (DxItem* c = ns.find(cid)) log_gone(ns, *c);
        }
    }
    std::string path = path_display(ns, item);
    ns.log.push_back(DxEvent{true, "", lower(path), path, item.name});
}

// Sixteen hex digits. The first nine are drawn without zero, so a revision never starts with one.
std::string new_rev() { return random_token(9, "123456789abcdef") + random_token(7, "0123456789abcdef"); }

}  // namespace

// Adds the item, indexes it under its parent and logs it. It does not check for an item of the
// same name: the index entry would be replaced and the older item could no longer be reached by
// path, so callers look with child() first. The reference stays valid as the tree grows, because
// unordered_map keeps its elements in place when it rehashes.
DxItem& create_item(Namespace& ns, const std::string& parent, const std::string& name, bool folder, BlobPtr blob,
                    TimePoint now) {
    DxItem item;
    item.seq = ns.next_seq++;
    item.id = "id:" + random_id(22);
    item.name = name;
    item.parent = parent;
    item.folder = folder;
    if (!folder) {
        // A file must have a blob, even an empty one, because metadata_json reads its size and
        // hash without a null check. Folders have neither blob nor revision.
        item.blob = blob ? std::move(blob) : Blob::from_data("");
        item.rev = new_rev();
    }
    item.client_modified = item.server_modified = now;
    // The id is copied because the item is moved into the map before the child index needs it.
    std::string id = item.id;
    DxItem& stored = ns.items[id] = std::move(item);
    ns.children[parent][lower(name)] = id;
    log_item(ns, stored);
    return stored;
}

// Replaces the content in place: id, name and seq stay, while the revision is new. The blob must
// not be null.
void set_content(Namespace& ns, DxItem& item, BlobPtr blob, TimePoint client_modified, TimePoint now) {
    item.blob = std::move(blob);
    item.client_modified = client_modified;
    item.server_modified = now;
    item.rev = new_rev();
    log_item(ns, item);
}

// Only the moved item's own parent and name change, as its descendants get their paths through it.
// The caller makes sure the new name is free, since the index entry is overwritten.
void relocate(Namespace& ns, DxItem& item, const std::string& parent, const std::string& name) {
    // A move shows as the old paths deleted, then the same ids at their new paths.
    log_gone(ns, item);
    // The old key goes before the new one is added. Renaming "Docs" to "docs" uses the same key
    // for both, and erasing last would drop the item from the index.
    ns.children[item.parent].erase(lower(item.name));
    item.parent = parent;
    item.name = name;
    ns.children[parent][lower(name)] = item.id;
    log_subtree(ns, item);
}

// Logs first, while the child index is still there to walk, then marks the whole subtree deleted
// using an explicit stack. Records are flagged, not erased, so the item reference can still be
// used for the last line, and Namespace::find hides them from then on.
void remove_tree(Namespace& ns, DxItem& item) {
    log_gone(ns, item);
    std::vector<std::string> stack{item.id};
    while (!stack.empty()) {
        std::string id = stack.back();
        stack.pop_back();
        if (auto it = ns.children.find(id); it != ns.children.end()) {
            for (const auto& [n, cid] : it->second) stack.push_back(cid);
            ns.children.erase(it);
        }
        ns.items.at(id).deleted = true;
    }
    ns.children[item.parent].erase(lower(item.name));
}

// Puts a counter before the last extension: "a.tar.gz" becomes "a.tar (1).gz", then "a.tar (2).gz"
// if that is taken too. A name whose only dot comes first, such as ".profile", counts as having no
// extension and gives ".profile (1)".
std::string free_name(Namespace& ns, const std::string& parent, const std::string& name) {
    if (!child(ns, parent, name)) return name;
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 1;; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (!child(ns, parent, candidate)) return candidate;
    }
}

Json metadata_json(Namespace& ns, const DxItem& item, bool tagged) {
    std::string display = path_display(ns, item);
    Json j = Json::object();
    if (tagged) j[".tag"] = item.folder ? "folder" : "file";
    j["name"] = item.name;
    j["path_lower"] = lower(display);
    j["path_display"] = display;
    j["id"] = item.id;
    if (item.folder) {
        if (!item.mounted_ns.empty()) {
            j["shared_folder_id"] = item.mounted_ns;
            j["sharing_info"] = {{"read_only", false}, {"shared_folder_id", item.mounted_ns}, {"traverse_only", false},
                                 {"no_access", false}};
        }
        return j;
    }
    j["client_modified"] = dx_time(item.client_modified);
    j["server_modified"] = dx_time(item.server_modified);
    j["rev"] = item.rev;
    j["size"] = item.blob->size();
    j["is_downloadable"] = true;
    j["content_hash"] = item.blob->hash("dx");
    return j;
}

// Counts every namespace of the account, including shared folders that are not mounted. Deleted
// items keep their blobs, so they have to be skipped here.
std::uint64_t used_bytes(const DxAccount& acc) {
    std::uint64_t total = 0;
    for (const auto& [id, ns] : acc.namespaces) {
        for (const auto& [iid, item] : ns.items) {
            if (!item.deleted && item.blob) total += item.blob->size();
        }
    }
    return total;
}

// Chooses a starting item, splits the rest of the path, then walks down one name at a time. For
// "/a/b" with only "/a" present, parent is "/a" and leaf is "b". If "/a" is missing as well, all
// fields stay empty. The walk does not leave this namespace, even at a mounted folder.
Lookup lookup(Namespace& ns, const std::string& path) {
    Lookup out;
    DxItem* cur = ns.find(ns.root_id);
    std::string rest = path;
    if (rest.rfind("id:", 0) == 0) {
        auto slash = rest.find('/');
        // Without a slash, substr takes the whole string, so a plain "id:..." leaves nothing more
        // to walk.
        cur = ns.find(rest.substr(0, slash));
        if (!cur) return out;
        rest = slash == std::string::npos ? "" : rest.substr(slash);
    } else if (!rest.empty() && rest[0] != '/') {
        out.malformed = true;
        return out;
    }
    // The root is written "", so "/" is malformed, and so is a trailing slash, as in "/a/" or
    // "id:.../".
    if (rest == "/" || (!rest.empty() && rest.back() == '/')) {
        out.malformed = true;
        return out;
    }
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= rest.size() && !rest.empty()) {
        auto slash = rest.find('/', start);
        std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") {
            out.malformed = true;
            return out;
        }
        parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        DxItem* next = cur && cur->folder ? child(ns, cur->id, parts[i]) : nullptr;
        if (!next) {
            // A file on the way cannot be a parent, so a path that continues below one reports
            // neither parent nor leaf.
            if (i + 1 == parts.size() && cur && cur->folder) {
                out.parent = cur;
                out.leaf = parts[i];
            }
            return out;
        }
        cur = next;
    }
    out.item = cur;
    return out;
}

void DxProvider::init_account(Account& account) {
    auto data = std::make_unique<DxAccount>();
    account.id = "dbid:AA" + random_id(41);
    data->team = account.options.value("team", false);
    Namespace& home = add_namespace(*data);
    data->home_ns = home.id;
    // A team account gets a second namespace as its root, while for others root and home are the
    // same.
    data->root_ns = data->team ? add_namespace(*data).id : home.id;
    account.data = std::move(data);
}

Json DxProvider::endpoints(const std::string& base) const {
    return {{"auth_url", base + "/oauth2/authorize"}, {"token_url", base + "/oauth2/token"},
            {"api_url", base + "/2"},                  {"content_url", base + "/2"},
            {"client_id", CLIENT_ID},                  {"client_secret", CLIENT_SECRET}};
}

namespace {

// "content" wins over "size". A size alone asks for generated data, with seed 1 unless given, and
// neither means an empty file.
BlobPtr content_of(State& state, const Json& op) {
    if (op.contains("content")) return state.blobs.put(op["content"].get<std::string>());
    if (op.contains("size")) return state.blobs.generated(op["size"].get<std::uint64_t>(), op.value("seed", 1ULL));
    return state.blobs.put("");
}

// Walks the path from the root and creates the folders that are missing. The path must begin with
// a slash, as scanning starts at the second character. Both "" and "/" give the root, and doubled
// or trailing slashes are ignored, unlike in lookup.
DxItem* make_dirs(Namespace& ns, const std::string& path, TimePoint now) {
    DxItem* cur = ns.find(ns.root_id);
    std::size_t start = 1;
    while (start <= path.size() && path.size() > 1) {
        auto slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty()) {
            DxItem* next = child(ns, cur->id, part);
            if (!next) next = &create_item(ns, cur->id, part, true, nullptr, now);
            // Folders created before the obstacle was met stay in place.
            if (!next->folder) throw std::invalid_argument("a file is in the way: " + part);
            cur = next;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return cur;
}

}  // namespace

// Runs one control operation against a namespace, the home one by default. Bad arguments and
// missing targets are reported by exceptions. The time and namespace are checked before the
// operation is chosen, so a wrong namespace fails even for set_quota, which applies to the whole
// account.
Json DxProvider::apply(Account& account, const Json& op) {
    auto& acc = account.as<DxAccount>();
    State& state = cloud_->state();
    TimePoint now = state.now();
    TimePoint modified = now;
    if (op.contains("modified_time")) {
        auto t = parse_time(op["modified_time"].get<std::string>());
        if (!t) throw std::invalid_argument("modified_time is not an RFC 3339 time");
        modified = *t;
    }
    std::string name = op.value("op", "");
    auto ns_it = acc.namespaces.find(op.value("namespace", acc.home_ns));
    if (ns_it == acc.namespaces.end()) throw std::out_of_range("no such namespace");
    Namespace& ns = ns_it->second;
    auto target = [&]() -> DxItem& {
        Lookup l = lookup(ns, op.value("path", op.value("id", "")));
        // The root has no parent and is refused, so it cannot be renamed, moved or deleted.
        if (!l.item || l.item->parent.empty()) throw std::out_of_range("no such item");
        return *l.item;
    };
    // Creates the folders on the way as a side effect. "/a/b.txt" gives folder "/a" and leaf
    // "b.txt", while "/b.txt" gives the root.
    auto split = [&](const std::string& path) {
        auto slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size()) throw std::invalid_argument("bad path " + path);
        return std::make_pair(make_dirs(ns, path.substr(0, slash), now), path.substr(slash + 1));
    };
    if (name == "mkdir") {
        DxItem* folder = make_dirs(ns, op.at("path").get<std::string>(), now);
        return metadata_json(ns, *folder);
    }
    if (name == "write") {
        auto [parent, leaf] = split(op.at("path").get<std::string>());
        BlobPtr blob = content_of(state, op);
        DxItem* existing = child(ns, parent->id, leaf);
        if (existing && existing->folder) throw std::invalid_argument("a folder has that path");
        DxItem& item = existing ? *existing : create_item(ns, parent->id, leaf, false, blob, now);
        if (existing) set_content(ns, item, blob, modified, now);
        else item.client_modified = modified;
        return metadata_json(ns, item);
    }
    if (name == "rename" || name == "move") {
        DxItem& item = target();
        std::string new_name = name == "rename" ? op.at("name").get<std::string>() : item.name;
        DxItem* parent = name == "move" ? make_dirs(ns, op.at("to").get<std::string>(), now) : ns.find(item.parent);
        // Finding the item itself is no clash, which lets a rename change only the case of a name.
        if (DxItem* clash = child(ns, parent->id, new_name); clash && clash != &item) {
            throw std::invalid_argument("an item of that name exists there");
        }
        relocate(ns, item, parent->id, new_name);
        return metadata_json(ns, item);
    }
    if (name == "delete") {
        remove_tree(ns, target());
        return Json::object();
    }
    if (name == "reset_cursors") {
        // Affects this namespace alone, and its log is kept.
        ++ns.epoch;
        return Json::object();
    }
    if (name == "set_quota") {
        acc.quota = op.at("limit").get<std::int64_t>();
        return Json::object();
    }
    if (name == "shared_folder") {
        // A folder another user shares with this one: its own namespace, mountable, not mounted.
        Namespace& shared = add_namespace(acc);
        MountableFolder f{shared.id, op.at("name").get<std::string>(), op.value("by", "collaborator@example.com"),
                          false, "", now};
        // create_item does not look for existing names, so each file path should be listed once.
        for (const auto& file : op.value("files", Json::array())) {
            auto path = file.at("path").get<std::string>();
            auto slash = path.rfind('/');
            DxItem* parent = make_dirs(shared, path.substr(0, slash), now);
            create_item(shared, parent->id, path.substr(slash + 1), false, content_of(state, file), now);
        }
        acc.mountable.push_back(f);
        return {{"shared_folder_id", shared.id}};
    }
    throw std::invalid_argument("unknown Dropbox op \"" + name + "\"");
}

Json DxProvider::dump(const Account& account) {
    // The cast is needed because metadata_json takes a non-const namespace. Nothing is modified
    // here.
    auto& acc = const_cast<DxAccount&>(account.as<DxAccount>());
    Json namespaces = Json::array();
    for (auto& [id, ns] : acc.namespaces) {
        std::vector<const DxItem*> sorted;
        for (const auto& [iid, item] : ns.items) {
            if (!item.deleted && !item.parent.empty()) sorted.push_back(&item);
        }
        // The item map has no fixed order, so sorting by seq gives creation order, which later
        // moves do not alter.
        std::sort(sorted.begin(), sorted.end(), [](const DxItem* a, const DxItem* b) { return a->seq < b->seq; });
        Json items = Json::array();
        for (const DxItem* item : sorted) {
            Json j = metadata_json(ns, *item);
            if (item->blob) j["sha256"] = item->blob->hash("sha256");
            items.push_back(std::move(j));
        }
        namespaces.push_back({{"id", id}, {"items", items}, {"changes", ns.log.size()}});
    }
    return {{"account", {{"id", account.id}, {"email", account.email}, {"name", account.name}, {"team", acc.team}}},
            {"home_namespace_id", acc.home_ns}, {"root_namespace_id", acc.root_ns}, {"namespaces", namespaces},
            {"used", used_bytes(acc)}, {"quota", acc.quota}};
}

}  // namespace orvane::fakecloud::dx
