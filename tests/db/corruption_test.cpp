/*
 * Builds one healthy database of many pages, derives three broken files from its bytes or from
 * filler, and checks that opening each one throws DBCorruptedError and leaves the file byte for
 * byte the same. The healthy database is closed before its bytes are read, so they are complete.
 * The last file is then opened once more with the integrity check switched off.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "test_dbs.h"
#include "common/text_files.h"

namespace orvane::db {
namespace {

using testing::make_nodes_db;
using testing::NodesDB;
using testing::TempDir;

using ::orvane::testing::read_bytes;

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A closed database of several pages.
std::string make_filled(const TempDir& dir) {
    // The long names spread the 400 rows over many pages, which leaves room to damage content
    // without touching the header.
    std::string path = dir.file("full.db");
    auto db = make_nodes_db(path);
    db->exec_transaction([&] {
        for (int i = 0; i < 400; ++i)
            db->query(NodesDB::nodes).insert({{"name", "node-" + std::to_string(i) + std::string(100, 'x')}});
    });
    db->close();
    return path;
}

void expect_corrupted(const std::string& path) {
    std::string before = read_bytes(path);
    try {
        NodesDB db(path);
        ADD_FAILURE() << "opened a corrupted file";
    } catch (const DBCorruptedError& e) {
        EXPECT_STREQ(e.what(), "The database file is corrupted or unusable (NodesDB).");
    }
    // Compared with == inside EXPECT_TRUE, so a failure does not print two whole binary files.
    EXPECT_TRUE(read_bytes(path) == before) << "a corrupted file was written to";
}

TEST(Corruption, GarbageTruncatedAndDamagedFilesAreRefusedUntouched) {
    TempDir dir;
    std::string full = make_filled(dir);
    std::string bytes = read_bytes(full);
    // The damage below ends at byte 20480, so the file must reach well beyond that; half of it
    // must also still span several pages.
    ASSERT_GT(bytes.size(), 16u * 4096);

    std::string garbage = dir.file("garbage.db");
    write_bytes(garbage, std::string(8192, '\x5a'));
    expect_corrupted(garbage);

    std::string truncated = dir.file("truncated.db");
    // The first half keeps a valid header, which still states the full page count.
    write_bytes(truncated, bytes.substr(0, bytes.size() / 2));
    expect_corrupted(truncated);

    std::string damaged = dir.file("damaged.db");
    std::string copy = bytes;
    // Overwrites bytes 12288 to 20479 and leaves the header alone. The file still looks like a
    // database, so it takes the integrity check to notice.
    for (std::size_t i = 4096 * 3; i < 4096 * 5; ++i) copy[i] = static_cast<char>(i * 7);
    write_bytes(damaged, copy);
    expect_corrupted(damaged);

    // Without the integrity check a damaged file opens; the caller asked for that.
    NodesDB unchecked(damaged, {.check_integrity = false});
    EXPECT_FALSE(unchecked.check_integrity());
}

}  // namespace
}  // namespace orvane::db
