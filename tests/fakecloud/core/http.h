#pragma once
// Small HTTP helpers shared by every fake provider: absolute base addresses, form and query
// decoding, byte ranges, time stamps and identifiers.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orvane::fakecloud {

using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

// "scheme://host[:port]" the client used to reach us: X-Forwarded-Proto/X-Forwarded-Host when a
// TLS-terminating proxy sits in front, else the Host header, else the fallback.
std::string base_url(const httplib::Request& req, const std::string& fallback);

std::string url_decode(std::string_view text, bool plus_is_space = true);
std::string url_encode(std::string_view text);
// "a=1&b=2" into a map (the last value of a repeated name wins).
std::map<std::string, std::string> parse_form(std::string_view body);

void reply_json(httplib::Response& res, int status, const Json& body);

// One byte range of a resource of `size` bytes from a "bytes=a-b" / "bytes=a-" / "bytes=-n" header.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};
enum class RangeResult { NONE, OK, UNSATISFIABLE };
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out);

// RFC 3339 with milliseconds in UTC ("2024-05-01T10:00:00.000Z"), and back (accepts a missing
// fraction, a missing zone, "Z" or an offset). nullopt for text that is no time.
std::string format_time(TimePoint t);
std::optional<TimePoint> parse_time(std::string_view text);

// Random identifiers drawn from a thread-safe generator.
std::string random_token(std::size_t length, std::string_view alphabet);
std::string random_id(std::size_t length);  // letters, digits, '-' and '_'

std::string sha256_hex(std::string_view data);
std::string sha256_raw(std::string_view data);
std::string base64url_nopad(std::string_view data);

}  // namespace orvane::fakecloud
