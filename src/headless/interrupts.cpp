/*
 * Adds SIGINT to the calling thread's blocked signals, leaving the others as they were.
 */
#include "headless/interrupts.h"

#include <pthread.h>
#include <signal.h>

namespace orvane::headless {

void block_interrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace orvane::headless
