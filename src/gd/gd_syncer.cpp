/*
 * Registers the Drive cloud service, tree and mount-top works on GDSyncer's template table when
 * the first GDSyncer is constructed, with a once_flag so that constructing syncers for further
 * accounts does not register them again.
 */
#include "gd/gd_syncer.h"

#include <mutex>

#include "gd/gd_cloud_service.h"
#include "gd/gd_mount_top.h"
#include "gd/gd_tree.h"

namespace orvane::gd {

namespace {

void gd_syncer_register_works() {
    static std::once_flag once;
    std::call_once(once, [] {
        GDSyncer::templates().register_concrete<GDCloudService, sync::cloudwork::CloudService>();
        GDSyncer::templates().register_concrete<GDTree, sync::Tree>();
        GDSyncer::templates().register_concrete<MountTopGDItem, sync::MountTopItem>();
    });
}

}  // namespace

GDSyncer::GDSyncer(std::shared_ptr<sync::SyncerSystem> system, cloud::Account account)
    : sync::Syncer(std::move(system), std::move(account)) {
    gd_syncer_register_works();
}

}  // namespace orvane::gd
