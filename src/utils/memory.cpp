#include "utils/memory.h"

#include <malloc.h>

#include "utils/log.h"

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

bool trim_free_memory() {
    const auto info = mallinfo2();
    if (info.fordblks <= static_cast<size_t>(TRIM_THRESHOLD)) return false;
    malloc_trim(0);
    return true;
}

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds period) : period_(period) {
    thread_ = std::thread([this] { run(); });
}

MemoryTrimmer::~MemoryTrimmer() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void MemoryTrimmer::run() {
    log::set_thread_name("MemoryTrimmer");
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, period_, [this] { return stop_; })) {
        lock.unlock();
        trim_free_memory();
        lock.lock();
    }
}

}  // namespace orvane::utils
