#pragma once
// On a fatal signal (segmentation fault, bus error, illegal instruction, arithmetic fault,
// abort) the stacks of all threads are written to standard error (out.txt when detached) before
// the signal takes its usual course.

namespace orvane::core {

// Idempotent. Also gives the calling thread an alternate signal stack, so a stack overflow on
// it can still be reported.
void install_fatal_signal_handler();

}  // namespace orvane::core
