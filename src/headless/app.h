#pragma once
// The headless edition's application object: the start-up thread, the orderly stop, and the
// interrupt handling. Its main thread only waits.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headless/interrupts.h"
#include "utils/memory.h"

namespace orvane::core {
class CoreMain;
}

namespace orvane::headless {

namespace ipc {
class IpcServer;
}

class LinuxApp {
public:
    // args: the process's arguments after the program name; the daemon reads its options there.
    LinuxApp(std::string app_name, std::vector<std::string> args);
    ~LinuxApp();
    LinuxApp(const LinuxApp&) = delete;
    LinuxApp& operator=(const LinuxApp&) = delete;

    // Runs start_core on the start-up thread and joins it.
    void start();
    // Returns at once; the stop runs on a thread of its own. Safe from any thread.
    void quit();
    // Blocks until a stop has closed the core loop.
    void wait_until_stopped();

    bool is_quitting() const { return is_quitting_; }

private:
    void start_core();
    void stop();
    void watch_signals();

    const std::string app_name_;
    const std::vector<std::string> args_;
    std::atomic<bool> is_quitting_{false};
    std::atomic<bool> exiting_{false};

    std::mutex mutex_;  // guards the fields below
    std::condition_variable stopped_cv_;
    bool stopping_ = false;
    bool stopped_ = false;
    bool loop_started_ = false;
    std::shared_ptr<core::CoreMain> core_;
    std::shared_ptr<ipc::IpcServer> server_;
    std::vector<std::thread> stop_threads_;

    std::mutex stop_mutex_;  // one stop at a time; a later one finds the loop closed
    bool loop_closed_ = false;

    std::thread core_thread_;
    std::thread signal_thread_;
    // The daemon's heap after a large sync is mostly holes; they go back to the system.
    std::unique_ptr<utils::MemoryTrimmer> trimmer_;
};

// Builds the application, starts it and waits until it has stopped. Returns the exit status.
int run(const std::string& app_name, std::vector<std::string> args);

}  // namespace orvane::headless
