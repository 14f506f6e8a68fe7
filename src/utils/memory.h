#pragma once

namespace orvane::utils {

// Fixes the C allocator's thresholds for a long-running process that streams data. By default
// glibc adapts them as it goes and hands the top of a thread's heap back to the kernel whenever
// more than a little is free; a download queues a burst of body chunks on the loop thread and
// frees them moments later, so every burst paid for fresh pages again (page faults and zeroing
// that made downloads several times slower than the bytes coming in). Memory freed at the top of
// a heap is now kept up to a bound, and only large blocks get pages of their own. Call once, at
// the start of main, before any thread exists.
void tune_allocator();

}  // namespace orvane::utils
