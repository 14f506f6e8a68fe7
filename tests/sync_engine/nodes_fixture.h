/*
 * Replaces the outer edges of the engine with scripted classes and keeps the steps between them
 * real. The replacements are entered in the work templates first, then a system builds the syncer,
 * the syncer boots, and only then are synced items written to its database. Tests and works share
 * one NodesScript: a test puts cloud files and download faults in, and the works note there what
 * they were asked to do. It is cleared before and after each test, so nothing carries over. Syncer
 * variables are reached on the loop thread.
 */
#pragma once
// A syncer that runs the generic lifecycle steps over real database files in a temporary folder,
// with an in-memory cloud service, changer works that record the operations handed to them, and
// scripted download and add works; plus helpers to lay out synced items.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/sync_primitives.h"
#include "async/testing.h"
#include "engine_fixture.h"
#include "sync/cloud/errors.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/file_system.h"
#include "sync/engine/file_work.h"
#include "sync/engine/lifecycle_works.h"
#include "sync/engine/node_work.h"
#include "sync/engine/prompts.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/update_records.h"
#include "sync/engine/work_templates.h"

namespace orvane::sync::testing {

// Parent id of the items a, b and g.txt that the fixture lays out, and the node whose tree it sets
// up.
constexpr std::int64_t NODES_MAIN = node_id(SpecialNodeID::MAIN);

// What the scripted works do; reset by each test.
struct NodesScript {
    std::vector<std::string> ops;          // "<synced id> <operation>" handed to changer works
    std::vector<std::string> files_asked;  // cloud ids the cloud was asked for
    // Answers for get_file by cloud id; an id that is not in the map is reported as nonexistent.
    std::map<std::string, FullCloudResource> files;
    // Thrown by the next downloads, in order; none left: the download succeeds.
    std::vector<std::function<void()>> download_faults;
    // Counts downloads begun, failed ones included, and so also serves as the index of the next
    // fault.
    int downloads = 0;
    std::vector<std::string> reauth_calls;
};
inline NodesScript& nodes_script() {
    // A local static of an inline function is one object for the whole program, so test files that
    // include this header share the same script.
    static NodesScript s;
    return s;
}

// Serves just enough of a cloud for a syncer to boot: a main folder, empty listings, no changes
// and the scripted files. Calls that would alter or transfer something throw.
class NodesCloud : public cloudwork::CloudService {
  public:
    explicit NodesCloud(Fields f) : CloudService(f) {}

    async::Co<FullCloudResource> get_main_folder() override {
        FullCloudResource r;
        r.cl_id = "root";
        r.cl_name = "Main";
        r.cl_type = CloudType::FOLDER;
        r.cl_mtime = 1;
        r.props = db::Json::object({{"id", "root"}});
        co_return r;
    }
    // The cloud lists no children, so the synced items are known only from the database rows and
    // not from any listing.
    async::Co<cloudwork::FullResources> list_actual_children(std::string) override {
        co_return cloudwork::FullResources{};
    }
    async::Co<cloudwork::FullResources> list_shared_with_me_items() override {
        co_return cloudwork::FullResources{};
    }
    async::Co<cloudwork::FullResources> list_team_roots() override {
        co_return cloudwork::FullResources{};
    }
    async::Co<cloudwork::FullResources> list_actual_matching_children(std::string, std::string,
                                                                      CloudType) override {
        co_return cloudwork::FullResources{};
    }
    async::Co<cloudwork::FullResources> list_matching_shared_with_me_items(std::string,
                                                                           CloudType) override {
        co_return cloudwork::FullResources{};
    }
    async::Co<cloudwork::FullResources> list_matching_team_roots(std::string) override {
        co_return cloudwork::FullResources{};
    }
    async::Co<std::string> get_latest_change_token(std::string top) override {
        // The token follows from the argument alone: root gives root-t.
        co_return top + "-t";
    }
    async::Co<cloudwork::ChangeSet> get_changes(std::string, std::string token) override {
        cloudwork::ChangeSet none;
        // Handing back the token it was given, with no changes beside it, keeps the caller at the
        // same point in the change log.
        none.new_change_token = token;
        co_return none;
    }
    async::Co<cloudwork::StorageInfo> get_backup_storage_info() override {
        co_return cloudwork::StorageInfo{10, 100};
    }
    async::Co<std::optional<FullCloudResource>> get_file(std::string cl_id) override {
        // Noted before the lookup, so requests for unknown ids are recorded too.
        nodes_script().files_asked.push_back(cl_id);
        auto it = nodes_script().files.find(cl_id);
        if (it == nodes_script().files.end()) co_return std::nullopt;
        co_return it->second;
    }
    async::Co<FullCloudResource> add_dir(std::string, std::string, std::optional<fs::FileInfo>,
                                         std::optional<db::Json>) override {
        // Without a co_return or co_await this is a plain function and not a coroutine, so the
        // exception leaves at the call itself and not when the result is awaited. The same holds
        // for the other methods that only call no().
        no();
    }
    async::Co<cloudwork::UploadSession> create_add_upload_session(std::string, std::string,
                                                                  fs::FileInfo) override {
        no();
    }
    async::Co<cloudwork::UploadSession> create_modify_upload_session(std::string, fs::FileInfo,
                                                                     std::string) override {
        no();
    }
    async::Co<FullCloudResource> upload_reg(cloudwork::UploadSession,
                                            std::shared_ptr<cloud::ChunkedReader>, bool) override {
        no();
    }
    async::Co<FullCloudResource> move_file(std::string, std::optional<cloud::ParentMove>,
                                           std::optional<std::string>) override {
        no();
    }
    async::Co<FullCloudResource> copy_file(std::string, double, std::optional<std::string>,
                                           std::optional<std::string>) override {
        no();
    }
    async::Co<void> remove_test_file(std::string) override { no(); }
    async::Co<void> trash_file(std::string, std::optional<std::string>) override { no(); }
    async::Co<void> download(std::string, cloudwork::ChunkSink) override { no(); }
    async::Co<std::string> get_url_for(std::string) override { no(); }

  private:
    // The noreturn mark lets callers with a return type end without a return statement.
    [[noreturn]] static void no() {
        throw cloudwork::NotImplementedError("not served by the test cloud");
    }
};

// The new-login prompt: counts how often it is shown; stays until withdrawn.
struct NodesPrompts final : cloudwork::CloudPrompts {
    // Nothing here sets this event, so a prompt waiting on it ends only when its task is
    // cancelled.
    async::Event never;
    Task<void> reauthenticate(cloud::Account account, std::string reason) override {
        // Recorded before the wait, so a test can see the call while the prompt is still open.
        // Account n1 gives an entry of n1, a space and the reason.
        nodes_script().reauth_calls.push_back(account.id + " " + reason);
        co_await never.wait();
    }
    Task<void> wait_insufficient_space_retry(cloud::Account) override { co_await never.wait(); }
};

// Wraps a changer work class so that operations are written down and not carried out. One template
// serves both the folder and the file variant, with the constructors taken over from the base.
template <class Base>
class NodesRecChanger : public Base {
  public:
    using Base::Base;

  protected:
    std::optional<async::TaskRef> _handle_op(const Operation& op) override {
        // synced_id() belongs to a base that depends on the template parameter, so it is found
        // only through this->.
        nodes_script().ops.push_back(std::to_string(this->synced_id()) + " " + op_repr(op));
        // No task is handed back, so there is nothing to wait for after the operation is noted.
        return std::nullopt;
    }
};

class NodesBlob : public DownloadBlob {
  public:
    using DownloadBlob::DownloadBlob;
    Task<void> select_item() override { co_return; }

  protected:
    Task<void> _do() override {
        auto& s = nodes_script();
        // The count goes up before a fault can throw. With two faults, calls 0 and 1 throw, call 2
        // succeeds, and downloads ends at 3.
        const int n = s.downloads++;
        if (n < static_cast<int>(s.download_faults.size())) s.download_faults[n]();
        co_return;
    }
};

// Creates a cloud item locally: here, downloads it and records the result.
class NodesAddLocal : public AddLocalItem {
  public:
    using AddLocalItem::AddLocalItem;
    // One entry for each download that returned; an exception from _download leaves _do before the
    // entry is added.
    std::vector<std::string> outcomes;

  protected:
    Task<void> _do() override {
        // The cloud id is built from cl_node_id, so 7 gives c7. The name holds a colon, which
        // Windows does not allow in file names.
        CloudItem item{"c" + std::to_string(f.cl_node_id),
                       "bad:name",
                       CloudType::BLOB,
                       1,
                       1,
                       std::nullopt,
                       std::nullopt};
        const bool done = co_await _download(NODES_MAIN, "/nowhere/partial", item);
        outcomes.push_back(done ? "downloaded" : "dropped");
    }
};

// A syncer whose login and storage prompts are the waiting ones above, set as a variable in the
// constructor and therefore in place before boot.
class NodesSyncer : public Syncer {
    ORVANE_WORK_GROUP_CLASS(Syncer)

  public:
    NodesSyncer(std::shared_ptr<SyncerSystem> system, cloud::Account account)
        : Syncer(std::move(system), std::move(account)) {
        prompts = std::make_shared<NodesPrompts>();
        set_var(cloudwork::CLOUD_PROMPTS,
                std::static_pointer_cast<cloudwork::CloudPrompts>(prompts));
    }
    // Kept under its concrete type as well, so that tests can reach the never event.
    std::shared_ptr<NodesPrompts> prompts;

    static void register_works() {
        templates().register_concrete<NodesCloud, cloudwork::CloudService>();
        templates().register_concrete<NodesRecChanger<ChangeSyncedDir>, ChangeSyncedDir>();
        templates().register_concrete<NodesRecChanger<ChangeSyncedReg>, ChangeSyncedReg>();
        templates().register_concrete<NodesBlob, DownloadBlob>();
        templates().register_concrete<NodesAddLocal, AddLocalItem>();
    }
};

class NodesSystem : public SyncerSystem {
    ORVANE_WORK_GROUP_CLASS(SyncerSystem)

  public:
    explicit NodesSystem(std::filesystem::path dir)
        : SyncerSystem(false),
          dir_(std::move(dir)),
          endpoints_(Endpoints::for_host("example.com")) {
        // The name must equal the one the fixture puts in the account, or build_syncer has no
        // NodesSyncer to make for it.
        register_provider<NodesSyncer>("gd");
    }
    std::string get_app_name() const override { return "orvane"; }
    const Endpoints& get_endpoints() const override { return endpoints_; }
    // There is no HTTP client, which suffices because NodesCloud answers without the network. A
    // work that does use the client has to be given one.
    std::shared_ptr<net::CurlHTTPClient> get_http_client() const override { return nullptr; }
    std::string get_app_data_path() const override { return dir_.string(); }
    std::string get_db_uri(const cloud::Account& a) const override {
        // Cloud and id together name the file, so accounts do not share a database: gd and n1 give
        // data/gd-n1.db, and live/live-gd-n1.db for the live one.
        return (dir_ / "data" / (a.cloud + "-" + a.id + ".db")).string();
    }
    std::string get_live_db_uri(const cloud::Account& a) const override {
        return (dir_ / "live" / ("live-" + a.cloud + "-" + a.id + ".db")).string();
    }
    void remove_account(const std::string&) override {}
    void report_error(std::string work_class, std::exception_ptr, std::string) override {
        // Only the class of the failing work is kept and the exception is dropped, so a test has
        // to look at reports to notice an error.
        reports.push_back(work_class);
    }
    std::vector<std::string> reports;

  private:
    std::filesystem::path dir_;
    // Held as a member because get_endpoints returns a reference to it.
    Endpoints endpoints_;
};

inline FSItem nodes_fs_item(std::string name, bool dir, std::int64_t ino) {
    // The file id is made from ino, so 10 gives 1/10; items need different numbers to count as
    // different files.
    return FSItem{std::move(name), dir ? "D" : "R", 1.0, dir ? 0 : 5, "1/" + std::to_string(ino)};
}

inline CloudItem nodes_cl_item(std::string id, std::string name, bool dir) {
    // Time 1.0 and size 5 equal those of nodes_fs_item, so both sides of an item agree. A folder
    // has size 0 locally but none in the cloud.
    return CloudItem{std::move(id),
                     std::move(name),
                     dir ? CloudType::FOLDER : CloudType::BLOB,
                     1.0,
                     dir ? std::nullopt : std::optional<std::int64_t>(5),
                     std::nullopt,
                     std::nullopt};
}

// A booted syncer whose main folder is synced at <dir>/root: root/a/f.txt, root/b, root/g.txt.
class NodesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NodesSyncer::register_works();
        nodes_script() = NodesScript{};
        root = (dir.path / "root").string();
        // Only the folders are made on disk; f.txt and g.txt exist just as rows, so a test that
        // reads them must write them first.
        std::filesystem::create_directories(root + "/a");
        std::filesystem::create_directories(root + "/b");
        system = loop.call([this] { return make_system(); });
        // The cast is unchecked: a make_system override must register a provider that builds a
        // NodesSyncer or a class derived from it.
        syncer = std::static_pointer_cast<NodesSyncer>(
            loop.call([&] { return system->build_syncer(make_account(provider(), "n1")); }));
        loop.run(syncer->boot());
        ASSERT_EQ(syncer->state(), SyncerState::SYNCING);
        // The syncer is passed as an argument because a coroutine copies its parameters into its
        // own frame, while captures stay in the lambda object.
        loop.run([](std::shared_ptr<NodesSyncer> s) -> Task<void> {
            auto cloud = s->get_var(cloudwork::CLOUD);
            co_await cloud->wait_to_setup();
        }(syncer));
        loop.call([&] {
            sup()->setup_tree(NODES_MAIN, root, true);
            auto db = syncer->get_var(SYNC_DB);
            // The id of a is needed as the parent of f.txt, so the folder has to be added first.
            a = db->add_synced_item(NODES_MAIN, nodes_fs_item("a", true, 10),
                                    nodes_cl_item("ca", "a", true))
                    .node_id;
            f = db->add_synced_item(a, nodes_fs_item("f.txt", false, 11),
                                    nodes_cl_item("cf", "f.txt", false))
                    .node_id;
            b = db->add_synced_item(NODES_MAIN, nodes_fs_item("b", true, 12),
                                    nodes_cl_item("cb", "b", true))
                    .node_id;
            g = db->add_synced_item(NODES_MAIN, nodes_fs_item("g.txt", false, 13),
                                    nodes_cl_item("cg", "g.txt", false))
                    .node_id;
        });
    }
    // A fixture with other registered works uses its own provider name and system.
    virtual std::shared_ptr<NodesSystem> make_system() {
        return std::make_shared<NodesSystem>(dir.path);
    }
    // Used as the cloud of the account, and must be a name registered by the system from
    // make_system.
    virtual std::string provider() const { return "gd"; }

    void TearDown() override {
        // The system is halted before the script is cleared, since works still running may read it
        // or write to it.
        loop.run(system->halt());
        nodes_script() = NodesScript{};
    }

    // On the loop thread, or handed to it from the test's thread.
    std::shared_ptr<Supervisor> sup() {
        // Tests call this both inside and outside loop.call; on the loop thread the variable is
        // read directly, with no second hand-over.
        if (async::is_inside()) return syncer->get_var(SUPERVISOR);
        return loop.call([&] { return syncer->get_var(SUPERVISOR); });
    }
    std::shared_ptr<SyncDB> db() {
        if (async::is_inside()) return syncer->get_var(SYNC_DB);
        return loop.call([&] { return syncer->get_var(SYNC_DB); });
    }
    // Lets the loop run, the virtual clock included, for that many seconds.
    void pass(double seconds) {
        loop.run([](double s) -> Task<void> { co_await async::sleep(s); }(seconds));
    }
    template <class P>
    std::vector<std::shared_ptr<P>> prompts_on(NodeWork& node) {
        // The lookup runs on the loop thread, and the shared pointers in the result keep the
        // prompts alive after it.
        return loop.call([&] { return node.get_prompts<P>(); });
    }

    // Declared first and so destroyed last, after the syncer and the system that were built on it.
    async::testing::TestLoop loop;
    TempFolder dir;
    LogLines logs;
    std::string root;
    std::shared_ptr<NodesSystem> system;
    std::shared_ptr<NodesSyncer> syncer;
    // Node ids of the items, named after them; 0 until SetUp has added the rows.
    std::int64_t a = 0, f = 0, b = 0, g = 0;
};

}  // namespace orvane::sync::testing
