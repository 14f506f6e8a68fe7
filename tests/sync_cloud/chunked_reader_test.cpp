/*
 * Checks that an in-memory reader hands out a byte range as chunks which, drained through the
 * cursor, join up to exactly that range.
 */
#include <gtest/gtest.h>

#include "sync/cloud/chunked_reader.h"

namespace orvane::cloud {
namespace {

std::string drain(ChunkCursor& cursor, size_t* chunks = nullptr) {
    std::string out;
    size_t n = 0;
    while (auto c = cursor.next()) {
        out += *c;
        ++n;
    }
    if (chunks) *chunks = n;
    return out;
}

TEST(BytesChunkedReader, ReadsRangesInChunks) {
    BytesChunkedReader reader("0123456789", 4);
    EXPECT_EQ(reader.size(), 10u);
    size_t chunks = 0;
    EXPECT_EQ(drain(*reader.read_chunks(0, std::nullopt), &chunks), "0123456789");
    // Ten bytes at a chunk size of 4 take three chunks: 4 + 4 + 2.
    EXPECT_EQ(chunks, 3u);
    EXPECT_EQ(drain(*reader.read_chunks(3, 5)), "34567");
    EXPECT_EQ(drain(*reader.read_chunks(8, 100)), "89");
    // A start equal to the size is a valid, empty range; one past it is an error.
    EXPECT_EQ(drain(*reader.read_chunks(10, std::nullopt)), "");
    EXPECT_THROW(reader.read_chunks(11, std::nullopt), ReadError);
}

}  // namespace
}  // namespace orvane::cloud
