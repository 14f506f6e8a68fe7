// The selective-sync tree of a Google Drive account: the real Drive cloud service in a work group
// of its own over loopback HTTP against the Drive fake, real sync and live databases, the virtual
// clock. A recording stand-in takes the supervisor's part so that what saving asks of it shows.
#include "gd/gd_tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/apibase.h"
#include "api/desktopapi.h"
#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_provider.h"
#include "gd/gd_cloud_service.h"
#include "net/http_client.h"
#include "sync/cloud/login_work.h"
#include "sync/cloud/oauth2_key.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "sync/features/tree.h"
#include "utils/log.h"

namespace orvane::sync {
namespace {

namespace fc = orvane::fakecloud;
namespace stdfs = std::filesystem;
namespace treeapi = api::treeapi;
using async::Task;
using cloudwork::CloudService;

// One number plays two parts: it is the tree_id that open_tree asks for and the node id of the
// tree's root, so top-level items carry it as parent_id and the supervisor's record reads
// "setup_tree -1 ...".
constexpr std::int64_t GT_MAIN = -1;

// Adds nothing of its own. SetUp registers the Drive service and the Drive tree in this group's
// templates, which is how make<CloudService> and make<Tree> come to build the Drive classes.
class GtGroup : public WorkGroup {
    ORVANE_WORK_GROUP_CLASS(WorkGroup)
};

// The least a group needs from its system: the fixture's HTTP client and a set of endpoints. The
// databases do not come from here; SetUp opens them itself and hands them to the group as SYNC_DB
// and LIVE_DB.
class GtSystem : public SyncerSystem {
    ORVANE_WORK_GROUP_CLASS(SyncerSystem)

  public:
    explicit GtSystem(std::shared_ptr<net::CurlHTTPClient> http)
        : SyncerSystem(true),
          http_(std::move(http)),
          endpoints_(Endpoints::for_host("example.com")) {}
    std::string get_app_name() const override { return "orvane"; }
    const Endpoints& get_endpoints() const override { return endpoints_; }
    std::shared_ptr<net::CurlHTTPClient> get_http_client() const override { return http_; }
    std::string get_app_data_path() const override { return "/nonexistent"; }
    std::string get_db_uri(const cloud::Account&) const override { return {}; }
    std::string get_live_db_uri(const cloud::Account&) const override { return {}; }
    void remove_account(const std::string&) override {}

  private:
    std::shared_ptr<net::CurlHTTPClient> http_;
    Endpoints endpoints_;
};

// Nothing sets the event, so a work that raises either prompt stays suspended until it is
// cancelled. An unexpected prompt therefore shows up as a stalled test and not as an answer nobody
// gave.
struct GtPrompts final : cloudwork::CloudPrompts {
    Task<void> reauthenticate(cloud::Account, std::string) override { co_await never.wait(); }
    Task<void> wait_insufficient_space_retry(cloud::Account) override { co_await never.wait(); }
    async::Event never;
};

// Writes each request down as one line of text, in the order it came. A test can then compare the
// whole list, which checks the arguments, the order and the absence of further requests together.
struct GtSupervisor final : TreeSupervisor {
    void setup_tree(std::int64_t root, const std::string& path, bool download) override {
        calls.push_back(fmt::format("setup_tree {} {} {}", root, path, download));
    }
    void move_tree(std::int64_t root, const std::string& path) override {
        calls.push_back(fmt::format("move_tree {} {}", root, path));
    }
    void apply_choices() override { calls.push_back("apply_choices"); }
    // The sync flag is left out of the record, so a comparison of calls says nothing about it.
    void sync_new_tree(std::int64_t parent, const std::string& path,
                       std::optional<SyncFlag>) override {
        calls.push_back(fmt::format("sync_new_tree {} {}", parent, path));
    }
    // Reports no live path for whatever node is asked about, and leaves no record, so that such a
    // query cannot upset an exact comparison of calls.
    std::optional<std::string> get_live_path(std::int64_t) override { return std::nullopt; }
    std::vector<std::string> calls;
};

// Polling is paused as soon as the service is ready. From then on a change made in the fake
// reaches the service through its feeds only when gt_settle lets a poll through, which keeps the
// tests in control of the moment.
Task<void> gt_setup(std::shared_ptr<CloudService> svc) {
    co_await svc->wait_to_setup();
    svc->pause_polling();
}

// This and the small coroutines after it take the tree by value: the parameter is copied into the
// coroutine frame, so the tree stays alive while the call is suspended, whatever the caller does
// with its own pointer.
Task<treeapi::TreeNodes> gt_nodes(std::shared_ptr<Tree> tree) {
    co_return co_await tree->get_nodes();
}

// With wait set, the call comes back once the folder's listing is in; the tests rely on that to
// get a full set of ids from a folder that was not listed before.
Task<std::vector<treeapi::ItemNode>> gt_browse(std::shared_ptr<Tree> tree, std::int64_t parent,
                                               bool wait) {
    co_return co_await tree->browse(parent, wait);
}

// Kept apart from gt_updates so that the read is a task of its own, which can be waited for with a
// limit and cancelled.
Task<std::vector<treeapi::TreeUpdate>> gt_updates_now(std::shared_ptr<Tree> tree) {
    co_return co_await tree->get_updates();
}

// The next batch; none when nothing came within a minute of virtual time.
Task<std::vector<treeapi::TreeUpdate>> gt_updates(std::shared_ptr<Tree> tree) {
    auto task = gt_updates_now(tree);
    auto ref = task.ref();
    // Waiting on the ref puts a limit on the wait while the task itself stays owned here; on
    // success its result is fetched by awaiting the task below.
    bool done = co_await async::wait_for(ref, std::chrono::seconds(60));
    if (!done) {
        // The read is given up before returning, so that it does not remain pending alongside the
        // read of a later call.
        ref.cancel();
        co_return std::vector<treeapi::TreeUpdate>{};
    }
    co_return co_await task;
}

Task<void> gt_set(std::shared_ptr<Tree> tree, std::int64_t id, treeapi::SyncOption option) {
    co_await tree->set_sync_option(id, option);
}

Task<treeapi::SelSyncStatus> gt_status(std::shared_ptr<Tree> tree) {
    co_return co_await tree->get_selsync_status();
}

// The path is taken by value for the same reason as the tree: a reference to a temporary string
// could dangle once the coroutine suspends.
Task<void> gt_base(std::shared_ptr<Tree> tree, std::string path) {
    co_await tree->set_base_path(path);
}

Task<void> gt_reset(std::shared_ptr<Tree> tree) {
    co_await tree->reset_sync_options();
}

Task<void> gt_save(std::shared_ptr<Tree> tree) {
    co_await tree->save_sync_options();
}

Task<void> gt_action(std::shared_ptr<Tree> tree, std::int64_t id, treeapi::NodeAction action) {
    co_await tree->do_action(id, action);
}

Task<void> gt_choose_base(std::shared_ptr<Tree> tree) {
    co_await tree->choose_base_path("Choose");
}

Task<void> gt_close(std::shared_ptr<Tree> tree) {
    co_await tree->close();
}

// One second of virtual time, which costs next to no real time, for work already started on the
// loop to get on.
Task<void> gt_quiet() {
    co_await async::sleep(1);
}

// One poll of every followed feed, then paused again (the poller waits for polling to be allowed
// once its back-off wait is over). The trigger ends a back-off wait still running: without it
// the poller could sit in that wait, idle, and the settle would end with no poll at all.
Task<void> gt_settle(std::shared_ptr<CloudService> svc) {
    svc->resume_polling();
    svc->trigger_poll_changes();
    // Gives the poller time to wake and start its requests. Asked at once, the service could still
    // look idle from before the trigger, and the wait below would return too early.
    co_await async::sleep(0.01);
    co_await svc->wait_to_idle();
    svc->pause_polling();
    // Polling is paused again by now, so sleeping one second past the longest back-off brings the
    // poller to the point where it waits for permission. A change made by the test afterwards then
    // stays unnoticed until the next settle.
    co_await async::sleep(CloudService::MAX_POLL_WAIT_TIME + 1);
}

// Keyed by title, so of two items with the same title the later one would win. The fixture's
// folders hold no such pair.
std::map<std::string, std::int64_t> gt_ids(const std::vector<treeapi::ItemNode>& items) {
    std::map<std::string, std::int64_t> out;
    for (const auto& item : items) out[item.title] = item.id;
    return out;
}

// Test code runs outside the loop: loop_.call runs a plain function on it and loop_.run drives a
// coroutine there to its end. The service, tree and databases are created, used and released that
// way, and a new test should touch them in no other manner.
class GDTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The API slots belong to the process and not to a fixture, so a provider left by an
        // earlier test would still answer here. TearDown clears them again for whatever runs next.
        api::reset_slots_for_testing();
        cloud_.start();
        account_json_ = cloud_.create_account("gd", "ann@example.com", "Ann Example");
        std::string refresh;
        {
            // The login code is exchanged directly on the fake's state and not through a request,
            // so its mutex has to be held. The inner block releases it before the fixture goes on
            // to use the fake.
            std::lock_guard lock(cloud_.state().mutex);
            auto tokens = cloud_.state().oauth.exchange_code(
                account_json_["login_code"].get<std::string>(), fc::gd::CLIENT_ID,
                fc::gd::CLIENT_SECRET, std::nullopt, std::nullopt, cloud_.state().now());
            ASSERT_TRUE(tokens.ok) << tokens.error;
            refresh = tokens.refresh_token;
        }
        // The registry is built from the endpoints the running fake reports, which is what sends
        // the real Drive client to the loopback server. The fake therefore has to be started
        // first.
        auto settings =
            cloud::EndpointSettings::from_json_text(cloud_.endpoints().dump(), "fakecloud");
        registry_ = std::make_shared<cloud::OAuth2Registry>(settings);
        account_.cloud = "gd";
        account_.id = account_json_["id"];
        account_.email = "ann@example.com";
        // Stores the client's and the account's credentials in the account's extras. This has to
        // come before the account is copied into the ACCOUNT variable below, or the copy would
        // lack them.
        cloud::OAuth2ApiKey key{fc::gd::CLIENT_ID, conceal(fc::gd::CLIENT_SECRET), conceal(refresh),
                                std::nullopt, std::nullopt};
        key.to_extras(account_.extras);

        // Process id and test name together keep tests that run side by side out of each other's
        // folder. Removing it first clears what an aborted run with the same process id may have
        // left.
        dir_ = stdfs::temp_directory_path() /
               fmt::format("orvane-gdtree-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_ / "home");
        // Both database files are installed before the loop opens them further down.
        SyncDBInstaller((dir_ / "gd.db").string()).install();
        LiveDBInstaller((dir_ / "live-gd.db").string()).install();
        log::set_stderr(false);
        GtGroup::templates().register_concrete<gd::GDCloudService, CloudService>();
        GtGroup::templates().register_concrete<gd::GDTree, Tree>();

        // The starting content that the tests count on: three items in the root (Docs, Other,
        // top.txt), two in Docs (a.txt, Sub) and one in Sub (b.txt). It is in place before the
        // service starts.
        op({{"op", "mkdir"}, {"path", "/Docs"}});
        op({{"op", "write"}, {"path", "/Docs/a.txt"}, {"content", "alpha"}});
        op({{"op", "mkdir"}, {"path", "/Docs/Sub"}});
        op({{"op", "write"}, {"path", "/Docs/Sub/b.txt"}, {"content", "beta"}});
        op({{"op", "mkdir"}, {"path", "/Other"}});
        op({{"op", "write"}, {"path", "/top.txt"}, {"content", "top"}});

        loop_.call([this] {
            loop_.clock()->set_external_grace(std::chrono::seconds(30));
            auto http = std::make_shared<net::CurlHTTPClient>();
            system_ = std::make_shared<GtSystem>(http);
            auto services = std::make_shared<cloud::LoginServices>();
            services->registry = registry_;
            system_->set_var(cloud::LOGIN_SERVICES, services);
            group_ = std::make_shared<GtGroup>();
            db_ = std::make_shared<SyncDB>((dir_ / "gd.db").string());
            auto live = std::make_shared<LiveDB>((dir_ / "live-gd.db").string());
            // The group's variables are filled in before the service is made, so that it finds
            // them when it starts. CLOUD is the exception: it holds the service itself and can be
            // set only afterwards.
            group_->set_var(SYSTEM, std::static_pointer_cast<SyncerSystem>(system_));
            group_->set_var(ACCOUNT, std::make_shared<cloud::Account>(account_));
            group_->set_var(SYNC_DB, db_);
            group_->set_var(LIVE_DB, live);
            group_->set_var(
                cloudwork::CLOUD_PROMPTS,
                std::static_pointer_cast<cloudwork::CloudPrompts>(std::make_shared<GtPrompts>()));
            group_->set_var(TREE_SUPERVISOR, std::static_pointer_cast<TreeSupervisor>(supervisor_));
            svc_ = group_->make<CloudService>({});
            group_->set_var(cloudwork::CLOUD, svc_);
        });
        // Done outside the call above because setting up takes requests to the fake, and a plain
        // function on the loop could not wait for them.
        loop_.run(gt_setup(svc_));
    }

    // Takes things down in the order of their dependence: cancel the tree and the service, let the
    // cancelled tasks finish, release the objects on the loop, stop the loop, and only then delete
    // the folder with the database files.
    void TearDown() override {
        loop_.call([&] {
            if (tree_) tree_->task().cancel();
            svc_->task().cancel();
        });
        // The group comes in as a parameter, which the coroutine frame keeps. A capture would live
        // in the lambda object instead and be lost if that went away before the coroutine ended.
        loop_.run([](std::shared_ptr<GtGroup> group) -> Task<void> {
            co_await group->wait_cancelled_tasks(4.0);
        }(group_));
        loop_.run(gt_quiet());
        loop_.call([&] {
            tree_.reset();
            svc_.reset();
            // The group holds the service, the databases and the supervisor in its variables too.
            // Resetting the fixture's pointers alone would leave those references behind.
            group_->clear_vars({});
            group_.reset();
            system_.reset();
            db_.reset();
        });
        loop_.stop();
        api::reset_slots_for_testing();
        log::set_stderr(true);
        stdfs::remove_all(dir_);
    }

    // Changes the account inside the fake directly. The service is not told; it finds out by
    // listing the folder or by polling.
    fc::Json op(const fc::Json& operation) {
        return cloud_.apply(account_json_["id"].get<std::string>(), operation);
    }

    // The tree is also kept in tree_, so that TearDown can cancel it. Its home is inside the
    // test's folder, so base folders and placeholders are created there and not in the real home
    // directory.
    std::shared_ptr<Tree> open_tree() {
        tree_ = loop_.call([&] {
            return group_->make<Tree>({.tree_id = GT_MAIN,
                                       .app_folder_name = "orvane",
                                       .home = (dir_ / "home").string()});
        });
        return tree_;
    }

    // Lists a folder through the service alone: in the databases, never shown in the tree.
    void list_unseen(std::int64_t node_id) {
        loop_.call([&] { svc_->refresh_children(node_id, true); });
        loop_.run(gt_quiet());
    }

    // Polling goes by the cloud's own id of the root, which the fake's dump supplies, and not by
    // GT_MAIN. Settling here puts the first poll before the change a test is about to make.
    void follow_root() {
        std::string root_id = cloud_.dump(account_json_["id"].get<std::string>())["root_id"];
        loop_.call([&] { svc_->polling_add(root_id); });
        loop_.run(gt_settle(svc_));
    }

    // No value means that no choice is stored for the node, which is different from a stored
    // UNSYNCED.
    std::optional<SyncFlag> chosen(std::int64_t node_id) {
        return loop_.call([&]() -> std::optional<SyncFlag> {
            auto choice = db_->get_node_choice(node_id);
            if (!choice) return std::nullopt;
            return choice->current_sync_flags();
        });
    }

    // Looks a node up in the database, so it also finds nodes the tree has not shown. A missing
    // node gives 0, which callers have to check before using the id.
    std::int64_t node_named(std::int64_t parent, const std::string& name) {
        return loop_.call([&] {
            auto node = db_->get_cl_node_by_name(parent, name);
            return node ? node->node_id : std::int64_t{0};
        });
    }

    fc::FakeCloud cloud_;
    fc::Json account_json_;
    cloud::Account account_;
    std::shared_ptr<cloud::OAuth2Registry> registry_;
    // Members are destroyed in reverse order of declaration. Standing after the fake and before
    // the objects that run on it, the loop outlives those objects and is gone before the fake's
    // server.
    async::testing::TestLoop loop_;
    stdfs::path dir_;
    std::shared_ptr<GtSystem> system_;
    std::shared_ptr<GtGroup> group_;
    std::shared_ptr<SyncDB> db_;
    std::shared_ptr<CloudService> svc_;
    // Made anew with the fixture for each test, so the record of calls starts empty.
    std::shared_ptr<GtSupervisor> supervisor_ = std::make_shared<GtSupervisor>();
    std::shared_ptr<Tree> tree_;
};

TEST_F(GDTreeTest, GetNodesThenBrowseWaitsForTheRootListing) {
    auto tree = open_tree();
    auto nodes = loop_.run(gt_nodes(tree));
    // The root was never listed: nothing to show yet, and the listing is on its way.
    EXPECT_TRUE(nodes.items.empty());
    EXPECT_EQ(nodes.root.id, GT_MAIN);
    EXPECT_EQ(nodes.root.title, "My Drive");
    EXPECT_TRUE(nodes.root.is_loading);
    EXPECT_TRUE(nodes.root.download_new_children);
    EXPECT_EQ(nodes.root.sync_path, (dir_ / "home/orvane/ann@example.com/Google Drive").string());
    EXPECT_EQ(nodes.root.selsync_status, treeapi::SelSyncStatus::NO_CHANGES);

    // Waiting matters here: the root was still loading when get_nodes answered, and this call
    // returns with the three items of the finished listing.
    auto children = loop_.run(gt_browse(tree, GT_MAIN, true));
    auto ids = gt_ids(children);
    EXPECT_EQ(ids.size(), 3u);
    ASSERT_TRUE(ids.contains("Docs"));
    ASSERT_TRUE(ids.contains("top.txt"));
    for (const auto& item : children) {
        EXPECT_EQ(item.parent_id, GT_MAIN);
        EXPECT_EQ(item.sync_option, treeapi::SyncOption::UNSYNC);
        EXPECT_EQ(item.type,
                  item.title == "top.txt" ? treeapi::NodeType::REGULAR : treeapi::NodeType::FOLDER);
        EXPECT_EQ(item.actions.back(), treeapi::NodeAction::OPEN_CLOUD);
    }
    // Loaded now: a second waiting browse answers from what is stored.
    EXPECT_EQ(gt_ids(loop_.run(gt_browse(tree, GT_MAIN, true))), ids);

    // The browse pushed its items at once; the listing's own update follows in the batch.
    auto batches = loop_.run(gt_updates(tree));
    // Gathered over all the batches, because the added nodes and the root's is_open update need
    // not arrive in the same one.
    std::set<std::int64_t> added;
    bool parent_open = false;
    for (const auto& batch : batches) {
        for (const auto& node : batch.add) added.insert(node.id);
        for (const auto& update : batch.update)
            if (update["id"] == GT_MAIN && update.contains("is_open")) parent_open = true;
    }
    EXPECT_TRUE(added.contains(ids["Docs"]));
    EXPECT_TRUE(parent_open);
}

TEST_F(GDTreeTest, ChoicesShowUpAndCancelOutBeforeSaving) {
    auto tree = open_tree();
    loop_.run(gt_nodes(tree));
    auto ids = gt_ids(loop_.run(gt_browse(tree, GT_MAIN, true)));
    loop_.call([&] { tree->set_css_mode("TWO_WAY"); });

    loop_.run(gt_set(tree, ids["Docs"], treeapi::SyncOption::SYNC));
    // Docs was not synced before, so ticking it counts as an addition only.
    EXPECT_EQ(loop_.run(gt_status(tree)), treeapi::SelSyncStatus::WILL_SYNC_ONLY);
    // A child first shown under the pending full choice shows that choice.
    auto docs = loop_.run(gt_browse(tree, ids["Docs"], true));
    ASSERT_EQ(docs.size(), 2u);
    for (const auto& item : docs)
        EXPECT_EQ(item.sync_option, treeapi::SyncOption::SYNC) << item.title;

    // Nothing was saved in between, so this brings Docs back to its stored state. The status comes
    // from comparing with that state, which is why it must read NO_CHANGES and not announce an
    // unsync.
    loop_.run(gt_set(tree, ids["Docs"], treeapi::SyncOption::UNSYNC));
    EXPECT_EQ(loop_.run(gt_status(tree)), treeapi::SelSyncStatus::NO_CHANGES);

    // Every set_sync_option pushed at once: the last root update in the batch says no changes.
    auto batches = loop_.run(gt_updates(tree));
    // Overwritten by each later match, so after the loop it holds the most recent status sent for
    // the root.
    std::optional<api::Json> last_root;
    for (const auto& batch : batches)
        for (const auto& update : batch.update)
            if (update["id"] == GT_MAIN && update.contains("selsync_status")) last_root = update;
    ASSERT_TRUE(last_root);
    // Updates travel as JSON, where the status is its name as text; hence the comparison with a
    // string and not with the enum.
    EXPECT_EQ((*last_root)["selsync_status"], "NO_CHANGES");

    // An action that the tree does not carry out for this folder must come back as a failure and
    // not be ignored.
    EXPECT_THROW(loop_.run(gt_action(tree, ids["Docs"], treeapi::NodeAction::MOUNT_SHARED_FOLDER)),
                 api::ApiFailure);

    // A refused base folder records nothing; an accepted one is a settings change until reset.
    EXPECT_THROW(loop_.run(gt_base(tree, "/")), api::ApiFailure);
    EXPECT_EQ(loop_.run(gt_status(tree)), treeapi::SelSyncStatus::NO_CHANGES);
    loop_.run(gt_base(tree, (dir_ / "elsewhere").string()));
    EXPECT_EQ(loop_.run(gt_status(tree)), treeapi::SelSyncStatus::WILL_CHANGE_SETTINGS_ONLY);
    // Two kinds of change are now pending, the other base folder and a ticked folder. The reset
    // has to drop both: the status covers the choice, and the base path is checked on its own
    // below.
    loop_.run(gt_set(tree, ids["Other"], treeapi::SyncOption::SYNC));
    loop_.run(gt_reset(tree));
    EXPECT_EQ(loop_.run(gt_status(tree)), treeapi::SelSyncStatus::NO_CHANGES);
    EXPECT_EQ(loop_.call([&] { return tree->base_path(); }),
              (dir_ / "home/orvane/ann@example.com/Google Drive").string());
}

TEST_F(GDTreeTest, SavingReachesDescendantsNeverShownAndSetsTheTreeUp) {
    auto tree = open_tree();
    loop_.run(gt_nodes(tree));
    auto ids = gt_ids(loop_.run(gt_browse(tree, GT_MAIN, true)));
    auto docs = gt_ids(loop_.run(gt_browse(tree, ids["Docs"], true)));
    // Sub's children are in the databases but the tree never showed them.
    list_unseen(docs["Sub"]);
    // The tree cannot supply this id, as it was not asked to show Sub's children, so it is taken
    // from the database.
    const std::int64_t b_txt = node_named(docs["Sub"], "b.txt");
    ASSERT_NE(b_txt, 0);

    loop_.run(gt_set(tree, ids["Docs"], treeapi::SyncOption::SYNC));
    // Ticked and unticked again before saving: top.txt was not synced to begin with, so this must
    // not count as an unsync in the save flags below.
    loop_.run(gt_set(tree, ids["top.txt"], treeapi::SyncOption::SYNC));
    loop_.run(gt_set(tree, ids["top.txt"], treeapi::SyncOption::UNSYNC));
    auto flags = loop_.run([](std::shared_ptr<Tree> t) -> Task<std::map<treeapi::SaveFlag, bool>> {
        co_return co_await t->get_save_flags();
    }(tree));
    EXPECT_FALSE(flags[treeapi::SaveFlag::UNSYNC_IN_BASE]);
    EXPECT_FALSE(flags[treeapi::SaveFlag::UNSYNC_EXT]);
    loop_.run(gt_save(tree));

    EXPECT_EQ(chosen(ids["Docs"]), SyncFlag::SYNCED);
    EXPECT_EQ(chosen(docs["a.txt"]), SyncFlag::SYNCED);
    // The point of the test: b.txt gets its choice from Docs, two levels up, although the tree has
    // not shown it.
    EXPECT_EQ(chosen(b_txt), SyncFlag::SYNCED);
    EXPECT_EQ(chosen(ids["Other"]), SyncFlag::UNSYNCED);
    // The root is pegged and not synced as a whole, which leaves Other unsynced. Its DOWNLOAD flag
    // agrees with the true passed to setup_tree.
    EXPECT_EQ(chosen(GT_MAIN), SyncFlag::PEGGED | SyncFlag::DOWNLOAD);

    const std::string base = (dir_ / "home/orvane/ann@example.com/Google Drive").string();
    EXPECT_TRUE(stdfs::is_directory(base));
    // The whole list is compared, so the tree has to be set up before the choices are applied,
    // each once, with no further request.
    EXPECT_EQ(
        supervisor_->calls,
        (std::vector<std::string>{fmt::format("setup_tree -1 {} true", base), "apply_choices"}));
    EXPECT_EQ(loop_.run(gt_status(tree)), treeapi::SelSyncStatus::NO_CHANGES);

    // Unticking a saved folder is an unsync inside the base folder.
    loop_.run(gt_set(tree, ids["Docs"], treeapi::SyncOption::UNSYNC));
    // Saving made SYNCED the stored state of Docs, so the same untick that changed nothing for
    // top.txt is now a real unsync.
    flags = loop_.run([](std::shared_ptr<Tree> t) -> Task<std::map<treeapi::SaveFlag, bool>> {
        co_return co_await t->get_save_flags();
    }(tree));
    EXPECT_TRUE(flags[treeapi::SaveFlag::UNSYNC_IN_BASE]);
    EXPECT_EQ(loop_.run(gt_status(tree)), treeapi::SelSyncStatus::WILL_UNSYNC);
}

TEST_F(GDTreeTest, AMoveInTheCloudLeavesTheOldParentAndReachesTheNewOneInOneUpdate) {
    auto tree = open_tree();
    loop_.run(gt_nodes(tree));
    auto ids = gt_ids(loop_.run(gt_browse(tree, GT_MAIN, true)));
    auto docs = gt_ids(loop_.run(gt_browse(tree, ids["Docs"], true)));
    // Other has to be browsed too, so that the view holds the children of both folders and both
    // lists have to change with the move.
    loop_.run(gt_browse(tree, ids["Other"], true));
    follow_root();
    // Empties the queue, so that the batches read after the move hold what the move caused.
    loop_.run(gt_updates(tree));  // what browsing pushed

    op({{"op", "move"}, {"path", "/Docs/a.txt"}, {"to", "/Other"}});
    loop_.run(gt_settle(svc_));
    auto batches = loop_.run(gt_updates(tree));
    // The cloud service reports a move as a removal from the old folder and an addition to the
    // new one: the view must get both in one update.
    const std::int64_t moved = docs["a.txt"];
    bool found = false;
    for (const auto& batch : batches) {
        // The batch of interest is the one that removes the old node; others may hold unrelated
        // updates and are passed over.
        if (std::find(batch.remove.begin(), batch.remove.end(), moved) == batch.remove.end())
            continue;
        found = true;
        // The id under the new parent is read from the update, by title and parent, and not
        // assumed to equal the old one.
        std::optional<std::int64_t> arrived;
        // Holds the child list last sent for each folder within this batch.
        std::map<std::int64_t, std::vector<std::int64_t>> children;
        for (const auto& update : batch.update) {
            if (update.contains("title") && update["title"] == "a.txt" &&
                update["parent_id"] == ids["Other"])
                arrived = update["id"].get<std::int64_t>();
            if (update.contains("children_ids"))
                children[update["id"].get<std::int64_t>()] =
                    update["children_ids"].get<std::vector<std::int64_t>>();
        }
        ASSERT_TRUE(arrived) << "the move arrived split";
        EXPECT_TRUE(std::any_of(batch.add.begin(), batch.add.end(),
                                [&](const auto& n) { return n.id == *arrived; }));
        ASSERT_TRUE(children.contains(ids["Docs"]));
        ASSERT_TRUE(children.contains(ids["Other"]));
        // The old folder's list must have lost the file, and the new folder's must hold it exactly
        // once, so a duplicate fails as well as a gap.
        EXPECT_EQ(std::count(children[ids["Docs"]].begin(), children[ids["Docs"]].end(), moved), 0);
        EXPECT_EQ(
            std::count(children[ids["Other"]].begin(), children[ids["Other"]].end(), *arrived), 1);
        // What was sent to the view must agree with the tree's own record of where the node is.
        EXPECT_EQ(loop_.call([&] { return tree->nodes().get_real_parent_id(*arrived); }),
                  ids["Other"]);
    }
    EXPECT_TRUE(found) << fmt::format("{} batches", batches.size()) << [&] {
        std::string out;
        for (const auto& batch : batches) out += "\n" + api::Json(batch).dump();
        return out;
    }();
}

TEST_F(GDTreeTest, PlaceholdersGoWhenEmptyAndStayWhenTheUserPutAnythingIn) {
    // No value is the answer of a user who closes the folder dialog without choosing. The tree has
    // by then created the folders leading to its base path, and these are the placeholders the
    // test follows.
    api::desktopapi::choose_dir.provide(
        [](std::string, std::string) -> std::optional<std::string> { return std::nullopt; });
    auto tree = open_tree();
    loop_.run(gt_nodes(tree));
    loop_.run(gt_choose_base(tree));
    const auto account_dir = dir_ / "home/orvane/ann@example.com";
    ASSERT_TRUE(stdfs::is_directory(account_dir / "Google Drive"));
    EXPECT_EQ(loop_.call([&] { return tree->placeholders().size(); }), 3u);
    // A file the ignore rules would skip is still the user's.
    std::ofstream(account_dir / ".hidden~") << "mine";

    loop_.run(gt_close(tree));
    // Google Drive is empty and goes. The account folder holds the user's file and stays, and so
    // does orvane, because it still contains the account folder.
    EXPECT_FALSE(stdfs::exists(account_dir / "Google Drive"));
    EXPECT_TRUE(stdfs::exists(account_dir / ".hidden~"));
    EXPECT_TRUE(stdfs::is_directory(dir_ / "home/orvane"));
}

// Works on paths alone, with no fixture, loop or disk set up. The last check turns the three
// slashes of "../../evil/x@y" into underscores, so the e-mail stays one path component and cannot
// lead out of the app folder.
TEST(TreeLocations, OverlapsAndUnsafeFoldersAreRefused) {
    const std::vector<std::string> bases = {"/home/ann/Drive", "/data/work"};
    struct Case {
        std::string path;
        std::optional<std::string> type;  // none: accepted
        std::string message;
    };
    // Drive2 shows that paths are compared by component: it begins with the text of
    // /home/ann/Drive but is not inside it. The home folder does contain a syncing location, yet
    // is reported as InvalidPathError, so that verdict goes before the overlap.
    const std::vector<Case> cases = {
        {"/home/ann/Other", std::nullopt, ""},
        {"/home/ann/Drive2", std::nullopt, ""},
        {"/home/ann/Drive/inner", "OverlappingPathError", "Chosen path is already being synced."},
        {"/home/ann/Drive", "OverlappingPathError", "Chosen path is already being synced."},
        {"/data", "OverlappingPathError", "Chosen path contains a syncing location."},
        {"/", "InvalidPathError", "Chosen path cannot be used for syncing."},
        {"/home/ann", "InvalidPathError", "Chosen path cannot be used for syncing."},
        {"/home/ann/", "InvalidPathError", "Chosen path cannot be used for syncing."},
        {"/etc", "InvalidPathError", "Chosen path cannot be used for syncing."},
        {"relative/path", "InvalidPathError", "Chosen path is not an absolute path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            check_sync_location(c.path, bases, "/home/ann");
            // Reached only when nothing was thrown, so a case that names an error type fails here.
            EXPECT_FALSE(c.type) << "accepted";
        } catch (const api::ApiFailure& failure) {
            // An assertion and not an expectation, because the next line dereferences the type,
            // which is empty for the cases to be accepted.
            ASSERT_TRUE(c.type) << failure.what();
            EXPECT_EQ(failure.type(), *c.type);
            EXPECT_EQ(failure.record()["message"], c.message);
            EXPECT_EQ(failure.record()["path"], c.path);
        }
    }
    // The tree's own base folder may be chosen again.
    EXPECT_NO_THROW(check_sync_location("/home/ann/Drive/x", bases, "/home/ann",
                                        std::string("/home/ann/Drive")));
    // An e-mail is one folder name, whatever it holds.
    EXPECT_EQ(default_base_path("/home/ann", "orvane", "../../evil/x@y", "Google Drive"),
              "/home/ann/orvane/.._.._evil_x@y/Google Drive");
}

}  // namespace
}  // namespace orvane::sync
