/*
 * Moves content between the local disk and the cloud: DownloadBlob fills a hidden partial file,
 * ModifyLocalReg puts such a file in place of the local one, ModifyCloudReg uploads a local
 * change, and AddCloudItem uploads or adopts a new local item. The last three look at the local
 * file again after long waits, since it can change meanwhile. Outcomes other than plain success
 * are thrown: Drop gives the work up, Retry asks for another run, Complete says nothing is left to
 * do. Edits on both sides are passed between the two modifying works as operations on the node's
 * changer.
 */
#include "sync/engine/transfer_works.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "api/desktopapi.h"
#include "api/settingsapi.h"
#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "fs/fs_impl.h"
#include "fs/mime_types.h"
#include "sync/cloud/errors.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/file_system.h"
#include "sync/engine/node_work.h"
#include "sync/engine/prompts.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/update_records.h"
#include "sync/engine/vars.h"
#include "sync/engine/local_values.h"
#include "utils/log.h"

namespace orvane::sync {

using cloudwork::UploadSession;
using ConflictOption = api::syncprefsapi::ConflictResolutionOption;
using api::syncprefsapi::ConflictCase;

namespace {

bool transfer_is_permission_error(const std::filesystem::filesystem_error& e) {
    return e.code() == std::errc::permission_denied ||
           e.code() == std::errc::operation_not_permitted;
}

// How an upload failed, for the two uploading works' shared handling of it.
enum class TransferUploadFailure {
    OTHER,
    STOPPED,
    CANCEL,
    READ,
    PERMISSION,
    GONE,
    EXPIRED,
    DENIED,
    SERVER,
    FULL
};

// Turns the exception into a kind so that callers can act on it outside a catch block, where
// co_await is allowed: several kinds lead to a prompt. Handlers are tried from the top, so a class
// derived from another one listed must stand above it. A file-system error that is not about
// permissions leaves its handler and ends as OTHER.
TransferUploadFailure transfer_upload_failure(std::exception_ptr error) {
    using Kind = TransferUploadFailure;
    try {
        std::rethrow_exception(error);
    } catch (const cloud::ReadStopped&) {
        return Kind::STOPPED;
    } catch (const AwareChunkedReader::Cancel&) {
        return Kind::CANCEL;
    } catch (const cloud::ReadError&) {
        return Kind::READ;
    } catch (const std::filesystem::filesystem_error& e) {
        if (transfer_is_permission_error(e)) return Kind::PERMISSION;
    } catch (const cloud::NotFound&) {
        return Kind::GONE;
    } catch (const cloud::UploadSessionExpired&) {
        return Kind::EXPIRED;
    } catch (const cloud::InsufficientPermissions&) {
        return Kind::DENIED;
    } catch (const cloud::StorageQuotaExceeded&) {
        return Kind::FULL;
    } catch (const cloud::ServerError&) {
        return Kind::SERVER;
    } catch (const std::exception&) {
    }
    return Kind::OTHER;
}

FSItem transfer_fs_item(std::string name, const fs::FileInfo& info) {
    return FSItem{std::move(name), std::string(to_text(info.type)), info.mtime(), info.size,
                  info.node_id};
}

std::string transfer_parent_dir(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

// Makes what was written to the folder's entries durable (a rename, a new partial file).
void transfer_fsync_dir(const std::string& dir) {
    // Best effort: a folder that cannot be opened is left without the sync, and the caller is not
    // told.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Syncer* transfer_syncer(WorkGroup& group) {
    return dynamic_cast<Syncer*>(&group);
}

}  // namespace

// ---- file slots ----

async::Co<void> FileSlot::acquire(std::shared_ptr<Supervisor> supervisor) {
    // A slot already held is not taken twice, so one release is enough however often a work
    // acquires.
    if (held_) co_return;
    co_await supervisor->file_access().acquire();
    supervisor_ = std::move(supervisor);
    held_ = true;
}

// Does nothing when no slot is held, so error paths can call it without knowing how far the work
// got. The supervisor kept since acquire makes sure that the slot goes back to where it came from.
void FileSlot::release() {
    if (!held_) return;
    held_ = false;
    supervisor_->file_access().release();
    supervisor_.reset();
}

// ---- upload sessions ----

std::optional<UploadSession> load_upload_session(LiveDB& live_db, std::string_view cl_id,
                                                 std::string_view key) {
    auto stored = live_db.get_upload_session(cl_id, key);
    if (!stored) return std::nullopt;
    try {
        return stored->get<UploadSession>();
    } catch (const std::exception& e) {
        log::warning("Unreadable upload session record {} of {}: {}", ::orvane::repr(key),
                     ::orvane::repr(cl_id), e.what());
        // Dropped so that later attempts do not stumble over it; the caller sees no session and
        // makes a new one.
        live_db.delete_upload_session(cl_id, key);
        return std::nullopt;
    }
}

bool store_upload_session(LiveDB& live_db, std::string_view cl_id, std::string_view key,
                          const UploadSession& session) {
    return live_db.save_upload_session(cl_id, key, db::Json(session));
}

// Finds a session the upload can go on with, or makes one; the second value is true for a new
// session. A stored one is taken up only while it has not expired and the file's time and size are
// those it was made for. Resumed after an edit, it would join the start of one version to the end
// of another.
async::Co<std::pair<UploadSession, bool>> get_upload_session(
    std::shared_ptr<LiveDB> live_db, std::shared_ptr<cloudwork::CloudService> cloud,
    std::string cl_id, std::string key, fs::FileInfo info,
    std::function<async::Co<UploadSession>()> create) {
    if (auto stored = load_upload_session(*live_db, cl_id, key)) {
        if (!stored->has_expired() && stored->fs_mtime == info.mtime() &&
            stored->fs_size == info.size)
            co_return std::pair{*stored, false};
        log::info("Discarding the stored upload session {} of {}", ::orvane::repr(key),
                  ::orvane::repr(cl_id));
        co_await delete_upload_session(live_db, cloud, cl_id, key);
    }
    UploadSession session = co_await create();
    // Saved before the caller sends content, so that an upload cut short finds its session again.
    // If create fails, nothing is stored.
    store_upload_session(*live_db, cl_id, key, session);
    co_return std::pair{session, true};
}

async::Co<void> delete_upload_session(std::shared_ptr<LiveDB> live_db,
                                      std::shared_ptr<cloudwork::CloudService> cloud,
                                      std::string cl_id, std::string key) {
    auto stored = load_upload_session(*live_db, cl_id, key);
    // The local record goes first, whatever the cloud answers, so that the next attempt cannot
    // pick up a session that is being deleted.
    live_db->delete_upload_session(cl_id, key);
    if (!stored) co_return;
    std::exception_ptr error;
    try {
        co_await cloud->delete_upload_session(stored->upload_uri);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    // The cloud forgets unused sessions on its own; a failed delete loses nothing.
    if (error) log::warning_exc(error, "While deleting an upload session");
}

// ---- DownloadBlob ----

std::string DownloadBlob::destination_path() const {
    // With the parent's path unknown the result is the bare name: a.txt instead of /d/a.txt.
    auto parent = const_cast<DownloadBlob*>(this)->supervisor()->get_live_path(f.parent_id);
    return (std::filesystem::path(parent.value_or("")) / f.cl_item.cl_name).string();
}

async::Task<void> DownloadBlob::select_item() {
    auto service = cloud();
    const std::string url = co_await service->get_url_for(f.cl_item.cl_id);
    if (api::desktopapi::open_url.provided()) co_await api::desktopapi::open_url(url);
}

namespace {

struct BlobSinkState {
    // Borrowed: the UniqueFd in _do() owns it and must outlive the last write.
    int fd = -1;
    std::string path;
    std::function<void(std::string_view)> on_bytes;
};

// Writes the whole chunk, going on after a short write, and reports it afterwards. The order
// matters: hash and progress count bytes already in the partial file, and when on_bytes throws
// Drop the chunk stays there for a resumed download.
async::Task<void> blob_write(std::shared_ptr<BlobSinkState> state, std::string chunk) {
    std::size_t done = 0;
    while (done < chunk.size()) {
        const ssize_t n = ::write(state->fd, chunk.data() + done, chunk.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::filesystem::filesystem_error(
                "Could not write the partial file", state->path,
                std::error_code(errno, std::generic_category()));
        }
        done += static_cast<std::size_t>(n);
    }
    state->on_bytes(chunk);
    co_await async::yield_now();
}

}  // namespace

// Works in steps that share offset and the running hash: bytes already in the partial file are
// hashed, the rest is appended from there, and the digest of the whole is compared at the end.
// Unless the cloud refuses the range or the checksum differs, a failed download leaves the partial
// file, so that the next run can go on from it.
async::Task<void> DownloadBlob::_do() {
    _reset_progress();
    auto sup = supervisor();
    if (f.check_parent_path && !sup->get_live_path(f.parent_id)) throw Drop("Parent path is gone");
    auto& fsi = fs::impl();
    const std::string& sub = f.sub_fs_path;

    std::exception_ptr permission;
    bool existed = false;
    try {
        auto current = fsi.get_file_info(sub);
        // Something else in the partial file's place is never appended to.
        if (current && current->type != fs::FileType::REG) {
            fsi.delete_reg(sub);
            current.reset();
        }
        existed = current.has_value();
        // Created empty first, so that it is hidden before content arrives.
        if (!existed) {
            fsi.open_reg(sub, fs::OpenMode::WRITE);
            fsi.hide(sub);
        }
    } catch (const std::filesystem::filesystem_error& e) {
        if (!transfer_is_permission_error(e)) throw;
        // Kept for after the try block, because co_await cannot stand in a handler.
        permission = std::current_exception();
    }
    if (permission) co_await _prompt_local_permission("download", destination_path());

    _begin_download(f.cl_item.cl_name, f.cl_item.cl_size.value_or(0));
    // False when the checksum is missing or of an unknown kind; bytes already held are then not
    // reused, and the comparison at the end has nothing to object to.
    const bool hashing = _new_hash(f.cl_item.cl_checksum);
    std::int64_t offset = 0;
    if (existed && !hashing) {
        // Without a checksum nothing proves the bytes held belong to this version.
        log::info("Downloading {} from the start: no checksum to verify a resumed download",
                  ::orvane::repr(sub));
        fsi.open_reg(sub, fs::OpenMode::WRITE);
    } else if (existed) {
        std::exception_ptr read_error;
        try {
            fs::UniqueFd fd = fsi.open_reg(sub, fs::OpenMode::READ);
            // Feeds the held bytes to the hash as if just downloaded: with 3 MB of 10 MB held,
            // offset ends at 3 MB, the progress shows 3 MB and the download asks for the rest.
            std::string block(AwareChunkedReader::hash_chunk_size, '\0');
            for (;;) {
                const ssize_t n = ::pread(fd.get(), block.data(), block.size(), offset);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw std::filesystem::filesystem_error(
                        "Could not read the partial file", sub,
                        std::error_code(errno, std::generic_category()));
                }
                if (n == 0) break;
                _update_hash(std::string_view(block.data(), static_cast<std::size_t>(n)));
                offset += n;
                _download_bytes(n);
                co_await async::yield_now();
                if (is_interrupted()) throw Drop("Interrupted");
            }
        } catch (const std::exception&) {
            read_error = std::current_exception();
        }
        if (read_error) {
            log::warning_exc(read_error, "While computing partial checksum");
            std::rethrow_exception(read_error);
        }
    }

    // A partial file whose digest already matches is whole, as when an earlier run ended before
    // the file was moved into place: nothing is downloaded.
    if (!(existed && hashing && _matched_hash())) {
        std::exception_ptr error;
        try {
            fs::UniqueFd fd = fsi.open_reg(sub, fs::OpenMode::APPEND);
            auto state = std::make_shared<BlobSinkState>();
            state->fd = fd.get();
            state->path = sub;
            // Called by blob_write after each chunk is written; the Drop thrown here is what stops
            // an interrupted download between two chunks.
            state->on_bytes = [this](std::string_view bytes) {
                _update_hash(bytes);
                _download_bytes(static_cast<std::int64_t>(bytes.size()));
                if (is_interrupted()) throw Drop("Interrupted");
            };
            cloudwork::ChunkSink sink = [state](std::string chunk) {
                return blob_write(state, std::move(chunk));
            };
            auto service = cloud();
            co_await service->download_from(f.cl_item.cl_id, offset, std::move(sink));
            // Durable before anyone moves it into place.
            const int raw = fd.get();
            auto flush = [raw] { return ::fsync(raw); };
            co_await async::exec(std::move(flush));
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        if (error) {
            enum class Kind { OTHER, PERMISSION, RANGE };
            Kind kind = Kind::OTHER;
            try {
                std::rethrow_exception(error);
            } catch (const std::filesystem::filesystem_error& e) {
                if (transfer_is_permission_error(e)) kind = Kind::PERMISSION;
            } catch (const cloud::RangeNotSatisfiable&) {
                kind = Kind::RANGE;
            } catch (const std::exception&) {
            }
            if (kind == Kind::PERMISSION) {
                _reset_progress();
                co_await _prompt_local_permission("download", destination_path());
            }
            // The cloud has nothing from offset on, as with 12 MB held of a file that now has 10
            // MB. Kept, the partial file would lead to the same request at the next run.
            if (kind == Kind::RANGE) {
                log::info("Permanently deleting the outdated sub file: {}", sub);
                fsi.delete_reg(sub);
            }
            std::rethrow_exception(error);
        }
    }

    // The file is deleted because a later run would hash the wrong bytes again and append to them.
    // Without a running hash there is no mismatch, and ignore_checksum accepts the content as it
    // came.
    if (!f.ignore_checksum && _mismatched_hash()) {
        log::info("Permanently deleting the sub file due to checksum mismatch: {}", sub);
        fsi.delete_reg(sub);
        throw cloud::ChecksumMismatchError(f.cl_item.cl_name + ": Mismatched checksum");
    }
}

// ---- ModifyLocalReg ----

async::Co<void> ModifyLocalReg::_handle_excluded(std::string, CloudResource) {
    // The co_return below is not reached, but it makes this a coroutine, so the Drop comes out
    // where the caller awaits it.
    throw Drop("Name is excluded locally");
    co_return;
}

// Cheapest test first: time, then size, and the file is read only when both agree. True needs a
// checksum that can be computed and matches; without one the answer is false and the download goes
// ahead.
async::Co<bool> ModifyLocalReg::_is_up_to_date(std::string path, fs::FileInfo info,
                                               CloudResource resource) {
    // Times less than a second apart count as equal: 100.0 and 100.9 do, 100.0 and 101.0 do not.
    if (std::abs(info.mtime() - resource.cl_mtime) >= 1.0) co_return false;
    if (!resource.cl_size || *resource.cl_size != info.size) co_return false;
    if (!_new_hash(resource.cl_checksum)) co_return false;
    auto reader = std::make_shared<AwareChunkedReader>(path, info, AwareChunkedReader::Callback{},
                                                       AwareChunkedReader::hash_chunk_size);
    bool stopped = false;
    try {
        auto cursor = reader->read_chunks(0, std::nullopt);
        for (;;) {
            auto chunk = cursor->next();
            if (!chunk) break;
            _update_hash(*chunk);
            co_await async::yield_now();
        }
    } catch (const cloud::ReadStopped&) {
        stopped = true;
    } catch (const std::exception& e) {
        // A file that cannot be read is taken as out of date, whereas one that changed under the
        // reader makes the work start over.
        log::info("While computing checksum of {}: {}", ::orvane::repr(path), e.what());
        co_return false;
    }
    if (stopped) throw Retry("Local file changed while computing checksum");
    co_return _matched_hash();
}

// Brings a cloud version to the local file. If the content is already there, only the time and the
// database are updated. A local edit not yet uploaded goes to LocalModify unless overwriting is
// allowed. Otherwise the version is downloaded beside the file and moved over it, after a check
// that the file is still as info captured it.
async::Task<void> ModifyLocalReg::_do() {
    auto db = sync_db();
    auto sup = supervisor();
    auto service = cloud();
    auto& fsi = fs::impl();
    FileSlot::Scope slot_scope{slot_};

    auto item = db->get_synced_item(synced_id());
    if (!item) throw Drop("No synced item in DB");
    auto path = sup->get_live_path(synced_id());
    if (!path) throw Drop("Path is gone");
    auto info = fsi.get_file_info(*path);
    if (!info) {
        _check_tree();
        throw Drop("File is gone");
    }
    auto resource = live_db()->get_resource(item->cl_id);
    if (!resource) throw Drop("No cloud resource in live DB");

    // Where the flags lack UPLOAD a local edit cannot go up, so leaving the conflict to an upload
    // would lead nowhere: the cloud's version wins.
    const bool overwrite =
        f.overwrite_local_changes || !has_flag(item->sync_flags, SyncFlag::UPLOAD);
    if (!has_flag(item->sync_flags, SyncFlag::DOWNLOAD))
        throw Drop(
            fmt::format("File modified is inside an L2C 1-way sync target: name={}, node_id={}",
                        resource->cl_name, synced_id()));
    if (service->is_excluded(item->fs_name)) co_await _handle_excluded(*path, *resource);

    // Reading for the hash takes a file slot as a transfer does; it is given back before the
    // conflict check and taken again for the download.
    co_await slot_.acquire(sup);
    if (co_await _is_up_to_date(*path, *info, *resource)) {
        try {
            // Brings the local time to the cloud's exact one. Where that is not permitted the work
            // still counts as done, and the time the file really has is stored below, so that the
            // file does not look edited later.
            fsi.set_mtime(*path, resource->cl_mtime);
        } catch (const std::filesystem::filesystem_error& e) {
            if (!transfer_is_permission_error(e)) throw;
            log::warning("Could not set the modification time of {}: {}", ::orvane::repr(*path),
                         e.what());
        }
        auto now = fsi.get_file_info(*path).value_or(*info);
        db->update_synced_item(
            synced_id(), {},
            {{"fs_mtime", now.mtime()}, {"fs_size", now.size}, {"fs_ino", now.node_id}},
            {{"cl_mtime", resource->cl_mtime},
             {"cl_size", resource->cl_size},
             {"cl_checksum", resource->cl_checksum}});
        throw Complete("File is up to date");
    }
    slot_.release();

    auto defer_to_upload = [&]() {
        log::info("There is a pending local edit of {} that is causing a conflict. {}",
                  ::orvane::repr(*path), repr());
        // LocalModify leads to the upload, whose conflict check decides between the two sides.
        // Without a changer for the node, this work just drops.
        if (auto changer = sup->find_changer_work(synced_id())) changer->new_op(LocalModify{});
    };
    // Compares the file with the values last stored in the database: a difference is an edit that
    // has not been synced yet.
    if (!overwrite && !same_local_values(*item, *info)) {
        defer_to_upload();
        co_await async::yield_now();
        throw Drop("Conflict detected, deferring to LocalModify");
    }

    const std::string dir = transfer_parent_dir(*path);
    auto* syncer = transfer_syncer(group());
    // Lies in the destination's own folder, so that the final move has no need to copy between
    // file systems. The plain name is built from id, checksum and time, so another cloud version
    // gets another partial file.
    const std::string sub =
        (std::filesystem::path(dir) /
         (syncer ? syncer->get_dl_sub_name(resource->as_CloudItem(), dir)
                 : dl_sub_raw_name(resource->cl_id, resource->cl_checksum, resource->cl_mtime)))
            .string();
    const std::int64_t parent_id = item->parent_id.value_or(0);
    co_await slot_.acquire(sup);
    const bool downloaded =
        co_await _download(parent_id, sub, resource->as_CloudItem(), _shall_ignore_checksum());
    slot_.release();
    if (!downloaded) {
        if (is_interrupted()) _handle_download_interrupt(parent_id);
        throw Drop("Download was dropped");
    }
    // The node can go while the download runs; putting the file in place then would bring back an
    // item removed in the cloud.
    if (!db->get_cl_node(synced_id())) throw Drop("The cloud file has been removed");

    // The destination again, just before it is replaced: an edit made during the download is
    // not overwritten unless the cloud version was chosen over local edits.
    auto before = fsi.get_file_info(*path);
    // Compares with info, taken before the download, and so catches what happened since; the
    // earlier test against the database caught older edits. A file deleted meanwhile does not stop
    // the move.
    if (!overwrite && before && *before != *info) {
        defer_to_upload();
        co_await async::yield_now();
        throw Drop("Conflict detected, deferring to LocalModify");
    }
    if (overwrite && before && !same_local_values(*item, *before)) {
        // The local edit loses, but is kept where the user can get it back.
        log::info("Moving the local version of {} to the trash before replacing it",
                  ::orvane::repr(*path));
        fsi.move_to_trash(*path);
    }
    transfer_fsync_dir(dir);
    fsi.move_reg(sub, *path);
    fsi.unhide(*path);
    // Set before the values are read back: the database must store the time the file ends up with,
    // or a later comparison would take it for an edit.
    fsi.set_mtime(*path, resource->cl_mtime);
    transfer_fsync_dir(dir);
    // Read again because the file now in place is the former partial file, with an inode number of
    // its own.
    auto now = fsi.get_file_info(*path);
    if (!now) throw Retry("File vanished right after download");
    db->update_synced_item(
        synced_id(), {},
        {{"fs_mtime", now->mtime()}, {"fs_size", now->size}, {"fs_ino", now->node_id}},
        {{"cl_mtime", resource->cl_mtime},
         {"cl_size", resource->cl_size},
         {"cl_checksum", resource->cl_checksum}});
}

// ---- ModifyCloudReg ----

async::Task<void> ModifyCloudReg::select_item() {
    // Set by _do() once the path is known; before that there is nothing to select.
    if (local_path_ && api::desktopapi::select_file.provided())
        co_await api::desktopapi::select_file(*local_path_, false);
}

// The reader calls this with the start offset first and then with each chunk's size, so uploaded_
// is the position in the file: 8 for a resume at 8, then 10 after 2 more bytes. After an interrupt
// it stops the upload when the syncer is paused or the node's cloud deletion is running; otherwise
// the upload goes on without being counted.
void ModifyCloudReg::on_chunk(std::int64_t count) {
    if (is_interrupted()) {
        auto* syncer = transfer_syncer(group());
        bool cancel = syncer && syncer->is_paused();
        if (!cancel && group().has_var(SUPERVISOR)) {
            auto changer = supervisor()->find_changer_work(synced_id());
            cancel = changer && changer->has_running_op("CloudDelete");
        }
        if (cancel) throw AwareChunkedReader::Cancel("Upload cancelled");
        return;
    }
    uploaded_ += count;
    _upload_bytes(count);
}

// Tells a touch or a rewrite with equal content from an edit, so times are not compared. Size is
// tested first because it costs no reading; without a checksum that can be computed the answer is
// false and the upload goes ahead.
async::Co<bool> ModifyCloudReg::_is_unchanged(std::string path, fs::FileInfo info,
                                              FullCloudResource resource) {
    if (!resource.cl_size || *resource.cl_size != info.size) co_return false;
    if (!_new_hash(resource.cl_checksum)) co_return false;
    auto reader = std::make_shared<AwareChunkedReader>(path, info, AwareChunkedReader::Callback{},
                                                       AwareChunkedReader::hash_chunk_size);
    std::exception_ptr error;
    try {
        auto cursor = reader->read_chunks(0, std::nullopt);
        for (;;) {
            auto chunk = cursor->next();
            if (!chunk) break;
            _update_hash(*chunk);
            co_await async::yield_now();
        }
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) {
        try {
            // A change during reading starts the work over, a read error is left for the prompt
            // below, which needs co_await, and other errors go on to the caller.
            std::rethrow_exception(error);
        } catch (const cloud::ReadStopped&) {
            throw Retry("Local file changed while computing checksum");
        } catch (const cloud::ReadError&) {
        } catch (const std::exception&) {
            log::warning_exc(error, "While computing checksum");
            throw;
        }
        slot_.release();
        co_await _prompt_upload_read_error(std::filesystem::path(path).filename().string());
    }
    co_return _matched_hash();
}

// Returning means that the local version may go up as far as conflicts are concerned; an exception
// means that it may not, or not yet. The cloud's present state is compared with what the row says
// was last synced, so a change made there since then is a conflict even when its time is older
// than the local one.
async::Co<void> ModifyCloudReg::_conflict_resolution(SyncedItem item, FullCloudResource resource,
                                                     fs::FileInfo info) {
    auto service = cloud();
    service->process_resource(resource);
    bool cloud_changed = false;
    if (item.fs_ino.empty()) {
        // Adopted and never compared: the cloud's content was not synced from here.
        cloud_changed = true;
    } else if (resource.cl_checksum) {
        // With a checksum the times do not matter: a cloud file touched but equal in content is no
        // conflict.
        cloud_changed = item.cl_checksum != resource.cl_checksum;
    } else {
        // Without a checksum, a second or more between the times, or another size, counts as a
        // change.
        cloud_changed =
            std::abs(item.cl_mtime - resource.cl_mtime) >= 1.0 || item.cl_size != resource.cl_size;
    }
    if (!cloud_changed) co_return;

    // A label for the log, the prompt and the event; it does not decide which side wins. Equal
    // times give "local".
    const std::string cause = resource.cl_mtime > info.mtime() ? "cloud" : "local";
    log::info("There is a later {} edit of {} that is causing a conflict. {}", cause,
              ::orvane::repr(item.fs_name), repr());
    // One-way targets settle it by direction without asking: no upload keeps the cloud's version,
    // no download the local one. Two-way items follow the user's setting.
    ConflictOption option;
    if (!has_flag(item.sync_flags, SyncFlag::UPLOAD))
        option = ConflictOption::KEEP_CLOUD;
    else if (!has_flag(item.sync_flags, SyncFlag::DOWNLOAD))
        option = ConflictOption::KEEP_LOCAL;
    else {
        auto prefs = sync_prefs();
        option = co_await prefs->get_conflict_resolution_option_for_case(
            ConflictCase::LOCAL_EDIT_CLOUD_EDIT);
    }

    auto publish = [&](std::string mode, ModifyConflictPrompt::Option taken) {
        group().hub().publish(std::make_shared<SyncedItemConflicted>(
            item, ConflictCase::LOCAL_EDIT_CLOUD_EDIT, std::move(mode),
            std::string(ModifyConflictPrompt::option(taken).id), cause));
    };
    // Queues the opposite transfer with leave to overwrite; ModifyLocalReg then moves the local
    // edit to the trash before it replaces the file. This work must drop afterwards, or it would
    // upload the version that lost.
    auto keep_cloud = [&]() {
        if (auto changer = supervisor()->find_changer_work(synced_id()))
            changer->new_op(CloudModify{.overwrite_local_changes = true});
    };

    if (option == ConflictOption::ALWAYS_ASK) {
        auto node = get_node_work();
        if (!node) throw Drop("Conflict needs an answer and there is no one to ask");
        auto prompt = node->add_prompt(make_prompt<ModifyConflictPrompt>(
            {.node_id = synced_id(), .name = resource.cl_name, .cause = cause}));
        // Waiting for the user must not keep other transfers from their slots.
        slot_.release();
        const auto answer = co_await wait_option(prompt);
        publish("MANUAL", answer);
        if (answer == ModifyConflictPrompt::Option::KEEP_CLOUD) {
            keep_cloud();
            co_await async::yield_now();
            throw Drop("Dropping then getting cloud changes...");
        }
        co_await slot_.acquire(supervisor());
        // The answer was about this cloud version: a newer one asks again.
        auto fresh = co_await service->get_file(item.cl_id);
        if (!fresh) throw Drop("Cloud item no longer exists");
        if (fresh->cl_checksum != resource.cl_checksum || fresh->cl_size != resource.cl_size ||
            fresh->cl_mtime != resource.cl_mtime)
            throw Retry("Cloud file changed while waiting for the conflict to be settled");
        co_return;
    }
    if (option == ConflictOption::KEEP_CLOUD) {
        publish("AUTOMATIC", ModifyConflictPrompt::Option::KEEP_CLOUD);
        keep_cloud();
        co_await async::yield_now();
        throw Drop("Dropping then getting cloud changes...");
    }
    // What is left is keeping the local version: returning lets the caller upload over the cloud's
    // change.
    publish("AUTOMATIC", ModifyConflictPrompt::Option::KEEP_LOCAL);
}

async::Co<FullCloudResource> ModifyCloudReg::_modify_reg(
    std::string cl_id, fs::FileInfo info, std::shared_ptr<cloud::ChunkedReader> reader,
    std::string mime_type) {
    auto service = cloud();
    // Captures by value, as it may run after a wait for an old session's deletion. It is not
    // called when a stored session fits.
    auto create = [service, cl_id, info, mime_type]() {
        return service->create_modify_upload_session(cl_id, info, mime_type);
    };
    auto [session, is_new] = co_await get_upload_session(
        live_db(), service, cl_id, std::string(upload_session_key), info, std::move(create));
    session_ = session;
    co_return co_await service->upload_reg(session, reader, is_new);
}

// Ends the session in both places, so that the next attempt starts with a fresh one instead of the
// one the server failed on, then passes the error on.
async::Co<void> ModifyCloudReg::_handle_server_error(std::exception_ptr error) {
    _reset_progress();
    co_await delete_upload_session(live_db(), cloud(), cl_id_, std::string(upload_session_key));
    std::rethrow_exception(error);
}

// Uploads a local change, with the tests that can spare the upload before it: the stored values,
// then the content against the cloud's checksum, then the conflict check. The ways out that find
// the file in sync, and the successful upload, update the row and delete the session record.
async::Task<void> ModifyCloudReg::_do() {
    auto db = sync_db();
    auto sup = supervisor();
    auto service = cloud();
    auto ldb = live_db();
    auto& fsi = fs::impl();
    FileSlot::Scope slot_scope{slot_};
    const std::string key(upload_session_key);

    auto item = db->get_synced_item(synced_id());
    if (!item) throw Drop("Row is gone");
    auto path = sup->get_live_path(synced_id());
    if (!path) throw Drop("Path is gone");
    local_path_ = *path;
    auto info = fsi.get_file_info(*path);
    if (!info) {
        _check_tree();
        throw Drop("File is gone");
    }
    if (info->type != fs::FileType::REG) throw Drop("Local item is no longer a regular file");
    cl_id_ = item->cl_id;

    // An adopted file (no device/inode stored yet) is compared by content, never by its times.
    if (!item->fs_ino.empty() && same_local_values(*item, *info)) {
        // Time and size are as stored, so just the inode number is renewed, as for a file replaced
        // by an equal copy. A session record left from an earlier edit has no use any more.
        db->update_synced_item(synced_id(), {}, {{"fs_ino", info->node_id}}, {});
        ldb->delete_upload_session(cl_id_, key);
        throw Drop("File metadata didn't change");
    }

    co_await slot_.acquire(sup);
    // Asked from the cloud itself, not from the live database, because the comparison and the
    // conflict check below need its present state.
    auto resource = co_await service->get_file(cl_id_);
    if (!resource) throw Drop("Cloud item no longer exists");
    if (co_await _is_unchanged(*path, *info, *resource)) {
        db::Conds cl_fields{{"cl_size", resource->cl_size}, {"cl_checksum", resource->cl_checksum}};
        // The cloud's time is stored when it is within a second of the local one. With local 200
        // and cloud 150, the row keeps its former cl_mtime although size and checksum are renewed.
        if (std::abs(resource->cl_mtime - info->mtime()) < 1.0)
            cl_fields.emplace_back("cl_mtime", resource->cl_mtime);
        db->update_synced_item(
            synced_id(), {},
            {{"fs_mtime", info->mtime()}, {"fs_size", info->size}, {"fs_ino", info->node_id}},
            cl_fields);
        ldb->delete_upload_session(cl_id_, key);
        throw Complete("File data didn't change");
    }
    co_await _conflict_resolution(*item, *resource, *info);
    // Reached in such a target when the cloud did not change: a conflict has already dropped the
    // work with the cloud's version queued. The local edit stays local.
    if (!has_flag(item->sync_flags, SyncFlag::UPLOAD))
        throw Drop(
            fmt::format("File modified is inside a C2L 1-way sync target: name={}, node_id={}",
                        item->fs_name, synced_id()));

    // What is uploaded is the file as it is now (the answer to a prompt may have taken a while).
    info = fsi.get_file_info(*path);
    if (!info || info->type != fs::FileType::REG) {
        _check_tree();
        throw Drop("File is gone");
    }
    const std::string mime =
        fs::mime::get_mime_type(std::filesystem::path(*path).filename().string())
            .value_or(item->cl_mime_type.value_or(""));
    // Zeroed before the upload because the reader's callback adds to it: a second run must not
    // start from the first one's total.
    uploaded_ = 0;
    auto reader = std::make_shared<AwareChunkedReader>(
        *path, *info, [this](std::int64_t count) { on_chunk(count); });
    _begin_upload(item->fs_name, info->size);
    std::exception_ptr error;
    std::optional<FullCloudResource> uploaded;
    try {
        uploaded = co_await _modify_reg(cl_id_, *info, reader, mime);
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) {
        // Whatever comes next (a prompt, a pause, a retry) does not hold up other transfers.
        slot_.release();
        using Kind = TransferUploadFailure;
        const Kind kind = transfer_upload_failure(error);
        // A case that ends in break leaves the original error to be thrown after the switch; the
        // others replace it with Drop or Retry.
        switch (kind) {
            case Kind::STOPPED:
                log::info("Encountered ReadStopped while uploading: {}", *path);
                _check_tree();
                throw Retry("Local file changed while being uploaded");
            case Kind::CANCEL:
                throw Drop("Upload cancelled");
            case Kind::READ:
                co_await _prompt_upload_read_error(item->fs_name);
                break;
            case Kind::PERMISSION:
                co_await _handle_local_permission_error("upload", *path);
                break;
            case Kind::GONE:
                throw Drop("Cloud item no longer exists");
            case Kind::EXPIRED:
                // The cloud has given the session up already, so just the local record is deleted;
                // kept, it could be picked up again by the retry.
                ldb->delete_upload_session(cl_id_, key);
                log::warning_exc(error, "While uploading modification");
                throw Retry("Upload session has expired");
            case Kind::DENIED: {
                // The session is ended on both sides before the prompt, since the answer may take
                // long or give the upload up. With no node to ask through, the error itself goes
                // on.
                _reset_progress();
                co_await delete_upload_session(ldb, service, cl_id_, key);
                auto node = get_node_work();
                if (!node) break;
                auto prompt = node->add_prompt(
                    make_prompt<ModifyCloudPermissionErrorPrompt>({.node_id = synced_id(),
                                                                   .action = "modify",
                                                                   .name = item->cl_name,
                                                                   .parent_name = std::nullopt}));
                slot_.release();
                const auto answer = co_await wait_option(prompt);
                // REVERT gives up the local edit by queuing the cloud's version with leave to
                // overwrite; another answer tries the upload again.
                if (answer == ModifyCloudPermissionErrorPrompt::Option::REVERT) {
                    if (auto changer = sup->find_changer_work(synced_id()))
                        changer->new_op(CloudModify{.overwrite_local_changes = true});
                    co_await async::yield_now();
                    throw Drop("Dropping then getting cloud changes...");
                }
                throw Retry("Retrying after ModifyErrorPrompt");
            }
            case Kind::FULL:
                co_await _handle_insufficient_space_error(cl_id_, key, uploaded_, session_);
                throw Retry(cloudwork::CloudService::SPACE_RETRIED);
            case Kind::SERVER:
                co_await _handle_server_error(error);
                break;
            case Kind::OTHER:
                break;
        }
        std::rethrow_exception(error);
    }
    slot_.release();

    service->publish_resource(*uploaded);
    service->process_resource(*uploaded);
    // Stores info, the state in which the uploaded bytes were read, and does not read the file
    // again: a write after the last chunk then differs from the row and can be found as a new
    // edit.
    db->update_synced_item(
        synced_id(), {},
        {{"fs_mtime", info->mtime()}, {"fs_size", info->size}, {"fs_ino", info->node_id}},
        {{"cl_mtime", uploaded->cl_mtime},
         {"cl_size", uploaded->cl_size},
         {"cl_checksum", uploaded->cl_checksum}});
    ldb->delete_upload_session(cl_id_, key);
}

// ---- AddCloudItem ----

bool AddCloudItem::is_new_root() const {
    // A full path as the name marks an item synced from a place of its own: /home/u/Docs is a new
    // root with the local name Docs, while a.txt is a child of the folder of f.parent_id.
    return std::filesystem::path(f.name).is_absolute();
}

std::string AddCloudItem::local_name() const {
    return is_new_root() ? std::filesystem::path(f.name).filename().string() : f.name;
}

async::Task<void> AddCloudItem::select_item() {
    std::string path = f.name;
    if (!is_new_root())
        if (auto parent = supervisor()->get_live_path(f.parent_id)) path = *parent + "/" + f.name;
    if (api::desktopapi::select_file.provided()) co_await api::desktopapi::select_file(path, false);
}

async::Co<void> AddCloudItem::_check_for_invalid_name(std::string, fs::FileType) {
    co_return;
}

// Looks in the cloud folder for a child of the same name and kind that the local item can be
// joined to. An empty result sends the item on towards the upload; a missing parent drops the
// work, since there is nowhere to put it.
async::Co<std::optional<CloudNodeChoice>> AddCloudItem::_get_matching_node_choice(CloudType type,
                                                                                  std::string) {
    auto service = cloud();
    std::optional<CloudNodeChoice> found;
    bool parent_gone = false;
    try {
        found =
            co_await service->get_matching_child_cl_node_choice(f.parent_id, local_name(), type);
    } catch (const cloudwork::ParentNotFoundError&) {
        parent_gone = true;
    }
    if (parent_gone) throw Drop("Parent cloud node is gone");
    co_return found;
}

async::Co<void> AddCloudItem::_on_regular_file_matched(CloudNodeChoice) {
    co_return;
}

async::Co<void> AddCloudItem::_handle_excluded(std::string, fs::FileInfo, SyncFlag) {
    throw Drop("Name is excluded on the cloud");
    co_return;
}

// Asks the databases of all syncers, since another account may have the same path as a root. A
// syncer with no database set is passed over.
bool AddCloudItem::_is_mount_point_synced() const {
    auto system = this->system();
    for (const auto& syncer : system->syncers()) {
        if (!syncer->has_var(SYNC_DB)) continue;
        if (syncer->get_var(SYNC_DB)->get_synced_root(f.name)) return true;
    }
    return false;
}

async::Co<FullCloudResource> AddCloudItem::_add_reg(std::string parent_cl_id, std::string cl_name,
                                                    fs::FileInfo info,
                                                    std::shared_ptr<cloud::ChunkedReader> reader) {
    auto service = cloud();
    session_cl_id_ = parent_cl_id;
    // The new file has no cloud id yet, so its session is kept under the parent's id, with the
    // name in the key. Both parts are members because the error handling needs them after this
    // call has failed.
    session_key_ = std::string(UL_SESS_ADD_PREFIX) + cl_name;
    auto create = [service, parent_cl_id, cl_name, info]() {
        return service->create_add_upload_session(parent_cl_id, cl_name, info);
    };
    // An earlier attempt whose answer was lost may have made the file already, with what the
    // file held then: that item is taken, and the newer content follows as a modification,
    // rather than a second file of the same name being made.
    if (auto stored = load_upload_session(*live_db(), parent_cl_id, session_key_);
        stored && (stored->fs_mtime != info.mtime() || stored->fs_size != info.size)) {
        if (auto made = co_await service->get_finished_upload(*stored)) {
            log::info("An earlier upload of {} had finished", ::orvane::repr(cl_name));
            live_db()->delete_upload_session(parent_cl_id, session_key_);
            fs::FileInfo sent = info;
            // Rounded, because 1.005 * 1000.0 comes out just below 1005 and a plain cast would cut
            // it to 1004; one millisecond off would make an equal time look different.
            sent.mtime_ms = static_cast<std::int64_t>(std::llround(stored->fs_mtime * 1000.0));
            sent.size = stored->fs_size;
            // Tells _do() what the cloud really holds: it stores these values in the row, finds
            // that the file differs from them and queues a LocalModify.
            finished_earlier_ = sent;
            co_return *made;
        }
    }
    auto [session, is_new] = co_await get_upload_session(live_db(), service, parent_cl_id,
                                                         session_key_, info, std::move(create));
    session_ = session;
    co_return co_await service->upload_reg(session, reader, is_new);
}

async::Co<FullCloudResource> AddCloudItem::_add_dir(std::string parent_cl_id, std::string cl_name,
                                                    fs::FileInfo info) {
    auto service = cloud();
    // A folder has no upload session, so session_key_ stays empty and the clean-up steps pass it
    // over.
    co_return co_await service->add_dir(parent_cl_id, cl_name, info, std::nullopt);
}

async::Co<void> AddCloudItem::_add_backup_props(std::int64_t) {
    co_return;
}

async::Co<void> AddCloudItem::_handle_server_error(std::exception_ptr error) {
    _reset_progress();
    if (!session_key_.empty())
        co_await delete_upload_session(live_db(), cloud(), session_cl_id_, session_key_);
    std::rethrow_exception(error);
}

// Counts as the callback of ModifyCloudReg does, but looks at the parent to decide on a cancel,
// since the item has no node of its own yet. After an interrupt the upload stops if the syncer is
// paused, the parent is being deleted in the cloud, or the parent's node is gone or unsynced;
// otherwise it goes on uncounted.
void AddCloudItem::on_chunk(std::int64_t count) {
    if (is_interrupted()) {
        bool cancel = false;
        if (auto* syncer = transfer_syncer(group()); syncer && syncer->is_paused()) cancel = true;
        if (!cancel && group().has_var(SUPERVISOR)) {
            auto parent = supervisor()->find_changer_work(f.parent_id);
            cancel = parent && parent->has_running_op("CloudDelete");
        }
        if (!cancel) {
            auto parent = sync_db()->get_cl_node(f.parent_id);
            cancel = !parent || parent->sync_flags == SyncFlag::UNSYNCED;
        }
        if (cancel) throw AwareChunkedReader::Cancel("Upload cancelled");
        return;
    }
    uploaded_ += count;
    _upload_bytes(count);
}

// Goes from cheap local checks to the upload, and reads the file again after waits in which it can
// vanish or change. The item may turn out to be a move, which is handed to the parent's changer;
// it may be joined to an unsynced cloud item; or it is made in the cloud and then gets its row.
async::Task<void> AddCloudItem::_do() {
    auto db = sync_db();
    auto sup = supervisor();
    auto service = cloud();
    auto& fsi = fs::impl();
    FileSlot::Scope slot_scope{slot_};
    const std::string name = local_name();
    const bool new_root = is_new_root();

    // 1-2: where the item is, and that nobody else syncs it.
    if (fsi.is_excluded(name)) throw Drop("Name is excluded locally");
    auto parent = db->get_cl_node(f.parent_id);
    if (!parent) throw Drop("Parent cloud node is gone");
    std::string path;
    if (new_root) {
        if (_is_mount_point_synced()) throw Drop("Item is already being synced");
        path = f.name;
    } else {
        auto parent_path = sup->get_live_path(f.parent_id);
        if (!parent_path) throw Drop("Parent path is gone");
        path = *parent_path + "/" + f.name;
        // Base folders can nest: with /d in this syncer and /d/x in another, /d/x/f belongs to the
        // other one, because find_syncer returns the deepest.
        auto other = system()->find_syncer(path);
        if (other && other.get() != transfer_syncer(group()))
            throw Drop("Item is already being synced elsewhere");
        if (db->get_synced_root(path)) throw Drop("Item is already being synced externally");
        // A new root carries its full path as the name, so this finds a work for it that is queued
        // but has stored no row yet.
        if (sup->get_sub_work_by("name", path))
            throw Drop("Item is already about to be synced externally");
    }

    // 3-4: what it is.
    auto info = fsi.get_file_info(path);
    if (!info) {
        _check_tree();
        throw Drop("Local item is gone");
    }
    if (info->type == fs::FileType::UNKNOWN) throw Drop("File type is unknown");
    if (sup->is_ignored(path, info->is_dir())) throw Drop("Path is ignored");
    if (info->type == fs::FileType::LINK) {
        auto system = this->system();
        if (system->show_symlink_prompts()) {
            if (auto node = get_node_work()) {
                auto prompt =
                    node->add_prompt(make_prompt<SymlinkNotSupportedInfoPrompt>({.path = path}));
                // The answer decides just whether links are announced again; the link is not
                // synced either way.
                const auto answer = co_await wait_option(prompt);
                if (answer == SymlinkNotSupportedInfoPrompt::Option::DISMISS_AND_DONT_SHOW_AGAIN) {
                    // Takes effect at once in this process; the setting is saved as well where the
                    // settings are available.
                    system->set_show_symlink_prompts(false);
                    if (api::settingsapi::get_app_settings.provided()) {
                        auto settings = co_await api::settingsapi::get_app_settings();
                        settings->save_setting(api::settingsapi::AppSetting::SHOW_SYMLINK_PROMPTS,
                                               false);
                    }
                }
            }
        }
        throw Drop("Syncing symlinks isn't supported yet");
    }

    // 5: names still being given are not uploaded.
    co_await async::sleep(f.from_refresh ? add_delay_from_refresh : add_delay);
    // Read again after the wait: a file renamed meanwhile is gone from this path and the work
    // ends, so no cloud item is made under the passing name.
    info = fsi.get_file_info(path);
    if (!info) {
        _check_tree();
        throw Drop("Local item is gone (2)");
    }
    // A name that looks provisional gets a second wait in which to be changed; an item that keeps
    // it goes on under that name.
    if (fsi.is_default_temporary_name(info->type, name)) {
        co_await async::sleep(add_delay_for_tmp);
        info = fsi.get_file_info(path);
        if (!info) {
            _check_tree();
            throw Drop("Local item is gone (3)");
        }
    }
    if (info->type != fs::FileType::REG && info->type != fs::FileType::DIR)
        throw Drop("Local item changed its type");

    // 6: an item deleted elsewhere a moment ago that reappears here was moved.
    if (f.consider_move && !new_root) {
        // A hit leaves the tracker, so the waiting deletion can tell that the item was reclaimed.
        // The parent's changer then moves the existing cloud item; without this step the content
        // would be uploaded again as a new one.
        if (auto moved = sup->del_tracker().reclaim(name, *info)) {
            if (auto changer = sup->get_changer_work(f.parent_id))
                changer->new_op(LocalMove{.name = name, .moved_id = *moved});
            throw Drop("Operation is a move");
        }
    }

    co_await _check_for_invalid_name(name, info->type);

    // 8-9: an unsynced cloud item of that name and kind is adopted.
    const CloudType cl_type = info->is_dir() ? CloudType::FOLDER : CloudType::BLOB;
    auto match = co_await _get_matching_node_choice(cl_type, path);
    if (match) {
        // Takes the cloud's time, a file's cloud size and an empty inode instead of the local
        // values. The empty inode marks the row as adopted but not compared, which makes
        // ModifyCloudReg look at the content and treat a difference as a conflict.
        FSItem fs_item{new_root ? path : name, std::string(to_text(info->type)), match->cl_mtime,
                       info->is_dir() ? info->size : match->cl_size.value_or(0), ""};
        // Flags given with the work win over those of the cloud item; if the result is still
        // unsynced, a folder becomes PEGGED and a file SYNCED.
        SyncFlag flags = f.flags.value_or(match->current_sync_flags());
        if (flags == SyncFlag::UNSYNCED)
            flags = info->is_dir() ? SyncFlag::PEGGED : SyncFlag::SYNCED;
        if (info->is_dir() && !f.flags && match->current_sync_flags() == SyncFlag::UNSYNCED)
            service->refresh_children(match->node_id);
        FSFlag fs_flags = FSFlag::NONE;
        if (new_root) {
            flags = flags | SyncFlag::EXT;
            fs_flags = FSFlag::TOP;
        }
        db->add_synced_item_from_cl(match->node_id, fs_item, flags, fs_flags);
        log::info("Adopted the cloud item {} for {}", ::orvane::repr(match->cl_id),
                  ::orvane::repr(path));
        if (new_root) {
            fs()->add_base_path(path);
        } else if (auto changer = sup->get_changer_work(match->node_id)) {
            // Either side of a joined folder may hold items the other lacks, so both are
            // refreshed. For a file without UPLOAD, CloudModify needs no leave to overwrite, since
            // ModifyLocalReg takes the missing flag as such.
            if (info->is_dir()) {
                changer->new_op(LocalRefresh{});
                changer->new_op(CloudRefresh{});
            } else if (!has_flag(flags, SyncFlag::UPLOAD)) {
                changer->new_op(CloudModify{});
            } else {
                // The content check of the upload settles which side wins.
                changer->new_op(LocalModify{});
            }
        }
        if (!info->is_dir()) co_await _on_regular_file_matched(*match);
        // An earlier attempt to upload this name may have left a session record; with the item
        // adopted it has no use.
        live_db()->delete_upload_session(parent->cl_id, std::string(UL_SESS_ADD_PREFIX) + name);
        co_return;
    }

    // 10: what the new item's flags are, and whether it may go up at all.
    SyncFlag flags = SyncFlag::SYNCED;
    if (new_root) {
        flags = f.flags.value_or(SyncFlag::SYNCED);
    } else {
        const auto parent_node = db->get_synced_item(f.parent_id);
        const SyncFlag parent_flags = parent_node ? parent_node->sync_flags : parent->sync_flags;
        if (!has_flag(parent_flags, SyncFlag::UPLOAD))
            throw Drop("Item added is inside a C2L 1-way sync target");
        // Items are not added straight to these two top folders. The prompt just informs and is
        // not waited for; the work drops at once.
        if (f.parent_id == sync::node_id(SpecialNodeID::SHARED) ||
            f.parent_id == sync::node_id(SpecialNodeID::TEAM)) {
            if (auto node = get_node_work()) {
                const auto names = service->base_names();
                auto base = names.find(static_cast<SpecialNodeID>(f.parent_id));
                node->add_prompt(make_prompt<InvalidAddToBaseInfoPrompt>(
                    {.node_id = f.parent_id,
                     .base_folder_name = base == names.end() ? std::string() : base->second,
                     .added_name = name,
                     .cloud = account()->cloud}));
            }
            throw Drop("Item is in top-level shared folder");
        }
        // A child of a parent with PEG becomes plain SYNCED. Otherwise it inherits the parent's
        // flags, so one-way syncing carries on below, but without EXT, which this work sets on new
        // roots.
        flags = any_flag(parent_flags, SyncFlag::PEG) ? SyncFlag::SYNCED
                                                      : (parent_flags & ~SyncFlag::EXT);
    }
    if (service->is_excluded(name)) co_await _handle_excluded(path, *info, flags);

    // 11-12: up it goes.
    const std::string cl_name = service->get_cloud_name(name, parent->as_CloudItem());
    FullCloudResource created;
    fs::FileInfo sent = *info;
    std::exception_ptr error;
    // These members outlive a run: values left from an earlier one could make the clean-up below
    // delete a session this run did not open, or store the wrong state as sent.
    session_key_.clear();
    finished_earlier_.reset();
    try {
        if (info->is_dir()) {
            created = co_await _add_dir(parent->cl_id, cl_name, *info);
        } else {
            co_await slot_.acquire(sup);
            uploaded_ = 0;
            auto reader = std::make_shared<AwareChunkedReader>(
                path, *info, [this](std::int64_t count) { on_chunk(count); });
            _begin_upload(name, info->size);
            created = co_await _add_reg(parent->cl_id, cl_name, *info, reader);
            slot_.release();
        }
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) {
        // Whatever comes next (a prompt, a pause, a retry) does not hold up other transfers.
        slot_.release();
        using Kind = TransferUploadFailure;
        const Kind kind = transfer_upload_failure(error);
        // Much as in ModifyCloudReg, a case that breaks lets the original error out after the
        // switch. GONE speaks of the parent here, since the item itself is not in the cloud yet,
        // and the session steps are skipped for a folder, which has no key.
        switch (kind) {
            case Kind::STOPPED:
                log::info("Encountered ReadStopped while uploading: {}", path);
                _check_tree();
                throw Retry("Local file changed while being uploaded");
            case Kind::CANCEL:
                throw Drop("Upload cancelled");
            case Kind::READ:
                co_await _prompt_upload_read_error(name);
                break;
            case Kind::PERMISSION:
                co_await _handle_local_permission_error("upload", path);
                break;
            case Kind::GONE:
                throw Drop("Parent has been recently deleted in the cloud");
            case Kind::EXPIRED:
                if (!session_key_.empty())
                    live_db()->delete_upload_session(session_cl_id_, session_key_);
                log::warning_exc(error, "While uploading");
                throw Retry("Upload session has expired");
            case Kind::DENIED: {
                _reset_progress();
                if (!session_key_.empty())
                    co_await delete_upload_session(live_db(), service, session_cl_id_,
                                                   session_key_);
                auto node = get_node_work();
                if (!node) break;
                auto prompt = node->add_prompt(
                    make_prompt<CloudPermissionErrorPrompt>({.node_id = f.parent_id,
                                                             .action = "upload",
                                                             .name = name,
                                                             .parent_name = parent->cl_name}));
                slot_.release();
                // The answer is not looked at: whatever is chosen, the upload is tried again.
                co_await wait_option(prompt);
                throw Retry("Retrying after CloudPermissionErrorPrompt");
            }
            case Kind::FULL:
                co_await _handle_insufficient_space_error(session_cl_id_, session_key_, uploaded_,
                                                          session_);
                throw Retry(cloudwork::CloudService::SPACE_RETRIED);
            case Kind::SERVER:
                co_await _handle_server_error(error);
                break;
            case Kind::OTHER:
                break;
        }
        std::rethrow_exception(error);
    }

    // 13-14: the new synced item.
    FSFlag fs_flags = FSFlag::NONE;
    if (new_root) {
        flags = flags | SyncFlag::EXT;
        fs_flags = FSFlag::TOP;
    }
    // The row must say what the cloud holds, not what the file holds now, or the newer content
    // would pass for synced.
    if (finished_earlier_) sent = *finished_earlier_;
    const FSItem fs_item = transfer_fs_item(new_root ? path : name, sent);
    std::int64_t new_id = 0;
    // The new item may have got a node from the cloud side during the upload. It is used if it has
    // no local side yet, so that one cloud item does not end up with two nodes.
    auto existing = db->get_child_cl_node_choice_by_id(f.parent_id, created.cl_id);
    if (existing && !db->has_fs_node(existing->node_id)) {
        new_id = db->add_synced_item_from_cl(existing->node_id, fs_item, flags, fs_flags).node_id;
    } else {
        new_id = db->add_synced_item(f.parent_id, fs_item, created.as_CloudItem(), std::nullopt,
                                     flags, fs_flags)
                     .node_id;
    }
    // Deleted after the row is stored, so that a stop in between leaves the record of the upload
    // for the next attempt.
    if (!session_key_.empty()) live_db()->delete_upload_session(session_cl_id_, session_key_);
    service->process_resource(created);

    // 15: what happened meanwhile.
    const auto now = fsi.get_file_info(path);
    // Not what was sent (written again after the last byte was read, its own reports having
    // joined this work while it ran; or an earlier attempt's upload that had finished with what
    // the file was then): the newer content goes up as a change.
    const bool written_since = now && !info->is_dir() && *now != sent;
    // One branch at most is taken, in this order: a missing item leads to LocalDelete, newer
    // content to LocalModify, a root gets its base path, and a folder below a root gets a
    // LocalRefresh for its contents, since this work sent the folder alone.
    if (!now) {
        log::info("File has gone missing right after upload: {}", path);
        _check_tree();
        if (auto changer = sup->get_changer_work(new_id)) changer->new_op(LocalDelete{});
    } else if (written_since) {
        if (auto changer = sup->get_changer_work(new_id)) changer->new_op(LocalModify{});
    } else if (new_root) {
        fs()->add_base_path(path);
        co_await _add_backup_props(new_id);
    } else if (info->is_dir()) {
        if (auto changer = sup->get_changer_work(new_id)) changer->new_op(LocalRefresh{});
    }
    // The user learns of the changed name once the item is stored; the prompt is not waited for.
    if (cl_name != name) {
        if (auto node = get_node_work())
            node->add_prompt(make_prompt<InvalidCharactersReplacedPrompt>(
                {.node_id = new_id, .fs_name = name, .cl_name = cl_name}, std::nullopt));
    }
}

}  // namespace orvane::sync
