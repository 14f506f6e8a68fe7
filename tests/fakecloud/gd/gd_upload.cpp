// Drive uploads: simple (media), multipart and resumable sessions (session address in Location,
// chunks with Content-Range, the "bytes */*" status query answered 308 with Range, expiry).
#include <httplib.h>

#include <algorithm>
#include <map>
#include <vector>

#include "fakecloud/gd/gd_common.h"
#include "fakecloud/gd/gd_ops.h"
#include "fakecloud/gd/gd_provider.h"

namespace orvane::fakecloud::gd {

namespace {

// Takes uploaded content, whole or in pieces, and turns it into a new or updated file in the
// account. One handler serves all four routes: a request with upload_id continues a stored
// session, and other requests are told apart by uploadType. Media and multipart bodies go straight
// to finish_upload. A resumable start checks the metadata and stores a session in the account, and
// later requests add bytes to it until the total is reached and finish_upload runs. The handler
// reads the body before it takes the state mutex, so a slow sender does not hold up other
// requests.
constexpr std::uint64_t CHUNK_UNIT = 256 * 1024;
// Counted from the start of the session. Chunks that arrive later do not extend it.
constexpr auto SESSION_LIFETIME = std::chrono::hours(24 * 7);

// Formats Drive converts into its own documents when they are uploaded as a document's new
// content (about.importFormats: the office and OpenDocument formats and plain text).
bool is_import_format(const std::string& native_type, const std::string& content_type) {
    static const std::map<std::string, std::vector<std::string>> IMPORTS = {
        {"application/vnd.google-apps.document",
         {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/msword",
          "application/vnd.oasis.opendocument.text", "application/rtf", "text/plain", "text/html"}},
        {"application/vnd.google-apps.spreadsheet",
         {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/vnd.ms-excel",
          "application/x-vnd.oasis.opendocument.spreadsheet", "application/vnd.oasis.opendocument.spreadsheet",
          "text/csv", "text/tab-separated-values"}},
        {"application/vnd.google-apps.presentation",
         {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
          "application/vnd.ms-powerpoint", "application/vnd.oasis.opendocument.presentation"}},
    };
    // A native type without an entry here accepts no uploaded content at all.
    auto it = IMPORTS.find(native_type);
    if (it == IMPORTS.end()) return false;
    return std::find(it->second.begin(), it->second.end(), content_type) != it->second.end();
}

// Reaching the limit exactly is allowed: with a limit of 4 and nothing used, 4 bytes pass and 5 do
// not. An update counts its new content in full, with no credit for the content it replaces.
bool over_quota(const GdAccount& acc, std::uint64_t adding) {
    return usage(acc) + adding > static_cast<std::uint64_t>(acc.quota_limit);
}

void reply_quota(Call& call) {
    reply_error(call, 403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
}

// multipart/related: the metadata part, then the media part.
bool split_multipart(const std::string& content_type, const std::string& body, std::string& meta, std::string& media,
                     std::string& media_type) {
    // The value may be quoted and followed by more parameters: boundary="abc"; type=x is cut at
    // the semicolon first and loses its quotes after that, leaving abc.
    auto b = content_type.find("boundary=");
    if (b == std::string::npos) return false;
    std::string boundary = content_type.substr(b + 9);
    if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    std::string delim = "--" + boundary;
    std::vector<std::pair<std::string, std::string>> parts;  // headers, body
    std::size_t pos = body.find(delim);
    while (pos != std::string::npos) {
        pos += delim.size();
        // A delimiter followed by two dashes closes the body, and whatever comes after it is
        // ignored.
        if (body.compare(pos, 2, "--") == 0) break;
        if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
        else if (pos < body.size() && body[pos] == '\n') pos += 1;
        // The line break before a delimiter belongs to the delimiter, not to the part, so it must
        // not end up in the media bytes. A bare LF is tried when no CRLF form is left in the body;
        // strip remembers the length of the break.
        auto next = body.find("\r\n" + delim, pos);
        std::size_t strip = 2;
        if (next == std::string::npos) {
            next = body.find("\n" + delim, pos);
            strip = 1;
        }
        // A part with no delimiter after it means the body was cut short, so the whole request is
        // refused instead of storing half a file.
        if (next == std::string::npos) return false;
        std::string part = body.substr(pos, next - pos);
        auto split = part.find("\r\n\r\n");
        std::size_t skip = 4;
        if (split == std::string::npos) {
            split = part.find("\n\n");
            skip = 2;
        }
        // A part with no blank line has no headers, and all of it counts as content.
        if (split == std::string::npos) parts.emplace_back("", part);
        else parts.emplace_back(part.substr(0, split), part.substr(split + skip));
        // Skipping the line break puts the search right on the delimiter just found, which then
        // opens the next part or closes the body.
        pos = body.find(delim, next + strip);
    }
    if (parts.size() != 2) return false;
    meta = parts[0].second;
    media = parts[1].second;
    media_type = "application/octet-stream";
    std::string headers = parts[1].first;
    // The lowered copy serves to find the header name in any case. It has the same length as the
    // original, so the offset is valid in both and the value is taken with its own case.
    std::string lower = headers;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto ct = lower.find("content-type:"); ct != std::string::npos) {
        auto end = headers.find_first_of("\r\n", ct);
        // 13 is the length of "content-type:". From "Content-Type: text/plain" this leaves "
        // text/plain", and the next line drops the leading space.
        media_type = headers.substr(ct + 13, end == std::string::npos ? std::string::npos : end - ct - 13);
        media_type.erase(0, media_type.find_first_not_of(' '));
    }
    return true;
}

// Creates or updates the item with finished content; answers the request.
void finish_upload(Call& call, Account& account, const std::string& file_id, const Json& meta,
                   const std::string& content_type, std::string data, const std::string& fields) {
    State& state = call.cloud.state();
    auto& acc = account.as<GdAccount>();
    // Checked before the blob is stored and before the item is touched, so a refused upload
    // changes nothing.
    if (over_quota(acc, data.size())) return reply_quota(call);
    BlobPtr blob = state.blobs.put(std::move(data));
    File* f = nullptr;
    if (file_id.empty()) {
        NewFile file_spec;
        // On false the request is left as new_file_from_metadata answered it; the same goes for
        // visible_file and update_from_metadata below.
        if (!new_file_from_metadata(call, account, meta, file_spec)) return;
        // The metadata's mimeType wins over the type of the content. If it names a Google type,
        // the next line goes back to the content's type: text/csv sent as a new spreadsheet is
        // stored as text/csv.
        file_spec.mime_type = meta.value("mimeType", content_type.empty() ? "application/octet-stream" : content_type);
        if (is_native(file_spec.mime_type)) file_spec.mime_type = content_type;  // no conversion on this fake
        file_spec.blob = blob;
        f = &create_file(acc, file_spec, state.now());
    } else {
        f = visible_file(call, account, file_id);
        if (!f) return;
        if (f->is_folder()) {
            return reply_error(call, 403, "fileNotUploadable", "Content cannot be uploaded to this kind of item.");
        }
        if (is_native(f->mime_type)) {
            // A Google document takes new content only in a format it imports; it stays a document.
            const std::string type = content_type.empty() ? meta.value("mimeType", std::string()) : content_type;
            // The type of the content decides, with the metadata's mimeType used when the request
            // gave none. For example text/plain is accepted for a document but not for a
            // presentation.
            if (!is_import_format(f->mime_type, type)) {
                return reply_error(call, 403, "fileNotUploadable", "Content cannot be uploaded to this kind of item.");
            }
            // Without dropping mimeType, the metadata update could turn the document into the
            // format it was imported from.
            Json kept = meta;
            kept.erase("mimeType");
            if (!update_from_metadata(call, account, *f, kept)) return;
            // A modifiedTime sent by the client is already in the item after the metadata update,
            // and must be passed on so that the new content does not stamp the current time over
            // it.
            TimePoint modified = kept.contains("modifiedTime") ? f->modified : state.now();
            set_content(acc, *f, blob, account.email, modified, state.now());
        } else {
            // Metadata goes first: if it is refused, the old content stays in place.
            if (!update_from_metadata(call, account, *f, meta)) return;
            if (!content_type.empty() && !meta.contains("mimeType")) f->mime_type = content_type;
            TimePoint modified = meta.contains("modifiedTime") ? f->modified : state.now();
            set_content(acc, *f, blob, account.email, modified, state.now());
        }
    }
    Json full = file_json(account, *f, call.base);
    std::string selected = fields.empty() ? DEFAULT_FILE_FIELDS : fields;
    try {
        reply_json(call.res, 200, apply_fields(full, selected));
    } catch (const std::invalid_argument&) {
        reply_error(call, 400, "invalidParameter", "Invalid field selection " + selected, "fields");
    }
}

struct ContentRange {
    enum class Kind { NONE, STATUS, CHUNK, BAD } kind = Kind::NONE;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::int64_t total = -1;  // -1: "*"
};

ContentRange parse_content_range(const std::string& header) {
    ContentRange r;
    if (header.empty()) return r;
    // The kind is BAD until the text has passed its checks, so each early return below is a
    // refusal unless it sets another kind first.
    r.kind = ContentRange::Kind::BAD;
    if (header.rfind("bytes ", 0) != 0) return r;
    std::string file_spec = header.substr(6);
    auto slash = file_spec.find('/');
    if (slash == std::string::npos) return r;
    std::string range = file_spec.substr(0, slash);
    std::string total = file_spec.substr(slash + 1);
    try {
        if (total != "*") {
            std::size_t used = 0;
            r.total = std::stoll(total, &used);
            // std::stoll stops at the first character that is not a digit, so "100x" would pass as
            // 100. Comparing the count of characters used with the length catches that.
            if (used != total.size() || r.total < 0) return r;
        }
        if (range == "*") {
            r.kind = ContentRange::Kind::STATUS;
            return r;
        }
        auto dash = range.find('-');
        if (dash == std::string::npos) return r;
        std::size_t u1 = 0, u2 = 0;
        r.first = std::stoull(range.substr(0, dash), &u1);
        r.last = std::stoull(range.substr(dash + 1), &u2);
        // Refusing last below first keeps the length last - first + 1 from wrapping around in
        // unsigned arithmetic.
        if (u1 != dash || u2 != range.size() - dash - 1 || r.last < r.first) return r;
        // Positions count from zero, so with a total of 100 the highest valid last is 99.
        if (r.total >= 0 && r.last >= static_cast<std::uint64_t>(r.total)) return r;
    } catch (const std::exception&) {
        // Empty or overflowing numbers throw, and end as BAD.
        return r;
    }
    r.kind = ContentRange::Kind::CHUNK;
    return r;
}

void reply_incomplete(Call& call, const UploadSession& s) {
    call.res.status = 308;
    // The end is inclusive, so 524288 stored bytes give "bytes=0-524287". With nothing stored
    // there is no range to name, and size() - 1 would wrap, so the header is left out.
    if (!s.data.empty()) call.res.set_header("Range", "bytes=0-" + std::to_string(s.data.size() - 1));
    call.res.set_header("X-GUploader-UploadID", s.id);
    call.res.set_content("", "text/plain");
}

}  // namespace

// The routes share one lambda and hold it by copy, but it refers to the state by reference, so the
// state must live as long as the routes. The file id is empty when the upload creates an item.
void GdProvider::install_uploads(FakeCloud& cloud) {
    State& state = cloud.state();
    const std::string BASE = "/upload/drive/v3/files";

    // Starting an upload (POST creates, PATCH updates) or sending a session's bytes (PUT, or POST
    // with upload_id).
    auto upload = [&state, BASE](Call& call, const std::string& file_id) {
        if (call.has_param("upload_id")) {
            // A chunk of a resumable session: read what arrives, even if the sender goes away.
            std::string data;
            bool complete = call.read_body(data);
            std::lock_guard lock(state.mutex);
            Account* account = authorize(call, state);
            if (!account) return;
            auto& acc = account->as<GdAccount>();
            auto it = acc.uploads.find(call.param("upload_id"));
            // Expiry is noticed when the session is next addressed. The file id must match as
            // well, so a session started for one file cannot be continued at another file's
            // address.
            if (it == acc.uploads.end() || it->second.expires <= state.now() || it->second.file_id != file_id) {
                if (it != acc.uploads.end()) acc.uploads.erase(it);
                return reply_error(call, 404, "notFound", "The upload session was not found or has expired.");
            }
            UploadSession& s = it->second;
            // A set result_id marks a finished session. The item is looked up again for each
            // query, so the answer shows its present state, or 404 once it is gone.
            if (!s.result_id.empty()) {
                File* f = acc.find(s.result_id);
                if (!f) return reply_not_found(call, s.result_id);
                return reply_json(call.res, 200, apply_fields(file_json(*account, *f, call.base),
                                                              s.metadata.value("__fields", std::string(DEFAULT_FILE_FIELDS))));
            }
            ContentRange cr = parse_content_range(call.header("Content-Range"));
            if (cr.kind == ContentRange::Kind::BAD) {
                return reply_error(call, 400, "badContentRange", "Failed to parse Content-Range header.");
            }
            if (!complete) {
                // The sender went away mid-chunk: keep whole 256 KiB units of what arrived.
                if (cr.kind == ContentRange::Kind::CHUNK && cr.first == s.data.size()) {
                    // Integer division rounds down to whole units: 300 KiB (307200 bytes) keeps
                    // 262144. A cut chunk that does not start right at the end of the stored bytes
                    // adds nothing.
                    s.data.append(data, 0, data.size() / CHUNK_UNIT * CHUNK_UNIT);
                } else if (cr.kind == ContentRange::Kind::NONE) {
                    s.data.assign(data, 0, data.size() / CHUNK_UNIT * CHUNK_UNIT);
                }
                return;
            }
            std::int64_t total = cr.total;
            // Without Content-Range the body is the entire content and replaces what was stored.
            // It becomes a chunk from 0 to its last byte with its own length as the total; an
            // empty body has no last byte and so takes the STATUS path with total 0.
            if (cr.kind == ContentRange::Kind::NONE) {
                s.data.clear();
                cr.first = 0;
                total = static_cast<std::int64_t>(data.size());
                cr.kind = data.empty() ? ContentRange::Kind::STATUS : ContentRange::Kind::CHUNK;
                cr.last = data.empty() ? 0 : data.size() - 1;
            }
            if (total >= 0 && s.declared_size >= 0 && total != s.declared_size) {
                return reply_error(call, 400, "badContentRange",
                                   "The total size does not match the size declared when the upload started.");
            }
            if (cr.kind == ContentRange::Kind::CHUNK) {
                if (data.size() != cr.last - cr.first + 1) {
                    return reply_error(call, 400, "badContentRange", "The body length does not match Content-Range.");
                }
                // A gap cannot be filled in later because the data is one continuous string, so
                // the client has to go back to the end of the stored bytes.
                if (cr.first > s.data.size()) {
                    return reply_error(call, 400, "badContentRange",
                                       "The chunk starts past the bytes received so far; query the upload status.");
                }
                // Bytes sent again are skipped: with 524288 stored and a chunk starting at 262144,
                // the first 262144 bytes of the chunk are passed over. The check above keeps this
                // subtraction from wrapping.
                std::size_t overlap = s.data.size() - cr.first;
                if (overlap < data.size()) s.data.append(data, overlap, std::string::npos);
                // With an unknown total ("*") no chunk counts as final, so its odd tail is dropped
                // and the Range answer tells the client where to go on.
                bool final_chunk = total >= 0 && cr.last + 1 == static_cast<std::uint64_t>(total);
                if (!final_chunk && s.data.size() % CHUNK_UNIT != 0) {
                    // Only whole 256 KiB units of a non-final chunk are kept.
                    s.data.resize(s.data.size() / CHUNK_UNIT * CHUNK_UNIT);
                }
            }
            if (total >= 0 && s.data.size() == static_cast<std::uint64_t>(total)) {
                std::string fields = s.metadata.value("__fields", std::string());
                Json meta = s.metadata;
                // __fields is the session's own note of the field selection from the start
                // request. It must not reach the item as metadata.
                meta.erase("__fields");
                std::string payload = std::move(s.data);
                s.data.clear();
                // Copied so that the session can still be found or erased by id after
                // finish_upload has run.
                std::string session_id = s.id;
                finish_upload(call, *account, s.file_id, meta, s.content_type, std::move(payload), fields);
                if (call.res.status == 200) {
                    // finish_upload returns nothing, so the id of the item is read back from the
                    // reply. If the field selection left the id out, no result can be recorded and
                    // the session is dropped.
                    Json done = Json::parse(call.res.body);
                    // The session answers later queries with the finished item.
                    auto& again = acc.uploads[session_id];
                    for (const auto& [id, f] : acc.files) {
                        (void)f;
                        if (done.contains("id") && id == done["id"]) again.result_id = id;
                    }
                    if (again.result_id.empty()) acc.uploads.erase(session_id);
                } else {
                    // A refused finish ends the session; its bytes are gone and the client has to
                    // start a new one.
                    acc.uploads.erase(session_id);
                }
                return;
            }
            return reply_incomplete(call, s);
        }

        std::string body;
        if (!call.read_body(body)) return;
        std::lock_guard lock(state.mutex);
        Account* account = authorize(call, state);
        if (!account) return;
        auto& acc = account->as<GdAccount>();
        std::string type = call.param("uploadType");
        // A target that cannot be seen is answered before the upload type or the body is looked
        // at.
        if (!file_id.empty() && !visible_file(call, *account, file_id)) return;
        if (type == "media") {
            return finish_upload(call, *account, file_id, Json::object(), call.header("Content-Type"), std::move(body),
                                 call.param("fields"));
        }
        if (type == "multipart") {
            std::string meta_text, media, media_type;
            if (!split_multipart(call.header("Content-Type"), body, meta_text, media, media_type)) {
                return reply_error(call, 400, "badRequest", "Invalid multipart request: expected metadata and media parts.");
            }
            auto meta = json_body(call, meta_text);
            if (!meta) return;
            return finish_upload(call, *account, file_id, *meta, media_type, std::move(media), call.param("fields"));
        }
        if (type != "resumable") {
            return reply_error(call, 400, "badRequest", "Invalid uploadType: '" + type + "'.", "uploadType");
        }
        // Here the body is the metadata; the content follows in later requests to the session
        // address.
        auto meta = json_body(call, body);
        if (!meta) return;
        UploadSession s;
        s.id = "AD" + random_id(70);
        s.file_id = file_id;
        s.content_type = call.header("X-Upload-Content-Type");
        if (s.content_type.empty()) s.content_type = meta->value("mimeType", std::string("application/octet-stream"));
        std::string declared = call.header("X-Upload-Content-Length");
        if (!declared.empty()) {
            try {
                s.declared_size = std::stoll(declared);
            } catch (const std::exception&) {
                return reply_error(call, 400, "badRequest", "Invalid X-Upload-Content-Length.");
            }
            // Refusing here spares the client from sending bytes that cannot be stored.
            // finish_upload checks again, since usage may have grown by then.
            if (over_quota(acc, static_cast<std::uint64_t>(s.declared_size))) return reply_quota(call);
        }
        if (file_id.empty()) {
            NewFile probe;  // the parent is checked now, as Drive does when the session starts
            // The result is thrown away; finish_upload builds the real one from the stored
            // metadata.
            if (!new_file_from_metadata(call, *account, *meta, probe)) return;
        } else {
            for (const auto& [k, v] : meta->items()) {
                (void)v;
                // Checked at the start so that an update with these fields fails before any
                // content is sent.
                if (k == "parents" || k == "id" || k == "size" || k == "md5Checksum") {
                    return reply_error(call, 403, "fieldNotWritable",
                                       "The resource body includes fields which are not directly writable.");
                }
            }
        }
        s.metadata = *meta;
        if (call.has_param("fields")) s.metadata["__fields"] = call.param("fields");
        s.expires = state.now() + SESSION_LIFETIME;
        // An update keeps the file id in the path, so the later PUT matches the route with an id
        // and the comparison with the session's file_id holds.
        std::string location = call.base + BASE + (file_id.empty() ? "" : "/" + file_id) +
                               "?uploadType=resumable&upload_id=" + s.id;
        if (call.has_param("supportsAllDrives")) location += "&supportsAllDrives=" + call.param("supportsAllDrives");
        call.res.set_header("Location", location);
        call.res.set_header("X-GUploader-UploadID", s.id);
        // Stored last because the headers above still read s.id. std::move is just a cast, so the
        // key on the left is still intact when it is read.
        acc.uploads[s.id] = std::move(s);
        call.res.status = 200;
        call.res.set_content("", "text/plain");
    };

    cloud.route("POST", BASE, [upload](Call& call) { upload(call, ""); }, true);
    // A session that creates an item has no id in its address, so its chunks arrive here; those of
    // an update arrive at the PUT route below.
    cloud.route("PUT", BASE, [upload](Call& call) { upload(call, ""); }, true);
    cloud.route("PATCH", BASE + "/([^/]+)", [upload](Call& call) { upload(call, call.match(1)); }, true);
    cloud.route("PUT", BASE + "/([^/]+)", [upload](Call& call) { upload(call, call.match(1)); }, true);
}

}  // namespace orvane::fakecloud::gd
