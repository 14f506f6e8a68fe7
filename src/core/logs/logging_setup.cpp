/*
 * Connects the process's log records to their outputs. setup_logging first takes down what an
 * earlier call installed, then adds a terminal sink or redirects the standard streams to out.txt,
 * adds the database sink, and writes a start-up record through them. The sink ids and the database
 * handler live in one mutex-guarded object, from which logs_db_handler reads and which
 * remove_installed empties, both for a new set-up and for close_logging.
 */
#include "core/logs/logging_setup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <source_location>

#include "async/coreloop.h"
#include "core/logs/fatal_signals.h"
#include "core/logs/logs_db_handler.h"
#include "core/logs/logs_formatter.h"
#include "core/logs/out_txt.h"
#include "utils/record.h"

namespace orvane::core {

namespace stdfs = std::filesystem;

namespace {

// A sink id of 0 means that no such sink is installed. at_exit stays true once set, across later
// set-ups.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<LogsDBHandler> handler;
    int db_sink = 0;
    int stderr_sink = 0;
    bool at_exit = false;
};

Installed& installed() {
    // Never destroyed: the exit handler and late loggers may still reach it.
    static auto* state = new Installed();
    return *state;
}

void remove_installed() {
    auto& s = installed();
    std::shared_ptr<LogsDBHandler> handler;
    {
        std::lock_guard lock(s.mutex);
        if (s.db_sink) log::remove_sink(std::exchange(s.db_sink, 0));
        if (s.stderr_sink) log::remove_sink(std::exchange(s.stderr_sink, 0));
        // The handler is taken out under the lock but closed after it: close() joins the handler's
        // threads, and callers of logs_db_handler() would otherwise wait all that time. A second
        // call finds zero ids and a null handler and does nothing.
        handler = std::move(s.handler);
    }
    if (handler) handler->close();
}

async::Task<void> switch_off_loop_debug() {
    async::set_debug(false);
    co_return;
}

}  // namespace

log::Level level_for_debug(int debug) { return debug <= 0 ? log::Level::INFO : log::Level::DEBUG; }

void setup_logging(const Environment& env, const LoggingInfo& info) {
    const log::Level level = level_for_debug(env.debug);
    const stdfs::path folder(info.app_data_path);
    const stdfs::path out_txt = folder / "out.txt";
    const stdfs::path copy = folder / "new-out.txt";

    recover_out_txt(out_txt, copy);

    // Our own earlier sinks go; the front's built-in terminal output gives way to ours.
    remove_installed();
    log::set_stderr(false);
    auto& s = installed();
    {
        std::lock_guard lock(s.mutex);
        // Registered once per process, since std::atexit would otherwise add one more call for
        // each set-up.
        if (!s.at_exit) {
            s.at_exit = true;
            std::atexit([] { close_logging(); });
        }
    }

    if (env.log_to_stderr) {
        auto formatter = std::make_shared<LogsFormatter>(std::string(LOGGING_FORMAT));
        auto write_mutex = std::make_shared<std::mutex>();
        // The sink owns its formatter and mutex through the captured shared pointers. Formatting
        // happens before the lock; the lock keeps lines from different threads from mixing. The
        // level check applies to this output alone, so the database sink below still receives
        // debug records at --debug 0.
        int id = log::add_sink([formatter, write_mutex, level](const log::Record& r) {
            if (r.level < level) return;
            std::string line = formatter->format(r) + "\n";
            std::lock_guard lock(*write_mutex);
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        });
        std::lock_guard lock(s.mutex);
        s.stderr_sink = id;
    } else {
        redirect_std_streams(out_txt);
    }

    // On failure the handler stays null and db_sink stays 0, so logs_db_handler() returns null and
    // remove_installed has no database sink to remove.
    try {
        auto handler = std::make_shared<LogsDBHandler>((folder / "logs.db").string(), out_txt.string(),
                                                       copy.string(), !env.skip_logs_pruning);
        // The captured pointer keeps the handler alive for as long as the sink exists, whatever
        // happens to the one in the shared state.
        int id = log::add_sink([handler](const log::Record& r) { handler->emit(r); });
        std::lock_guard lock(s.mutex);
        s.handler = handler;
        s.db_sink = id;
    } catch (const std::exception&) {
        log::error_exc(std::current_exception(), "While adding LogsDBHandler");
    }

    nlohmann::ordered_json extras = {{"app_version", info.app_version},
                                     {"platform", info.platform},
                                     {"machine_name", info.machine_name},
                                     {"env", repr(env)}};
    log::write(log::Level::INFO,
               fmt::format("Core(app_version={}, platform={}) initialized", info.app_version, info.platform),
               std::source_location::current(), nullptr, std::move(extras));

    install_fatal_signal_handler();

    // The slow-callback report is for --debug 2 and above.
    if (env.debug <= 1) async::send(switch_off_loop_debug());
}

// The caller gets its own reference, so the object outlives a later set-up that replaces it,
// although it is closed by then.
std::shared_ptr<LogsDBHandler> logs_db_handler() {
    auto& s = installed();
    std::lock_guard lock(s.mutex);
    return s.handler;
}

void close_logging() {
    remove_installed();
    // Whatever is logged later still reaches standard error (out.txt when detached).
    log::set_stderr(true);
}

}  // namespace orvane::core
