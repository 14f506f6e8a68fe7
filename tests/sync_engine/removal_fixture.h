#pragma once
// A booted syncer over real files and real databases in a temporary folder, with the real folder
// and file changer works and the generic removal and placement works. The cloud is in memory and
// records every change asked of it; the works other parts own (uploads, edits, folder scans) are
// recorded instead of run, and a download writes the scripted content. The process uses the
// Linux file-system access object with a private home, so trashed items land in a freedesktop
// trash the tests can read.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/fs_impl.h"
#include "headless/fs/linux_fs_impl.h"
#include "nodes_fixture.h"
#include "sync/engine/cloud_updates.h"
#include "sync/engine/local_events.h"
#include "sync/engine/placement_works.h"
#include "sync/engine/removal_works.h"

namespace orvane::sync::testing {

struct RemScript {
    std::vector<std::string> calls;               // changes asked of the cloud, in order
    std::vector<std::string> ops;                 // works and scans recorded instead of run
    std::map<std::string, std::string> contents;  // what a download of a cloud id writes
    bool deny_trash = false;
    std::map<std::string, std::vector<std::string>> children;  // cloud listing per folder id
};
inline RemScript& rem_script() {
    static RemScript s;
    return s;
}

class RemCloud : public NodesCloud {
  public:
    using NodesCloud::NodesCloud;
    // The listing is what the live database holds, so that a refresh of a folder takes nothing
    // for deleted in the cloud.
    async::Co<cloudwork::FullResources> list_actual_children(std::string parent_id) override {
        cloudwork::FullResources out;
        for (const auto& cl_id : rem_script().children[parent_id])
            if (auto full = live_db()->get_full_resource(cl_id)) out.push_back(*full);
        co_return out;
    }
    // What the live database holds: the cloud as the tests set it up.
    async::Co<std::optional<FullCloudResource>> get_file(std::string cl_id) override {
        co_return live_db()->get_full_resource(cl_id);
    }
    async::Co<void> trash_file(std::string cl_id, std::optional<std::string> parent) override {
        rem_script().calls.push_back("trash " + cl_id + " from " + parent.value_or("-"));
        if (rem_script().deny_trash) throw cloud::InsufficientPermissions("not yours");
        co_return;
    }
    async::Co<FullCloudResource> move_file(std::string cl_id, std::optional<cloud::ParentMove> move,
                                           std::optional<std::string> new_name) override {
        rem_script().calls.push_back("move " + cl_id + " to " +
                                     (move ? move->new_parent_id : std::string("-")) + " as " +
                                     new_name.value_or("-"));
        FullCloudResource r;
        if (auto stored = live_db()->get_full_resource(cl_id)) r = *stored;
        r.cl_id = cl_id;
        if (new_name) r.cl_name = *new_name;
        if (move) r.cl_parent_ids = {move->new_parent_id};
        r.cl_mtime += 10;
        co_return r;
    }
};

// The folder scans belong to local change detection and cloud change application: recorded.
class RemDir : public ChangeSyncedDir {
  public:
    using ChangeSyncedDir::ChangeSyncedDir;

  protected:
    Task<void> _local_refresh() override {
        rem_script().ops.push_back(std::to_string(synced_id()) + " local refresh");
        co_return;
    }
    Task<void> _cloud_refresh() override {
        rem_script().ops.push_back(std::to_string(synced_id()) + " cloud refresh");
        co_return;
    }
};

class RemModifyCloud : public ModifyCloudReg {
  public:
    using ModifyCloudReg::ModifyCloudReg;

  protected:
    Task<void> _do() override {
        rem_script().ops.push_back(std::to_string(synced_id()) + " upload edit");
        co_return;
    }
};

class RemModifyLocal : public ModifyLocalReg {
  public:
    using ModifyLocalReg::ModifyLocalReg;

  protected:
    Task<void> _do() override {
        rem_script().ops.push_back(std::to_string(synced_id()) + " download edit");
        co_return;
    }
};

class RemAddCloud : public AddCloudItem {
  public:
    using AddCloudItem::AddCloudItem;
    Task<void> select_item() override { co_return; }

  protected:
    Task<void> _do() override {
        rem_script().ops.push_back(std::to_string(f.parent_id) + " upload new " + f.name);
        co_return;
    }
};

// Writes the scripted content into the partial file.
class RemBlob : public DownloadBlob {
  public:
    using DownloadBlob::DownloadBlob;
    Task<void> select_item() override { co_return; }

  protected:
    Task<void> _do() override {
        rem_script().ops.push_back("download " + f.cl_item.cl_id);
        std::ofstream(f.sub_fs_path) << rem_script().contents[f.cl_item.cl_id];
        co_return;
    }
};

// These tests hand the operations to the works themselves: the watcher's reports of the files
// they change, and the cloud's updates, must not start works of their own.
template <class Handler>
class RemQuiet : public Handler {
  public:
    using Handler::Handler;

  protected:
    Task<void> _do() override { co_await never_.wait(); }

  private:
    async::Event never_;
};

class RemSyncer : public NodesSyncer {
    ORVANE_WORK_GROUP_CLASS(NodesSyncer)

  public:
    using NodesSyncer::NodesSyncer;
    static void register_works() {
        templates().register_concrete<RemCloud, cloudwork::CloudService>();
        templates().register_concrete<RemDir, ChangeSyncedDir>();
        templates().register_concrete<ChangeSyncedReg, ChangeSyncedReg>();
        templates().register_concrete<RemModifyCloud, ModifyCloudReg>();
        templates().register_concrete<RemModifyLocal, ModifyLocalReg>();
        templates().register_concrete<RemAddCloud, AddCloudItem>();
        templates().register_concrete<RemBlob, DownloadBlob>();
        templates().register_concrete<AddLocalItem, AddLocalItem>();
        templates().register_concrete<RemQuiet<HandleFSEvents>, HandleFSEvents>();
        templates().register_concrete<RemQuiet<HandleCloudUpdates>, HandleCloudUpdates>();
    }
};

class RemSystem : public NodesSystem {
    ORVANE_WORK_GROUP_CLASS(NodesSystem)

  public:
    explicit RemSystem(std::filesystem::path dir) : NodesSystem(std::move(dir)) {
        register_provider<RemSyncer>("rm");
    }
    std::string get_missing_file_behavior() const override { return missing_file_behavior; }
    std::string missing_file_behavior = "DELETE";
};

// The process's home, set before GIO first reads it, and the Linux access object.
inline const std::filesystem::path& rem_home() {
    static const std::filesystem::path home = [] {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "orvane-rem-home-XXXXXX").string();
        std::filesystem::path dir = mkdtemp(tmpl.data());
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        fs::set_impl(std::make_shared<headless::LinuxFSImpl>());
        return dir;
    }();
    return home;
}

inline void rem_write(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
}

inline std::string rem_read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// root/a/f.txt, root/b, root/g.txt as real files, their database rows matching the disk, and
// the cloud side in the live database.
class RemTest : public NodesTest {
  protected:
    void SetUp() override {
        trash = rem_home() / "data" / "Trash";
        std::filesystem::remove_all(trash);
        RemSyncer::register_works();
        rem_script() = RemScript{};
        NodesTest::SetUp();
        write(root + "/a/f.txt", "fff");
        write(root + "/g.txt", "ggggg");
        loop.call([&] {
            for (auto id : {a, f, b, g}) match_disk(id);
            auto live = syncer->get_var(LIVE_DB);
            for (auto id : {a, f, b, g}) save_resource(id);
            (void)live;
        });
    }
    std::shared_ptr<NodesSystem> make_system() override {
        return std::make_shared<RemSystem>(dir.path);
    }
    std::string provider() const override { return "rm"; }
    RemSystem& rem_system() { return static_cast<RemSystem&>(*system); }

    static void write(const std::string& path, const std::string& content) {
        rem_write(path, content);
    }
    // Stores what the disk holds now as the item's synced local state (loop thread).
    void match_disk(std::int64_t id) {
        auto database = syncer->get_var(SYNC_DB);
        const auto path = sup()->get_live_path(id);
        const auto info = fs::impl().get_file_info(*path);
        database->update_synced_item(
            id, {},
            {{"fs_mtime", info->mtime()}, {"fs_size", info->size}, {"fs_ino", info->node_id}},
            {{"cl_size", info->size}});
    }
    // The item's cloud side as the live database keeps it (loop thread).
    void save_resource(std::int64_t id) {
        auto database = syncer->get_var(SYNC_DB);
        const auto node = database->get_cl_node(id);
        FullCloudResource r;
        static_cast<CloudItem&>(r) = node->as_CloudItem();
        r.props = db::Json::object({{"id", node->cl_id}});
        if (node->parent_id)
            if (auto parent = database->get_cl_node(*node->parent_id))
                r.cl_parent_ids = {parent->cl_id};
        syncer->get_var(LIVE_DB)->save_resource(r);
        for (const auto& parent : r.cl_parent_ids) rem_script().children[parent].push_back(r.cl_id);
    }
    // A synced item added under the parent, its local copy written.
    std::int64_t add_item(std::int64_t parent, const std::string& name, bool dir,
                          SyncFlag flags = SyncFlag::SYNCED) {
        return loop.call([&] {
            const auto parent_path = sup()->get_live_path(parent);
            const std::string path = *parent_path + "/" + name;
            if (dir)
                std::filesystem::create_directory(path);
            else
                write(path, "content of " + name);
            static int counter = 100;
            const std::int64_t id =
                db()->add_synced_item(parent, nodes_fs_item(name, dir, ++counter),
                                      nodes_cl_item("c" + name, name, dir), std::nullopt, flags)
                    .node_id;
            match_disk(id);
            save_resource(id);
            return id;
        });
    }

    // Runs the steps on the loop at their times (seconds from now) in one go: the virtual clock
    // jumps whenever the loop idles, so a deadline between two calls from the test's thread
    // could pass before the second call. Steps run on the loop thread.
    using Step = std::pair<double, std::function<void()>>;
    void timeline(std::vector<Step> steps) {
        loop.run([](std::vector<Step> all) -> Task<void> {
            double now = 0;
            for (auto& [at, fn] : all) {
                if (at > now) co_await async::sleep(at - now);
                now = std::max(now, at);
                fn();
            }
        }(std::move(steps)));
    }
    void op_here(std::int64_t id, Operation o) {
        if (auto work = sup()->get_changer_work(id)) work->new_op(o);
    }
    bool fs_half_here(std::int64_t id) { return db()->has_fs_node(id); }

    std::optional<async::TaskRef> op(std::int64_t id, Operation o) {
        return loop.call([&]() -> std::optional<async::TaskRef> {
            auto work = sup()->get_changer_work(id);
            if (!work) return std::nullopt;
            return work->new_op(o);
        });
    }
    std::shared_ptr<ChangeSyncedItem> changer(std::int64_t id) {
        return loop.call([&] { return sup()->find_changer_work(id); });
    }
    // The open prompts of that class on the item's changer work.
    template <class P>
    std::vector<std::shared_ptr<P>> prompts(std::int64_t id) {
        return loop.call([&] {
            auto work = sup()->find_changer_work(id);
            if (!work) return std::vector<std::shared_ptr<P>>{};
            return work->template get_prompts<P>();
        });
    }
    template <class P>
    void answer(std::int64_t id, typename P::Option option) {
        auto open = prompts<P>(id);
        ASSERT_EQ(open.size(), 1u) << "no prompt to answer";
        loop.call([&] { open.front()->choose(P::option(option)); });
    }
    bool has_fs_half(std::int64_t id) {
        return loop.call([&] { return db()->has_fs_node(id); });
    }
    bool has_cl_half(std::int64_t id) {
        return loop.call([&] { return db()->has_cl_node(id); });
    }
    std::string ino(const std::string& path) { return fs::impl().get_file_info(path)->node_id; }
    bool in_trash(const std::string& name) {
        return std::filesystem::exists(trash / "files" / name);
    }

    std::filesystem::path trash;
};

}  // namespace orvane::sync::testing
