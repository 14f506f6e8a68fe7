/*
 * Checks the strings the sync engine derives from its data: names of partial downloads, service
 * addresses built from a host, and the text of a syncer state. The name tests build a syncer on a
 * test loop, turn a CloudItem into a name and parse it back, so writer and parser must agree. The
 * endpoint and state tests use no loop or fixture.
 */
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace orvane::sync::testing {
namespace {

CloudItem item(std::string id, std::optional<std::string> checksum, double mtime = 0) {
    CloudItem c;
    c.cl_id = std::move(id);
    c.cl_name = "file.txt";
    c.cl_checksum = std::move(checksum);
    c.cl_mtime = mtime;
    return c;
}

class NamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        system = loop.call([this] { return std::make_shared<TestSystem>(dir.path); });
        syncer = loop.call([this] { return system->build_syncer(make_account("gd", "a1")); });
    }
    void TearDown() override { loop.run(system->halt()); }
    // Members are destroyed in reverse order, so the loop, declared first, outlives the folder,
    // the system and the syncer.
    async::testing::TestLoop loop;
    TempFolder dir;
    std::shared_ptr<TestSystem> system;
    std::shared_ptr<Syncer> syncer;
};

TEST_F(NamesTest, PartialDownloadNamesRoundTrip) {
    const std::string name = syncer->get_dl_sub_name(item("abc", "md5:0123456789a1b2c3"));
    // The part after the dash is the last six characters of the checksum: 0123456789a1b2c3 gives
    // a1b2c3.
    EXPECT_EQ(name, ".~abc-a1b2c3.orvanedl");
    EXPECT_TRUE(syncer->is_dl_sub(name));
    EXPECT_FALSE(syncer->is_dl_sub("notes.txt"));
    EXPECT_FALSE(syncer->is_dl_sub(".orvanedl"));  // a hidden name has no extension
    auto info = Syncer::get_dl_sub_info(name);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cl_id, "abc");
    EXPECT_EQ(info->part_checksum_or_mtime, "a1b2c3");
    // The checksum alone decides here: the name was made with time 0, yet time 5 does not make it
    // stale.
    EXPECT_FALSE(info->is_stale("md5:0123456789a1b2c3", 5));
    EXPECT_TRUE(info->is_stale("md5:ffffffffffffffff", 5));
    EXPECT_TRUE(info->is_stale(std::nullopt, 5));
}

TEST_F(NamesTest, WithoutAChecksumTheModificationTimeTellsVersionsApart) {
    const std::string name = syncer->get_dl_sub_name(item("id-with-dashes", std::nullopt, 1700000000.25));
    EXPECT_EQ(name, ".~id-with-dashes-000.25.orvanedl");
    auto info = Syncer::get_dl_sub_info(name);
    ASSERT_TRUE(info);
    // The id may hold dashes: the part is after the last one.
    EXPECT_EQ(info->cl_id, "id-with-dashes");
    EXPECT_EQ(info->part_checksum_or_mtime, "000.25");
    EXPECT_FALSE(info->is_stale(std::nullopt, 1700000000.25));
    // One second later the last six characters turn from 000.25 into 001.25, so the partial file
    // no longer matches.
    EXPECT_TRUE(info->is_stale(std::nullopt, 1700000001.25));
}

TEST_F(NamesTest, CloudIdsCannotLeaveTheDestinationFolder) {
    const std::string name = syncer->get_dl_sub_name(item("../../etc/x", "sha1:aaaaaabbbbbb"));
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(Syncer::get_dl_sub_info("no-prefix.txt"), std::nullopt);
    // Prefix and extension are right, but without a dash there is no place to split the id from
    // the part.
    EXPECT_EQ(Syncer::get_dl_sub_info(".~nodash.orvanedl"), std::nullopt);
}

TEST(Endpoints, DerivedFromTheHost) {
    auto prod = Endpoints::for_host("example.com");
    EXPECT_EQ(prod.error_report, "https://example.com/error-report");
    EXPECT_EQ(prod.connect, "https://connect.example.com/connect");
    EXPECT_EQ(prod.vemba_connect, "https://example.com/connect");
    auto local = Endpoints::for_host("localhost:8080");
    EXPECT_EQ(local.error_report, "http://localhost:8080/error-report");
    EXPECT_EQ(local.connect, "http://connect.localhost:8080/connect");
    // Only the host decides: a name that merely starts with localhost is a remote host.
    EXPECT_EQ(Endpoints::for_host("localhost.evil.com").connect, "https://connect.localhost.evil.com/connect");
    // An address given for connect replaces that one only; error_report still comes from the host.
    auto given = Endpoints::for_host("example.com", std::nullopt, "http://127.0.0.1:9/connect");
    EXPECT_EQ(given.connect, "http://127.0.0.1:9/connect");
    EXPECT_EQ(given.error_report, "https://example.com/error-report");
}

TEST(SyncerStateText, NamesTheEnumeration) {
    EXPECT_EQ(state_text(SyncerState::BOOTING), "SyncerState.BOOTING");
    // what() returns a char pointer, so STREQ is needed to compare the text and not the addresses.
    EXPECT_STREQ(SyncerStateError(SyncerState::BOOTING).what(), "Invalid syncer state: SyncerState.BOOTING");
}

}  // namespace
}  // namespace orvane::sync::testing
