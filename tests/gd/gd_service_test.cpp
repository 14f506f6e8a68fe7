// The Google Drive cloud service in a work group of its own, over loopback HTTP against the Google
// Drive fake, on the virtual clock: real sync and live databases, the real Drive client, the
// generic service's poller and listings. The cloud is changed "as another user" through the fake's
// control operations, as a second device would change it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "async/coreloop.h"
#include "async/sync_primitives.h"
#include "async/testing.h"
#include "common/log_lines.h"
#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_provider.h"
#include "fs/mime_types.h"
#include "gd/gd_cloud_service.h"
#include "gd/gd_link.h"
#include "net/http_client.h"
#include "sync/cloud/login_work.h"
#include "sync/cloud/oauth2_key.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::gd {
namespace {

namespace fc = orvane::fakecloud;
namespace stdfs = std::filesystem;
using api::syncprefsapi::ExportOption;
using async::Task;
using sync::CloudType;
using sync::SpecialNodeID;
using sync::cloudwork::CloudService;
using sync::cloudwork::UpdatePtr;
using sync::cloudwork::Updates;

// Node ids of three special roots as plain integers, the form that refresh(), get_cl_node() and
// is_shareable() are given below.
constexpr std::int64_t SVC_MAIN = sync::node_id(SpecialNodeID::MAIN);
constexpr std::int64_t SVC_SHARED = sync::node_id(SpecialNodeID::SHARED);
constexpr std::int64_t SVC_TEAM = sync::node_id(SpecialNodeID::TEAM);

// A group type of its own to carry the template registration made in SetUp(): make<CloudService>()
// on this group yields a GDCloudService, which is why launch() can cast the result statically.
class SvcGroup : public sync::WorkGroup {
    ORVANE_WORK_GROUP_CLASS(sync::WorkGroup)
};

// Stands in for the application around the service. It hands out the HTTP client and keeps saved
// accounts in memory, so a test can look at what the service stored in the account without a file
// being written.
class SvcSystem : public sync::SyncerSystem {
    ORVANE_WORK_GROUP_CLASS(sync::SyncerSystem)

  public:
    explicit SvcSystem(std::shared_ptr<net::CurlHTTPClient> http)
        : SyncerSystem(true),
          http_(std::move(http)),
          endpoints_(sync::Endpoints::for_host("example.com")) {}
    std::string get_app_name() const override { return "orvane"; }
    const sync::Endpoints& get_endpoints() const override { return endpoints_; }
    std::shared_ptr<net::CurlHTTPClient> get_http_client() const override { return http_; }
    std::string get_app_data_path() const override { return "/nonexistent"; }
    // The database addresses can stay empty because SetUp() puts opened databases straight into
    // the group's variables.
    std::string get_db_uri(const cloud::Account&) const override { return {}; }
    std::string get_live_db_uri(const cloud::Account&) const override { return {}; }
    // Keeps a copy per call in call order, so saved.back() is the newest state of the account. The
    // quota check reads it there.
    void save_account(const cloud::Account& account) override { saved.push_back(account); }
    void remove_account(const std::string&) override {}
    std::vector<cloud::Account> saved;

  private:
    std::shared_ptr<net::CurlHTTPClient> http_;
    sync::Endpoints endpoints_;
};

// Prompts that nobody answers: nothing here sets the event, so a service that asks for a new login
// or for more space stays in that wait until its task is cancelled.
struct SvcPrompts final : sync::cloudwork::CloudPrompts {
    Task<void> reauthenticate(cloud::Account, std::string) override { co_await never.wait(); }
    Task<void> wait_insufficient_space_retry(cloud::Account) override { co_await never.wait(); }
    async::Event never;
};

// Between steps polling is paused, so that each step's poll is the only one: the poller waits
// for polling to be allowed once its back-off wait is over.
Task<void> svc_pause(std::shared_ptr<GDCloudService> svc) {
    // Pausing comes first, then a sleep one unit longer than the longest back-off. A poller that
    // was still waiting thereby finishes its wait, reaches the pause and stays there, so the next
    // resume leads straight to one poll.
    svc->pause_polling();
    co_await async::sleep(CloudService::MAX_POLL_WAIT_TIME + 1);
}

// One poll of every followed feed (with all its pages), then paused again.
Task<void> svc_settle(std::shared_ptr<GDCloudService> svc) {
    // Expects polling to be paused, as launch() and each earlier settle leave it. The tiny sleep
    // lets the poller wake and start its requests; without it wait_to_idle() could find the
    // service idle before the poll has begun. The closing pause restores the state that the next
    // step counts on.
    svc->resume_polling();
    co_await async::sleep(0.01);
    co_await svc->wait_to_idle();
    co_await svc_pause(svc);
}

// The clock jumps only when nothing is in flight, so once it moved the queued listings are done.
Task<void> svc_quiet() {
    co_await async::sleep(1);
}

Task<void> svc_setup(std::shared_ptr<GDCloudService> svc) {
    co_await svc->wait_to_setup();
}

// Takes what is already queued and returns. pending() is checked before next(), so an empty queue
// gives an empty list and not an endless wait. The subscription is passed by value, yet callers
// rely on the copies sharing one queue: a second call must return just what was published after
// the first.
Task<std::vector<std::shared_ptr<const sync::HubRecord>>> svc_drain(sync::Subscription sub) {
    std::vector<std::shared_ptr<const sync::HubRecord>> out;
    while (sub.pending() > 0) out.push_back(co_await sub.next());
    co_return out;
}

Task<std::string> svc_read_all(std::shared_ptr<ChunkStream> stream) {
    std::string out;
    for (;;) {
        // An empty optional ends the stream; a chunk that is merely an empty string would not.
        auto chunk = co_await stream->next();
        if (!chunk) break;
        // Checks inside coroutines use EXPECT and not ASSERT, because ASSERT expands to a plain
        // return, which a coroutine cannot contain.
        EXPECT_LE(chunk->size(), TRANSFER_CHUNK_SIZE);
        out += *chunk;
    }
    co_return out;
}

// Arguments are taken by value so that they live in the coroutine's frame for as long as it is
// suspended. A reference to a caller's temporary could dangle by then.
Task<std::string> svc_export(std::shared_ptr<GDCloudService> svc, std::string id,
                             std::string mime) {
    auto stream = co_await svc->export_file(id, mime);
    std::string body = co_await svc_read_all(stream);
    co_return body;
}

// A coroutine only in form: the sink has to return a Task, and the co_return makes this function
// one. It never suspends.
Task<void> svc_append(std::shared_ptr<std::string> out, std::string chunk) {
    *out += chunk;
    co_return;
}

Task<std::string> svc_download(std::shared_ptr<GDCloudService> svc, std::string id) {
    auto out = std::make_shared<std::string>();
    // The sink is an ordinary lambda that passes its captured pointer on as an argument. Were the
    // lambda itself the coroutine, its captures would live in the lambda object and not in the
    // coroutine frame, and could be gone when it resumes.
    sync::cloudwork::ChunkSink sink = [out](std::string chunk) {
        return svc_append(out, std::move(chunk));
    };
    co_await svc->download(id, sink);
    co_return *out;
}

// Gives each test a fresh fake cloud with one account, new databases and an unstarted service.
// Tests may prepare the cloud first, then call launch(), then alternate op() with settle() or
// refresh() and compare what was published. The service and the databases are reached through
// loop_.call() for plain functions and loop_.run() for coroutines, so that their code runs on the
// loop.
class GDServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud_.start();
        account_json_ = cloud_.create_account("gd", "ann@example.com", "Ann Example");
        std::string refresh;
        {
            // The fake's state is shared with its running server, so the lock is held for the
            // exchange. The inner block ends it before cloud_ is used again below.
            std::lock_guard lock(cloud_.state().mutex);
            // Trades the login code for tokens directly in the fake's state, which skips the
            // browser part of a login. The refresh token is all that is kept from the answer.
            auto tokens = cloud_.state().oauth.exchange_code(
                account_json_["login_code"].get<std::string>(), fc::gd::CLIENT_ID,
                fc::gd::CLIENT_SECRET, std::nullopt, std::nullopt, cloud_.state().now());
            ASSERT_TRUE(tokens.ok) << tokens.error;
            refresh = tokens.refresh_token;
        }
        // The registry is built from the fake's own endpoint list, and so points the service at
        // the loopback server.
        auto settings =
            cloud::EndpointSettings::from_json_text(cloud_.endpoints().dump(), "fakecloud");
        registry_ = std::make_shared<cloud::OAuth2Registry>(settings);
        account_.cloud = "gd";
        account_.id = account_json_["id"];
        account_.email = "ann@example.com";
        // The account starts out with the client id, the secret and the refresh token; the last
        // two fields of the key stay empty.
        cloud::OAuth2ApiKey key{fc::gd::CLIENT_ID, conceal(fc::gd::CLIENT_SECRET), conceal(refresh),
                                std::nullopt, std::nullopt};
        key.to_extras(account_.extras);

        // Process id and test name together keep tests that run at the same time in separate
        // directories. The remove_all below clears what an earlier run may have left under the
        // same name.
        dir_ = stdfs::temp_directory_path() /
               fmt::format("orvane-gdsvc-{}-{}", ::getpid(),
                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        // The database files have to be installed before SyncDB and LiveDB open them further down.
        sync::SyncDBInstaller((dir_ / "gd.db").string()).install();
        sync::LiveDBInstaller((dir_ / "live-gd.db").string()).install();
        // Logging to stderr is off for the length of a test, and TearDown() turns it on again.
        // Tests that care about a log line collect it with LogLines.
        log::set_stderr(false);
        // Must come before launch(), whose make<CloudService>() looks up the concrete class
        // registered here.
        SvcGroup::templates().register_concrete<GDCloudService, CloudService>();
        loop_.call([this] {
            loop_.clock()->set_external_grace(std::chrono::seconds(30));
            auto http = std::make_shared<net::CurlHTTPClient>();
            system_ = std::make_shared<SvcSystem>(http);
            auto services = std::make_shared<cloud::LoginServices>();
            services->registry = registry_;
            // The registry travels in a variable of the system, while account, databases and
            // prompts are variables of the group. The service is not made here, so a test can
            // still change the cloud before launch().
            system_->set_var(cloud::LOGIN_SERVICES, services);
            group_ = std::make_shared<SvcGroup>();
            db_ = std::make_shared<sync::SyncDB>((dir_ / "gd.db").string());
            live_ = std::make_shared<sync::LiveDB>((dir_ / "live-gd.db").string());
            group_->set_var(sync::SYSTEM, std::static_pointer_cast<sync::SyncerSystem>(system_));
            group_->set_var(sync::ACCOUNT, std::make_shared<cloud::Account>(account_));
            group_->set_var(sync::SYNC_DB, db_);
            group_->set_var(sync::LIVE_DB, live_);
            group_->set_var(sync::cloudwork::CLOUD_PROMPTS,
                            std::static_pointer_cast<sync::cloudwork::CloudPrompts>(
                                std::make_shared<SvcPrompts>()));
        });
    }

    // Takes things down from the inside out: first the service's task, then the group's cancelled
    // tasks, then the objects, then the loop, and the directory last, once the databases in it
    // have been let go.
    void TearDown() override {
        // A test that never got as far as launch() has no service to cancel.
        if (svc_) {
            // Cancelling alone does not mean that the task has ended. The task is handed out so
            // that it can be waited for before the group and databases it uses are released.
            auto task = loop_.call([&] {
                svc_->task().cancel();
                return svc_->task();
            });
            loop_.run(async::wait_done(task));
        }
        // The lambda captures nothing and gets the group as an argument, because a coroutine's
        // parameters are kept in its frame while captures are not. The same form is used for the
        // other coroutine lambdas in the tests.
        loop_.run([](std::shared_ptr<SvcGroup> group) -> Task<void> {
            co_await group->wait_cancelled_tasks(4.0);
        }(group_));
        loop_.call([&] {
            svc_.reset();
            updates_.reset();
            changes_.reset();
            // The group holds its own references to the system and the databases through the
            // variables set in SetUp(). They are cleared here, as resetting the members alone
            // would leave those references standing.
            group_->clear_vars({});
            group_.reset();
            system_.reset();
            db_.reset();
            live_.reset();
        });
        loop_.stop();
        log::set_stderr(true);
        stdfs::remove_all(dir_);
    }

    // Starts the service and waits for its special nodes.
    void launch(std::optional<ExportOption> option = std::nullopt) {
        loop_.call([&] {
            // The option is stored before the service is made, so that it holds from the service's
            // first step.
            if (option) db_->set_export_option(to_text(*option));
            svc_ = std::static_pointer_cast<GDCloudService>(group_->make<CloudService>({}));
            // Both subscriptions are made in the same loop call that makes the service, so what it
            // publishes during set-up is already queued for the test.
            updates_ = svc_->subscribe_to_updates();
            changes_ = group_->hub().subscribe<sync::cloudwork::Changes>();
        });
        loop_.run(svc_setup(svc_));
        // Leaves polling paused, which settle() takes for granted.
        loop_.run(svc_pause(svc_));
    }

    // Changes the cloud behind the service's back and returns the operation's answer, from which
    // tests take the new item's "id". The service learns of the change through a poll or a
    // listing.
    fc::Json op(const fc::Json& operation) {
        return cloud_.apply(account_json_["id"].get<std::string>(), operation);
    }
    std::string root_id() { return cloud_.dump(account_json_["id"].get<std::string>())["root_id"]; }
    void follow(const std::string& top) {
        // Adds the feed of a top folder or shared drive and runs one poll. The feed begins at a
        // start token asked for then, so items made earlier do not come through it and need
        // refresh() to appear in the tree.
        loop_.call([&] { svc_->polling_add(top); });
        settle();
    }
    void settle() { loop_.run(svc_settle(svc_)); }
    void refresh(std::int64_t node_id) {
        // This call merely starts the listing; svc_quiet() afterwards waits until it is done, so
        // its updates can be read as soon as refresh() returns.
        loop_.call([&] { svc_->refresh_children(node_id, true); });
        loop_.run(svc_quiet());
    }
    // Returns 0 for an item that is not in the tree; tests compare with 0 to tell. An item can
    // have several nodes, one per parent, and then the first is returned.
    std::int64_t node_of(const std::string& cl_id) {
        return loop_.call([&] {
            auto nodes = db_->get_cl_node_choices(cl_id);
            return nodes.empty() ? std::int64_t{0} : nodes.front().node_id;
        });
    }

    // Each published list of updates, as "Add name in parent", "Update ...", "Remove ... (cause)".
    std::vector<std::vector<std::string>> update_lists() {
        // Empties the updates queue, so each list is returned once. The outer vector keeps the
        // published batches apart, which lets a test tell one batch of two updates from two
        // batches of one.
        auto records = loop_.run(svc_drain(*updates_));
        return loop_.call([&] {
            std::vector<std::vector<std::string>> out;
            for (const auto& rec : records) {
                std::vector<std::string> lines;
                for (const UpdatePtr& u : static_cast<const Updates&>(*rec).updates) {
                    const auto& c = u->cl_node_choice;
                    // Updates that name no node produce no line.
                    if (!c) continue;
                    std::string parent = "-";
                    // The parent's name is read from the database now and not taken from the
                    // update, so it shows the parent as it is after all drained updates. A node
                    // without a parent, or whose parent is gone, is shown with "-".
                    if (c->parent_id)
                        if (auto p = db_->get_cl_node(*c->parent_id)) parent = p->cl_name;
                    if (dynamic_cast<const sync::cloudwork::NodeAdd*>(u.get()))
                        lines.push_back("Add " + c->cl_name + " in " + parent);
                    else if (dynamic_cast<const sync::cloudwork::NodeUpdate*>(u.get()))
                        lines.push_back("Update " + c->cl_name + " in " + parent);
                    else if (auto* r = dynamic_cast<const sync::cloudwork::NodeRemove*>(u.get()))
                        lines.push_back("Remove " + c->cl_name + " in " + parent + " (" + r->cause +
                                        ")");
                }
                // A batch without a single line is left out, so the size of the result counts
                // batches that say something about nodes.
                if (!lines.empty()) out.push_back(std::move(lines));
            }
            return out;
        });
    }
    // Every update line published since the last call, in order.
    std::vector<std::string> update_lines() {
        // Joins the batches where their borders do not matter. Tests also call it just to throw
        // away what set-up and listings have published.
        std::vector<std::string> out;
        for (auto& list : update_lists()) out.insert(out.end(), list.begin(), list.end());
        return out;
    }
    // Flattens the changes to cloud resources, as opposed to the changes to tree nodes that
    // update_lines() shows. The two come from separate subscriptions, so reading one leaves the
    // other queue as it was.
    std::vector<std::shared_ptr<const sync::cloudwork::Change>> published_changes() {
        auto records = loop_.run(svc_drain(*changes_));
        std::vector<std::shared_ptr<const sync::cloudwork::Change>> out;
        for (const auto& rec : records)
            for (const auto& c : static_cast<const sync::cloudwork::Changes&>(*rec).changes)
                out.push_back(c);
        return out;
    }
    std::vector<fc::JournalEntry> requests(const std::string& path, std::uint64_t since = 0) {
        std::vector<fc::JournalEntry> out;
        for (auto& e : cloud_.journal(since))
            if (e.path == path) out.push_back(std::move(e));
        return out;
    }
    // Returns the number of the newest journal entry, to be given to requests() as its starting
    // point. An empty journal gives 0, the same as the default of requests().
    std::uint64_t mark() {
        auto all = cloud_.journal();
        return all.empty() ? 0 : all.back().seq;
    }

    // Members are destroyed in reverse order of declaration, so the fake cloud outlives the loop,
    // and the loop outlives the service, the databases and the subscriptions declared after it.
    fc::FakeCloud cloud_;
    fc::Json account_json_;
    cloud::Account account_;
    std::shared_ptr<cloud::OAuth2Registry> registry_;
    async::testing::TestLoop loop_;
    stdfs::path dir_;
    std::shared_ptr<SvcSystem> system_;
    std::shared_ptr<SvcGroup> group_;
    std::shared_ptr<sync::SyncDB> db_;
    std::shared_ptr<sync::LiveDB> live_;
    std::shared_ptr<GDCloudService> svc_;
    // Optional because there is nothing to subscribe to before launch(). TearDown() resets both on
    // the loop.
    std::optional<sync::Subscription> updates_;
    std::optional<sync::Subscription> changes_;
};

// Finds one argument of a recorded query and tells a missing one (nullopt) from one without a
// value (""). Looking for "b" in "a=1&b": the first part is "a=1" and does not match, start moves
// to 4, the part "b" has no "=", and "" is returned. If a name occurs twice the first one wins.
std::optional<std::string> query_arg(const fc::JournalEntry& e, const std::string& name) {
    const std::string& q = e.query;
    std::size_t start = 0;
    // start may equal the length, for an empty query or after a closing "&". substr() allows that
    // and yields an empty part.
    while (start <= q.size()) {
        auto amp = q.find('&', start);
        std::string part =
            q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        auto eq = part.find('=');
        // Without a "=" eq is npos, and substr(0, npos) is the whole part, so a bare name is
        // compared correctly too.
        if (fc::url_decode(part.substr(0, eq), false) == name)
            return eq == std::string::npos ? "" : fc::url_decode(part.substr(eq + 1), false);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

// ---- conversions ----

TEST(GDResources, ParentsFollowTheFirstRuleThatApplies) {
    struct Case {
        const char* label;
        fc::Json extra;
        std::vector<std::string> parents;
    };
    // The rows fix the order of the rules. Real parents win even when sharedWithMeTime is set.
    // Without parents, sharedWithMeTime gives SHARED, and so does being shared but not owned. A
    // driveId equal to the item's own id "f1" marks the root of a shared drive and gives TEAM,
    // while another driveId such as "d9" gives no parent at all.
    const std::vector<Case> cases = {
        {"own parents",
         {{"parents", {"p1", "p2"}}, {"sharedWithMeTime", "2024-01-01T00:00:00Z"}},
         {"p1", "p2"}},
        {"shared with me", {{"sharedWithMeTime", "2024-01-01T00:00:00Z"}}, {"SHARED"}},
        {"shared, not mine", {{"shared", true}, {"ownedByMe", false}}, {"SHARED"}},
        {"shared, mine", {{"shared", true}, {"ownedByMe", true}}, {}},
        {"shared drive root", {{"driveId", "f1"}}, {"TEAM"}},
        {"in a shared drive", {{"driveId", "d9"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fc::Json raw = {{"id", "f1"},
                        {"name", "n"},
                        {"mimeType", std::string(FOLDER_MIMETYPE)},
                        {"modifiedTime", "2024-02-03T04:05:06.500Z"}};
        // The row's fields are laid over a common base, so the id is "f1" in every row; the shared
        // drive root row depends on that.
        for (const auto& [k, v] : c.extra.items()) raw[k] = v;
        auto res = to_full_resource(FileRes(raw));
        EXPECT_EQ(res.cl_parent_ids, c.parents);
        EXPECT_EQ(res.cl_type, CloudType::FOLDER);
        // 2024-02-03 begins at 1706918400, and 04:05:06.5 adds 14706.5 seconds, which makes
        // 1706933106.5. The half second must survive the conversion.
        EXPECT_DOUBLE_EQ(res.cl_mtime, 1706933106.5);
        EXPECT_FALSE(res.cl_size);
        // The raw resource is kept whole, including fields that have no member of their own.
        EXPECT_EQ(res.props, raw);
    }
}

TEST(GDResources, FilesCarryTheirTypeSizeAndChecksum) {
    // The size arrives as the text "12" and becomes a number, and the checksum gets its kind put
    // in front: "abc" turns into "md5:abc".
    auto blob = to_full_resource(FileRes(fc::Json{{"id", "b"},
                                                  {"name", "a.txt"},
                                                  {"mimeType", "text/plain"},
                                                  {"size", "12"},
                                                  {"md5Checksum", "abc"}}));
    EXPECT_EQ(blob.cl_type, CloudType::BLOB);
    EXPECT_EQ(blob.cl_size, 12);
    EXPECT_EQ(blob.cl_mime_type, "text/plain");
    EXPECT_EQ(blob.cl_checksum, "md5:abc");
    auto doc = to_full_resource(FileRes(fc::Json{
        {"id", "d"}, {"name", "Plan"}, {"mimeType", "application/vnd.google-apps.document"}}));
    EXPECT_EQ(doc.cl_mime_type, "application/vnd.google-apps.document");
    // Google's own documents come without size and checksum. Both stay empty, so that a missing
    // size is not mistaken for a size of 0.
    EXPECT_FALSE(doc.cl_size);
    EXPECT_FALSE(doc.cl_checksum);
}

TEST(GDLinks, LinkFilesAreNamedTypedAndWrittenAsTheFormatSays) {
    // Has to run before the get_mime_type() check below, which looks up an extension registered
    // here.
    register_link_mime_types();
    EXPECT_EQ(link_mime_type("application/vnd.google-apps.spreadsheet"),
              "application/vnd.orvane.link.drive.sheet");
    EXPECT_EQ(link_extension("application/vnd.google-apps.site"), "gdlink");
    EXPECT_EQ(fs::mime::get_mime_type("Plan.gddoc"), "application/vnd.orvane.link.drive.doc");
    EXPECT_TRUE(is_gdlink("a/Plan.gdslides"));
    // The ending is compared with regard to case, and a name that consists of the extension
    // without a dot is no link file either.
    EXPECT_FALSE(is_gdlink("Plan.GDDOC"));
    EXPECT_FALSE(is_gdlink("gddoc"));
    // Compared as text and not as parsed JSON: the order of the keys, the space after each colon
    // and comma, and the escaped quotes are all part of the format.
    EXPECT_EQ(
        link_content("https://x/y?a=\"1\"", "id1", "ann@example.com"),
        R"({"url": "https://x/y?a=\"1\"", "file_id": "id1", "account_email": "ann@example.com"})");
}

// ---- set-up and listings ----

TEST_F(GDServiceTest, SetsUpOnTheUsersDriveAndListsSharedItemsAndSharedDrives) {
    // Done before launch(), so these items can reach the tree through listings alone and not
    // through the feed.
    op({{"op", "mkdir"}, {"path", "/Docs"}});
    op({{"op", "write"}, {"path", "/Docs/a.txt"}, {"content", "alpha"}});
    op({{"op", "shared_with_me"}, {"name", "Theirs.txt"}, {"content", "t"}});
    std::string drive = op({{"op", "create_drive"}, {"name", "Team A"}})["id"];
    op({{"op", "write"}, {"drive", "Team A"}, {"path", "/in-drive.txt"}, {"content", "d"}});
    launch();
    loop_.call([&] {
        auto main = db_->get_cl_node(SVC_MAIN);
        // Inside a lambda ASSERT leaves just the lambda, and the test itself goes on. It is here
        // to keep the next lines from using an empty node.
        ASSERT_TRUE(main);
        EXPECT_EQ(main->cl_name, "My Drive");
        EXPECT_EQ(main->cl_id, root_id());
        EXPECT_EQ(db_->get_cl_node(SVC_SHARED)->cl_name, "Shared with me");
        EXPECT_EQ(db_->get_cl_node(SVC_TEAM)->cl_name, "Shared drives");
    });
    // Each special root has its own listing, so three refreshes are needed to see the folder, the
    // shared file and the shared drive.
    refresh(SVC_MAIN);
    refresh(SVC_SHARED);
    refresh(SVC_TEAM);
    auto lines = update_lines();
    std::set<std::string> got(lines.begin(), lines.end());
    for (const char* want : {"Add Docs in My Drive", "Add Theirs.txt in Shared with me",
                             "Add Team A in Shared drives"})
        EXPECT_TRUE(got.contains(want))
            << want << " in " << fmt::format("{}", fmt::join(lines, "; "));
    // Nothing of a shared drive shows up among the user's own items.
    EXPECT_FALSE(got.contains("Add in-drive.txt in My Drive"));
    // A shared drive's root lists like any folder.
    const auto drive_node = node_of(drive);
    // 0 would mean that the drive never got into the tree, and there would be nothing to list.
    ASSERT_NE(drive_node, 0);
    refresh(drive_node);
    lines = update_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Add in-drive.txt in Team A"), lines.end());
    // The quota went to the account.
    loop_.call([&] {
        ASSERT_FALSE(system_->saved.empty());
        auto quota =
            nlohmann::json::parse(system_->saved.back().extras.text("quota_info").value_or("{}"));
        EXPECT_EQ(quota["limit_bytes"], 15LL * 1024 * 1024 * 1024);
        // "alpha" in /Docs/a.txt makes the 5 bytes. The one byte each in Theirs.txt and
        // in-drive.txt is not counted.
        EXPECT_EQ(quota["used_bytes"], 5);  // shared items count for their owners
    });
}

// ---- the change feed ----

TEST_F(GDServiceTest, AMoveBetweenFoldersArrivesAsOneBatch) {
    launch();
    follow(root_id());
    // Three changes in one poll. The folders are expected before the file, as f.txt needs the node
    // of A as its parent.
    op({{"op", "mkdir"}, {"path", "/A"}});
    op({{"op", "mkdir"}, {"path", "/B"}});
    op({{"op", "write"}, {"path", "/A/f.txt"}, {"content", "x"}});
    settle();
    auto lines = update_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"Add A in My Drive", "Add B in My Drive",
                                               "Add f.txt in A"}));
    op({{"op", "move"}, {"path", "/A/f.txt"}, {"to", "/B"}});
    settle();
    auto lists = update_lists();
    // One batch means that a subscriber gets the removal and the addition together and does not
    // take the move for a deletion.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0],
              (std::vector<std::string>{
                  "Remove f.txt in A (Parent of item is no longer in the cloud resource's list of "
                  "parent IDs)",
                  "Add f.txt in B"}));
}

TEST_F(GDServiceTest, TrashedAndPermanentlyRemovedItemsBecomeDeletes) {
    launch();
    follow(root_id());
    std::string kept = op({{"op", "write"}, {"path", "/trashed.txt"}, {"content", "x"}})["id"];
    std::string gone = op({{"op", "write"}, {"path", "/gone.txt"}, {"content", "y"}})["id"];
    settle();
    // Both queues are emptied, so that what follows comes from the two removals alone.
    update_lines();
    published_changes();
    // Two ways for an item to vanish. For a trashed one the feed still sends the resource, with
    // "trashed" set; for a deleted one it sends no more than the id. Both must end as a delete.
    op({{"op", "trash"}, {"id", kept}});
    op({{"op", "delete"}, {"id", gone}});
    settle();
    EXPECT_EQ(update_lines(), (std::vector<std::string>{
                                  "Remove trashed.txt in My Drive (Item resource was deleted)",
                                  "Remove gone.txt in My Drive (Item resource was deleted)"}));
    auto changes = published_changes();
    ASSERT_EQ(changes.size(), 2u);
    auto* trashed = dynamic_cast<const sync::cloudwork::ResourceDelete*>(changes[0].get());
    auto* removed = dynamic_cast<const sync::cloudwork::ResourceDelete*>(changes[1].get());
    ASSERT_TRUE(trashed && removed);
    EXPECT_EQ(trashed->cl_id, kept);
    ASSERT_TRUE(trashed->props);
    EXPECT_EQ((*trashed->props)["trashed"], true);
    // What was known before the change travels with it.
    ASSERT_TRUE(trashed->old_full_cl_res);
    EXPECT_EQ(trashed->old_full_cl_res->cl_name, "trashed.txt");
    EXPECT_EQ(removed->cl_id, gone);
    // Nothing but the id came with this change, so there are no properties to pass on.
    EXPECT_FALSE(removed->props);
    loop_.call([&] {
        EXPECT_FALSE(live_->has_resource(kept));
        EXPECT_FALSE(live_->has_resource(gone));
    });
}

TEST_F(GDServiceTest, ASharedDriveCreatedRenamedAndDeletedInTheUsersFeed) {
    launch();
    follow(root_id());
    // The drive is made after follow(root_id()), and its changes are expected in the user's own
    // feed without following the drive itself.
    std::string drive = op({{"op", "create_drive"}, {"name", "Projects"}})["id"];
    settle();
    EXPECT_EQ(update_lines(), (std::vector<std::string>{"Add Projects in Shared drives"}));
    op({{"op", "rename_drive"}, {"drive", "Projects"}, {"name", "Projects 2"}});
    settle();
    EXPECT_EQ(update_lines(), (std::vector<std::string>{"Update Projects 2 in Shared drives"}));
    // The live database must take the new name as well, not just the tree.
    loop_.call([&] { EXPECT_EQ(live_->get_resource(drive)->cl_name, "Projects 2"); });
    op({{"op", "delete_drive"}, {"drive", "Projects 2"}});
    settle();
    EXPECT_EQ(update_lines(),
              (std::vector<std::string>{
                  "Remove Projects 2 in Shared drives (Item resource was deleted)"}));
    loop_.call([&] { EXPECT_FALSE(live_->has_resource(drive)); });
}

TEST_F(GDServiceTest, ASharedDriveIsFollowedOnItsOwnFeed) {
    std::string drive = op({{"op", "create_drive"}, {"name", "Team"}})["id"];
    launch();
    // Lists the shared drives first, so that the drive has a node in the tree to which notes.txt
    // can be added.
    refresh(SVC_TEAM);
    update_lines();
    // Taken after the listing but before follow(), so that the request for the start token falls
    // into the counted range.
    const auto since = mark();
    follow(drive);
    op({{"op", "write"}, {"drive", "Team"}, {"path", "/notes.txt"}, {"content", "n"}});
    // A write to the user's own drive as a counter-check: that feed is not followed, so mine.txt
    // must not show up below.
    op({{"op", "write"}, {"path", "/mine.txt"}, {"content", "m"}});
    settle();
    EXPECT_EQ(update_lines(), (std::vector<std::string>{"Add notes.txt in Team"}));
    auto asked = requests("/drive/v3/changes", since);
    ASSERT_FALSE(asked.empty());
    for (const auto& e : asked) EXPECT_EQ(query_arg(e, "driveId"), drive);
    auto start = requests("/drive/v3/changes/startPageToken", since);
    // Exactly one request over two polls: the second poll goes on from the stored token and does
    // not ask for a new start.
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(query_arg(start[0], "driveId"), drive);
}

TEST_F(GDServiceTest, ATokenAdvancesOnlyAfterItsPageWasApplied) {
    launch();
    follow(root_id());
    update_lines();
    // Two pages of changes; the second fails once.
    std::vector<std::string> ids;
    // 1001 changes are one more than the first page brings, as the 1000 lines expected below show.
    // The second page is left with a single change, f1000.txt.
    for (int i = 0; i < 1001; ++i)
        ids.push_back(
            op({{"op", "write"}, {"path", fmt::format("/f{:04}.txt", i)}, {"content", "x"}})["id"]);
    const auto since = mark();
    // Counted from here, the second request to the feed is the one for page two. It fails once and
    // is answered normally afterwards.
    cloud_.add_fault({{"method", "GET"},
                      {"path", "/drive/v3/changes"},
                      {"nth", 2},
                      {"status", 400},
                      {"headers", {{"Content-Type", "application/json"}}},
                      {"body", fc::gd::error_body(400, "badRequest", "Bad Request")}});
    {
        testing::LogLines logs;
        settle();
        EXPECT_TRUE(logs.has_prefix("While polling for"));
    }
    auto lines = update_lines();
    // The first page counts in full although the poll as a whole failed.
    EXPECT_EQ(lines.size(), 1000u);
    settle();
    lines = update_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Add f1000.txt in My Drive");
    // The failed page was asked for again with the same token, the first page never again.
    auto asked = requests("/drive/v3/changes", since);
    // Three requests at least: page one, the failed page two, and page two again. Entries 1 and 2
    // must carry the same token, and none after entry 0 may carry the first one, or the 1000
    // changes would be applied twice.
    ASSERT_GE(asked.size(), 3u);
    EXPECT_NE(query_arg(asked[0], "pageToken"), query_arg(asked[1], "pageToken"));
    EXPECT_EQ(query_arg(asked[1], "pageToken"), query_arg(asked[2], "pageToken"));
    for (std::size_t i = 1; i < asked.size(); ++i)
        EXPECT_NE(query_arg(asked[i], "pageToken"), query_arg(asked[0], "pageToken"));
    // One node per item shows that neither the first nor the last file was added twice.
    for (const auto& id : {ids.front(), ids.back()})
        EXPECT_EQ(loop_.call([&] { return db_->get_cl_node_choices(id).size(); }), 1u);
}

TEST_F(GDServiceTest, ARemovalOfASharedDriveItemThatIsStillThereIsDropped) {
    std::string drive = op({{"op", "create_drive"}, {"name", "Team"}})["id"];
    std::string still =
        op({{"op", "write"}, {"drive", "Team"}, {"path", "/still.txt"}, {"content", "s"}})["id"];
    std::string gone =
        op({{"op", "write"}, {"drive", "Team"}, {"path", "/gone.txt"}, {"content", "g"}})["id"];
    launch();
    refresh(SVC_TEAM);
    // Lists the drive's contents, so that both files have nodes and a wrongly accepted removal
    // would be visible.
    refresh(node_of(drive));
    follow(drive);
    settle();  // the feed's start, and the drive listed again
    update_lines();
    op({{"op", "delete"}, {"id", gone}});
    // Drive reports both as removed; only one of them is.
    fc::Json page = {
        {"kind", "drive#changeList"},
        {"newStartPageToken", "1"},
        {"changes",
         {{{"kind", "drive#change"}, {"changeType", "file"}, {"removed", true}, {"fileId", still}},
          {{"kind", "drive#change"},
           {"changeType", "file"},
           {"removed", true},
           {"fileId", gone}}}}};
    // A fault with status 200 serves as a replacement answer: the next request to the feed gets
    // the page above in place of the real one. The two entries look alike, so the service cannot
    // tell from the page alone which item is really gone.
    cloud_.add_fault({{"method", "GET"},
                      {"path", "/drive/v3/changes"},
                      {"first", 1},
                      {"status", 200},
                      {"headers", {{"Content-Type", "application/json"}}},
                      {"body", page}});
    testing::LogLines logs;
    settle();
    EXPECT_EQ(update_lines(),
              (std::vector<std::string>{"Remove gone.txt in Team (Item resource was deleted)"}));
    // The node of the surviving file must still be there, and the log must name the drive it
    // belongs to.
    EXPECT_NE(node_of(still), 0);
    EXPECT_TRUE(logs.has_prefix("Shared Drive item wasn't actually trashed or removed: td_id = '" +
                                drive + "'"));
}

TEST_F(GDServiceTest, ChangesOfOtherKindsAreSkippedAndTheLastPageGivesTheNewStartToken) {
    launch();
    follow(root_id());
    update_lines();
    std::string id = op({{"op", "write"}, {"path", "/x.txt"}, {"content", "x"}})["id"];
    // The page mixes a change of type "teamDrive" with a file change. It has no token for a
    // further page, just newStartPageToken, and so it ends the poll.
    fc::Json page = {
        {"kind", "drive#changeList"},
        {"newStartPageToken", "4242"},
        {"changes",
         {{{"kind", "drive#change"},
           {"changeType", "teamDrive"},
           {"removed", true},
           {"teamDriveId", "t"}},
          {{"kind", "drive#change"}, {"changeType", "file"}, {"removed", true}, {"fileId", id}}}}};
    cloud_.add_fault({{"method", "GET"},
                      {"path", "/drive/v3/changes"},
                      {"first", 1},
                      {"status", 200},
                      {"headers", {{"Content-Type", "application/json"}}},
                      {"body", page}});
    settle();
    auto changes = published_changes();
    // The skipped kind must not be published in any form. The write of x.txt does not appear
    // either, since the made-up page took the place of the real one.
    ASSERT_EQ(changes.size(), 1u);
    // A cast to a reference throws when the change is of another kind, so this line checks the
    // type along with the id.
    EXPECT_EQ(dynamic_cast<const sync::cloudwork::ResourceDelete&>(*changes[0]).cl_id, id);
    // The token is stored under the id of the followed top, here the root of My Drive. The next
    // poll starts from it.
    EXPECT_EQ(loop_.call([&] { return live_->get_change_token(root_id()); }), "4242");
}

// ---- exports, downloads, uploads ----

TEST_F(GDServiceTest, GoogleDocumentsGetTheNameAndExportOfTheChosenOption) {
    // One row per pairing of option and Google type: the local name the item gets and the type it
    // is exported as. A form gets a link file even under MS_OFFICE, and a drawing becomes an SVG.
    struct Case {
        ExportOption option;
        const char* google_type;
        const char* local_name;
        const char* export_type;
    };
    const std::vector<Case> cases = {
        {ExportOption::MS_OFFICE, "application/vnd.google-apps.document", "Plan.docx",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {ExportOption::OPEN_DOCUMENT, "application/vnd.google-apps.document", "Plan.odt",
         "application/vnd.oasis.opendocument.text"},
        {ExportOption::LINK, "application/vnd.google-apps.document", "Plan.gddoc",
         "application/vnd.orvane.link.drive.doc"},
        {ExportOption::MS_OFFICE, "application/vnd.google-apps.spreadsheet", "Plan.xlsx",
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {ExportOption::OPEN_DOCUMENT, "application/vnd.google-apps.spreadsheet", "Plan.ods",
         "application/x-vnd.oasis.opendocument.spreadsheet"},
        {ExportOption::OPEN_DOCUMENT, "application/vnd.google-apps.presentation", "Plan.odp",
         "application/vnd.oasis.opendocument.presentation"},
        {ExportOption::MS_OFFICE, "application/vnd.google-apps.drawing", "Plan.svg",
         "image/svg+xml"},
        {ExportOption::MS_OFFICE, "application/vnd.google-apps.form", "Plan.gdform",
         "application/vnd.orvane.link.drive.form"},
    };
    std::map<std::string, std::string> ids;
    int n = 0;
    // One item per Google type, shared by the rows of that type. They are all called "Plan", so
    // each goes into a folder of its own.
    for (const auto& c : cases)
        if (!ids.contains(c.google_type))
            ids[c.google_type] = op({{"op", "native"},
                                     {"path", fmt::format("/d{}/Plan", n++)},
                                     {"mime_type", c.google_type},
                                     {"content", "body"}})["id"];
    launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local_name);
        const std::string id = ids[c.google_type];
        // Half the exports find the item stored with its export links, half do not.
        const bool listed = (&c - cases.data()) % 2 == 0;
        auto item = loop_.run([](std::shared_ptr<GDCloudService> svc, std::string id,
                                 bool listed) -> Task<sync::CloudItem> {
            auto res = co_await svc->get_file(id);
            if (listed) svc->process_resource(*res);
            co_return res->as_CloudItem();
        }(svc_, id, listed));
        // Rows share items, so an earlier row may have stored this one: row 0 stores the document
        // that row 1 expects to be unknown.
        if (!listed) loop_.call([&] { live_->delete_resource(id); });
        // The option changes while the service runs, and the next name asked for must already
        // follow it.
        loop_.call([&] { db_->set_export_option(to_text(c.option)); });
        EXPECT_EQ(loop_.call([&] { return svc_->get_local_name(item); }), c.local_name);
        EXPECT_EQ(export_mime_type(c.google_type, c.option), c.export_type);
        // The way back: the added extension is taken off again, so "Plan.docx" is "Plan" in the
        // cloud.
        EXPECT_EQ(loop_.call([&] { return svc_->get_cloud_name(c.local_name, item); }), "Plan");
        const auto since = mark();
        auto body = loop_.run(svc_export(svc_, id, c.export_type));
        if (is_link_mime_type(c.export_type)) {
            auto j = nlohmann::json::parse(body);
            EXPECT_EQ(j["file_id"], id);
            EXPECT_EQ(j["account_email"], "ann@example.com");
            // The two link rows cover both sources of the address. Row 2 is stored and uses the
            // address that came with the resource, row 7 is not and falls back to one built from
            // the id.
            const std::string url = listed ? cloud_.url() + "/file/d/" + id + "/view?usp=drivesdk"
                                           : "https://drive.google.com/open?id=" + id;
            EXPECT_EQ(j["url"], url);
            // A link file is written by the service itself, so the cloud must not be asked for an
            // export.
            EXPECT_TRUE(requests("/drive/v3/files/" + id + "/export", since).empty());
        } else {
            EXPECT_EQ(body.substr(0, body.find('\n')),
                      std::string("fakecloud export of Plan as ") + c.export_type);
            // A stored item brings its own export links, which lie at another path, so nothing is
            // counted here. Without them the export method is called once.
            EXPECT_EQ(requests("/drive/v3/files/" + id + "/export", since).size(),
                      listed ? 0u : 1u);
        }
    }
    loop_.call([&] {
        EXPECT_TRUE(svc_->is_excluded("Plan.gdsheet"));
        EXPECT_FALSE(svc_->is_excluded("Plan.xlsx"));
    });
}

TEST_F(GDServiceTest, AFileFlaggedAsAbusiveDownloadsWithAcknowledgementAndAWarning) {
    std::string big(1200000, 'z');
    std::string id = op({{"op", "write"}, {"path", "/flagged.bin"}, {"content", big}})["id"];
    op({{"op", "flag_abuse"}, {"id", id}});
    launch();
    const auto since = mark();
    testing::LogLines logs;
    EXPECT_EQ(loop_.run(svc_download(svc_, id)), big);
    auto asked = requests("/drive/v3/files/" + id, since);
    // The first request goes out without the acknowledgement and is refused; the second repeats it
    // with the argument set. Sending it at once would skip the warning checked below.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(query_arg(asked[0], "acknowledgeAbuse"));
    EXPECT_EQ(query_arg(asked[1], "acknowledgeAbuse"), "true");
    EXPECT_TRUE(logs.has_prefix("Downloading '" + id + "'"));
    // A resumed download starts where asked.
    auto tail =
        loop_.run([](std::shared_ptr<GDCloudService> svc, std::string id) -> Task<std::string> {
            auto stream = co_await svc->open_download(id, 1000000);
            // The length is what remains and not the file's full size: 1200000 - 1000000 = 200000.
            EXPECT_EQ(stream->length(), 200000);
            std::string body = co_await svc_read_all(stream);
            co_return body;
        }(svc_, id));
    EXPECT_EQ(tail, big.substr(1000000));
}

TEST_F(GDServiceTest, AResumedUploadAsksWhereItStandsAndAGoneSessionExpires) {
    std::string folder = op({{"op", "mkdir"}, {"path", "/Up"}})["id"];
    launch();
    const std::string data(300000, 'u');
    // Carries the findings out of the coroutine, so that they can be compared after the loop has
    // finished.
    struct Result {
        std::string name;
        std::optional<std::int64_t> size;
        bool expired = false;
        bool link_refused = false;
    };
    auto result = loop_.run([](std::shared_ptr<GDCloudService> svc, std::string folder,
                               std::string data) -> Task<Result> {
        Result r;
        fs::FileInfo info;
        info.type = fs::FileType::REG;
        info.mtime_ms = 1600000000000;
        info.size = static_cast<std::int64_t>(data.size());
        auto session = co_await svc->create_add_upload_session(folder, "up.txt", info);
        EXPECT_EQ(session.parent_id, folder);
        // The expiry is an absolute time, so the current time is subtracted first. The 5 seconds
        // allow for time passing between the two readings.
        EXPECT_NEAR(session.expiration_time - cloud::now_unix_time(), UPLOAD_SESSION_LIFETIME, 5);
        // Resumed though nothing arrived yet: the session says byte 0.
        auto reader = std::make_shared<cloud::BytesChunkedReader>(data);
        auto res = co_await svc->upload_reg(session, reader, false);
        r.name = res.cl_name;
        r.size = res.cl_size;
        // Asked again once complete: the item at once.
        auto again = co_await svc->upload_reg(session, reader, false);
        // The same id shows that asking a finished session again did not create a second file.
        EXPECT_EQ(again.cl_id, res.cl_id);
        auto stale = session;
        std::string uri = stale.upload_uri.value();
        // Makes the session unknown while the rest of the address stays valid. "upload_id=" has 10
        // characters, so the text goes in right behind it: "upload_id=abc" becomes
        // "upload_id=goneabc".
        uri.insert(uri.find("upload_id=") + 10, "gone");
        stale.upload_uri = conceal(uri);
        try {
            co_await svc->upload_reg(stale, reader, false);
        } catch (const cloud::UploadSessionExpired&) {
            r.expired = true;
        }
        try {
            // A link file holds no content of the document, so it is refused already when the
            // session is requested, before any data is sent.
            co_await svc->create_modify_upload_session(res.cl_id, info,
                                                       "application/vnd.orvane.link.drive.doc");
        } catch (const LinkFileNotUploadable&) {
            r.link_refused = true;
        }
        co_return r;
    }(svc_, folder, data));
    EXPECT_EQ(result.name, "up.txt");
    EXPECT_EQ(result.size, 300000);
    EXPECT_TRUE(result.expired);
    EXPECT_TRUE(result.link_refused);
}

// ---- moves and trash ----

TEST_F(GDServiceTest, TrashingWhatTheUserCannotTrashOnlyTakesItOutOfTheFolder) {
    // The folder and own.txt are written "by" the user; theirs.txt is not, and is the one that the
    // user cannot trash.
    std::string mine = op({{"op", "mkdir"}, {"path", "/Mine"}, {"by", "ann@example.com"}})["id"];
    std::string theirs =
        op({{"op", "write"}, {"path", "/Mine/theirs.txt"}, {"content", "t"}})["id"];
    std::string own = op({{"op", "write"},
                          {"path", "/Mine/own.txt"},
                          {"content", "o"},
                          {"by", "ann@example.com"}})["id"];
    launch();
    // Lists the root and then the folder, so that the service knows the items and their parent
    // before it is asked to trash them.
    refresh(SVC_MAIN);
    refresh(node_of(mine));
    loop_.run([](std::shared_ptr<GDCloudService> svc, std::string theirs, std::string own,
                 std::string mine) -> Task<void> {
        // The same call for both items. The parent is passed along because, where trashing is not
        // possible, the item is taken out of that folder instead.
        co_await svc->trash_file(theirs, mine);
        co_await svc->trash_file(own, mine);
    }(svc_, theirs, own, mine));
    // Looks at the cloud's own state, since the service's databases would not prove what was
    // really sent.
    auto files = cloud_.dump(account_json_["id"].get<std::string>())["files"];
    for (const auto& f : files) {
        if (f["id"] == theirs) {
            EXPECT_FALSE(f["trashed"].get<bool>());
            EXPECT_TRUE(f["parents"].empty());
        }
        if (f["id"] == own) {
            EXPECT_TRUE(f["trashed"].get<bool>());
        }
    }
}

TEST_F(GDServiceTest, MovesRenameAndKeepSharedItemsWhereOthersSeeThem) {
    std::string a = op({{"op", "mkdir"}, {"path", "/A"}})["id"];
    std::string b = op({{"op", "mkdir"}, {"path", "/B"}})["id"];
    std::string f = op({{"op", "write"}, {"path", "/A/f.txt"}, {"content", "x"}})["id"];
    launch();
    auto moved = loop_.run([](std::shared_ptr<GDCloudService> svc, std::string f, std::string a,
                              std::string b) -> Task<FullCloudResource> {
        // parent_move() works out what changes about the parents, or gives nothing if there is no
        // such move. move_file() then applies it together with the new name.
        auto move = svc->parent_move(a, b);
        EXPECT_TRUE(move);
        auto res = co_await svc->move_file(f, move, std::string("g.txt"));
        co_return res;
    }(svc_, f, a, b));
    EXPECT_EQ(moved.cl_name, "g.txt");
    // B must be the sole parent: A has to be removed and not merely joined by B.
    EXPECT_EQ(moved.cl_parent_ids, std::vector<std::string>{b});
    loop_.call([&] {
        // Out of "Shared with me": added to the user's folder, removed from nowhere.
        auto out_of_shared = svc_->parent_move("SHARED", b);
        ASSERT_TRUE(out_of_shared);
        // The list of shared drives is no folder, so nothing can be moved into it, whether from
        // "Shared with me" or from a real folder.
        EXPECT_FALSE(svc_->parent_move("SHARED", "TEAM"));
        EXPECT_FALSE(svc_->parent_move(a, "TEAM"));
    });
}

// ---- the Starred view ----

// "Add name", "Update name" (the item as it is now), "Remove name (cause)", "Refresh".
Task<std::vector<std::string>> svc_starred(sync::Subscription sub) {
    // Drains the queue without waiting, like svc_drain(). An addition or update carries the full
    // resource, whereas a removal is named after the node in the tree.
    std::vector<std::string> out;
    while (sub.pending() > 0) {
        auto rec = co_await sub.next();
        for (const auto& u : static_cast<const StarredUpdates&>(*rec).updates) {
            if (auto* add = dynamic_cast<const StarredNodeAdd*>(u.get()))
                out.push_back("Add " + add->cl_res.cl_name);
            else if (auto* upd = dynamic_cast<const StarredNodeUpdate*>(u.get()))
                out.push_back("Update " + upd->cl_res.cl_name);
            else if (auto* r = dynamic_cast<const StarredNodeRemove*>(u.get()))
                out.push_back("Remove " + r->cl_node_choice->cl_name + " (" + r->cause + ")");
            else if (dynamic_cast<const StarredItemsRefresh*>(u.get()))
                out.push_back("Refresh");
        }
    }
    co_return out;
}

TEST_F(GDServiceTest, TheStarredViewFollowsStarsInTheFeedAndInAFullListing) {
    op({{"op", "write"}, {"path", "/top.txt"}, {"content", "t"}});
    std::string deep = op({{"op", "write"}, {"path", "/X/Y/deep.txt"}, {"content", "d"}})["id"];
    launch();
    auto starred = loop_.call([&] { return svc_->subscribe_to_starred_items_updates(); });
    // The feed is followed before the first star is set, so the star arrives as a change.
    follow(root_id());
    // Puts top.txt and X into the tree. Y and deep.txt stay unknown, which the second half of the
    // test needs.
    refresh(SVC_MAIN);
    op({{"op", "star"}, {"path", "/top.txt"}});
    settle();
    EXPECT_EQ(loop_.run(svc_starred(starred)), (std::vector<std::string>{"Add top.txt"}));
    op({{"op", "rename"}, {"path", "/top.txt"}, {"name", "top2.txt"}});
    settle();
    EXPECT_EQ(loop_.run(svc_starred(starred)), (std::vector<std::string>{"Update top2.txt"}));
    // The path has to use the new name, as the fake finds the item by its present one.
    op({{"op", "unstar"}, {"path", "/top2.txt"}});
    settle();
    EXPECT_EQ(loop_.run(svc_starred(starred)),
              (std::vector<std::string>{"Remove top2.txt (Item is removed from Starred)"}));

    // A starred item in folders the tree has not seen: its folders are fetched on the way.
    op({{"op", "star"}, {"id", deep}});
    loop_.run([](std::shared_ptr<GDCloudService> svc) -> Task<void> {
        // No poll takes place between the star and this call, so the listing must be what finds
        // the item.
        co_await svc->list_starred_items();
    }(svc_));
    EXPECT_EQ(loop_.run(svc_starred(starred)),
              (std::vector<std::string>{"Add deep.txt", "Refresh"}));
    loop_.call([&] {
        auto pairs = svc_->get_starred_child_choices_and_resources();
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(pairs[0].second.cl_id, deep);
        // A complete path proves that X/Y was fetched and linked up to the root, and not just the
        // starred file stored on its own.
        auto path = db_->get_cloud_path(pairs[0].first.node_id);
        EXPECT_EQ(path, "My Drive/X/Y/deep.txt");
    });
    op({{"op", "delete"}, {"id", deep}});
    settle();
    EXPECT_EQ(loop_.run(svc_starred(starred)),
              (std::vector<std::string>{"Remove deep.txt (Item is removed)"}));
}

// ---- the backup folder in the application data space ----

Task<sync::CloudNode> svc_setup_backup(std::shared_ptr<GDCloudService> svc) {
    auto node = co_await svc->setup_backup_root();
    co_return node;
}

TEST_F(GDServiceTest, TheBackupFolderLivesInTheApplicationDataSpace) {
    launch();
    // The application data space needs a scope of its own in the login, so this is a condition for
    // the rest of the test.
    EXPECT_TRUE(loop_.call([&] { return svc_->has_backup_app_scope(); }));
    auto node = loop_.run(svc_setup_backup(svc_));
    EXPECT_EQ(node.node_id, sync::node_id(SpecialNodeID::BACKUP));
    EXPECT_EQ(node.cl_name, "Orvane Backup");
    EXPECT_EQ(node.cl_type, CloudType::SPECIAL);
    // Having no parent keeps the folder outside the tree below My Drive.
    EXPECT_FALSE(node.parent_id);
    loop_.call([&] { EXPECT_EQ(db_->get_backup_root_node_id(), node.node_id); });
    // Not among the user's own items.
    refresh(SVC_MAIN);
    for (const auto& line : update_lines())
        EXPECT_EQ(line.find("Orvane Backup"), std::string::npos);
    // Made again, the service finds the folder it recorded.
    auto again = loop_.run(svc_setup_backup(svc_));
    // The same id means that no second folder was created.
    EXPECT_EQ(again.cl_id, node.cl_id);
}

TEST_F(GDServiceTest, ABackupFolderMadeElsewhereIsAdoptedFromTheFeed) {
    launch();
    follow(root_id());
    // Another device of the account makes the folder (and with it the application data folder).
    std::string made = loop_.run([](std::shared_ptr<GDCloudService> svc) -> Task<std::string> {
        FileRes f =
            co_await svc->client()->insert_folder("appDataFolder", "Orvane Backup", 1600000000);
        co_return f.value(FileRes::id);
    }(svc_));
    const auto since = mark();
    settle();
    loop_.call([&] {
        // The folder must take the fixed id of the special node and not an ordinary one, since
        // other code finds the backup by that id.
        EXPECT_EQ(db_->get_backup_root_node_id(), sync::node_id(SpecialNodeID::BACKUP));
        auto backup = db_->get_cl_node(sync::node_id(SpecialNodeID::BACKUP));
        ASSERT_TRUE(backup);
        EXPECT_EQ(backup->cl_id, made);
    });
    auto asked = requests("/drive/v3/changes", since);
    ASSERT_FALSE(asked.empty());
    // Both spaces have to be named. Drive reports changes for the spaces asked for, so without
    // appDataFolder the new folder would go unnoticed.
    EXPECT_EQ(query_arg(asked[0], "spaces"), "appDataFolder, drive");
    // The adopted folder is no item of the user's drive.
    for (const auto& c : published_changes()) {
        // The folder may be adopted, but it must not be published as a changed item as well.
        if (auto* rc = dynamic_cast<const sync::cloudwork::ResourceChange*>(c.get())) {
            EXPECT_NE(rc->full_cl_res.cl_id, made);
        }
    }
}

// ---- addresses and hooks ----

TEST_F(GDServiceTest, WebAddressesGoThroughTheAccountChooser) {
    std::string f = op({{"op", "write"}, {"path", "/w.txt"}, {"content", "w"}})["id"];
    launch();
    // The account is named in the address, so that a browser with several logins opens the right
    // one. "@" is written as %40, and the target is quoted as a whole because it is itself an
    // argument.
    const std::string chooser =
        "https://accounts.google.com/AccountChooser?Email=ann%40example.com&continue=";
    struct Case {
        std::string id, target;
    };
    // The special ids lead to fixed pages; the file uses the address that the cloud gives for it.
    const std::vector<Case> cases = {
        {root_id(), "https://drive.google.com/drive/my-drive"},
        {"SHARED", "https://drive.google.com/drive/shared-with-me"},
        {"TEAM", "https://drive.google.com/drive/team-drives"},
        {"STARRED", "https://drive.google.com/drive/starred"},
        {f, cloud_.url() + "/file/d/" + f + "/view?usp=drivesdk"},
    };
    for (const auto& c : cases) {
        auto url =
            loop_.run([](std::shared_ptr<GDCloudService> svc, std::string id) -> Task<std::string> {
                auto u = co_await svc->get_url_for(id);
                co_return u;
            }(svc_, c.id));
        EXPECT_EQ(url, chooser + url_quote(c.target)) << c.id;
    }
    loop_.call([&] {
        // A node made by hand is enough, as is_shareable() is passed the node itself. 77, 76 and
        // 78 are arbitrary ids that stand for ordinary nodes.
        sync::CloudNode folder_in_drive;
        folder_in_drive.node_id = 77;
        folder_in_drive.parent_id = 76;
        folder_in_drive.cl_type = CloudType::FOLDER;
        // Below "Shared drives" the parent decides for folders: with parent 76 it is a folder
        // inside a drive and cannot be shared, with SVC_TEAM as parent it is the drive itself and
        // can.
        EXPECT_FALSE(svc_->is_shareable(SVC_TEAM, folder_in_drive));
        folder_in_drive.parent_id = SVC_TEAM;
        EXPECT_TRUE(svc_->is_shareable(SVC_TEAM, folder_in_drive));
        // The special root "Shared with me" is not an item that could be shared.
        folder_in_drive.node_id = SVC_SHARED;
        EXPECT_FALSE(svc_->is_shareable(SVC_SHARED, folder_in_drive));
        sync::CloudNode file;
        file.node_id = 78;
        file.parent_id = 76;
        // Same parent as the refused folder above, but a file inside a shared drive can be shared.
        EXPECT_TRUE(svc_->is_shareable(SVC_TEAM, file));
    });
}

}  // namespace
}  // namespace orvane::gd
