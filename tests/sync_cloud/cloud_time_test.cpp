/*
 * Checks the conversions between Unix seconds and two text forms, the cloud's ISO times and HTTP
 * dates. Most tests walk a table of text and number pairs and print the failing row's input. The
 * two readers fail differently: a bad cloud time reads as the error timestamp, while a bad HTTP
 * date throws CloudTimeError. Writing throws as well when the number has no four-digit year.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sync/cloud/cloud_time.h"

namespace orvane::cloud {
namespace {

// The fraction is read by place value, so ".9" means 900 ms and not 9 ms. Days are checked against
// their month: 29 February 2024 passes and 30 February 2021 does not. A numeric offset such as
// +01:00 is refused, although it is valid ISO 8601.
TEST(CloudTime, ReadsCloudTimes) {
    struct Case {
        const char* text;
        double seconds;
    } cases[] = {
        {"2021-03-04T05:06:07.891Z", 1614834367.891},
        {"2021-03-04T05:06:07Z", 1614834367.0},
        {"2021-03-04T05:06:07.8912345Z", 1614834367.891},  // seven digits, cut to three
        {"2021-03-04T05:06:07.9Z", 1614834367.9},
        {"2021-03-04T05:06:07.000z", 1614834367.0},
        {"1970-01-01T00:00:00.000Z", 0.0},
        {"2024-02-29T23:59:59.999Z", 1709251199.999},
        // Anything that is no cloud time reads as the error timestamp.
        {"", ERROR_TIMESTAMP_SECONDS},
        {"garbage", ERROR_TIMESTAMP_SECONDS},
        {"2021-03-04T05:06:07.891", ERROR_TIMESTAMP_SECONDS},
        {"2021-03-04T05:06:07.89aZ", ERROR_TIMESTAMP_SECONDS},
        {"2021-03-04 05:06:07Z", ERROR_TIMESTAMP_SECONDS},
        {"2021-02-30T05:06:07Z", ERROR_TIMESTAMP_SECONDS},
        {"2021-13-04T05:06:07Z", ERROR_TIMESTAMP_SECONDS},
        {"2021-03-04T05:06:07+01:00", ERROR_TIMESTAMP_SECONDS},
        {"2021-03-04T05:06:07.891Zjunk", ERROR_TIMESTAMP_SECONDS},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(cl_to_unix_time(c.text), c.seconds) << c.text;
    EXPECT_DOUBLE_EQ(cl_to_unix_time(ERROR_TIMESTAMP), ERROR_TIMESTAMP_SECONDS);
}

// With truncate set the fraction and its dot vanish altogether. Negative seconds are raised to the
// epoch, so -5 gives 1970 and no error.
TEST(CloudTime, WritesCloudTimes) {
    struct Case {
        double seconds;
        bool truncate;
        const char* text;
    } cases[] = {
        {1614834367.891, false, "2021-03-04T05:06:07.891Z"},
        {1614834367.891, true, "2021-03-04T05:06:07Z"},
        {1614834367.0, false, "2021-03-04T05:06:07.000Z"},
        {1614834367.9999, false, "2021-03-04T05:06:07.999Z"},  // cut, not rounded up a second
        {-5, false, "1970-01-01T00:00:00.000Z"},
        {0.001, false, "1970-01-01T00:00:00.001Z"},
        {253402300799.0, false, "9999-12-31T23:59:59.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(unix_to_cl_time(c.seconds, c.truncate), c.text) << c.seconds;
}

// Near 1.6e9 neighbouring doubles lie about 2.4e-7 apart, so .891 is not held exactly, and a
// writer that simply cuts the fraction could print .890.
TEST(CloudTime, RoundTripsMilliseconds) {
    for (double s : {1.0, 1614834367.891, 1700000000.123, 1234567890.5})
        EXPECT_DOUBLE_EQ(cl_to_unix_time(unix_to_cl_time(s)), s);
}

TEST(CloudTime, RefusesTimesNoCalendarHolds) {
    EXPECT_THROW(unix_to_cl_time(std::numeric_limits<double>::quiet_NaN()), CloudTimeError);
    EXPECT_THROW(unix_to_cl_time(std::numeric_limits<double>::infinity()), CloudTimeError);
    // This is 10000-01-01T00:00:00Z, one second past the last value that the writing test accepts.
    EXPECT_THROW(unix_to_cl_time(253402300800.0), CloudTimeError);
}

// The five rows name one instant: 09:28 at +0200 and 02:28 EST (five hours behind) are both 07:28
// UTC. The weekday and the seconds may be absent, and the year 15 means 2015.
TEST(CloudTime, ReadsHttpDates) {
    struct Case {
        const char* text;
        double seconds;
    } cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480.0},
        {"21 Oct 2015 07:28:00 GMT", 1445412480.0},
        {"Wed, 21 Oct 2015 09:28:00 +0200", 1445412480.0},
        {"Wed, 21 Oct 2015 02:28:00 EST", 1445412480.0},
        {"Wed, 21 Oct 15 07:28 UT", 1445412480.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(http_to_unix_time(c.text), c.seconds) << c.text;
    for (const char* bad : {"", "yesterday", "Wed, 32 Oct 2015 07:28:00 GMT",
                            "Wed, 21 Foo 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 XYZ"})
        EXPECT_THROW(http_to_unix_time(bad), CloudTimeError) << bad;
}

}  // namespace
}  // namespace orvane::cloud
