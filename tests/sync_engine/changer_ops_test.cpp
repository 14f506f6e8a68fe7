// How a changer work turns operations into works and how operations meeting on one item are
// settled, with small works that run until the test lets them end.

#include <stdexcept>
#include <gtest/gtest.h>

#include "nodes_fixture.h"

namespace orvane::sync::testing {
namespace {

// A work started for an operation: records its start and waits until the test opens its gate.
struct OpsGate {
    // Kept in a base of its own so that open_gate can find it by a cast, whatever the work's
    // class.
    async::Event gate;
};

// One log for all the works, in the order they start. It is static and outlives a test, so SetUp
// clears it. The works append to it on the loop, which is why the fixture's readers go through
// loop.call.
std::vector<std::string>& ops_started() {
    static std::vector<std::string> started;
    return started;
}

// Derives a work that replaces only the body of Base: it logs the name and then waits. The logged
// name is that of Base, without the prefix, so OPS_GATED(ResyncReg) defines OpsResyncReg but
// records "ResyncReg", the spelling the tests compare with.
#define OPS_GATED(Base)                             \
    class Ops##Base : public Base, public OpsGate { \
      public:                                       \
        using Base::Base;                           \
                                                    \
      protected:                                    \
        Task<void> _do() override {                 \
            ops_started().push_back(#Base);         \
            co_await gate.wait();                   \
        }                                           \
    };

OPS_GATED(RemoveCloudItem)
OPS_GATED(IgnoreLocalItem)
OPS_GATED(RenameLocalItem)
OPS_GATED(MoveLocalItem)
OPS_GATED(RemoveLocalItem)
OPS_GATED(MountTopItem)
OPS_GATED(ModifyCloudReg)
OPS_GATED(ModifyLocalReg)
OPS_GATED(ResyncReg)
OPS_GATED(MoveCloudItem)

class OpsAddCloud : public AddCloudItem, public OpsGate {
  public:
    using AddCloudItem::AddCloudItem;
    // The additions in these tests name files that the tests never create, so the selection step
    // is replaced by one that finishes at once.
    Task<void> select_item() override { co_return; }

  protected:
    Task<void> _do() override {
        ops_started().push_back("AddCloudItem");
        co_await gate.wait();
    }
};

class OpsAddLocal : public AddLocalItem, public OpsGate {
  public:
    using AddLocalItem::AddLocalItem;

  protected:
    Task<void> _do() override {
        ops_started().push_back("AddLocalItem");
        co_await gate.wait();
    }
};

// The folder's scans: each records itself, takes the folder slot and waits for its gate.
class OpsDir : public ChangeSyncedDir {
  public:
    using ChangeSyncedDir::ChangeSyncedDir;
    // The scan is a method of the changer work and not a work with an OpsGate, so settle has to
    // open this event separately.
    async::Event refresh_gate;
    // Counted per folder, unlike the shared log, so a test can tell how many scans this one
    // changer work ran.
    int refreshes = 0;

  protected:
    Task<void> _local_refresh() override {
        ++refreshes;
        ops_started().push_back("local refresh");
        // The count and the log entry come first, so a scan shows as started even if it has to
        // wait for a slot. Nothing in this body gives the slot back; the test of the slots checks
        // when that happens.
        co_await acquire_dir_sem();
        co_await refresh_gate.wait();
    }
    Task<void> _cloud_refresh() override {
        // The co_return after the throw is never reached, but it is what makes this function a
        // coroutine. The error therefore ends up in the task instead of flying out of the call.
        throw std::runtime_error("the cloud is out of reach");
        co_return;
    }
};

class OpsSyncer : public NodesSyncer {
    ORVANE_WORK_GROUP_CLASS(NodesSyncer)

  public:
    using NodesSyncer::NodesSyncer;
    // Pairs each class the engine asks for with the variant to build in its place. This must
    // happen before the works are needed, so SetUp calls it first. MoveTopItem is left out on
    // purpose of the last test, which needs it unrefined.
    static void register_works() {
        templates().register_concrete<OpsDir, ChangeSyncedDir>();
        // The file's changer is registered as itself: its real rules for meeting operations are
        // under test, and only the works it starts are replaced.
        templates().register_concrete<ChangeSyncedReg, ChangeSyncedReg>();
        templates().register_concrete<OpsRemoveCloudItem, RemoveCloudItem>();
        templates().register_concrete<OpsIgnoreLocalItem, IgnoreLocalItem>();
        templates().register_concrete<OpsRenameLocalItem, RenameLocalItem>();
        templates().register_concrete<OpsMoveLocalItem, MoveLocalItem>();
        templates().register_concrete<OpsRemoveLocalItem, RemoveLocalItem>();
        templates().register_concrete<OpsMountTopItem, MountTopItem>();
        templates().register_concrete<OpsModifyCloudReg, ModifyCloudReg>();
        templates().register_concrete<OpsModifyLocalReg, ModifyLocalReg>();
        templates().register_concrete<OpsResyncReg, ResyncReg>();
        templates().register_concrete<OpsMoveCloudItem, MoveCloudItem>();
        templates().register_concrete<OpsAddCloud, AddCloudItem>();
        templates().register_concrete<OpsAddLocal, AddLocalItem>();
    }
};

class OpsSystem : public NodesSystem {
    ORVANE_WORK_GROUP_CLASS(NodesSystem)

  public:
    // The name given here has to match what ChangerOpsTest::provider() returns.
    explicit OpsSystem(std::filesystem::path dir) : NodesSystem(std::move(dir)) {
        register_provider<OpsSyncer>("ops");
    }
};

class ChangerOpsTest : public NodesTest {
  protected:
    // The registrations and the clearing come before the base fixture's SetUp, so whatever that
    // builds or starts already finds the gated works and an empty log.
    void SetUp() override {
        OpsSyncer::register_works();
        ops_started().clear();
        NodesTest::SetUp();
    }
    std::shared_ptr<NodesSystem> make_system() override {
        return std::make_shared<OpsSystem>(dir.path);
    }
    std::string provider() const override { return "ops"; }

    // Gets the item's changer work on the loop and hands it the operation. An empty result means
    // either that there is no changer work or that the operation led to no task. The tests run
    // some turns of the loop afterwards, before they look at what has started.
    std::optional<async::TaskRef> op(std::int64_t id, Operation o) {
        return loop.call([&]() -> std::optional<async::TaskRef> {
            auto work = sup()->get_changer_work(id);
            if (!work) return std::nullopt;
            return work->new_op(o);
        });
    }
    // A work without an OpsGate is left alone, because the cast then gives null.
    static void open_gate(const async::TaskRef& task) {
        if (auto* gate = dynamic_cast<OpsGate*>(Work::of_task(task).get())) gate->gate.set();
    }
    // Lets every work of the item end and waits until its changer work is gone.
    void settle(std::int64_t id) {
        // Each round opens the gates of the works present at that moment, then runs five turns.
        // One round may not be enough: ending a work can start a repeat whose own gate is still
        // closed. After 50 rounds, or 250 turns, the test fails instead of hanging.
        for (int i = 0; i < 50; ++i) {
            const bool gone = loop.call([&] {
                // This must be find and not get: get_changer_work hands out a work for the item to
                // act on, while the loop here waits for there to be none.
                auto work = sup()->find_changer_work(id);
                if (!work) return true;
                for (const auto& task : work->subs().get_all()) open_gate(task);
                if (auto dir = std::dynamic_pointer_cast<OpsDir>(work)) dir->refresh_gate.set();
                return false;
            });
            if (gone) return;
            loop.run(turns(5));
        }
        FAIL() << "the changer work of " << id << " did not end";
    }
    // Copies the end of the log from position n, which the caller took earlier with started_count.
    // n must not exceed the current size. With seven entries and n = 6 the result is the seventh
    // alone.
    std::vector<std::string> started_since(std::size_t n) {
        return loop.call([&] {
            return std::vector<std::string>(ops_started().begin() + static_cast<long>(n),
                                            ops_started().end());
        });
    }
    std::size_t started_count() {
        return loop.call([&] { return ops_started().size(); });
    }
};

// What the incoming operation does to the file's changer work while a work of the running
// operation is in progress.
enum class OpsOutcome { START, IGNORE, CANCEL, REISSUE, RETURN, INTERRUPT };

// One meeting of two operations on the same file. incoming_work is empty in the IGNORE and RETURN
// rows, and the test does not read it there.
struct OpsRow {
    const char* name;
    Operation running;
    const char* running_work;
    Operation incoming;
    // START, CANCEL and INTERRUPT begin a new work at once and differ in the fate of the running
    // one: left alone, cancelled, or flagged as interrupted. REISSUE and RETURN hand back the
    // running task, and only REISSUE starts something after it. IGNORE gives no task.
    OpsOutcome outcome;
    const char* incoming_work;  // the work the incoming operation starts (now or after)
};

TEST_F(ChangerOpsTest, FilePrecedenceMatrix) {
    using O = OpsOutcome;
    // Names read running/incoming. An upload and a plain cloud change settle for the local side in
    // either order: the upload ignores the cloud change, and a download is cancelled for the local
    // edit. With CloudModify{true} the cloud side prevails in both orders: the upload is
    // cancelled, and the local edit is ignored.
    const std::vector<OpsRow> rows = {
        {"delete/delete", LocalDelete{}, "RemoveCloudItem", LocalDelete{}, O::REISSUE,
         "RemoveCloudItem"},
        {"delete/modify", LocalDelete{}, "RemoveCloudItem", LocalModify{}, O::REISSUE,
         "ModifyCloudReg"},
        // The deletion may turn out to be half of a local move: the cloud's new version waits.
        {"delete/cloud modify", LocalDelete{}, "RemoveCloudItem", CloudModify{}, O::REISSUE,
         "ModifyLocalReg"},
        {"delete/cloud overwrite", LocalDelete{}, "RemoveCloudItem", CloudModify{true}, O::REISSUE,
         "ModifyLocalReg"},
        {"delete/cloud rename", LocalDelete{}, "RemoveCloudItem", CloudRename{}, O::IGNORE, ""},
        {"delete/cloud move", LocalDelete{}, "RemoveCloudItem", CloudMove{b}, O::IGNORE, ""},
        {"delete/cloud delete", LocalDelete{}, "RemoveCloudItem", CloudDelete{}, O::INTERRUPT,
         "RemoveLocalItem"},
        {"delete/ignore", LocalDelete{}, "RemoveCloudItem", LocalIgnore{}, O::START,
         "IgnoreLocalItem"},
        {"modify/delete", LocalModify{}, "ModifyCloudReg", LocalDelete{}, O::START,
         "RemoveCloudItem"},
        {"modify/modify", LocalModify{}, "ModifyCloudReg", LocalModify{}, O::REISSUE,
         "ModifyCloudReg"},
        {"modify/cloud modify", LocalModify{}, "ModifyCloudReg", CloudModify{}, O::IGNORE, ""},
        {"modify/cloud overwrite", LocalModify{}, "ModifyCloudReg", CloudModify{true}, O::CANCEL,
         "ModifyLocalReg"},
        {"modify/cloud rename", LocalModify{}, "ModifyCloudReg", CloudRename{}, O::START,
         "RenameLocalItem"},
        {"modify/cloud delete", LocalModify{}, "ModifyCloudReg",
         CloudDelete{CloudDeleteSource::SELSYNC}, O::INTERRUPT, "RemoveLocalItem"},
        {"cloud modify/delete", CloudModify{}, "ModifyLocalReg", LocalDelete{}, O::CANCEL,
         "RemoveCloudItem"},
        {"cloud modify/modify", CloudModify{}, "ModifyLocalReg", LocalModify{}, O::CANCEL,
         "ModifyCloudReg"},
        {"cloud modify/cloud modify", CloudModify{}, "ModifyLocalReg", CloudModify{true},
         O::REISSUE, "ModifyLocalReg"},
        {"cloud overwrite/modify", CloudModify{true}, "ModifyLocalReg", LocalModify{}, O::IGNORE,
         ""},
        {"cloud overwrite/delete", CloudModify{true}, "ModifyLocalReg", LocalDelete{}, O::CANCEL,
         "RemoveCloudItem"},
        {"cloud rename/cloud rename", CloudRename{}, "RenameLocalItem", CloudRename{}, O::REISSUE,
         "RenameLocalItem"},
        {"cloud rename/delete", CloudRename{}, "RenameLocalItem", LocalDelete{}, O::START,
         "RemoveCloudItem"},
        {"cloud move/cloud move", CloudMove{b}, "MoveLocalItem", CloudMove{a}, O::REISSUE,
         "MoveLocalItem"},
        {"cloud move/cloud modify", CloudMove{b}, "MoveLocalItem", CloudModify{}, O::START,
         "ModifyLocalReg"},
        {"cloud delete/cloud delete", CloudDelete{}, "RemoveLocalItem", CloudDelete{}, O::RETURN,
         ""},
        {"resync/resync", ChoiceResync{}, "ResyncReg", ChoiceResync{}, O::RETURN, ""},
        {"resync/ignore", ChoiceResync{}, "ResyncReg", LocalIgnore{}, O::START, "IgnoreLocalItem"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = started_count();
        auto running = op(g, row.running);
        ASSERT_TRUE(running);
        // These turns let the work log its start. Its gate stays closed, so it is still in
        // progress when the second operation arrives.
        loop.run(turns(3));
        ASSERT_EQ(started_since(before), std::vector<std::string>{row.running_work});
        auto running_work = Work::of_task(*running);

        // Taken after the running work has logged its start, so what follows this mark is due to
        // the incoming operation.
        const std::size_t mid = started_count();
        auto got = op(g, row.incoming);
        loop.run(turns(5));
        const auto after_incoming = started_since(mid);
        const bool running_cancelled = running->done() && running->cancelled();
        // Interruption is a flag on the work, separate from cancellation of its task. An INTERRUPT
        // row expects this flag set and the task not cancelled; a CANCEL row expects the reverse.
        const bool interrupted = running_work->is_interrupted();

        switch (row.outcome) {
            case O::START:
            case O::INTERRUPT:
            case O::CANCEL:
                ASSERT_TRUE(got);
                EXPECT_NE(*got, *running);
                EXPECT_EQ(after_incoming, std::vector<std::string>{row.incoming_work});
                EXPECT_EQ(running_cancelled, row.outcome == O::CANCEL);
                EXPECT_EQ(interrupted, row.outcome == O::INTERRUPT);
                break;
            case O::IGNORE:
                EXPECT_FALSE(got);
                EXPECT_TRUE(after_incoming.empty());
                EXPECT_FALSE(running->done());
                break;
            case O::REISSUE:
            case O::RETURN: {
                ASSERT_TRUE(got);
                EXPECT_EQ(*got, *running);
                EXPECT_TRUE(after_incoming.empty());
                EXPECT_FALSE(running->done());
                // The running one ends: a repeat starts at once, before the changer work can end.
                loop.call([&] { open_gate(*running); });
                loop.run(turns(5));
                // Still counted from mid, since nothing had started up to the opening of the gate.
                // For delete/modify the list is then just ModifyCloudReg, started once the
                // deletion ended.
                const auto after_end = started_since(mid);
                if (row.outcome == O::REISSUE) {
                    EXPECT_EQ(after_end, std::vector<std::string>{row.incoming_work});
                } else {
                    EXPECT_TRUE(after_end.empty());
                }
                break;
            }
        }
        // All rows use the same file, so each must leave no changer work behind, or the next row's
        // first operation would meet a work of this one.
        settle(g);
    }
}

TEST_F(ChangerOpsTest, RepeatsOfOneKindWaitingForTheRunningWorkCollapseIntoOne) {
    auto first = op(g, LocalModify{});
    ASSERT_TRUE(first);
    loop.run(turns(3));
    // The three repeats get the running task back, so the result alone does not show that another
    // run is due. The log does, further down.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(op(g, LocalModify{}), first);
    // Holding the pointer keeps the object alive, so a later work cannot appear at the same
    // address and pass the comparison by chance.
    auto changer = loop.call([&] { return sup()->find_changer_work(g); });
    loop.call([&] { open_gate(*first); });
    loop.run(turns(10));
    // The changer work stayed alive for the repeat and runs exactly one more upload.
    EXPECT_EQ(loop.call([&] { return sup()->find_changer_work(g); }), changer);
    EXPECT_EQ(started_since(0), (std::vector<std::string>{"ModifyCloudReg", "ModifyCloudReg"}));
    // The repeat is a new task, looked up among the changer's works by its "op" key, whose value
    // is the operation's name.
    auto second =
        loop.call([&] { return changer->subs().get_by("op", std::string("LocalModify")); });
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // And a new request during the second run is again repeated once.
    EXPECT_EQ(op(g, LocalModify{}), *second);
    settle(g);
    // Settling ends the second upload and then the repeat requested during it, which makes one
    // more start than the two seen above.
    EXPECT_EQ(started_since(0).size(), 3u);
}

TEST_F(ChangerOpsTest, AnOperationForAnotherKindOfItemIsRefused) {
    // g is a file and has nothing to scan; a is a folder and has no content to upload. Both
    // requests must come back empty and start nothing.
    EXPECT_FALSE(op(g, LocalRefresh{}));
    EXPECT_FALSE(op(a, LocalModify{}));
    EXPECT_TRUE(logs.has("Operation not yet implemented: LocalRefresh()"));
    EXPECT_TRUE(started_since(0).empty());
}

TEST_F(ChangerOpsTest, FolderOperationsMergeNameAndInterrupt) {
    // Two refreshes in quick succession: one scan.
    auto r1 = op(a, LocalRefresh{});
    auto r2 = op(a, LocalRefresh{});
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(*r1, *r2);

    // An addition merges into the one under that name; a cloud addition returns whatever runs
    // under that name.
    auto add = op(a, LocalAdd{.name = "new.txt"});
    // The different consider_move does not keep the two additions apart; they merge under the
    // shared name.
    EXPECT_EQ(op(a, LocalAdd{.name = "new.txt", .consider_move = false}), add);
    EXPECT_EQ(op(a, CloudAdd{.name = "new.txt", .cl_node_id = 99}), add);
    auto down = op(a, CloudAdd{.name = "cloud.txt", .cl_node_id = 98});
    // The reverse order also merges: a local addition gets the work that the cloud addition
    // started under that name.
    EXPECT_EQ(op(a, LocalAdd{.name = "cloud.txt"}), down);

    // A move into the folder under a name: the next addition there is not part of it.
    auto move = op(a, LocalMove{.name = "moved.txt", .moved_id = g});
    EXPECT_EQ(loop.call([&] {
        return std::static_pointer_cast<ChangeSyncedDir>(sup()->find_changer_work(a))
            ->get_moved_synced_id("moved.txt");
    }),
              g);
    // The move is still in progress under this name, yet the addition gets a task of its own. It
    // is the second AddCloudItem in the list below.
    auto add_over_move = op(a, LocalAdd{.name = "moved.txt"});
    EXPECT_NE(add_over_move, move);

    // Own-item works of one class merge.
    auto rename = op(a, CloudRename{});
    EXPECT_EQ(op(a, CloudRename{}), rename);
    loop.run(turns(5));
    // Eleven operations lead to six starts, in the order they were requested. The deletion below
    // is therefore looked for from position 6.
    EXPECT_EQ(started_since(0),
              (std::vector<std::string>{"local refresh", "AddCloudItem", "AddLocalItem",
                                        "MoveCloudItem", "AddCloudItem", "RenameLocalItem"}));

    // A cloud deletion interrupts every work below and runs once.
    auto del = op(a, CloudDelete{});
    // A different source does not make it a new deletion: the running one is returned.
    EXPECT_EQ(op(a, CloudDelete{CloudDeleteSource::INDIRECT}), del);
    loop.run(turns(5));
    for (const auto& t : {*add, *down, *move, *rename})
        EXPECT_TRUE(Work::of_task(t)->is_interrupted());
    EXPECT_EQ(started_since(6), std::vector<std::string>{"RemoveLocalItem"});
    // Still one scan: neither the second refresh nor the deletion has led to another.
    EXPECT_EQ(loop.call([&] {
        return std::dynamic_pointer_cast<OpsDir>(sup()->find_changer_work(a))->refreshes;
    }),
              1);
    settle(a);
}

TEST_F(ChangerOpsTest, AFolderHoldsTheSlotOfItsDepthUntilItEndsOrAPromptReleasesIt) {
    // Reads how many slots are free at a depth, so a lower value means more folders hold one.
    auto slots = [&](int depth) {
        return loop.call([&] { return sup()->dir_expansion(depth).value(); });
    };
    op(a, LocalRefresh{});
    op(b, LocalRefresh{});
    // The main folder lies one level above a and b. It takes one slot at depth 2, while a and b
    // take two at depth 3, so the two depths are counted separately.
    op(NODES_MAIN, LocalRefresh{});
    loop.run(turns(5));
    auto folder_a =
        loop.call([&] { return std::static_pointer_cast<OpsDir>(sup()->find_changer_work(a)); });
    auto top = loop.call(
        [&] { return std::static_pointer_cast<OpsDir>(sup()->find_changer_work(NODES_MAIN)); });
    EXPECT_EQ(top->dir_sem_depth(), 2);
    EXPECT_EQ(folder_a->dir_sem_depth(), 3);
    EXPECT_EQ(slots(2), Supervisor::dir_expansion_limit - 1);
    EXPECT_EQ(slots(3), Supervisor::dir_expansion_limit - 2);

    // A prompt in folder a lets the slots of a and of every folder above go at once (each has a
    // prompt in its subtree); the refreshes themselves go on.
    auto prompt = loop.call([&] {
        return folder_a->add_prompt(
            make_prompt<FailedUploadPrompt>({.node_id = f, .fs_name = "f.txt"}));
    });
    loop.run(turns(3));
    EXPECT_FALSE(folder_a->holds_dir_sem());
    EXPECT_FALSE(top->holds_dir_sem());
    // Depth 3 goes from limit - 2 to limit - 1, because a gives its slot back and b does not.
    // Depth 2 returns to the full limit, as the main folder was its one holder.
    EXPECT_EQ(slots(3), Supervisor::dir_expansion_limit - 1);
    EXPECT_EQ(slots(2), Supervisor::dir_expansion_limit);
    EXPECT_TRUE(logs.has(
        "Releasing dir semaphore before finishing ChangeSyncedDir for path: " + root + "/a"));
    EXPECT_FALSE(folder_a->task().done());

    // b keeps its slot until its work ends, and releasing early does not release twice.
    loop.call([&] {
        // Two things hold the work of a open, the scan waiting at its gate and the unanswered
        // prompt, so both are dealt with before the turns below.
        folder_a->refresh_gate.set();
        prompt->retry();
    });
    loop.run(turns(10));
    // The slot of a already went back at the prompt. A second release at the end of its work would
    // show here as the full limit while b still holds its slot.
    EXPECT_EQ(slots(3), Supervisor::dir_expansion_limit - 1);
    settle(b);
    EXPECT_EQ(slots(3), Supervisor::dir_expansion_limit);
    settle(NODES_MAIN);
    EXPECT_EQ(slots(2), Supervisor::dir_expansion_limit);
    EXPECT_EQ(slots(3), Supervisor::dir_expansion_limit);
}

TEST_F(ChangerOpsTest, AFolderCommitsItsChoiceWhenItsChildrenChoicesAreApplied) {
    loop.call([&] {
        db()->save_node_choice(a, SyncChoice{SyncFlag::DOWNLOAD, std::nullopt});
        // The folder's own choice can be committed only along with applied choices below it, so f
        // gets a pending one too.
        db()->save_node_choice(f, SyncChoice{SyncFlag::DOWNLOAD, std::nullopt});
    });
    // Asked again while it runs (before its first step): once more after it.
    std::shared_ptr<ChangeSyncedItem> folder;
    // All three requests are made within one loop.call, so the second and third arrive before the
    // first has taken a step. The folder pointer is kept outside because the work is inspected
    // after it has ended.
    auto [first, second, third] = loop.call([&] {
        folder = sup()->get_changer_work(a);
        return std::make_tuple(folder->new_op(ChoiceChange{}), folder->new_op(ChoiceChange{}),
                               folder->new_op(ChoiceChange{}));
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
    loop.run(turns(20));
    EXPECT_TRUE(folder->task().done());
    auto [dir_choice, file_choice] = loop.call(
        [&] { return std::make_pair(*db()->get_node_choice(a), *db()->get_node_choice(f)); });
    // No pending choice together with DOWNLOAD as the stored flags means that the choice was
    // applied and not merely dropped.
    EXPECT_FALSE(file_choice.has_choice());
    EXPECT_EQ(file_choice.sync_flags, SyncFlag::DOWNLOAD);
    EXPECT_FALSE(dir_choice.has_choice());
    EXPECT_EQ(dir_choice.sync_flags, SyncFlag::DOWNLOAD);
}

TEST_F(ChangerOpsTest, AFolderWithoutAppliedChoicesLeavesItsOwnPending) {
    // Only the folder has a choice here, and a refresh applies none to its children. The end of
    // its changer work alone must not commit it.
    loop.call([&] { db()->save_node_choice(a, SyncChoice{SyncFlag::DOWNLOAD, std::nullopt}); });
    op(a, LocalRefresh{});
    settle(a);
    EXPECT_TRUE(loop.call([&] { return db()->get_node_choice(a)->has_choice(); }));
}

TEST_F(ChangerOpsTest, AFailingScanEndsAloneAndIsLogged) {
    // The cloud refresh fails here, and the changer work ends normally.
    auto scan = op(a, CloudRefresh{});
    ASSERT_TRUE(scan);
    loop.run(turns(10));
    EXPECT_TRUE(scan->done());
    // The error thrown by OpsDir's cloud refresh does not reach the task's result: the task is
    // done but not failed, and the log carries the message instead.
    EXPECT_FALSE(scan->state()->failed());
    EXPECT_TRUE(logs.has_prefix("Cloud refresh of OpsDir(synced_id=" + std::to_string(a)));
    // No gate is opened in this test, so the changer work has to end on its own within the turns
    // above.
    EXPECT_FALSE(loop.call([&] { return sup()->find_changer_work(a) != nullptr; }));
}

TEST_F(ChangerOpsTest, AWorkTheSyncerDoesNotRefineRunsItsGenericBody) {
    // The syncer of the other tests registers no MoveTopItem.
    const auto started = loop.call([&] {
        auto task = sup()->get_changer_work(a)->new_op(
            TopMove{.new_path = (dir.path / "elsewhere").string()});
        // A refused operation yields "none" and fails the comparison below, where using an empty
        // task would crash the test.
        auto work = task ? Work::of_task(*task) : nullptr;
        return work ? work->class_name() : std::string("none");
    });
    EXPECT_EQ(started, "MoveTopItem");
}

}  // namespace
}  // namespace orvane::sync::testing
