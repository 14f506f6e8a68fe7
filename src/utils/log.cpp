/*
 * Completes each record with a time, a thread name and whatever the context hook adds, passes it
 * to the installed sinks on the calling thread, and then prints it to standard error if that is
 * enabled and the level is high enough. The settings live in one process-wide state. The sink list
 * is a vector behind a shared pointer that is replaced as a whole under a mutex, while the hook
 * and the standard error settings are atomics read without it. Sinks run with no lock of this
 * state held, so a sink can add or remove sinks without deadlock.
 */
#include "utils/log.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/errors.h"

namespace orvane::log {

namespace {

struct SinkEntry {
    int id;
    Sink sink;
};

struct State {
    std::mutex mutex;
    // The vector is not changed once published here, so a reader that copied the pointer under the
    // mutex can iterate after releasing it.
    std::shared_ptr<const std::vector<SinkEntry>> sinks = std::make_shared<std::vector<SinkEntry>>();
    int next_id = 1;
    std::atomic<bool> stderr_enabled{true};
    std::atomic<int> stderr_level{static_cast<int>(Level::INFO)};
    std::atomic<ContextHook> hook{nullptr};
    // Separate from mutex, so slow output does not hold up threads that only copy the sink list;
    // it keeps a record and its trace together.
    std::mutex stderr_mutex;
};

State& state() {
    // Never destroyed: threads may still log while static destructors run.
    static State* s = new State();
    return *s;
}

thread_local std::string t_thread_name;

void write_stderr(const Record& r) {
    auto secs = static_cast<std::time_t>(r.created);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    // The fraction is cut, not rounded: created = 12.75 gives secs = 12 and millis = 750.
    int millis = static_cast<int>((r.created - static_cast<double>(secs)) * 1000);
    std::string line = fmt::format("{},{:03d} {} [{}{}{}] {}\n", when, millis, level_name(r.level),
                                   r.thread_name, r.task_name.empty() ? "" : ":", r.task_name,
                                   r.message);
    if (!r.exc_text.empty()) line += r.exc_text;
    std::lock_guard lock(state().stderr_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::DEBUG: return "DEBUG";
        case Level::INFO: return "INFO";
        case Level::WARNING: return "WARNING";
        case Level::ERROR: return "ERROR";
        case Level::CRITICAL: return "CRITICAL";
    }
    return "NOTSET";
}

int add_sink(Sink sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Works on a copy, since another thread may still be iterating the current vector.
    auto next = std::make_shared<std::vector<SinkEntry>>(*s.sinks);
    int id = s.next_id++;
    next->push_back({id, std::move(sink)});
    s.sinks = std::move(next);
    return id;
}

// An unknown id changes nothing. A write() that took its snapshot before the swap can still call
// the removed sink after this returns, so whatever the sink refers to must outlive such calls.
void remove_sink(int id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto next = std::make_shared<std::vector<SinkEntry>>();
    for (const auto& e : *s.sinks)
        if (e.id != id) next->push_back(e);
    s.sinks = std::move(next);
}

void set_stderr(bool enabled, Level min_level) {
    state().stderr_enabled = enabled;
    state().stderr_level = static_cast<int>(min_level);
}

void set_context_hook(ContextHook hook) { state().hook = hook; }

void set_thread_name(std::string name) {
    // Linux refuses a thread name longer than 15 bytes instead of shortening it, so it is cut
    // first.
    std::string os_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), os_name.c_str());
    t_thread_name = std::move(name);
}

const std::string& thread_name() {
    if (t_thread_name.empty()) {
        char buf[32] = {};
        if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0]) t_thread_name = buf;
        else t_thread_name = "thread";
        // On Linux the main thread's id equals the process id; without this it would carry the
        // program's name.
        if (getpid() == gettid() && t_thread_name != "MainThread") t_thread_name = "MainThread";
    }
    return t_thread_name;
}

void write(Record record) {
    auto& s = state();
    if (record.created == 0)
        record.created = std::chrono::duration<double>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    if (record.thread_name.empty()) record.thread_name = thread_name();
    // Runs before the sinks, so they and standard error see the fields it sets.
    if (auto hook = s.hook.load()) hook(record);
    std::shared_ptr<const std::vector<SinkEntry>> sinks;
    {
        std::lock_guard lock(s.mutex);
        sinks = s.sinks;
    }
    for (const auto& e : *sinks) {
        // A sink that throws a std::exception does not stop the sinks after it. The failure is
        // printed directly, because logging it would call the same sink again.
        try {
            e.sink(record);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "log sink failed: %s\n", ex.what());
        }
    }
    // The minimum level limits standard error alone: at the default INFO (20) a DEBUG record (10)
    // has still reached the sinks.
    if (s.stderr_enabled && static_cast<int>(record.level) >= s.stderr_level) write_stderr(record);
}

void write(Level level, std::string message, const std::source_location& where,
           std::exception_ptr error, nlohmann::ordered_json extras) {
    Record r;
    r.level = level;
    r.message = std::move(message);
    r.file = where.file_name();
    r.function = where.function_name();
    r.line = static_cast<int>(where.line());
    if (error) r.exc_text = exception_text(error);
    // The default argument is a JSON null; skipping it keeps the record's empty object.
    if (!extras.is_null()) r.extras = std::move(extras);
    write(std::move(r));
}

}  // namespace orvane::log
