#pragma once
// The steps a syncer's state machine runs: Load, PurgeDB, Setup, Boot, Pause, Resume, Halt. Each
// is a template that a provider's syncer class may refine; none retries on error (resiliency
// NONE), so a failure reaches the state machine. Their generic bodies do the whole step; a
// provider registers a subclass only where it differs (an overridable step below, or Setup,
// whose body needs the provider's cloud service).
//
// The services Load launches are templates too: the cloud service is the provider's. The event
// handlers Boot and Resume launch (HandleFSEvents in local_events.h, HandleCloudUpdates in
// cloud_updates.h) have generic bodies that a syncer class may replace.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/sync_primitives.h"
#include "async/task.h"
#include "sync/engine/file_work.h"
#include "sync/framework/work.h"

namespace orvane::sync {

class SyncerSystem;
class Supervisor;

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

  protected:
    async::Task<void> _do() override;
    // Installs and opens the live database and stores it as LIVE_DB.
    virtual async::Task<void> _open_live_db();
    // The services of the account's features (status, backup, search, menu, activity), launched
    // after the cloud service in that order, each stored as its variable at once.
    virtual void _launch_feature_services(Supervisor& supervisor);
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
    // Waits until the cloud service has set up the account's base folders (its failure is this
    // work's), then settles.
    async::Task<void> _do() override;
    // Waits for the decision and carries it out.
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
    static constexpr std::string_view MIGRATION_SOURCE = "ORVANE_1.5";

  protected:
    async::Task<void> _do() override;
    // Carries over an earlier version's database when the preferences name one as the source.
    virtual async::Task<void> _migrate();
    // Launches HandleFSEvents and HandleCloudUpdates (also used by Resume).
    virtual void _launch_handlers();
};

// Cancels the changer works and the local and cloud event services; the cloud stops polling.
class Pause : public Work {
  public:
    ORVANE_WORK_TEMPLATE(Pause)
    static constexpr double PAUSE_TIMEOUT = 4.0;
    struct Fields {};
    explicit Pause(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }

  protected:
    async::Task<void> _do() override;
};

// Undoes Pause: polling again, a new file-system service, every root watched.
class Resume : public Work {
  public:
    ORVANE_WORK_TEMPLATE(Resume)
    struct Fields {};
    explicit Resume(Fields) {}
    Resiliency resiliency() const override { return Resiliency::NONE; }

  protected:
    async::Task<void> _do() override;
    // Lets the cloud service poll again.
    virtual void _resume_polling();
};

// Cancels the supervisor (and with it every service and changer work) and waits for it, waits (at
// most 4 s) for the group's cancelled tasks, then closes the account's databases, each if it was
// opened. A straggling work that touches a database afterwards fails with DBError.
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

// A synced root folder is missing: asks the user what to do (the tree stays paused meanwhile).
// "Locate" with the folder chooser closed (or no chooser at all) keeps the current path and
// offers the question again.
class LocateMissingOrigin : public FileWork {
  public:
    ORVANE_WORK_TEMPLATE(LocateMissingOrigin)
    static constexpr std::string_view CHOOSER_TITLE = "Choose new location";
    struct Fields {
        std::int64_t node_id = 0;
        std::string origin_path;
        ORVANE_RECORD_IN(Fields, node_id, origin_path)
    };
    explicit LocateMissingOrigin(const Fields& fields) : f(fields) {}
    std::optional<std::int64_t> node_id() const override { return f.node_id; }
    const Fields& f;

  protected:
    async::Task<void> _do() override;
};

}  // namespace orvane::sync
