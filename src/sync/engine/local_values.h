#pragma once
// Whether a local file is still the one the sync database recorded.

#include <cmath>

#include "fs/file_info.h"
#include "sync/db/sync_records.h"

namespace orvane::sync {

// Same time (to the millisecond the database keeps) and size. Coarser tolerances would take a
// same-size save within the same second for no change.
inline bool same_local_values(const FSItem& stored, const fs::FileInfo& info) {
    return std::llround(stored.fs_mtime * 1000.0) == info.mtime_ms && stored.fs_size == info.size;
}

}  // namespace orvane::sync
