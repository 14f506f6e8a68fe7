#pragma once

namespace orvane::headless {

// Blocks SIGINT in the calling thread and so in every thread created after it; the application
// object receives it on a thread of its own with sigwait. Call first thing in main(), before any
// thread exists (and before detaching).
void block_interrupts();

}  // namespace orvane::headless
