#pragma once
// Mounting a Google Drive root also decides which change feeds the poller follows: the user's
// drive for My Drive, each synced shared drive for the shared-drives root, and the shared drive
// an external folder lives in.

#include "sync/engine/placement_works.h"

namespace orvane::gd {

class MountTopGDItem : public sync::MountTopItem {
  public:
    using sync::MountTopItem::MountTopItem;

  protected:
    async::Task<void> _do() override;

  private:
    void follow_feeds();
};

}  // namespace orvane::gd
