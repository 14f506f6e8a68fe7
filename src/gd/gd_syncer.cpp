#include "gd/gd_syncer.h"

#include "gd/gd_works.h"

namespace orvane::gd {

GDSyncer::GDSyncer(std::shared_ptr<sync::SyncerSystem> system, cloud::Account account)
    : sync::Syncer(std::move(system), std::move(account)) {
    register_gd_works();
}

}  // namespace orvane::gd
