// The shared steps of the Drive works, the export download, and their registration.
#include "gd/gd_works.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "api/desktopapi.h"
#include "api/syncprefsapi.h"
#include "async/coreloop.h"
#include "fs/fs_impl.h"
#include "fs/mime_types.h"
#include "gd/gd_cloud_service.h"
#include "gd/gd_link.h"
#include "gd/gd_records.h"
#include "gd/gd_syncer.h"
#include "gd/gd_tree.h"
#include "sync/cloud/errors.h"
#include "sync/engine/supervisor.h"
#include "utils/log.h"

namespace orvane::gd {

using api::syncprefsapi::ExportOption;

namespace {

// The types tried by is_export_mime_type. Other Google types, folders among them, are not
// considered there.
constexpr std::array<std::string_view, 4> GDWORKS_EXPORTED_TYPES = {
    "application/vnd.google-apps.document", "application/vnd.google-apps.drawing",
    "application/vnd.google-apps.presentation", "application/vnd.google-apps.spreadsheet"};

bool gdworks_is_permission_error(const std::filesystem::filesystem_error& e) {
    return e.code() == std::errc::permission_denied ||
           e.code() == std::errc::operation_not_permitted;
}

}  // namespace

// The BLOB test keeps folders out, whose MIME type is Google-native too. An item without a MIME
// type is not a Google item.
bool is_google_item(const sync::CloudItem& item) {
    return item.cl_type == sync::CloudType::BLOB && item.cl_mime_type &&
           is_google_native(*item.cl_mime_type);
}

// Searches export_mime_type backwards, over four types and two options, eight pairs at most. LINK
// is left out, so being the type of a link file is not enough to match.
bool is_export_mime_type(std::string_view mime_type) {
    for (auto type : GDWORKS_EXPORTED_TYPES)
        for (auto option : {ExportOption::MS_OFFICE, ExportOption::OPEN_DOCUMENT})
            if (export_mime_type(type, option) == mime_type) return true;
    return false;
}

// Times less than a second apart count as the same: 10.0 is not earlier than 10.9 but is earlier
// than 11.0. False in both directions therefore means equal, not unknown.
bool gd_earlier(double a, double b) {
    return b - a >= 1.0;
}

// Throws instead of returning null, also when the work has no service, so callers use the result
// unchecked.
std::shared_ptr<GDCloudService> gd_cloud_of(const sync::FileWork& work) {
    auto service = std::dynamic_pointer_cast<GDCloudService>(work.cloud());
    if (!service) throw orvane::Error("The account's cloud service is not Google Drive's");
    return service;
}

// ---- head revisions ----

async::Co<std::optional<double>> head_revision_time(std::shared_ptr<GDCloudService> service,
                                                    std::string cl_id) {
    auto revision = co_await service->get_revision(cl_id, "head");
    if (!revision) co_return std::nullopt;
    // A revision without a modified time yields the process start time, the default RevisionRes
    // declares; nullopt means that there was no revision at all.
    co_return revision->value(RevisionRes::modifiedTime);
}

// Recording is best effort: errors from the request do not reach the caller, and the value stored
// earlier then stays. Missing revision support and refused access are expected and pass silently,
// others are logged.
async::Co<void> record_head_revision(std::shared_ptr<GDCloudService> service,
                                     std::shared_ptr<sync::LiveDB> live_db, std::string cl_id) {
    std::optional<double> head;
    std::exception_ptr error;
    try {
        head = co_await head_revision_time(service, cl_id);
    } catch (const GDRevisionsNotSupported&) {
    } catch (const cloud::InsufficientPermissions&) {
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) log::warning_exc(error, "While retrieving cloud head revision");
    if (!head) co_return;
    live_db->set_cl_extras(cl_id, sync::CloudExtra::LAST_SYNCED_REV_MTIME, db::Json(*head));
}

// A stored value that is not a number is treated like none, and conflict checks then compare only
// the local and cloud times.
std::optional<double> last_synced_rev_mtime(sync::LiveDB& live_db, std::string_view cl_id) {
    auto stored = live_db.get_cl_extras(cl_id, sync::CloudExtra::LAST_SYNCED_REV_MTIME);
    if (!stored || !stored->is_number()) return std::nullopt;
    return stored->get<double>();
}

// ---- DownloadGDSpecial ----

async::Task<void> DownloadGDSpecial::select_item() {
    auto service = cloud();
    const std::string url = co_await service->get_url_for(f.cl_item.cl_id);
    // The address comes from the service, so it is checked before being handed to the desktop, and
    // opening is skipped if nothing provides that call.
    if (!is_openable_link_url(url)) {
        log::warning("Not opening the address of {}: not a web address",
                     ::orvane::repr(f.cl_item.cl_id));
        co_return;
    }
    if (api::desktopapi::open_url.provided()) co_await api::desktopapi::open_url(url);
}

// Exports the document into memory, then writes it to the partial file at f.sub_fs_path. The
// destination computed here only names the file in the permission prompt.
async::Task<void> DownloadGDSpecial::_do() {
    _reset_progress();
    auto& fsi = fs::impl();
    std::string parent_path;
    // The parent's live path is preferred. Without one the work drops if the parent is required,
    // or else falls back to the partial file's folder.
    if (auto live = supervisor()->get_live_path(f.parent_id)) {
        parent_path = *live;
    } else if (f.check_parent_path) {
        throw sync::Drop("Parent is missing");
    } else {
        parent_path = std::filesystem::path(f.sub_fs_path).parent_path().string();
    }
    auto service = gd_cloud_of(*this);
    // The extension the export option gave the local name decides the format.
    const std::string name = fsi.sanitize_name(service->get_local_name(f.cl_item), parent_path);
    // A name whose type is unknown is exported in the link format of the document's type.
    const std::string mime = fs::mime::get_mime_type(name).value_or(
        export_mime_type(f.cl_item.cl_mime_type.value_or(""), ExportOption::LINK));
    const std::string destination = (std::filesystem::path(parent_path) / name).string();

    // The size is not known before the export starts, so progress begins at 0 and is begun again
    // if the stream reports a length.
    _begin_download(f.cl_item.cl_name, 0);
    auto stream = co_await service->export_file(f.cl_item.cl_id, mime);
    if (stream->length()) _begin_download(f.cl_item.cl_name, *stream->length());
    std::string content;
    for (;;) {
        auto chunk = co_await stream->next();
        if (!chunk) break;
        content += *chunk;
        _download_bytes(static_cast<std::int64_t>(chunk->size()));
        // Checked after each chunk, so an interruption takes effect before anything has been
        // written to disk.
        if (is_interrupted()) {
            stream->close();
            throw sync::Drop("Interrupted");
        }
    }

    std::exception_ptr permission;
    try {
        fs::UniqueFd fd = fsi.open_reg(f.sub_fs_path, fs::OpenMode::WRITE);
        fsi.hide(f.sub_fs_path);
        std::size_t done = 0;
        while (done < content.size()) {
            // write may take fewer bytes than asked: after 4096 of 10000, the next pass sends the
            // remaining 5904 from offset 4096. A call broken off by a signal is simply repeated.
            const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::filesystem::filesystem_error(
                    "Could not write the partial file", f.sub_fs_path,
                    std::error_code(errno, std::generic_category()));
            }
            done += static_cast<std::size_t>(n);
        }
        ::fsync(fd.get());
    } catch (const std::filesystem::filesystem_error& e) {
        if (!gdworks_is_permission_error(e)) throw;
        permission = std::current_exception();
    }
    // Only permission errors reach the prompt; other filesystem errors were rethrown above.
    if (permission) {
        _reset_progress();
        co_await _prompt_local_permission("download", destination);
    }
}

// ---- registration ----

void register_gd_works(sync::TemplateTable& table) {
    // Each line binds a Drive class to the generic work it stands in for, so a new Drive variant
    // needs its own entry here.
    table.register_concrete<GDCloudService, sync::cloudwork::CloudService>();
    table.register_concrete<GDTree, sync::Tree>();
    table.register_concrete<ChangeSyncedGDDir, sync::ChangeSyncedDir>();
    table.register_concrete<DownloadGDBlob, sync::DownloadBlob>();
    table.register_concrete<MountTopGDItem, sync::MountTopItem>();
    table.register_concrete<AddLocalGDItem, sync::AddLocalItem>();
    table.register_concrete<AddCloudGDItem, sync::AddCloudItem>();
    table.register_concrete<ModifyLocalGDReg, sync::ModifyLocalReg>();
    table.register_concrete<ModifyCloudGDReg, sync::ModifyCloudReg>();
    table.register_concrete<RemoveCloudGDItem, sync::RemoveCloudItem>();
}

// May be called repeatedly and from several threads: call_once fills GDSyncer's table a single
// time.
void register_gd_works() {
    static std::once_flag once;
    std::call_once(once, [] { register_gd_works(GDSyncer::templates()); });
}

}  // namespace orvane::gd
