// The Drive changes feed: start page tokens and pages of changes, for My Drive (with items shared
// with the user and, when asked, shared drives) and for each shared drive on its own log.
#include <algorithm>

#include <httplib.h>

#include "fakecloud/gd/gd_common.h"
#include "fakecloud/gd/gd_ops.h"
#include "fakecloud/gd/gd_provider.h"

namespace orvane::fakecloud::gd {

// The handlers copy pick_log because the local lambda is gone by the time a request arrives, while
// state is held by reference and must outlive the routes.
void GdProvider::install_changes(FakeCloud& cloud) {
    State& state = cloud.state();
    const std::string API = "/drive/v3";

    // The log a request names (a shared drive's, or the user's), or nullptr after answering.
    auto pick_log = [](Call& call, GdAccount& acc) -> ChangeLog* {
        std::string drive_id = call.param("driveId", call.param("teamDriveId"));
        // The returned pointer leads into the account's data, so the caller must hold the state
        // lock for as long as it uses it.
        if (drive_id.empty()) return &acc.log;
        if (call.param("supportsAllDrives", call.param("supportsTeamDrives", "false")) != "true") {
            reply_error(call, 403, "teamDriveParametersNotSupported",
                        "The driveId parameter requires supportsAllDrives to be true.", "supportsAllDrives");
            return nullptr;
        }
        auto it = acc.drives.find(drive_id);
        // Deleted drives stay in the map with a flag, and here they answer like ones that never
        // existed.
        if (it == acc.drives.end() || it->second.deleted) {
            reply_error(call, 404, "notFound", "Shared drive not found: " + drive_id, "driveId");
            return nullptr;
        }
        return &it->second.log;
    };

    cloud.route("GET", API + "/changes/startPageToken", [&state, pick_log](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        ChangeLog* log = pick_log(call, account->as<GdAccount>());
        if (!log) return;
        // next_pos() is one past the newest entry, so listing from this token shows nothing until
        // another change is logged.
        reply_resource(call, 200,
                       Json{{"kind", "drive#startPageToken"}, {"startPageToken", std::to_string(log->next_pos())}}, "*");
    });

    cloud.route("GET", API + "/changes", [&state, pick_log](Call& call) {
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto& acc = account->as<GdAccount>();
        if (!call.has_param("pageToken")) {
            return reply_error(call, 400, "required", "Required parameter: pageToken", "pageToken");
        }
        ChangeLog* log = pick_log(call, acc);
        if (!log) return;
        // Comparing addresses tells whether pick_log chose a shared drive's log or the user's own.
        bool drive_log = log != &acc.log;
        auto include_all = bool_param(call, "includeItemsFromAllDrives", false);
        // A missing value means bool_param has already sent the 400, so the handler just stops;
        // the next two checks work the same way.
        if (!include_all) return;
        auto include_removed = bool_param(call, "includeRemoved", true);
        if (!include_removed) return;
        auto restrict_mine = bool_param(call, "restrictToMyDrive", false);
        if (!restrict_mine) return;
        bool supports = call.param("supportsAllDrives", call.param("supportsTeamDrives", "false")) == "true";
        if (drive_log && !*include_all) {
            return reply_error(call, 403, "teamDriveParametersNotSupported",
                               "includeItemsFromAllDrives must be true when driveId is set.", "includeItemsFromAllDrives");
        }
        int page_size = 100;
        if (call.has_param("pageSize")) {
            try {
                page_size = std::stoi(call.param("pageSize"));
            } catch (const std::exception&) {
                // Text that is not a number becomes 0, which the range check below turns into the
                // same error as an out-of-range size.
                page_size = 0;
            }
            if (page_size < 1 || page_size > 1000) {
                return reply_error(call, 400, "invalid", "Invalid value for pageSize", "pageSize");
            }
        }
        std::uint64_t pos = 0;
        try {
            std::string token = call.param("pageToken");
            std::size_t used = 0;
            pos = std::stoull(token, &used);
            // The whole token must be digits that fit the log: "12x" fails because only 2 of its 3
            // characters are used. A token equal to next_pos() is valid and gives an empty page.
            if (used != token.size() || pos < 1 || pos > log->next_pos()) throw std::invalid_argument(token);
        } catch (const std::exception&) {
            return reply_error(call, 400, "invalid", "Invalid Value", "pageToken");
        }
        bool with_drives = *include_all && supports;
        // Items of the application data folder show only in its own space.
        std::string spaces = "," + call.param("spaces", "drive") + ",";
        // With spaces removed and a comma at both ends, "drive, appDataFolder" becomes
        // ",drive,appDataFolder," and each name can be matched whole.
        spaces.erase(std::remove(spaces.begin(), spaces.end(), ' '), spaces.end());
        const bool drive_space = spaces.find(",drive,") != std::string::npos;
        const bool app_space = spaces.find(",appDataFolder,") != std::string::npos;
        Json changes = Json::array();
        std::uint64_t next = log->next_pos();
        for (std::uint64_t p = pos; p < log->next_pos(); ++p) {
            // Positions start at 1 and the vector at 0, hence the shift; the token check above
            // guarantees p is at least 1.
            const auto& e = log->entries[p - 1];
            if (!log->is_latest(e)) continue;
            Json c = {{"kind", "drive#change"}, {"changeType", e.drive ? "drive" : "file"}, {"time", format_time(e.time)}};
            if (e.drive) {
                // Entries about drives themselves are reported only from the user's log, to
                // callers that declare support and do not restrict to My Drive.
                if (drive_log || !supports || *restrict_mine) continue;
                // at() throws for an unknown id, so a drive with a logged entry must be flagged as
                // deleted and not erased from the map.
                const auto& d = acc.drives.at(e.id);
                c["removed"] = d.deleted;
                c["driveId"] = d.id;
                if (!d.deleted) c["drive"] = drive_json(d);
            } else {
                if (!drive_log && !e.drive_id.empty() && (!with_drives || *restrict_mine)) continue;
                // A null file is how a removal is recognised: the log keeps just the id, and the
                // present state is looked up when the page is built.
                const File* f = acc.find(e.id);
                if (f && *restrict_mine && f->shared_with_me) continue;
                // A file that no longer exists cannot be placed in a space, so removals pass this
                // filter whatever spaces were asked for.
                if (f && !(in_app_data(acc, *f) ? app_space : drive_space)) continue;
                if (!f && !*include_removed) continue;
                c["removed"] = f == nullptr;
                c["fileId"] = e.id;
                if (f) c["file"] = file_json(*account, *f, call.base);
            }
            // The test comes after all the filters, so a next page is promised only when one more
            // visible change is waiting. With pageSize 2 and visible changes at 4, 6 and 9, the
            // page holds 4 and 6 and the token is 9, where the next call resumes.
            if (static_cast<int>(changes.size()) == page_size) {
                next = p;
                break;
            }
            changes.push_back(std::move(c));
        }
        Json out = {{"kind", "drive#changeList"}};
        // Exactly one of the two tokens is sent: one to continue this listing, or, once the log is
        // exhausted, one to start from next time.
        if (next < log->next_pos()) out["nextPageToken"] = std::to_string(next);
        else out["newStartPageToken"] = std::to_string(log->next_pos());
        out["changes"] = changes;
        reply_resource(call, 200, out,
                       std::string("kind,nextPageToken,newStartPageToken,changes(kind,changeType,time,removed,fileId,"
                                   "driveId,file(") + DEFAULT_FILE_FIELDS + "),drive(id,name,kind))");
    });
}

}  // namespace orvane::fakecloud::gd
