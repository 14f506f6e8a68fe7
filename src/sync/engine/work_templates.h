#pragma once
// The works the supervisor and the changer works start, gathered in one place: transfers
// (transfer_works.h), placement (placement_works.h) and removals (removal_works.h). Each is a
// work template with its fields and a generic body; providers refine them by registering
// subclasses on their syncer class.

#include "sync/engine/placement_works.h"
#include "sync/engine/removal_works.h"
#include "sync/engine/transfer_works.h"
