/*
 * Runs an async loop for as long as a test object lives and keeps its exception reports in a
 * mutex-guarded list shared with the handler. The handler goes in before start() and comes out
 * after stop().
 */
#include "async/testing.h"

namespace orvane::async::testing {

TestLoop::TestLoop(bool real_clock)
    : clock_(real_clock ? nullptr : std::make_shared<VirtualClock>()),
      reports_(std::make_shared<Reports>()) {
    if (clock_) clock_->hold_between_runs(true);
    set_exception_handler([r = reports_](const ExceptionReport& report) {
        std::lock_guard lock(r->mutex);
        r->items.push_back(report);
    });
    LoopOptions options;
    options.clock = clock_;
    // Slow-callback reports measure real time, meaningless under sanitizers and a busy CI.
    options.debug = false;
    try {
        start(std::move(options));
    } catch (...) {
        // A constructor that throws gets no destructor call, so the handler is removed here.
        set_exception_handler(nullptr);
        throw;
    }
}

TestLoop::~TestLoop() {
    stop();
    set_exception_handler(nullptr);
}

void TestLoop::stop() { async::stop(); }

std::vector<ExceptionReport> TestLoop::reports() const {
    std::lock_guard lock(reports_->mutex);
    return reports_->items;
}

}  // namespace orvane::async::testing
