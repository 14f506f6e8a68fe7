// The socket commands against the API functions: real socket, real core loop, fake providers.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/accountsapi.h"
#include "api/api_function.h"
#include "api/appapi.h"
#include "api/noticeapi.h"
#include "api/progressapi.h"
#include "api/settingsapi.h"
#include "api/shellapi.h"
#include "api/syncprefsapi.h"
#include "api/treeapi.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "headless/ipc/api_commands.h"
#include "headless/ipc/client.h"
#include "headless/ipc/server.h"
#include "temp_dir.h"

namespace orvane::headless::ipc {
namespace {

using api::Json;
using async::Task;
using nlohmann::json;
using namespace std::chrono_literals;
namespace accountsapi = api::accountsapi;
namespace noticeapi = api::noticeapi;
namespace settingsapi = api::settingsapi;
namespace shellapi = api::shellapi;
namespace syncprefsapi = api::syncprefsapi;
namespace treeapi = api::treeapi;

// A shell whose answers depend on the path asked for, so a reply also proves that the argument
// arrived. The set_paused provider of the test changes `paused`, and get_app_status reports it
// back.
struct FakeShell final : shellapi::Shell {
    std::atomic<bool> paused{false};
    // get_update waits on this queue, so it has to be filled on the loop thread as well.
    async::Queue<shellapi::ShellUpdate> updates;
    std::vector<std::string> actions;  // loop thread

    Task<std::vector<std::string>> get_base_paths() override { co_return std::vector<std::string>{"/d"}; }
    Task<std::optional<shellapi::ContextMenu>> get_context_menu(std::string path) override {
        // nullopt means there is no menu for the path; the client sees it as a JSON null, not as a
        // missing reply.
        if (path == "/nowhere") co_return std::nullopt;
        // One real entry and one separator, so that the reply shows how both are written.
        shellapi::ContextMenu menu{"Orvane", {{"Sync", "add_to_orvane"}, shellapi::SEPARATOR_ITEM}};
        co_return menu;
    }
    Task<shellapi::AppStatus> get_app_status() override {
        co_return paused ? shellapi::AppStatus::PAUSED : shellapi::AppStatus::SYNCED;
    }
    Task<shellapi::Status> get_status(std::string path) override {
        co_return path == "/d/a" ? shellapi::Status::SYNCING : shellapi::Status::UNKNOWN;
    }
    Task<void> do_action(std::string path, std::string action) override {
        // Action and path are kept as one string, which makes the path visible in the form the
        // shell received it.
        actions.push_back(action + " " + path);
        co_return;
    }
    // Suspends until an update is queued, so a loop that keeps asking for updates idles instead of
    // spinning.
    Task<shellapi::ShellUpdate> get_update() override { co_return co_await updates.get(); }
};

// Makes one notice for each type asked for instead of keeping a list. Commands that change
// something only leave a trace in `calls`, which the test compares in order.
struct FakeNotices final : noticeapi::NoticeFeed {
    std::vector<std::string> calls;  // loop thread
    Task<std::vector<noticeapi::Notice>> get_notices(std::vector<noticeapi::NoticeType> types) override {
        std::vector<noticeapi::Notice> out;
        for (auto type : types) {
            noticeapi::Notice n;
            // Derived from the type, so notices of different types have different ids.
            n.id = static_cast<int64_t>(type) + 1;
            n.type = type;
            // The text names the type, which shows whether a notice ended up under the right key
            // of the reply.
            n.message = std::string(to_text(type)) + " notice";
            out.push_back(n);
        }
        co_return out;
    }
    Task<std::vector<noticeapi::NoticeFeedUpdate>> get_updates(std::vector<noticeapi::NoticeType>) override {
        co_return std::vector<noticeapi::NoticeFeedUpdate>{};
    }
    Task<void> select_item(int64_t, std::string) override { co_return; }
    Task<void> choose_option(int64_t id, std::string option) override {
        calls.push_back(std::to_string(id) + ":" + option);
        co_return;
    }
    Task<void> retry_all() override {
        calls.push_back("retry_all");
        co_return;
    }
    Task<void> dismiss_all() override {
        calls.push_back("dismiss_all");
        co_return;
    }
};

// Keeps what is saved in plain fields, so a set command followed by a get command shows the whole
// round trip. The starting values differ from those the test saves, otherwise a lost write would
// go unnoticed.
struct FakePrefs final : syncprefsapi::SyncPreferences {
    std::string rules = "*.tmp";
    syncprefsapi::ExportOption option = syncprefsapi::ExportOption::LINK;
    syncprefsapi::ConflictResolution conflicts;
    Task<std::string> get_ignore_rules() override { co_return rules; }
    Task<void> save_ignore_rules(std::string r) override {
        rules = std::move(r);
        co_return;
    }
    Task<syncprefsapi::ExportOption> get_export_option() override { co_return option; }
    Task<void> save_export_option(syncprefsapi::ExportOption o) override {
        option = o;
        co_return;
    }
    Task<syncprefsapi::ConflictResolution> get_conflict_resolution_option() override { co_return conflicts; }
    Task<void> save_conflict_resolution_option(syncprefsapi::ConflictResolution c) override {
        conflicts = std::move(c);
        co_return;
    }
    Task<std::optional<syncprefsapi::MigrationSource>> get_migration_source() override { co_return std::nullopt; }
    Task<void> save_migration_source(syncprefsapi::MigrationSource) override { co_return; }
    Task<syncprefsapi::ConflictResolutionOption> get_conflict_resolution_option_for_case(
        syncprefsapi::ConflictCase c) override {
        // A lookup with find adds no entry, so asking about a case without a stored choice gives
        // ALWAYS_ASK and leaves the saved map as it was.
        auto it = conflicts.find(c);
        co_return it == conflicts.end() ? syncprefsapi::ConflictResolutionOption::ALWAYS_ASK : it->second;
    }
    Task<std::set<std::string>> get_paused_storages() override { co_return std::set<std::string>{}; }
    Task<void> set_paused_storages(std::set<std::string>) override { co_return; }
    void close() override {}
};

// Settings held in a map. Its methods are ordinary functions, not coroutines, so a call has taken
// effect when it returns.
struct FakeSettings final : settingsapi::AppSettings {
    std::map<settingsapi::AppSetting, Json> values = {{settingsapi::AppSetting::ZOOM, 1}};
    std::vector<std::pair<settingsapi::AppSetting, Json>> get_settings() override {
        return {values.begin(), values.end()};
    }
    void save_settings(std::vector<std::pair<settingsapi::AppSetting, Json>> changes) override {
        // Merges the changes: keys that are not among them keep their values.
        for (auto& [k, v] : changes) values[k] = v;
    }
    // The count comes first because operator[] would insert a null entry for a missing key, and
    // get_settings would then list it.
    Json get_setting(settingsapi::AppSetting s) override { return values.count(s) ? values[s] : Json(); }
    void save_setting(settingsapi::AppSetting s, Json v) override { values[s] = std::move(v); }
    void bind_setting(settingsapi::AppSetting, Callback) override {}
};

// A tree with just enough state to tell one instance from another. The get_tree provider makes a
// new one for each call, so `closed` shows which of them was given up.
struct FakeTree final : treeapi::Tree {
    // Filled in by the provider and used in the root's path: "Drive" gives "/home/u/Drive", so the
    // reply to get_tree tells whose tree was opened.
    std::string account;
    bool closed = false;
    bool auto_partial = false;
    // Choices not yet saved. Whether this map is empty decides what get_selsync_status returns.
    std::map<int64_t, treeapi::SyncOption> choices;

    Task<treeapi::TreeNodes> get_nodes() override {
        treeapi::TreeNodes nodes;
        nodes.root.id = -1;
        nodes.root.type = treeapi::NodeType::ROOT;
        nodes.root.auto_sync_partial = auto_partial;
        nodes.root.sync_path = "/home/u/" + account;
        co_return nodes;
    }
    Task<std::vector<treeapi::TreeUpdate>> get_updates() override { co_return std::vector<treeapi::TreeUpdate>{}; }
    // Whatever the parent, its children are 10 and 11. The result holds three items, of which the
    // client should see two.
    Task<std::vector<treeapi::ItemNode>> browse(int64_t parent, bool) override {
        std::vector<treeapi::ItemNode> out(3);
        out[0].id = parent;  // the parent itself comes back too and must be left out
        out[1].id = 10;
        out[1].parent_id = parent;
        out[1].title = "a";
        out[2].id = 11;
        out[2].parent_id = parent;
        out[2].title = "b";
        co_return out;
    }
    Task<void> unbrowse(int64_t) override { co_return; }
    Task<void> set_sync_option(int64_t id, treeapi::SyncOption o) override {
        choices[id] = o;
        co_return;
    }
    Task<bool> get_download_new_root_children() override { co_return true; }
    Task<void> set_download_new_root_children(bool) override { co_return; }
    Task<bool> get_auto_sync_partial() override { co_return auto_partial; }
    Task<void> set_auto_sync_partial(bool v) override {
        auto_partial = v;
        co_return;
    }
    Task<treeapi::SelSyncStatus> get_selsync_status() override {
        // One stored choice is enough for WILL_SYNC_ONLY, and reset_sync_options brings NO_CHANGES
        // back by emptying the map.
        co_return choices.empty() ? treeapi::SelSyncStatus::NO_CHANGES : treeapi::SelSyncStatus::WILL_SYNC_ONLY;
    }
    Task<std::map<treeapi::SaveFlag, bool>> get_save_flags() override {
        co_return std::map<treeapi::SaveFlag, bool>{};
    }
    Task<void> save_sync_options() override { co_return; }
    Task<void> reset_sync_options() override {
        choices.clear();
        co_return;
    }
    Task<void> do_action(int64_t, treeapi::NodeAction) override { co_return; }
    Task<void> set_base_path(std::string) override { co_return; }
    Task<void> sync_to_location(int64_t, std::string, bool, treeapi::SyncMode) override { co_return; }
    // Has three outcomes, so the test can tell them apart in the reply: a typed overlap error, an
    // unrelated failure for "/boom", and a plain return for a free path.
    Task<void> check_overlapping_path(std::string path) override {
        // The slash at the end of the prefix matters: "/home/u/Drive/x" overlaps, while
        // "/home/user/x" would not.
        if (path.starts_with("/home/u/")) {
            treeapi::OverlappingPathError e;
            e.message = "Inside a synced folder";
            e.path = path;
            api::raise(std::move(e));
        }
        if (path == "/boom") throw std::runtime_error("disk on fire");
        co_return;
    }
    Task<void> close() override {
        closed = true;
        co_return;
    }
};

// Joins a real server to a core loop. The test thread sends requests through the socket, and the
// fakes run on the loop; fields marked "loop thread" must therefore be read through loop->call.
class IpcApiFixture : public ::testing::Test {
protected:
    // Providers are set on global objects such as shellapi::get_shell. Clearing them before and
    // after each case keeps a fake from reaching the next one.
    void SetUp() override { api::reset_slots_for_testing(); }
    void TearDown() override {
        loop.reset();  // first: the shell-updates thread ends with the loop
        server.reset();
        api::reset_slots_for_testing();
    }

    // The loop must exist before the commands that use it, and the commands are installed before
    // the socket opens, so no request can arrive ahead of its handler. Providers may follow later,
    // as the tests do.
    void start(ApiCommandOptions options = {}) {
        loop = std::make_unique<async::testing::TestLoop>();
        server = std::make_unique<IpcServer>(
            IpcServerHooks{nullptr,
                           [this](const std::vector<std::string>& paths) {
                               // The hook is called outside the test thread, so the list is
                               // changed under the mutex before the waiting test is woken.
                               std::lock_guard lock(mutex);
                               refreshed.insert(refreshed.end(), paths.begin(), paths.end());
                               refreshed_cv.notify_all();
                           }},
            (dir.path() / "o.sock").string());
        install_api_commands(*server, std::move(options));
        server->start();
    }

    // An empty result means that no reply came; a reply that holds JSON null is json(nullptr)
    // instead. The tests depend on this difference.
    std::optional<json> ask(json request) { return ipc_orvane(request, 10s, server->path()); }

    testing::TempDir dir;
    std::unique_ptr<IpcServer> server;
    std::unique_ptr<async::testing::TestLoop> loop;
    // The hook of the server uses this and the two members below. They are declared after the
    // server and would be destroyed before it, so TearDown has to end the loop and the server
    // explicitly.
    std::mutex mutex;
    std::condition_variable refreshed_cv;
    std::vector<std::string> refreshed;
};

// One long conversation with a single server, in which later steps build on earlier ones: the last
// check expects the export option that was saved in the middle. Reordering the requests changes
// the expected values.
TEST_F(IpcApiFixture, CommandsReachTheCoreThroughTheApiFunctions) {
    auto shell = std::make_shared<FakeShell>();
    auto notices = std::make_shared<FakeNotices>();
    auto prefs = std::make_shared<FakePrefs>();
    auto settings = std::make_shared<FakeSettings>();
    start();
    // The lambda holds its own shared pointer to the fake, so the commands and the test look at
    // the same object, and it lives as long as the provider.
    shellapi::get_shell.provide([shell] { return std::shared_ptr<shellapi::Shell>(shell); });
    noticeapi::get_notice_feed.provide([notices] { return std::shared_ptr<noticeapi::NoticeFeed>(notices); });
    settingsapi::get_app_settings.provide([settings] { return std::shared_ptr<settingsapi::AppSettings>(settings); });
    syncprefsapi::get_sync_preferences.provide([prefs](std::string id) {
        // Only "a1" is known. The request for "zz" near the end uses this to make the provider
        // itself fail.
        if (id != "a1") throw std::runtime_error("no such account");
        return std::shared_ptr<syncprefsapi::SyncPreferences>(prefs);
    });
    api::appapi::set_paused.provide([shell](bool p) -> Task<void> {
        shell->paused = p;
        // The outer lambda is no coroutine: it sets the flag during the call and returns a task
        // with nothing left to do. The inner one captures nothing, because captures live in the
        // lambda object, and this temporary is gone before the task runs.
        return []() -> Task<void> { co_return; }();
    });
    accountsapi::get_all.provide([] {
        accountsapi::Account a;
        a.id = "a1";
        a.cloud = accountsapi::Cloud::OD;
        a.email = "ann@example.com";
        return std::vector<accountsapi::Account>{a};
    });

    auto accounts = ask({{"command", "get-accounts"}});
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1u);
    // The enumerator OD travels as lower-case text. The provider doesn't set "initialized" at all,
    // yet the reply has to carry it as true.
    EXPECT_EQ((*accounts)[0]["cloud"], "od");
    EXPECT_EQ((*accounts)[0]["initialized"], true);

    // Shell.
    EXPECT_EQ(ask({{"command", "get_app_status"}}), json("SYNCED"));
    EXPECT_EQ(ask({{"command", "pause"}}), json(true));  // submitted, runs before the next command
    EXPECT_EQ(ask({{"command", "get_app_status"}}), json("PAUSED"));
    EXPECT_EQ(ask({{"command", "get_file_status"}, {"full_path", "/d/a"}}), json("SYNCING"));
    // The reply is the menu's title followed by pairs of label and action; a separator has null in
    // place of an action.
    EXPECT_EQ(ask({{"command", "context_menu_items"}, {"full_path", "/x"}}),
              json::parse(R"(["Orvane", [["Sync", "add_to_orvane"], ["separator", null]]])"));
    EXPECT_EQ(ask({{"command", "context_menu_items"}, {"full_path", "/nowhere"}}), json(nullptr));
    // The key is "method" here, not "command", which marks a shell action. "x/../y" has to be
    // reduced to "y" before the shell sees it.
    EXPECT_EQ(ask({{"method", "open_cloud"}, {"full_path", (dir.path() / "x/../y").string()}}), json(nullptr));
    // The list belongs to the loop thread; copying it there avoids a data race with a running
    // action.
    EXPECT_EQ(loop->call([shell] { return shell->actions; }),
              std::vector<std::string>{"open_cloud " + (dir.path() / "y").string()});

    // Notices: one call per type, keyed by the type's text.
    auto n = ask({{"command", "get_notices"}});
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)["ERROR"][0]["message"], "ERROR notice");
    EXPECT_EQ((*n)["ACTION"][0]["type"], "ACTION");
    // Only ERROR and ACTION are in this reply. Conflicts have a command of their own, tested next.
    EXPECT_EQ(n->size(), 2u);
    auto c = ask({{"command", "get_conflicts"}});
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)[0]["type"], "CONFLICT");
    // Id and option must both arrive, since the fake records them together as "3:Retry".
    EXPECT_EQ(ask({{"command", "choose_notice_option"}, {"notice_id", 3}, {"option_id", "Retry"}}), json(true));
    EXPECT_EQ(ask({{"command", "retry_all"}}), json(true));
    EXPECT_EQ(loop->call([notices] { return notices->calls; }), (std::vector<std::string>{"3:Retry", "retry_all"}));

    // Preferences.
    EXPECT_EQ(ask({{"command", "get_ignore_rules"}, {"account_id", "a1"}}), json("*.tmp"));
    EXPECT_EQ(ask({{"command", "clear_ignore_rules"}, {"account_id", "a1"}}), json(true));
    // Cleared rules are an empty string, which is still a reply and not the silence of a failed
    // request.
    EXPECT_EQ(ask({{"command", "get_ignore_rules"}, {"account_id", "a1"}}), json(""));
    EXPECT_EQ(ask({{"command", "set_export_option"}, {"account_id", "a1"}, {"export_option", "MS_OFFICE"}}),
              json(true));
    EXPECT_EQ(ask({{"command", "get_export_option"}, {"account_id", "a1"}}), json("MS_OFFICE"));
    // Both sides of the map are sent as enumerator names. The fake starts with no choices, so the
    // reply must equal exactly what was sent.
    json resolution = {{"LOCAL_EDIT_CLOUD_EDIT", "KEEP_CLOUD"}};
    EXPECT_EQ(ask({{"command", "set_conflict_resolution"}, {"account_id", "a1"}, {"conflict_resolution", resolution}}),
              json(true));
    EXPECT_EQ(ask({{"command", "get_conflict_resolution"}, {"account_id", "a1"}}), resolution);

    // Settings; set_proxy with only a mode stores empty fields.
    EXPECT_EQ(ask({{"command", "get_app_setting"}, {"key", "zoom"}}), json(1));
    EXPECT_EQ(ask({{"command", "set_proxy"}, {"mode", "NONE"}}), json(true));
    auto all = ask({{"command", "get_app_settings"}});
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)["proxy_config"], json::parse(R"({"mode": "NONE", "type": null, "host": null, "port": null,
                                                      "username": null, "password": null})"));
    EXPECT_EQ(ask({{"command", "save_app_setting"}, {"key", "zoom"}, {"value", 1.5}}), json(true));
    // The fraction has to survive: a value forced to the type of the old one, the integer 1, would
    // lose the half.
    EXPECT_EQ(ask({{"command", "get_app_setting"}, {"key", "zoom"}}), json(1.5));

    // Bad input from the peer: no reply, nothing reaches the core.
    EXPECT_EQ(ask({{"command", "get_app_setting"}, {"key", "no_such_key"}}), std::nullopt);
    EXPECT_EQ(ask({{"command", "set_export_option"}, {"account_id", "a1"}, {"export_option", "PDF"}}),
              std::nullopt);
    // A port has 16 bits, so 65535 is the highest and 70000 is refused instead of being cut to
    // fit.
    EXPECT_EQ(ask({{"command", "set_proxy"}, {"mode", "MANUAL"}, {"port", 70000}}), std::nullopt);
    EXPECT_EQ(ask({{"command", "get_ignore_rules"}}), std::nullopt);
    EXPECT_EQ(ask({{"command", "get_ignore_rules"}, {"account_id", "zz"}}), std::nullopt);  // provider failed
    // Still the value saved earlier, so the refused "PDF" changed nothing, and the server goes on
    // answering after a row of bad requests.
    EXPECT_EQ(ask({{"command", "get_export_option"}, {"account_id", "a1"}}), json("MS_OFFICE"));
}

// The auth code picks the outcome in the provider. Unlike the commands above, add_account turns a
// failure of its provider into a message for the user, so three of the four codes get a text that
// describes an error.
TEST_F(IpcApiFixture, AddAccountRepliesWithAMessage) {
    start();
    accountsapi::headless_setup.provide([](accountsapi::Cloud cloud, ConcealedStr code,
                                           std::optional<std::string> path,
                                           std::optional<syncprefsapi::ExportOption>) {
        accountsapi::Account a;
        a.cloud = cloud;
        a.email = "ann@example.com";
        // The code arrives wrapped in a ConcealedStr, and value() gives the plain text needed for
        // comparing.
        if (code.value() == "dup") {
            accountsapi::ExistingAccountError e;
            e.message = accountsapi::EXISTING_ACCOUNT_MESSAGE;
            e.account = a;
            api::raise(std::move(e));
        }
        if (code.value() == "overlap") {
            treeapi::OverlappingPathError e;
            e.message = "overlaps";
            // The reply quotes this path. The text "overlaps" doesn't appear in it, so the command
            // builds its own sentence from the error's type and path.
            e.path = path.value_or("?");
            api::raise(std::move(e));
        }
        // An error without a special type: its text is put after a general apology.
        if (code.value() == "bad") throw std::runtime_error("invalid_grant");
        return a;
    });
    auto add = [&](const char* code) {
        return ask({{"command", "add_account"}, {"cloud", "gd"}, {"auth_code", code}, {"path", "/home/u/G"}});
    };
    EXPECT_EQ(add("ok"), json("Account ann@example.com successfully added!"));
    EXPECT_EQ(add("dup"), json("Account ann@example.com is already being synced."));
    EXPECT_EQ(add("overlap"),
              json("Chosen location /home/u/G is already being synced. Please choose another location."));
    EXPECT_EQ(add("bad"), json("Sorry, an error occurred: invalid_grant"));
    // "s3" is not a known cloud, so the request counts as malformed and gets no reply, although
    // the code "ok" would succeed.
    EXPECT_EQ(ask({{"command", "add_account"}, {"cloud", "s3"}, {"auth_code", "ok"}}), std::nullopt);
}

// get_tree opens a tree that the server remembers, and the later commands work on it without
// naming an account. Before the first get_tree they have nothing to work on, so the order of the
// requests matters.
TEST_F(IpcApiFixture, TheOpenTreeServesTheTreeCommands) {
    start();
    auto opened = std::make_shared<std::vector<std::shared_ptr<FakeTree>>>();  // loop thread
    treeapi::get_tree.provide([opened](std::string account, treeapi::TreeId) {
        auto t = std::make_shared<FakeTree>();
        t->account = account;
        // This second reference keeps a tree alive after the server lets go of it, so that
        // `closed` can still be read at the end.
        opened->push_back(t);
        return std::shared_ptr<treeapi::Tree>(t);
    });
    EXPECT_EQ(ask({{"command", "get_selsync_status"}}), std::nullopt);  // no tree yet

    EXPECT_EQ(ask({{"command", "get_tree"}, {"account_id", "Drive"}, {"tree_id", "MAIN"}}),
              json::parse(R"([false, true, "/home/u/Drive"])"));
    auto nodes = ask({{"command", "get_nodes"}, {"parent_id", 5}});
    ASSERT_TRUE(nodes);
    // The fake returned the parent 5 and its two children; only 10 and 11 may be left.
    ASSERT_EQ(nodes->size(), 2u);
    EXPECT_EQ((*nodes)[0]["id"], 10);
    EXPECT_EQ((*nodes)[1]["parent_id"], 5);
    // The reply is the new status, not just true: with the choice for node 10 stored, the fake
    // reports WILL_SYNC_ONLY.
    EXPECT_EQ(ask({{"command", "set_sync_option"}, {"node_id", 10}, {"sync_option", "SYNC"}}), json("WILL_SYNC_ONLY"));
    EXPECT_EQ(ask({{"command", "reset_sync_options"}}), json(true));
    // The reset above emptied the choices, and the partial flag doesn't count as one, hence
    // NO_CHANGES.
    EXPECT_EQ(ask({{"command", "set_auto_sync_partial"}, {"value", true}}), json("NO_CHANGES"));
    // An overlap is an ordinary answer, false, and a free path is true. Only the unrelated error
    // of "/boom" leaves the client without a reply.
    EXPECT_EQ(ask({{"command", "check_overlapping_path"}, {"path", "/home/u/Drive/x"}}), json(false));
    EXPECT_EQ(ask({{"command", "check_overlapping_path"}, {"path", "/srv/x"}}), json(true));
    EXPECT_EQ(ask({{"command", "check_overlapping_path"}, {"path", "/boom"}}), std::nullopt);
    EXPECT_EQ(ask({{"command", "sync_to_location"}, {"node_id", 10}, {"location", "/srv/x"}}), json(true));

    // A second get_tree closes the first.
    EXPECT_EQ(ask({{"command", "get_tree"}, {"account_id", "Other"}, {"tree_id", "SHARED"}}),
              json::parse(R"([false, true, "/home/u/Other"])"));
    // The trees are changed on the loop thread, so their flags are copied out there and compared
    // here.
    auto closed = loop->call([opened] {
        std::vector<bool> out;
        for (const auto& t : *opened) out.push_back(t->closed);
        return out;
    });
    EXPECT_EQ(closed, (std::vector<bool>{true, false}));
    EXPECT_EQ(ask({{"command", "get_tree"}, {"account_id", "x"}, {"tree_id", "ELSEWHERE"}}), std::nullopt);
}

TEST_F(IpcApiFixture, ACommandWithoutAProviderEndsAtTheDeadline) {
    ApiCommandOptions options;
    options.timeout = api::Seconds(0.05);
    start(std::move(options));
    EXPECT_EQ(ask({{"command", "get_progress_items"}}), std::nullopt);
    EXPECT_EQ(ask({{"command", "is_alive"}}), json(true));  // the server goes on
    EXPECT_FALSE(api::progressapi::get_progress_feed.provided());
}

// Follows updates from the queue of the shell to the refresh hook of the server. The first update
// only adds a base path and must contribute nothing, so the list holds exactly the two changed
// paths.
TEST_F(IpcApiFixture, ShellUpdatesRefreshThePaths) {
    auto shell = std::make_shared<FakeShell>();
    start();
    shellapi::get_shell.provide([shell] { return std::shared_ptr<shellapi::Shell>(shell); });
    // The queue belongs to the loop, so both updates are put there from its thread, in the order
    // in which they should be handled.
    loop->call([shell] {
        shellapi::ShellUpdate only_bases;
        only_bases.add_base = {"/d"};
        shell->updates.put_nowait(only_bases);
        shellapi::ShellUpdate changed;
        changed.change_status = {"/d/a", "/d/b"};
        shell->updates.put_nowait(changed);
    });
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so a refresh that came earlier isn't missed. The
    // wait gives up the mutex while it sleeps, which lets the hook add its paths.
    ASSERT_TRUE(refreshed_cv.wait_for(lock, 10s, [&] { return refreshed.size() >= 2; }));
    EXPECT_EQ(refreshed, (std::vector<std::string>{"/d/a", "/d/b"}));
}

}  // namespace
}  // namespace orvane::headless::ipc
