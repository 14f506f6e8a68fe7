#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::utils {

// Fixes the C allocator's thresholds for a long-running process that streams data. By default
// glibc adapts them as it goes and hands the top of a thread's heap back to the kernel whenever
// more than a little is free; a download queues a burst of body chunks on the loop thread and
// frees them moments later, so every burst paid for fresh pages again (page faults and zeroing
// that made downloads several times slower than the bytes coming in). Memory freed at the top of
// a heap is now kept up to a bound, and only large blocks get pages of their own. Call once, at
// the start of main, before any thread exists.
void tune_allocator();

// Gives the free pages inside the heaps back to the kernel when more than the bound above is
// free; returns whether it did. The allocator itself only ever returns the top of a heap, and a
// large sync leaves its heap full of holes: after a first sync of 20,000 items the daemon held
// 150 MiB, of which 120 MiB were free and stayed resident.
bool trim_free_memory();

// Runs trim_free_memory every `period` on a thread of its own ("MemoryTrimmer"), until destroyed.
class MemoryTrimmer {
public:
    explicit MemoryTrimmer(std::chrono::milliseconds period = std::chrono::seconds(10));
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

private:
    void run();

    std::chrono::milliseconds period_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace orvane::utils
