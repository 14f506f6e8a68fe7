#pragma once
// HandleCloudUpdates: the cloud-update handler. A service work subscribed to the cloud service's
// batches of node updates (one listing, one change batch, one replay each); it turns each batch
// into operations on changer works: downloads of new items, renames, content changes, moves,
// deletions, and re-applying a folder's selective-sync choices.
//
// A cloud move arrives as a removal under one folder and an addition under another within one
// batch. Additions are therefore handled last and removals are held back until the batch ends:
// an addition whose cloud id was removed elsewhere in the batch, with the same sync flags on both
// sides, becomes a CloudMove of the existing item (nothing is deleted or downloaded again).
// Whatever removals are left become CloudDelete.

#include <cstdint>
#include <vector>

#include "async/task.h"
#include "sync/cloudwork/records.h"
#include "sync/engine/file_work.h"

namespace orvane::sync {

class HandleCloudUpdates : public FileWork {
  public:
    ORVANE_WORK_TEMPLATE(HandleCloudUpdates)
    static constexpr int YIELD_EVERY = 100;
    struct Fields {};
    explicit HandleCloudUpdates(Fields) {}

    // Turns one batch into operations (the body's step; public for the tests).
    async::Task<void> process_batch(std::vector<cloudwork::UpdatePtr> updates);

  protected:
    async::Task<void> _do() override;
};

}  // namespace orvane::sync
