/*
 * Runs the daemon's life from start-up to orderly stop over several threads. The start-up thread
 * brings up the loop, the core and then the command server, and publishes the last two under
 * mutex_. Interrupts, failed starts and commands all end in quit(), which hands the work to a new
 * thread running stop(). That thread takes down the server, the core and the loop in this order,
 * then wakes wait_until_stopped(). The stopping_ flag, read and set under mutex_, settles races
 * between a start still under way and an early stop.
 */
#include "headless/app.h"

#include <pthread.h>
#include <signal.h>

#include "async/coreloop.h"
#include "core/environment.h"
#include "core/main.h"
#include "headless/distro.h"
#include "headless/fs/linux_fs_impl.h"
#include "headless/ipc/api_commands.h"
#include "headless/ipc/server.h"
#include "headless/platforms.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace orvane::headless {

LinuxApp::LinuxApp(std::string app_name, std::vector<std::string> args)
    : app_name_(std::move(app_name)), args_(std::move(args)) {
    // Must come before any thread is created: new threads inherit the signal mask, and sigwait
    // needs SIGINT blocked to receive it.
    block_interrupts();
    signal_thread_ = std::thread([this] { watch_signals(); });
    trimmer_ = std::make_unique<utils::MemoryTrimmer>();
}

LinuxApp::~LinuxApp() {
    // Set before the signal is sent, so that the watcher woken by it returns instead of starting a
    // stop.
    exiting_ = true;
    if (signal_thread_.joinable()) {
        pthread_kill(signal_thread_.native_handle(), SIGINT);
        signal_thread_.join();
    }
    if (core_thread_.joinable()) core_thread_.join();
    std::vector<std::thread> stops;
    {
        // The threads are moved out under the lock but joined without it, because stop() takes
        // mutex_ itself and would otherwise never finish.
        std::lock_guard lock(mutex_);
        stops.swap(stop_threads_);
    }
    for (auto& t : stops) t.join();
}

void LinuxApp::watch_signals() {
    log::set_thread_name("SignalThread");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (exiting_) return;
        // The first interrupt stops the program; later ones must not start a second stop.
        if (!is_quitting_.exchange(true)) quit();
    }
}

void LinuxApp::start() {
    log::info("starting client");
    core_thread_ = std::thread([this] { start_core(); });
    core_thread_.join();
}

void LinuxApp::start_core() {
    log::set_thread_name("StartupThread");
    try {
        // Before the loop: every account's file system asks it for a watcher, the trash and
        // the volumes.
        use_this();
        {
            std::lock_guard lock(mutex_);
            // A stop that came first has already set stopping_, so the loop is not started behind
            // its back. Holding the lock across the check and the start keeps a stop from slipping
            // in between.
            if (stopping_) return;
            async::start();
            loop_started_ = true;
        }
        auto env = core::Environment::build(app_name_, args_);
        env.headless = true;
        // The distribution's certificate locations only fill gaps; values already set in the
        // environment win, and the field stays empty when none is found.
        if (env.ca_path.empty()) env.ca_path = get_ca_path().value_or("");
        if (env.ca_bundle.empty()) env.ca_bundle = get_ca_bundle().value_or("");
        if (env.profile == "prod") env.profile = "headless";

        auto quit_fn = [this] { quit(); };
        core::Platforms platforms{std::make_shared<LinuxAppPlatform>(quit_fn),
                                  std::make_shared<LinuxEnvPlatform>(),
                                  std::make_shared<LinuxUIPlatform>(quit_fn)};
        auto core = async::run(core::init(env, platforms)).get();
        // No core means there is nothing to serve, but the main thread still waits for stopped_,
        // so the orderly stop has to run here too.
        if (!core) {
            quit();
            return;
        }
        log::info("core started");

        auto ui = platforms.ui;
        auto server = std::make_shared<ipc::IpcServer>(ipc::IpcServerHooks{
            quit_fn, [ui](const std::vector<std::string>& paths) { ui->refresh_paths(paths); }});
        ipc::ApiCommandOptions api_options;
        // The command hooks hold the core weakly, so they do not prolong its life; once it is
        // gone, they do nothing.
        std::weak_ptr<core::CoreMain> weak_core = core;
        api_options.show = [weak_core] {
            auto job = [weak_core] {
                if (auto c = weak_core.lock()) c->show_app_dialog();
            };
            async::call(std::move(job)).get();
        };
        api_options.hide = [weak_core] {
            auto job = [weak_core] {
                if (auto c = weak_core.lock()) c->hide_app_dialog();
            };
            async::call(std::move(job)).get();
        };
        ipc::install_api_commands(*server, std::move(api_options));
        // Held until the server is published: a concurrent stop() either finds server_ set and
        // stops it, or has set stopping_ first and the server is never started.
        std::lock_guard lock(mutex_);
        core_ = core;
        if (stopping_) return;
        server->start();
        server_ = server;
    } catch (...) {
        // The edge of the start-up thread: whatever stopped the start (a bad option value, the
        // socket path taken, the loop closed by an early interrupt) ends in the orderly stop.
        log::error_exc(std::current_exception(), "Start-up failed");
        quit();
    }
}

void LinuxApp::quit() {
    log::info("quitting");
    std::lock_guard lock(mutex_);
    // A separate thread is needed because stop() blocks on the core and the loop, while the caller
    // may be running on one of them. The destructor joins it.
    stop_threads_.emplace_back([this] { stop(); });
}

void LinuxApp::stop() {
    log::set_thread_name("StopThread");
    std::lock_guard stop_lock(stop_mutex_);
    std::shared_ptr<ipc::IpcServer> server;
    std::shared_ptr<core::CoreMain> core;
    {
        // Only copies are taken under mutex_; the slow teardown below runs without it, so quit()
        // and the start-up thread are not held up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        server = server_;
        core = core_;
    }
    if (!loop_closed_) {
        // The server goes first so that no new commands reach a core being halted, and the loop
        // goes last because halt() runs on it.
        if (server) server->stop();
        if (core) {
            try {
                async::run(core->halt()).get();
            } catch (...) {
                // A failed halt is logged and not passed on, so the loop is still stopped and the
                // waiting main thread is still released.
                log::error_exc(std::current_exception(), "While halting Main");
            }
        }
        try {
            async::stop();
        } catch (...) {
            log::error_exc(std::current_exception(), "While stopping the core loop");
        }
        loop_closed_ = true;
        log::info("core stopped");
    }
    log::info("clean exit");
    std::lock_guard lock(mutex_);
    stopped_ = true;
    stopped_cv_.notify_all();
}

void LinuxApp::wait_until_stopped() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a stop that finished before the wait began, whose notification
    // would otherwise be missed.
    stopped_cv_.wait(lock, [this] { return stopped_; });
}

int run(const std::string& app_name, std::vector<std::string> args) {
    LinuxApp app(app_name, std::move(args));
    app.start();
    app.wait_until_stopped();
    return 0;
}

}  // namespace orvane::headless
