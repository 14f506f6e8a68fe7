#pragma once
// GDSyncer: the syncer class of Google Drive accounts. It has no members of its own: what makes a
// Drive account different from the generic engine is the set of concrete works registered on it
// (the Drive cloud service, the selective-sync tree, and the Drive variants of the transfer,
// placement and removal works of gd_works.h).

#include <memory>

#include "sync/engine/syncer.h"

namespace orvane::gd {

class GDSyncer : public sync::Syncer {
    ORVANE_WORK_GROUP_CLASS(sync::Syncer)

  public:
    GDSyncer(std::shared_ptr<sync::SyncerSystem> system, cloud::Account account);
};

}  // namespace orvane::gd
