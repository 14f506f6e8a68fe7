#include "sync/cloudwork/cloud_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "sync/engine/endpoints.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::sync::cloudwork {
namespace {

namespace stdfs = std::filesystem;
using async::Task;
using async::Co;

constexpr std::int64_t MAIN = node_id(SpecialNodeID::MAIN);
constexpr std::int64_t SHARED = node_id(SpecialNodeID::SHARED);

FullCloudResource res(std::string id, std::string name, std::vector<std::string> parents,
                      CloudType type = CloudType::BLOB, double mtime = 1) {
    FullCloudResource r;
    r.cl_id = std::move(id);
    r.cl_name = std::move(name);
    r.cl_type = type;
    r.cl_mtime = mtime;
    r.cl_parent_ids = std::move(parents);
    r.props = db::Json::object({{"id", r.cl_id}});
    return r;
}

FullCloudResource folder(std::string id, std::string name, std::vector<std::string> parents) {
    return res(std::move(id), std::move(name), std::move(parents), CloudType::FOLDER);
}

ChangePtr change(FullCloudResource r) {
    auto c = std::make_shared<ResourceChange>();
    c->full_cl_res = std::move(r);
    return c;
}

ChangePtr deletion(std::string id) {
    auto c = std::make_shared<ResourceDelete>();
    c->cl_id = std::move(id);
    return c;
}

// What the in-memory cloud serves and what it was asked.
struct CloudScript {
    std::map<std::string, FullResources> tree;  // parent id -> children
    std::set<std::string> server_errors;
    std::set<std::string> not_found;
    std::vector<std::string> listed;
    std::vector<std::string> matching;   // parent ids asked for a matching child
    std::shared_ptr<async::Event> gate;  // when set, listings wait for it
    std::map<std::string, std::deque<ChangeSet>> pages;
    std::vector<double> poll_times;
    std::vector<std::string> tokens_asked;
    int invalid_token_left = 0;
    Resiliency resiliency = Resiliency::FULL;
};
CloudScript* script = nullptr;

double now_s() {
    return async::to_seconds(async::now().time_since_epoch());
}

class TestCloud : public CloudService {
  public:
    explicit TestCloud(Fields f) : CloudService(f) {}
    Resiliency resiliency() const override { return script->resiliency; }

    Co<FullCloudResource> get_main_folder() override {
        if (script->invalid_token_left > 0) {
            --script->invalid_token_left;
            throw cloud::InvalidToken("refresh token revoked");
        }
        co_return folder("root", "Main Drive", {});
    }
    Co<FullResources> list_actual_children(std::string parent_id) override {
        script->listed.push_back(parent_id);
        if (script->gate) co_await script->gate->wait();
        if (script->server_errors.contains(parent_id)) throw cloud::InternalServerError("boom");
        if (script->not_found.contains(parent_id)) throw cloud::NotFound("gone");
        co_return script->tree[parent_id];
    }
    Co<FullResources> list_shared_with_me_items() override {
        return list_actual_children("SHARED");
    }
    Co<FullResources> list_team_roots() override { return list_actual_children("TEAM"); }
    Co<FullResources> list_actual_matching_children(std::string parent_id, std::string name,
                                                      CloudType type) override {
        script->matching.push_back(parent_id);
        FullResources out;
        for (const auto& r : script->tree[parent_id])
            if (r.cl_name == name && r.cl_type == type) out.push_back(r);
        co_return out;
    }
    Co<FullResources> list_matching_shared_with_me_items(std::string name,
                                                           CloudType type) override {
        return list_actual_matching_children("SHARED", name, type);
    }
    Co<FullResources> list_matching_team_roots(std::string name) override {
        return list_actual_matching_children("TEAM", name, CloudType::FOLDER);
    }
    Co<std::string> get_latest_change_token(std::string top_id) override {
        co_return top_id + "-t0";
    }
    Co<ChangeSet> get_changes(std::string top_id, std::string token) override {
        script->poll_times.push_back(now_s());
        script->tokens_asked.push_back(token);
        auto& queue = script->pages[top_id];
        if (queue.empty()) {
            ChangeSet none;
            none.new_change_token = token;
            co_return none;
        }
        auto page = queue.front();
        queue.pop_front();
        co_return page;
    }
    Co<StorageInfo> get_backup_storage_info() override { co_return StorageInfo{10, 100}; }
    Co<std::optional<FullCloudResource>> get_file(std::string cl_id) override {
        for (const auto& [parent, children] : script->tree)
            for (const auto& r : children)
                if (r.cl_id == cl_id) co_return r;
        co_return std::nullopt;
    }
    Co<FullCloudResource> add_dir(std::string parent_id, std::string name,
                                    std::optional<fs::FileInfo>, std::optional<db::Json>) override {
        auto r = folder("new-" + name, name, {parent_id});
        script->tree[parent_id].push_back(r);
        co_return r;
    }
    double space_retry_jitter() override { return 0; }

    // Not used by the generic service.
    Co<UploadSession> create_add_upload_session(std::string, std::string, fs::FileInfo) override {
        no();
    }
    Co<UploadSession> create_modify_upload_session(std::string, fs::FileInfo,
                                                     std::string) override {
        no();
    }
    Co<FullCloudResource> upload_reg(UploadSession, std::shared_ptr<cloud::ChunkedReader>,
                                       bool) override {
        no();
    }
    Co<FullCloudResource> move_file(std::string, std::optional<cloud::ParentMove>,
                                      std::optional<std::string>) override {
        no();
    }
    Co<FullCloudResource> copy_file(std::string, double, std::optional<std::string>,
                                      std::optional<std::string>) override {
        no();
    }
    Co<void> remove_test_file(std::string) override { no(); }
    Co<void> trash_file(std::string, std::optional<std::string>) override { no(); }
    Co<void> download(std::string, ChunkSink) override { no(); }
    Co<std::string> get_url_for(std::string) override { no(); }

  private:
    [[noreturn]] static void no() { throw NotImplementedError("not served by the test cloud"); }
};

class TestGroup : public WorkGroup {
    ORVANE_WORK_GROUP_CLASS(WorkGroup)
};

// Stands in for the prompts module.
struct RecordingPrompts final : CloudPrompts {
    std::vector<std::string> calls;
    int withdrawn = 0;
    async::Event never;
    async::Event retry;

    Task<void> reauthenticate(cloud::Account account, std::string reason) override {
        calls.push_back("reauthenticate " + account.id + " " + reason);
        try {
            co_await never.wait();
        } catch (const async::Cancelled&) {
            ++withdrawn;
            throw;
        }
    }
    Task<void> wait_insufficient_space_retry(cloud::Account account) override {
        calls.push_back("insufficient space " + account.id);
        co_await retry.wait();
    }
};

class TestSystem : public SyncerSystem {
    ORVANE_WORK_GROUP_CLASS(SyncerSystem)

  public:
    TestSystem() : SyncerSystem(false), endpoints_(Endpoints::for_host("example.com")) {}
    std::string get_app_name() const override { return "orvane"; }
    const Endpoints& get_endpoints() const override { return endpoints_; }
    std::shared_ptr<net::CurlHTTPClient> get_http_client() const override { return nullptr; }
    std::string get_app_data_path() const override { return "/nonexistent"; }
    std::string get_db_uri(const cloud::Account&) const override { return {}; }
    std::string get_live_db_uri(const cloud::Account&) const override { return {}; }
    void save_account(const cloud::Account& account) override { saved.push_back(account); }
    void remove_account(const std::string&) override {}
    std::vector<cloud::Account> saved;

  private:
    Endpoints endpoints_;
};

using UpdateList = std::vector<UpdatePtr>;

// Every Updates message waiting in the subscription, one list each.
Task<std::vector<UpdateList>> drain(Subscription* sub) {
    std::vector<UpdateList> out;
    while (sub->pending() > 0) {
        auto rec = co_await sub->next();
        out.push_back(static_cast<const Updates&>(*rec).updates);
    }
    co_return out;
}

// "Add f1@-1" style lines: class, cloud id, parent node (and cause for removals).
std::vector<std::string> describe(const UpdateList& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) {
        const auto& c = u->cl_node_choice;
        std::string where = c ? fmt::format("{}@{}", c->cl_id, c->parent_id.value_or(0)) : "-";
        if (dynamic_cast<const NodeAdd*>(u.get()))
            out.push_back("Add " + where);
        else if (dynamic_cast<const NodeUpdate*>(u.get()))
            out.push_back("Update " + where);
        else if (auto* r = dynamic_cast<const NodeRemove*>(u.get()))
            out.push_back("Remove " + where + " " + r->cause);
        else if (dynamic_cast<const ChildrenRefreshError*>(u.get()))
            out.push_back("RefreshError " + where);
        else if (dynamic_cast<const ChildrenRefresh*>(u.get()))
            out.push_back("Refresh " + where);
        else if (dynamic_cast<const BaseSetupError*>(u.get()))
            out.push_back("BaseSetupError");
    }
    return out;
}

using Lines = std::vector<std::string>;

class CloudServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() /
               fmt::format("orvane-cloudwork-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        SyncDBInstaller((dir_ / "gd-1.db").string()).install();
        LiveDBInstaller((dir_ / "live-gd-1.db").string()).install();
        script = &script_;
        log::set_stderr(false);
        TestGroup::templates().register_concrete<TestCloud, CloudService>();
        loop_.call([&] {
            group_ = std::make_shared<TestGroup>();
            system_ = std::make_shared<TestSystem>();
            db_ = std::make_shared<SyncDB>((dir_ / "gd-1.db").string());
            live_ = std::make_shared<LiveDB>((dir_ / "live-gd-1.db").string());
            prompts_ = std::make_shared<RecordingPrompts>();
            cloud::Account account;
            account.cloud = "gd";
            account.id = "1";
            account.email = "one@example.com";
            group_->set_var(SYSTEM, std::static_pointer_cast<SyncerSystem>(system_));
            group_->set_var(ACCOUNT, std::make_shared<cloud::Account>(account));
            group_->set_var(SYNC_DB, db_);
            group_->set_var(LIVE_DB, live_);
            group_->set_var(CLOUD_PROMPTS, std::static_pointer_cast<CloudPrompts>(prompts_));
        });
    }
    void TearDown() override {
        if (svc_) {
            auto task = loop_.call([&] {
                svc_->task().cancel();
                return svc_->task();
            });
            loop_.run(async::wait_done(task));
        }
        // As the syncer's halt does: the cancelled sub-tasks hold the group until drained.
        loop_.run([](std::shared_ptr<TestGroup> group) -> Task<void> {
            co_await group->wait_cancelled_tasks(4.0);
        }(group_));
        loop_.call([&] {
            svc_.reset();
            system_.reset();
            group_.reset();
            db_.reset();
            live_.reset();
            prompts_.reset();
        });
        loop_.stop();
        script = nullptr;
        log::set_stderr(true);
        stdfs::remove_all(dir_);
    }

    // Builds the service in the group; `before` runs in the same loop turn, before its body.
    template <class F>
    void launch(F before) {
        loop_.call([&] {
            svc_ = std::static_pointer_cast<TestCloud>(group_->make<CloudService>({}));
            before();
        });
    }
    void launch() {
        launch([] {});
    }

    // Lets the held listings go once the service is set up, and gives them time to finish.
    void open_gate_after_setup() {
        loop_.run([](std::shared_ptr<TestCloud> svc) -> Task<void> {
            co_await svc->wait_to_setup();
            co_await async::sleep(0.1);
            script->gate->set();
            co_await async::sleep(0.1);
        }(svc_));
    }

    // A cloud folder node under a parent, with an optional pending choice.
    std::int64_t add_folder_node(std::int64_t parent, const std::string& cl_id,
                                 std::optional<SyncFlag> choice = {}) {
        return loop_.call([&] {
            auto node = db_->add_cl_node(folder(cl_id, cl_id, {}).as_CloudItem(), parent);
            if (choice) db_->save_node_choice(node.node_id, SyncChoice{choice, std::nullopt});
            return node.node_id;
        });
    }
    void add_main_node() {
        loop_.call([&] {
            db_->add_cl_node(folder("root", "Main Drive", {}).as_CloudItem(), std::nullopt, MAIN);
            live_->save_resource(folder("root", "Main Drive", {}));
        });
    }

    async::testing::TestLoop loop_;
    stdfs::path dir_;
    CloudScript script_;
    std::shared_ptr<TestGroup> group_;
    std::shared_ptr<TestSystem> system_;
    std::shared_ptr<SyncDB> db_;
    std::shared_ptr<LiveDB> live_;
    std::shared_ptr<RecordingPrompts> prompts_;
    std::shared_ptr<TestCloud> svc_;
};

// ---- set-up ----

TEST_F(CloudServiceTest, SetUpMakesSpecialNodesAdoptsBackupRootAndSavesQuota) {
    script_.tree["root"] = {folder("bk", "Backup", {"root"}), res("a", "a.txt", {"root"})};
    launch();
    loop_.run([](std::shared_ptr<TestCloud> svc) -> Task<void> {
        co_await svc->wait_to_setup();
        co_await svc->wait_backup_to_setup();
        co_await async::sleep(0.1);
    }(svc_));
    loop_.call([&] {
        auto main = db_->get_cl_node(MAIN);
        ASSERT_TRUE(main);
        EXPECT_EQ(main->cl_id, "root");
        EXPECT_EQ(main->cl_name, "Main Drive");
        auto shared = db_->get_cl_node(SHARED);
        ASSERT_TRUE(shared);
        EXPECT_EQ(shared->cl_id, "SHARED");
        EXPECT_EQ(shared->cl_type, CloudType::SPECIAL);
        EXPECT_EQ(db_->get_cl_node(node_id(SpecialNodeID::TEAM))->cl_name, "Team");
        auto backup_id = db_->get_backup_root_node_id();
        ASSERT_TRUE(backup_id);
        EXPECT_EQ(db_->get_cl_node(*backup_id)->cl_id, "bk");
        EXPECT_EQ(db_->get_cl_node(*backup_id)->parent_id, MAIN);
        EXPECT_TRUE(live_->has_resource("root"));
        ASSERT_EQ(system_->saved.size(), 1u);
        EXPECT_EQ(system_->saved[0].extras.text("quota_info"),
                  R"({"used_bytes":10,"limit_bytes":100})");
    });
    // The adopted backup root is listed at once, interactively.
    EXPECT_EQ(script_.listed, Lines{"bk"});
}

TEST_F(CloudServiceTest, SetUpRenamesSpecialNodesToCurrentNames) {
    loop_.call([&] {
        db_->add_cl_node(folder("root", "Old Drive", {}).as_CloudItem(), std::nullopt, MAIN);
        live_->save_resource(folder("root", "Old Drive", {"x"}));
        db_->add_cl_node(CloudItem{"SHARED", "Old Shared", CloudType::SPECIAL, 0, {}, {}, {}},
                         std::nullopt, SHARED);
    });
    launch();
    loop_.run(
        [](std::shared_ptr<TestCloud> svc) -> Task<void> { co_await svc->wait_to_setup(); }(svc_));
    loop_.call([&] {
        EXPECT_EQ(db_->get_cl_node(MAIN)->cl_name, "Main Drive");
        EXPECT_EQ(db_->get_cl_node(SHARED)->cl_name, "Shared");
        auto stored = live_->get_full_resource("root");
        EXPECT_EQ(stored->cl_name, "Main Drive");
        EXPECT_TRUE(stored->cl_parent_ids.empty());
    });
}

TEST_F(CloudServiceTest, RecordedBackupRootGoneStopsTheService) {
    add_main_node();
    loop_.call([&] { db_->set_backup_root_node_id(4242); });
    script_.resiliency = Resiliency::NONE;
    launch();
    auto task = loop_.call([&] { return svc_->task(); });
    loop_.run(async::wait_done(task));
    ASSERT_TRUE(task.exception());
    loop_.call([&] { task.state()->mark_retrieved(); });
    try {
        std::rethrow_exception(task.exception());
    } catch (const CloudServiceError& e) {
        EXPECT_STREQ(e.what(), "Can't proceed: backup folder deleted in the cloud");
    }
}

TEST_F(CloudServiceTest, SetUpBackupRootCreatesTheFolderOnDemand) {
    launch();
    auto node = loop_.run([](std::shared_ptr<TestCloud> svc) -> Task<CloudNode> {
        co_await svc->wait_to_setup();
        co_return co_await svc->setup_backup_root();
    }(svc_));
    EXPECT_EQ(node.cl_name, "Backup");
    EXPECT_EQ(node.parent_id, MAIN);
    EXPECT_EQ(loop_.call([&] { return db_->get_backup_root_node_id(); }), node.node_id);
}

// ---- listings ----

TEST_F(CloudServiceTest, ListingAddsUpdatesAndRemovesChildrenInOneMessage) {
    add_main_node();
    auto dir = add_folder_node(MAIN, "d", SyncFlag::SYNCED);
    script_.tree["d"] = {res("a", "a.txt", {"d"}), res("b", "b.txt", {"d"})};
    launch();
    auto lists = loop_.run(
        [](std::shared_ptr<TestCloud> svc, std::int64_t dir) -> Task<std::vector<UpdateList>> {
            auto sub = svc->subscribe_to_updates();
            co_await svc->wait_to_setup();
            svc->refresh_children(dir);
            co_await async::sleep(0.1);
            auto first = co_await drain(&sub);
            script->tree["d"] = {res("b", "b-renamed.txt", {"d"}), res("c", "c.txt", {"d"})};
            svc->refresh_children(dir);
            co_await async::sleep(0.1);
            auto second = co_await drain(&sub);
            first.insert(first.end(), second.begin(), second.end());
            co_return first;
        }(svc_, dir));
    ASSERT_EQ(lists.size(), 2u);
    auto p = std::to_string(dir);
    EXPECT_EQ(describe(lists[0]), (Lines{"Add a@" + p, "Add b@" + p, "Refresh d@-1"}));
    EXPECT_EQ(describe(lists[1]),
              (Lines{"Update b@" + p, "Add c@" + p,
                     "Remove a@" + p +
                         " Item is no longer listed as a child of the parent cloud resource",
                     "Refresh d@-1"}));
    loop_.call([&] {
        // Children of a synced folder start synced; the stored listing follows the cloud.
        auto a = db_->get_child_cl_node_choice_by_id(dir, "c");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->chosen_sync_flags, SyncFlag::SYNCED);
        auto children = live_->get_children("d");
        ASSERT_TRUE(children);
        EXPECT_EQ(children->size(), 2u);
    });
}

TEST_F(CloudServiceTest, InitialChoiceOfNewChildFollowsParentFlags) {
    struct Case {
        const char* name;
        std::optional<SyncFlag> parent_choice;
        bool parent_is_top;
        bool auto_partial;
        std::optional<SyncFlag> expected;
    };
    const std::vector<Case> cases = {
        {"synced", SyncFlag::SYNCED, false, false, SyncFlag::SYNCED},
        {"upload only", SyncFlag::UPLOAD, false, false, SyncFlag::UPLOAD},
        {"external synced", SyncFlag::SYNCED | SyncFlag::EXT, false, false, SyncFlag::SYNCED},
        {"pegged with download", SyncFlag::PEG | SyncFlag::DOWNLOAD, true, false, SyncFlag::SYNCED},
        {"pegged top, auto partial", SyncFlag::PEGGED, true, true, std::nullopt},
        {"pegged inner, auto partial", SyncFlag::PEGGED, false, true, SyncFlag::SYNCED},
        {"pegged inner, no auto partial", SyncFlag::PEGGED, false, false, std::nullopt},
        {"unsynced", std::nullopt, false, false, std::nullopt},
    };
    add_main_node();
    auto holder = add_folder_node(MAIN, "holder");
    std::vector<std::int64_t> parents;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto id = "p" + std::to_string(i);
        parents.push_back(
            add_folder_node(cases[i].parent_is_top ? MAIN : holder, id, cases[i].parent_choice));
        if (cases[i].parent_is_top)
            loop_.call([&] {
                db_->add_synced_item_from_cl(parents.back(),
                                             FSItem{"/home/u/" + id, "D", 0, 0, "1/1"},
                                             SyncFlag::UNSYNCED, FSFlag::TOP);
                if (cases[i].parent_choice)
                    db_->save_node_choice(parents.back(),
                                          SyncChoice{cases[i].parent_choice, std::nullopt});
            });
        script_.tree[id] = {res("child-" + id, "c", {id})};
    }
    launch();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        loop_.call([&] { db_->set_auto_sync_partial(cases[i].auto_partial); });
        loop_.run([](std::shared_ptr<TestCloud> svc, std::int64_t parent) -> Task<void> {
            co_await svc->wait_to_setup();
            svc->refresh_children(parent);
            co_await async::sleep(0.1);
        }(svc_, parents[i]));
        auto child = loop_.call([&] {
            return db_->get_child_cl_node_choice_by_id(parents[i], "child-p" + std::to_string(i));
        });
        ASSERT_TRUE(child) << cases[i].name;
        EXPECT_EQ(child->chosen_sync_flags, cases[i].expected) << cases[i].name;
    }
}

TEST_F(CloudServiceTest, InteractiveRefreshGoesBeforeEarlierOrdinaryOnes) {
    add_main_node();
    std::vector<std::int64_t> nodes;
    for (int i = 0; i < 11; ++i) nodes.push_back(add_folder_node(MAIN, "f" + std::to_string(i)));
    // Held so that all eleven requests are queued before the first is taken.
    script_.gate = std::make_shared<async::Event>();
    launch([&] {
        for (int i = 0; i < 10; ++i) svc_->refresh_children(nodes[i]);
        svc_->refresh_children(nodes[10], true);
    });
    open_gate_after_setup();
    ASSERT_EQ(script_.listed.size(), 11u);
    EXPECT_EQ(script_.listed[0], "f10");
    EXPECT_EQ(script_.listed[1], "f0");
    EXPECT_EQ(script_.listed[10], "f9");
}

TEST_F(CloudServiceTest, ConcurrentRefreshesOfOneFolderShareOneListing) {
    add_main_node();
    auto dir = add_folder_node(MAIN, "d");
    script_.gate = std::make_shared<async::Event>();
    launch([&] {
        svc_->refresh_children(dir);
        svc_->refresh_children(dir);
        svc_->refresh_children(dir, true);
    });
    open_gate_after_setup();
    EXPECT_EQ(script_.listed, Lines{"d"});
}

TEST_F(CloudServiceTest, ServerErrorIsPublishedAndMissingFolderEndsQuietly) {
    add_main_node();
    auto bad = add_folder_node(MAIN, "bad");
    auto gone = add_folder_node(MAIN, "gone");
    script_.server_errors = {"bad"};
    script_.not_found = {"gone"};
    launch();
    auto lists = loop_.run([](std::shared_ptr<TestCloud> svc, std::int64_t bad,
                              std::int64_t gone) -> Task<std::vector<UpdateList>> {
        auto sub = svc->subscribe_to_updates();
        co_await svc->wait_to_setup();
        svc->refresh_children(gone);
        co_await async::sleep(0.1);
        svc->refresh_children(bad);
        co_await async::sleep(0.1);
        co_return co_await drain(&sub);
    }(svc_, bad, gone));
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(describe(lists[0]), Lines{"RefreshError bad@-1"});
    auto update = std::dynamic_pointer_cast<const ChildrenRefreshError>(lists[0][0]);
    EXPECT_TRUE(dynamic_cast<const cloud::InternalServerError*>(update->error.get()));
    // The failed refresher ended that run of the service; the next run serves requests again.
    script_.server_errors.clear();
    script_.tree["bad"] = {res("x", "x", {"bad"})};
    loop_.run([](std::shared_ptr<TestCloud> svc, std::int64_t bad) -> Task<void> {
        co_await async::sleep(5);
        svc->refresh_children(bad);
        co_await async::sleep(0.1);
    }(svc_, bad));
    EXPECT_TRUE(
        loop_.call([&] { return db_->get_child_cl_node_choice_by_id(bad, "x").has_value(); }));
}

TEST_F(CloudServiceTest, ReplayUsesStoredChildrenOrRefreshesWhenNoneAreStored) {
    add_main_node();
    auto dir = add_folder_node(MAIN, "d");
    auto never = add_folder_node(MAIN, "never");
    script_.tree["d"] = {res("a", "a", {"d"}), res("b", "b", {"d"}), res("c", "c", {"d"})};
    launch();
    auto lists = loop_.run([](std::shared_ptr<TestCloud> svc, std::shared_ptr<LiveDB> live,
                              std::int64_t dir, std::int64_t never) -> Task<std::vector<UpdateList>> {
        co_await svc->wait_to_setup();
        svc->refresh_children(dir);
        co_await async::sleep(0.1);
        // What the live database learnt and the engine never saw (a crash in between): "a"
        // renamed, "b" gone. "c" is stored as the sync database holds it.
        live->save_resource(res("a", "a2", {"d"}));
        live->delete_resource("b");
        auto sub = svc->subscribe_to_updates();
        svc->replay_updates(dir);
        svc->replay_updates(never);
        co_await async::sleep(0.1);
        co_return co_await drain(&sub);
    }(svc_, live_, dir, never));
    EXPECT_EQ(script_.listed, (Lines{"d", "never"}));
    ASSERT_EQ(lists.size(), 2u);  // the replay of "d", then the listing of "never"
    const auto p = std::to_string(dir);
    EXPECT_EQ(describe(lists[0]),
              (Lines{"Update a@" + p,
                     "Remove b@" + p + " Item is no longer listed as a child of the parent cloud resource"}));
    EXPECT_EQ(describe(lists[1]), Lines{"Refresh never@-1"});
    auto pairs = loop_.call([&] { return svc_->get_child_choices_and_resources(dir); });
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), 2u);
    EXPECT_EQ(pairs->at(0).second.props, (db::Json{{"id", "a"}}));
    EXPECT_FALSE(
        loop_.call([&] { return svc_->get_child_choices_and_resources(4242).has_value(); }));
}

// ---- the change feed ----

TEST_F(CloudServiceTest, ChangeBatchMovesAddsAndDeletesNodesInOneMessage) {
    add_main_node();
    auto a = add_folder_node(MAIN, "A");
    auto b = add_folder_node(MAIN, "B");
    auto c = add_folder_node(MAIN, "C");
    script_.tree["A"] = {res("f", "f", {"A"}), res("g", "g", {"A"})};
    ChangeSet page;
    page.changes = {change(res("f", "f", {"B"}, CloudType::BLOB, 2)),
                    change(res("two", "two", {"B", "C"})), deletion("g")};
    page.new_change_token = "root-t1";
    script_.pages["root"] = {page};
    // A feed already started: a first start would list the top again in a message of its own.
    loop_.call([&] { live_->set_change_token("root", "root-t0"); });
    launch();
    struct Seen {
        std::vector<UpdateList> updates;
        std::vector<HubRecordPtr> changes;
    };
    auto seen = loop_.run([](std::shared_ptr<TestCloud> svc, std::shared_ptr<TestGroup> group,
                             std::int64_t a) -> Task<Seen> {
        co_await svc->wait_to_setup();
        svc->refresh_children(a);
        co_await async::sleep(0.1);
        auto sub = svc->subscribe_to_updates();
        auto hub_sub = group->hub().subscribe<Changes>();
        svc->polling_add("root");
        svc->trigger_poll_changes();
        co_await async::sleep(0.1);
        Seen out;
        out.updates = co_await drain(&sub);
        while (hub_sub.pending() > 0) out.changes.push_back(co_await hub_sub.next());
        co_return out;
    }(svc_, group_, a));
    ASSERT_EQ(seen.updates.size(), 1u);
    auto sa = std::to_string(a), sb = std::to_string(b), sc = std::to_string(c);
    EXPECT_EQ(describe(seen.updates[0]),
              (Lines{"Remove f@" + sa +
                         " Parent of item is no longer in the cloud resource's list of parent IDs",
                     "Add f@" + sb, "Add two@" + sb, "Add two@" + sc,
                     "Remove g@" + sa + " Item resource was deleted"}));
    // Published on the syncer's hub with what the live database held before.
    ASSERT_EQ(seen.changes.size(), 1u);
    const auto& published = static_cast<const Changes&>(*seen.changes[0]).changes;
    ASSERT_EQ(published.size(), 3u);
    auto moved = std::dynamic_pointer_cast<const ResourceChange>(published[0]);
    ASSERT_TRUE(moved && moved->old_full_cl_res);
    EXPECT_EQ(moved->old_full_cl_res->cl_parent_ids, Lines{"A"});
    EXPECT_FALSE(std::dynamic_pointer_cast<const ResourceChange>(published[1])->old_full_cl_res);
    EXPECT_TRUE(std::dynamic_pointer_cast<const ResourceDelete>(published[2])->old_full_cl_res);
    loop_.call([&] {
        EXPECT_EQ(live_->get_change_token("root"), "root-t1");
        EXPECT_FALSE(live_->has_resource("g"));
        EXPECT_EQ(live_->get_full_resource("f")->cl_parent_ids, Lines{"B"});
    });
    // The feed started from the latest token, then followed the page's token.
    EXPECT_EQ(script_.tokens_asked.front(), "root-t0");
}

TEST_F(CloudServiceTest, PollingBacksOffResetsOnChangesAndFollowsNextPagesAtOnce) {
    add_main_node();
    launch([&] { svc_->polling_add("root"); });
    // The times are copied inside the scenario: once it returns, the idle loop moves the clock on.
    auto polls = loop_.run([](std::shared_ptr<TestCloud> svc) -> Task<std::vector<double>> {
        co_await svc->wait_to_setup();
        const double t0 = now_s();
        co_await async::sleep(39);  // polls at 0, 2, 6, 14, 26, 38
        ChangeSet first;
        first.changes = {change(res("n1", "n1", {"root"}))};
        first.new_change_token = "t1";
        first.has_next = true;
        ChangeSet second;
        second.changes = {change(res("n2", "n2", {"root"}))};
        second.new_change_token = "t2";
        script->pages["root"] = {first, second};
        co_await async::sleep(14);    // 50, 50 (next page at once), 52
        svc->trigger_poll_changes();  // ends the wait that would last until 56
        co_await async::sleep(0.5);
        svc->pause_polling();
        co_await svc->wait_to_idle();
        co_await async::sleep(100);  // paused: no polls
        svc->resume_polling();
        co_await async::sleep(0.5);
        std::vector<double> out;
        for (auto t : script->poll_times) out.push_back(t - t0);
        co_return out;
    }(svc_));
    std::vector<double> expected = {0, 2, 6, 14, 26, 38, 50, 50, 52, 53, 153.5};
    ASSERT_EQ(polls.size(), expected.size()) << fmt::format("{}", fmt::join(polls, " "));
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(polls[i], expected[i], 0.01) << i;
    EXPECT_EQ(loop_.call([&] { return live_->get_change_token("root"); }), "t2");
}

TEST_F(CloudServiceTest, ResyncRequiredStartsProviderRescanAndIsRememberedUntilDone) {
    struct ResyncCloud : TestCloud {
        using TestCloud::TestCloud;
        Task<void> _resync(std::string top) override {
            resyncs.push_back(top);
            co_await hold.wait();
        }
        std::vector<std::string> resyncs;
        async::Event hold;
    };
    TestGroup::templates().register_concrete<ResyncCloud, CloudService>();
    add_main_node();
    ChangeSet page;
    page.resync_required = true;
    page.new_change_token = "fresh";
    script_.pages["root"] = {page};
    launch([&] { svc_->polling_add("root"); });
    auto svc = std::static_pointer_cast<ResyncCloud>(svc_);
    loop_.run([](std::shared_ptr<ResyncCloud> svc) -> Task<void> {
        co_await svc->wait_to_setup();
        co_await async::sleep(0.1);
    }(svc));
    EXPECT_EQ(svc->resyncs, Lines{"root"});
    EXPECT_TRUE(loop_.call([&] { return live_->get_resync_time("root").has_value(); }));
    loop_.run([](std::shared_ptr<ResyncCloud> svc) -> Task<void> {
        svc->hold.set();
        co_await async::sleep(0.1);
    }(svc));
    EXPECT_FALSE(loop_.call([&] { return live_->get_resync_time("root").has_value(); }));
    TestGroup::templates().register_concrete<TestCloud, CloudService>();
}

// ---- lookups and names ----

TEST_F(CloudServiceTest, MatchingChildLookupAsksTheCloudOnlyForStaleListings) {
    add_main_node();
    auto recent = add_folder_node(MAIN, "recent");
    auto stale = add_folder_node(MAIN, "stale");
    loop_.call([&] {
        live_->save_children("recent", {}, cloud::now_unix_time() - 100, 0);
        live_->save_children("stale", {}, cloud::now_unix_time() - 1000, 0);
    });
    script_.tree["recent"] = {res("r", "doc", {"recent"})};
    script_.tree["stale"] = {res("s", "doc", {"stale"})};
    launch();
    auto found = loop_.run([](std::shared_ptr<TestCloud> svc, std::int64_t recent,
                              std::int64_t stale) -> Task<std::pair<bool, std::string>> {
        co_await svc->wait_to_setup();
        auto none = co_await svc->get_matching_child_cl_node_choice(recent, "doc", CloudType::BLOB);
        auto some = co_await svc->get_matching_child_cl_node_choice(stale, "doc", CloudType::BLOB);
        co_return std::pair{none.has_value(), some ? some->cl_id : std::string()};
    }(svc_, recent, stale));
    EXPECT_FALSE(found.first);
    EXPECT_EQ(found.second, "s");
    EXPECT_EQ(script_.listed, Lines{"stale"});
    // The set-up's search for the backup folder, then the stale parent only.
    EXPECT_EQ(script_.matching, (Lines{"root", "stale"}));
    EXPECT_THROW(loop_.run(svc_->get_matching_child_cl_node_choice(4242, "doc", CloudType::BLOB)),
                 ParentNotFoundError);
}

TEST_F(CloudServiceTest, LookupByIdFetchesUnknownItemsAndSkipsThoseAlreadySyncedLocally) {
    add_main_node();
    auto dir = add_folder_node(MAIN, "d");
    script_.tree["d"] = {res("new", "new.txt", {"d"}), res("local", "local.txt", {"d"})};
    loop_.call([&] {
        auto node = db_->add_cl_node(res("local", "local.txt", {}).as_CloudItem(), dir);
        db_->add_synced_item_from_cl(node.node_id, FSItem{"local.txt", "R", 1, 1, "1/2"},
                                     SyncFlag::SYNCED);
    });
    launch();
    auto found = loop_.run([](std::shared_ptr<TestCloud> svc,
                              std::int64_t dir) -> Task<std::vector<bool>> {
        co_await svc->wait_to_setup();
        auto fetched = co_await svc->get_matching_child_cl_node_choice_by_id(dir, "new");
        auto local = co_await svc->get_matching_child_cl_node_choice_by_id(dir, "local");
        auto missing = co_await svc->get_matching_child_cl_node_choice_by_id(dir, "nowhere");
        co_return std::vector<bool>{fetched.has_value(), local.has_value(), missing.has_value()};
    }(svc_, dir));
    EXPECT_EQ(found, (std::vector<bool>{true, false, false}));
    // Applied as a change: stored with its parents, and removable the same way.
    loop_.call([&] {
        EXPECT_EQ(live_->get_full_resource("new")->cl_parent_ids, Lines{"d"});
        svc_->process_resource_delete("new", std::nullopt);
        EXPECT_FALSE(live_->has_resource("new"));
    });
}

TEST_F(CloudServiceTest, LocalNameGainsTheOnlyExtensionOfItsType) {
    struct Case {
        std::string name;
        CloudType type;
        std::optional<std::string> mime;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"report", CloudType::BLOB, "application/pdf", "report.pdf"},
        {"report.txt", CloudType::BLOB, "application/pdf", "report.txt"},
        {"letter", CloudType::BLOB, "application/msword", "letter"},  // doc or dot: ambiguous
        {"report", CloudType::BLOB, "application/x-unknown-kind", "report"},
        {"report", CloudType::BLOB, std::nullopt, "report"},
        {"report", CloudType::FOLDER, "application/pdf", "report"},
    };
    launch();
    for (const auto& c : cases) {
        CloudItem item{"id", c.name, c.type, 0, {}, c.mime, {}};
        EXPECT_EQ(svc_->get_local_name(item), c.expected) << c.name << " " << c.mime.value_or("-");
    }
    EXPECT_FALSE(svc_->parent_move("SHARED", "root"));
    EXPECT_FALSE(svc_->parent_move("root", "TEAM"));
    EXPECT_EQ(svc_->parent_move("a", "b"), (cloud::ParentMove{"a", "b"}));
}

// ---- prompts ----

TEST_F(CloudServiceTest, InvalidTokenPromptsReauthenticationAndRestartsOnceAccountIsUpdated) {
    script_.invalid_token_left = 1;
    launch();
    loop_.run(async::sleep(1.0));
    EXPECT_EQ(script_.invalid_token_left, 0);
    EXPECT_EQ(prompts_->calls, Lines{"reauthenticate 1 is invalid"});
    EXPECT_EQ(prompts_->withdrawn, 0);
    loop_.run([](std::shared_ptr<TestCloud> svc, std::shared_ptr<TestGroup> group) -> Task<void> {
        auto account = *group->get_var(ACCOUNT);
        account.name = "relogged";
        svc->update_account(account);
        co_await svc->wait_to_setup();
    }(svc_, group_));
    EXPECT_EQ(prompts_->withdrawn, 1);
    EXPECT_TRUE(loop_.call([&] { return db_->has_cl_node(MAIN); }));
}

TEST_F(CloudServiceTest, InsufficientPermissionsPublishesBaseSetupError) {
    struct DeniedCloud : TestCloud {
        using TestCloud::TestCloud;
        Co<FullCloudResource> get_main_folder() override {
            throw cloud::InsufficientPermissions("scope");
        }
    };
    TestGroup::templates().register_concrete<DeniedCloud, CloudService>();
    script_.resiliency = Resiliency::NONE;
    Subscription* sub_ptr = nullptr;
    std::optional<Subscription> sub;
    launch([&] {
        sub = svc_->subscribe_to_updates();
        sub_ptr = &*sub;
    });
    auto lists = loop_.run(
        [](std::shared_ptr<TestCloud> svc, Subscription* sub) -> Task<std::vector<UpdateList>> {
            co_await async::wait_done(svc->task());
            co_return co_await drain(sub);
        }(svc_, sub_ptr));
    TestGroup::templates().register_concrete<TestCloud, CloudService>();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(describe(lists[0]), Lines{"BaseSetupError"});
    EXPECT_FALSE(lists[0][0]->cl_node_choice);
    loop_.call([&] { svc_->task().state()->mark_retrieved(); });
}

Task<std::string> retry_reason(Task<void> upload) {
    try {
        co_await std::move(upload);
    } catch (const Retry& mark) {
        co_return mark.reason.value_or("");
    }
    co_return "went ahead";
}

TEST_F(CloudServiceTest, FullCloudPausesOnlyLargeUploadsUntilTheUserRetries) {
    launch();
    struct Outcome {
        std::string failed, large, small;
        double waited = 0;
    };
    auto out = loop_.run([](std::shared_ptr<TestCloud> svc,
                            std::shared_ptr<RecordingPrompts> prompts) -> Task<Outcome> {
        co_await svc->wait_to_setup();
        Outcome o;
        auto failed = retry_reason(svc->handle_insufficient_space_error(100));
        co_await async::sleep(0.1);
        o.small = co_await retry_reason(svc->has_sufficient_space(50));
        auto large = retry_reason(svc->has_sufficient_space(100));
        co_await async::sleep(5);
        EXPECT_TRUE(svc->is_space_insufficient());
        EXPECT_EQ(prompts->calls.size(), 1u);  // one prompt for both
        const double t0 = now_s();
        prompts->retry.set();
        o.failed = co_await failed;
        o.large = co_await large;
        o.waited = now_s() - t0;
        co_return o;
    }(svc_, prompts_));
    EXPECT_EQ(out.small, "went ahead");
    EXPECT_EQ(out.failed, CloudService::SPACE_RETRIED);
    EXPECT_EQ(out.large, CloudService::SPACE_RETRIED + " (2)");
    EXPECT_NEAR(out.waited, CloudService::SPACE_RETRY_WAIT, 0.01);
    EXPECT_FALSE(svc_->is_space_insufficient());
    EXPECT_EQ(prompts_->calls, Lines{"insufficient space 1"});
}

}  // namespace
}  // namespace orvane::sync::cloudwork
