/*
 * Turns each public lifecycle call into an arrival number and a wait for the single turn, then
 * dispatches to a do_ body that checks the state, runs its works through step and sets the next
 * state. The bodies call one another directly, because going through serialised again would wait
 * for a turn their own operation still holds. A halt acts before it has the turn, by recording its
 * number and cancelling the stored step, and the interrupted body notices by comparing numbers.
 * The account, databases and services travel as group variables, which halted() finally drops.
 */
#include "sync/engine/syncer.h"

#include <utility>

#include "fs/fs_impl.h"
#include "sync/engine/lifecycle_works.h"
#include "sync/engine/records.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer_system.h"
#include "sync/db/sync_db.h"
#include "sync/engine/vars.h"
#include "sync/framework/work.h"
#include "utils/log.h"

namespace orvane::sync {

namespace {

std::shared_ptr<async::LogContext> log_context_of(const cloud::Account& account) {
    return std::make_shared<async::LogContext>(async::LogContext{account.id, account.email});
}

}  // namespace

Syncer::Syncer(std::shared_ptr<SyncerSystem> system, cloud::Account account) {
    set_var(SYSTEM, std::move(system));
    // Must come before the next statement, which moves the account away; swapped, the log context
    // would read a moved-from id and e-mail.
    set_var(WORK_LOGGER, std::static_pointer_cast<async::LogContext>(log_context_of(account)));
    set_var(ACCOUNT, std::make_shared<cloud::Account>(std::move(account)));
}

Syncer::~Syncer() = default;

std::shared_ptr<SyncerSystem> Syncer::system() {
    return get_var(SYSTEM);
}
std::shared_ptr<cloud::Account> Syncer::account() {
    return get_var(ACCOUNT);
}
// Needs the syncer to be owned by a shared_ptr already, so it cannot be used in the constructor.
std::shared_ptr<Syncer> Syncer::self() {
    return std::static_pointer_cast<Syncer>(shared_from_this());
}

std::string Syncer::repr() const {
    auto* me = const_cast<Syncer*>(this);
    return unqualified_name(type_name(typeid(*this))) + "(email=" + me->account()->email + ")";
}

void Syncer::set_state(SyncerState next) {
    const SyncerState old = state_;
    if (old == next) return;
    // Assigned before publishing, so a subscriber that reads state() sees the new value. Setting
    // the current state again publishes nothing.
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
            // The state alone is not enough: do_setup enters SETUP_STARTED before PurgeDB and Load
            // have run, so a caller can arrive while the variable is still unset.
            if (has_var(SYNC_PREFS)) return get_var(SYNC_PREFS);
            break;
        default:
            break;
    }
    log::error("Sync Preferences is not yet loaded");
    return nullptr;
}

std::string Syncer::get_dl_sub_name(const CloudItem& item,
                                    const std::optional<std::string>& parent_path) const {
    return fs::impl().sanitize_name(dl_sub_raw_name(item.cl_id, item.cl_checksum, item.cl_mtime),
                                    parent_path);
}

std::vector<std::string> Syncer::get_base_paths() {
    std::vector<std::string> paths;
    if (!has_var(SYNC_DB)) return paths;
    for (const auto& root : get_var(SYNC_DB)->get_synced_roots()) paths.push_back(root.fs_name);
    return paths;
}

async::Task<void> Syncer::check_synced_roots() {
    if (!has_var(SUPERVISOR)) co_return;
    // The local pointer keeps the supervisor alive through the wait, even if a halt clears the
    // variable meanwhile.
    auto supervisor = get_var(SUPERVISOR);
    co_await supervisor->check_synced_roots();
}

// ---- the state machine ----

async::Task<void> Syncer::setup() {
    return serialised(self(), Op::SETUP);
}
async::Task<void> Syncer::abort_setup() {
    return serialised(self(), Op::ABORT_SETUP);
}
async::Task<void> Syncer::complete_setup() {
    return serialised(self(), Op::COMPLETE_SETUP);
}
async::Task<void> Syncer::boot() {
    return serialised(self(), Op::BOOT);
}
async::Task<void> Syncer::pause() {
    return serialised(self(), Op::PAUSE);
}
async::Task<void> Syncer::resume() {
    return serialised(self(), Op::RESUME);
}
async::Task<void> Syncer::halt() {
    return serialised(self(), Op::HALT);
}
async::Task<void> Syncer::set_paused(bool paused) {
    return paused ? pause() : resume();
}

// Static, with the syncer passed as a shared_ptr by value, so the coroutine frame keeps it alive
// across suspensions. Suppose boot arrives as 1, pause as 2 and halt as 3: the boot has running_ 1
// < 3 and stops, the pause gets its turn and returns because 2 < 3, then the halt runs. A resume
// arriving as 4 is not skipped and throws from HALTED.
async::Task<void> Syncer::serialised(std::shared_ptr<Syncer> self, Op op) {
    const std::uint64_t arrival = ++self->arrivals_;
    if (op == Op::HALT) {
        // Recorded before the cancel, so that step finds superseded() true when it wakes and
        // returns null instead of rethrowing the cancellation.
        self->halt_arrival_ = arrival;
        // Halting does not wait for a boot, pause or resume to finish what a halt undoes anyway.
        if (auto running = self->cancellable_step_) running->task().cancel();
    }
    auto turn = co_await self->turn_.permit();
    // Set-up operations are not dropped this way; after a halt they reach their body and fail its
    // state check, so the caller hears of it.
    const bool moot = op == Op::BOOT || op == Op::PAUSE || op == Op::RESUME;
    if (moot && arrival < self->halt_arrival_) co_return;  // a halt came after it
    self->running_ = arrival;
    switch (op) {
        case Op::SETUP:
            co_await do_setup(self);
            break;
        case Op::ABORT_SETUP:
            co_await do_abort_setup(self);
            break;
        case Op::COMPLETE_SETUP:
            co_await do_complete_setup(self);
            break;
        case Op::BOOT:
            co_await do_boot(self);
            break;
        case Op::PAUSE:
            co_await do_pause(self);
            break;
        case Op::RESUME:
            co_await do_resume(self);
            break;
        case Op::HALT:
            co_await do_halt(self);
            break;
    }
}

template <class W>
async::Task<std::shared_ptr<W>> Syncer::step(std::shared_ptr<Syncer> self, bool halt_may_cancel) {
    // A halt can arrive between two steps, when there is no stored work for it to cancel; this
    // check stops the next one from starting.
    if (halt_may_cancel && self->superseded()) co_return nullptr;
    auto work = self->make<W>(typename W::Fields{});
    if (halt_may_cancel) self->cancellable_step_ = work;
    // Kept to be rethrown once the step is forgotten: the work holds the syncer, so a syncer
    // still pointing at its failed step would never be freed.
    std::exception_ptr outcome;
    bool cancelled = false;
    try {
        co_await work->task();
    } catch (const async::Cancelled&) {
        cancelled = true;
        outcome = std::current_exception();
    } catch (...) {
        outcome = std::current_exception();
    }
    if (halt_may_cancel) self->cancellable_step_.reset();
    // A cancellation is swallowed only when a later halt accounts for it. Any other cancellation,
    // and every failure, goes on to the body that ran the step.
    if (cancelled && halt_may_cancel && self->superseded()) co_return nullptr;
    if (outcome) std::rethrow_exception(outcome);
    co_return work;
}

void Syncer::halted() {
    set_state(SyncerState::HALTED);
    setup_work_.reset();
    // A load cut short by the halt (or one that failed half-way) may have opened some.
    close_account_databases(*this);
    // Drops all variables but these three. do_abort_setup still reads the account after this call,
    // and repr() needs it too.
    clear_vars({&SYSTEM, &ACCOUNT, &WORK_LOGGER});
}

async::Task<void> Syncer::do_setup(std::shared_ptr<Syncer> self) {
    if (self->state_ != SyncerState::INIT) throw SyncerStateError(self->state_);
    self->set_state(SyncerState::SETUP_STARTED);
    // Not cancellable: a halt arriving now waits its turn and then ends the set-up through
    // do_abort_setup. If either step fails the state stays SETUP_STARTED, from which an abort or a
    // halt still works.
    co_await step<PurgeDB>(self, false);
    auto load = co_await step<Load>(self, false);
    // Setting up on top of databases that did not open would only fail later, less clearly.
    if (!load->result().value_or(false)) throw EngineError("Loading the new account failed");
    // Started but not awaited, so the turn is given back for the complete_setup or abort_setup
    // that ends it.
    self->setup_work_ = self->make<Setup>(Setup::Fields{});
}

async::Task<void> Syncer::do_abort_setup(std::shared_ptr<Syncer> self) {
    if (self->state_ != SyncerState::SETUP_STARTED) throw SyncerStateError(self->state_);
    self->set_state(SyncerState::SETUP_ABORTED);
    // A failed set-up still ends with the syncer halted and removed; its error comes after.
    std::exception_ptr setup_error;
    // Null when loading failed before Setup was made; the rest of the abort then runs all the
    // same.
    if (auto setup = std::exchange(self->setup_work_, nullptr)) {
        setup->abort();
        try {
            co_await setup->task();
        } catch (const std::exception&) {
            setup_error = std::current_exception();
        }
    }
    co_await step<Halt>(self, false);
    auto system = self->system();
    self->halted();
    // Not remove_syncer: that halts the syncer, and this is its halt already.
    system->remove_account(self->account()->id);
    system->unlist_syncer(self);
    if (setup_error) std::rethrow_exception(setup_error);
}

async::Task<void> Syncer::do_complete_setup(std::shared_ptr<Syncer> self) {
    if (self->state_ != SyncerState::SETUP_STARTED) throw SyncerStateError(self->state_);
    self->set_state(SyncerState::SETUP_COMPLETING);
    if (auto setup = std::exchange(self->setup_work_, nullptr)) {
        setup->complete();
        co_await setup->task();
    }
    co_await boot_loaded(self);
    // boot_loaded returns nothing to tell a finished boot from one cut short, so the numbers are
    // compared again before a pause is considered.
    if (self->superseded()) co_return;
    if (self->system()->is_paused()) co_await do_pause(self);
}

// The state stays INIT while loading, so a halt during Load goes through do_halt's INIT case. A
// Load that throws and one that yields false or no result both end in LOAD_FAILED, without an
// error for the caller.
async::Task<void> Syncer::do_boot(std::shared_ptr<Syncer> self) {
    if (self->state_ != SyncerState::INIT) throw SyncerStateError(self->state_);
    bool loaded = false;
    try {
        auto load = co_await step<Load>(self, true);
        if (!load) co_return;  // halted while loading
        loaded = load->result().value_or(false);
    } catch (const std::exception&) {
        log::error_exc(std::current_exception(), "While loading syncer");
    }
    if (self->superseded()) co_return;  // the halt closes what Load opened
    if (!loaded) {
        self->set_state(SyncerState::LOAD_FAILED);
        co_return;
    }
    co_await boot_loaded(self);
}

async::Task<void> Syncer::boot_loaded(std::shared_ptr<Syncer> self) {
    self->set_state(SyncerState::BOOTING);
    auto boot = co_await step<Boot>(self, true);
    if (!boot) co_return;  // the halt that follows takes it from BOOTING
    self->set_state(SyncerState::SYNCING);
    // Announced after SYNCING is set, so listeners can already use the preferences service if it
    // is loaded.
    self->system()->hub().publish(SyncerBooted(self));
}

async::Task<void> Syncer::do_pause(std::shared_ptr<Syncer> self) {
    switch (self->state_) {
        case SyncerState::PAUSED:
        case SyncerState::LOAD_FAILED:
            co_return;
        // As turns do not overlap, BOOTING or RESUMING is found here only when an earlier Boot or
        // Resume ended with an error.
        case SyncerState::BOOTING:
        case SyncerState::RESUMING:
        case SyncerState::SYNCING:
            break;
        default:
            throw SyncerStateError(self->state_);
    }
    auto pause = co_await step<Pause>(self, true);
    if (!pause) co_return;
    self->set_state(SyncerState::PAUSED);
}

async::Task<void> Syncer::do_resume(std::shared_ptr<Syncer> self) {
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
    auto resume = co_await step<Resume>(self, true);
    // The state is left at RESUMING, which do_halt accepts as a starting point.
    if (!resume) co_return;
    self->set_state(SyncerState::SYNCING);
}

async::Task<void> Syncer::do_halt(std::shared_ptr<Syncer> self) {
    switch (self->state_) {
        case SyncerState::SETUP_STARTED:
            co_await do_abort_setup(self);
            co_return;
        case SyncerState::BOOTING:
        case SyncerState::SETUP_COMPLETING:
        case SyncerState::SYNCING:
        case SyncerState::PAUSED:
        case SyncerState::RESUMING:
            break;
        // Boot has not run in these states, so the Halt work is skipped and halted() alone closes
        // what Load may have opened.
        case SyncerState::LOAD_FAILED:
        case SyncerState::INIT:
            self->halted();
            co_return;
        case SyncerState::HALTED:
            co_return;
        case SyncerState::SETUP_ABORTED:
        case SyncerState::HALTING:
            log::warning("Halting while in {}", state_text(self->state_));
            co_return;
    }
    self->set_state(SyncerState::HALTING);
    // Not cancellable, so a second halt cannot interrupt the first. With halts 3 and 4,
    // superseded() becomes true during 3 but step ignores it; 4 then finds HALTED and returns.
    co_await step<Halt>(self, false);
    self->halted();
}

}  // namespace orvane::sync
