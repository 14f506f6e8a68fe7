#pragma once
// FileWork: a work that touches files. It reaches the account's services through its group's
// variables and replaces the framework's recovery with the file-work policy:
//
//   parent not found, rate limit, unavailable, time-out   back-off (2, 4 ... 42 s), never a prompt
//   invalid token / other authentication error            a new-login prompt; waits for the new
//                                                         login, then runs again (no back-off)
//   bad request                                           back-off; the fourth in a row prompts
//   checksum mismatch                                     back-off; the fourth download accepts
//   anything else, or an error that must not be retried   back-off; after three, a prompt on the
//                                                         node work (when there is one)
//
// SyncedFileWork adds the synced item it works on:
//
//   class ModifyCloudReg : public SyncedFileWork {
//     public:
//       struct Fields {
//           SyncedFileWork::Fields synced;
//           ORVANE_RECORD_IN(Fields, synced)
//       };
//       explicit ModifyCloudReg(const Fields& f) : SyncedFileWork(f.synced) {}
//   };

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "api/syncprefsapi.h"
#include "async/co.h"
#include "async/task.h"
#include "sync/cloud/account.h"
#include "sync/cloudwork/records.h"
#include "sync/db/live_db.h"
#include "sync/db/sync_db.h"
#include "sync/framework/work.h"

namespace orvane::sync {

namespace cloudwork {
class CloudService;
}
class SyncerSystem;
class Supervisor;
class FileSystem;
class NodeWork;

class FileWork : public Work {
  public:
    static constexpr int MAX_RETRIES = 3;
    struct Fields {};

    // The account's services, read from the group when asked (a resumed syncer has a new file
    // system service; a work that outlives a replacement sees the new one).
    std::shared_ptr<SyncerSystem> system() const;
    std::shared_ptr<cloud::Account> account() const;
    std::shared_ptr<SyncDB> sync_db() const;
    std::shared_ptr<LiveDB> live_db() const;
    std::shared_ptr<FileSystem> fs() const;
    std::shared_ptr<cloudwork::CloudService> cloud() const;
    std::shared_ptr<Supervisor> supervisor() const;
    std::shared_ptr<api::syncprefsapi::SyncPreferences> sync_prefs() const;

    // The item this work's prompts are about: none here, the synced item for a synced-file
    // work, the item given for works that create or fetch one.
    virtual std::optional<std::int64_t> node_id() const { return std::nullopt; }
    // The nearest node work among this work and its ancestors.
    std::shared_ptr<NodeWork> get_node_work() const;

    int general_retries() const { return general_retries_; }
    int bad_request_retries() const { return bad_request_retries_; }
    int checksum_retries() const { return checksum_retries_; }

  protected:
    FileWork() = default;

    async::Task<void> _recover_on_error(std::exception_ptr error) override;
    // Hooks of the recovery: transferring works drop their progress entry before a retry,
    // removing works before an unhandled-error prompt.
    virtual void _reset_transfer_progress() {}
    virtual void _reset_removal_progress() {}

    // Runs a DownloadBlob into the partial file and returns its result (false: dropped). Its
    // errors are mapped by _handle_download_error. Providers whose items are not all plain
    // content (documents that only exist as exports) route those through their own download.
    virtual async::Co<bool> _download(std::int64_t parent_node_id, std::string partial_path,
                              CloudItem cl_item, bool ignore_checksum = false,
                              bool check_parent_path = true);
    // A vanished item drops the work; wrong content refreshes the stored metadata and lets the
    // error go on to the recovery; an invalid local name prompts where the work asks for it.
    async::Co<void> _handle_download_error(std::exception_ptr error, std::int64_t parent_node_id,
                                           CloudItem cl_item);
    // Works that create the local item answer an invalid local name with a prompt.
    virtual bool _prompts_invalid_download_name() const { return false; }
    // True once after three checksum mismatches: the next download takes the content as it is.
    bool _shall_ignore_checksum();
    // A download returned false because the work was interrupted: always ends in a mark.
    [[noreturn]] void _handle_download_interrupt(std::int64_t parent_node_id);
    async::Co<void> _handle_local_permission_error(std::string action, std::string path);
    async::Co<void> _prompt_local_permission(std::string action, std::string path);
    async::Co<void> _prompt_upload_read_error(std::string name);
    async::Co<void> _prompt_cannot_download(std::int64_t parent_node_id, std::string name,
                                            std::optional<std::string> reason);
    async::Co<void> _prompt_download_invalid_filename(std::int64_t parent_node_id,
                                                      std::string name);
    async::Co<void> _handle_insufficient_space_error(
        std::string cl_id, std::string session_key, std::int64_t uploaded_size,
        std::optional<cloudwork::UploadSession> session);
    // When the root folder this work belongs to is gone: pauses that tree and drops the work.
    void _check_tree();
    // Hands the error to the error-report action (does not wait).
    void _report_error(std::exception_ptr error);

  private:
    // Raises the unhandled-error prompt on the node work and waits; true when there was one.
    async::Co<bool> prompt_unhandled(std::exception_ptr error, bool server_error);

    int general_retries_ = 0;
    int bad_request_retries_ = 0;
    int checksum_retries_ = 0;
};

class SyncedFileWork : public FileWork {
  public:
    struct Fields {
        std::int64_t synced_id = 0;
        ORVANE_RECORD_IN(Fields, synced_id)
    };
    explicit SyncedFileWork(const Fields& f) : synced(f) {}
    std::optional<std::int64_t> node_id() const override { return synced.synced_id; }
    std::int64_t synced_id() const { return synced.synced_id; }

    const Fields& synced;
};

// The local disk refused access (raised again after the wait, to go through the recovery).
class LocalPermissionError : public orvane::Error {
  public:
    using orvane::Error::Error;
};

}  // namespace orvane::sync
