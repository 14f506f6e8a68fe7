/*
 * Keeps the list of account syncers and the process-wide paused and online flags, and passes
 * pauses, halts and path questions on to the syncers. A provider's factory must be registered
 * before build_syncer can serve its accounts; the syncer then stays in syncers_ until it is
 * unlisted or the system halts. Adding or unlisting a syncer and changing either flag are
 * announced on the group's hub. Pausing, removing and halting run in static coroutines that hold a
 * shared pointer to the system, so that it lives until they end.
 */
#include "sync/engine/syncer_system.h"

#include <algorithm>
#include <filesystem>

#include "async/sync_primitives.h"
#include "fs/naming.h"
#include "sync/engine/records.h"
#include "sync/engine/syncer.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

// A halt that fails is logged; the others go on.
async::Task<void> halt_logged(std::shared_ptr<Syncer> syncer) {
    std::exception_ptr failure;
    try {
        co_await syncer->halt();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) log::error_exc(failure, "While halting {}", syncer->repr());
}

}  // namespace

SyncerSystem::SyncerSystem(bool headless) : headless_(headless) {}
SyncerSystem::~SyncerSystem() = default;

std::shared_ptr<SyncerSystem> SyncerSystem::self() {
    return std::static_pointer_cast<SyncerSystem>(shared_from_this());
}

void SyncerSystem::_register_provider(std::string cloud, SyncerFactory factory) {
    providers_[std::move(cloud)] = std::move(factory);
}

std::shared_ptr<Syncer> SyncerSystem::build_syncer(const cloud::Account& account) {
    auto it = providers_.find(account.cloud);
    if (it == providers_.end()) return nullptr;
    auto syncer = it->second(self(), account);
    // Listed before it is announced, so that a subscriber looking the account up from SyncerAdded
    // finds it.
    syncers_.push_back(syncer);
    hub().publish(SyncerAdded(syncer));
    return syncer;
}

async::Task<std::shared_ptr<Syncer>> SyncerSystem::remove_syncer(std::string account_id) {
    return run_remove_syncer(self(), std::move(account_id));
}

async::Task<std::shared_ptr<Syncer>> SyncerSystem::run_remove_syncer(
    std::shared_ptr<SyncerSystem> self, std::string account_id) {
    // Done first, whether or not a syncer is listed: a null result still means that the account
    // was forgotten.
    self->remove_account(account_id);
    auto syncer = self->get_syncer(account_id);
    if (!syncer) co_return nullptr;
    // The account is already forgotten: a halt that fails must not leave its syncer listed.
    co_await halt_logged(syncer);
    self->unlist_syncer(syncer);
    co_return syncer;
}

void SyncerSystem::unlist_syncer(const std::shared_ptr<Syncer>& syncer) {
    // Halting a syncer in set-up unlists it already (abort_setup): announce it once.
    auto it = std::find(syncers_.begin(), syncers_.end(), syncer);
    if (it == syncers_.end()) return;
    syncers_.erase(it);
    hub().publish(SyncerRemoved(syncer));
}

std::vector<cloud::Account> SyncerSystem::get_accounts() {
    std::vector<cloud::Account> accounts;
    for (const auto& syncer : syncers_) accounts.push_back(*syncer->account());
    return accounts;
}

std::shared_ptr<Syncer> SyncerSystem::get_syncer(const std::string& account_id) const {
    for (const auto& syncer : syncers_)
        if (syncer->account()->id == account_id) return syncer;
    return nullptr;
}

std::vector<std::string> SyncerSystem::get_base_paths() {
    std::vector<std::string> paths;
    for (const auto& syncer : syncers()) {
        auto own = syncer->get_base_paths();
        paths.insert(paths.end(), own.begin(), own.end());
    }
    return paths;
}

async::Task<void> SyncerSystem::check_base_paths() {
    // syncers() returns a copy, so the list may change while this waits; a syncer unlisted
    // meanwhile is still asked.
    for (const auto& syncer : syncers()) co_await syncer->check_synced_roots();
}

std::shared_ptr<Syncer> SyncerSystem::find_syncer(const std::string& path) {
    std::shared_ptr<Syncer> found;
    // Paths compare component by component, so a base folder sorts after the folders above it.
    std::filesystem::path best;
    for (const auto& syncer : syncers()) {
        for (const auto& base : syncer->get_base_paths()) {
            if (!fs::is_same_or_below(path, base)) continue;
            std::filesystem::path candidate(base);
            // Base folders that hold the same path lie on one line of ancestors, so the greater
            // one is the deeper: for /d/a/f, the bases compare as /d < /d/a and the second wins.
            // With equal bases the syncer listed first keeps the path.
            if (!found || candidate > best) {
                found = syncer;
                best = std::move(candidate);
            }
        }
    }
    return found;
}

async::Task<void> SyncerSystem::set_paused(bool paused) {
    return run_set_paused(self(), paused);
}

async::Task<void> SyncerSystem::run_set_paused(std::shared_ptr<SyncerSystem> self, bool paused) {
    if (self->paused_ == paused) co_return;
    // Set before the first wait: is_paused() gives the new value while the syncers are still being
    // asked, and a second call with the same value returns at once instead of asking them again.
    self->paused_ = paused;
    for (const auto& syncer : self->syncers()) {
        // One account that cannot follow (a set-up in progress, a failing step) must not keep the
        // others from it; a set-up that completes later pauses by itself.
        std::exception_ptr failure;
        try {
            co_await syncer->set_paused(paused);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (failure)
            log::error_exc(failure, "While {} {}", paused ? "pausing" : "resuming", syncer->repr());
    }
    self->hub().publish(PausedUpdate(paused));
}

void SyncerSystem::set_online(bool online) {
    if (online_ == online) return;
    online_ = online;
    hub().publish(NetworkUpdate(online));
}

void SyncerSystem::save_account(const cloud::Account& account) {
    if (auto syncer = get_syncer(account.id)) syncer->update_account(account);
}

async::Task<void> SyncerSystem::halt() {
    return run_halt(self());
}

async::Task<void> SyncerSystem::run_halt(std::shared_ptr<SyncerSystem> self) {
    // One list serves two steps: these works are cancelled first, but waited for only after the
    // syncers have halted. The time limit below applies to the group's cancelled tasks, not to
    // this wait.
    auto works = self->works_.get_all();
    for (const auto& task : works) {
        task.cancel();
        self->add_cancelled_task(task);
    }
    std::vector<async::TaskRef> halts;
    for (const auto& syncer : self->syncers())
        halts.push_back(async::spawn(halt_logged(syncer), "halt " + syncer->repr()));
    co_await async::wait_all(halts);
    co_await async::wait_all(works);
    co_await self->wait_cancelled_tasks(HALT_CANCELLED_TIMEOUT);
    // The syncers hold the system as a group variable: letting them go ends that cycle.
    self->syncers_.clear();
}

void SyncerSystem::report_error(std::string work_class, std::exception_ptr error,
                                std::string email) {
    (void)email;
    log::warning_exc(error, "No error-report action in this system for {}", work_class);
}

}  // namespace orvane::sync
