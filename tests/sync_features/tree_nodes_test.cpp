// The choice table's rules on a small tree:
//
//   -1 root (MAIN)
//     10 folder A          20 folder B         21 file
//       11 file  12 file  13 folder A3
//                           14 file
#include "sync/features/tree_nodes.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::sync {
namespace {

using Flags = std::map<std::int64_t, SyncFlag>;
using Pending = std::map<std::int64_t, std::optional<SyncFlag>>;

// Parent of 10, 20 and 21 in the drawing above; a negative id keeps it apart from the positive ids
// of the other nodes.
constexpr std::int64_t TN_ROOT = -1;
constexpr SyncFlag TN_DL_PEGGED = SyncFlag::PEGGED | SyncFlag::DOWNLOAD;

// Builds the drawn tree, each parent before its children. A node missing from current starts as
// UNSYNCED, so an empty map gives a tree where nothing is synced yet.
void tn_fill(TreeNodes& nodes, const Flags& current) {
    auto cur = [&](std::int64_t id) {
        auto it = current.find(id);
        return it == current.end() ? SyncFlag::UNSYNCED : it->second;
    };
    nodes.add(TN_ROOT, std::nullopt, CloudType::SPECIAL, cur(TN_ROOT));
    nodes.add(10, TN_ROOT, CloudType::FOLDER, cur(10));
    nodes.add(11, 10, CloudType::BLOB, cur(11));
    nodes.add(12, 10, CloudType::BLOB, cur(12));
    nodes.add(13, 10, CloudType::FOLDER, cur(13));
    nodes.add(14, 13, CloudType::BLOB, cur(14));
    nodes.add(20, TN_ROOT, CloudType::FOLDER, cur(20));
    nodes.add(21, TN_ROOT, CloudType::BLOB, cur(21));
}

// The arguments of one set_synced call; a case applies its steps in order to the same tree.
struct TnStep {
    std::int64_t node_id;
    SyncFlag flags;
    SyncMode mode;
};

// Starts from the saved flags in current, applies the steps, then compares only the nodes listed
// in expected. A node left out of expected is not checked at all.
struct TnCase {
    const char* name;
    Flags current;
    std::vector<TnStep> steps;
    Pending expected;  // pending flags of these nodes after the steps (none: no pending choice)
};

const SyncFlag S = SyncFlag::SYNCED;
const SyncFlag U = SyncFlag::UNSYNCED;
const SyncFlag D = SyncFlag::DOWNLOAD;
const SyncFlag P = SyncFlag::PEGGED;
// Not the same as U: NONE says that nothing differs from the saved flags, while U is a pending
// choice to unsync.
const auto NONE = std::optional<SyncFlag>{};
const SyncMode TWO = SyncMode::TWO_WAY;
const SyncMode DL = SyncMode::DOWNLOAD_ONLY;

// Two rules explain most rows. A folder follows its children: with only 11 of 11, 12 and 13
// synced, folder 10 becomes P, and with all three it becomes S. A result equal to the saved flags
// is no pending choice: when 11, 12 and 13 are unsynced under a root saved as P, folder 10 goes
// from S to a pending U, but the root would be P again and so shows NONE. The root takes P where a
// folder would take S, and a choice in one mode passes over children already saved in the other.
const std::vector<TnCase> TN_CASES = {
    {"choosing the saved flags leaves no pending choice",
     {{TN_ROOT, P}, {10, S}, {11, S}, {12, S}, {13, S}, {14, S}},
     {{10, S, TWO}},
     {{TN_ROOT, NONE}, {10, NONE}, {11, NONE}, {13, NONE}, {14, NONE}}},
    {"one of the children synced makes the folder partial",
     {},
     {{11, S, TWO}},
     {{11, S}, {10, P}, {12, NONE}, {TN_ROOT, P}}},
    {"every child synced makes the folder synced, the root stays pegged",
     {},
     {{11, S, TWO}, {12, S, TWO}, {13, S, TWO}},
     {{10, S}, {14, S}, {TN_ROOT, P}, {20, NONE}}},
    {"every child unsynced unsyncs the folder; the pegged root keeps its saved choice",
     {{TN_ROOT, P}, {10, S}, {11, S}, {12, S}, {13, S}, {14, S}},
     {{11, U, TWO}, {12, U, TWO}, {13, U, TWO}},
     {{10, U}, {14, U}, {TN_ROOT, NONE}}},
    {"a root chosen synced is pegged, its subtree synced",
     {},
     {{TN_ROOT, S, TWO}},
     {{TN_ROOT, P}, {10, S}, {14, S}, {21, S}}},
    {"a root with download chosen synced keeps its saved pegged download",
     {{TN_ROOT, TN_DL_PEGGED}},
     {{TN_ROOT, S, TWO}},
     {{TN_ROOT, NONE}, {10, S}}},
    {"a never synced root chosen unsynced has nothing pending",
     {},
     {{TN_ROOT, U, TWO}},
     {{TN_ROOT, NONE}, {10, NONE}}},
    {"a pegged root chosen unsynced stays pegged, its subtree unsynced",
     {{TN_ROOT, P}, {10, S}, {21, S}},
     {{TN_ROOT, U, TWO}},
     {{TN_ROOT, NONE}, {10, U}, {21, U}}},
    {"two-way for a folder leaves a download-only child and its subtree",
     {{13, D}, {14, D}},
     {{10, S, TWO}},
     {{10, S}, {11, S}, {13, NONE}, {14, NONE}}},
    {"download-only for a folder leaves a two-way child and its subtree",
     {{13, S}, {14, S}},
     {{10, D, DL}},
     {{10, D}, {11, D}, {12, D}, {13, NONE}, {14, NONE}}},
    {"download-only for a root reaches its folders only",
     {},
     {{TN_ROOT, D, DL}},
     {{TN_ROOT, P}, {10, D}, {13, D}, {20, D}, {11, NONE}, {12, NONE}, {14, NONE}, {21, NONE}}},
    {"ticking back the saved option cancels the pending choices",
     {{TN_ROOT, P}, {20, S}},
     {{11, S, TWO}, {11, U, TWO}},
     {{11, NONE}, {10, NONE}, {TN_ROOT, NONE}}},
};

// Each row gets its own TreeNodes, so no choice leaks into the next one, and the trace puts the
// row's name into a failure message.
TEST(TreeNodesRules, ChoicesSpreadDownAndUp) {
    for (const auto& c : TN_CASES) {
        SCOPED_TRACE(c.name);
        TreeNodes nodes;
        tn_fill(nodes, c.current);
        for (const auto& step : c.steps) nodes.set_synced(step.node_id, step.flags, step.mode);
        for (const auto& [id, want] : c.expected) {
            auto pair = nodes.get_sync_flags_pair(id);
            // Guards the dereference below. A missing node ends the whole test here, including the
            // rows still to come.
            ASSERT_TRUE(pair) << id;
            // The first half of the pair holds the saved flags, the second the pending ones; only
            // the pending half is compared.
            EXPECT_EQ(pair->second, want) << "node " << id;
        }
    }
}

TEST(TreeNodesRules, ReportsEveryChangedNodeWithItsOption) {
    TreeNodes nodes;
    tn_fill(nodes, {});
    auto changed = nodes.set_synced(13, S, TWO);
    // The order is checked too: the chosen folder, its subtree, then the ancestors upwards. Folder
    // 10 is PARTIAL because 11 and 12 stay unsynced, and that makes the root PARTIAL as well.
    std::vector<ChangedChoice> want = {
        {13, SyncOption::SYNC, std::nullopt},
        {14, SyncOption::SYNC, std::nullopt},
        {10, SyncOption::PARTIAL, std::nullopt},
        {TN_ROOT, SyncOption::PARTIAL, std::nullopt},
    };
    EXPECT_EQ(changed, want);
    EXPECT_TRUE(nodes.has_new_sync_flags());
    // All four pending values lead towards syncing, so there is no new unsync to report.
    EXPECT_FALSE(nodes.has_new_unsync_flags());
}

TEST(TreeNodesRules, ExternalLocationMakesADisplayRootAndLosingItPutsItBack) {
    TreeNodes nodes;
    tn_fill(nodes, {});
    // Only S is passed in; the location is what adds EXT to the pending flags. Node 14 below gets
    // plain S, as EXT marks just the top of the external subtree.
    auto changed = nodes.set_synced_to_location(13, "/mnt/elsewhere/A3", S, TWO);
    ASSERT_FALSE(changed.empty());
    EXPECT_EQ(changed.front(), (ChangedChoice{13, SyncOption::SYNC, "/mnt/elsewhere/A3"}));
    EXPECT_EQ(nodes.get_sync_flags_pair(13)->second, S | SyncFlag::EXT);
    EXPECT_EQ(nodes.get_location(13), "/mnt/elsewhere/A3");
    EXPECT_EQ(nodes.get_root_node_ids(), (std::vector<std::int64_t>{TN_ROOT, 13}));
    EXPECT_EQ(nodes.get_pending(14)->new_sync_flags, S);
    // The folder no longer counts 13 among its children: its two unsynced files make it unsynced.
    EXPECT_TRUE(nodes.has_all_children_unsynced(10));
    // The real tree is unchanged: 13 is still a child of 10 here, although it is left out when the
    // folder's state is worked out.
    EXPECT_EQ(nodes.get_real_child_ids(10), (std::vector<std::int64_t>{11, 12, 13}));

    // Without a location EXT goes away and 13 counts for folder 10 again. Being synced, it stops
    // the folder from having only unsynced children.
    nodes.set_synced_to_location(13, std::nullopt, S, TWO);
    EXPECT_EQ(nodes.get_root_node_ids(), (std::vector<std::int64_t>{TN_ROOT}));
    EXPECT_FALSE(nodes.has_all_children_unsynced(10));

    // A saved external top is a display root from the start, and the backup top is not.
    nodes.add(30, TN_ROOT, CloudType::FOLDER, S | SyncFlag::EXT, "/mnt/x");
    nodes.add(31, TN_ROOT, CloudType::FOLDER, TreeNodes::BACKUP_TOP, "/mnt/backup");
    EXPECT_EQ(nodes.get_parent_id(30), std::nullopt);
    EXPECT_EQ(nodes.get_parent_id(31), TN_ROOT);
    // Unsyncing the external top drops EXT and puts it back under its parent.
    nodes.set_synced(30, U, TWO);
    EXPECT_EQ(nodes.get_parent_id(30), TN_ROOT);
    EXPECT_EQ(nodes.get_ext_unsynced_sync_flags(),
              (std::vector<PendingChoice>{{30, SyncFlag::UNSYNCED, std::nullopt}}));
    // Choosing sync again keeps its saved location, which cancels the choice out.
    nodes.set_synced(30, S, TWO);
    EXPECT_EQ(nodes.get_sync_flags_pair(30)->second, std::nullopt);
    EXPECT_EQ(nodes.get_parent_id(30), std::nullopt);
}

TEST(TreeNodesRules, SavedValuesReResolveThePendingChoice) {
    TreeNodes nodes;
    tn_fill(nodes, {});
    nodes.set_synced(11, S, TWO);
    // The saved flags catch up with the pending S on 11, so the choice is resolved. Both halves of
    // the returned pair are empty: neither flags nor a location are left pending.
    EXPECT_EQ(nodes.set_current_sync_flags(11, S, std::nullopt),
              (std::pair<std::optional<SyncFlag>, std::optional<std::string>>{}));
    EXPECT_EQ(nodes.get_sync_flags_pair(11),
              (std::pair<SyncFlag, std::optional<SyncFlag>>{S, std::nullopt}));
    // EXT without a location keeps the location saved before.
    nodes.add(30, TN_ROOT, CloudType::FOLDER, S | SyncFlag::EXT, "/mnt/x");
    nodes.set_current_sync_flags(30, D | SyncFlag::EXT, std::nullopt);
    EXPECT_EQ(nodes.get_current_location(30), "/mnt/x");
    EXPECT_EQ(nodes.get_parent_id(30), std::nullopt);
}

TEST(TreeNodesRules, ResetReportsTheSavedOptionsAndClearsEverything) {
    TreeNodes nodes;
    tn_fill(nodes, {{20, S}});
    nodes.set_synced(20, U, TWO);
    // Besides a changed flag on 20, this adds a display root and a pending location, so the reset
    // has more than flags to undo.
    nodes.set_synced_to_location(13, "/mnt/a3", S, TWO);
    auto reported = nodes.reset();
    // Collected by id because the order of the report is not under test. A node missing from it
    // makes at throw, which fails the test.
    std::map<std::int64_t, SyncOption> options;
    for (const auto& r : reported) options[r.node_id] = r.option;
    // The report gives the saved option, not the dropped one: 20 was pending U but is saved as S,
    // while 13 and 14 were pending S but were never synced.
    EXPECT_EQ(options.at(20), SyncOption::SYNC);
    EXPECT_EQ(options.at(13), SyncOption::UNSYNC);
    EXPECT_EQ(options.at(14), SyncOption::UNSYNC);
    EXPECT_FALSE(nodes.has_new_sync_flags());
    EXPECT_EQ(nodes.get_root_node_ids(), (std::vector<std::int64_t>{TN_ROOT}));
    EXPECT_EQ(nodes.get_location(13), std::nullopt);
}

TEST(TreeNodesRules, AddInheritsNothingButResolvesAndRemoveTakesTheSubtree) {
    TreeNodes nodes;
    tn_fill(nodes, {});
    // The last argument is a pending choice given along with the row. It equals the saved S, so it
    // is resolved away at once.
    nodes.add(40, 20, CloudType::BLOB, S, std::nullopt, S);
    EXPECT_EQ(nodes.get_sync_flags_pair(40)->second, std::nullopt);
    // Adding a known row again keeps its children.
    nodes.add(10, TN_ROOT, CloudType::FOLDER, S);
    EXPECT_TRUE(nodes.contains(14));
    // Removal goes down every level: 14 hangs below 13, not directly below 10, and must go too.
    // The second call finds nothing and answers false.
    EXPECT_TRUE(nodes.remove(10));
    EXPECT_FALSE(nodes.contains(14));
    EXPECT_FALSE(nodes.contains(11));
    EXPECT_FALSE(nodes.remove(10));
}

TEST(TreeNodesRestore, MarksSpreadBothWays) {
    TreeNodes nodes;
    tn_fill(nodes, {});
    nodes.set_restore(10, true);
    for (std::int64_t id : {10, 11, 12, 13, 14}) EXPECT_EQ(nodes.get_restore_flag(id), true) << id;
    EXPECT_EQ(nodes.get_restore_flag(TN_ROOT), false);  // 20 and 21 are not marked
    EXPECT_TRUE(nodes.has_all_children_to_restore(10));
    EXPECT_TRUE(nodes.has_children_to_restore());

    auto changed = nodes.set_restore(14, false);
    // Unmarking 14 also unmarks 13, 10 and the root, since an ancestor is marked only while
    // everything below it is. The root already answered false and is still listed.
    std::vector<RestoreMark> want = {{14, false}, {13, false}, {10, false}, {TN_ROOT, false}};
    EXPECT_EQ(changed, want);
    EXPECT_EQ(nodes.get_restore_flag(11), true);
    // Folder 10 itself is now unmarked, but 11 and 12 keep their marks, so its children are
    // neither all marked nor all unmarked.
    EXPECT_FALSE(nodes.has_all_children_not_to_restore(10));

    // Marking the rest brings every ancestor back to 1.
    nodes.set_restore(14, true);
    // Marking 14 again completes folder 10, but the root needs 20 and 21 as well before it turns
    // true.
    nodes.set_restore(20, true);
    nodes.set_restore(21, true);
    EXPECT_EQ(nodes.get_restore_flag(TN_ROOT), true);

    nodes.reset_restore();
    EXPECT_FALSE(nodes.has_children_to_restore());
    EXPECT_TRUE(nodes.has_all_children_not_to_restore(10));
}

}  // namespace
}  // namespace orvane::sync
