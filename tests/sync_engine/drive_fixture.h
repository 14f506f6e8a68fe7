#pragma once
// A syncer over real database files in a temporary folder whose cloud is Google Drive: the Drive
// cloud service talks HTTP over loopback to the in-process fake Drive, everything on the virtual
// clock. The main folder is synced at <tmp>/root. The cloud is changed "as another user" through
// the fake's control operations; the disk through plain file calls.
//
// The transfer works are registered with the checksum Drive reports (MD5), as the Drive syncer
// registers them. The platform's naming and trash rules are those of the Linux access object,
// with the trash as a folder of the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "async/sync_primitives.h"
#include "async/testing.h"
#include "common/log_lines.h"
#include "engine_fixture.h"
#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_provider.h"
#include "fs/fs_impl.h"
#include "gd/gd_cloud_service.h"
#include "net/http_client.h"
#include "sync/cloud/hashes/hashes.h"
#include "sync/cloud/login_work.h"
#include "sync/cloud/oauth2_key.h"
#include "sync/cloudwork/cloud_service.h"
#include "sync/engine/changer_works.h"
#include "sync/engine/cloud_updates.h"
#include "sync/engine/prompts.h"
#include "sync/engine/supervisor.h"
#include "sync/engine/syncer.h"
#include "sync/engine/syncer_system.h"
#include "sync/engine/transfer_works.h"
#include "sync/engine/vars.h"
#include "utils/log.h"

namespace orvane::sync::testing {

namespace dfc = orvane::fakecloud;

constexpr std::int64_t DRIVE_MAIN = node_id(SpecialNodeID::MAIN);

// The Linux rules for names still being given; the trash is a folder.
class DriveTestFS : public fs::DefaultFSImpl {
  public:
    explicit DriveTestFS(std::filesystem::path trash) : trash_(std::move(trash)) {
        std::filesystem::create_directories(trash_);
    }
    bool is_default_temporary_dir_name(std::string_view name) const override {
        return name.starts_with("Untitled Folder");
    }
    bool is_default_temporary_reg_name(std::string_view name) const override {
        return name.starts_with("Untitled Document");
    }
    void move_to_trash(const std::string& path) override {
        const auto target = trash_ / (std::to_string(++count_) + "-" +
                                      std::filesystem::path(path).filename().string());
        std::filesystem::rename(path, target);
    }
    const std::filesystem::path& trash() const { return trash_; }

  private:
    std::filesystem::path trash_;
    int count_ = 0;
};

inline const HashComp::HashAlgos& drive_hash_algos() {
    static const HashComp::HashAlgos algos{
        {"md5",
         [] { return std::make_unique<hashes::EvpHasher>(hashes::EvpHasher::Algorithm::MD5); }}};
    return algos;
}

// What the tests make the works do besides their real bodies; reset by each test.
struct DriveScript {
    // An upload through ModifyCloudReg dies (as the process would) once this many bytes went out.
    std::optional<std::int64_t> kill_upload_after;
};
inline DriveScript& drive_script() {
    static DriveScript s;
    return s;
}

// Hands out the wrapped reader's bytes until the limit, then fails the way a killed process
// leaves an upload: the connection is gone mid-body.
class DriveDyingReader : public cloud::ChunkedReader {
  public:
    DriveDyingReader(std::shared_ptr<cloud::ChunkedReader> inner, std::int64_t limit)
        : inner_(std::move(inner)), limit_(limit) {}
    std::uint64_t size() const override { return inner_->size(); }
    std::unique_ptr<cloud::ChunkCursor> read_chunks(std::uint64_t start,
                                                    std::optional<std::uint64_t> max) override {
        struct Cursor : cloud::ChunkCursor {
            std::unique_ptr<cloud::ChunkCursor> in;
            std::int64_t left;
            std::optional<std::string> next() override {
                if (left <= 0) throw AwareChunkedReader::Cancel("the process died");
                auto chunk = in->next();
                if (chunk) left -= static_cast<std::int64_t>(chunk->size());
                return chunk;
            }
        };
        auto cursor = std::make_unique<Cursor>();
        cursor->in = inner_->read_chunks(start, max);
        cursor->left = limit_;
        return cursor;
    }

  private:
    std::shared_ptr<cloud::ChunkedReader> inner_;
    std::int64_t limit_;
};

class DriveBlob : public DownloadBlob {
  public:
    using DownloadBlob::DownloadBlob;
    const HashAlgos& hash_algos() const override { return drive_hash_algos(); }
};

class DriveModifyCloud : public ModifyCloudReg {
  public:
    using ModifyCloudReg::ModifyCloudReg;
    const HashAlgos& hash_algos() const override { return drive_hash_algos(); }

  protected:
    async::Co<FullCloudResource> _modify_reg(std::string cl_id, fs::FileInfo info,
                                             std::shared_ptr<cloud::ChunkedReader> reader,
                                             std::string mime_type) override {
        if (auto limit = drive_script().kill_upload_after)
            reader = std::make_shared<DriveDyingReader>(reader, *limit);
        co_return co_await ModifyCloudReg::_modify_reg(cl_id, info, reader, mime_type);
    }
};

class DriveModifyLocal : public ModifyLocalReg {
  public:
    using ModifyLocalReg::ModifyLocalReg;
    const HashAlgos& hash_algos() const override { return drive_hash_algos(); }
};

// Prompts of the cloud service itself: never answered here.
struct DrivePrompts final : cloudwork::CloudPrompts {
    async::Task<void> reauthenticate(cloud::Account, std::string) override {
        co_await never.wait();
    }
    async::Task<void> wait_insufficient_space_retry(cloud::Account) override {
        co_await never.wait();
    }
    async::Event never;
};

// The transfer tests hand operations to the works themselves: cloud changes they make must not
// also start transfers behind their back.
class DriveQuietUpdates : public HandleCloudUpdates {
  public:
    using HandleCloudUpdates::HandleCloudUpdates;

  protected:
    Task<void> _do() override { co_await never_.wait(); }

  private:
    async::Event never_;
};

class DriveSyncer : public Syncer {
    ORVANE_WORK_GROUP_CLASS(Syncer)

  public:
    DriveSyncer(std::shared_ptr<SyncerSystem> system, cloud::Account account)
        : Syncer(std::move(system), std::move(account)) {
        set_var(cloudwork::CLOUD_PROMPTS, std::static_pointer_cast<cloudwork::CloudPrompts>(
                                              std::make_shared<DrivePrompts>()));
    }
    static void register_works() {
        templates().register_concrete<gd::GDCloudService, cloudwork::CloudService>();
        templates().register_concrete<DriveBlob, DownloadBlob>();
        templates().register_concrete<DriveModifyCloud, ModifyCloudReg>();
        templates().register_concrete<DriveModifyLocal, ModifyLocalReg>();
        templates().register_concrete<DriveQuietUpdates, HandleCloudUpdates>();
    }
};

class DriveSystem : public SyncerSystem {
    ORVANE_WORK_GROUP_CLASS(SyncerSystem)

  public:
    DriveSystem(std::filesystem::path dir, std::shared_ptr<net::CurlHTTPClient> http)
        : SyncerSystem(false),
          dir_(std::move(dir)),
          http_(std::move(http)),
          endpoints_(Endpoints::for_host("example.com")) {
        register_provider<DriveSyncer>("gd");
    }
    std::string get_app_name() const override { return "orvane"; }
    const Endpoints& get_endpoints() const override { return endpoints_; }
    std::shared_ptr<net::CurlHTTPClient> get_http_client() const override { return http_; }
    std::string get_app_data_path() const override { return dir_.string(); }
    std::string get_db_uri(const cloud::Account& a) const override {
        return (dir_ / "data" / (a.cloud + "-" + a.id + ".db")).string();
    }
    std::string get_live_db_uri(const cloud::Account& a) const override {
        return (dir_ / "live" / ("live-" + a.cloud + "-" + a.id + ".db")).string();
    }
    void save_account(const cloud::Account&) override {}
    void remove_account(const std::string&) override {}

  private:
    std::filesystem::path dir_;
    std::shared_ptr<net::CurlHTTPClient> http_;
    Endpoints endpoints_;
};

inline std::string drive_read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void drive_write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string drive_md5(std::string_view bytes) {
    hashes::EvpHasher h(hashes::EvpHasher::Algorithm::MD5);
    h.update(bytes);
    return h.hex_digest();
}

// `size` printable bytes that differ with `seed`.
inline std::string drive_bytes(std::size_t size, int seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(
            '!' + static_cast<int>((i * 131 + static_cast<std::size_t>(seed) * 7) % 90));
    return out;
}

class DriveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drive_script() = DriveScript{};
        register_works();
        root = dir.path / "root";
        std::filesystem::create_directories(root);
        auto test_fs = make_test_fs(dir.path / "trash");
        fs_impl = test_fs.get();
        previous_fs_ = fs::set_impl(test_fs);

        cloud.start();
        account_json = cloud.create_account("gd", "ann@example.com", "Ann Example");
        std::string refresh;
        {
            std::lock_guard lock(cloud.state().mutex);
            auto tokens = cloud.state().oauth.exchange_code(
                account_json["login_code"].get<std::string>(), dfc::gd::CLIENT_ID,
                dfc::gd::CLIENT_SECRET, std::nullopt, std::nullopt, cloud.state().now());
            ASSERT_TRUE(tokens.ok) << tokens.error;
            refresh = tokens.refresh_token;
        }
        auto settings =
            cloud::EndpointSettings::from_json_text(cloud.endpoints().dump(), "fakecloud");
        registry = std::make_shared<cloud::OAuth2Registry>(settings);
        account.cloud = "gd";
        account.id = account_json["id"];
        account.email = "ann@example.com";
        cloud::OAuth2ApiKey key{dfc::gd::CLIENT_ID, conceal(dfc::gd::CLIENT_SECRET),
                                conceal(refresh), std::nullopt, std::nullopt};
        key.to_extras(account.extras);

        loop.call([&] { loop.clock()->set_external_grace(std::chrono::seconds(30)); });
        start_syncer();
        ASSERT_EQ(syncer->state(), SyncerState::SYNCING);
        loop.call([&] { sup()->setup_tree(DRIVE_MAIN, root.string(), true); });
    }

    // A new system and syncer over the database files of the test's folder, booted, as a
    // daemon's start makes them; the previous ones must be halted first.
    void start_syncer() {
        loop.call([&] {
            auto http = std::make_shared<net::CurlHTTPClient>();
            system = std::make_shared<DriveSystem>(dir.path, http);
            auto services = std::make_shared<cloud::LoginServices>();
            services->registry = registry;
            system->set_var(cloud::LOGIN_SERVICES, services);
            syncer = std::static_pointer_cast<DriveSyncer>(system->build_syncer(account));
        });
        loop.run(syncer->boot());
        if (syncer->state() != SyncerState::SYNCING) return;
        loop.run([](std::shared_ptr<DriveSyncer> s) -> async::Task<void> {
            auto service = s->get_var(cloudwork::CLOUD);
            co_await service->wait_to_setup();
        }(syncer));
    }

    // Hooks for fixtures that run other works or another access object (before the first boot).
    virtual void register_works() { DriveSyncer::register_works(); }
    virtual std::shared_ptr<DriveTestFS> make_test_fs(std::filesystem::path trash) {
        return std::make_shared<DriveTestFS>(std::move(trash));
    }

    void TearDown() override {
        if (system) loop.run(system->halt());
        loop.call([&] {
            syncer.reset();
            system.reset();
        });
        fs::set_impl(previous_fs_);
        drive_script() = DriveScript{};
    }

    // ---- the engine, from the test's thread ----
    std::shared_ptr<Supervisor> sup() {
        if (async::is_inside()) return syncer->get_var(SUPERVISOR);
        return loop.call([&] { return syncer->get_var(SUPERVISOR); });
    }
    std::shared_ptr<SyncDB> db() {
        if (async::is_inside()) return syncer->get_var(SYNC_DB);
        return loop.call([&] { return syncer->get_var(SYNC_DB); });
    }
    // Hands the operation to the item's changer work and lets the engine run until idle.
    void op_and_settle(std::int64_t node_id, Operation op) {
        loop.call([&] {
            auto changer = sup()->get_changer_work(node_id);
            ASSERT_TRUE(changer) << "no changer work for " << node_id;
            changer->new_op(op);
        });
        settle();
    }
    // Hands the operation over without waiting.
    void op_only(std::int64_t node_id, Operation op) {
        loop.call([&] {
            auto changer = sup()->get_changer_work(node_id);
            ASSERT_TRUE(changer);
            changer->new_op(op);
        });
    }
    // Until no changer work is left (prompts keep theirs alive: do not call while one waits).
    void settle() {
        loop.run([](std::shared_ptr<Supervisor> s) -> async::Task<void> {
            co_await async::sleep(0.001);
            co_await s->wait_to_idle();
        }(sup()));
    }
    // Lets the loop run, the virtual clock included, for that many seconds.
    void pass(double seconds) {
        loop.run([](double s) -> async::Task<void> { co_await async::sleep(s); }(seconds));
    }
    // Passes virtual time in small steps until the condition (checked on the loop) holds.
    bool pass_until(const std::function<bool()>& done, double limit = 60.0) {
        for (double t = 0; t < limit; t += 0.1) {
            if (loop.call([&] { return done(); })) return true;
            pass(0.1);
        }
        return loop.call([&] { return done(); });
    }
    std::optional<SyncedItem> synced(const std::string& name) {
        return loop.call([&]() -> std::optional<SyncedItem> {
            auto id = db()->get_fs_node_child_id(DRIVE_MAIN, name);
            if (!id) return std::nullopt;
            return db()->get_synced_item(*id);
        });
    }
    template <class P>
    std::vector<std::shared_ptr<P>> prompts_of(std::int64_t node_id) {
        return loop.call([&] {
            auto changer = sup()->find_changer_work(node_id);
            return changer ? changer->get_prompts<P>() : std::vector<std::shared_ptr<P>>{};
        });
    }
    // Adds the local item through the main folder's changer work and settles.
    void add(const std::string& name) { op_and_settle(DRIVE_MAIN, LocalAdd{.name = name}); }

    // ---- the cloud, as another user ----
    dfc::Json op(const dfc::Json& operation) {
        return cloud.apply(account_json["id"].get<std::string>(), operation);
    }
    std::string cloud_write(const std::string& path, const std::string& content,
                            std::optional<std::string> modified_time = std::nullopt) {
        dfc::Json o{{"op", "write"}, {"path", path}, {"content", content}};
        if (modified_time) o["modified_time"] = *modified_time;
        return op(o)["id"];
    }
    // The fake's record of the item (size, md5, revisions...).
    dfc::Json cloud_file(const std::string& id) {
        const dfc::Json all = cloud.dump(account_json["id"].get<std::string>());
        for (const auto& f : all["files"])
            if (f["id"] == id) return f;
        return dfc::Json();
    }
    std::uint64_t mark() {
        auto all = cloud.journal();
        return all.empty() ? 0 : all.back().seq;
    }
    std::vector<dfc::JournalEntry> requests(const std::string& method, const std::string& path_part,
                                            std::uint64_t since = 0) {
        std::vector<dfc::JournalEntry> out;
        for (auto& e : cloud.journal(since))
            if (e.method == method && e.path.find(path_part) != std::string::npos)
                out.push_back(std::move(e));
        return out;
    }
    // Content requests (downloads with alt=media, upload sessions) since the mark.
    std::vector<dfc::JournalEntry> downloads(std::uint64_t since = 0) {
        std::vector<dfc::JournalEntry> out;
        for (auto& e : requests("GET", "/drive/v3/files/", since))
            if (e.query.find("alt=media") != std::string::npos) out.push_back(std::move(e));
        return out;
    }
    std::vector<dfc::JournalEntry> uploads(std::uint64_t since = 0) {
        std::vector<dfc::JournalEntry> out;
        for (auto& e : cloud.journal(since))
            if (e.path.rfind("/upload/", 0) == 0) out.push_back(std::move(e));
        return out;
    }

    // ---- the disk ----
    std::filesystem::path at(const std::string& name) const { return root / name; }

    async::testing::TestLoop loop;
    TempFolder dir;
    LogLines logs;
    dfc::FakeCloud cloud;
    dfc::Json account_json;
    cloud::Account account;
    std::filesystem::path root;
    DriveTestFS* fs_impl = nullptr;
    std::shared_ptr<DriveSystem> system;
    std::shared_ptr<DriveSyncer> syncer;
    std::shared_ptr<cloud::OAuth2Registry> registry;

  private:
    std::shared_ptr<fs::DefaultFSImpl> previous_fs_;
};

}  // namespace orvane::sync::testing
