/*
 * Checks that coalesce returns its first non-empty argument, where an empty string, nullopt, zero
 * and an optional holding zero all count as empty.
 */
#include <gtest/gtest.h>

#include "utils/coalesce.h"

namespace {

TEST(Coalesce, FirstNonEmpty) {
    EXPECT_EQ(orvane::coalesce<std::string>("", "b", "c"), "b");
    EXPECT_EQ(orvane::coalesce<std::string>("", ""), "");
    EXPECT_EQ((orvane::coalesce<std::optional<int>>(std::nullopt, 0, 5)), std::optional<int>(5));
    EXPECT_EQ((orvane::coalesce<std::optional<int>>(std::nullopt, std::nullopt)), std::nullopt);
    EXPECT_EQ(orvane::coalesce<int>(0, 0, 7), 7);
}

}  // namespace
