#pragma once
// The logger front: every module logs through these calls. Records go to the sinks that the
// logging layer installs (the log database, standard error); until one is installed they go to
// standard error. The runtime fills in the task name and the account through a context hook.
//
//   log::info("Uploaded {} ({} bytes)", path, size);
//   log::error_exc(std::current_exception(), "Upload of {} failed", path);

#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvane::log {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

std::string_view level_name(Level level);  // "DEBUG", "INFO", ...

struct Record {
    Level level = Level::INFO;
    std::string message;
    std::string logger = "orvane";
    double created = 0;  // seconds since the epoch
    std::string thread_name;
    std::string task_name;
    std::string account_id;
    std::string email;
    std::string file;
    std::string function;
    int line = 0;
    std::string exc_text;  // "<Type>: <message>" and the trace, for records with an exception
    std::string stack_info;  // the caller's stack, when it asked for it (stack_text())
    // Further attributes, stored as printable texts. Give texts (repr of a value): the JSON of a
    // ConcealedStr is its real value, its text is '***'.
    nlohmann::ordered_json extras = nlohmann::ordered_json::object();
};

using Sink = std::function<void(const Record&)>;

// Sinks are called on the logging thread, in order; a sink must be thread-safe and cheap.
int add_sink(Sink sink);
void remove_sink(int id);
// Standard error output (on by default; the daemon turns it off when detached).
void set_stderr(bool enabled, Level min_level = Level::INFO);

// The runtime's hook that fills task_name, account_id and email for the current thread.
using ContextHook = void (*)(Record&);
void set_context_hook(ContextHook hook);

// The name that records carry for this thread. The OS name is cut to 15 bytes; records keep all.
void set_thread_name(std::string name);
const std::string& thread_name();

// Writes a record built by the caller (also used by the formatted calls below).
void write(Record record);
void write(Level level, std::string message, const std::source_location& where,
           std::exception_ptr error = nullptr, nlohmann::ordered_json extras = {});

template <class... Args>
struct FmtLoc {
    fmt::format_string<Args...> fmt;
    std::source_location where;
    template <class S>
    consteval FmtLoc(const S& s, std::source_location w = std::source_location::current())
        : fmt(s), where(w) {}
};

template <class... Args>
using Fmt = FmtLoc<std::type_identity_t<Args>...>;

#define ORVANE_LOG_LEVEL_FN(name, LEVEL)                                                     \
    template <class... Args>                                                                 \
    void name(Fmt<Args...> f, Args&&... args) {                                              \
        write(Level::LEVEL, fmt::format(f.fmt, std::forward<Args>(args)...), f.where);       \
    }
ORVANE_LOG_LEVEL_FN(debug, DEBUG)
ORVANE_LOG_LEVEL_FN(info, INFO)
ORVANE_LOG_LEVEL_FN(warning, WARNING)
ORVANE_LOG_LEVEL_FN(error, ERROR)
ORVANE_LOG_LEVEL_FN(critical, CRITICAL)
#undef ORVANE_LOG_LEVEL_FN

// An error record carrying the exception's text and trace.
template <class... Args>
void error_exc(std::exception_ptr error, Fmt<Args...> f, Args&&... args) {
    write(Level::ERROR, fmt::format(f.fmt, std::forward<Args>(args)...), f.where, error);
}

template <class... Args>
void warning_exc(std::exception_ptr error, Fmt<Args...> f, Args&&... args) {
    write(Level::WARNING, fmt::format(f.fmt, std::forward<Args>(args)...), f.where, error);
}

}  // namespace orvane::log
