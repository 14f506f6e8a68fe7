/*
 * Exercises the records that join a node, its disk side and its cloud side into one item. The
 * first test builds a single item and reads it back through each view: the order of its fields,
 * the parts it converts to, its text form and its JSON form. The second needs no item and checks
 * how flag values alone decide direction and choice.
 */
#include <gtest/gtest.h>

#include "sync/db/sync_records.h"

namespace orvane::sync {
namespace {

TEST(SyncRecords, CompositeFieldsComeInThePartsOrderAndConvertBack) {
    const SyncedItem item{{{7, -1, SyncFlag::SYNCED}, {"a.txt", "R", 1.5, 3, "1/2"}, FSFlag::NONE},
                          {"cid", "a.txt", CloudType::BLOB, 2.0, 3, "text/plain", "md5:00"},
                          CloudFlag::NONE};
    std::vector<std::string> names;
    // The fields have different types, so the visitor takes its value as const auto& and keeps
    // just the name.
    for_each_field(item, [&](std::string_view name, const auto&) { names.emplace_back(name); });
    EXPECT_EQ(names, (std::vector<std::string>{"node_id", "parent_id", "sync_flags", "fs_name", "fs_type",
                                               "fs_mtime", "fs_size", "fs_ino", "fs_flags", "cl_id", "cl_name",
                                               "cl_type", "cl_mtime", "cl_size", "cl_mime_type", "cl_checksum",
                                               "cl_flags"}));
    EXPECT_EQ(item.as_CloudNode(), (CloudNode{{7, -1, SyncFlag::SYNCED}, item.as_CloudItem(), CloudFlag::NONE}));
    EXPECT_EQ(item.as_FSNode().fs_name, "a.txt");
    EXPECT_EQ(repr(item.as_SyncNode()), "SyncNode(node_id=7, parent_id=-1, sync_flags=3)");
    // The ordered JSON type keeps insertion order; one that sorts its keys would begin with
    // cl_checksum instead of node_id.
    const nlohmann::ordered_json j = item;
    EXPECT_EQ(j.begin().key(), "node_id");
    EXPECT_EQ(j["cl_type"], "B");
}

TEST(SyncRecords, FlagPredicates) {
    EXPECT_FALSE(is_one_way_syncing(SyncFlag::UNSYNCED));
    EXPECT_FALSE(is_one_way_syncing(SyncFlag::SYNCED));
    EXPECT_TRUE(is_one_way_syncing(SyncFlag::PEGGED));
    EXPECT_TRUE(is_one_way_syncing(SyncFlag::DOWNLOAD));
    // Each flag alone is one-way, but both together are not, so testing for either bit would be
    // wrong.
    EXPECT_FALSE(is_one_way_syncing(SyncFlag::PEGGED | SyncFlag::DOWNLOAD));
    EXPECT_TRUE((SyncNode{1, 0, SyncFlag::UPLOAD}).is_l2c_synced());
    EXPECT_TRUE((SyncNode{1, 0, SyncFlag::UPLOAD | SyncFlag::BACKUP}).is_l2c_synced());
    EXPECT_FALSE((SyncNode{1, 0, SyncFlag::PEGGED}).is_l2c_synced());
    EXPECT_FALSE((SyncNode{1, 0, SyncFlag::SYNCED}).is_l2c_synced());
    EXPECT_FALSE((SyncNode{1, 0, SyncFlag::UNSYNCED}).is_l2c_synced());

    NodeChoice nc{{1, 0, SyncFlag::SYNCED}, {}};
    EXPECT_EQ(nc.current_sync_flags(), SyncFlag::SYNCED);
    // Even UNSYNCED counts as a choice and hides the stored SYNCED.
    nc.chosen_sync_flags = SyncFlag::UNSYNCED;
    EXPECT_EQ(nc.current_sync_flags(), SyncFlag::UNSYNCED);
    EXPECT_TRUE((FSLocation{std::nullopt, "/home/u/x"}).is_top());
}

}  // namespace
}  // namespace orvane::sync
