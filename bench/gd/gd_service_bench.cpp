// A 20,000-item Google Drive account through GDCloudService against the Drive fake over loopback:
// every folder listed into real sync and live databases, then the user's change feed followed for
// 1,000 polls (one change every tenth poll, made through the fake's control API). Prints the
// resident memory after the listing, after 100 polls and after 1,000: what the service keeps must
// not grow with polls.
//
// The fake runs in a child process forked before anything starts threads, so its own memory (the
// tree, the change log, the request journal) does not count as ours. The client runs on the
// virtual clock: the poller's back-off costs no real time, each poll is one real request.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "async/sync_primitives.h"
#include "async/testing.h"
#include "fake_child.h"
#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_provider.h"
#include "gd/gd_cloud_service.h"
#include "net/http_client.h"
#include "sync/cloud/login_work.h"
#include "sync/cloud/oauth2_key.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace {

namespace fc = orvane::fakecloud;
namespace cloud = orvane::cloud;
namespace sync = orvane::sync;
namespace async = orvane::async;
using orvane::async::Task;
using orvane::gd::GDCloudService;
using Json = fc::Json;

// These two sizes fix the exit status: main expects 200 * (100 + 1) = 20,200 nodes, each folder
// counting once beside its 100 files, and returns 1 for any other total.
constexpr int FOLDERS = 200;
constexpr int FILES_PER_FOLDER = 100;
constexpr int POLLS = 1000;
constexpr int CHANGE_EVERY = 10;

// ---- the fake, in its own process ----

using Fake = orvane::bench::FakeChild;

Fake start_fake() {
    // The callback fills the account and adds the control URL to the info that main later reads
    // from fake.info. It captures nothing, as its sizes are compile-time constants.
    return orvane::bench::start_fake_child([](fc::FakeCloud& cloud, const std::string& id, Json& info) {
        for (int d = 0; d < FOLDERS; ++d)
            for (int f = 0; f < FILES_PER_FOLDER; ++f) {
                // Names run from /d000/f000.txt to /d199/f099.txt. The path doubles as the
                // content, so no two files start out alike. CountingService rewrites
                // /d000/f000.txt, so its changes hit a file that already exists.
                char path[64];
                std::snprintf(path, sizeof path, "/d%03d/f%03d.txt", d, f);
                cloud.apply(id, {{"op", "write"}, {"path", path}, {"content", path}});
            }
        info["control"] = cloud.url() + "/_fakecloud/accounts/" + id + "/ops";
    });
}

// Resident memory of this process. The kernel reports VmRSS in kB, so a line with 51200 kB gives
// 50.0 MiB; stod skips the blanks after the label and stops before the unit. Returns -1 when the
// line is not there.
double rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// ---- the service ----

class BenchGroup : public sync::WorkGroup {
    ORVANE_WORK_GROUP_CLASS(sync::WorkGroup)
};

class BenchSystem : public sync::SyncerSystem {
    ORVANE_WORK_GROUP_CLASS(sync::SyncerSystem)

  public:
    explicit BenchSystem(std::shared_ptr<orvane::net::CurlHTTPClient> http)
        : SyncerSystem(true),
          http_(std::move(http)),
          endpoints_(sync::Endpoints::for_host("example.com")) {}
    std::string get_app_name() const override { return "orvane"; }
    const sync::Endpoints& get_endpoints() const override { return endpoints_; }
    std::shared_ptr<orvane::net::CurlHTTPClient> get_http_client() const override { return http_; }
    std::string get_app_data_path() const override { return "/nonexistent"; }
    // main opens both databases from its own temporary paths and hands them to the group as
    // SYNC_DB and LIVE_DB, so the paths in use do not come from these getters.
    std::string get_db_uri(const cloud::Account&) const override { return {}; }
    std::string get_live_db_uri(const cloud::Account&) const override { return {}; }
    void save_account(const cloud::Account&) override {}
    void remove_account(const std::string&) override {}

  private:
    std::shared_ptr<orvane::net::CurlHTTPClient> http_;
    sync::Endpoints endpoints_;
};

// Nothing sets the event, so a prompt is never answered: whoever awaits one stays suspended until
// cancelled.
struct BenchPrompts final : sync::cloudwork::CloudPrompts {
    Task<void> reauthenticate(cloud::Account, std::string) override { co_await never.wait(); }
    Task<void> wait_insufficient_space_retry(cloud::Account) override { co_await never.wait(); }
    async::Event never;
};

// Counts the polls; every tenth one first makes a change in the cloud as another user would.
class CountingService : public GDCloudService {
  public:
    explicit CountingService(Fields f) : GDCloudService(f) {}
    // Static because the group builds the service through its template registry, which leaves main
    // no constructor call to pass them to. Both must be set before the first poll that makes a
    // change.
    static inline std::string control_url;
    static inline std::shared_ptr<orvane::net::CurlHTTPClient> control_http;

    orvane::async::Co<sync::cloudwork::ChangeSet> get_changes(std::string top_id,
                                                              std::string token) override {
        // Counted before the request goes out, so a poll whose request throws still counts. The
        // change is written before the feed is read, which lets the same poll pick it up. Changes
        // fall on polls 10, 20, 30 and so on.
        ++polls;
        if (polls % CHANGE_EVERY == 0) {
            Json op = {{"op", "write"},
                       {"path", "/d000/f000.txt"},
                       {"content", "poll " + std::to_string(polls)}};
            std::string body = op.dump();
            std::string type = "application/json";
            std::string method = "POST";
            // The copy keeps the client alive across the suspension whatever happens to the static
            // pointer. It and the strings above live in the coroutine frame until the request is
            // done.
            auto http = control_http;
            co_await http->request(method, control_url, body, orvane::net::Headers{}, 30, 3, true,
                                   type);
        }
        auto page = co_await GDCloudService::get_changes(top_id, token);
        // Signals only once the page has arrived. While target is still 0 every poll sets the
        // event, which is why wait_polls clears it before waiting.
        if (polls >= target) reached.set();
        co_return page;
    }
    int polls = 0;
    int target = 0;
    async::Event reached;
};

// Sets the target first, then returns at once if the count is already there. There is no
// suspension between the check, the clear and the wait, so no poll on the same loop can slip in
// between and have its signal erased.
Task<void> wait_polls(std::shared_ptr<CountingService> svc, int target) {
    svc->target = target;
    if (svc->polls < target) {
        svc->reached.clear();
        co_await svc->reached.wait();
    }
}

// refresh_children is not awaited by main, so this second on the loop's clock is what gives the
// listings it started a chance to run before the database is read.
Task<void> quiet() {
    co_await async::sleep(1);
}

Task<void> setup(std::shared_ptr<CountingService> svc) {
    co_await svc->wait_to_setup();
}

}  // namespace

int main() {
    // Before any thread exists: the child runs the fake.
    Fake fake = start_fake();
    orvane::log::set_stderr(false);
    const Json& info = fake.info;
    auto dir = std::filesystem::temp_directory_path() /
               ("orvane-gd-service-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string db_path = (dir / "gd.db").string();
    const std::string live_path = (dir / "live-gd.db").string();
    sync::SyncDBInstaller(db_path).install();
    sync::LiveDBInstaller(live_path).install();

    // The endpoints come from the child's info, so the login registry points at the fake instead
    // of the real service.
    auto settings = cloud::EndpointSettings::from_json_text(info["endpoints"].dump(), "fakecloud");
    auto registry = std::make_shared<cloud::OAuth2Registry>(settings);
    cloud::Account account;
    account.cloud = "gd";
    account.id = info["account_id"];
    account.email = "ann@example.com";
    cloud::OAuth2ApiKey key{fc::gd::CLIENT_ID, orvane::conceal(fc::gd::CLIENT_SECRET),
                            orvane::conceal(info["refresh"].get<std::string>()), std::nullopt,
                            std::nullopt};
    // Must come before the account is copied into the group's ACCOUNT variable below, or the
    // service would get an account without its key.
    key.to_extras(account.extras);
    CountingService::control_url = info["control"];

    const double rss_start = rss_mib();
    std::shared_ptr<CountingService> svc;
    std::shared_ptr<BenchGroup> group;
    double rss_listed = 0, rss_100 = 0, rss_1000 = 0;
    std::int64_t nodes = 0;
    auto started = std::chrono::steady_clock::now();
    double listing_s = 0, polling_s = 0;
    {
        async::testing::TestLoop loop;
        loop.call([&] {
            auto http = std::make_shared<orvane::net::CurlHTTPClient>();
            CountingService::control_http = http;
            auto system = std::make_shared<BenchSystem>(http);
            auto services = std::make_shared<cloud::LoginServices>();
            services->registry = registry;
            system->set_var(cloud::LOGIN_SERVICES, services);
            group = std::make_shared<BenchGroup>();
            group->set_var(sync::SYSTEM, std::static_pointer_cast<sync::SyncerSystem>(system));
            group->set_var(sync::ACCOUNT, std::make_shared<cloud::Account>(account));
            group->set_var(sync::SYNC_DB, std::make_shared<sync::SyncDB>(db_path));
            group->set_var(sync::LIVE_DB, std::make_shared<sync::LiveDB>(live_path));
            group->set_var(sync::cloudwork::CLOUD_PROMPTS,
                           std::static_pointer_cast<sync::cloudwork::CloudPrompts>(
                               std::make_shared<BenchPrompts>()));
            // Maps the CloudService interface to CountingService, so the make call below builds
            // the counting subclass. The static cast on its result is valid only because of this
            // registration.
            BenchGroup::templates()
                .register_concrete<CountingService, sync::cloudwork::CloudService>();
            svc = std::static_pointer_cast<CountingService>(
                group->make<sync::cloudwork::CloudService>({}));
        });
        loop.run(setup(svc));
        // The top folder, then every folder in it.
        loop.call([&] { svc->refresh_children(sync::node_id(sync::SpecialNodeID::MAIN), true); });
        loop.run(quiet());
        // The folder ids are read from the sync database, so this step can only follow the listing
        // of the top folder, which puts them there.
        loop.call([&] {
            auto db = group->get_var(sync::SYNC_DB);
            for (auto id : db->get_all_cl_child_node_ids(sync::node_id(sync::SpecialNodeID::MAIN)))
                svc->refresh_children(id);
        });
        loop.run(quiet());
        listing_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Counts two levels, folders and their direct children, before polling begins: 1 + 100 for
        // each of the 200 folders.
        nodes = loop.call([&] {
            auto db = group->get_var(sync::SYNC_DB);
            std::int64_t n = 0;
            for (auto id : db->get_all_cl_child_node_ids(sync::node_id(sync::SpecialNodeID::MAIN)))
                n += 1 + static_cast<std::int64_t>(db->get_all_cl_child_node_ids(id).size());
            return n;
        });
        rss_listed = rss_mib();
        started = std::chrono::steady_clock::now();
        // The feed is followed by the cloud id of the top node, looked up in the database. The
        // clock was restarted just above, so listing time stays out of the polling figure.
        loop.call([&] {
            auto main = group->get_var(sync::SYNC_DB)
                            ->get_cl_node(sync::node_id(sync::SpecialNodeID::MAIN));
            svc->polling_add(main->cl_id);
        });
        // The first reading is taken after 10 changes, the second after 100, so the growth printed
        // at the end covers 900 polls and 90 changes.
        loop.run(wait_polls(svc, 100));
        rss_100 = rss_mib();
        loop.run(wait_polls(svc, POLLS));
        rss_1000 = rss_mib();
        polling_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Shutdown goes in steps: cancel the service's task, wait for it to end, then let the
        // group wait for its cancelled tasks, and only then drop the objects.
        auto task = loop.call([&] {
            svc->task().cancel();
            return svc->task();
        });
        loop.run(async::wait_done(task));
        // The group is a parameter, not a capture, so the coroutine frame owns its own reference.
        loop.run([](std::shared_ptr<BenchGroup> g) -> Task<void> {
            co_await g->wait_cancelled_tasks(4.0);
        }(group));
        // These pointers are declared outside the loop's scope, and the client is static, so
        // without this they would outlive the loop. Releasing them here runs their teardown while
        // the loop still exists.
        loop.call([&] {
            svc.reset();
            CountingService::control_http.reset();
            group->clear_vars({});
            group.reset();
        });
    }
    std::printf("GD cloud service, %d folders of %d files: %lld nodes listed in %.1f s\n", FOLDERS,
                FILES_PER_FOLDER, static_cast<long long>(nodes), listing_s);
    std::printf(
        "RSS: %.1f MiB at start, %.1f MiB after listing, %.1f MiB after 100 polls, "
        "%.1f MiB after %d polls (%.1f s of polling, a change every %d polls)\n",
        rss_start, rss_listed, rss_100, rss_1000, POLLS, polling_s, CHANGE_EVERY);
    std::printf("RSS growth from poll 100 to poll %d: %.1f MiB\n", POLLS, rss_1000 - rss_100);
    orvane::bench::stop_fake_child(fake);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // Only the node count decides the result. Memory growth is printed for the reader and does not
    // fail the run.
    return nodes == FOLDERS * (FILES_PER_FOLDER + 1) ? 0 : 1;
}
