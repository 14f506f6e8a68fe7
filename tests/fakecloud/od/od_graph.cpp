// Microsoft Graph v1.0: the user, drives, drive items addressed by id or by path, children,
// delta, folder creation, updates, deletion, sharing, search, sites, OneNote and $batch.
#include <algorithm>
#include <set>

#include <httplib.h>

#include "fakecloud/od/od_provider.h"
#include "sync/cloud/crypto.h"

namespace orvane::fakecloud::od {

namespace {

// Page length when the request has no $top; an explicit value may go higher, up to the 1000 that
// top_param accepts.
constexpr std::size_t DEFAULT_PAGE = 200;
// The error text in the $batch handler spells this limit out as 20, so change both together.
constexpr std::size_t MAX_BATCH = 20;

// What a drive path names: the drive, an item (by id, as root, as the app folder, or by a path
// below one of those) and the action after it ("children", "content", "delta"...).
struct Target {
    // Set in every Target that resolve returns; item, parent and leaf are meaningful only when
    // drive_only is false.
    Drive* drive = nullptr;
    Item* item = nullptr;      // null when a path named nothing (see parent/leaf)
    Item* parent = nullptr;    // for a path: the folder the last name would be in, when it exists
    std::string leaf;          // for a path: the last name
    // True only when the text between the colons held at least one name. "root:/:/children" has
    // none, so it counts as addressing the root itself.
    bool path_based = false;
    std::string action;        // text after the item, without the leading "/"
    bool drive_only = false;   // the path named the drive itself
};

// Page size from $top. Values below 1, above 1000 or not numeric fall through to the 400 at the
// end, so nullopt means the reply has already been written and the caller must return at once.
std::optional<std::size_t> top_param(Call& call) {
    if (!call.has_param("$top")) return DEFAULT_PAGE;
    try {
        long long n = std::stoll(call.param("$top"));
        if (n >= 1 && n <= 1000) return static_cast<std::size_t>(n);
    } catch (const std::exception&) {
    }
    reply_error(call, 400, "invalidRequest", "Invalid page size specified");
    return std::nullopt;
}

// Body as a JSON object. An empty body counts as {}, so actions with only optional settings can be
// posted without one. Valid JSON that is no object, such as [1], is refused like a syntax error.
// As with top_param, nullopt means the 400 has been sent.
std::optional<Json> json_body(Call& call) {
    if (call.body().empty()) return Json::object();
    try {
        Json j = Json::parse(call.body());
        if (j.is_object()) return j;
    } catch (const Json::exception&) {
    }
    reply_error(call, 400, "BadRequest", "Unable to read JSON request payload. Please ensure Content-Type header is set "
                                        "and payload is of valid JSON format.");
    return std::nullopt;
}

// Finds or makes the folder Apps/fakecloud below the root. Both levels are looked up by name on
// each call and created when absent, so even a GET on special/approot can add items to the drive.
Item& app_folder(Drive& drive, TimePoint now) {
    Item* apps = child(drive, drive.root_id, "Apps");
    if (!apps) apps = &create_item(drive, drive.root_id, "Apps", true, nullptr, now, drive.owner_email);
    Item* mine = child(drive, apps->id, "fakecloud");
    if (!mine) mine = &create_item(drive, apps->id, "fakecloud", true, nullptr, now, drive.owner_email);
    // Set on each call, not just on creation, so a folder of that name that was already there gets
    // the mark too.
    mine->special = "approot";
    return *mine;
}

// Resolves "/v1.0/me/drive/..." or "/v1.0/drives/{id}/..."; answers 404 and returns nullopt
// when the drive or the addressed item does not exist (a missing last name of a path is left to
// the caller, which may create it).
std::optional<Target> resolve(Call& call, Account& account, TimePoint now) {
    auto& acc = account.as<OdAccount>();
    Target t;
    std::string rest;
    // httplib has already percent-decoded this path, so names cut from it can be compared with
    // stored names directly. raw_path below keeps the encoded form for links.
    const std::string& path = call.req.path;
    if (path.rfind("/v1.0/me/drive", 0) == 0) {
        t.drive = &acc.main();
        // 14 is the length of "/v1.0/me/drive"; rest keeps its leading slash, as in
        // "/root/children".
        rest = path.substr(14);
    } else {
        // For "/v1.0/drives/D1/items/X" the tail is "D1/items/X": the id is "D1" and rest becomes
        // "/items/X". Without a slash the whole tail is the id and rest stays empty.
        std::string tail = path.substr(13);  // after "/v1.0/drives/"
        auto slash = tail.find('/');
        t.drive = acc.drive(tail.substr(0, slash));
        rest = slash == std::string::npos ? "" : tail.substr(slash);
    }
    if (!t.drive) {
        reply_error(call, 404, "itemNotFound", "The resource could not be found.");
        return std::nullopt;
    }
    Drive& drive = *t.drive;
    if (rest.empty() || rest == "/") {
        t.drive_only = true;
        return t;
    }
    rest = rest.substr(1);
    // Index in rest of the first character after the item's address; the colon path and the action
    // are both read from here.
    std::size_t pos = 0;
    if (rest.rfind("root", 0) == 0) {
        t.item = drive.find(drive.root_id);
        pos = 4;
    } else if (rest.rfind("special/approot", 0) == 0) {
        // The one branch that may change the drive: the app folder is created here if need be, so
        // this item is not null.
        t.item = &app_folder(drive, now);
        pos = 15;
    } else if (rest.rfind("items/", 0) == 0) {
        // An id ends at a slash (an action follows) or a colon (a path follows). Take
        // "items/A1:/docs/a.txt:/content": end is 8, the id is "A1", and pos is left on the colon.
        auto end = rest.find_first_of("/:", 6);
        std::string id = rest.substr(6, end == std::string::npos ? std::string::npos : end - 6);
        t.item = drive.find(id);
        // "root" is accepted in place of an id, but a real item with that id would win.
        if (!t.item && id == "root") t.item = drive.find(drive.root_id);
        pos = end == std::string::npos ? rest.size() : end;
    } else {
        // Whatever is not an item address is kept whole as an action on the drive, and the handler
        // decides whether it knows it.
        t.drive_only = true;
        t.action = rest;
        return t;
    }
    // The starting item must exist even when a path follows. Only the names after the colon may be
    // missing without a 404 from here.
    if (!t.item) {
        reply_error(call, 404, "itemNotFound", "The resource could not be found.");
        return std::nullopt;
    }
    if (pos < rest.size() && rest[pos] == ':') {
        // In "items/A1:/docs/a.txt:/content" the second colon is at 20, so rel is "/docs/a.txt"
        // and pos moves to 21, the slash before "content". With no second colon the path runs to
        // the end and there is no action.
        auto close = rest.find(':', pos + 1);
        std::string rel = rest.substr(pos + 1, close == std::string::npos ? std::string::npos : close - pos - 1);
        pos = close == std::string::npos ? rest.size() : close + 1;
        std::vector<std::string> parts;
        std::size_t start = 0;
        // Empty pieces are dropped, so the leading slash, a trailing one or a doubled one makes no
        // difference: "/docs//a.txt" gives "docs" and "a.txt".
        while (start <= rel.size()) {
            auto end = rel.find('/', start);
            std::string part = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!part.empty()) parts.push_back(part);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (!parts.empty()) {
            t.path_based = true;
            Item* cur = t.item;
            // Walks down through every name but the last, and stops with null at the first one
            // that is missing.
            for (std::size_t i = 0; i + 1 < parts.size() && cur; ++i) cur = child(drive, cur->id, parts[i]);
            // This is how callers tell two misses apart. With parent set and item null, the folder
            // exists and the leaf could be created in it; with both null, there is no folder to
            // create it in.
            t.parent = cur && cur->folder ? cur : nullptr;
            t.leaf = parts.back();
            t.item = t.parent ? child(drive, t.parent->id, t.leaf) : nullptr;
        }
    }
    // The slash before an action is dropped. Text that follows the address without one is taken as
    // it stands.
    if (pos < rest.size() && rest[pos] == '/') t.action = rest.substr(pos + 1);
    else if (pos < rest.size()) t.action = rest.substr(pos);
    return t;
}

// The path as the client sent it, still percent-encoded and without its query, so that it can be
// put into a nextLink unchanged.
std::string raw_path(const Call& call) {
    auto q = call.req.target.find('?');
    return call.req.target.substr(0, q);
}

// Passes when the header is absent or "*". Otherwise the whole header must equal one of the two
// tags for the current version: for item A1 at version 3 these are "{A1},3" and "c:{A1},3", quotes
// included. A list of tags therefore matches nothing. On false the 412 has been sent and the
// caller must return.
bool check_if_match(Call& call, const Item& item) {
    std::string want = call.header("If-Match");
    if (want.empty() || want == "*") return true;
    std::string etag = "\"{" + item.id + "}," + std::to_string(item.version) + "\"";
    std::string ctag = "\"c:{" + item.id + "}," + std::to_string(item.version) + "\"";
    if (want == etag || want == ctag) return true;
    reply_error(call, 412, "resourceModified", "ETag does not match current item's value");
    return false;
}

// False means that the 423 has been written, so the caller must stop before it changes anything.
bool check_unlocked(Call& call, const Item& item) {
    if (!item.locked) return true;
    reply_error(call, 423, "resourceLocked", "The resource you are attempting to access is locked");
    return false;
}

// Steps from the item up to the root: 0 for the root, 1 for its direct children. A parent id that
// is not in the drive ends the walk, and the cap of 10000 ends it should parent links ever form a
// loop.
std::size_t depth(Drive& drive, const Item& item) {
    std::size_t d = 0;
    const Item* cur = &item;
    while (cur && !cur->parent.empty() && d < 10000) {
        auto it = drive.items.find(cur->parent);
        cur = it == drive.items.end() ? nullptr : &it->second;
        ++d;
    }
    return d;
}

// Appends id and then everything below it, each folder ahead of its contents, with siblings in the
// order of the children map. An id without an entry there adds only itself. The recursion goes as
// deep as the folders are nested.
void preorder(Drive& drive, const std::string& id, std::vector<std::string>& out) {
    out.push_back(id);
    auto it = drive.children.find(id);
    if (it == drive.children.end()) return;
    std::vector<std::string> kids;
    for (const auto& [n, cid] : it->second) kids.push_back(cid);
    for (const auto& cid : kids) preorder(drive, cid, out);
}

// Link that starts the next delta round. Its token is the base64url form of "pos:N", where N is an
// index into drive.log: entries from N on are new to the client. The drive is named by id, so the
// link does not depend on whether the request came through /me/drive.
std::string delta_link(Call& call, const Drive& drive, const std::string& scope, std::uint64_t pos) {
    return call.base + "/v1.0/drives/" + drive.id + "/items/" + scope + "/delta?token=" +
           base64url_nopad("pos:" + std::to_string(pos));
}

// Answers one page of a delta round. An empty token or a "pos:" token opens a round: the ids to
// report are worked out once and stored as a snapshot together with the log length. A "snap."
// token fetches a further page of that stored list. Changes made while a client pages cannot shift
// the pages, and they come up in the next round, because the final link points back to the stored
// log length.
void reply_delta(Call& call, Account& account, Drive& drive, Item& scope) {
    auto& acc = account.as<OdAccount>();
    auto top = top_param(call);
    if (!top) return;
    std::string token = call.param("token");
    std::string snap_id;
    std::size_t offset = 0;
    // The client wants no listing, just a starting point: it gets an empty page and a link to the
    // present end of the log.
    if (token == "latest") {
        reply_json(call.res, 200, Json{{"value", Json::array()},
                                       {"@odata.deltaLink", delta_link(call, drive, scope.id, drive.log.size())}});
        return;
    }
    // The form is "snap.<id>.<offset>". For "snap.ab12.200" the second dot is at 9, which gives
    // the id "ab12" and the offset 200. A token without the second dot starts at 0.
    if (token.rfind("snap.", 0) == 0) {
        auto dot = token.find('.', 5);
        snap_id = token.substr(5, dot == std::string::npos ? std::string::npos : dot - 5);
        try {
            offset = dot == std::string::npos ? 0 : std::stoull(token.substr(dot + 1));
        } catch (const std::exception&) {
            // Clearing the id makes the lookup below fail, so an unreadable offset gets the same
            // 400 as an unknown snapshot.
            snap_id.clear();
        }
        if (!acc.snapshots.count(snap_id)) {
            return reply_error(call, 400, "invalidRequest", "Invalid delta token.");
        }
    } else {
        std::uint64_t pos = 0;
        // No token means a first sync: the whole tree is listed and the log is not consulted.
        bool full = token.empty();
        if (!full) {
            try {
                std::string decoded = cloud::base64_decode(token);
                // Thrown so that text which decodes but lacks the prefix ends in the same handler
                // as a number that stoull rejects.
                if (decoded.rfind("pos:", 0) != 0) throw std::invalid_argument("bad token");
                pos = std::stoull(decoded.substr(4));
            } catch (const std::exception&) {
                return reply_error(call, 400, "invalidRequest", "Invalid delta token.");
            }
            // A position equal to the log length is valid and simply yields no changes. One beyond
            // it cannot have come from this log.
            if (pos > drive.log.size()) return reply_error(call, 400, "invalidRequest", "Invalid delta token.");
            // Positions older than resync_before are refused with 410 instead of being served from
            // the log. The client has to begin again without a token.
            if (pos < drive.resync_before) {
                return reply_error(call, 410, "resyncRequired",
                                   "Resync required. Replace any local items with the server's version (including "
                                   "deletes) if you're sure that the service was up to date with your local changes "
                                   "when you last sync'd. Upload any local changes that the server doesn't know "
                                   "about.");
            }
        }
        DeltaSnapshot snap;
        snap.drive_id = drive.id;
        // Taken while the caller holds the state lock, so the id list built below and this
        // position describe the same moment.
        snap.end_pos = drive.log.size();
        snap.scope_id = scope.id;
        if (full) {
            // Lists the scope item first and then the tree below it, so a client meets each folder
            // before its contents.
            preorder(drive, scope.id, snap.ids);
        } else {
            std::unordered_map<std::string, std::size_t> last;
            // Keeps the index of the latest change per item, so an item changed many times is
            // reported once. With the log A, B, A read from 0, the result is A at 2 and B at 1.
            for (std::size_t i = pos; i < drive.log.size(); ++i) last[drive.log[i]] = i;
            std::vector<std::pair<std::string, std::size_t>> changed(last.begin(), last.end());
            // The log covers the whole drive, so changes outside the requested folder are dropped
            // here.
            std::erase_if(changed, [&](const auto& c) { return !is_under(drive, scope.id, c.first); });
            // Deletions first; then parents before children, each level in the order of change.
            auto key = [&](const std::pair<std::string, std::size_t>& c) {
                // Relies on deleted items staying in drive.items with their flag set; at() throws
                // for an id that is gone.
                const Item& item = drive.items.at(c.first);
                // Compared from left to right. A deletion logged at 7 gives (0,0,7), a folder at
                // depth 1 logged at 9 gives (1,1,9) and a file at depth 2 logged at 3 gives
                // (1,2,3), so the folder precedes the file although it changed later. Log indexes
                // are unique, so no two keys tie and the order is fixed despite the unordered map.
                return std::make_tuple(item.deleted ? 0 : 1, item.deleted ? 0 : depth(drive, item), c.second);
            };
            std::sort(changed.begin(), changed.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
            for (const auto& c : changed) snap.ids.push_back(c.first);
        }
        snap_id = random_token(24, "abcdefghijklmnopqrstuvwxyz0123456789");
        acc.snapshots[snap_id] = std::move(snap);
    }
    // Both kinds of token meet here: the snapshot was either just stored or found by the check
    // above. Reading a page does not use it up, so the same nextLink can be fetched again.
    const DeltaSnapshot& snap = acc.snapshots.at(snap_id);
    Json value = Json::array();
    // With 450 ids and a page size of 200, the pages cover 0 to 199, 200 to 399 and 400 to 449. An
    // offset at the end of the list gives an empty last page.
    std::size_t end = std::min(snap.ids.size(), offset + *top);
    for (std::size_t i = offset; i < end; ++i) {
        // Only the ids are frozen. Each item is rendered as it is now, so a later page may show a
        // change newer than the round; that change is reported again next time.
        value.push_back(item_json(account, drive, drive.items.at(snap.ids[i]), call.base));
    }
    Json out = {{"value", value}};
    // A page carries one link or the other: nextLink while ids remain, deltaLink once the list is
    // finished.
    if (end < snap.ids.size()) {
        out["@odata.nextLink"] = call.base + "/v1.0/drives/" + drive.id + "/items/" + snap.scope_id +
                                 "/delta?token=snap." + snap_id + "." + std::to_string(end) + "&$top=" +
                                 std::to_string(*top);
    } else {
        // The position must be the one stored with the snapshot. Using the current log length
        // would skip whatever changed while the client was paging.
        out["@odata.deltaLink"] = delta_link(call, drive, snap.scope_id, snap.end_pos);
    }
    reply_json(call.res, 200, out);
}

// Pages through the children by key, not by offset: $skiptoken holds the last key sent and the
// next page starts just after it. Children added or removed between two requests therefore cause
// no repeats or gaps among the others.
void reply_children(Call& call, Account& account, Drive& drive, Item& folder) {
    auto top = top_param(call);
    if (!top) return;
    std::string after;
    if (call.has_param("$skiptoken")) after = call.param("$skiptoken");
    Json value = Json::array();
    std::string last;
    bool more = false;
    if (auto it = drive.children.find(folder.id); it != drive.children.end()) {
        // upper_bound finds the first key greater than the token, so this works even if the child
        // it names has since been removed.
        auto c = after.empty() ? it->second.begin() : it->second.upper_bound(after);
        for (; c != it->second.end(); ++c) {
            // Tested before adding, so more is set only if a further child really exists. Exactly
            // 200 children with a page size of 200 give one page and no nextLink.
            if (value.size() == *top) {
                more = true;
                break;
            }
            value.push_back(item_json(account, drive, drive.items.at(c->second), call.base));
            last = c->first;
        }
    }
    Json out = {{"value", value}};
    if (more) {
        // The key is encoded because a name may hold characters such as "&" or a space that would
        // break the query.
        out["@odata.nextLink"] =
            call.base + raw_path(call) + "?$top=" + std::to_string(*top) + "&$skiptoken=" + url_encode(last);
    }
    reply_json(call.res, 200, out);
}

std::string next_permission_id() { return "aTow" + random_token(20, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"); }

}  // namespace

// Registers the Graph routes. Apart from $batch, each handler takes state.mutex first and keeps it
// until it returns, then authorizes, and stops if there is no account. The drive handlers pass the
// path to resolve next and branch on the Target it gives. Those raw pointers are usable only
// because the lock is still held. The lambdas capture state, cloud and this by reference or
// pointer, so these must outlive the routes.
void OdProvider::install_graph(FakeCloud& cloud) {
    State& state = cloud.state();
    // Shared by the GET, PUT, POST, PATCH and DELETE handlers below. Text after the drive must
    // begin with a slash, so "/v1.0/me/drives" does not match. resolve counts on these two
    // prefixes when it cuts the path at fixed lengths.
    const std::string DRIVE = "/v1\\.0/(?:me/drive|drives/[^/]+)(?:/.*)?";

    cloud.route("GET", "/v1\\.0/me", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        Json me = {{"displayName", account->name}, {"id", account->id}, {"userPrincipalName", account->email},
                   {"mail", account->email}};
        // Only business accounts report an address in mail; for the others the field is present
        // but null.
        if (!account->as<OdAccount>().business) me["mail"] = nullptr;
        reply_json(call.res, 200, me);
    });

    // Lists the main drive alone, even if the account can reach others through shares or sites.
    cloud.route("GET", "/v1\\.0/me/drives", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        reply_json(call.res, 200, Json{{"value", Json::array({drive_json(*account, account->as<OdAccount>().main())})}});
    });

    cloud.route("GET", "/v1\\.0/organization", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto& acc = account->as<OdAccount>();
        Json value = Json::array();
        // A personal account gets an empty list, not an error, which lets a client tell the two
        // kinds apart.
        if (acc.business) {
            // Builds a GUID-shaped id from the first 8 characters of the owner id: "1234abcd..."
            // becomes "1234abcd-0000-0000-0000-000000000000". It stays the same between calls as
            // long as the owner id does.
            value.push_back({{"id", acc.main().owner_id.substr(0, 8) + "-0000-0000-0000-000000000000"},
                             {"displayName", acc.organization_name}});
        }
        reply_json(call.res, 200, Json{{"value", value}});
    });

    // This path also fits the DRIVE pattern, whose GET handler would answer it with 400 as an
    // unknown drive action, so it needs a route of its own.
    cloud.route("GET", "/v1\\.0/me/drive/sharedWithMe", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto& acc = account->as<OdAccount>();
        Json value = Json::array();
        for (const auto& [drive_id, item_id] : acc.shared_with_me) {
            Drive* d = acc.drive(drive_id);
            Item* item = d ? d->find(item_id) : nullptr;
            // A share whose drive or item can no longer be found is left out, and the rest of the
            // list is still answered.
            if (!item) continue;
            Json remote = item_json(*account, *d, *item, call.base);
            remote["shared"] = {{"owner", {{"user", {{"displayName", d->owner_name}, {"email", d->owner_email}}}}}};
            Json outer = {{"id", item->id}, {"name", item->name}, {"remoteItem", remote}};
            if (item->folder) outer["folder"] = remote["folder"];
            else outer["file"] = remote["file"];
            value.push_back(outer);
        }
        reply_json(call.res, 200, Json{{"value", value}});
    });

    cloud.route("GET", "/v1\\.0/sites", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        std::string search = lower(call.param("search"));
        Json value = Json::array();
        for (const auto& s : account->as<OdAccount>().sites) {
            // An empty search lists every site. Otherwise the text may occur anywhere in the
            // display name, in any letter case; the short name is not searched.
            if (!search.empty() && lower(s.display_name).find(search) == std::string::npos) continue;
            value.push_back({{"id", s.id}, {"name", s.name}, {"displayName", s.display_name},
                             {"webUrl", call.base + "/sites/" + s.name}});
        }
        reply_json(call.res, 200, Json{{"value", value}});
    });

    cloud.route("GET", "/v1\\.0/sites/([^/]+)/drives", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto& acc = account->as<OdAccount>();
        for (const auto& s : acc.sites) {
            if (s.id != call.match(1)) continue;
            // A site's drive_id must name a drive of this account, since the pointer is used as it
            // comes.
            reply_json(call.res, 200, Json{{"value", Json::array({drive_json(*account, *acc.drive(s.drive_id))})}});
            return;
        }
        reply_error(call, 404, "itemNotFound", "Requested site could not be found");
    });

    // A notebook is kept as a plain folder inside "Notebooks" below the root of the main drive,
    // and that folder is made on first use. Notebooks can therefore also be reached as drive
    // items.
    cloud.route("POST", "/v1\\.0/me/onenote/notebooks", [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto body = json_body(call);
        if (!body) return;
        std::string name = body->value("displayName", "");
        if (!bad_name(name).empty()) return reply_error(call, 400, "20117", "The notebook name is not valid.");
        Drive& drive = account->as<OdAccount>().main();
        TimePoint now = state.now();
        Item* docs = child(drive, drive.root_id, "Notebooks");
        if (!docs) docs = &create_item(drive, drive.root_id, "Notebooks", true, nullptr, now, account->email);
        // A name already taken is refused with 409; there is no renaming or replacing here.
        if (child(drive, docs->id, name)) {
            return reply_error(call, 409, "20117", "An item with this name already exists in this location.");
        }
        Item& nb = create_item(drive, docs->id, name, true, nullptr, now, account->email);
        // The notebook id is the folder's item id with "0-" in front, so it cannot be used as a
        // drive item id unchanged.
        reply_json(call.res, 201,
                   Json{{"id", "0-" + nb.id}, {"displayName", name}, {"isDefault", false}, {"isShared", false},
                        {"createdDateTime", od_time(now)}, {"lastModifiedDateTime", od_time(now)},
                        {"links", {{"oneNoteWebUrl", {{"href", call.base + "/onenote/" + nb.id}}}}}});
    });

    // Runs each part as a real HTTP request to this same server. The handler must not hold
    // state.mutex: the inner handlers lock it while this one waits for them, and both would hang.
    // For the same reason the server needs a second thread free to serve the parts. Authorization
    // is left to the inner handlers.
    cloud.route("POST", "/v1\\.0/\\$batch", [&cloud](Call& call) {
        Json body;
        try {
            body = Json::parse(call.body());
        } catch (const Json::exception&) {
            return reply_error(call, 400, "BadRequest", "Invalid batch payload format.");
        }
        if (!body.is_object() || !body.contains("requests") || !body["requests"].is_array()) {
            return reply_error(call, 400, "BadRequest", "Invalid batch payload format.");
        }
        const Json& requests = body["requests"];
        if (requests.size() > MAX_BATCH) {
            return reply_error(call, 400, "BadRequest", "The number of requests in the batch is greater than 20.");
        }
        // The ids are checked across the whole list before the first part runs, so a batch refused
        // for a duplicate id has carried nothing out.
        std::set<std::string> ids;
        for (const auto& r : requests) {
            if (!r.is_object() || !r.contains("id") || !r["id"].is_string() || !r.contains("method") ||
                !r.contains("url") || !r["url"].is_string()) {
                return reply_error(call, 400, "BadRequest", "Invalid batch payload format.");
            }
            if (!ids.insert(r["id"].get<std::string>()).second) {
                return reply_error(call, 400, "BadRequest", "Request Id must be unique within a batch.");
            }
        }
        httplib::Client loop(cloud.url());
        loop.set_read_timeout(60);
        Json responses = Json::array();
        // Parts run one after the other in the order given, so a later part sees what an earlier
        // one changed.
        for (const auto& r : requests) {
            std::string url = r["url"].get<std::string>();
            // Part URLs are relative to the version root, with or without a leading slash:
            // "me/drive" and "/me/drive" both become "/v1.0/me/drive".
            if (url.empty() || url[0] != '/') url = "/" + url;
            httplib::Headers headers;
            // The caller's credentials are passed on to each part, so parts need not repeat them.
            if (!call.header("Authorization").empty()) headers.emplace("Authorization", call.header("Authorization"));
            std::string content_type = "application/json";
            if (r.contains("headers") && r["headers"].is_object()) {
                for (const auto& [k, v] : r["headers"].items()) {
                    if (!v.is_string()) continue;
                    // Kept out of headers because the client calls below take the content type as
                    // an argument of their own.
                    if (lower(k) == "content-type") content_type = v.get<std::string>();
                    else headers.emplace(k, v.get<std::string>());
                }
            }
            std::string payload;
            // A string is sent as its bare text, since dump() would wrap it in quotes. Any other
            // value is sent as JSON.
            if (r.contains("body")) payload = r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump();
            std::string method = r["method"].get<std::string>();
            std::string target = "/v1.0" + url;
            // Method names are compared exactly, so "get" is not accepted. An unlisted method
            // yields a Result without a response, which takes the same path below as a failed
            // connection.
            httplib::Result res = method == "GET"      ? loop.Get(target, headers)
                                  : method == "DELETE" ? loop.Delete(target, headers)
                                  : method == "POST"   ? loop.Post(target, headers, payload, content_type)
                                  : method == "PATCH"  ? loop.Patch(target, headers, payload, content_type)
                                  : method == "PUT"    ? loop.Put(target, headers, payload, content_type)
                                                       : httplib::Result(nullptr, httplib::Error::Unknown);
            Json answer = {{"id", r["id"]}};
            if (!res) {
                answer["status"] = 400;
                answer["body"] = error_body("BadRequest", "Unsupported method or unreachable address.");
            } else {
                // httplib follows no redirects unless told to, so a part that asks for content
                // reports the 302 and its Location, not the file's bytes.
                answer["status"] = res->status;
                Json h = Json::object();
                for (const auto& [k, v] : res->headers) {
                    // Just these four headers are passed back, matched in exactly this spelling.
                    if (k == "Content-Type" || k == "Location" || k == "Retry-After" || k == "ETag") h[k] = v;
                }
                answer["headers"] = h;
                if (!res->body.empty()) {
                    try {
                        // A body that is not JSON goes into the answer as a plain string.
                        answer["body"] = Json::parse(res->body);
                    } catch (const Json::exception&) {
                        answer["body"] = res->body;
                    }
                }
            }
            responses.push_back(answer);
        }
        // Graph answers a batch in whatever order its parts finish: never assume request order.
        std::reverse(responses.begin(), responses.end());
        reply_json(call.res, 200, Json{{"responses", responses}});
    });

    cloud.route("GET", DRIVE, [this, &state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto t = resolve(call, *account, state.now());
        if (!t) return;
        Drive& drive = *t->drive;
        // A bare drive path answers with the drive's own description.
        if (t->drive_only && t->action.empty()) return reply_json(call.res, 200, drive_json(*account, drive));
        if (t->drive_only && t->action.rfind("root/search(q=", 0) == 0) {
            // root/search(q='text'): names that hold the text, any letter case.
            std::string q = t->action.substr(14);
            if (q.size() >= 3 && q.front() == '\'') q = q.substr(1, q.rfind('\'') - 1);
            std::string needle;
            for (std::size_t i = 0; i < q.size(); ++i) {
                needle.push_back(q[i]);
                if (q[i] == '\'' && i + 1 < q.size() && q[i + 1] == '\'') ++i;
            }
            needle = lower(needle);
            auto top = top_param(call);
            if (!top) return;
            Json value = Json::array();
            std::vector<std::string> ids;
            preorder(drive, drive.root_id, ids);
            for (const auto& id : ids) {
                const Item& item = drive.items.at(id);
                if (item.parent.empty() || lower(item.name).find(needle) == std::string::npos) continue;
                if (value.size() == *top) break;
                value.push_back(item_json(*account, drive, item, call.base));
            }
            return reply_json(call.res, 200, Json{{"value", value}});
        }
        if (t->drive_only) return reply_error(call, 400, "invalidRequest", "Invalid request");
        // Null here means that the last name, or a folder on the way to it, does not exist.
        if (!t->item) return reply_error(call, 404, "itemNotFound", "The resource could not be found.");
        Item& item = *t->item;
        if (t->action.empty()) return reply_json(call.res, 200, item_json(*account, drive, item, call.base));
        if (t->action == "children") {
            // Asking a file for its children gives an empty list, not an error.
            if (!item.folder) return reply_json(call.res, 200, Json{{"value", Json::array()}});
            return reply_children(call, *account, drive, item);
        }
        if (t->action == "delta") return reply_delta(call, *account, drive, item);
        if (t->action == "content") {
            if (item.folder) return reply_error(call, 404, "itemNotFound", "The resource could not be found.");
            // The bytes are not sent from here. A random token is tied to the blob and type the
            // item has now, valid for one hour, and the client is redirected to a URL that holds
            // the token.
            std::string token = random_id(48);
            downloads[token] = DownloadLink{item.blob, item.mime_type, state.now() + std::chrono::hours(1)};
            call.res.status = 302;
            call.res.set_header("Location", call.base + "/od-download/" + token);
            return;
        }
        if (t->action == "permissions") {
            // The owner's entry is made up for the reply and is not stored in item.permissions.
            // Changing or deleting "permissions/owner" therefore answers 404.
            Json value = Json::array();
            value.push_back({{"id", "owner"}, {"roles", {"owner"}},
                             {"grantedTo", {{"user", {{"displayName", drive.owner_name}, {"email", drive.owner_email}}}}}});
            for (const auto& p : item.permissions) value.push_back(permission_json(p));
            return reply_json(call.res, 200, Json{{"value", value}});
        }
        reply_error(call, 400, "invalidRequest", "Invalid request");
    });

    cloud.route("PUT", DRIVE, [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        TimePoint now = state.now();
        auto t = resolve(call, *account, now);
        if (!t) return;
        if (t->action != "content") return reply_error(call, 400, "invalidRequest", "Invalid request");
        // 250 MiB, or 262,144,000 bytes; a body of exactly that size still passes.
        if (call.body().size() > 250ULL * 1024 * 1024) {
            return reply_error(call, 413, "requestTooLarge", "The request is too large; use an upload session.");
        }
        BlobPtr blob = state.blobs.put(call.body());
        if (t->item) {
            if (t->item->folder) return reply_error(call, 400, "invalidRequest", "A folder has no content.");
            if (!check_if_match(call, *t->item)) return;
            std::string conflict = call.param("@microsoft.graph.conflictBehavior", "replace");
            // An existing file addressed by path, with "fail" or "rename" asked for, is not simply
            // overwritten. The empty item id hands over just the folder and the name, along with
            // the requested behaviour.
            if (t->path_based && conflict != "replace") {
                return commit_content(call, *account, *t->drive, t->item->parent, "", t->item->name, conflict, blob,
                                      Json(), now);
            }
            // With the item's own id the content goes to that item. An address by id lands here
            // whatever conflict behaviour was asked for, since it names one existing file and
            // there is no name to clash.
            return commit_content(call, *account, *t->drive, t->item->parent, t->item->id, t->item->name, "replace",
                                  blob, Json(), now);
        }
        // A new file needs a path whose folder already exists. "root:/new/a.txt:/content" gets 404
        // if there is no folder "new", because missing folders are not created on the way.
        if (!t->path_based || !t->parent) return reply_error(call, 404, "itemNotFound", "The resource could not be found.");
        if (auto why = bad_name(t->leaf); !why.empty()) return reply_error(call, 400, "invalidRequest", why);
        commit_content(call, *account, *t->drive, t->parent->id, "", t->leaf,
                       call.param("@microsoft.graph.conflictBehavior", "replace"), blob, Json(), now);
    });

    cloud.route("POST", DRIVE, [this, &state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        TimePoint now = state.now();
        auto t = resolve(call, *account, now);
        if (!t) return;
        Drive& drive = *t->drive;
        if (t->action == "createUploadSession") {
            auto body = json_body(call);
            if (!body) return;
            Json item_args = body->value("item", Json::object());
            if (!item_args.is_object()) return reply_error(call, 400, "invalidRequest", "Invalid item.");
            UploadSession s;
            if (t->path_based && t->parent) {
                // By path: the name is committed in its folder with the conflict behaviour.
                s.parent_id = t->parent->id;
                s.name = t->leaf;
            } else if (t->item && !t->item->folder) {
                // By id the target must be an existing file. Its id goes into the session together
                // with its present folder and name; the path branch leaves item_id unset.
                s.item_id = t->item->id;
                s.parent_id = t->item->parent;
                s.name = t->item->name;
            } else {
                return reply_error(call, 404, "itemNotFound", "The resource could not be found.");
            }
            if (auto why = bad_name(s.name); !why.empty()) return reply_error(call, 400, "invalidRequest", why);
            // Tested when the session is opened, so a client learns of the lock before it sends
            // any bytes. It covers both ways of addressing, as item is also set for a path that
            // exists.
            if (t->item && !t->item->folder && !check_unlocked(call, *t->item)) return;
            // Uploads replace by default, whereas creating a child below defaults to "fail".
            s.conflict = item_args.value("@microsoft.graph.conflictBehavior", "replace");
            if (s.conflict != "replace" && s.conflict != "fail" && s.conflict != "rename") {
                return reply_error(call, 400, "invalidRequest", "Invalid conflict behavior.");
            }
            if (item_args.contains("fileSystemInfo")) s.file_system_info = item_args["fileSystemInfo"];
            s.id = random_token(40, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
            s.account_id = account->id;
            s.drive_id = drive.id;
            s.expires = now + std::chrono::hours(48);
            // Built before s is moved into the map, because it reads the session's id and expiry.
            // The range "0-" tells the client that nothing has arrived yet and to send from byte
            // 0.
            Json out = {{"uploadUrl", call.base + "/up/" + s.id}, {"expirationDateTime", od_time(s.expires)},
                        {"nextExpectedRanges", Json::array({"0-"})}};
            uploads[s.id] = std::move(s);
            return reply_json(call.res, 200, out);
        }
        // The actions below work on an existing item. Only createUploadSession above accepts a
        // path whose last name is missing.
        if (!t->item) return reply_error(call, 404, "itemNotFound", "The resource could not be found.");
        Item& item = *t->item;
        auto body = json_body(call);
        if (!body) return;
        if (t->action == "children") {
            std::string name = body->value("name", "");
            if (auto why = bad_name(name); !why.empty()) return reply_error(call, 400, "invalidRequest", why);
            // Only the presence of a facet counts, not its content. If both are given, the item
            // becomes a folder.
            if (!body->contains("folder") && !body->contains("file")) {
                return reply_error(call, 400, "invalidRequest", "Must specify a facet to create an item.");
            }
            if (!item.folder) return reply_error(call, 400, "invalidRequest", "The parent is not a folder.");
            std::string conflict = body->value("@microsoft.graph.conflictBehavior", "fail");
            // What happens when the name is taken: "rename" picks a free name, "replace" gives
            // back an existing folder with its contents intact but removes an existing file to
            // make room for a new item, and anything else is answered with 409.
            if (Item* existing = child(drive, item.id, name)) {
                if (conflict == "rename") {
                    name = free_name(drive, item.id, name);
                } else if (conflict == "replace" && existing->folder) {
                    return reply_json(call.res, 201, item_json(*account, drive, *existing, call.base));
                } else if (conflict == "replace") {
                    remove_tree(drive, existing->id, now);
                } else {
                    return reply_error(call, 409, "nameAlreadyExists", "The specified item name already exists.");
                }
            }
            Item& made = create_item(drive, item.id, name, body->contains("folder"), nullptr, now, account->email);
            if (body->contains("fileSystemInfo")) {
                const Json& fs = (*body)["fileSystemInfo"];
                // A time that cannot be parsed is skipped and the new item keeps the one it has,
                // whereas PATCH answers 400 for it.
                if (auto m = parse_time(fs.value("lastModifiedDateTime", ""))) made.fs_modified = *m;
                if (auto c = parse_time(fs.value("createdDateTime", ""))) made.fs_created = *c;
            }
            return reply_json(call.res, 201, item_json(*account, drive, made, call.base));
        }
        if (t->action == "invite") {
            if (!body->contains("recipients") || !(*body)["recipients"].is_array() || (*body)["recipients"].empty()) {
                return reply_error(call, 400, "invalidRequest", "At least one recipient is required.");
            }
            std::vector<std::string> roles;
            // The roles are read in full before any permission is added, so a wrong role leaves
            // the item as it was.
            for (const auto& r : body->value("roles", Json::array())) {
                std::string role = r.is_string() ? r.get<std::string>() : "";
                if (role != "read" && role != "write") {
                    return reply_error(call, 400, "invalidRequest", "Invalid role: " + r.dump());
                }
                roles.push_back(role);
            }
            // Catches a missing roles list as well as an empty one.
            if (roles.empty()) return reply_error(call, 400, "invalidRequest", "Roles are required.");
            Json value = Json::array();
            for (const auto& r : (*body)["recipients"]) {
                std::string email = r.value("email", "");
                if (email.find('@') == std::string::npos) {
                    return reply_error(call, 400, "invalidRequest", "Invalid recipient e-mail address.");
                }
                OdPermission p{next_permission_id(), roles, email, "", "", ""};
                item.permissions.push_back(p);
                value.push_back(permission_json(p));
            }
            record(drive, item, now);
            return reply_json(call.res, 200, Json{{"value", value}});
        }
        if (t->action == "createLink") {
            std::string type = body->value("type", "");
            // The default scope follows the drive: anonymous on a personal drive, organization on
            // any other.
            std::string scope = body->value("scope", drive.type == "personal" ? "anonymous" : "organization");
            if (type != "view" && type != "edit" && type != "embed") {
                return reply_error(call, 400, "invalidRequest", "Invalid link type.");
            }
            if (scope != "anonymous" && scope != "organization" && scope != "users") {
                return reply_error(call, 400, "invalidRequest", "Invalid link scope.");
            }
            // An item has one link per type and scope. Asking again returns the existing link with
            // 200, and nothing is recorded because nothing changed; a new link answers 201.
            // Entries made by invite have an empty link type and so never match.
            for (const auto& p : item.permissions) {
                if (p.link_type == type && p.link_scope == scope) return reply_json(call.res, 200, permission_json(p));
            }
            // Only "edit" grants write; "view" and "embed" both grant read.
            OdPermission p{next_permission_id(), {type == "edit" ? "write" : "read"}, "", type, scope, ""};
            p.link_url = call.base + "/s/" + random_id(22);
            item.permissions.push_back(p);
            record(drive, item, now);
            return reply_json(call.res, 201, permission_json(p));
        }
        reply_error(call, 400, "invalidRequest", "Invalid request");
    });

    cloud.route("PATCH", DRIVE, [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        TimePoint now = state.now();
        auto t = resolve(call, *account, now);
        if (!t) return;
        Drive& drive = *t->drive;
        if (!t->item) return reply_error(call, 404, "itemNotFound", "The resource could not be found.");
        Item& item = *t->item;
        auto body = json_body(call);
        if (!body) return;
        // Handled ahead of the root test and the tag and lock checks, so permissions can be
        // changed on the root and on a locked item.
        if (t->action.rfind("permissions/", 0) == 0) {
            std::string id = t->action.substr(12);
            for (auto& p : item.permissions) {
                if (p.id != id) continue;
                if (body->contains("roles")) p.roles = (*body)["roles"].get<std::vector<std::string>>();
                record(drive, item, now);
                return reply_json(call.res, 200, permission_json(p));
            }
            return reply_error(call, 404, "itemNotFound", "The permission could not be found.");
        }
        if (!t->action.empty()) return reply_error(call, 400, "invalidRequest", "Invalid request");
        // Only the root has no parent, so an empty parent id identifies it.
        if (item.parent.empty()) return reply_error(call, 403, "accessDenied", "The root cannot be changed.");
        if (!check_if_match(call, item) || !check_unlocked(call, item)) return;
        // Name and parent start from the present values and are overwritten only by what the body
        // gives. A rename, a move and both at once thus share the clash check below.
        std::string name = item.name;
        std::string parent = item.parent;
        if (body->contains("name")) {
            name = (*body)["name"].is_string() ? (*body)["name"].get<std::string>() : "";
            if (auto why = bad_name(name); !why.empty()) return reply_error(call, 400, "invalidRequest", why);
        }
        if (body->contains("parentReference")) {
            const Json& ref = (*body)["parentReference"];
            std::string pid = ref.is_object() ? ref.value("id", "") : "";
            // A driveId is optional, but if present it must be this drive's.
            if (ref.is_object() && ref.contains("driveId") && ref["driveId"] != drive.id) {
                return reply_error(call, 400, "invalidRequest", "Moving items between drives is not supported.");
            }
            Item* p = pid.empty() ? nullptr : drive.find(pid);
            // The new parent is found by id only: a parentReference without an id, for instance
            // one with just a path, ends in this 404.
            if (!p || !p->folder) return reply_error(call, 404, "itemNotFound", "The parent could not be found.");
            // Moving a folder below itself would cut its whole tree off from the root and close
            // the parent links into a loop.
            if (is_under(drive, item.id, p->id)) {
                return reply_error(call, 400, "invalidRequest", "Cannot move a folder into itself or a child of it.");
            }
            parent = p->id;
        }
        bool moved = name != item.name || parent != item.parent;
        if (moved) {
            Item* clash = child(drive, parent, name);
            // The item may be found under its own new name, and that is no clash.
            if (clash && clash != &item) {
                std::string conflict = body->value("@microsoft.graph.conflictBehavior", "fail");
                if (conflict == "rename") name = free_name(drive, parent, name);
                else if (conflict == "replace") remove_tree(drive, clash->id, now);
                else return reply_error(call, 409, "nameAlreadyExists", "The specified item name already exists.");
            }
        }
        if (body->contains("fileSystemInfo")) {
            const Json& fs = (*body)["fileSystemInfo"];
            if (!fs.is_object()) return reply_error(call, 400, "invalidRequest", "Invalid fileSystemInfo.");
            for (const char* key : {"createdDateTime", "lastModifiedDateTime"}) {
                if (!fs.contains(key)) continue;
                auto when = fs[key].is_string() ? parse_time(fs[key].get<std::string>()) : std::nullopt;
                if (!when) return reply_error(call, 400, "invalidRequest", std::string("Invalid value for ") + key + ".");
                (std::string(key) == "createdDateTime" ? item.fs_created : item.fs_modified) = *when;
            }
        }
        if (moved) {
            relocate(drive, item, parent, name, now);
        } else {
            // No move took place, so the change is entered here; this also happens for an empty
            // body. Raising the version makes earlier tags stale: after going from 3 to 4, an
            // If-Match with version 3 gets 412.
            item.modified = now;
            ++item.version;
            record(drive, item, now);
        }
        reply_json(call.res, 200, item_json(*account, drive, item, call.base));
    });

    cloud.route("DELETE", DRIVE, [&state](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        TimePoint now = state.now();
        auto t = resolve(call, *account, now);
        if (!t) return;
        Drive& drive = *t->drive;
        if (!t->item) return reply_error(call, 404, "itemNotFound", "The resource could not be found.");
        Item& item = *t->item;
        // As in PATCH, this comes before the root, tag and lock checks. erase_if returns how many
        // entries it removed, and zero means that the id was unknown.
        if (t->action.rfind("permissions/", 0) == 0) {
            std::string id = t->action.substr(12);
            auto n = std::erase_if(item.permissions, [&](const OdPermission& p) { return p.id == id; });
            if (!n) return reply_error(call, 404, "itemNotFound", "The permission could not be found.");
            record(drive, item, now);
            call.res.status = 204;
            return;
        }
        if (!t->action.empty()) return reply_error(call, 400, "invalidRequest", "Invalid request");
        if (item.parent.empty()) return reply_error(call, 403, "accessDenied", "The root cannot be deleted.");
        if (!check_if_match(call, item) || !check_unlocked(call, item)) return;
        // The item and everything below it are examined before anything is removed, so one locked
        // file deep inside stops the deletion with the tree still whole.
        std::vector<std::string> inside;
        preorder(drive, item.id, inside);
        for (const auto& id : inside) {
            const Item& i = drive.items.at(id);
            if (i.locked) return reply_error(call, 423, "resourceLocked", "The resource you are attempting to access is locked");
            // A folder under a retention hold can only be emptied item by item.
            auto kids = drive.children.find(i.id);
            // Both tests are needed, since a folder may have no entry in the children map or an
            // empty one. A held folder without children passes.
            if (i.on_hold && kids != drive.children.end() && !kids->second.empty()) {
                return reply_error(call, 403, "accessDenied",
                                   "Request was cancelled by event received. If attempting to delete a non-empty "
                                   "folder, it's possible that it's on hold");
            }
        }
        remove_tree(drive, item.id, now);
        call.res.status = 204;
    });
}

}  // namespace orvane::fakecloud::od
