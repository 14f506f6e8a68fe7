/*
 * Keeps one process-wide map from slot name to slot, filled by the ApiSlot constructor and emptied
 * by its destructor, plus the parts of a call that need no template. The map owns nothing: a
 * pointer from a lookup is valid only while its slot lives. The mutex guards the map, not the
 * state inside the slots.
 */
#include "api/api_function.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "utils/float_text.h"
#include "utils/log.h"

namespace orvane::api {

namespace {

struct Registry {
    std::mutex mutex;
    // std::less<> lets find() take a string_view without building a string.
    std::map<std::string, ApiSlot*, std::less<>> slots;
};

// Built on first use, so slots in any source file can register during static initialization. It is
// complete before the first static slot is, hence destroyed after it, and slot destructors can
// still lock it.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

ApiSlot::ApiSlot(std::string name) : name_(std::move(name)) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Two slots of one name would split callers from providers without a word.
    if (!r.slots.emplace(name_, this).second)
        throw orvane::Error(fmt::format("the API function {} is declared twice", name_));
}

ApiSlot::~ApiSlot() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.slots.find(name_);
    if (it != r.slots.end() && it->second == this) r.slots.erase(it);
}

const ApiSlot* find_slot(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.slots.find(name);
    return it == r.slots.end() ? nullptr : it->second;
}

// The result is a snapshot sorted by name, the map's order.
std::vector<const ApiSlot*> all_slots() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<const ApiSlot*> out;
    out.reserve(r.slots.size());
    for (const auto& [name, slot] : r.slots) out.push_back(slot);
    return out;
}

void cancel_on_loop(async::TaskRef task) {
    try {
        auto job = [task = std::move(task)] { task.cancel(); };
        async::call(std::move(job));
    } catch (const async::LoopNotRunning&) {
        // No loop: it cancelled everything when it stopped.
    }
}

void reset_slots_for_testing() {
    if (async::is_inside() || async::detail::on_loop_thread())
        throw orvane::Error("reset_slots_for_testing on the core loop");
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // ApiFunction's reset installs a fresh State; a call still holding the old one never sees a
    // later provider.
    for (auto& [name, slot] : r.slots) slot->reset();
}

namespace detail {

// Both cases throw ApiTimeout, so only the text tells a missing provider from a slow one.
void throw_no_answer(const std::string& name, bool provided, Seconds timeout) {
    std::string seconds = float_text(timeout.count());
    if (!provided)
        throw ApiTimeout(fmt::format("{}: nothing provides it yet (waited {} s)", name, seconds));
    throw ApiTimeout(fmt::format("{}: no answer within {} s", name, seconds));
}

// ApiTimeout derives from the ApiUnavailable thrown here, so a caller that treats timeouts
// separately must catch ApiTimeout first.
void throw_cancelled(const std::string& name) {
    throw ApiUnavailable(fmt::format("{}: the call was cancelled (the core is stopping)", name));
}

void throw_no_loop(const std::string& name) {
    throw ApiUnavailable(fmt::format("{}: the core loop is not running", name));
}

void log_ignored_provider(const std::string& name) {
    log::debug("{} is already provided: the later provider is ignored", name);
}

}  // namespace detail

}  // namespace orvane::api
