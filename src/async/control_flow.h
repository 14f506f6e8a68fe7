#pragma once
// Exceptions that steer control rather than report a failure. They are deliberately not
// std::exception: a `catch (const std::exception&)` meant for errors must never swallow a
// cancellation (or a work's Drop/Complete/Retry mark) and leave a task running that its owner
// believes has ended.

#include <string>

#include "utils/errors.h"

namespace orvane::async {

struct ControlFlow {
    virtual ~ControlFlow() = default;
};

// Thrown inside a task at the suspension point where its cancellation was delivered, and by
// anything that waits on a cancelled task or future.
struct Cancelled : ControlFlow {};

// Misuse of the runtime: waiting on a future from the loop thread, stopping the loop from itself,
// awaiting outside a task, starting a second loop.
class AsyncError : public Error {
public:
    using Error::Error;
};

// A hand-off to the core loop when no loop is running (before start or after close).
class LoopNotRunning : public AsyncError {
public:
    LoopNotRunning() : AsyncError("the core loop is not running") {}
};

// A bounded wait ran out of time.
class TimeoutError : public Error {
public:
    using Error::Error;
};

}  // namespace orvane::async
