/*
 * Turns requests to the Drive fake into authenticated accounts, resolved files and trimmed JSON
 * replies, and sets up and dumps the accounts behind them. The request helpers write the error
 * reply themselves: a null pointer or an empty optional tells the caller that call.res is already
 * filled and that it should just return. install stores the cloud pointer that init_account uses
 * for the clock, so it has to run first.
 */
#include "fakecloud/gd/gd_provider.h"

#include <strings.h>

#include <httplib.h>

#include "fakecloud/gd/gd_common.h"
#include "fakecloud/gd/gd_ops.h"

namespace orvane::fakecloud::gd {

Json error_body(int status, const std::string& reason, const std::string& message, const std::string& location,
                const std::string& location_type, const std::string& domain) {
    Json e = {{"message", message}, {"domain", domain}, {"reason", reason}};
    if (!location.empty()) {
        e["location"] = location;
        e["locationType"] = location_type;
    }
    return {{"error", {{"code", status}, {"message", message}, {"errors", Json::array({e})}}}};
}

void reply_error(Call& call, int status, const std::string& reason, const std::string& message,
                 const std::string& location, const std::string& location_type, const std::string& domain) {
    reply_json(call.res, status, error_body(status, reason, message, location, location_type, domain));
}

void reply_not_found(Call& call, const std::string& id) {
    reply_error(call, 404, "notFound", "File not found: " + id + ".", "fileId");
}

// The Authorization header wins; the access_token parameter is read only when the header yields no
// token.
Account* authorize(Call& call, State& state) {
    std::string auth = call.header("Authorization");
    std::string token;
    // The scheme name is matched in any case. A header of just "Bearer " is 7 characters long,
    // fails the size test and leaves the token empty.
    if (auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0) token = auth.substr(7);
    if (token.empty() && call.has_param("access_token")) token = call.param("access_token");
    const AccessGrant* grant = token.empty() ? nullptr : state.oauth.check(token, state.now());
    Account* account = grant ? state.account(grant->account_id) : nullptr;
    // A good token for another provider's account ends in the same 401 as a missing or unknown
    // one.
    if (!account || account->provider != "gd") {
        call.res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
        Json body = error_body(401, "authError", "Invalid Credentials", "Authorization", "header");
        body["error"]["message"] =
            "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other "
            "valid authentication credential.";
        body["error"]["status"] = "UNAUTHENTICATED";
        reply_json(call.res, 401, body);
        return nullptr;
    }
    return account;
}

// An absent parameter gives the fallback. An empty result is not the same as false: it means the
// 400 has been sent, so test for a value before reading the flag.
std::optional<bool> bool_param(Call& call, const std::string& name, bool fallback) {
    if (!call.has_param(name)) return fallback;
    std::string v = call.param(name);
    if (v == "true") return true;
    if (v == "false") return false;
    reply_error(call, 400, "invalidParameter", "Invalid value '" + v + "'. Values must match the following regular "
                "expression: '(?i)(true|false)'", name);
    return std::nullopt;
}

File* visible_file(Call& call, Account& account, const std::string& id) {
    auto& acc = account.as<GdAccount>();
    if (id == "appDataFolder" && acc.appdata_id.empty()) {
        // Drive makes the application data folder the first time it is used.
        NewFile appdata;
        appdata.name = "appDataFolder";
        appdata.mime_type = FOLDER_MIME;
        appdata.owner_email = account.email;
        appdata.owner_name = account.name;
        File& a = create_file(acc, appdata, call.cloud.state().now());
        // Storing the id keeps this block from running again, so later requests find the same
        // folder instead of creating another.
        acc.appdata_id = a.id;
        for (auto& p : a.permissions) p.id = acc.permission_id;
    }
    File* f = acc.find(acc.resolve(id));
    if (f && !f->drive_id.empty()) {
        // supportsTeamDrives counts only when supportsAllDrives is absent. Unless the one that
        // counts is true, a shared drive item gets the same 404 as an unknown id.
        bool all = call.param("supportsAllDrives", call.param("supportsTeamDrives", "false")) == "true";
        if (!all) f = nullptr;
    }
    if (!f) reply_not_found(call, id);
    return f;
}

void reply_resource(Call& call, int status, const Json& full, const std::string& default_fields) {
    std::string fields = call.has_param("fields") ? call.param("fields") : default_fields;
    // apply_fields runs before reply_json, as its argument, so a bad selection throws while the
    // reply is still unwritten and the 400 can take its place.
    try {
        reply_json(call.res, status, apply_fields(full, fields));
    } catch (const std::invalid_argument& e) {
        reply_error(call, 400, "invalidParameter", std::string("Invalid field selection ") + fields, "fields");
    }
}

// Derived from the address alone, so the same spelling gives the same 20-digit id in every run.
std::string permission_id_for(const std::string& email) {
    std::string hex = sha256_hex(email);
    std::string out;
    // Each hex digit is reduced modulo 10: '7' stays 7, while 'c' is 12 and becomes 2. The hash
    // text has 64 characters, so taking 20 stays in range.
    for (std::size_t i = 0; i < 20; ++i) out.push_back(static_cast<char>('0' + (std::stoi(hex.substr(i, 1), nullptr, 16) % 10)));
    return out;
}

void GdProvider::install(FakeCloud& cloud) {
    cloud_ = &cloud;
    install_auth(cloud);
    install_uploads(cloud);
    install_changes(cloud);
    install_files(cloud);
    install_batch(cloud);
}

void GdProvider::init_account(Account& account) {
    auto data = std::make_unique<GdAccount>();
    // Google user ids are 21 digits.
    account.id = "1" + random_token(20, "0123456789");
    data->permission_id = permission_id_for(account.email);
    // The account must own the data before as<GdAccount>() is called; data itself is null after
    // the move.
    account.data = std::move(data);
    auto& acc = account.as<GdAccount>();
    NewFile root;
    root.name = "My Drive";
    root.mime_type = FOLDER_MIME;
    root.owner_email = account.email;
    root.owner_name = account.name;
    TimePoint now = cloud_->state().now();
    File& r = create_file(acc, root, now);
    acc.root_id = r.id;
    for (auto& p : r.permissions) p.id = acc.permission_id;

    // The root exists from the start; it is not a change the client should see.
    acc.log.entries.clear();
    acc.log.latest.clear();
}

// Every path starts with a slash, so base must not end with one.
Json GdProvider::endpoints(const std::string& base) const {
    return {{"auth_url", base + "/o/oauth2/v2/auth"},  {"token_url", base + "/token"},
            {"revoke_url", base + "/revoke"},          {"userinfo_url", base + "/oauth2/v1/userinfo"},
            {"api_url", base + "/drive/v3"},           {"upload_url", base + "/upload/drive/v3"},
            {"batch_url", base + "/batch/drive/v3"},   {"client_id", CLIENT_ID},
            {"client_secret", CLIENT_SECRET}};
}

Json GdProvider::dump(const Account& account) {
    const auto& acc = account.as<GdAccount>();
    Json files = Json::array();
    Json trash = Json::array();
    // Walks order rather than files to list items in its sequence. at throws when an id has no
    // file, so both containers must be changed together.
    for (const auto& [seq, id] : acc.order) {
        const File& f = acc.files.at(id);
        if (f.id == acc.root_id || f.id == acc.appdata_id) continue;
        Json j = {{"id", f.id}, {"name", f.name}, {"path", path_of(acc, f)}, {"mimeType", f.mime_type},
                  {"parents", f.parents}, {"trashed", f.trashed}, {"explicitlyTrashed", f.explicitly_trashed},
                  {"starred", f.starred}, {"version", f.version}, {"createdTime", format_time(f.created)},
                  {"modifiedTime", format_time(f.modified)}, {"owner", f.owner_email},
                  {"appProperties", f.app_properties}};
        if (!f.drive_id.empty()) j["driveId"] = f.drive_id;
        if (f.shared_with_me) j["sharedWithMe"] = true;
        if (f.blob) {
            j["size"] = f.blob->size();
            for (const char* algo : {"md5", "sha1", "sha256", "qxor", "dx"}) j[algo] = f.blob->hash(algo);
        }
        Json revs = Json::array();
        for (const auto& r : f.revisions) {
            Json rj = {{"id", r.id}, {"modifiedTime", format_time(r.modified)}, {"by", r.modifier_email}};
            if (r.blob) {
                rj["size"] = r.blob->size();
                rj["md5"] = r.blob->hash("md5");
            }
            revs.push_back(rj);
        }
        j["revisions"] = revs;
        Json perms = Json::array();
        for (const auto& p : f.permissions) perms.push_back(permission_json(p));
        j["permissions"] = perms;
        // A trashed item shows up in both lists. Its path must be read here, before the next line
        // moves j away.
        if (f.trashed) trash.push_back(j["path"]);
        files.push_back(std::move(j));
    }
    Json drives = Json::array();
    for (const auto& [id, d] : acc.drives) {
        if (!d.deleted) drives.push_back({{"id", d.id}, {"name", d.name}, {"changes", d.log.entries.size()}});
    }
    // changes counts the account's own log; each shared drive reports the size of its own log
    // above.
    return {{"account", {{"id", account.id}, {"email", account.email}, {"name", account.name}}},
            {"root_id", acc.root_id}, {"files", files}, {"trash", trash}, {"drives", drives},
            {"uploads", acc.uploads.size()}, {"changes", acc.log.entries.size()},
            {"usage", usage(acc)}, {"quota_limit", acc.quota_limit}};
}

}  // namespace orvane::fakecloud::gd
