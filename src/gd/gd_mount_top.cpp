/*
 * Adds the change feeds that belong to a synced root to the cloud service's poller, then hands
 * over to the base mount work. The synced id decides the feed: the main root adds its own, the
 * team root one for each child not marked UNSYNCED, and an external folder that of the shared
 * drive above it.
 */
#include "gd/gd_mount_top.h"

#include "sync/cloudwork/cloud_service.h"
#include "sync/db/sync_db.h"
#include "sync/db/sync_records.h"
#include "utils/log.h"

namespace orvane::gd {

void MountTopGDItem::follow_feeds() {
    auto db = sync_db();
    auto service = cloud();
    if (!db || !service) return;
    const std::int64_t id = synced_id();
    const std::int64_t main_id = sync::node_id(sync::SpecialNodeID::MAIN);
    const std::int64_t team_id = sync::node_id(sync::SpecialNodeID::TEAM);
    if (id == main_id) {
        if (auto node = db->get_cl_node(id)) service->polling_add(node->cl_id);
        return;
    }
    if (id == team_id) {
        for (std::int64_t child : db->get_cl_child_node_ids(team_id)) {
            auto choice = db->get_cl_node_choice(child);
            if (choice && choice->current_sync_flags() != sync::SyncFlag::UNSYNCED)
                service->polling_add(choice->cl_id);
        }
        return;
    }
    auto node = db->get_cl_node(id);
    if (!node || !sync::any_flag(node->sync_flags, sync::SyncFlag::EXT)) return;
    // An external folder inside a shared drive: that drive's feed carries its changes.
    while (node && node->parent_id && *node->parent_id > 0) node = db->get_cl_node(*node->parent_id);
    // The climb stops below the first parent id that is absent or not above zero, so an item
    // outside the shared drives adds no feed here.
    if (node && node->parent_id == team_id) service->polling_add(node->cl_id);
}

async::Task<void> MountTopGDItem::_do() {
    follow_feeds();
    co_await sync::MountTopItem::_do();
}

}  // namespace orvane::gd
