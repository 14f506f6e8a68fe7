#pragma once
// How a log record becomes text: the terminal line of `logging_format`, and exception texts with
// long stacks cut in the middle, so one runaway recursion cannot fill the log database.

#include <string>
#include <string_view>

#include "utils/log.h"

namespace orvane::core {

// The terminal line: level padded to 8, time, [module:function:line], message.
inline constexpr std::string_view LOGGING_FORMAT =
    "%(levelname)-8s %(asctime)s [%(module)s:%(funcName)s:%(lineno)s] %(message)s";

class LogsFormatter {
public:
    static constexpr int max_traceback_lines = 40;

    // fmt uses %(name)s fields, optionally with a width ("%(levelname)-8s"): levelname, levelno,
    // asctime, created, module, funcName, lineno, message, threadName, task_name, account_id,
    // email, name. Empty: the message alone.
    explicit LogsFormatter(std::string fmt = {});

    // The line, then the exception text and the stack text, each on lines of its own.
    std::string format(const log::Record& record) const;

    // A section begins at each line that does not start with white space (the line naming the
    // exception's type, or a "Traceback" line) and runs to the next one. A section of more than
    // 50 lines keeps its first and last 20 lines around "**[Truncated N lines]**".
    std::string format_exception(std::string_view exc_text) const;

private:
    std::string fmt_;
};

// The module of a source file, as records name it: "syncer" for ".../sync/engine/syncer.cpp".
std::string module_of(std::string_view file);
// A function's name as records show it, from a compiler signature: the class and function
// without namespaces, return type or parameters ("Syncer::run" for
// "void orvane::sync::Syncer::run(int)").
std::string function_of(std::string_view signature);
// "2026-12-15 06:07:38,123" in local time.
std::string asctime_of(double created);

}  // namespace orvane::core
