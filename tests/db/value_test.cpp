/*
 * Checks both directions of the conversion between C++ types and SQLite values, then how rows show
 * secrets. Value's constructors pick the stored form, from_value converts back and names the
 * column in its error, and Row gives access by name or index.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "db/value.h"
#include "test_dbs.h"

namespace orvane::db {
namespace {

using testing::Kind;

TEST(Value, BindsPlainValuesAsSqliteStoresThem) {
    EXPECT_EQ(Value(true).as_int(), 1);
    EXPECT_EQ(Value(std::uint32_t{7}).as_int(), 7);
    EXPECT_EQ(Value(Kind::FOLDER).as_text(), "FOLDER");
    EXPECT_EQ(Value(std::filesystem::path("/a/b")).as_text(), "/a/b");
    EXPECT_EQ(Value(conceal("s3cret")).as_text(), "s3cret");
    EXPECT_TRUE(Value(std::optional<int>()).is_null());
    EXPECT_TRUE(Value(std::nullopt).is_null());
    // Lists, maps and JSON are stored as JSON text.
    EXPECT_EQ(Value(std::vector<std::string>{"a", "b"}).as_text(), R"(["a","b"])");
    EXPECT_EQ(Value(std::map<std::string, int>{{"k", 1}}).as_text(), R"({"k":1})");
    // The keys keep their insertion order, z before a, so the stored text is not sorted.
    EXPECT_EQ(Value(Json{{"z", 1}, {"a", 2}}).as_text(), R"({"z":1,"a":2})");
    // 2^63 is one more than the largest signed 64-bit integer, which is the widest integer SQLite
    // stores.
    EXPECT_THROW(Value(std::uint64_t{1} << 63), DBError);
}

TEST(Value, ReadingRefusesWhatDoesNotFit) {
    EXPECT_EQ(from_value<std::optional<int>>(Value()), std::nullopt);
    EXPECT_EQ(from_value<Kind>(Value("FILE"), "kind"), Kind::FILE);
    EXPECT_EQ(from_value<double>(Value(3)), 3.0);
    // A real number with no fraction is accepted as an integer; 1.5 in the cases below is refused.
    EXPECT_EQ(from_value<std::int64_t>(Value(4.0)), 4);
    EXPECT_EQ((from_value<std::vector<int>>(Value("[1,2]"))), (std::vector<int>{1, 2}));

    struct Case {
        std::function<void()> read;
        std::string message;
    };
    const Case cases[] = {
        {[] { from_value<std::string>(Value(), "name"); }, "Column 'name': expected a text, found NULL."},
        {[] { from_value<int>(Value("x"), "n"); }, "Column 'n': expected an integer, found a text."},
        {[] { from_value<std::int8_t>(Value(300), "n"); }, "Column 'n': expected an integer in range, found an integer."},
        {[] { from_value<int>(Value(1.5), "n"); }, "Column 'n': expected an integer, found a real number."},
        {[] { from_value<Kind>(Value("LINK"), "kind"); }, "Column 'kind': 'LINK' is not a valid Kind"},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.message;
        } catch (const DBError& e) {
            // Compares just the leading part, so a message may continue after the expected text,
            // such as after "is not a valid Kind".
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
    EXPECT_THROW(from_value<std::vector<int>>(Value("[1,"), "list"), DBError);
}

TEST(Value, SecretsStayConcealedInText) {
    // Passing the secret to Value directly turns it into text, so repr() shows it. The row below
    // wraps it in Value::Variant instead, which keeps the ConcealedStr type: repr() prints '***',
    // while get<ConcealedStr> still yields the real text.
    EXPECT_EQ(Value(ConcealedStr("tok")).repr(), "'tok'");  // bound: a plain text from here on
    auto row = Row(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id", "token"}),
                   {Value(1), Value(Value::Variant(ConcealedStr("tok")))});
    EXPECT_EQ(row.repr(), "Row(id=1, token='***')");
    EXPECT_EQ(row.get<ConcealedStr>("token").value(), "tok");
    EXPECT_THROW(row["missing"], DBError);
    // Two columns have the indexes 0 and 1, so 2 is the first one out of range.
    EXPECT_THROW(row[2], DBError);
}

}  // namespace
}  // namespace orvane::db
