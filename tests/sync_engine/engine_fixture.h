#pragma once
// A syncer class whose lifecycle steps record what ran (and can be told to fail or to hold), a
// syncer class that registered none, and a syncer system over a temporary folder.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/syncprefsapi.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "common/log_lines.h"
#include "sync/db/sync_db.h"
#include "sync/engine/lifecycle_works.h"
#include "sync/engine/records.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "sync/framework/marks.h"
#include "utils/log.h"

namespace orvane::sync::testing {

using async::Task;
using orvane::testing::LogLines;

class TempFolder {
  public:
    explicit TempFolder(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string tmpl = (base / "orvane-engine-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// What the recording steps do; reset by each test.
struct Script {
    enum class LoadOutcome { OK, DROP, THROW };
    LoadOutcome load = LoadOutcome::OK;
    bool hold_boot = false;    // Boot waits for `release_boot`
    bool hold_pause = false;   // Pause waits for `release_pause`
    bool setup_fails = false;  // the cloud service could not set up the base folders
    std::vector<std::string> steps;
    async::Event* release_boot = nullptr;
    async::Event* release_pause = nullptr;
};
inline Script& script() {
    static Script s;
    return s;
}

// Stands for the preferences service: only its identity matters here.
class FakePrefs : public api::syncprefsapi::SyncPreferences {
  public:
    using ExportOption = api::syncprefsapi::ExportOption;
    using MigrationSource = api::syncprefsapi::MigrationSource;
    using ConflictResolution = api::syncprefsapi::ConflictResolution;
    using ConflictCase = api::syncprefsapi::ConflictCase;
    using ConflictResolutionOption = api::syncprefsapi::ConflictResolutionOption;

    Task<std::string> get_ignore_rules() override { co_return ""; }
    Task<void> save_ignore_rules(std::string) override { co_return; }
    Task<ExportOption> get_export_option() override { co_return ExportOption::LINK; }
    Task<void> save_export_option(ExportOption) override { co_return; }
    Task<std::optional<MigrationSource>> get_migration_source() override { co_return std::nullopt; }
    Task<void> save_migration_source(MigrationSource) override { co_return; }
    Task<ConflictResolution> get_conflict_resolution_option() override {
        co_return ConflictResolution{};
    }
    Task<void> save_conflict_resolution_option(ConflictResolution) override { co_return; }
    Task<ConflictResolutionOption> get_conflict_resolution_option_for_case(ConflictCase) override {
        co_return ConflictResolutionOption::ALWAYS_ASK;
    }
    Task<std::set<std::string>> get_paused_storages() override {
        co_return std::set<std::string>{};
    }
    Task<void> set_paused_storages(std::set<std::string>) override { co_return; }
    void close() override {}
};

inline void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// A service the account's Load starts and stores, as the real ones are: it runs until cancelled.
class Service : public Work {
  public:
    struct Fields {};
    explicit Service(Fields) {}

  protected:
    Task<void> _do() override { co_await _wait_forever(); }
};
inline const GroupVar<Service> SERVICE{"SERVICE"};

// Stands for opening the databases: it opens a real sync database and creates the live one's
// file, starts a service, and stores the preferences service.
class RecLoad : public Load {
  public:
    using Load::Load;

  protected:
    Task<void> _do() override {
        script().steps.push_back("Load");
        auto system = var(SYSTEM);
        auto account = var(ACCOUNT);
        switch (script().load) {
            case Script::LoadOutcome::DROP:
                throw Drop("no database");
            case Script::LoadOutcome::THROW:
                throw std::runtime_error("database is corrupted");
            case Script::LoadOutcome::OK:
                break;
        }
        const std::string path = system->get_db_uri(*account);
        SyncDBInstaller(path).install();
        group().set_var(SYNC_DB, std::make_shared<SyncDB>(path));
        touch(path + "-wal");
        touch(system->get_live_db_uri(*account));
        group().set_var(SERVICE, make_work<Service>({}));
        group().set_var(SYNC_PREFS, std::static_pointer_cast<api::syncprefsapi::SyncPreferences>(
                                        std::make_shared<FakePrefs>()));
        co_return;
    }
};

class RecBoot : public Boot {
  public:
    using Boot::Boot;

  protected:
    Task<void> _do() override {
        script().steps.push_back("Boot");
        if (script().hold_boot) co_await script().release_boot->wait();
    }
};

class RecPause : public Pause {
  public:
    using Pause::Pause;

  protected:
    Task<void> _do() override {
        script().steps.push_back("Pause");
        if (script().hold_pause) co_await script().release_pause->wait();
    }
};

// A provider's Halt: its services end before the databases close.
class RecHalt : public Halt {
  public:
    using Halt::Halt;

  protected:
    Task<void> _do() override {
        if (group().has_var(SERVICE)) {
            auto service = var(SERVICE);
            service->task().cancel();
            co_await async::wait_done(service->task());
        }
        co_await Halt::_do();
    }
};

class RecResume : public Resume {
  public:
    using Resume::Resume;

  protected:
    Task<void> _do() override {
        script().steps.push_back("Resume");
        co_return;
    }
};

// The cloud side is ready at once; the rest is the shared decision handling.
class RecSetup : public Setup {
  public:
    using Setup::Setup;

  protected:
    Task<void> _do() override {
        script().steps.push_back("Setup");
        if (script().setup_fails) throw std::runtime_error("could not create the base folder");
        co_await settle();
    }
};

class TestSyncer : public Syncer {
    ORVANE_WORK_GROUP_CLASS(Syncer)

  public:
    using Syncer::Syncer;
    std::vector<std::string> base_paths;
    std::vector<std::string> get_base_paths() override { return base_paths; }

    static void register_works() {
        templates().register_concrete<RecLoad, Load>();
        templates().register_concrete<RecBoot, Boot>();
        templates().register_concrete<RecPause, Pause>();
        templates().register_concrete<RecResume, Resume>();
        templates().register_concrete<RecSetup, Setup>();
        templates().register_concrete<RecHalt, Halt>();
    }
};

// A provider's syncer class that registered no concrete steps.
class BareSyncer : public Syncer {
    ORVANE_WORK_GROUP_CLASS(Syncer)

  public:
    using Syncer::Syncer;
};

class TestSystem : public SyncerSystem {
    ORVANE_WORK_GROUP_CLASS(SyncerSystem)

  public:
    explicit TestSystem(std::filesystem::path dir)
        : SyncerSystem(false),
          dir_(std::move(dir)),
          endpoints_(Endpoints::for_host("example.com")) {
        register_provider<TestSyncer>("gd");
        register_provider<BareSyncer>("od");
    }
    std::string get_app_name() const override { return "orvane"; }
    const Endpoints& get_endpoints() const override { return endpoints_; }
    std::shared_ptr<net::CurlHTTPClient> get_http_client() const override { return nullptr; }
    std::string get_app_data_path() const override { return dir_.string(); }
    std::string get_db_uri(const cloud::Account& a) const override {
        return (dir_ / (a.cloud + "-" + a.id + ".db")).string();
    }
    std::string get_live_db_uri(const cloud::Account& a) const override {
        return (dir_ / ("live-" + a.cloud + "-" + a.id + ".db")).string();
    }
    void save_account(const cloud::Account& account) override {
        saved.push_back(account.id);
        SyncerSystem::save_account(account);
    }
    void remove_account(const std::string& id) override { removed.push_back(id); }

    std::vector<std::string> saved;
    std::vector<std::string> removed;

  private:
    std::filesystem::path dir_;
    Endpoints endpoints_;
};

inline cloud::Account make_account(std::string cloud, std::string id) {
    cloud::Account a;
    a.cloud = std::move(cloud);
    a.id = id;
    a.email = id + "@example.com";
    a.name = "User " + id;
    return a;
}

// Descriptors this process holds open on files under the folder.
inline int open_files_under(const std::filesystem::path& folder) {
    int n = 0;
    const std::string prefix = folder.string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// Lets whatever is ready run for a number of loop turns.
inline Task<void> turns(int n) {
    for (int i = 0; i < n; ++i) co_await async::yield_now();
}

// Takes every record waiting in a subscription.
inline Task<std::vector<HubRecordPtr>> drain(Subscription* sub) {
    std::vector<HubRecordPtr> out;
    while (sub->pending() > 0) out.push_back(co_await sub->next());
    co_return out;
}

}  // namespace orvane::sync::testing
