/*
 * Checks the text file_size gives for byte counts around the unit boundaries, from 0 to the
 * largest 64-bit value.
 */
#include <gtest/gtest.h>

#include "utils/file_size.h"

namespace {

TEST(FileSize, Table) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // Units step by 1024, so 1536 reads 1.5 KB. Below 1024 the count is exact, and 1 alone takes
    // the singular.
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {3072, "3.0 KB"},
        {1024 * 1024 - 1, "1023.9 KB"},  // rounded down, never up to "1024.0 KB"
        {1024 * 1024, "1.0 MB"},
        {1024ull * 1024 * 1024 * 5 / 2, "2.5 GB"},
        {1024ull * 1024 * 1024 * 1024, "1.0 TB"},
        {1024ull * 1024 * 1024 * 1024 * 2048, "2048.0 TB"},  // nothing above TB
        {UINT64_MAX, "16777215.9 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvane::file_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
