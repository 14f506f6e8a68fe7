#pragma once
// The cloud time format: RFC 3339 in UTC with milliseconds and a "Z" ("2021-03-04T05:06:07.891Z"),
// held in the program as fractional seconds since the epoch.

#include <string>
#include <string_view>

#include "utils/errors.h"

namespace orvane::cloud {

inline constexpr const char* TIME_FORMAT = "%Y-%m-%dT%H:%M:%S";
// What an unreadable cloud timestamp becomes: old enough to lose every comparison with a real
// modification time, and never a failure that stops a listing.
inline constexpr std::string_view ERROR_TIMESTAMP = "2015-01-01T00:00:00.000Z";
inline constexpr double ERROR_TIMESTAMP_SECONDS = 1420070400.0;

class CloudTimeError : public orvane::Error {
public:
    using orvane::Error::Error;
};

// Cloud time text to seconds; digits of the fraction beyond milliseconds are cut. Anything that is
// no cloud time is logged and read as ERROR_TIMESTAMP.
double cl_to_unix_time(std::string_view text);

// Seconds to cloud time text; negative seconds write as the epoch. Throws CloudTimeError for a
// value no calendar date can hold (not finite, past year 9999).
std::string unix_to_cl_time(double seconds, bool truncate_ms = false);

// An RFC 2822 / HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT") to seconds. Throws CloudTimeError.
double http_to_unix_time(std::string_view text);

}  // namespace orvane::cloud
