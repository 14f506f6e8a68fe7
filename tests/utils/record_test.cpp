/*
 * Checks what the record macros give a struct: JSON in both directions, a text form, a null value
 * and copies of its base parts. FSItem and CloudItem are small records; Synced inherits both and
 * adds tags and a token. The tests mostly convert one sample Synced, whose token must survive in
 * JSON but stay hidden in text.
 */
#include <gtest/gtest.h>

#include "utils/record.h"

namespace demo {

ORVANE_STRING_ENUM(Kind, FILE, FOLDER)

struct FSItem {
    std::string path;
    std::optional<std::int64_t> size;
    double mtime = 0;
    bool operator==(const FSItem&) const = default;
};
// Fields are written to JSON and text in the order listed here, so reordering the list changes
// both outputs.
ORVANE_RECORD(FSItem, path, size, mtime)

struct CloudItem {
    std::string cloud_id;
    Kind kind = Kind::FILE;
    bool operator==(const CloudItem&) const = default;
};
ORVANE_RECORD(CloudItem, cloud_id, kind)

struct Synced : FSItem, CloudItem {
    std::vector<std::string> tags;
    orvane::ConcealedStr token;
    ORVANE_AS(FSItem)
    ORVANE_AS(CloudItem)
    bool operator==(const Synced&) const = default;
};
// The fields of the two bases come first, in the order the bases are named, followed by tags and
// token.
ORVANE_RECORD_EXTENDS2(Synced, FSItem, CloudItem, tags, token)

}  // namespace demo

namespace {

using demo::Synced;

Synced sample() {
    Synced s;
    // The apostrophe is deliberate input for the text form, which then puts the path in double
    // quotes instead of single ones.
    s.path = "a/b's.txt";
    s.size = 12;
    s.mtime = 1700000000.0;
    s.cloud_id = "X1";
    s.kind = demo::Kind::FOLDER;
    s.tags = {"t"};
    s.token = orvane::conceal("hunter2");
    return s;
}

TEST(Record, JsonKeepsDeclarationOrderAndRoundTrips) {
    nlohmann::ordered_json j = sample();
    EXPECT_EQ(j.dump(),
              R"({"path":"a/b's.txt","size":12,"mtime":1700000000.0,"cloud_id":"X1",)"
              R"("kind":"FOLDER","tags":["t"],"token":"hunter2"})");
    EXPECT_EQ(j.get<Synced>(), sample());

    auto empty = orvane::record_null<Synced>();
    nlohmann::ordered_json je = empty;
    // An empty optional is written as an explicit null, not left out.
    EXPECT_TRUE(je["size"].is_null());
    EXPECT_EQ(je.get<Synced>(), empty);
}

TEST(Record, JsonRejectsMissingRequiredFieldButNotOptional) {
    // size is missing and reads back as no value, because it is optional. mtime is the integer 1
    // and is still accepted for a double.
    auto j = nlohmann::ordered_json::parse(R"({"path":"p","mtime":1,"cloud_id":"c","kind":"FILE","tags":[],"token":""})");
    EXPECT_FALSE(j.get<Synced>().size.has_value());
    j.erase("path");
    EXPECT_THROW(j.get<Synced>(), std::invalid_argument);
    EXPECT_THROW(nlohmann::ordered_json::parse("[1]").get<Synced>(), std::invalid_argument);
}

TEST(Record, TextFormConcealsSecrets) {
    std::string text = fmt::format("{}", sample());
    EXPECT_EQ(text,
              "Synced(path=\"a/b's.txt\", size=12, mtime=1700000000.0, cloud_id='X1', "
              "kind='FOLDER', tags=['t'], token='***')");
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(orvane::repr(orvane::record_null<demo::FSItem>()), "FSItem(path='', size=None, mtime=0.0)");
}

TEST(Record, CastsToParts) {
    auto s = sample();
    EXPECT_EQ(s.as_FSItem(), (demo::FSItem{"a/b's.txt", 12, 1700000000.0}));
    EXPECT_EQ(s.as_CloudItem(), (demo::CloudItem{"X1", demo::Kind::FOLDER}));
    auto other = s;
    // The token takes part in equality, so two records that differ only there are unequal even
    // though they print the same.
    other.token = orvane::conceal("other");
    EXPECT_NE(other, s);
}

}  // namespace
