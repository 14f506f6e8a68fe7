#pragma once
// Transfers: the works that move file content between the disk and the cloud.
//
//   AddCloudItem     a new local file or folder goes to the cloud (uploaded, or an identical
//                    unsynced cloud item is adopted)
//   ModifyCloudReg   a local edit is uploaded, after settling a concurrent cloud edit
//   ModifyLocalReg   a cloud edit is downloaded into a partial file and moved into place
//   DownloadBlob     the download itself: appends to the partial file, resumes it, verifies it
//
// Content is checked with the provider's checksum (HashComp; the generic works know no algorithm,
// so they never resume or verify), local files are read through AwareChunkedReader, which stops
// as soon as the file changes under it, and resumable uploads keep their session in the live
// database (as an extra of the resource they hang on) so a restart continues them.
//
// Every transfer and every content hash holds one of the account's file slots; a work that waits
// for the user gives its slot back first and looks again once it has one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/co.h"
#include "async/task.h"
#include "fs/file_info.h"
#include "sync/cloud/chunked_reader.h"
#include "sync/cloud/hashes/hashes.h"
#include "sync/cloudwork/records.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_records.h"
#include "sync/engine/file_work.h"
#include "sync/engine/operations.h"
#include "sync/engine/progress.h"

namespace orvane::sync {

// ---- content checks ----

// Compares content with a cloud checksum ("<algorithm>:<hex digest>") while it streams by.
class HashComp {
  public:
    using HashFactory = std::function<std::unique_ptr<hashes::Hasher>()>;
    using HashAlgos = std::map<std::string, HashFactory, std::less<>>;

    virtual ~HashComp() = default;
    // The algorithms this work can check. None in the generic works; each provider's works
    // name theirs.
    virtual const HashAlgos& hash_algos() const;

  protected:
    // A fresh hash state for the checksum; false (logged) when it names no algorithm this work
    // knows.
    bool _new_hash(const std::optional<std::string>& checksum);
    void _update_hash(std::string_view bytes);
    bool _has_hash() const { return hash_ != nullptr; }
    bool _matched_hash() const;
    // Only with a hash state whose digest differs.
    bool _mismatched_hash() const;
    // What the log lines about the hash name.
    virtual std::string _hash_owner() const = 0;

  private:
    std::unique_ptr<hashes::Hasher> hash_;
    std::string reference_;
};

// A local file read chunk by chunk for an upload or a hash. Before every chunk the file is looked
// at again (without following links) and compared with what it was when the reader was made; the
// descriptor read from is compared too, and once more after the last chunk. Any difference stops
// the read with ReadStopped: what was read so far is not one version of the file.
class AwareChunkedReader : public cloud::ChunkedReader {
  public:
    static constexpr std::size_t chunk_size = 524288;
    static constexpr std::size_t hash_chunk_size = 4194304;

    // Raised by a callback to abandon the upload.
    class Cancel : public orvane::Error {
      public:
        using orvane::Error::Error;
    };
    // Told the bytes about to be handed out; on the first read of the reader's life, first the
    // start offset (the bytes a resumed upload already has in the cloud).
    using Callback = std::function<void(std::int64_t)>;

    AwareChunkedReader(std::string path, fs::FileInfo info, Callback callback = {},
                       std::size_t chunk = chunk_size);
    std::uint64_t size() const override;
    std::unique_ptr<cloud::ChunkCursor> read_chunks(
        std::uint64_t start, std::optional<std::uint64_t> max_bytes) override;
    const std::string& path() const;
    const fs::FileInfo& info() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// ---- file slots ----

class Supervisor;

// One of the account's file slots. Released by the holder's scope guard when the body ends (a
// retried body takes it anew), and given back early while the work waits for the user.
class FileSlot {
  public:
    FileSlot() = default;
    FileSlot(const FileSlot&) = delete;
    FileSlot& operator=(const FileSlot&) = delete;
    ~FileSlot() { release(); }
    async::Co<void> acquire(std::shared_ptr<Supervisor> supervisor);
    void release();
    bool held() const { return held_; }

    // Gives the slot back when the scope ends, however it ends.
    struct Scope {
        FileSlot& slot;
        ~Scope() { slot.release(); }
    };

  private:
    std::shared_ptr<Supervisor> supervisor_;
    bool held_ = false;
};

// ---- upload sessions kept across restarts ----

inline constexpr std::string_view UL_SESS_ADD_PREFIX = "ul-sess-add-";
inline constexpr std::string_view UL_SESS_MOD = "ul-sess-mod";

// The stored session under the resource and key; none when none is stored or it is unreadable.
std::optional<cloudwork::UploadSession> load_upload_session(LiveDB& live_db, std::string_view cl_id,
                                                            std::string_view key);
// Stored only while the live database holds the resource; false when it does not.
bool store_upload_session(LiveDB& live_db, std::string_view cl_id, std::string_view key,
                          const cloudwork::UploadSession& session);

namespace cloudwork {
class CloudService;
}
// The session to upload through, and whether it is new: the stored one while it has not expired
// and the file is as it was when the session began; otherwise the stored one is deleted in the
// cloud and forgotten, and `create` makes a new one, stored where it can be.
async::Co<std::pair<cloudwork::UploadSession, bool>> get_upload_session(
    std::shared_ptr<LiveDB> live_db, std::shared_ptr<cloudwork::CloudService> cloud,
    std::string cl_id, std::string key, fs::FileInfo info,
    std::function<async::Co<cloudwork::UploadSession>()> create);
// Deletes the stored session in the cloud (best effort) and forgets it.
async::Co<void> delete_upload_session(std::shared_ptr<LiveDB> live_db,
                                      std::shared_ptr<cloudwork::CloudService> cloud,
                                      std::string cl_id, std::string key);

// ---- the works ----

// Brings a new local file or folder into the cloud. For a new root, `name` is its absolute path
// and `flags` its sync flags.
class AddCloudItem : public UploadWork<FileWork> {
  public:
    ORVANE_WORK_TEMPLATE(AddCloudItem)
    struct Fields {
        std::int64_t parent_id = 0;
        std::string name;
        bool consider_move = true;
        bool from_refresh = false;
        std::optional<SyncFlag> flags;
        ORVANE_RECORD_IN(Fields, parent_id, name, consider_move, from_refresh, flags)
    };
    static constexpr double add_delay = 1.0;
    static constexpr double add_delay_from_refresh = 2.0;
    static constexpr double add_delay_for_tmp = 10.0;

    explicit AddCloudItem(const Fields& fields) : f(fields) {}
    std::optional<std::int64_t> node_id() const override { return f.parent_id; }
    async::Task<void> select_item() override;
    const Fields& f;

  protected:
    async::Task<void> _do() override;
    void _reset_transfer_progress() override { this->_reset_progress(); }

    // ---- what providers refine ----
    virtual async::Co<void> _check_for_invalid_name(std::string name, fs::FileType type);
    virtual async::Co<std::optional<CloudNodeChoice>> _get_matching_node_choice(CloudType type,
                                                                                std::string path);
    virtual async::Co<void> _on_regular_file_matched(CloudNodeChoice choice);
    virtual async::Co<void> _handle_excluded(std::string path, fs::FileInfo info, SyncFlag flags);
    virtual bool _is_mount_point_synced() const;
    virtual async::Co<FullCloudResource> _add_reg(std::string parent_cl_id, std::string cl_name,
                                                  fs::FileInfo info,
                                                  std::shared_ptr<cloud::ChunkedReader> reader);
    virtual async::Co<FullCloudResource> _add_dir(std::string parent_cl_id, std::string cl_name,
                                                  fs::FileInfo info);
    virtual async::Co<void> _add_backup_props(std::int64_t node_id);
    // A server error of the upload: by default it goes on to the recovery.
    virtual async::Co<void> _handle_server_error(std::exception_ptr error);

    bool is_new_root() const;
    std::string local_name() const;

  private:
    void on_chunk(std::int64_t count);

    FileSlot slot_;
    std::optional<cloudwork::UploadSession> session_;
    std::string session_cl_id_;
    std::string session_key_;
    // Set when an earlier attempt's upload turned out to have finished: what it sent.
    std::optional<fs::FileInfo> finished_earlier_;
    std::int64_t uploaded_ = 0;
};

// Fetches a cloud item's content into a partial file beside its destination.
class DownloadBlob : public DownloadWork<FileWork>, public HashComp {
  public:
    ORVANE_WORK_TEMPLATE(DownloadBlob)
    struct Fields {
        std::int64_t parent_id = 0;
        std::string sub_fs_path;
        CloudItem cl_item;
        bool ignore_checksum = false;
        bool check_parent_path = true;
        ORVANE_RECORD_IN(Fields, parent_id, sub_fs_path, cl_item, ignore_checksum,
                         check_parent_path)
    };
    explicit DownloadBlob(const Fields& fields) : f(fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }
    std::optional<std::int64_t> node_id() const override { return f.parent_id; }
    async::Task<void> select_item() override;
    const Fields& f;

  protected:
    async::Task<void> _do() override;
    void _reset_transfer_progress() override { this->_reset_progress(); }
    std::string _hash_owner() const override { return repr(); }

  private:
    std::string destination_path() const;
};

// Uploads a local modification of a file.
class ModifyCloudReg : public UploadWork<SyncedFileWork>, public HashComp {
  public:
    ORVANE_WORK_TEMPLATE(ModifyCloudReg)
    struct Fields {
        SyncedFileWork::Fields synced;
        ORVANE_RECORD_IN(Fields, synced)
    };
    static constexpr std::string_view upload_session_key = UL_SESS_MOD;

    explicit ModifyCloudReg(const Fields& fields)
        : UploadWork<SyncedFileWork>(fields.synced), f(fields) {}
    async::Task<void> select_item() override;
    const Fields& f;

  protected:
    async::Task<void> _do() override;
    void _reset_transfer_progress() override { this->_reset_progress(); }
    std::string _hash_owner() const override { return repr(); }

    // ---- what providers refine ----
    // Whether the local file holds what the cloud holds (sizes and checksums).
    virtual async::Co<bool> _is_unchanged(std::string path, fs::FileInfo info,
                                          FullCloudResource resource);
    // Settles a cloud edit made since the last sync: returns to upload, or ends the work.
    virtual async::Co<void> _conflict_resolution(SyncedItem item, FullCloudResource resource,
                                                 fs::FileInfo info);
    virtual async::Co<FullCloudResource> _modify_reg(std::string cl_id, fs::FileInfo info,
                                                     std::shared_ptr<cloud::ChunkedReader> reader,
                                                     std::string mime_type);
    virtual async::Co<void> _handle_server_error(std::exception_ptr error);

    // Held while hashing and uploading; a provider's conflict test gives it back before it
    // waits for the user.
    FileSlot slot_;

  private:
    void on_chunk(std::int64_t count);

    std::optional<cloudwork::UploadSession> session_;
    std::string cl_id_;
    std::int64_t uploaded_ = 0;
    std::optional<std::string> local_path_;
};

// Downloads a cloud modification of a file.
class ModifyLocalReg : public SyncedFileWork, public HashComp {
  public:
    ORVANE_WORK_TEMPLATE(ModifyLocalReg)
    struct Fields {
        SyncedFileWork::Fields synced;
        bool overwrite_local_changes = false;
        ORVANE_RECORD_IN(Fields, synced, overwrite_local_changes)
    };
    explicit ModifyLocalReg(const Fields& fields) : SyncedFileWork(fields.synced), f(fields) {}
    const Fields& f;

  protected:
    async::Task<void> _do() override;
    std::string _hash_owner() const override { return repr(); }

    virtual async::Co<void> _handle_excluded(std::string path, CloudResource resource);
    // Whether the local file already holds the cloud version.
    virtual async::Co<bool> _is_up_to_date(std::string path, fs::FileInfo info,
                                           CloudResource resource);

  private:
    FileSlot slot_;
};

}  // namespace orvane::sync
