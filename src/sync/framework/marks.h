#pragma once
// The marks by which a work's body ends early. They travel like exceptions but are control flow,
// not errors: no `catch (const std::exception&)` written for errors can swallow one.

#include <optional>
#include <string>

#include "async/control_flow.h"

namespace orvane::sync {

struct Mark : async::ControlFlow {
    Mark() = default;
    explicit Mark(std::string why) : reason(std::move(why)) {}
    std::optional<std::string> reason;
};

// Gave up: the work ends at once with result false.
struct Drop : Mark {
    using Mark::Mark;
};

// Done early: the work ends at once with result true.
struct Complete : Mark {
    using Mark::Mark;
};

// Run the body again at once (no delay, no back-off).
struct Retry : Mark {
    using Mark::Mark;
};

}  // namespace orvane::sync
