#pragma once
// Time as the core loop sees it. The daemon runs on the real monotonic clock; tests run on a
// virtual clock that only moves when the loop has nothing ready to run and no work outside the
// loop is in flight (a worker job, a descriptor wait, an HTTP transfer), jumping straight to the
// next timer: a 42-second back-off takes microseconds and never depends on machine load, and a
// time-out never fires because a worker or a loopback server was slow on a loaded machine.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace orvane::async {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Seconds as a fractional number, the unit the rest of the system speaks.
inline Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
inline double to_seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual bool is_virtual() const = 0;
};

class RealClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool is_virtual() const override { return false; }
};

// Read and advanced on the loop thread only (the loop advances it when idle).
class VirtualClock final : public Clock {
public:
    VirtualClock() : now_(std::chrono::steady_clock::now()) {}
    TimePoint now() const override { return now_; }
    bool is_virtual() const override { return true; }
    void advance_to(TimePoint t) {
        if (t > now_) now_ = t;
    }
    void advance(Duration d) { advance_to(now_ + d); }

    // While work outside the loop is in flight the idle loop waits for it in real time and does
    // not jump. A grace, when set, bounds that wait: after it has passed with nothing at all
    // happening, the clock jumps anyway. Unset (the default) the loop waits as long as it takes;
    // only a test that deliberately leaves a wait pending that nothing will ever end (a
    // descriptor nobody writes to) needs one.
    std::optional<Duration> external_grace() const { return external_grace_; }
    void set_external_grace(Duration d) { external_grace_ = d; }

    // A test that drives the loop from its own thread reads state and hands over work between
    // its runs; if the idle loop jumped meanwhile, a 10-second timer could fire between two
    // lines of the test. Held, the clock stands still while none of the driver's runs is in
    // flight (timers already due still fire). Any thread may call these.
    void hold_between_runs(bool on) { hold_.store(on); }
    void run_begin() { runs_.fetch_add(1); }
    void run_end() { runs_.fetch_sub(1); }
    bool may_advance() const { return !hold_.load() || runs_.load() > 0; }

private:
    TimePoint now_;
    std::optional<Duration> external_grace_;
    std::atomic<bool> hold_{false};
    std::atomic<int> runs_{0};
};

}  // namespace orvane::async
