#pragma once
// OneDrive: the Microsoft identity platform's authorisation and token endpoints and Microsoft
// Graph v1.0 (drives, drive items, children, delta, upload sessions, downloads, $batch, sites,
// sharing, search) at the paths the real hosts use.

#include <map>
#include <mutex>
#include <string>

#include "fakecloud/core/provider.h"
#include "fakecloud/core/server.h"
#include "fakecloud/od/od_model.h"

namespace orvane::fakecloud::od {

// A public client: a GUID and no secret.
inline constexpr const char* CLIENT_ID = "5b1d7e0c-8f3a-4e6b-9c2d-1a0f4e7b3c9d";
inline constexpr std::uint64_t FRAGMENT_UNIT = 320 * 1024;
inline constexpr std::uint64_t MAX_FRAGMENT = 60 * 1024 * 1024;

// {"error": {"code", "message", "innerError": {...}}}
Json error_body(const std::string& code, const std::string& message);
void reply_error(Call& call, int status, const std::string& code, const std::string& message);

// The bearer token's OneDrive account (State lock held), or nullptr after answering 401.
Account* authorize(Call& call, State& state);

// Tree changes shared by the API handlers and the control API; every one lands in the drive's log.
Item& create_item(Drive& drive, const std::string& parent, const std::string& name, bool folder, BlobPtr blob,
                  TimePoint now, const std::string& modifier);
void set_content(Drive& drive, Item& item, BlobPtr blob, TimePoint now, const std::string& modifier);
void relocate(Drive& drive, Item& item, const std::string& parent, const std::string& name, TimePoint now);
void remove_tree(Drive& drive, const std::string& id, TimePoint now);
void record(Drive& drive, Item& item, TimePoint now);
// A new id in the drive's style ("DRIVE!101" on personal drives, "01..." on business ones).
std::string new_item_id(Drive& drive);
// A child of `parent` by name, any letter case; nullptr when none.
Item* child(Drive& drive, const std::string& parent, const std::string& name);
// "name 1", "name 2"... before the extension, the first that is free.
std::string free_name(Drive& drive, const std::string& parent, const std::string& name);
// Why OneDrive refuses this name, or "" when it is fine.
std::string bad_name(const std::string& name);
bool is_under(Drive& drive, const std::string& ancestor, const std::string& id);
std::string path_of(Drive& drive, const Item& item);  // "/a/b", "" for the root
std::uint64_t used_bytes(const Drive& drive);

// OneDrive's time text: whole seconds, or seven fractional digits when there is a fraction.
std::string od_time(TimePoint t);
Json item_json(const Account& account, Drive& drive, const Item& item, const std::string& base);
Json drive_json(const Account& account, const Drive& drive);
Json permission_json(const OdPermission& p);

// Puts finished content in place: replaces `item_id`'s content, or creates `name` in `parent_id`
// (conflict "fail", "replace" or "rename"). Answers the request: 201 created, 200 replaced, or the
// error (409, 423, 507...).
void commit_content(Call& call, Account& account, Drive& drive, const std::string& parent_id,
                    const std::string& item_id, const std::string& name, const std::string& conflict, BlobPtr blob,
                    const Json& file_system_info, TimePoint now);

struct DownloadLink {
    BlobPtr blob;
    std::string mime_type;
    TimePoint expires;
};

class OdProvider final : public Provider {
public:
    std::string key() const override { return "od"; }
    void install(FakeCloud& cloud) override;
    void init_account(Account& account) override;
    Json apply(Account& account, const Json& op) override;
    Json dump(const Account& account) override;
    Json endpoints(const std::string& base) const override;
    std::string client_id() const override { return CLIENT_ID; }
    OAuthClient oauth_client() const override {
        OAuthClient c{key(), CLIENT_ID, ""};
        c.rotate_refresh = true;
        return c;
    }

    // Upload sessions and download links authorise themselves by their address, so they are
    // kept here rather than in an account (State lock held).
    std::map<std::string, UploadSession> uploads;
    std::map<std::string, DownloadLink> downloads;

private:
    void install_auth(FakeCloud& cloud);
    void install_graph(FakeCloud& cloud);
    void install_uploads(FakeCloud& cloud);
    Drive& add_drive(OdAccount& acc, const std::string& type, const std::string& owner_email,
                     const std::string& owner_name, TimePoint now);
    FakeCloud* cloud_ = nullptr;
};

}  // namespace orvane::fakecloud::od
