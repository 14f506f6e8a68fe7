#include "sync/engine/lifecycle_works.h"

#include <filesystem>
#include <system_error>

#include "async/coreloop.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

async::Task<void> delete_account_databases(std::shared_ptr<SyncerSystem> system,
                                           std::shared_ptr<cloud::Account> account) {
    std::string sync_path = system->get_db_uri(*account);
    std::string live_path = system->get_live_db_uri(*account);
    auto job = [sync_path, live_path] {
        delete_database_files(sync_path);
        delete_database_files(live_path);
    };
    co_await async::exec(std::move(job));
}

}  // namespace

void close_account_databases(WorkGroup& group) {
    if (group.has_var(SYNC_DB)) group.get_var(SYNC_DB)->close();
    if (group.has_var(SYNC_RDB)) group.get_var(SYNC_RDB)->close();
    if (group.has_var(LIVE_DB)) group.get_var(LIVE_DB)->close();
}

void delete_database_files(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        const std::string file = path + suffix;
        if (std::filesystem::remove(file, ec)) log::info("Deleted {}", file);
        if (ec)
            throw std::filesystem::filesystem_error("Could not delete the database file", file, ec);
    }
}

async::Task<void> PurgeDB::_do() {
    auto system = var(SYSTEM);
    auto account = var(ACCOUNT);
    co_await delete_account_databases(system, account);
}

void Setup::decide(bool keep) {
    if (decision_) return;
    decision_ = keep;
    decided_.set();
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
    close_account_databases(group());
    co_await delete_account_databases(system, account);
}

async::Task<void> Halt::_do() {
    co_await group().wait_cancelled_tasks(HALT_TIMEOUT);
    close_account_databases(group());
}

}  // namespace orvane::sync
