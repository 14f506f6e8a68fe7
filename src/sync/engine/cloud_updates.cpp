#include "sync/engine/cloud_updates.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "async/sync_primitives.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/db/sync_db.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/operations.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

bool cloud_updates_is_add(const cloudwork::UpdatePtr& update) {
    return dynamic_cast<const cloudwork::NodeAdd*>(update.get()) != nullptr;
}

SyncFlag cloud_updates_without_ext(SyncFlag flags) { return flags & ~SyncFlag::EXT; }

// A file's content differs from what is stored: by checksum where the cloud gives one, else by
// time (whole seconds) and size.
bool cloud_updates_content_changed(const CloudResource& listed, const CloudItem& stored) {
    if (listed.is_folder()) return false;
    if (listed.cl_checksum) return listed.cl_checksum != stored.cl_checksum;
    return are_mtimes_different(listed.cl_mtime, stored.cl_mtime) || listed.cl_size != stored.cl_size;
}

}  // namespace

async::Task<void> HandleCloudUpdates::_do() {
    // A new subscription on every run: after an error the batches published meanwhile are not
    // seen here, and the cloud refreshes make up for them.
    auto subscription = cloud()->subscribe_to_updates();
    for (;;) {
        auto record = co_await subscription.next();
        auto batch = std::dynamic_pointer_cast<const cloudwork::Updates>(record);
        if (!batch) continue;
        co_await process_batch(batch->updates);
    }
}

async::Task<void> HandleCloudUpdates::process_batch(std::vector<cloudwork::UpdatePtr> updates) {
    // Removals before additions, so that an item that left one folder is known when it shows up
    // in another.
    std::stable_partition(updates.begin(), updates.end(),
                          [](const cloudwork::UpdatePtr& u) { return !cloud_updates_is_add(u); });
    auto sup = supervisor();
    auto db = sync_db();
    std::map<std::string, std::vector<std::shared_ptr<ChangeSyncedItem>>> pending_removals;
    int processed = 0;

    for (const auto& update : updates) {
        if (!update->cl_node_choice) continue;
        const CloudNodeChoice& node = *update->cl_node_choice;

        if (const auto* add = dynamic_cast<const cloudwork::NodeAdd*>(update.get())) {
            log::debug("NodeAdd {} {} {}", node.node_id, ::orvane::repr(add->cl_res.cl_name),
                       add->cl_res.cl_id);
            const SyncFlag flags = node.current_sync_flags();
            if (node.parent_id && db->has_fs_node(*node.parent_id)) {
                bool moved = false;
                auto removed = pending_removals.find(add->cl_res.cl_id);
                if (removed != pending_removals.end() && !removed->second.empty()) {
                    // The flags are those of the very work that would move: with several removed
                    // places of one item, each may have different flags.
                    auto work = removed->second.back();
                    auto old = db->get_synced_item(work->synced_id());
                    const bool follows = has_flag(flags, SyncFlag::DOWNLOAD) ||
                                         has_flag(flags, SyncFlag::PEG);
                    if (old && follows && flags == cloud_updates_without_ext(old->sync_flags)) {
                        removed->second.pop_back();
                        // The synced node moves instead of the new one being downloaded.
                        db->delete_cl_item(node.node_id);
                        work->new_op(CloudMove{.new_parent_id = *node.parent_id});
                        // Edited as well as moved since the last look: the content follows too.
                        if (cloud_updates_content_changed(add->cl_res, *old))
                            work->new_op(CloudModify{});
                        moved = true;
                    }
                }
                if (!moved && flags != SyncFlag::UNSYNCED) {
                    if (auto parent = sup->get_changer_work(*node.parent_id))
                        parent->new_op(
                            CloudAdd{.name = add->cl_res.cl_name, .cl_node_id = node.node_id});
                }
            } else if (node.chosen_sync_flags == SyncFlag::UPLOAD) {
                // Nothing local to do: the choice only says that local items go up.
                db->commit_choice(node.node_id, SyncFlag::UPLOAD);
            }
        } else if (const auto* seen = dynamic_cast<const cloudwork::NodeUpdate*>(update.get())) {
            log::debug("NodeUpdate {} {} {}", node.node_id, ::orvane::repr(seen->cl_res.cl_name),
                       seen->cl_res.cl_id);
            const auto& listed = seen->cl_res;
            if (listed.cl_name != node.cl_name) {
                if (auto work = sup->get_changer_work(node.node_id)) work->new_op(CloudRename{});
            }
            if (cloud_updates_content_changed(listed, node)) {
                if (auto work = sup->get_changer_work(node.node_id)) work->new_op(CloudModify{});
            }
        } else if (const auto* gone = dynamic_cast<const cloudwork::NodeRemove*>(update.get())) {
            log::debug("NodeRemove {} {} {} {}", node.node_id, ::orvane::repr(node.cl_name),
                       node.cl_id, gone->cause);
            if (auto work = sup->get_changer_work(node.node_id))
                pending_removals[node.cl_id].push_back(std::move(work));
            else
                db->delete_cl_item(node.node_id);
        } else if (dynamic_cast<const cloudwork::ChildrenRefresh*>(update.get())) {
            log::debug("ChildrenRefresh {} {}", node.node_id, ::orvane::repr(node.cl_name));
            if (auto work = sup->get_changer_work(node.node_id)) work->new_op(ChoiceChange{});
        }
        if (++processed % YIELD_EVERY == 0) co_await async::yield_now();
    }

    for (auto& [cl_id, works] : pending_removals)
        for (auto& work : works) work->new_op(CloudDelete{.source = CloudDeleteSource::CLOUD});
}

}  // namespace orvane::sync
