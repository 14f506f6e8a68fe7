/*
 * Connects the cloud sync engine to Google Drive: each operation asks the Drive client, turns the
 * raw answer into the engine's resource form, and hands it back or writes it to the local
 * databases. Resources read this way keep their raw Drive fields, and later operations look there
 * for links, capabilities, drive ids and starred flags before asking the server. Changes come in
 * pages per top folder and are filtered before the engine sees them, because some reported
 * deletions need a second look. Many methods are coroutines, so shared state such as the backup
 * root and the starred set may change at a wait, and the code reads it again where that matters.
 * The backup folder sits in a separate application-data space, which is included in listings and
 * change pages once access to it has been shown to work.
 */
#include "gd/gd_cloud_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "async/coreloop.h"
#include "fs/mime_types.h"
#include "fs/naming.h"
#include "gd/gd_link.h"
#include "gd/gdurls.h"
#include "net/http_client.h"
#include "sync/cloud/login_work.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::gd {

using api::syncprefsapi::ExportOption;
using sync::CloudType;
using sync::SpecialNodeID;
using sync::cloudwork::ResourceChange;
using sync::cloudwork::ResourceDelete;

namespace {

constexpr std::int64_t GDSVC_MAIN_ID = sync::node_id(SpecialNodeID::MAIN);
constexpr std::int64_t GDSVC_SHARED_ID = sync::node_id(SpecialNodeID::SHARED);
constexpr std::int64_t GDSVC_TEAM_ID = sync::node_id(SpecialNodeID::TEAM);
constexpr std::int64_t GDSVC_BACKUP_ID = sync::node_id(SpecialNodeID::BACKUP);
// Bounds the climb from a starred item to its known ancestors in list_starred_items, so a parent
// chain that loops back on itself still ends.
constexpr int GDSVC_MAX_ANCESTORS = 1000;

// A missing key and a value that is not a boolean both count as false, so stored fields can be
// tested without checking their shape first.
bool gdsvc_flag(const Json& props, const char* key) {
    auto it = props.find(key);
    return it != props.end() && it->is_boolean() && it->get<bool>();
}

// Gives nothing for a missing key or a non-string value, but passes an empty string through.
// Callers that can't use an empty string have to test for it themselves, as export_gd_link does.
std::optional<std::string> gdsvc_text(const Json& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Looks for one name in the "spaces" array and skips entries that are not strings. A resource
// without the array is in no space, so read_change treats it as an ordinary item.
bool gdsvc_in_space(const Json& props, const std::string& space) {
    auto it = props.find("spaces");
    if (it == props.end() || !it->is_array()) return false;
    return std::any_of(it->begin(), it->end(), [&](const Json& s) {
        return s.is_string() && s.get<std::string>() == space;
    });
}

// Either flag is enough. The same test serves fetched files and change entries, so get_file and
// read_change agree on what counts as gone.
bool gdsvc_is_trashed(const Json& props) {
    return gdsvc_flag(props, "trashed") || gdsvc_flag(props, "explicitlyTrashed");
}

// The first extension the built-in table gives a type; empty when it has none.
std::string gdsvc_first_extension(std::string_view type) {
    // Scans in table order, so when a type is listed with several extensions the earliest entry
    // wins. Reordering the table would therefore change the local names of exported Google files.
    for (std::size_t i = 0; i < fs::EMBEDDED_MIME_TABLE_SIZE; ++i)
        if (type == fs::EMBEDDED_MIME_TABLE[i].type) return fs::EMBEDDED_MIME_TABLE[i].extension;
    return {};
}

// Flattens a JSON object into text pairs. Strings are kept as they are and other values become
// their JSON text, so {"a": "x", "b": 3} gives a=x and b=3. Input that is not an object gives an
// empty map.
Properties gdsvc_properties(const db::Json& json) {
    Properties out;
    if (!json.is_object()) return out;
    for (const auto& [key, value] : json.items())
        out[key] = value.is_string() ? value.get<std::string>() : value.dump();
    return out;
}

// Keeps the order and count of the input; nothing is filtered here. Callers that must drop items,
// such as the shared-with-me listings, do so on the result.
FullResources gdsvc_convert(const std::vector<FileRes>& files) {
    FullResources out;
    out.reserve(files.size());
    for (const auto& f : files) out.push_back(to_full_resource(f));
    return out;
}

// True when the single parent is the "shared with me" placeholder that to_full_resource sets for
// shared files that came without parents. An item with a real folder as its parent fails the test.
bool gdsvc_under_shared(const FullCloudResource& r) {
    return r.cl_parent_ids.size() == 1 && r.cl_parent_ids.front() == sync::cloudwork::SHARED_CL_ID;
}

// Folders and items without a MIME type are ruled out first, so callers may dereference
// cl_mime_type once this has returned true.
bool gdsvc_is_google_item(const sync::CloudItem& item) {
    return item.cl_type == CloudType::BLOB && item.cl_mime_type &&
           is_google_native(*item.cl_mime_type);
}

}  // namespace

// ---- conversions ----

FullCloudResource to_full_resource(const FileRes& file) {
    // The raw fields are kept whole in props because later code reads values that have no field of
    // their own here, among them webViewLink, exportLinks, driveId, capabilities and starred.
    FullCloudResource r;
    r.props = file.to_raw();
    r.cl_id = file.value(FileRes::id);
    r.cl_name = file.get(FileRes::name).value_or("");
    r.cl_mtime = file.value(FileRes::modifiedTime);
    const std::string mime = file.get(FileRes::mimeType).value_or("");
    if (mime == FOLDER_MIMETYPE) {
        r.cl_type = CloudType::FOLDER;
    } else {
        r.cl_type = CloudType::BLOB;
        r.cl_mime_type = mime;
        // Google's own document types have no byte content of their own, so their size stays unset
        // instead of being taken from the answer. The checksum below carries an "md5:" prefix that
        // names its algorithm.
        if (!is_google_native(mime)) r.cl_size = file.get(FileRes::size);
        if (auto md5 = file.get(FileRes::md5Checksum); md5 && !md5->empty())
            r.cl_checksum = "md5:" + *md5;
    }
    // Real parents win. Without them, a file shared with the user goes under the SHARED
    // placeholder, and a resource whose driveId equals its own id is a shared drive's root and
    // goes under TEAM. If none of these fits, the parent list stays empty, and adopt_from_app_data
    // takes that as the mark of the application-data folder itself.
    auto parents = file.value(FileRes::parents);
    if (!parents.empty()) {
        r.cl_parent_ids = std::move(parents);
    } else if (file.get(FileRes::sharedWithMeTime) ||
               (file.get(FileRes::shared).value_or(false) &&
                !file.get(FileRes::ownedByMe).value_or(false))) {
        r.cl_parent_ids = {sync::cloudwork::SHARED_CL_ID};
    } else if (auto drive = file.get(FileRes::driveId); drive && *drive == r.cl_id) {
        r.cl_parent_ids = {sync::cloudwork::TEAM_CL_ID};
    }
    return r;
}

// Chooses what a Google document becomes on disk. With MS_OFFICE, a Google document maps to the
// wordprocessingml type; with the other non-LINK option it maps to the OpenDocument text type. A
// type missing from the table, such as a Google form, becomes a link file whatever the option, as
// does everything under LINK.
std::string export_mime_type(std::string_view google_mime_type, ExportOption option) {
    struct Formats {
        std::string_view google, ms_office, open_document;
    };
    static constexpr Formats TABLE[] = {
        {"application/vnd.google-apps.drawing", "image/svg+xml", "image/svg+xml"},
        {"application/vnd.google-apps.document",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "application/vnd.oasis.opendocument.text"},
        {"application/vnd.google-apps.presentation",
         "application/vnd.openxmlformats-officedocument.presentationml.presentation",
         "application/vnd.oasis.opendocument.presentation"},
        {"application/vnd.google-apps.spreadsheet",
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
         "application/x-vnd.oasis.opendocument.spreadsheet"},
    };
    if (option != ExportOption::LINK)
        for (const auto& f : TABLE)
            if (f.google == google_mime_type)
                return std::string(option == ExportOption::MS_OFFICE ? f.ms_office
                                                                     : f.open_document);
    return link_mime_type(google_mime_type);
}

// ---- ChunkStream ----

ChunkStream::ChunkStream(std::shared_ptr<net::CurlHTTPResponse> body,
                         std::optional<std::int64_t> length, std::int64_t skip)
    : body_(std::move(body)), length_(length), skip_(skip) {}

// Serves content that is already in memory, such as a generated link file. There is no response
// body, so next() ends once these bytes are used up. The length is read before the string is moved
// from, which is right as long as length_ is declared before pending_, since members are
// initialised in declaration order.
ChunkStream::ChunkStream(std::string bytes)
    : length_(static_cast<std::int64_t>(bytes.size())), pending_(std::move(bytes)) {}

// Dropping the stream halfway, for instance when a sink throws in download_from, still closes the
// response instead of leaving it open.
ChunkStream::~ChunkStream() {
    close();
}

// May be called repeatedly and on a memory-only stream: a missing or already closed body is left
// alone.
void ChunkStream::close() {
    if (body_ && !body_->closed()) body_->close();
}

// Returns pieces of at most TRANSFER_CHUNK_SIZE bytes, and nothing at the end. A larger network
// read is kept in pending_ and handed out over several calls before the body is read again, so the
// size of the server's reads doesn't reach the consumer.
async::Co<std::optional<std::string>> ChunkStream::next() {
    while (pending_pos_ >= pending_.size()) {
        if (ended_ || !body_) co_return std::nullopt;
        std::string chunk = co_await body_->read1();
        // An empty read means the body has ended. Remembering it in ended_ makes later calls
        // return at once without reading a finished body again.
        if (chunk.empty()) {
            ended_ = true;
            co_return std::nullopt;
        }
        // Drops unwanted leading bytes across as many reads as it takes. With skip_ at 100 and
        // reads of 60 and 80 bytes, the first is dropped whole and leaves 40, then the second
        // loses 40 and yields 40. A chunk emptied here is not mistaken for the end, because the
        // loop condition simply causes another read.
        if (skip_ > 0) {
            auto drop = static_cast<std::size_t>(std::min<std::int64_t>(skip_, chunk.size()));
            chunk.erase(0, drop);
            skip_ -= static_cast<std::int64_t>(drop);
        }
        pending_ = std::move(chunk);
        pending_pos_ = 0;
    }
    std::size_t n = std::min(TRANSFER_CHUNK_SIZE, pending_.size() - pending_pos_);
    std::string out;
    // The common case of a chunk that fits whole is moved out rather than copied. pending_pos_ is
    // already 0 there, so clearing the buffer is enough to make the next call read again.
    if (pending_pos_ == 0 && n == pending_.size()) {
        out = std::move(pending_);
        pending_.clear();
    } else {
        out = pending_.substr(pending_pos_, n);
        pending_pos_ += n;
    }
    co_return out;
}

// ---- the service ----

GDCloudService::GDCloudService(Fields fields) : CloudService(fields) {
    // Construction needs an account and a login service registry in place, because the client
    // takes its credentials and endpoint addresses from them. Without a registry it throws before
    // any client exists. The client is started last, once it is fully built.
    register_link_mime_types();
    auto system = var(sync::SYSTEM);
    auto services = system->get_var(cloud::LOGIN_SERVICES);
    if (!services->registry)
        throw sync::cloudwork::CloudServiceError(
            "The Google Drive service has no endpoint settings to reach Drive with");
    const auto& settings = services->registry->settings();
    client_ = std::make_shared<GDClient>(
        system->get_http_client(), system->get_http_client_for_data(), *var(sync::ACCOUNT),
        services->registry->shared_for_cloud("gd"), GDAddresses::from_endpoints(settings.gd));
    client_->start();
}

// A second route to stopping the client, next to the task callback set in _do, which covers a
// service that is destroyed without its task ever having run.
GDCloudService::~GDCloudService() {
    if (client_) client_->stop();
}

async::Task<void> GDCloudService::_do() {
    // The flag keeps a repeated run from adding a second callback. The callback holds a weak
    // pointer, so the task's state does not keep the client alive after the service has gone.
    if (!client_stop_hooked_) {
        client_stop_hooked_ = true;
        std::weak_ptr<GDClient> weak = client_;
        task().state()->add_done_callback([weak] {
            if (auto c = weak.lock()) c->stop();
        });
    }
    co_await CloudService::_do();
}

// Falls back to LINK both when nothing is stored and when the stored text is not a known option,
// so a bad setting leads to link files and not to an error.
ExportOption GDCloudService::export_option() const {
    if (auto stored = sync_db()->get_export_option())
        if (auto option = try_from_text<ExportOption>(*stored)) return *option;
    return ExportOption::LINK;
}

// The main folder goes by two ids: the alias "root", and the real id stored on the MAIN node.
// Before that node exists only the alias matches, and any other id is taken for a shared drive by
// the change methods.
bool GDCloudService::is_main_top(const std::string& top_id) const {
    if (top_id == "root") return true;
    auto main = sync_db()->get_cl_node(GDSVC_MAIN_ID);
    return main && main->cl_id == top_id;
}

// Reads the local copy and makes no request. It may be missing or out of date, so callers treat
// its absence as normal and fall back to a request or a default.
std::optional<FullCloudResource> GDCloudService::stored(const std::string& cl_id) {
    return live_db()->get_full_resource(cl_id);
}

// ---- hooks ----

std::map<SpecialNodeID, std::string> GDCloudService::base_names() const {
    return {{SpecialNodeID::MAIN, "My Drive"},
            {SpecialNodeID::SHARED, "Shared with me"},
            {SpecialNodeID::TEAM, "Shared drives"},
            {SpecialNodeID::BACKUP, "Orvane Backup"}};
}

std::optional<cloud::ParentMove> GDCloudService::parent_move(std::string old_parent_id,
                                                             std::string new_parent_id) const {
    // An item shared with the user is added to the user's folder; it keeps its place for others.
    if (old_parent_id == sync::cloudwork::SHARED_CL_ID &&
        new_parent_id != sync::cloudwork::TEAM_CL_ID)
        return cloud::ParentMove{std::move(old_parent_id), std::move(new_parent_id)};
    return CloudService::parent_move(std::move(old_parent_id), std::move(new_parent_id));
}

// The three top containers are not items that can be shared. A shared drive itself can be, since
// its parent is TEAM, and so can files inside it; only the folders further down are refused.
bool GDCloudService::is_shareable(std::int64_t root_node_id, const sync::CloudNode& node) const {
    if (node.node_id == GDSVC_MAIN_ID || node.node_id == GDSVC_SHARED_ID ||
        node.node_id == GDSVC_TEAM_ID)
        return false;
    // Inside a shared drive, folders take the drive's members.
    if (root_node_id == GDSVC_TEAM_ID && node.is_folder() && node.parent_id != GDSVC_TEAM_ID)
        return false;
    return true;
}

// Google documents get an extension that fits the form they are exported in, so the local name
// depends on the current export option. A document "Plan" exported as a Word file gets the table's
// extension for that type, say "Plan.docx". If the table has no extension for the export type, the
// link extension is used so that the name never ends in a bare dot for that reason.
std::string GDCloudService::get_local_name(const sync::CloudItem& item) const {
    if (!gdsvc_is_google_item(item)) return CloudService::get_local_name(item);
    const std::string type = export_mime_type(*item.cl_mime_type, export_option());
    std::string ext =
        is_link_mime_type(type) ? link_extension_of_link_type(type) : gdsvc_first_extension(type);
    if (ext.empty()) ext = link_extension(*item.cl_mime_type);
    return item.cl_name + "." + ext;
}

std::string GDCloudService::get_cloud_name(std::string local_name,
                                           const sync::CloudItem& item) const {
    // Undoes get_local_name: the extension exists only on disk, so "Plan.docx" goes back to "Plan"
    // for a Google document. Without this, a local rename would carry the extension into Drive.
    // Other items keep their full name.
    if (!gdsvc_is_google_item(item)) return local_name;
    return std::string(fs::splitext(local_name).first);
}

bool GDCloudService::is_excluded(std::string_view local_name) const {
    return is_gdlink(local_name);
}

void GDCloudService::update_account(cloud::Account account) {
    // The client gets the account first because the base class call below moves from it; swapping
    // the two lines would hand the client an emptied account.
    client_->update_account(account);
    CloudService::update_account(std::move(account));
}

bool GDCloudService::_check_and_add_backup_root_cl_node(const CloudNodeChoice&,
                                                        const CloudResource&) {
    // The backup folder lives in the application-data space, never under MAIN.
    return false;
}

// ---- provider operations ----

async::Co<std::optional<FullCloudResource>> GDCloudService::get_file(std::string cl_id) {
    auto file = co_await client_->get_file(cl_id);
    // A trashed file is reported the same way as an unknown one, so callers need just one test for
    // "not there".
    if (!file || gdsvc_is_trashed(file->to_raw())) co_return std::nullopt;
    auto res = to_full_resource(*file);
    // A resource whose driveId is its own id is the root folder of a shared drive. The name users
    // see belongs to the drive and not to that folder, so it takes a second request; if that finds
    // nothing, the folder's own name stays.
    if (auto drive_id = file->get(FileRes::driveId); drive_id && *drive_id == res.cl_id) {
        auto drive = co_await client_->get_drive(*drive_id);
        if (drive) res.cl_name = drive->get(TeamDriveRes::name).value_or(res.cl_name);
    }
    co_return res;
}

async::Co<FullCloudResource> GDCloudService::get_main_folder() {
    auto root = co_await get_file("root");
    if (!root) throw cloud::NotFound("Drive does not know the user's root folder");
    // The type is set outright, so the main folder is a folder to the engine whatever MIME type
    // the answer carried.
    root->cl_type = CloudType::FOLDER;
    co_return *root;
}

async::Co<FullCloudResource> GDCloudService::add_dir(std::string parent_id, std::string name,
                                                     std::optional<fs::FileInfo> info,
                                                     std::optional<db::Json> properties) {
    // Without file information, the folder gets the current time as its modification time. The
    // optional properties must be turned into text pairs first, which is the form the client
    // takes.
    const double mtime = info ? info->mtime() : cloud::now_unix_time();
    std::optional<Properties> props;
    if (properties) props = gdsvc_properties(*properties);
    FileRes f = co_await client_->insert_folder(parent_id, name, mtime, props);
    co_return to_full_resource(f);
}

async::Task<FullCloudResource> GDCloudService::create_file(std::string parent_id, std::string name,
                                                           double mtime, std::string mime_type,
                                                           std::optional<Properties> properties,
                                                           Json extra_fields) {
    FileRes f =
        co_await client_->insert_file(parent_id, name, mtime, mime_type, properties, extra_fields);
    co_return to_full_resource(f);
}

// The session records the size and time the file had when the upload was announced, along with
// parent and name, since no cloud id exists yet. A session for changing an existing file records
// cl_id instead. The expiry is reckoned on the local clock from the moment the server has
// answered.
async::Co<UploadSession> GDCloudService::create_add_upload_session(std::string parent_id,
                                                                   std::string name,
                                                                   fs::FileInfo info) {
    const std::string mime = fs::mime::get_mime_type(name).value_or("");
    ConcealedStr uri =
        co_await client_->init_insert_file(parent_id, name, info.mtime(), info.size, mime);
    UploadSession session;
    session.upload_uri = std::move(uri);
    session.expiration_time = cloud::now_unix_time() + UPLOAD_SESSION_LIFETIME;
    session.fs_size = info.size;
    session.fs_mtime = info.mtime();
    session.parent_id = parent_id;
    session.name = name;
    co_return session;
}

async::Co<UploadSession> GDCloudService::create_modify_upload_session(std::string cl_id,
                                                                      fs::FileInfo info,
                                                                      std::string mime_type) {
    // A link file's local content is generated by this program, so uploading it would overwrite a
    // Google document with a pointer to itself. The check comes before any request is made.
    if (is_link_mime_type(mime_type))
        throw LinkFileNotUploadable(
            fmt::format("Link files are never uploaded: {}", ::orvane::repr(cl_id)));
    ConcealedStr uri =
        co_await client_->init_modify_file(cl_id, info.mtime(), info.size, mime_type);
    UploadSession session;
    session.upload_uri = std::move(uri);
    session.expiration_time = cloud::now_unix_time() + UPLOAD_SESSION_LIFETIME;
    session.fs_size = info.size;
    session.fs_mtime = info.mtime();
    session.cl_id = cl_id;
    co_return session;
}

async::Co<std::optional<FullCloudResource>> GDCloudService::get_finished_upload(
    UploadSession session) {
    // Finds out whether an upload had in fact completed. An error from the provider, an unfinished
    // session and a completed one without a file all give nothing; exceptions outside cloud::Error
    // still pass through.
    UploadStatus status;
    std::exception_ptr error;
    try {
        status = co_await client_->get_upload_status(session.upload_uri);
    } catch (const cloud::Error&) {
        error = std::current_exception();
    }
    // An unknown or expired session made nothing we can find this way.
    if (error || !status.complete || !status.file) co_return std::nullopt;
    co_return to_full_resource(*status.file);
}

async::Co<FullCloudResource> GDCloudService::upload_reg(
    UploadSession session, std::shared_ptr<cloud::ChunkedReader> reader, bool is_new) {
    // The check uses the full size of the file, even for a resumed upload that has only a
    // remainder to send.
    co_await has_sufficient_space(static_cast<std::int64_t>(reader->size()));
    std::int64_t start = 0;
    if (!is_new) {
        UploadStatus status;
        try {
            // A resumed session is queried first, since the server decides how much has arrived.
            // If it reports 524288 as the next byte, sending starts there; if the upload had
            // already completed, its file is returned and nothing is sent. A full quota is
            // rethrown as it is, because a new session would not help, while other provider errors
            // become UploadSessionExpired.
            status = co_await client_->get_upload_status(session.upload_uri);
        } catch (const cloud::StorageQuotaExceeded&) {
            throw;
        } catch (const cloud::Error& e) {
            // The server no longer knows the session: the transfer starts a new one.
            throw cloud::UploadSessionExpired(e.what());
        }
        if (status.complete && status.file) co_return to_full_resource(*status.file);
        start = status.next_byte;
    }
    FileRes f = co_await client_->upload(session.upload_uri, reader, start);
    co_return to_full_resource(f);
}

async::Co<FullCloudResource> GDCloudService::move_file(std::string cl_id,
                                                       std::optional<cloud::ParentMove> move,
                                                       std::optional<std::string> new_name) {
    FileUpdate update;
    update.name = std::move(new_name);
    if (move) {
        // SHARED and TEAM are local placeholders that Drive does not know, and an empty id names
        // no folder, so none of them may reach the request. Moving an item from SHARED to folder F
        // therefore adds F and removes nothing. Without a move, only the name in the update can
        // change.
        auto pseudo = [](const std::string& id) {
            return id.empty() || id == sync::cloudwork::SHARED_CL_ID ||
                   id == sync::cloudwork::TEAM_CL_ID;
        };
        if (!pseudo(move->new_parent_id)) update.add_parents = {move->new_parent_id};
        if (!pseudo(move->old_parent_id)) update.remove_parents = {move->old_parent_id};
    }
    FileRes f = co_await client_->update_file(cl_id, std::move(update));
    co_return to_full_resource(f);
}

async::Co<FullCloudResource> GDCloudService::copy_file(std::string cl_id, double local_mtime,
                                                       std::optional<std::string> parent_id,
                                                       std::optional<std::string> name) {
    // The original is looked up only if a name or parent is missing, from the local copy first and
    // then by request. A missing parent becomes the first parent of the original; an original
    // without parents has no place for its copy, which is an error and not a guess.
    if (!parent_id || !name) {
        auto original = stored(cl_id);
        if (!original) original = co_await get_file(cl_id);
        if (!original)
            throw cloud::NotFound(fmt::format("No item {} to copy", ::orvane::repr(cl_id)));
        if (!name) name = original->cl_name;
        if (!parent_id) {
            if (original->cl_parent_ids.empty())
                throw cloud::BadRequest(
                    fmt::format("The copy of {} needs a folder to go in", ::orvane::repr(cl_id)));
            parent_id = original->cl_parent_ids.front();
        }
    }
    FileRes f = co_await client_->copy_file(*name, cl_id, *parent_id, local_mtime);
    co_return to_full_resource(f);
}

async::Co<void> GDCloudService::remove_test_file(std::string cl_id) {
    co_await client_->delete_file(cl_id);
}

async::Co<void> GDCloudService::trash_file(std::string cl_id,
                                           std::optional<std::string> parent_id) {
    // Trashing is assumed to be allowed unless the stored capabilities say otherwise, so an item
    // that isn't stored locally is still sent to the trash and the server has the last word.
    bool can_trash = true;
    if (auto res = stored(cl_id)) {
        auto caps = res->props.find("capabilities");
        if (caps != res->props.end() && caps->is_object()) {
            auto it = caps->find("canTrash");
            if (it != caps->end() && it->is_boolean()) can_trash = it->get<bool>();
        }
    }
    if (!can_trash && parent_id) {
        // Someone else's item in the user's folder: it only leaves that folder.
        FileUpdate update;
        update.remove_parents = {*parent_id};
        // An item that no longer exists has already left the folder, so NotFound counts as success
        // here. Other errors go on to the caller.
        try {
            co_await client_->update_file(cl_id, std::move(update));
        } catch (const cloud::NotFound&) {
        }
        co_return;
    }
    co_await client_->trash_file(cl_id);
}

async::Task<std::shared_ptr<ChunkStream>> GDCloudService::open_download(std::string cl_id,
                                                                        std::int64_t start) {
    Download d;
    // C++ does not allow co_await inside a catch handler, so the handler sets this flag and the
    // second request is made after it. Permission errors without the "malware or spam" text are
    // rethrown unchanged.
    bool abusive = false;
    try {
        d = co_await client_->download(cl_id, start);
    } catch (const cloud::InsufficientPermissions& e) {
        const std::string text = e.message.empty() ? std::string(e.what()) : e.message;
        if (text.find("malware or spam") == std::string::npos) throw;
        abusive = true;
    }
    if (abusive) {
        // The user chose to sync the file; Drive lets the download go once this is acknowledged.
        auto res = stored(cl_id);
        log::warning("Downloading {} ({}) although Drive flagged it as malware or spam",
                     ::orvane::repr(res ? res->cl_name : cl_id), ::orvane::repr(cl_id));
        d = co_await client_->download(cl_id, start, std::nullopt, true);
    }
    // A server that ignored the range sent everything: the bytes before `start` are dropped.
    const std::int64_t skip = start - d.start;
    std::optional<std::int64_t> length = d.length;
    if (length) *length -= skip;
    co_return std::make_shared<ChunkStream>(d.body, length, skip);
}

async::Co<void> GDCloudService::download(std::string cl_id, ChunkSink sink) {
    co_await download_from(std::move(cl_id), 0, std::move(sink));
}

async::Co<void> GDCloudService::download_from(std::string cl_id, std::int64_t start,
                                              ChunkSink sink) {
    auto stream = co_await open_download(cl_id, start);
    for (;;) {
        // The next piece is not read until the sink has finished with the last one, so a slow
        // consumer holds back the download instead of letting chunks pile up in memory.
        auto chunk = co_await stream->next();
        if (!chunk) break;
        co_await sink(std::move(*chunk));
    }
}

std::string GDCloudService::export_gd_link(const std::string& cl_id) {
    std::optional<std::string> url;
    // Prefers the address Drive itself gave for the item and builds one from the id when that is
    // missing or empty. The account's email goes into the link file's content along with the
    // address and id.
    if (auto res = stored(cl_id)) url = gdsvc_text(res->props, "webViewLink");
    if (!url || url->empty()) url = gdurls::shareable_url(client_->addresses(), cl_id);
    return link_content(*url, cl_id, var(sync::ACCOUNT)->email);
}

async::Task<std::shared_ptr<ChunkStream>> GDCloudService::export_file(
    std::string cl_id, std::string export_mime_type) {
    // The parameter hides the free function of the same name within this method. A link type needs
    // no request, as its content is built locally and served from memory.
    if (is_link_mime_type(export_mime_type))
        co_return std::make_shared<ChunkStream>(export_gd_link(cl_id));
    // Uses the stored export address for exactly this type when there is one. Otherwise the client
    // is asked to export from byte 0; no start position is offered, unlike in open_download.
    std::optional<std::string> link;
    if (auto res = stored(cl_id)) {
        auto links = res->props.find("exportLinks");
        if (links != res->props.end() && links->is_object())
            link = gdsvc_text(*links, export_mime_type.c_str());
    }
    Download d;
    if (link)
        d = co_await client_->download_by_uri(*link);
    else
        d = co_await client_->download(cl_id, 0, export_mime_type);
    co_return std::make_shared<ChunkStream>(d.body, d.length);
}

async::Co<FullResources> GDCloudService::list_actual_children(std::string parent_id) {
    // The flag tells the client whether the application-data space is to be included. It stays off
    // until get_backup_root or setup_backup_root has turned it on.
    auto files = co_await client_->list_active_children(parent_id, app_data_scope_);
    co_return gdsvc_convert(files);
}

async::Co<FullResources> GDCloudService::list_shared_with_me_items() {
    auto files = co_await client_->list_shared_with_me_items();
    FullResources out;
    // Only what the user cannot reach through a folder of their own.
    for (auto& res : gdsvc_convert(files))
        if (gdsvc_under_shared(res)) out.push_back(std::move(res));
    co_return out;
}

async::Task<FullCloudResource> GDCloudService::team_root(TeamDriveRes drive) {
    // Reading the root folder gives the resource its id and its place under TEAM. The name then
    // comes from the drive entry the caller already holds; the folder's own is kept only if that
    // entry has none.
    auto root = co_await get_file(drive.value(TeamDriveRes::id));
    if (!root) throw cloud::NotFound("The shared drive's root folder is gone");
    root->cl_name = drive.get(TeamDriveRes::name).value_or(root->cl_name);
    co_return *root;
}

async::Co<FullResources> GDCloudService::team_roots(std::vector<TeamDriveRes> drives) {
    FullResources out;
    for (auto& drive : drives) {
        std::optional<FullCloudResource> root;
        // One drive that has vanished is left out, and the rest are still returned. Other errors
        // end the whole listing, so a failed connection is not mistaken for an empty list of
        // drives.
        try {
            root = co_await team_root(drive);
        } catch (const cloud::NotFound&) {
            // Deleted between the two requests: its change removes it.
        }
        if (root) out.push_back(std::move(*root));
    }
    co_return out;
}

async::Co<FullResources> GDCloudService::list_team_roots() {
    auto drives = co_await client_->list_team_drives();
    co_return co_await team_roots(std::move(drives));
}

async::Co<FullResources> GDCloudService::list_actual_matching_children(std::string parent_id,
                                                                       std::string name,
                                                                       CloudType type) {
    auto files =
        co_await client_->list_matching_children(parent_id, name, type == CloudType::FOLDER);
    co_return gdsvc_convert(files);
}

async::Co<FullResources> GDCloudService::list_matching_shared_with_me_items(std::string name,
                                                                            CloudType type) {
    // The name match is made by the client's query, but it can still return items with a real
    // parent folder. Those are dropped as in list_shared_with_me_items, or the same item would
    // turn up in two places.
    auto files =
        co_await client_->list_matching_shared_with_me_items(name, type == CloudType::FOLDER);
    FullResources out;
    for (auto& res : gdsvc_convert(files))
        if (gdsvc_under_shared(res)) out.push_back(std::move(res));
    co_return out;
}

async::Co<FullResources> GDCloudService::list_matching_team_roots(std::string name) {
    auto drives = co_await client_->list_matching_team_drives(name);
    co_return co_await team_roots(std::move(drives));
}

async::Co<std::string> GDCloudService::get_latest_change_token(std::string top_id) {
    std::optional<std::string> drive;
    // No drive id stands for the user's own change feed; for a shared drive, its top id is also
    // the id of the drive. get_changes draws the same line, so a token has to be used with the top
    // folder it was obtained for.
    if (!is_main_top(top_id)) drive = top_id;
    std::string token = co_await client_->get_start_page_token(drive);
    co_return token;
}

async::Co<ChangeSet> GDCloudService::get_changes(std::string top_id, std::string token) {
    const bool main = is_main_top(top_id);
    std::optional<std::string> drive;
    if (!main) drive = top_id;
    // Fetches a single page. The application-data space is asked for only with the main feed, and
    // only once access to it is known to work.
    ChangeListRes page =
        co_await client_->get_changes(drive, token, LIST_PAGE_SIZE, main && app_data_scope_);
    ChangeSet set;
    auto changes = page.value(ChangeListRes::changes);
    // A deleted shared drive is reported both as a drive and as its root folder: one delete.
    std::set<std::string> deleted;
    for (auto& change : changes) {
        auto read = co_await read_change(top_id, std::move(change));
        if (!read) continue;
        if (auto* del = dynamic_cast<const ResourceDelete*>(read->get())) {
            // The first delete of an id within the page stays and later ones are dropped. Other
            // changes are not merged, so several changes of one item are kept in the order they
            // were reported.
            if (!deleted.insert(del->cl_id).second) continue;
        }
        set.changes.push_back(std::move(*read));
    }
    auto next = page.get(ChangeListRes::nextPageToken);
    // A next-page token means more is waiting now, so has_next is set. The last page carries a new
    // start token for the next poll instead. With neither there is no position to continue from,
    // and throwing keeps an empty token from being saved as progress.
    if (next && !next->empty()) {
        set.new_change_token = *next;
        set.has_next = true;
    } else {
        auto start = page.get(ChangeListRes::newStartPageToken);
        if (!start || start->empty())
            throw GDBadResponse("A change page with neither a next page nor a new start token");
        set.new_change_token = *start;
    }
    co_return set;
}

// Turns one reported change into a ResourceChange, a ResourceDelete, or nothing when it should be
// skipped. It may send requests of its own, so handling a page can take more than the one request
// that fetched it.
async::Task<std::optional<ChangePtr>> GDCloudService::read_change(std::string top_id,
                                                                  ChangeRes change) {
    const std::string type = change.get(ChangeRes::changeType).value_or("");
    if (type != "file" && type != "drive") co_return std::nullopt;
    const bool is_drive = type == "drive";
    const auto id = is_drive ? change.get(ChangeRes::driveId) : change.get(ChangeRes::fileId);
    if (!id || id->empty()) {
        log::warning("A change without the id of what changed: {}", change.to_json());
        co_return std::nullopt;
    }

    std::optional<FullCloudResource> res;
    if (!change.value(ChangeRes::removed)) {
        if (is_drive) {
            // For a shared drive the engine needs the root folder as a resource, so it is fetched
            // by the drive's id. If Drive no longer knows it, res stays empty and the change is
            // handled as a delete below.
            auto root = co_await client_->get_file(*id);
            if (root) {
                res = to_full_resource(*root);
                std::optional<std::string> name;
                if (auto drive = change.get(ChangeRes::drive))
                    name = drive->get(TeamDriveRes::name);
                // The name carried by the change saves a request; the drive is asked only if the
                // change had none. If neither supplies a name, the folder's own remains.
                if (!name) {
                    auto drive = co_await client_->get_drive(*id);
                    if (drive) name = drive->get(TeamDriveRes::name);
                }
                if (name) res->cl_name = *name;
            }
        } else if (auto file = change.get(ChangeRes::file)) {
            res = to_full_resource(*file);
        } else {
            log::warning("A change of {} without its file", ::orvane::repr(*id));
            co_return std::nullopt;
        }
    }

    // An empty res covers both a change marked as removed and a drive whose root could not be
    // found. Trashed items take the same path, but they still have their fields.
    const bool removed = !res;
    if (removed || gdsvc_is_trashed(res->props)) {
        // Drive reports items of shared drives as gone when they are not: ask before the item is
        // taken away from the user.
        if (!is_drive) {
            // The drive id is sought in the change itself, then in the stored copy, since a
            // removal arrives without fields, and at last in the feed, whose top id is the drive
            // unless it is the main one. If none is found, the item is not in a known shared drive
            // and the delete stands unasked.
            std::optional<std::string> drive_id;
            if (res) drive_id = gdsvc_text(res->props, "driveId");
            if (!drive_id)
                if (auto known = stored(*id)) drive_id = gdsvc_text(known->props, "driveId");
            if (!drive_id && !is_main_top(top_id)) drive_id = top_id;
            const bool synced = sync_db()->get_synced_item_by_cl_id(*id).has_value();
            bool confirmed = true;
            // A removal is checked for each item with a drive id, but a trashed item only if it is
            // synced locally. That spares a request for items whose disappearance touches no
            // synced file.
            if (drive_id && (removed || synced))
                confirmed = co_await confirm_shared_drive_delete(*id, *drive_id);
            if (!confirmed) {
                log::info(
                    "Shared Drive item wasn't actually trashed or removed: td_id = {}, "
                    "change_res = {}",
                    ::orvane::repr(*drive_id), ::orvane::repr(change.to_json()));
                co_return std::nullopt;
            }
        }
        auto del = std::make_shared<ResourceDelete>();
        del->cl_id = *id;
        // A trashed item still has its fields, and they travel with the delete. A removed one has
        // none, so props stays at its default.
        if (res) del->props = res->props;
        co_return ChangePtr(del);
    }

    // While no backup root is recorded, a change in the application-data space may turn out to
    // reveal it. When it is adopted, the change has been fully dealt with and must not be passed
    // on as an ordinary item as well.
    if (!has_backup_root() && gdsvc_in_space(res->props, APP_DATA_SPACE) &&
        adopt_from_app_data(*res))
        co_return std::nullopt;
    auto rc = std::make_shared<ResourceChange>();
    rc->full_cl_res = std::move(*res);
    co_return ChangePtr(rc);
}

async::Task<bool> GDCloudService::confirm_shared_drive_delete(std::string cl_id,
                                                              std::string drive_id) {
    (void)drive_id;
    // Asks for the item itself: it is gone only if Drive no longer returns it or returns it as
    // trashed. Errors are not caught, so a failed request does not pass for a confirmed delete.
    auto file = co_await client_->get_file(cl_id);
    co_return !file || gdsvc_is_trashed(file->to_raw());
}

async::Co<std::string> GDCloudService::get_url_for(std::string cl_id) {
    const auto& addresses = client_->addresses();
    std::string url;
    // The top views have fixed pages, chosen by placeholder id. For other items the stored link is
    // tried first, then a fresh copy from the server, and last an address built from the id.
    if (is_main_top(cl_id)) {
        url = addresses.drive_web_url + "/drive/my-drive";
    } else if (cl_id == sync::cloudwork::SHARED_CL_ID) {
        url = addresses.drive_web_url + "/drive/shared-with-me";
    } else if (cl_id == sync::cloudwork::TEAM_CL_ID) {
        url = addresses.drive_web_url + "/drive/team-drives";
    } else if (cl_id == "STARRED") {
        url = addresses.drive_web_url + "/drive/starred";
    } else {
        std::optional<std::string> link;
        if (auto res = stored(cl_id)) link = gdsvc_text(res->props, "webViewLink");
        if (!link) {
            auto res = co_await get_file(cl_id);
            if (res) link = gdsvc_text(res->props, "webViewLink");
        }
        url = link ? *link : gdurls::shareable_url(addresses, cl_id);
    }
    // The address is wrapped with the account's email, so a browser signed in to several accounts
    // can open the page with the right one.
    co_return gdurls::account_chooser_url(addresses, var(sync::ACCOUNT)->email, url);
}

async::Co<StorageInfo> GDCloudService::get_backup_storage_info() {
    AboutRes about = co_await client_->get_about();
    StorageInfo info;
    if (auto quota = about.get(AboutRes::storageQuota)) {
        // Missing usage counts as 0, but a missing limit is passed on as missing, because 0 would
        // read as a full account. Without any quota in the answer, info keeps its defaults.
        info.used_bytes = quota->get(StorageQuotaRes::usage).value_or(0);
        info.limit_bytes = quota->get(StorageQuotaRes::limit);
    }
    co_return info;
}

// ---- further operations ----

async::Task<std::string> GDCloudService::get_domain() {
    Json info = co_await client_->get_user_info();
    // Gives an empty string when the account information names no domain, so callers can tell the
    // two cases apart without an optional.
    co_return gdsvc_text(info, "hd").value_or("");
}

async::Task<std::optional<RevisionRes>> GDCloudService::get_revision(std::string cl_id,
                                                                     std::string revision_id) {
    auto revision = co_await client_->get_revision(cl_id, revision_id);
    co_return revision;
}

async::Task<FullCloudResource> GDCloudService::update_properties(std::string cl_id,
                                                                 Properties properties) {
    FileUpdate update;
    // Only the properties are set on the update, leaving name, parents and starred flag unset in
    // the request object. set_file_starred builds its update in the same way.
    update.properties = std::move(properties);
    FileRes f = co_await client_->update_file(cl_id, std::move(update));
    co_return to_full_resource(f);
}

async::Task<FullCloudResource> GDCloudService::set_file_starred(std::string cl_id, bool starred) {
    FileUpdate update;
    update.starred = starred;
    FileRes f = co_await client_->update_file(cl_id, std::move(update));
    co_return to_full_resource(f);
}

async::Task<std::optional<std::string>> GDCloudService::get_thumbnail_image(std::string cl_id) {
    auto image = co_await client_->get_thumbnail_image(cl_id);
    co_return image;
}

async::Task<GDCloudService::SearchPage> GDCloudService::list_items(SearchParams params) {
    FileListRes page = co_await client_->list_items(std::move(params));
    SearchPage out;
    out.resources = gdsvc_convert(page.value(FileListRes::files));
    out.next_page_token = page.get(FileListRes::nextPageToken);
    // An empty token is turned into no token, so a caller that loops while there is one stops at
    // the last page.
    if (out.next_page_token && out.next_page_token->empty()) out.next_page_token.reset();
    co_return out;
}

// ---- backup root ----

void GDCloudService::adopt_backup_root_node(const FullCloudResource& resource) {
    auto db = sync_db();
    live_db()->save_resource(resource);
    auto item = resource.as_CloudItem();
    item.cl_type = CloudType::SPECIAL;
    if (db->get_cl_node(GDSVC_BACKUP_ID))
        db->update_cl_node(GDSVC_BACKUP_ID, item);
    else
        db->add_cl_node(item, std::nullopt, GDSVC_BACKUP_ID);
    record_backup_root(GDSVC_BACKUP_ID);
    refresh_children(GDSVC_BACKUP_ID, true);
}

bool GDCloudService::adopt_from_app_data(const FullCloudResource& resource) {
    auto live = live_db();
    // The resource is saved whatever the result, because the space's top folder and the backup
    // folder may be reported in either order. If the backup folder comes first and its parent is
    // unknown, it is only stored; when the parent arrives, the branch below finds it by name and
    // adopts it.
    live->save_resource(resource);
    const std::string name = base_names().at(SpecialNodeID::BACKUP);
    if (resource.cl_parent_ids.empty()) {
        // The application-data folder itself.
        auto child = live->get_child_with_name(resource.cl_id, name);
        if (!child) return false;
        auto full = live->get_full_resource(child->cl_id);
        if (!full || full->cl_type != CloudType::FOLDER) return false;
        adopt_backup_root_node(*full);
        return true;
    }
    if (resource.cl_name != name || resource.cl_type != CloudType::FOLDER) return false;
    // A matching name is not enough: the parent must be stored and have no parents itself, which
    // makes it the top of the space. A folder with the same name deeper down is not adopted.
    auto parent = live->get_full_resource(resource.cl_parent_ids.front());
    if (!parent || !parent->cl_parent_ids.empty()) return false;
    adopt_backup_root_node(resource);
    return true;
}

async::Task<std::optional<sync::CloudNode>> GDCloudService::get_backup_root() {
    // A root that is already recorded answers without a request. It also turns the scope flag on,
    // so that listings and change pages include the space after a restart too.
    if (auto node = find_recorded_backup_root()) {
        app_data_scope_ = true;
        co_return node;
    }
    const std::string name = base_names().at(SpecialNodeID::BACKUP);
    std::vector<FileRes> found;
    bool granted = true;
    try {
        std::string q =
            fmt::format("trashed=false and '{}' in parents and name='{}' and mimeType='{}'",
                        APP_DATA_FOLDER, escape_query_text(name), FOLDER_MIMETYPE);
        found = co_await client_->list_by_query(q, true, true);
    } catch (const cloud::InsufficientPermissions&) {
        // The account did not grant the application-data scope: no backup, no error.
        granted = false;
    }
    if (!granted) co_return std::nullopt;
    app_data_scope_ = true;
    // While the query was waiting, a change page may have adopted the folder through
    // adopt_from_app_data. The recorded root is taken then, and the query result is not adopted
    // over it.
    if (auto node = find_recorded_backup_root()) co_return node;
    if (found.empty()) co_return std::nullopt;
    adopt_backup_root_node(to_full_resource(found.front()));
    co_return sync_db()->get_cl_node(GDSVC_BACKUP_ID);
}

async::Task<sync::CloudNode> GDCloudService::setup_backup_root() {
    // Creates the folder only when none could be found. The second lookup after the request is
    // there because another coroutine may have recorded a root during the wait, and that one then
    // holds.
    if (auto node = co_await get_backup_root()) co_return *node;
    const std::string name = base_names().at(SpecialNodeID::BACKUP);
    FileRes f = co_await client_->insert_folder(APP_DATA_FOLDER, name, cloud::now_unix_time());
    if (auto node = find_recorded_backup_root()) co_return *node;
    app_data_scope_ = true;
    adopt_backup_root_node(to_full_resource(f));
    co_return *sync_db()->get_cl_node(GDSVC_BACKUP_ID);
}

// ---- the Starred view ----

void GDCloudService::publish_starred(std::vector<StarredUpdatePtr> updates) {
    // Subscribers are not woken for a batch in which nothing happened to the starred set.
    if (updates.empty()) return;
    StarredUpdates record;
    record.updates = std::move(updates);
    starred_hub_.publish(std::move(record));
}

// Compares the wanted flag with membership in the set. Starred and present gives an update,
// starred and absent an add, unstarred and present a remove, and unstarred and absent nothing. The
// database is changed here, but in_set is not: the caller must adjust it, or a second change of
// the same item in the batch would be judged by the old state.
std::optional<StarredUpdatePtr> GDCloudService::starred_update(
    const CloudNodeChoice& node, const CloudResource& resource, bool starred,
    const std::set<std::int64_t>& in_set) {
    const bool member = in_set.contains(node.node_id);
    if (starred && member) {
        auto u = std::make_shared<StarredNodeUpdate>();
        u->cl_node_choice = node;
        u->cl_res = resource;
        return u;
    }
    if (starred) {
        sync_db()->add_to_starred(node.node_id);
        auto u = std::make_shared<StarredNodeAdd>();
        u->cl_node_choice = node;
        u->cl_res = resource;
        return u;
    }
    if (member) {
        sync_db()->remove_from_starred(node.node_id);
        auto u = std::make_shared<StarredNodeRemove>();
        u->cl_node_choice = node;
        u->cause = REMOVED_FROM_STARRED;
        return u;
    }
    return std::nullopt;
}

void GDCloudService::_preprocess_changes(std::vector<ChangePtr>& changes) {
    auto db = sync_db();
    std::set<std::int64_t> in_set;
    for (const auto& c : db->get_starred_cl_node_choices()) in_set.insert(c.node_id);
    std::vector<StarredUpdatePtr> updates;
    for (const auto& change : changes) {
        if (const auto* rc = dynamic_cast<const ResourceChange*>(change.get())) {
            // An item without a node has nothing the starred set could refer to and is skipped. Of
            // several nodes for one cloud id, the first stands for the item, here and in
            // list_starred_items.
            auto nodes = db->get_cl_node_choices(rc->full_cl_res.cl_id);
            if (nodes.empty()) continue;
            const bool starred = gdsvc_flag(rc->full_cl_res.props, "starred");
            if (auto u = starred_update(nodes.front(), rc->full_cl_res.as_CloudResource(), starred,
                                        in_set)) {
                updates.push_back(*u);
                // Keeps the set in step within the batch. If an item is starred and then renamed
                // in one page, the first change gives an add and the second an update, not two
                // adds.
                if (starred)
                    in_set.insert(nodes.front().node_id);
                else
                    in_set.erase(nodes.front().node_id);
            }
        } else if (const auto* rd = dynamic_cast<const ResourceDelete*>(change.get())) {
            // Here all nodes of the id are gone through, since each may be in the set. erase
            // returns 0 for a node that is not, which skips it; its result thus serves as test and
            // removal in one.
            for (auto& node : db->get_cl_node_choices(rd->cl_id)) {
                if (!in_set.erase(node.node_id)) continue;
                db->remove_from_starred(node.node_id);
                auto u = std::make_shared<StarredNodeRemove>();
                u->cl_node_choice = std::move(node);
                u->cause = REMOVED;
                updates.push_back(std::move(u));
            }
        }
    }
    publish_starred(std::move(updates));
}

// Brings the local starred set in line with a full listing from Drive. Listed items are added or
// updated, members no longer listed are removed, and the updates are published together at the
// end.
async::Task<void> GDCloudService::list_starred_items() {
    auto files = co_await client_->list_starred_items();
    auto db = sync_db();
    std::set<std::int64_t> in_set;
    for (const auto& c : db->get_starred_cl_node_choices()) in_set.insert(c.node_id);
    // A snapshot from before the requests in the loop below. During those waits a change page may
    // star further items, and the clean-up must not remove them just because this older listing
    // lacks them.
    const std::set<std::int64_t> before = in_set;
    std::set<std::int64_t> listed;
    std::vector<StarredUpdatePtr> updates;
    for (const auto& file : files) {
        auto res = to_full_resource(file);
        // Ancestors the tree does not know yet come first, top down, so the item gets a node.
        std::vector<FullCloudResource> chain;
        const FullCloudResource* current = &res;
        // Climbs by first parent until it meets one with a node, one Drive does not return, an
        // item without parents, or the depth limit. The id is copied before the push_back, since
        // growing the vector may move the element that current points to; current is set again
        // right after.
        for (int depth = 0; depth < GDSVC_MAX_ANCESTORS && !current->cl_parent_ids.empty();
             ++depth) {
            std::string parent_id = current->cl_parent_ids.front();
            if (!db->get_cl_node_choices(parent_id).empty()) break;
            auto parent = co_await get_file(parent_id);
            if (!parent) break;
            chain.push_back(std::move(*parent));
            current = &chain.back();
        }
        // The chain was collected from the bottom up, so it is walked in reverse. For an item in
        // C, in B, in a known folder A, the chain is C, B and the order of processing is B, C,
        // item, so each parent comes before its child.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) process_resource(*it);
        process_resource(res);
        auto nodes = db->get_cl_node_choices(res.cl_id);
        if (nodes.empty()) continue;
        listed.insert(nodes.front().node_id);
        if (auto u = starred_update(nodes.front(), res.as_CloudResource(), true, in_set)) {
            updates.push_back(*u);
            in_set.insert(nodes.front().node_id);
        }
    }
    for (const auto& node : db->get_starred_cl_node_choices()) {
        // Removed are members that were there before the loop and are missing from the listing. An
        // item that got no node was not put in listed, but it has no current node to remove
        // either.
        if (listed.contains(node.node_id) || !before.contains(node.node_id)) continue;
        db->remove_from_starred(node.node_id);
        auto u = std::make_shared<StarredNodeRemove>();
        u->cl_node_choice = node;
        u->cause = REMOVED_FROM_STARRED;
        updates.push_back(std::move(u));
    }
    // Sent even if nothing changed, so subscribers learn that a full listing has finished. The
    // list is therefore not empty, and publish_starred does send it.
    updates.push_back(std::make_shared<StarredItemsRefresh>());
    publish_starred(std::move(updates));
}

// Takes the shared pointer by value, so the coroutine's own frame keeps the service alive until
// the listing ends. Running the member directly would leave just a bare this in the frame.
async::Task<void> GDCloudService::run_starred_listing(std::shared_ptr<GDCloudService> self) {
    co_await self->list_starred_items();
}

void GDCloudService::refresh_starred_items() {
    // A call during a running listing does nothing, so two listings don't change the starred set
    // at the same time. Once the last one is done, whether it succeeded or failed, a new one can
    // start.
    if (starred_listing_ && !starred_listing_->done()) return;
    auto self = std::static_pointer_cast<GDCloudService>(shared_from_this());
    auto ref = async::spawn(run_starred_listing(self), "starred listing");
    starred_listing_ = ref;
    sync::SubTaskHandlers handlers;
    // A failed listing is logged and goes no further. The starred rows stay as they were until a
    // later listing, since removals come only after all requests have succeeded.
    handlers.on_error = [](async::TaskRef, std::exception_ptr e) {
        log::warning_exc(e, "Listing the starred items failed");
    };
    subs().add(ref, {{"starred", std::string("listing")}}, std::move(handlers));
}

std::vector<std::pair<CloudNodeChoice, CloudResource>>
GDCloudService::get_starred_child_choices_and_resources() {
    std::vector<std::pair<CloudNodeChoice, CloudResource>> out;
    auto live = live_db();
    for (auto& choice : sync_db()->get_starred_cl_node_choices())
        if (auto res = live->get_resource(choice.cl_id)) out.emplace_back(std::move(choice), *res);
    return out;
}

}  // namespace orvane::gd
