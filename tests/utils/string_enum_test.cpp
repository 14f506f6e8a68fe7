/*
 * Checks the conversion of enums to text and back, their JSON form and the bit operators of flag
 * enums. The demo enums cover text that equals the member name, text given separately for each
 * member, and plain unsigned bits.
 */
#include <gtest/gtest.h>

#include <map>

#include "utils/string_enum.h"

namespace demo {
ORVANE_STRING_ENUM(ExportOption, LINK, MS_OFFICE, OPEN_DOCUMENT)
ORVANE_STRING_ENUM_VALUES(Cloud, (GD, "gd"), (OD, "od"), (DX, "dx"))
enum class Flag : unsigned { NONE = 0, A = 1, B = 2, C = 4 };
ORVANE_ENUM_FLAGS(Flag)
}  // namespace demo

namespace {

using demo::Cloud;
using demo::ExportOption;

TEST(StringEnum, TextAndParse) {
    EXPECT_EQ(orvane::to_text(ExportOption::MS_OFFICE), "MS_OFFICE");
    EXPECT_EQ(orvane::to_text(Cloud::DX), "dx");
    EXPECT_EQ(orvane::from_text<Cloud>("od"), Cloud::OD);
    EXPECT_EQ(fmt::format("{}", Cloud::GD), "gd");
    EXPECT_THROW(orvane::from_text<Cloud>("OD"), orvane::EnumError);  // case matters
    EXPECT_THROW(orvane::from_text<ExportOption>(""), orvane::EnumError);
    EXPECT_FALSE(orvane::try_from_text<Cloud>("xx").has_value());
    ASSERT_EQ(orvane::enum_members<Cloud>().size(), 3u);
    // Members are listed in declaration order, so index 2 is the third one declared.
    EXPECT_EQ(orvane::enum_members<Cloud>()[2].first, Cloud::DX);
}

TEST(StringEnum, Json) {
    nlohmann::ordered_json j = Cloud::OD;
    EXPECT_EQ(j.dump(), "\"od\"");
    EXPECT_EQ(j.get<Cloud>(), Cloud::OD);
    EXPECT_THROW(nlohmann::json("nope").get<Cloud>(), orvane::EnumError);
    // A JSON number is refused with the same exception as unknown text, even though 1 would be a
    // valid underlying value.
    EXPECT_THROW(nlohmann::json(1).get<Cloud>(), orvane::EnumError);

    std::map<Cloud, int> counts{{Cloud::DX, 2}, {Cloud::GD, 1}};
    // The map must become an object keyed by the enum text. By default nlohmann::json writes a map
    // whose keys are not strings as an array of pairs.
    nlohmann::ordered_json m = counts;
    ASSERT_TRUE(m.is_object());
    EXPECT_EQ(m["gd"], 1);
    EXPECT_EQ(m["dx"], 2);
    EXPECT_EQ((m.get<std::map<Cloud, int>>()), counts);
    EXPECT_THROW((nlohmann::json::parse(R"({"zz": 1})").get<std::map<Cloud, int>>()),
                 orvane::EnumError);
}

TEST(StringEnum, Flags) {
    using demo::Flag;
    Flag f = Flag::A | Flag::C;
    EXPECT_TRUE(orvane::has_flag(f, Flag::A));
    EXPECT_FALSE(orvane::has_flag(f, Flag::B));
    // Clears a single bit: A | C is 5, and removing A leaves 4, which is C.
    f &= ~Flag::A;
    EXPECT_EQ(f, Flag::C);
}

}  // namespace
