#pragma once
// Syncer: the controller of one account. A work group whose variables hold the account, its
// databases and services, with a state machine that orders loading, first-time set-up, booting,
// pausing, resuming and halting:
//
//   setup()           INIT → SETUP_STARTED (PurgeDB, Load, Setup started)
//   complete_setup()  SETUP_STARTED → SETUP_COMPLETING → BOOTING → SYNCING (→ PAUSED if paused)
//   abort_setup()     SETUP_STARTED → SETUP_ABORTED → HALTED, removed from the system
//   boot()            INIT → BOOTING → SYNCING, or LOAD_FAILED
//   pause()/resume()  SYNCING ⇄ PAUSED (through RESUMING)
//   halt()            → HALTING → HALTED
//
// Everything runs on the core loop. Operations run one at a time, in order of arrival: a pause()
// during BOOTING waits for the boot to end, and two pauses in one turn run Pause once. A halt is
// the exception that does not wait: it cancels a running boot, pause or resume (and makes those
// still queued before it moot), then halts. Each operation checks after every wait that no halt
// took over, so nothing sets SYNCING or PAUSED on a syncer that is halting.
//
// A halted syncer lets go of its variables (databases, services) but the account and the
// system: the service works stored there hold the syncer, and would keep it alive for ever.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/syncprefsapi.h"
#include "async/sync_primitives.h"
#include "async/task.h"
#include "sync/cloud/account.h"
#include "sync/db/sync_records.h"
#include "sync/engine/dl_sub.h"
#include "sync/engine/syncer_state.h"
#include "sync/framework/work_group.h"

namespace orvane::sync {

class Setup;
class SyncerSystem;

class Syncer : public WorkGroup {
    ORVANE_WORK_GROUP_CLASS(WorkGroup)

  public:
    static constexpr std::string_view SUB_DL_PREFIX = sync::SUB_DL_PREFIX;
    static constexpr std::string_view SUB_DL_EXT = sync::SUB_DL_EXT;

    Syncer(std::shared_ptr<SyncerSystem> system, cloud::Account account);
    ~Syncer() override;

    std::shared_ptr<SyncerSystem> system();
    std::shared_ptr<cloud::Account> account();
    SyncerState state() const { return state_; }
    bool is_paused() const { return state_ == SyncerState::PAUSED; }

    async::Task<void> setup();
    async::Task<void> abort_setup();
    async::Task<void> complete_setup();
    async::Task<void> boot();
    async::Task<void> pause();
    async::Task<void> resume();
    async::Task<void> halt();
    async::Task<void> set_paused(bool paused);

    // Replaces the ACCOUNT variable (its callbacks run) and the account on log records.
    void update_account(cloud::Account account);

    // The preferences service while it is loaded (SETUP_STARTED, SYNCING, PAUSED, RESUMING);
    // otherwise logs "Sync Preferences is not yet loaded" and returns null.
    std::shared_ptr<api::syncprefsapi::SyncPreferences> get_sync_preferences();

    bool is_dl_sub(std::string_view name) const { return sync::is_dl_sub(name); }
    // ".~<cloud id>-<six characters>.orvanedl", sanitised for the folder it goes into.
    virtual std::string get_dl_sub_name(
        const CloudItem& item, const std::optional<std::string>& parent_path = std::nullopt) const;
    static std::optional<DLSubInfo> get_dl_sub_info(std::string_view name) {
        return parse_dl_sub_name(name);
    }

    // The account's local base folders: its synced roots once its database is open. Other
    // accounts' set-ups and uploads check against them, so no folder is synced by two accounts.
    virtual std::vector<std::string> get_base_paths();
    // Re-checks the synced roots after volumes changed (the supervisor's job; nothing to check
    // before Load stored one).
    virtual async::Task<void> check_synced_roots();

    // "<Class>(email=<e-mail>)".
    std::string repr() const;

  private:
    enum class Op { SETUP, ABORT_SETUP, COMPLETE_SETUP, BOOT, PAUSE, RESUME, HALT };

    void set_state(SyncerState next);
    std::shared_ptr<Syncer> self();
    // Waits for the operation's turn, then runs it.
    static async::Task<void> serialised(std::shared_ptr<Syncer> self, Op op);
    // True when a halt arrived after the running operation: it must stop where it is.
    bool superseded() const { return running_ < halt_arrival_; }
    // Runs a lifecycle work in the group and waits for it; its failure is the operation's. A
    // step that a halt may cancel gives null when a halt did.
    template <class W>
    static async::Task<std::shared_ptr<W>> step(std::shared_ptr<Syncer> self, bool halt_may_cancel);
    // The operations' bodies, run in their turn (they call each other directly).
    static async::Task<void> do_setup(std::shared_ptr<Syncer> self);
    static async::Task<void> do_abort_setup(std::shared_ptr<Syncer> self);
    static async::Task<void> do_complete_setup(std::shared_ptr<Syncer> self);
    static async::Task<void> do_boot(std::shared_ptr<Syncer> self);
    // BOOTING, the Boot work, SYNCING, announced on the system's hub: the end of both a boot and
    // a completed set-up.
    static async::Task<void> boot_loaded(std::shared_ptr<Syncer> self);
    static async::Task<void> do_pause(std::shared_ptr<Syncer> self);
    static async::Task<void> do_resume(std::shared_ptr<Syncer> self);
    static async::Task<void> do_halt(std::shared_ptr<Syncer> self);
    // HALTED: closes what is still open and lets go of the databases and services.
    void halted();

    SyncerState state_ = SyncerState::INIT;
    std::shared_ptr<Setup> setup_work_;  // while the first set-up runs
    async::Semaphore turn_{1};           // hands turns out in order of arrival
    std::uint64_t arrivals_ = 0;
    std::uint64_t running_ = 0;               // arrival number of the operation that has the turn
    std::uint64_t halt_arrival_ = 0;          // arrival number of the latest halt
    std::shared_ptr<Work> cancellable_step_;  // the step a halt would cancel now
};

}  // namespace orvane::sync
