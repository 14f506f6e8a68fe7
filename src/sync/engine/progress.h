#pragma once
// Progress of the works that transfer, scan or remove something. Each such work keeps a progress
// record and publishes a ProgressUpdate on its group's hub whenever the record changes; the
// progress feed collects these across all accounts and asks the work for its current record.
//
// Transfers have one entry per work ("p" + the work's number). Scanning ("p1") and removing
// ("p2") each have a single entry shared by every account, showing the most recent folder or item
// that is still being processed.
//
// The mix-ins are templates over the work class they extend, so that a work can be a file work,
// a node work and a progressing work at once without a second Work base:
//
//   class DownloadBlob : public DownloadWork<SyncedFileWork> { ... };
//   class ChangeSyncedDir : public ScanningWork<ChangeSyncedItem> { ... };

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "api/progressapi.h"
#include "async/clock.h"
#include "async/coreloop.h"
#include "async/task.h"
#include "sync/framework/hub.h"
#include "sync/framework/work.h"

namespace orvane::sync {

using Progress = api::progressapi::Progress;
using ProgressType = api::progressapi::ProgressType;
using ProgressNodeType = api::treeapi::NodeType;

// The shared entries; a transfer's entry is numbered by its work instead.
enum class ProgressID : int { SCANNING = 1, REMOVING = 2 };

// What the progress feed asks of a work that reports progress.
class Progressing {
  public:
    virtual ~Progressing() = default;

    // "p" followed by the kind's own part: the feed's key for the entry.
    std::string progress_id() const { return "p" + progress_id_part(); }
    // The record to show now; none when there is nothing to show.
    virtual std::optional<Progress> get_progress() const = 0;
    // Reveals or opens the item when the user picks the entry.
    virtual async::Task<void> select_item() = 0;
    // Whether the feed may hold this work's updates back to send them in a batch.
    virtual bool batches_progress() const = 0;

    virtual Work& progressing_work() = 0;
    virtual const Work& progressing_work() const = 0;
    // The work has ended: whatever it still holds is no longer in progress.
    bool progress_ended() const;

  protected:
    virtual std::string progress_id_part() const = 0;
};

// Published on the progressing work's group hub whenever its progress changes.
struct ProgressUpdate : HubRecord {
    ProgressUpdate(std::string id, std::shared_ptr<Progressing> w, bool b)
        : progress_id(std::move(id)), work(std::move(w)), batch(b) {}
    std::string progress_id;
    std::shared_ptr<Progressing> work;
    bool batch;
};

// Publishes the work's progress on its group's hub (the work must be held by a shared_ptr, as
// every work built by a group is).
void publish_progress(Progressing& work);
// The id of the account whose group the work runs in; empty outside an account.
std::string progress_account_id(const Work& work);

template <class Base = Work>
class ProgressingWork : public Base, public Progressing {
    static_assert(std::is_base_of_v<Work, Base>, "progress is reported by works");

  public:
    Work& progressing_work() override { return *this; }
    const Work& progressing_work() const override { return *this; }

  protected:
    using Base::Base;
    void _publish_progress() { publish_progress(*this); }
};

// The state of one transfer's entry (shared by uploads and downloads).
class TransferProgress {
  public:
    // Byte counts go out at most this often per transfer, whatever the chunk size: a fast link
    // with small chunks would otherwise flood the hub with updates nobody can read that fast.
    static constexpr double MIN_PUBLISH_INTERVAL = 0.25;

    TransferProgress();
    TransferProgress(const TransferProgress&) = delete;
    TransferProgress& operator=(const TransferProgress&) = delete;
    ~TransferProgress();
    std::uint64_t number() const { return number_; }
    const std::optional<Progress>& record() const { return record_; }

    void begin(Progressing& work, Progress record);
    void reset(Progressing& work);
    // Adds to the transferred bytes; nothing happens without a record. Publishes at once when the
    // last publication is MIN_PUBLISH_INTERVAL old or the last byte arrived, else once that
    // interval has passed (the loop's clock).
    void add_bytes(Progressing& work, std::int64_t count);
    // A record of the given type for the work's account.
    Progress make_record(const Progressing& work, ProgressType type, std::string filename,
                         std::int64_t size) const;

  private:
    void publish_now(Progressing& work);

    std::uint64_t number_;
    std::optional<Progress> record_;
    bool end_hooked_ = false;
    std::optional<async::TimePoint> last_published_;
    async::TimerId pending_;  // the deferred publication, while one is due
};

template <class Base = Work>
class TransferringWork : public ProgressingWork<Base> {
  public:
    std::optional<Progress> get_progress() const override { return transfer_.record(); }
    bool batches_progress() const override { return true; }

  protected:
    using ProgressingWork<Base>::ProgressingWork;
    std::string progress_id_part() const override { return std::to_string(transfer_.number()); }

    // Stores the record under this work's id, publishes it, and publishes once more when the
    // work ends, so that the feed drops the entry however the work ends.
    void _begin_progress(Progress record) { transfer_.begin(*this, std::move(record)); }
    // No entry any more (the feed drops it).
    void _reset_progress() { transfer_.reset(*this); }

    TransferProgress transfer_;
};

template <class Base = Work>
class DownloadWork : public TransferringWork<Base> {
  protected:
    using TransferringWork<Base>::TransferringWork;
    void _begin_download(std::string filename, std::int64_t size) {
        this->_begin_progress(
            this->transfer_.make_record(*this, ProgressType::DOWNLOAD, std::move(filename), size));
    }
    void _download_bytes(std::int64_t count) { this->transfer_.add_bytes(*this, count); }
};

template <class Base = Work>
class UploadWork : public TransferringWork<Base> {
  protected:
    using TransferringWork<Base>::TransferringWork;
    void _begin_upload(std::string filename, std::int64_t size) {
        this->_begin_progress(
            this->transfer_.make_record(*this, ProgressType::UPLOAD, std::move(filename), size));
    }
    void _upload_bytes(std::int64_t count) { this->transfer_.add_bytes(*this, count); }
};

// The process-wide scanning and removing entries.
namespace shared_progress {
// Records the path as being processed by the work and shows it.
void begin(ProgressID which, Progressing& work, const std::filesystem::path& path,
           ProgressNodeType node_type, ProgressType type);
// Forgets the work's path and shows the most recent path still being processed, or nothing.
void end(ProgressID which, Progressing& work, const std::filesystem::path& path);
const std::optional<Progress>& record(ProgressID which);
// Paths recorded (ended works included until an end discards them): for tests and diagnostics.
std::size_t path_count(ProgressID which);
}  // namespace shared_progress

template <class Base = Work>
class ScanningWork : public ProgressingWork<Base> {
  public:
    std::optional<Progress> get_progress() const override {
        return shared_progress::record(ProgressID::SCANNING);
    }
    bool batches_progress() const override { return false; }

  protected:
    using ProgressingWork<Base>::ProgressingWork;
    std::string progress_id_part() const override {
        return std::to_string(static_cast<int>(ProgressID::SCANNING));
    }
    void _begin_scan(const std::filesystem::path& path) {
        shared_progress::begin(ProgressID::SCANNING, *this, path, ProgressNodeType::FOLDER,
                               ProgressType::SCAN);
    }
    void _end_scan(const std::filesystem::path& path) {
        shared_progress::end(ProgressID::SCANNING, *this, path);
    }
};

template <class Base = Work>
class RemovingWork : public ProgressingWork<Base> {
  public:
    std::optional<Progress> get_progress() const override {
        return shared_progress::record(ProgressID::REMOVING);
    }
    bool batches_progress() const override { return false; }

  protected:
    using ProgressingWork<Base>::ProgressingWork;
    std::string progress_id_part() const override {
        return std::to_string(static_cast<int>(ProgressID::REMOVING));
    }
    void _begin_remove(const std::filesystem::path& path, bool is_dir, bool unsync = false) {
        shared_progress::begin(ProgressID::REMOVING, *this, path,
                               is_dir ? ProgressNodeType::FOLDER : ProgressNodeType::REGULAR,
                               unsync ? ProgressType::UNSYNC : ProgressType::REMOVE);
    }
    void _end_remove(const std::filesystem::path& path) {
        shared_progress::end(ProgressID::REMOVING, *this, path);
    }
};

}  // namespace orvane::sync
