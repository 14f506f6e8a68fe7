// OneDrive drive trees: item creation, moves, deletion (each recorded in the drive's change log),
// the JSON resources, and the provider's account set-up, control operations and dump.
#include <algorithm>
#include <stdexcept>

#include "fakecloud/od/od_provider.h"

namespace orvane::fakecloud::od {

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which the bytes of a UTF-8 name can be where char is signed. The keys of
// Drive::children are built with this function, so code that touches that map has to use it too.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

namespace {

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Cuts 32 random hex digits into the 8-4-4-4-12 groups of a GUID. All the digits are random,
// including those where a standard UUID holds its version and variant.
std::string guid() {
    std::string hex = random_token(32, "0123456789abcdef");
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

bool is_business_email(const std::string& email) {
    // The suffix is 16 characters long, so the size test asks for at least one character in front
    // of it; the bare suffix is not a business address.
    return email.size() > 16 && lower(email).ends_with(".onmicrosoft.com");
}

}  // namespace

// The date comes from the real system clock, not from the State clock that stamps items, and is
// cut to 19 characters, which drops the fraction and the zone. Both request ids are fresh on each
// call, so two bodies for the same error differ.
Json error_body(const std::string& code, const std::string& message) {
    return {{"error",
             {{"code", code},
              {"message", message},
              {"innerError",
               {{"date", format_time(std::chrono::system_clock::now()).substr(0, 19)},
                {"request-id", guid()},
                {"client-request-id", guid()}}}}}};
}

void reply_error(Call& call, int status, const std::string& code, const std::string& message) {
    reply_json(call.res, status, error_body(code, message));
}

// Counts in ticks of 100 ns, the unit of the seventh fractional digit; anything finer is cut off.
// For example, 1.5 s after the epoch is 15,000,000 ticks, giving 1 second and a fraction of
// 5,000,000, printed as ".5000000".
std::string od_time(TimePoint t) {
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
    long long secs = ticks / 10'000'000;
    long long frac = ticks % 10'000'000;
    // Division rounds towards zero, so a time before 1970 leaves a negative remainder. One tick
    // before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac 9,999,999, that is
    // 23:59:59.9999999 on the last day of 1969.
    if (frac < 0) {
        frac += 10'000'000;
        secs -= 1;
    }
    std::string whole = format_time(TimePoint(std::chrono::seconds(secs))).substr(0, 19);
    if (frac == 0) return whole + "Z";
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%07lld", frac);
    return whole + buf + "Z";
}

std::string new_item_id(Drive& drive) {
    // The drive id is stored in lower case but appears in upper case inside item ids, so the part
    // before "!" equals the drive id only when case is ignored. add_drive creates the root first,
    // so the root takes number 101.
    if (drive.type == "personal") return upper(drive.id) + "!" + std::to_string(drive.next_number++);
    return "01" + random_token(32, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
}

Item* child(Drive& drive, const std::string& parent, const std::string& name) {
    // Looks up with find rather than operator[], so asking about a file or an empty folder does
    // not leave an empty entry behind in children.
    auto it = drive.children.find(parent);
    if (it == drive.children.end()) return nullptr;
    auto c = it->second.find(lower(name));
    return c == it->second.end() ? nullptr : drive.find(c->second);
}

// Only the last dot splits off the extension: a taken "a.tar.gz" becomes "a.tar 1.gz". A name
// whose only dot comes first, such as ".env", counts as all stem and becomes ".env 1". Candidates
// are tested through child, so a name that differs only in case counts as taken.
std::string free_name(Drive& drive, const std::string& parent, const std::string& name) {
    if (!child(drive, parent, name)) return name;
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 1;; ++n) {
        std::string candidate = stem + " " + std::to_string(n) + ext;
        if (!child(drive, parent, candidate)) return candidate;
    }
}

// Returns the message text itself, so callers test for an empty result. Refusing "/" matters to
// this file as well: path_of joins names with it and split_path cuts at it. A name of 255 bytes
// passes, one of 256 does not.
std::string bad_name(const std::string& name) {
    if (name.empty()) return "The name is empty.";
    if (name.find_first_of("\"*:<>?/\\|") != std::string::npos) return "The provided name contains invalid characters.";
    if (name.size() > 255) return "The provided name is too long.";
    if (name == "." || name == "..") return "The provided name is not allowed.";
    return "";
}

// The log holds ids, not copies of the items: an item changed twice is listed twice, and a reader
// of either entry sees the item's present state. The time argument is not used.
void record(Drive& drive, Item& item, TimePoint) { drive.log.push_back(item.id); }

// Does not look for a clash: a live sibling of the same name would lose its entry in children and
// no longer be found by name, so callers check with child first. The returned reference stays
// valid while more items are added, because unordered_map does not move its elements when it
// grows.
Item& create_item(Drive& drive, const std::string& parent, const std::string& name, bool folder, BlobPtr blob,
                  TimePoint now, const std::string& modifier) {
    Item item;
    item.id = new_item_id(drive);
    item.seq = drive.next_number;
    item.name = name;
    item.parent = parent;
    item.folder = folder;
    // A file gets an empty blob when none is passed, because item_json dereferences the blob of
    // every live file to hash it.
    if (!folder) item.blob = blob ? std::move(blob) : Blob::from_data("");
    item.created = item.modified = item.fs_created = item.fs_modified = now;
    item.modifier_email = modifier;
    // The id is copied before the item is moved into the map, since it is needed again for the
    // children entry.
    std::string id = item.id;
    auto& stored = drive.items[id] = std::move(item);
    // The root has no parent and so no entry in children; it is reached through Drive::root_id.
    if (!parent.empty()) drive.children[parent][lower(name)] = id;
    record(drive, stored, now);
    return stored;
}

// Resets the client-side modification time along with the server's, so a caller with a time from
// the client has to set fs_modified after this call. The creation times and the MIME type are left
// as they were. The blob must not be null for a file, as item_json hashes it.
void set_content(Drive& drive, Item& item, BlobPtr blob, TimePoint now, const std::string& modifier) {
    item.blob = std::move(blob);
    item.modified = item.fs_modified = now;
    item.modifier_email = modifier;
    ++item.version;
    record(drive, item, now);
}

// Moves and renames alike; the caller has already ruled out a name clash and a move into the
// item's own subtree. Descendants need no change, as paths are worked out from the parent links.
// fs_modified stays, since the content is the same.
void relocate(Drive& drive, Item& item, const std::string& parent, const std::string& name, TimePoint now) {
    // The old entry has to go before the new one is added. When "a.txt" becomes "A.txt" in the
    // same folder both share one key, and erasing last would remove the entry just written.
    drive.children[item.parent].erase(lower(item.name));
    item.parent = parent;
    item.name = name;
    drive.children[parent][lower(name)] = item.id;
    item.modified = now;
    ++item.version;
    record(drive, item, now);
}

// Deletes depth first, so the log lists the contents of a folder before the folder itself. Items
// stay in Drive::items as tombstones with their parent id, which lets a later delta answer
// describe them. An unknown or already deleted id is ignored. The locked and on_hold flags are not
// consulted here.
void remove_tree(Drive& drive, const std::string& id, TimePoint now) {
    Item* item = drive.find(id);
    if (!item) return;
    if (auto it = drive.children.find(id); it != drive.children.end()) {
        // The child ids are copied first because each recursive call erases its own entry from the
        // very map being read.
        std::vector<std::string> kids;
        for (const auto& [n, cid] : it->second) kids.push_back(cid);
        for (const auto& cid : kids) remove_tree(drive, cid, now);
        drive.children.erase(id);
    }
    drive.children[item->parent].erase(lower(item->name));
    item->deleted = true;
    record(drive, *item, now);
}

// Climbs the parent links from id. An item counts as being under itself, which the move check in
// apply relies on. The step limit ends the climb even if the links were to form a loop.
bool is_under(Drive& drive, const std::string& ancestor, const std::string& id) {
    std::string cur = id;
    for (int guard = 0; guard < 10000 && !cur.empty(); ++guard) {
        if (cur == ancestor) return true;
        auto it = drive.items.find(cur);
        if (it == drive.items.end()) return false;
        cur = it->second.parent;
    }
    return false;
}

std::string path_of(Drive& drive, const Item& item) {
    std::string path;
    const Item* cur = &item;
    // Stops at the root, whose parent is empty, so its name "root" is not part of the path. The
    // climb has no step limit and depends on the parent links being free of loops.
    while (cur && !cur->parent.empty()) {
        path = "/" + cur->name + path;
        auto it = drive.items.find(cur->parent);
        cur = it == drive.items.end() ? nullptr : &it->second;
    }
    return path;
}

std::uint64_t used_bytes(const Drive& drive) {
    std::uint64_t total = 0;
    for (const auto& [id, item] : drive.items) {
        // Tombstones keep their blob, so they are skipped explicitly; deleting a file frees its
        // quota at once.
        if (!item.deleted && item.blob) total += item.blob->size();
    }
    return total;
}

namespace {

Json identity(const std::string& email, const std::string& name, const std::string& id) {
    Json user = {{"displayName", name}, {"id", id}};
    if (!email.empty()) user["email"] = email;
    return {{"user", user}};
}

// Adds up the whole subtree on each call; nothing is cached, so describing a folder high in the
// tree visits everything below it.
std::uint64_t folder_size(Drive& drive, const Item& item) {
    if (!item.folder) return item.blob ? item.blob->size() : 0;
    std::uint64_t total = 0;
    if (auto it = drive.children.find(item.id); it != drive.children.end()) {
        for (const auto& [n, cid] : it->second) {
            if (Item* c = drive.find(cid)) total += folder_size(drive, *c);
        }
    }
    return total;
}

}  // namespace

Json item_json(const Account&, Drive& drive, const Item& item, const std::string& base) {
    Json j = Json::object();
    // A tombstone gets a reduced form without times, size or hashes. The name is included on
    // personal drives only, so clients of other drives have to recognise the item by its id.
    if (item.deleted) {
        j["id"] = item.id;
        j["deleted"] = {{"state", "deleted"}};
        j["parentReference"] = {{"driveId", drive.id}, {"driveType", drive.type}, {"id", item.parent}};
        if (drive.type == "personal") j["name"] = item.name;
        if (item.folder) j["folder"] = {{"childCount", 0}};
        else j["file"] = Json::object();
        return j;
    }
    // Both tags are built from the one version counter, so a rename changes the cTag as well as
    // the eTag. Item X at version 3 has the eTag "{X},3", with the quotes as part of the value.
    std::string etag = "\"{" + item.id + "}," + std::to_string(item.version) + "\"";
    j["createdDateTime"] = od_time(item.created);
    j["cTag"] = "\"c:{" + item.id + "}," + std::to_string(item.version) + "\"";
    j["eTag"] = etag;
    j["id"] = item.id;
    j["lastModifiedDateTime"] = od_time(item.modified);
    j["name"] = item.parent.empty() ? "root" : item.name;
    j["size"] = folder_size(drive, item);
    std::string path = path_of(drive, item);
    j["webUrl"] = base + "/personal/" + drive.id + "/Documents" + path;
    j["createdBy"] = identity(drive.owner_email, drive.owner_name, drive.owner_id);
    j["lastModifiedBy"] = identity(item.modifier_email.empty() ? drive.owner_email : item.modifier_email,
                                   item.modifier_email.empty() ? drive.owner_name : item.modifier_email, drive.owner_id);
    Json parent = {{"driveId", drive.id}, {"driveType", drive.type}};
    if (!item.parent.empty()) {
        parent["id"] = item.parent;
        auto p = drive.items.find(item.parent);
        std::string parent_path = p == drive.items.end() ? "" : path_of(drive, p->second);
        // For /a/b/c.txt this gives "/drive/root:/a/b" and the parent name "b". An item directly
        // in the root gets "/drive/root:" and no parent name.
        parent["path"] = "/drive/root:" + parent_path;
        if (p != drive.items.end() && !p->second.parent.empty()) parent["name"] = p->second.name;
    }
    j["parentReference"] = parent;
    j["fileSystemInfo"] = {{"createdDateTime", od_time(item.fs_created)},
                           {"lastModifiedDateTime", od_time(item.fs_modified)}};
    if (item.folder) {
        std::size_t count = 0;
        // children holds live items only, so the size of the inner map is the count without any
        // filtering.
        if (auto it = drive.children.find(item.id); it != drive.children.end()) count = it->second.size();
        j["folder"] = {{"childCount", count}};
        if (item.parent.empty()) j["root"] = Json::object();
        if (!item.special.empty()) j["specialFolder"] = {{"name", item.special}};
    } else {
        Json hashes = {{"quickXorHash", item.blob->hash("qxor64")}};
        // The SHA-1 is offered on personal drives only and in upper case; other drives report just
        // the quickXorHash.
        if (drive.type == "personal") {
            std::string sha1 = item.blob->hash("sha1");
            for (auto& c : sha1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            hashes["sha1Hash"] = sha1;
        }
        j["file"] = {{"mimeType", item.mime_type.empty() ? "application/octet-stream" : item.mime_type},
                     {"hashes", hashes}};
    }
    if (!item.permissions.empty()) j["shared"] = {{"scope", "users"}};
    return j;
}

Json drive_json(const Account&, const Drive& drive) {
    std::uint64_t used = used_bytes(drive);
    std::uint64_t total = static_cast<std::uint64_t>(drive.quota_total);
    return {{"id", drive.id},
            {"driveType", drive.type},
            {"name", drive.name},
            {"owner", identity(drive.owner_email, drive.owner_name, drive.owner_id)},
            {"quota",
             {{"deleted", 0},
              {"remaining", total > used ? total - used : 0},
              {"state", used >= total ? "exceeded" : "normal"},
              {"total", total},
              {"used", used}}}};
}

Json permission_json(const OdPermission& p) {
    Json j = {{"id", p.id}, {"roles", p.roles}};
    if (!p.link_type.empty()) {
        j["link"] = {{"type", p.link_type}, {"scope", p.link_scope}, {"webUrl", p.link_url}};
        j["shareId"] = "s!" + p.id;
    } else {
        j["grantedTo"] = identity(p.email, p.email, "");
        j["invitation"] = {{"email", p.email}, {"signInRequired", true}};
    }
    return j;
}

Drive& OdProvider::add_drive(OdAccount& acc, const std::string& type, const std::string& owner_email,
                             const std::string& owner_name, TimePoint now) {
    Drive d;
    d.type = type;
    d.id = type == "personal" ? random_token(16, "0123456789abcdef") : "b!" + random_id(64);
    d.owner_email = owner_email;
    d.owner_name = owner_name;
    d.owner_id = type == "personal" ? random_token(16, "0123456789abcdef") : guid();
    d.name = type == "documentLibrary" ? "Documents" : "OneDrive";
    if (type != "personal") d.quota_total = 1024LL * 1024 * 1024 * 1024;
    std::string id = d.id;
    Drive& drive = acc.drives[id] = std::move(d);
    Item& root = create_item(drive, "", "root", true, nullptr, now, owner_email);
    drive.root_id = root.id;
    drive.log.clear();  // the root exists from the start
    return drive;
}

void OdProvider::init_account(Account& account) {
    auto data = std::make_unique<OdAccount>();
    data->business = account.options.value("business", false) || is_business_email(account.email);
    TimePoint now = cloud_->state().now();
    Drive& drive = add_drive(*data, data->business ? "business" : "personal", account.email, account.name, now);
    account.id = data->business ? guid() : drive.id;  // a personal user id is the drive's 16 hex digits
    drive.owner_id = account.id;
    data->drive_id = drive.id;
    account.data = std::move(data);
}

Json OdProvider::endpoints(const std::string& base) const {
    return {{"auth_url", base + "/common/oauth2/v2.0/authorize"},
            {"token_url", base + "/common/oauth2/v2.0/token"},
            {"graph_url", base + "/v1.0"},
            {"client_id", CLIENT_ID}};
}

namespace {

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// The folder at `path`, created with its missing parents when `create`.
Item* walk(Drive& drive, const std::string& path, bool create, TimePoint now, const std::string& by) {
    Item* cur = drive.find(drive.root_id);
    for (const auto& part : split_path(path)) {
        Item* next = child(drive, cur->id, part);
        if (!next) {
            if (!create) return nullptr;
            next = &create_item(drive, cur->id, part, true, nullptr, now, by);
        }
        cur = next;
    }
    return cur;
}

BlobPtr content_of(State& state, const Json& op) {
    if (op.contains("content")) return state.blobs.put(op["content"].get<std::string>());
    if (op.contains("size")) return state.blobs.generated(op["size"].get<std::uint64_t>(), op.value("seed", 1ULL));
    return state.blobs.put("");
}

}  // namespace

Json OdProvider::apply(Account& account, const Json& op) {
    auto& acc = account.as<OdAccount>();
    State& state = cloud_->state();
    TimePoint now = state.now();
    if (op.contains("modified_time")) {
        auto t = parse_time(op["modified_time"].get<std::string>());
        if (!t) throw std::invalid_argument("modified_time is not an RFC 3339 time");
        now = *t;
    }
    std::string name = op.value("op", "");
    std::string by = op.value("by", "collaborator@example.com");
    Drive* drive = op.contains("drive") ? acc.drive(op["drive"].get<std::string>()) : &acc.main();
    if (!drive) throw std::out_of_range("no drive " + op["drive"].dump());
    auto target = [&]() -> Item& {
        Item* item = nullptr;
        if (op.contains("id")) item = drive->find(op["id"].get<std::string>());
        else if (op.contains("path")) item = walk(*drive, op["path"].get<std::string>(), false, now, by);
        if (!item) throw std::out_of_range("no such item");
        return *item;
    };
    auto parent_and_name = [&](const std::string& path) {
        auto slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
        std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!bad_name(leaf).empty()) throw std::invalid_argument("bad name \"" + leaf + "\"");
        return std::make_pair(walk(*drive, dir, true, now, by), leaf);
    };
    if (name == "mkdir") {
        Item* folder = walk(*drive, op.at("path").get<std::string>(), true, now, by);
        return item_json(account, *drive, *folder, cloud_->url());
    }
    if (name == "write") {
        auto [parent, leaf] = parent_and_name(op.at("path").get<std::string>());
        BlobPtr blob = content_of(state, op);
        Item* existing = child(*drive, parent->id, leaf);
        if (existing && existing->folder) throw std::invalid_argument("a folder has that path");
        Item& item = existing ? *existing : create_item(*drive, parent->id, leaf, false, blob, now, by);
        if (existing) set_content(*drive, item, blob, now, by);
        item.mime_type = op.value("mime_type", "application/octet-stream");
        return item_json(account, *drive, item, cloud_->url());
    }
    if (name == "rename" || name == "move") {
        Item& item = target();
        std::string new_name = name == "rename" ? op.at("name").get<std::string>() : item.name;
        Item* parent = name == "move" ? walk(*drive, op.at("to").get<std::string>(), true, now, by)
                                      : drive->find(item.parent);
        if (!bad_name(new_name).empty()) throw std::invalid_argument("bad name");
        if (Item* clash = child(*drive, parent->id, new_name); clash && clash != &item) {
            throw std::invalid_argument("an item of that name exists there");
        }
        if (is_under(*drive, item.id, parent->id)) throw std::invalid_argument("cannot move a folder into itself");
        relocate(*drive, item, parent->id, new_name, now);
        return item_json(account, *drive, item, cloud_->url());
    }
    if (name == "delete") {
        Item& item = target();
        if (item.parent.empty()) throw std::invalid_argument("the root cannot be deleted");
        remove_tree(*drive, item.id, now);
        return Json::object();
    }
    if (name == "lock" || name == "unlock" || name == "hold" || name == "release") {
        Item& item = target();
        if (name == "lock" || name == "unlock") item.locked = name == "lock";
        else item.on_hold = name == "hold";
        return Json::object();
    }
    if (name == "resync") {
        // Every delta token issued so far answers 410 resyncRequired.
        drive->resync_before = drive->log.size() + 1;
        return Json::object();
    }
    if (name == "set_quota") {
        drive->quota_total = op.at("limit").get<std::int64_t>();
        return Json::object();
    }
    if (name == "shared_with_me") {
        Drive& other = add_drive(acc, acc.business ? "business" : "personal", by, by.substr(0, by.find('@')), now);
        other.log.clear();
        std::string leaf = op.at("name").get<std::string>();
        bool folder = op.value("folder", false);
        Item& item = create_item(other, other.root_id, leaf, folder, folder ? nullptr : content_of(state, op), now, by);
        item.permissions.push_back(OdPermission{random_id(12), {op.value("role", "write")}, account.email, "", "", ""});
        acc.shared_with_me.emplace_back(other.id, item.id);
        return {{"drive", other.id}, {"id", item.id}};
    }
    if (name == "site") {
        Drive& library = add_drive(acc, "documentLibrary", by, "Site owner", now);
        Site site;
        site.name = op.at("name").get<std::string>();
        site.display_name = op.value("display_name", site.name);
        site.id = "contoso.sharepoint.com," + guid() + "," + guid();
        site.drive_id = library.id;
        library.site_id = site.id;
        acc.sites.push_back(site);
        return {{"site", site.id}, {"drive", library.id}};
    }
    throw std::invalid_argument("unknown OneDrive op \"" + name + "\"");
}

Json OdProvider::dump(const Account& account) {
    auto& acc = const_cast<OdAccount&>(account.as<OdAccount>());
    Json drives = Json::array();
    for (auto& [id, drive] : acc.drives) {
        Json items = Json::array();
        std::vector<const Item*> sorted;
        for (const auto& [iid, item] : drive.items) {
            if (!item.deleted && !item.parent.empty()) sorted.push_back(&item);
        }
        std::sort(sorted.begin(), sorted.end(), [](const Item* a, const Item* b) { return a->seq < b->seq; });
        for (const Item* item : sorted) {
            Json j = {{"id", item->id}, {"name", item->name}, {"path", path_of(drive, *item)},
                      {"folder", item->folder}, {"version", item->version},
                      {"lastModifiedDateTime", od_time(item->modified)},
                      {"fileSystemInfo", {{"createdDateTime", od_time(item->fs_created)},
                                          {"lastModifiedDateTime", od_time(item->fs_modified)}}},
                      {"locked", item->locked}, {"on_hold", item->on_hold}};
            if (item->blob) {
                j["size"] = item->blob->size();
                for (const char* algo : {"sha1", "sha256", "qxor", "qxor64"}) j[algo] = item->blob->hash(algo);
            }
            items.push_back(std::move(j));
        }
        drives.push_back({{"id", id}, {"driveType", drive.type}, {"root_id", drive.root_id}, {"items", items},
                          {"changes", drive.log.size()}, {"used", used_bytes(drive)}, {"quota", drive.quota_total}});
    }
    std::size_t sessions = 0;
    for (const auto& [sid, s] : uploads) sessions += s.account_id == account.id;
    return {{"account", {{"id", account.id}, {"email", account.email}, {"name", account.name},
                         {"business", acc.business}}},
            {"drive_id", acc.drive_id}, {"drives", drives}, {"uploads", sessions}};
}

}  // namespace orvane::fakecloud::od
