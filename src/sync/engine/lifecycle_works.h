#pragma once
// The steps a syncer's state machine runs: Load, PurgeDB, Setup, Boot, Pause, Resume, Halt. Each
// is a template that a provider's syncer class may refine; none retries on error (resiliency
// NONE), so a failure reaches the state machine.
//
// Load, Boot, Pause and Resume are abstract: they need the supervisor and the account's services,
// which each provider's syncer class supplies. A syncer class that registered no concrete work for
// one of them fails that step with LookupError (a boot then ends in LOAD_FAILED).

#include <memory>
#include <optional>
#include <string>

#include "async/sync_primitives.h"
#include "async/task.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class SyncerSystem;

// Deletes a database file with its journal companions: a write-ahead log left behind would be
// replayed into the next database created under that name.
void delete_database_files(const std::string& path);

// Closes the account's databases that Load stored, each if it was; closing again is harmless.
void close_account_databases(WorkGroup& group);

// Opens the account's databases and services, storing each as its group variable. Its result
// tells boot() whether loading succeeded: returning is success, a Drop is failure.
class Load : public Work {
  public:
    ORVANE_WORK_TEMPLATE(Load)
    struct Fields {};
    explicit Load(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }
};

// Deletes the account's sync and live database files before a fresh set-up.
class PurgeDB : public Work {
  public:
    ORVANE_WORK_TEMPLATE(PurgeDB)
    struct Fields {};
    explicit PurgeDB(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }

  protected:
    async::Task<void> _do() override;
};

// A new account's first set-up: waits until the cloud service has set up the account's base
// folders, then for the user's decision. complete() keeps the account (saved in the settings and
// handed to the syncer); abort() closes and deletes its new databases.
class Setup : public Work {
  public:
    ORVANE_WORK_TEMPLATE(Setup)
    struct Fields {};
    explicit Setup(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }

    // One-shot: the first decision counts.
    void complete() { decide(true); }
    void abort() { decide(false); }
    std::optional<bool> decision() const { return decision_; }

  protected:
    // The part every provider shares, run by the concrete body once the cloud side is ready:
    // waits for the decision and carries it out.
    async::Task<void> settle();

  private:
    void decide(bool keep);
    std::optional<bool> decision_;
    async::Event decided_;
};

// Starts watching the synced roots and launches the event handlers.
class Boot : public Work {
  public:
    ORVANE_WORK_TEMPLATE(Boot)
    struct Fields {};
    explicit Boot(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }
};

// Cancels the changer works and the local and cloud event services; the cloud stops polling.
class Pause : public Work {
  public:
    ORVANE_WORK_TEMPLATE(Pause)
    static constexpr double PAUSE_TIMEOUT = 4.0;
    struct Fields {};
    explicit Pause(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }
};

// Undoes Pause: polling again, a new file-system service, every root watched.
class Resume : public Work {
  public:
    ORVANE_WORK_TEMPLATE(Resume)
    struct Fields {};
    explicit Resume(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }
};

// Waits (at most 4 s) for the group's cancelled tasks, then closes the account's databases, each
// if it was opened.
class Halt : public Work {
  public:
    ORVANE_WORK_TEMPLATE(Halt)
    static constexpr double HALT_TIMEOUT = 4.0;
    struct Fields {};
    explicit Halt(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }

  protected:
    async::Task<void> _do() override;
};

}  // namespace orvane::sync
