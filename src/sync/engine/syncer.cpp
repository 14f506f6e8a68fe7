#include "sync/engine/syncer.h"

#include <utility>

#include "fs/fs_impl.h"
#include "sync/engine/lifecycle_works.h"
#include "sync/engine/records.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "sync/framework/work.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

std::shared_ptr<async::LogContext> log_context_of(const cloud::Account& account) {
    return std::make_shared<async::LogContext>(async::LogContext{account.id, account.email});
}

// Runs a lifecycle work in the syncer's group and waits for it; its failure is the step's.
template <class W>
async::Task<std::shared_ptr<W>> run_step(std::shared_ptr<Syncer> syncer) {
    auto work = syncer->make<W>(typename W::Fields{});
    co_await work->task();
    co_return work;
}

}  // namespace

Syncer::Syncer(std::shared_ptr<SyncerSystem> system, cloud::Account account) {
    set_var(SYSTEM, std::move(system));
    set_var(WORK_LOGGER, std::static_pointer_cast<async::LogContext>(log_context_of(account)));
    set_var(ACCOUNT, std::make_shared<cloud::Account>(std::move(account)));
}

Syncer::~Syncer() = default;

std::shared_ptr<SyncerSystem> Syncer::system() { return get_var(SYSTEM); }
std::shared_ptr<cloud::Account> Syncer::account() { return get_var(ACCOUNT); }
std::shared_ptr<Syncer> Syncer::self() { return std::static_pointer_cast<Syncer>(shared_from_this()); }

std::string Syncer::repr() const {
    auto* me = const_cast<Syncer*>(this);
    return unqualified_name(type_name(typeid(*this))) + "(email=" + me->account()->email + ")";
}

void Syncer::set_state(SyncerState next) {
    const SyncerState old = state_;
    if (old == next) return;
    state_ = next;
    log::debug("{} {} from {}", to_text(next), repr(), to_text(old));
    hub().publish(SyncerStateChanged(old, next));
}

void Syncer::update_account(cloud::Account account) {
    set_var(WORK_LOGGER, std::static_pointer_cast<async::LogContext>(log_context_of(account)));
    set_var(ACCOUNT, std::make_shared<cloud::Account>(std::move(account)));
}

std::shared_ptr<api::syncprefsapi::SyncPreferences> Syncer::get_sync_preferences() {
    switch (state_) {
        case SyncerState::SETUP_STARTED:
        case SyncerState::SYNCING:
        case SyncerState::PAUSED:
        case SyncerState::RESUMING:
            if (has_var(SYNC_PREFS)) return get_var(SYNC_PREFS);
            break;
        default:
            break;
    }
    log::error("Sync Preferences is not yet loaded");
    return nullptr;
}

std::string Syncer::get_dl_sub_name(const CloudItem& item, const std::optional<std::string>& parent_path) const {
    return fs::impl().sanitize_name(dl_sub_raw_name(item.cl_id, item.cl_checksum, item.cl_mtime), parent_path);
}

async::Task<void> Syncer::check_synced_roots() { co_return; }

// ---- the state machine ----

async::Task<void> Syncer::setup() { return run_setup(self()); }
async::Task<void> Syncer::abort_setup() { return run_abort_setup(self()); }
async::Task<void> Syncer::complete_setup() { return run_complete_setup(self()); }
async::Task<void> Syncer::boot() { return run_boot(self()); }
async::Task<void> Syncer::pause() { return run_pause(self()); }
async::Task<void> Syncer::resume() { return run_resume(self()); }
async::Task<void> Syncer::halt() { return run_halt(self()); }
async::Task<void> Syncer::set_paused(bool paused) { return paused ? pause() : resume(); }

async::Task<void> Syncer::run_setup(std::shared_ptr<Syncer> self) {
    if (self->state_ != SyncerState::INIT) throw SyncerStateError(self->state_);
    self->set_state(SyncerState::SETUP_STARTED);
    co_await run_step<PurgeDB>(self);
    auto load = co_await run_step<Load>(self);
    // Setting up on top of databases that did not open would only fail later, less clearly.
    if (!load->result().value_or(false)) throw EngineError("Loading the new account failed");
    self->setup_work_ = self->make<Setup>(Setup::Fields{});
}

async::Task<void> Syncer::run_abort_setup(std::shared_ptr<Syncer> self) {
    if (self->state_ != SyncerState::SETUP_STARTED) throw SyncerStateError(self->state_);
    self->set_state(SyncerState::SETUP_ABORTED);
    // A failed set-up still ends with the syncer halted and removed; its error comes after.
    std::exception_ptr setup_error;
    // The work holds its group: keeping it after it ended would keep the syncer alive for ever.
    if (auto setup = std::exchange(self->setup_work_, nullptr)) {
        setup->abort();
        try {
            co_await setup->task();
        } catch (const std::exception&) {
            setup_error = std::current_exception();
        }
    }
    co_await run_step<Halt>(self);
    self->set_state(SyncerState::HALTED);
    auto system = self->system();
    co_await system->remove_syncer(self->account()->id);
    if (setup_error) std::rethrow_exception(setup_error);
}

async::Task<void> Syncer::run_complete_setup(std::shared_ptr<Syncer> self) {
    if (self->state_ != SyncerState::SETUP_STARTED) throw SyncerStateError(self->state_);
    self->set_state(SyncerState::SETUP_COMPLETING);
    if (auto setup = std::exchange(self->setup_work_, nullptr)) {
        setup->complete();
        co_await setup->task();
    }
    co_await boot_loaded(self);
    if (self->system()->is_paused()) co_await self->pause();
}

async::Task<void> Syncer::run_boot(std::shared_ptr<Syncer> self) {
    if (self->state_ != SyncerState::INIT) throw SyncerStateError(self->state_);
    bool loaded = false;
    try {
        auto load = co_await run_step<Load>(self);
        loaded = load->result().value_or(false);
    } catch (const std::exception&) {
        log::error_exc(std::current_exception(), "While loading syncer");
    }
    if (!loaded) {
        self->set_state(SyncerState::LOAD_FAILED);
        co_return;
    }
    co_await boot_loaded(self);
}

async::Task<void> Syncer::boot_loaded(std::shared_ptr<Syncer> self) {
    self->set_state(SyncerState::BOOTING);
    co_await run_step<Boot>(self);
    self->set_state(SyncerState::SYNCING);
    self->system()->hub().publish(SyncerBooted(self));
}

async::Task<void> Syncer::run_pause(std::shared_ptr<Syncer> self) {
    switch (self->state_) {
        case SyncerState::PAUSED:
        case SyncerState::LOAD_FAILED:
            co_return;
        case SyncerState::BOOTING:
        case SyncerState::RESUMING:
        case SyncerState::SYNCING:
            break;
        default:
            throw SyncerStateError(self->state_);
    }
    co_await run_step<Pause>(self);
    self->set_state(SyncerState::PAUSED);
}

async::Task<void> Syncer::run_resume(std::shared_ptr<Syncer> self) {
    switch (self->state_) {
        case SyncerState::RESUMING:
        case SyncerState::BOOTING:
        case SyncerState::SYNCING:
        case SyncerState::LOAD_FAILED:
        case SyncerState::SETUP_COMPLETING:
            co_return;
        case SyncerState::PAUSED:
            break;
        default:
            throw SyncerStateError(self->state_);
    }
    self->set_state(SyncerState::RESUMING);
    co_await run_step<Resume>(self);
    self->set_state(SyncerState::SYNCING);
}

async::Task<void> Syncer::run_halt(std::shared_ptr<Syncer> self) {
    switch (self->state_) {
        case SyncerState::SETUP_STARTED:
            co_await self->abort_setup();
            co_return;
        case SyncerState::BOOTING:
        case SyncerState::SETUP_COMPLETING:
        case SyncerState::SYNCING:
        case SyncerState::PAUSED:
        case SyncerState::RESUMING:
            break;
        case SyncerState::LOAD_FAILED:
        case SyncerState::INIT:
            self->set_state(SyncerState::HALTED);
            co_return;
        case SyncerState::HALTED:
            co_return;
        case SyncerState::SETUP_ABORTED:
        case SyncerState::HALTING:
            log::warning("Halting while in {}", state_text(self->state_));
            co_return;
    }
    self->set_state(SyncerState::HALTING);
    co_await run_step<Halt>(self);
    self->set_state(SyncerState::HALTED);
}

}  // namespace orvane::sync
