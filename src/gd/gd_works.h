#pragma once
// The Google Drive variants of the engine's works, registered on GDSyncer. What they add to the
// generic bodies:
//
//   - content is checked against Drive's MD5 (HASH_ALGOS), so downloads are verified and resumed;
//   - Google-native documents, which have no bytes of their own, are downloaded as exports in the
//     format the export option gives their local name, or as small link files (GDDownloadWork,
//     DownloadGDSpecial);
//   - link files made or changed locally stand for cloud documents: they are never uploaded, a
//     copied one makes a copy of its document in the cloud (AddCloudGDItem), a cloud change only
//     touches their times (ModifyLocalGDReg);
//   - conflicts on Google-native documents are judged by the head revision's time, remembered per
//     item in the live database as LAST_SYNCED_REV_MTIME (GDRevisionWork);
//   - the change feed follows the user's drive and each synced shared drive (MountTopGDItem,
//     AddLocalGDItem).

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/co.h"
#include "async/task.h"
#include "sync/cloud/hashes/hashes.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/progress.h"
#include "sync/engine/work_templates.h"

namespace orvane::gd {

class GDCloudService;

// Drive reports MD5 checksums ("md5:<hex>").
inline const sync::HashComp::HashAlgos HASH_ALGOS = {
    {"md5", [] {
         return std::make_unique<sync::hashes::EvpHasher>(sync::hashes::EvpHasher::Algorithm::MD5);
     }}};

// A Drive item that only exists as a Google document (no content of its own to download).
bool is_google_item(const sync::CloudItem& item);
// Whether a MIME type is one of the formats Google documents are exported to.
bool is_export_mime_type(std::string_view mime_type);
// "earlier" in the engine's sense: at least a second before.
bool gd_earlier(double a, double b);

// ---- shared steps ----

// The head revision's time of an item; absent when it has none. Drive's errors pass on.
async::Co<std::optional<double>> head_revision_time(std::shared_ptr<GDCloudService> service,
                                                    std::string cl_id);
// Remembers the head revision's time of the item as the one seen at this sync; records nothing
// when it cannot be had.
async::Co<void> record_head_revision(std::shared_ptr<GDCloudService> service,
                                     std::shared_ptr<sync::LiveDB> live_db, std::string cl_id);
std::optional<double> last_synced_rev_mtime(sync::LiveDB& live_db, std::string_view cl_id);

// Recording the head revision's time after a sync.
template <class Base>
class GDRevisionWork : public Base {
  public:
    using Base::Base;

  protected:
    std::shared_ptr<GDCloudService> _gd_cloud() const;
    async::Co<void> _record_head_revision(std::string cl_id) {
        co_await record_head_revision(_gd_cloud(), this->live_db(), std::move(cl_id));
    }
    // Only Google-native items have revisions that decide conflicts.
    async::Co<void> _record_head_revision_of_node(std::int64_t node_id) {
        auto node = this->sync_db()->get_cl_node(node_id);
        if (!node || !is_google_item(node->as_CloudItem())) co_return;
        co_await _record_head_revision(node->cl_id);
    }
};

// The Drive cloud service of a work's group.
std::shared_ptr<GDCloudService> gd_cloud_of(const sync::FileWork& work);

template <class Base>
std::shared_ptr<GDCloudService> GDRevisionWork<Base>::_gd_cloud() const {
    return gd_cloud_of(*this);
}

// Downloads any cloud item by its type: content through the generic download, Google-native
// documents through DownloadGDSpecial.
template <class Base>
class GDDownloadWork : public Base {
  public:
    using Base::Base;

  protected:
    async::Co<bool> _download(std::int64_t parent_node_id, std::string partial_path,
                              sync::CloudItem cl_item, bool ignore_checksum = false,
                              bool check_parent_path = true) override;
};

// The blob download, verified against MD5.
class DownloadGDBlob : public sync::DownloadBlob {
  public:
    using DownloadBlob::DownloadBlob;
    const HashAlgos& hash_algos() const override { return HASH_ALGOS; }
};

// The export of a Google-native document into the partial file: the whole export is collected
// first and written in one go, so an interrupted export leaves nothing behind.
class DownloadGDSpecial : public sync::DownloadWork<sync::FileWork> {
  public:
    struct Fields {
        std::int64_t parent_id = 0;
        std::string sub_fs_path;
        sync::CloudItem cl_item;
        bool check_parent_path = true;
        ORVANE_RECORD_IN(Fields, parent_id, sub_fs_path, cl_item, check_parent_path)
    };
    explicit DownloadGDSpecial(const Fields& fields) : f(fields) {}
    sync::Resiliency resiliency() const override { return sync::Resiliency::NONE; }
    std::optional<std::int64_t> node_id() const override { return f.parent_id; }
    // Opens the document's web address.
    async::Task<void> select_item() override;
    const Fields& f;

  protected:
    async::Task<void> _do() override;
    void _reset_transfer_progress() override { this->_reset_progress(); }
};

template <class Base>
async::Co<bool> GDDownloadWork<Base>::_download(std::int64_t parent_node_id,
                                                std::string partial_path, sync::CloudItem cl_item,
                                                bool ignore_checksum, bool check_parent_path) {
    if (!is_google_item(cl_item))
        co_return co_await Base::_download(parent_node_id, std::move(partial_path),
                                           std::move(cl_item), ignore_checksum, check_parent_path);
    auto work = this->group().template make<DownloadGDSpecial>(
        DownloadGDSpecial::Fields{.parent_id = parent_node_id,
                                  .sub_fs_path = partial_path,
                                  .cl_item = cl_item,
                                  .check_parent_path = check_parent_path});
    // A sub-task: interrupting or cancelling this work reaches the export.
    const async::TaskRef task = work->task();
    this->subs().add(task);
    std::exception_ptr error;
    try {
        co_await task;
    } catch (const std::exception&) {
        error = std::current_exception();
    }
    if (error) {
        co_await this->_handle_download_error(error, parent_node_id, cl_item);
        std::rethrow_exception(error);
    }
    co_return work->result().value_or(false);
}

// ---- the variants ----

// Re-exports a Google document whose local name would now get another extension.
class ChangeSyncedGDDir : public sync::ChangeSyncedDir {
  public:
    using ChangeSyncedDir::ChangeSyncedDir;

  protected:
    void _refresh_cloud_item(const sync::SyncedItem& child) override;
};

// Starts following the change feeds a root needs before mounting it.
class MountTopGDItem : public sync::MountTopItem {
  public:
    using MountTopItem::MountTopItem;

  protected:
    async::Task<void> _do() override;
};

class AddLocalGDItem : public GDDownloadWork<GDRevisionWork<sync::AddLocalItem>> {
  public:
    using GDDownloadWork::GDDownloadWork;

  protected:
    async::Task<void> _do() override;
    // An exported file already at the target ('Report.docx' for the document 'Report').
    std::optional<std::string> _get_local_match(std::string path,
                                                sync::CloudNodeChoice choice) override;
};

class ModifyLocalGDReg : public GDDownloadWork<GDRevisionWork<sync::ModifyLocalReg>> {
  public:
    using GDDownloadWork::GDDownloadWork;
    const HashAlgos& hash_algos() const override { return HASH_ALGOS; }

  protected:
    async::Task<void> _do() override;
    // A link file changed in the cloud: only its times follow.
    async::Co<void> _handle_excluded(std::string path, sync::CloudResource resource) override;
};

class ModifyCloudGDReg : public GDRevisionWork<sync::ModifyCloudReg> {
  public:
    using GDRevisionWork::GDRevisionWork;
    const HashAlgos& hash_algos() const override { return HASH_ALGOS; }

  protected:
    async::Task<void> _do() override;
    async::Co<bool> _is_unchanged(std::string path, fs::FileInfo info,
                                  sync::FullCloudResource resource) override;
    async::Co<void> _conflict_resolution(sync::SyncedItem item, sync::FullCloudResource resource,
                                         fs::FileInfo info) override;
    async::Co<sync::FullCloudResource> _modify_reg(std::string cl_id, fs::FileInfo info,
                                                   std::shared_ptr<cloud::ChunkedReader> reader,
                                                   std::string mime_type) override;

  private:
    // Drive refused to show the item's revisions: the same answer as a refused upload (always
    // ends in a mark).
    async::Co<void> denied(sync::SyncedItem item);
};

class AddCloudGDItem : public GDRevisionWork<sync::AddCloudItem> {
  public:
    using GDRevisionWork::GDRevisionWork;

  protected:
    async::Co<std::optional<sync::CloudNodeChoice>> _get_matching_node_choice(
        sync::CloudType type, std::string path) override;
    async::Co<void> _on_regular_file_matched(sync::CloudNodeChoice choice) override;
    // A link file made here: a copy of its document in the cloud.
    async::Co<void> _handle_excluded(std::string path, fs::FileInfo info,
                                     sync::SyncFlag flags) override;
    async::Co<sync::FullCloudResource> _add_reg(
        std::string parent_cl_id, std::string cl_name, fs::FileInfo info,
        std::shared_ptr<cloud::ChunkedReader> reader) override;

  private:
    bool matched_link_ = false;
};

class RemoveCloudGDItem : public GDDownloadWork<GDRevisionWork<sync::RemoveCloudItem>> {
  public:
    using GDDownloadWork::GDDownloadWork;

  protected:
    async::Co<void> _conflict_resolution(sync::SyncedItem item) override;
    async::Co<void> _download_again(sync::SyncedItem item,
                                    std::optional<sync::FullCloudResource> fresh) override;
};

// Registers the Drive works on GDSyncer (once per process).
void register_gd_works();
// Registers them on a syncer class's table (GDSyncer's, or a test syncer's).
void register_gd_works(sync::TemplateTable& table);

}  // namespace orvane::gd
