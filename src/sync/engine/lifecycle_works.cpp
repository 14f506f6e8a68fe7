/*
 * Carries an account's syncer from loading to shutdown by way of variables shared on its work
 * group. Load opens the databases, then stores the supervisor and the services; Boot, Pause and
 * Resume read them from the group, so they need a finished Load. Boot watches the synced roots and
 * launches the event handlers, Pause stops them, and Resume starts them again around a new file
 * system service. Halt ends the supervisor before it closes the databases. Setup waits for a
 * keep-or-discard decision on a new account, and LocateMissingOrigin acts on the answer about a
 * root whose folder is gone.
 */
#include "sync/engine/lifecycle_works.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <typeindex>

#include "api/desktopapi.h"
#include "async/coreloop.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/cloud_updates.h"
#include "sync/engine/file_system.h"
#include "sync/engine/local_events.h"
#include "sync/engine/prompts.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "sync/engine/work_templates.h"
#include "sync/features/sync_preferences.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

async::Task<void> delete_account_databases(std::shared_ptr<SyncerSystem> system,
                                           std::shared_ptr<cloud::Account> account) {
    std::string sync_path = system->get_db_uri(*account);
    std::string live_path = system->get_live_db_uri(*account);
    // The job owns copies of both paths, so it needs neither the system nor the account while it
    // runs. If deleting the sync database throws, the live database is left in place.
    auto job = [sync_path, live_path] {
        delete_database_files(sync_path);
        delete_database_files(live_path);
    };
    co_await async::exec(std::move(job));
}

}  // namespace

void close_account_databases(WorkGroup& group) {
    // Load stores these one after another, so a load that stopped early may have set only some of
    // them.
    if (group.has_var(SYNC_DB)) group.get_var(SYNC_DB)->close();
    if (group.has_var(SYNC_RDB)) group.get_var(SYNC_RDB)->close();
    if (group.has_var(LIVE_DB)) group.get_var(LIVE_DB)->close();
}

void delete_database_files(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        const std::string file = path + suffix;
        // A file that does not exist makes remove return false without setting ec, so absent
        // companions are passed over. A real failure throws at once and leaves the remaining
        // suffixes untried.
        if (std::filesystem::remove(file, ec)) log::info("Deleted {}", file);
        if (ec)
            throw std::filesystem::filesystem_error("Could not delete the database file", file, ec);
    }
}

async::Task<void> PurgeDB::_do() {
    auto system = var(SYSTEM);
    auto account = var(ACCOUNT);
    // Nothing is closed here, unlike in Setup::settle, so this has to run while no connection to
    // these files is open.
    co_await delete_account_databases(system, account);
}

void Setup::decide(bool keep) {
    if (decision_) return;
    // Stored before the event is set, because settle dereferences decision_ as soon as its wait
    // returns.
    decision_ = keep;
    decided_.set();
}

namespace {

// Shares ownership of the event with the service's done callback, so either can still set it after
// Setup's own frame is gone.
async::Task<void> setup_wait_for_cloud(std::shared_ptr<cloudwork::CloudService> cloud,
                                       std::shared_ptr<async::Event> ready) {
    co_await cloud->wait_to_setup();
    ready->set();
}

}  // namespace

async::Task<void> Setup::_do() {
    auto cloud = var(cloudwork::CLOUD);
    // Ready, or the service ended without getting there (its error is the set-up's).
    auto ready = std::make_shared<async::Event>();
    auto service = cloud->task();
    service.add_done_callback([ready] { ready->set(); });
    auto waiting = async::spawn(setup_wait_for_cloud(cloud, ready), "set-up of the cloud");
    // The error is held rather than thrown on, so that the helper task is cancelled on both paths.
    std::exception_ptr failure;
    try {
        co_await ready->wait();
    } catch (...) {
        failure = std::current_exception();
    }
    waiting.cancel();
    if (failure) std::rethrow_exception(failure);
    // Both routes set the same event, so the helper's state tells them apart: finished without
    // being cancelled means the folders are ready. Otherwise the service ended first, and its own
    // error is preferred over the general one below.
    if (!waiting.done() || waiting.cancelled()) {
        if (auto error = service.exception()) std::rethrow_exception(error);
        throw EngineError("The cloud service ended before the account's folders were set up");
    }
    co_await settle();
}

async::Task<void> Setup::settle() {
    auto system = var(SYSTEM);
    co_await decided_.wait();
    // The account as it is now: the syncer may have refreshed it since the set-up began.
    auto account = var(ACCOUNT);
    if (*decision_) {
        system->save_account(*account);
        co_return;
    }
    // The connections must be closed before their files are deleted, or they would go on using
    // removed files.
    close_account_databases(group());
    co_await delete_account_databases(system, account);
}

// ---- Load ----

async::Task<void> Load::_do() {
    auto& g = group();
    auto system = var(SYSTEM);
    auto account = var(ACCOUNT);
    const std::string path = system->get_db_uri(*account);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The installer runs before either connection is opened, as the second one is read-only.
    SyncDBInstaller(path).install();
    // Both connections share the one cached preference, so a write through one is seen by both.
    auto cache = std::make_shared<AutoSyncPartialCache>();
    g.set_var(SYNC_DB, std::make_shared<SyncDB>(path, db::Options{}, cache));
    g.set_var(SYNC_RDB, std::make_shared<SyncDB>(path,
                                                 db::Options{.allow_other_threads = true,
                                                             .read_only = true,
                                                             .check_integrity = false},
                                                 cache));
    co_await _open_live_db();

    auto supervisor = g.make<Supervisor>({});
    // Stored before any service is launched, so a service can already find its supervisor in the
    // group.
    g.set_var(SUPERVISOR, supervisor);
    g.set_var(PREFS_REACTIONS, std::static_pointer_cast<PreferencesReactions>(supervisor));

    // Each service sees the variables stored before it.
    std::exception_ptr failure;
    try {
        auto prefs = supervisor->launch_service<SyncPreferences>();
        g.set_var(SYNC_PREFS, std::static_pointer_cast<api::syncprefsapi::SyncPreferences>(prefs));
        g.set_var(FS, supervisor->launch_service<FileSystem>());
        g.set_var(cloudwork::CLOUD, supervisor->launch_service<cloudwork::CloudService>());
        _launch_feature_services(*supervisor);
    } catch (const std::exception&) {
        // C++ forbids co_await inside a catch handler, so the error is kept and the clean-up that
        // has to wait runs after the block.
        failure = std::current_exception();
    }
    if (failure) {
        // A failed load is never halted through Halt: what it started must not outlive it.
        std::vector<async::TaskRef> started = supervisor->subs().get_all();
        // The supervisor's own task joins the list of its services, so one wait covers them all
        // before the first error is thrown on.
        started.push_back(supervisor->task());
        for (const auto& task : started) task.cancel();
        co_await async::wait_all(std::move(started));
        std::rethrow_exception(failure);
    }
}

async::Task<void> Load::_open_live_db() {
    auto system = var(SYSTEM);
    auto account = var(ACCOUNT);
    const std::string path = system->get_live_db_uri(*account);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    LiveDBInstaller(path).install();
    group().set_var(LIVE_DB, std::make_shared<LiveDB>(path));
    // Nothing here waits; co_return is what makes the body a coroutine, as its Task return type
    // requires.
    co_return;
}

// Launches nothing by default. An override runs inside Load's try block, so a standard exception
// from it also stops the services already started.
void Load::_launch_feature_services(Supervisor&) {}

// ---- Boot ----

namespace {

// Launches a service template unless it has no body and the syncer class registered none.
template <class S>
void lifecycle_launch_handler(WorkGroup& group, Supervisor& supervisor) {
    // A concrete template is launched even when nothing is registered for it; only an abstract one
    // without a registered subclass is skipped, since it could not be created.
    if (std::is_abstract_v<S> && !group.template_table().find(std::type_index(typeid(S)))) {
        log::warning("No {} in {}: its events are not handled",
                     unqualified_name(type_name(typeid(S))),
                     unqualified_name(type_name(typeid(group))));
        return;
    }
    supervisor.launch_service<S>();
}

}  // namespace

async::Task<void> Boot::_do() {
    co_await _migrate();
    auto supervisor = var(SUPERVISOR);
    auto fs = var(FS);
    // Paused roots are left out: with roots 3 and 7 and 7 paused, only the folder of 3 is added.
    // The paths are added before watching starts.
    const auto paused = supervisor->get_paused_backup_root_node_ids();
    for (const auto& root : var(SYNC_DB)->get_synced_roots())
        if (std::find(paused.begin(), paused.end(), root.node_id) == paused.end())
            fs->add_base_path(root.fs_name);
    fs->start_watching();
    _launch_handlers();
}

async::Task<void> Boot::_migrate() {
    const auto source = var(SYNC_DB)->get_migration_source();
    if (source && *source == MIGRATION_SOURCE)
        log::warning("The database of the earlier version is not carried over by this build");
    co_return;
}

void Boot::_launch_handlers() {
    auto supervisor = var(SUPERVISOR);
    lifecycle_launch_handler<HandleFSEvents>(group(), *supervisor);
    lifecycle_launch_handler<HandleCloudUpdates>(group(), *supervisor);
}

// ---- Pause and Resume ----

async::Task<void> Pause::_do() {
    auto supervisor = var(SUPERVISOR);
    supervisor->cancel_syncing_works();
    // Cancelled works get up to 4 seconds to finish while the file system service is still
    // running; only then are the services cancelled.
    co_await group().wait_cancelled_tasks(PAUSE_TIMEOUT);
    supervisor->cancel_service<FileSystem>();
    supervisor->cancel_service<HandleCloudUpdates>();
    supervisor->cancel_service<HandleFSEvents>();
    var(cloudwork::CLOUD)->pause_polling();
    auto prefs = var(SYNC_PREFS);
    auto clearing = prefs->set_paused_storages({});
    co_await clearing;
}

async::Task<void> Resume::_do() {
    auto supervisor = var(SUPERVISOR);
    _resume_polling();
    auto fs = supervisor->launch_service<FileSystem>();
    // Replaces the service that Pause cancelled. It is stored before the handlers launch, so that
    // lookups through the group find the new one.
    group().set_var(FS, fs);
    supervisor->remove_prompt<MissingOriginInfoPrompt>();
    var(SYSTEM)->skip_local_scan = false;
    // No root is filtered out here, whereas Boot skips the paused ones.
    for (const auto& root : var(SYNC_DB)->get_synced_roots()) fs->add_base_path(root.fs_name);
    fs->start_watching();
    lifecycle_launch_handler<HandleFSEvents>(group(), *supervisor);
    lifecycle_launch_handler<HandleCloudUpdates>(group(), *supervisor);
    co_return;
}

void Resume::_resume_polling() {
    var(cloudwork::CLOUD)->resume_polling();
}

// ---- Halt ----

async::Task<void> Halt::_do() {
    // Without a supervisor there is no task to end, but the wait and the closing below still run.
    if (group().has_var(SUPERVISOR)) {
        auto supervisor = var(SUPERVISOR);
        const async::TaskRef task = supervisor->task();
        task.cancel();
        // This wait has no time limit, unlike the one for the group's cancelled tasks.
        co_await async::wait_done(task);
    }
    co_await group().wait_cancelled_tasks(HALT_TIMEOUT);
    close_account_databases(group());
}

// ---- a missing root ----

async::Task<void> LocateMissingOrigin::_do() {
    // The explicit this is needed: the new local variable already hides the method of the same
    // name in its own initializer.
    auto supervisor = this->supervisor();
    const std::string path = f.origin_path;
    auto prompt = supervisor->add_prompt(
        make_prompt<MissingOriginInfoPrompt>({.node_id = f.node_id, .origin_path = path}));
    const auto answer = co_await wait_option(prompt);
    switch (answer) {
        case MissingOriginInfoPrompt::Option::UNSYNC: {
            auto work = group().make<UnsyncItem>({.synced = {.synced_id = f.node_id}});
            // The removal is handed to the supervisor as a separate work, and this one ends
            // without waiting for it.
            supervisor->new_sub_work(path, std::static_pointer_cast<Work>(work));
            co_return;
        }
        case MissingOriginInfoPrompt::Option::LOCATE: {
            std::optional<std::string> chosen;
            // With no chooser available, chosen stays empty and takes the same path as a cancelled
            // dialog. The dialog opens in the parent folder: for /data/work/Docs it starts in
            // /data/work.
            if (api::desktopapi::choose_dir.provided()) {
                const std::string start = std::filesystem::path(path).parent_path().string();
                auto choosing = api::desktopapi::choose_dir(start, std::string(CHOOSER_TITLE));
                chosen = co_await choosing;
            }
            if (!chosen || chosen->empty()) {
                // Never an empty root path: the tree stays paused and the question comes back.
                log::info("No new location chosen for {}", path);
                throw Retry("No new location chosen");
            }
            // The new path is recorded before it is watched, so a failed update leaves it
            // unwatched.
            sync_db()->update_synced_item(f.node_id, {}, {{"fs_name", *chosen}}, {});
            fs()->add_base_path(*chosen);
            co_return;
        }
        case MissingOriginInfoPrompt::Option::RETRY:
            // Tries the recorded path again; the database row does not change.
            fs()->add_base_path(path);
            co_return;
        case MissingOriginInfoPrompt::Option::DISMISS:
            co_return;
    }
}

}  // namespace orvane::sync
