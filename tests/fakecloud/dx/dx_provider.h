#pragma once
// Dropbox: OAuth2 (authorisation page and token endpoint) and API v2, RPC endpoints (JSON bodies)
// and content endpoints (arguments in the Dropbox-API-Arg header), at the paths the real hosts use.
// Each account has namespaces (its home, a team space, shared folders), each a tree with its own
// change log that cursors point into.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fakecloud/core/blobs.h"
#include "fakecloud/core/provider.h"
#include "fakecloud/core/server.h"

namespace orvane::fakecloud::dx {

inline constexpr const char* CLIENT_ID = "fk8cl0udk3y0001";
inline constexpr const char* CLIENT_SECRET = "fk8cl0uds3cr3t1";
inline constexpr int ACCESS_LIFETIME_S = 14400;

struct DxItem {
    std::uint64_t seq = 0;
    std::string id;  // "id:..."
    std::string name;
    std::string parent;  // empty for the namespace root
    bool folder = false;
    bool deleted = false;
    BlobPtr blob;
    std::string rev;
    TimePoint client_modified;
    TimePoint server_modified;
    std::string mounted_ns;  // a mounted shared folder: the namespace it shows
};

// One change: an item's current state (shown once, at its latest position, while it exists), or
// a path that no longer holds what it held.
struct DxEvent {
    bool deleted = false;
    std::string id;
    std::string path_lower;
    std::string path_display;
    std::string name;
};

struct Namespace {
    std::string id;  // digits
    std::string root_id;
    std::unordered_map<std::string, DxItem> items;
    std::unordered_map<std::string, std::map<std::string, std::string>> children;  // parent → lower name → id
    std::vector<DxEvent> log;
    std::uint64_t epoch = 1;  // bumped by the control API: older cursors answer reset
    std::uint64_t next_seq = 1;

    DxItem* find(const std::string& id) {
        auto it = items.find(id);
        return it == items.end() || it->second.deleted ? nullptr : &it->second;
    }
};

struct MountableFolder {
    std::string ns_id;
    std::string name;
    std::string owner;
    bool mounted = false;
    std::string mount_item;  // the folder in the home namespace while mounted
    TimePoint invited;
};

struct DxAccount : ProviderData {
    std::string home_ns;
    std::string root_ns;  // the team space for a team member, else the home namespace
    bool team = false;
    std::map<std::string, Namespace> namespaces;
    std::vector<MountableFolder> mountable;
    std::map<std::string, std::string> links;  // item id → shared link
    std::map<std::string, std::vector<std::string>> searches;  // search cursor → remaining ids (ns:id)
    std::map<std::string, std::vector<std::string>> listings;  // listing cursor → remaining ids
    std::int64_t quota = 2LL * 1024 * 1024 * 1024;
};

struct UploadSession {
    std::string account_id;
    std::string data;
    bool closed = false;
    TimePoint expires;
};

// {"error_summary": "<summary>/..", "error": <error>}
Json error_body(const std::string& summary, const Json& error);
void reply_error(Call& call, int status, const std::string& summary, const Json& error);
// A 409 endpoint error: the summary's tags nest as the error object ("path/not_found" gives
// {".tag": "path", "path": {".tag": "not_found"}}).
void reply_conflict(Call& call, const std::string& summary);
// The 429 body the API sends (with Retry-After), for fault rules.
Json rate_limit_body(int retry_after_s);

class DxProvider final : public Provider {
public:
    std::string key() const override { return "dx"; }
    void install(FakeCloud& cloud) override;
    void init_account(Account& account) override;
    Json apply(Account& account, const Json& op) override;
    Json dump(const Account& account) override;
    Json endpoints(const std::string& base) const override;
    std::string client_id() const override { return CLIENT_ID; }
    std::string client_secret() const override { return CLIENT_SECRET; }
    OAuthClient oauth_client() const override {
        OAuthClient c{key(), CLIENT_ID, CLIENT_SECRET};
        c.access_lifetime_s = ACCESS_LIFETIME_S;
        return c;
    }

    std::map<std::string, UploadSession> uploads;  // State lock held

private:
    void install_auth(FakeCloud& cloud);
    void install_rpc(FakeCloud& cloud);
    void content(Call& call, const std::string& route);
    void download(Call& call);
    FakeCloud* cloud_ = nullptr;
};

// Tree operations shared by the handlers and the control API.
Namespace& add_namespace(DxAccount& acc);
DxItem* child(Namespace& ns, const std::string& parent, const std::string& name);
DxItem& create_item(Namespace& ns, const std::string& parent, const std::string& name, bool folder, BlobPtr blob,
                    TimePoint now);
void set_content(Namespace& ns, DxItem& item, BlobPtr blob, TimePoint client_modified, TimePoint now);
void relocate(Namespace& ns, DxItem& item, const std::string& parent, const std::string& name);
void remove_tree(Namespace& ns, DxItem& item);
std::string path_display(Namespace& ns, const DxItem& item);
std::string lower(std::string s);
std::string free_name(Namespace& ns, const std::string& parent, const std::string& name);
std::string dx_time(TimePoint t);
// Metadata as the API returns it; `tagged` adds ".tag" (Metadata unions) — upload results have none.
Json metadata_json(Namespace& ns, const DxItem& item, bool tagged = true);
std::uint64_t used_bytes(const DxAccount& acc);

// Resolves "", "/a/b", "id:...", "id:.../a/b" in a namespace. Sets `parent`/`leaf` when only the
// last name is missing (`item` null). False for a malformed path or a missing folder on the way.
struct Lookup {
    DxItem* item = nullptr;
    DxItem* parent = nullptr;
    std::string leaf;
    bool malformed = false;
};
Lookup lookup(Namespace& ns, const std::string& path);

}  // namespace orvane::fakecloud::dx
