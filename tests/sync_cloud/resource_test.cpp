/*
 * Exercises typed access to JSON objects from cloud services. A Resource keeps the JSON it was
 * read from, and declared attributes describe how to convert one key when it is read or set.
 * Conversion happens on access, so unknown keys survive a round trip and a badly shaped value
 * fails when it is asked for, not when the text is parsed. The three small types below stand for a
 * nested object, a list item and the outer object holding both.
 */
#include <gtest/gtest.h>

#include "sync/cloud/resource.h"

namespace orvane::cloud {
namespace {

struct Quota : Resource {
    ORVANE_RESOURCE(Quota)
    static inline const Attr<LongInt> limit{"limit"};
    // LongInt numbers travel as JSON strings: 5 is written as "5". That keeps digits which a
    // reader using doubles would lose.
    static inline const Attr<LongInt> usage{"usage"};
};

struct Item : Resource {
    ORVANE_RESOURCE(Item)
    static inline const Attr<Field<std::string>> id{"id"};
    static inline const Attr<CloudTime> modifiedTime{"modifiedTime"};
    static inline const Attr<LongInt> size{"size"};
    // The second argument is the value given by a read when the key is absent; it does not get
    // into the output.
    static inline const Attr<Field<bool>> trashed{"trashed", false};
    static inline const Attr<List<Field<std::string>>> parents{"parents"};
};

struct About : Resource {
    ORVANE_RESOURCE(About)
    static inline const Attr<Quota> storageQuota{"storageQuota"};
    static inline const Attr<List<Item>> items{"items"};
    // A shortcut through a nested object: it reads and writes the key "limit" inside
    // "storageQuota".
    static inline const Alias<LongInt> quota_limit{"storageQuota", "limit"};
    static inline const Attr<Field<std::string>> uploadUrl{"uploadUrl"};

protected:
    // Affects the text form only. Reading the attribute and writing JSON still give the real
    // value.
    bool is_secret_key(std::string_view key) const override { return key == "uploadUrl"; }
};

// Mixes declared keys with undeclared ones, such as "kind", "usageInDrive", "extra" and "user", at
// several depths. The usage figure is 2^53 + 1, the first whole number a double cannot hold.
constexpr const char* ABOUT_TEXT =
    R"({"kind":"drive#about","storageQuota":{"limit":"16106127360","usage":"9007199254740993","usageInDrive":"1"},)"
    R"("items":[{"id":"a","modifiedTime":"2021-03-04T05:06:07.891Z","size":"12","extra":[1,{"x":null}]},)"
    R"({"id":"b","parents":["p1","p2"],"trashed":true}],"user":{"displayName":"Ann"}})";

TEST(Resource, RoundTripKeepsUndeclaredKeysInOrder) {
    auto about = from_json<About>(ABOUT_TEXT);
    ASSERT_TRUE(about);
    // Compares the written text, so key order counts as well as content.
    EXPECT_EQ(about->to_json(), Json::parse(ABOUT_TEXT).dump());
    // Read again from its own output: nothing changes.
    EXPECT_EQ(*from_json<About>(about->to_json()), *about);
}

TEST(Resource, ReadsDeclaredKinds) {
    auto about = *from_json<About>(ABOUT_TEXT);
    auto quota = about.value(About::storageQuota);
    EXPECT_EQ(quota.get(Quota::limit), 16106127360);
    EXPECT_EQ(quota.get(Quota::usage), 9007199254740993);  // more than a double holds exactly
    EXPECT_EQ(quota.raw("usageInDrive"), "1");
    EXPECT_EQ(about.get(About::quota_limit), 16106127360);

    auto items = about.value(About::items);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_DOUBLE_EQ(*items[0].get(Item::modifiedTime), 1614834367.891);
    EXPECT_EQ(items[0].get(Item::size), 12);
    EXPECT_EQ(items[0].get(Item::trashed), false);  // the declared default
    // This attribute has no declared default, so a missing key gives an empty optional, unlike
    // "trashed" above.
    EXPECT_FALSE(items[0].get(Item::parents));
    EXPECT_EQ(items[0].raw("extra").dump(), R"([1,{"x":null}])");
    EXPECT_EQ(items[1].get(Item::trashed), true);
    EXPECT_EQ(items[1].get(Item::parents), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_FALSE(items[1].get(Item::modifiedTime));
}

TEST(Resource, WritesOnlyTheAttributesSet) {
    Item item;
    // Setters return the item, so they can be chained, and keys are written in the order set. The
    // size 2^60 comes out as the string 1152921504606846976.
    item.set(Item::id, "x").set(Item::modifiedTime, 1614834367.891).set(Item::size, 1LL << 60);
    EXPECT_EQ(item.to_json(),
              R"({"id":"x","modifiedTime":"2021-03-04T05:06:07.891Z","size":"1152921504606846976"})");
    // The default is what reading gives; it is never written.
    EXPECT_EQ(item.get(Item::trashed), false);
    EXPECT_FALSE(item.has("trashed"));

    About about;
    about.set(About::quota_limit, 5);  // makes the nested object on the way
    about.set(About::items, {item});
    EXPECT_EQ(about.to_json(),
              R"({"storageQuota":{"limit":"5"},"items":[{"id":"x","modifiedTime":"2021-03-04T05:06:07.891Z","size":"1152921504606846976"}]})");
}

TEST(Resource, AbsentAndEmptyInput) {
    // Empty text and a null JSON value give no object at all, while "{}" gives an object with
    // nothing in it.
    EXPECT_FALSE(from_json<Item>(""));
    EXPECT_FALSE(from_raw<Item>(Json()));
    auto about = *from_json<About>("{}");
    // The object on the alias's path is missing, and the read gives an empty result instead of
    // failing.
    EXPECT_FALSE(about.get(About::quota_limit));
    EXPECT_FALSE(about.get(About::storageQuota));
    // A null value reads as absent.
    EXPECT_FALSE(from_json<Item>(R"({"size":null})")->get(Item::size));
}

TEST(Resource, BadShapesFailWithTheKeyNamed) {
    // A wrong outer shape or broken JSON fails at once, because there is no object to keep.
    EXPECT_THROW(from_json<Item>("[1,2]"), ResourceError);
    EXPECT_THROW(from_json<Item>("{not json"), ResourceError);
    // The fragment is the type name and key that the message must contain. The long number has
    // twenty digits and does not fit in 64 bits, so it must fail instead of wrapping.
    struct Case {
        const char* text;
        const char* fragment;
    } cases[] = {
        {R"({"size":"12a"})", "Item.size"},
        {R"({"size":"99999999999999999999"})", "Item.size"},
        {R"({"size":true})", "Item.size"},
        {R"({"id":5})", "Item.id"},
        {R"({"parents":{"a":1}})", "Item.parents"},
        {R"({"modifiedTime":17})", "Item.modifiedTime"},
    };
    for (const auto& c : cases) {
        // Parsing succeeds even though a value is bad. Each text has one key, so three of the four
        // reads find nothing and pass, and the error comes from the read of the bad one.
        auto item = *from_json<Item>(c.text);
        try {
            (void)item.get(Item::size);
            (void)item.get(Item::id);
            (void)item.get(Item::parents);
            (void)item.get(Item::modifiedTime);
            ADD_FAILURE() << c.text << " was read";
        } catch (const ResourceError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
    // A bad cloud time is not a failure: it reads as the error timestamp.
    EXPECT_DOUBLE_EQ(*from_json<Item>(R"({"modifiedTime":"soon"})")->get(Item::modifiedTime),
                     1420070400.0);
    // For an absent key value() throws, where get() would return an empty optional.
    EXPECT_THROW(About().value(About::storageQuota), ResourceError);
}

TEST(Resource, TextFormMasksSecrets) {
    auto about = *from_json<About>(R"({"uploadUrl":"https://up/session?token=s3cr3t","kind":"k"})");
    // The mask replaces the whole value, and the undeclared "kind" is still shown. The next check
    // confirms that the stored address is unchanged.
    EXPECT_EQ(about.repr(), R"(About({'uploadUrl': '***', 'kind': 'k'}))");
    EXPECT_EQ(about.value(About::uploadUrl), "https://up/session?token=s3cr3t");
}

}  // namespace
}  // namespace orvane::cloud
