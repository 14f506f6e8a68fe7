#include "utils/memory.h"

#include <malloc.h>

namespace orvane::utils {

namespace {
// Freed memory kept at the top of a heap: a few bursts of download chunks.
constexpr int TRIM_THRESHOLD = 16 << 20;
// Above this a block is mapped on its own. Kept above the 1 MiB file reads of uploads, so those
// reuse heap memory too.
constexpr int MMAP_THRESHOLD = 4 << 20;
}  // namespace

void tune_allocator() {
    // Either setting also stops glibc's own adjustment of both.
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
}

}  // namespace orvane::utils
