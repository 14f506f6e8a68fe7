// OneDrive transfers: upload sessions (fragments PUT to the session address with Content-Range,
// never with an Authorization header; status GET; DELETE) and downloads (the item's /content
// answers 302 to a pre-authenticated address that serves byte ranges).
#include <httplib.h>

#include "fakecloud/od/od_provider.h"

namespace orvane::fakecloud::od {

namespace {

// "bytes a-b/total" (total may be "*"); false for anything else.
bool parse_content_range(const std::string& header, std::uint64_t& first, std::uint64_t& last, std::int64_t& total) {
    unsigned long long a = 0, b = 0, t = 0;
    int n = 0;
    if (std::sscanf(header.c_str(), "bytes %llu-%llu/%llu%n", &a, &b, &t, &n) == 3 &&
        static_cast<std::size_t>(n) == header.size()) {
        total = static_cast<std::int64_t>(t);
    } else if (std::sscanf(header.c_str(), "bytes %llu-%llu/*%n", &a, &b, &n) == 2 &&
               static_cast<std::size_t>(n) == header.size()) {
        total = -1;
    } else {
        return false;
    }
    first = a;
    last = b;
    // The bounds are inclusive, so "5-5" is one byte, and a reversed pair such as "9-5" is refused
    // here.
    return b >= a;
}

// Received data has no gaps, so one open range is enough: with 327680 bytes stored, the answer is
// "327680-".
Json session_status(const UploadSession& s) {
    return {{"expirationDateTime", od_time(s.expires)},
            {"nextExpectedRanges", Json::array({std::to_string(s.data.size()) + "-"})}};
}

}  // namespace

void commit_content(Call& call, Account& account, Drive& drive, const std::string& parent_id,
                    const std::string& item_id, const std::string& name, const std::string& conflict, BlobPtr blob,
                    const Json& file_system_info, TimePoint now) {
    std::uint64_t used = used_bytes(drive);
    Item* existing = item_id.empty() ? child(drive, parent_id, name) : drive.find(item_id);
    // When content is replaced, its old size stops counting: putting 12 bytes over a 10-byte file
    // in a drive with 100 used is checked as 102.
    std::uint64_t freed = existing && existing->blob ? existing->blob->size() : 0;
    // The quota is tested before the target is, so a full drive answers 507 even where a 404 or
    // 409 would follow.
    if (used - freed + blob->size() > static_cast<std::uint64_t>(drive.quota_total)) {
        return reply_error(call, 507, "quotaLimitReached", "Insufficient Space Available");
    }
    Item* target = nullptr;
    int status = 200;
    if (!item_id.empty()) {
        if (!existing) return reply_error(call, 404, "itemNotFound", "The resource could not be found.");
        target = existing;
    } else if (existing) {
        if (conflict == "fail") return reply_error(call, 409, "nameAlreadyExists", "The specified item name already exists.");
        // Renaming leaves the existing item alone and creates a new one, so the answer is 201 and
        // the lock check below doesn't apply.
        if (conflict == "rename") {
            target = &create_item(drive, parent_id, free_name(drive, parent_id, name), false, blob, now, account.email);
            // A conflict value other than "fail" or "rename" means replace, which is possible for
            // a file but not for a folder.
            status = 201;
        } else if (existing->folder) {
            return reply_error(call, 409, "nameAlreadyExists", "A folder with that name already exists.");
        } else {
            target = existing;
        }
    } else {
        if (!drive.find(parent_id)) return reply_error(call, 404, "itemNotFound", "The parent could not be found.");
        target = &create_item(drive, parent_id, name, false, blob, now, account.email);
        status = 201;
    }
    // Status 200 also marks an existing target. Created items already received the blob from
    // create_item and skip this step.
    if (status == 200) {
        if (target->locked) return reply_error(call, 423, "resourceLocked", "The resource you are attempting to access is locked");
        set_content(drive, *target, blob, now, account.email);
    }
    // Client times are applied after the content is written, so they are the values that remain. A
    // missing or unparsable time leaves its field alone.
    if (file_system_info.is_object()) {
        if (auto m = parse_time(file_system_info.value("lastModifiedDateTime", ""))) target->fs_modified = *m;
        if (auto c = parse_time(file_system_info.value("createdDateTime", ""))) target->fs_created = *c;
    }
    reply_json(call.res, status, item_json(account, drive, *target, call.base));
}

// The handlers keep `this` and a reference to the state, so both must outlive the routes.
// state.mutex guards the session and link maps in each handler.
void OdProvider::install_uploads(FakeCloud& cloud) {
    State& state = cloud.state();

    cloud.route("GET", "/up/([A-Za-z0-9]+)", [this, &state](Call& call) {
        std::lock_guard lock(state.mutex);
        auto it = uploads.find(call.match(1));
        // An expired session looks the same as an unknown one, and the moment of expiry itself
        // already counts as expired.
        if (it == uploads.end() || it->second.expires <= state.now()) {
            return reply_error(call, 404, "itemNotFound", "The upload session was not found.");
        }
        reply_json(call.res, 200, session_status(it->second));
    });

    cloud.route("DELETE", "/up/([A-Za-z0-9]+)", [this, &state](Call& call) {
        std::lock_guard lock(state.mutex);
        // erase returns the number of entries removed, so cancelling a session twice gives 204 and
        // then 404.
        if (!uploads.erase(call.match(1))) return reply_error(call, 404, "itemNotFound", "The upload session was not found.");
        call.res.status = 204;
    });

    // A fragment is handled in three steps: check the headers under the lock, read the body
    // without it, then lock again, recheck and append.
    cloud.route(
        "PUT", "/up/([A-Za-z0-9]+)",
        [this, &state](Call& call) {
            std::string id = call.match(1);
            std::uint64_t first = 0, last = 0;
            std::int64_t total = -1;
            {
                std::lock_guard lock(state.mutex);
                auto it = uploads.find(id);
                if (it == uploads.end() || it->second.expires <= state.now()) {
                    return reply_error(call, 404, "itemNotFound", "The upload session was not found.");
                }
                if (!call.header("Authorization").empty()) {
                    // The session address authorises itself; a bearer header makes the request invalid.
                    return reply_error(call, 401, "unauthenticated",
                                       "Upload session requests must not carry an Authorization header.");
                }
                // The "*" total parses as -1 and is refused here, because completion is decided by
                // comparing the stored size with the total.
                if (!parse_content_range(call.header("Content-Range"), first, last, total) || total < 0) {
                    return reply_error(call, 400, "invalidRequest", "Invalid Content-Range header value.");
                }
                UploadSession& s = it->second;
                std::uint64_t length = last - first + 1;
                // The last byte must lie below the total, as in "0-1/2". A negative s.total means
                // no fragment has been accepted yet; after that, the total can't change.
                if (static_cast<std::uint64_t>(total) <= last || (s.total >= 0 && total != s.total)) {
                    return reply_error(call, 400, "invalidRequest", "The Content-Range total does not match the file.");
                }
                // Both gaps and repeats are refused. The header reports the count of bytes
                // received, which is where the client should resume.
                if (first != s.data.size()) {
                    call.res.set_header("Content-Range", "bytes */" + std::to_string(s.data.size()));
                    return reply_error(call, 416, "invalidRange",
                                       "The uploaded fragment does not start at the next expected byte (" +
                                           std::to_string(s.data.size()) + ").");
                }
                if (length > MAX_FRAGMENT) {
                    return reply_error(call, 413, "requestTooLarge", "The fragment is larger than 60 MiB.");
                }
                // Only a fragment that reaches the total may have an odd length: 0-999 of 656360
                // is refused, 655360-656359 is accepted.
                if (last + 1 < static_cast<std::uint64_t>(total) && length % FRAGMENT_UNIT != 0) {
                    return reply_error(call, 400, "invalidRequest",
                                       "Fragments other than the last must be a multiple of 320 KiB.");
                }
            }
            std::string fragment;
            // The lock is released while the body arrives, so a slow sender doesn't hold up other
            // requests.
            bool complete = call.read_body(fragment);
            std::lock_guard lock(state.mutex);
            // The session may have been deleted or completed during the read, so the earlier
            // iterator can't be reused.
            auto it = uploads.find(id);
            if (it == uploads.end()) return reply_error(call, 404, "itemNotFound", "The upload session was not found.");
            UploadSession& s = it->second;
            if (!complete || fragment.size() != last - first + 1) {
                // A fragment cut short is dropped whole: the session still expects the same byte.
                return reply_error(call, 400, "invalidRequest", "The fragment length does not match Content-Range.");
            }
            // Two PUTs of the same fragment can both pass the first check; whichever locks second
            // finds the size has grown and stops here.
            if (first != s.data.size()) return reply_error(call, 416, "invalidRange", "Fragment overlaps received data.");
            s.total = total;
            s.data += fragment;
            if (s.data.size() < static_cast<std::uint64_t>(total)) {
                return reply_json(call.res, 202, session_status(s));
            }
            Account* account = state.account(s.account_id);
            auto& acc = account->as<OdAccount>();
            Drive* drive = acc.drive(s.drive_id);
            // `s` refers into the map, so its data and then its other fields are moved out before
            // erase destroys the entry. Erasing before the commit means that a refused commit,
            // such as a 409, ends the session too.
            BlobPtr blob = state.blobs.put(std::move(s.data));
            UploadSession done = std::move(s);
            uploads.erase(it);
            commit_content(call, *account, *drive, done.parent_id, done.item_id, done.name, done.conflict, blob,
                           done.file_system_info, state.now());
        },
        true);

    cloud.route("GET", "/od-download/([A-Za-z0-9_-]+)", [this, &state](Call& call) {
        // The link is copied under the lock, so the range work and the streaming run without it.
        DownloadLink link;
        {
            std::lock_guard lock(state.mutex);
            auto it = downloads.find(call.match(1));
            if (it == downloads.end() || it->second.expires <= state.now()) {
                return reply_error(call, 404, "itemNotFound", "The download link has expired.");
            }
            link = it->second;
        }
        std::uint64_t size = link.blob->size();
        ByteRange range;
        auto rr = parse_range(call.header("Range"), size, range);
        if (rr == RangeResult::UNSATISFIABLE) {
            call.res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return reply_error(call, 416, "invalidRange", "The requested range is not satisfiable.");
        }
        std::uint64_t first = 0, length = size;
        call.res.status = 200;
        // Other results than OK and UNSATISFIABLE serve the whole file with 200. Range ends are
        // inclusive: 4-9 has length 6.
        if (rr == RangeResult::OK) {
            first = range.first;
            length = range.last - range.first + 1;
            call.res.status = 206;
            call.res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.last) + "/" + std::to_string(size));
        }
        call.res.set_header("Accept-Ranges", "bytes");
        std::string type = link.mime_type.empty() ? "application/octet-stream" : link.mime_type;
        // With nothing to stream, an empty file gets a plain empty body instead of a content
        // provider.
        if (length == 0) return call.res.set_content("", type);
        BlobPtr blob = link.blob;
        // httplib calls this after the handler has returned, hence the captures by value. Its
        // offset counts from the start of the response, so `first` is added: for range 4-9, offset
        // 0 reads byte 4. Each call sends at most 1 MiB, and httplib calls again until the length
        // is reached.
        call.res.set_content_provider(static_cast<std::size_t>(length), type,
                                      [blob, first](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                                          std::string chunk = blob->read(first + offset, std::min<std::size_t>(want, 1 << 20));
                                          return sink.write(chunk.data(), chunk.size());
                                      });
    });
}

void OdProvider::install(FakeCloud& cloud) {
    // Set before the installers run, so the pointer is in place before a route exists.
    cloud_ = &cloud;
    install_auth(cloud);
    install_uploads(cloud);
    install_graph(cloud);
}

}  // namespace orvane::fakecloud::od
