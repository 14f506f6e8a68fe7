#pragma once
// The process's logging set-up, done once the configuration folder is known: the database sink,
// terminal output or out.txt, the start-up record and the fatal-signal report.

#include <memory>
#include <string>

#include "core/environment.h"
#include "utils/log.h"

namespace orvane::core {

class LogsDBHandler;

struct LoggingInfo {
    std::string app_data_path;  // the configuration folder
    std::string app_version;
    std::string platform;
    std::string machine_name;
};

// The level of terminal output: info at --debug 0, debug (every level) above.
log::Level level_for_debug(int debug);

// Replaces an earlier set-up of this process. Throws only for failures outside the database sink
// (whose failure is logged as "While adding LogsDBHandler" and leaves the program without it).
void setup_logging(const Environment& env, const LoggingInfo& info);

// The database sink of the current set-up (null without one).
std::shared_ptr<LogsDBHandler> logs_db_handler();

// Writes what is queued and closes the database sink; also runs when the process exits.
void close_logging();

}  // namespace orvane::core
