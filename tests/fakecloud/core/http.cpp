/*
 * Small HTTP helpers: building the server's own address, coding URLs and forms, replying with
 * JSON, reading byte ranges, converting timestamps, and making tokens and digests. They are free
 * functions that work on their arguments, apart from the random ones, which share a single engine
 * behind a mutex. The parsers report malformed input through their return value or keep it as
 * literal text, so callers choose the reply.
 */
#include "fakecloud/core/http.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>
#include <mutex>
#include <random>

#include <httplib.h>
#include <openssl/evp.h>

#include "sync/cloud/hashes/hashes.h"

namespace orvane::fakecloud {

// Forwarded headers win over Host, so behind a proxy the address is the one the client used.
// Without any host the fallback is returned whole and the forwarded protocol is ignored.
std::string base_url(const httplib::Request& req, const std::string& fallback) {
    // Each proxy may append its own value; the first is kept and trimmed, so "a.test, b.test"
    // gives "a.test".
    auto first_of = [](std::string value) {
        auto comma = value.find(',');
        if (comma != std::string::npos) value.resize(comma);
        auto b = value.find_first_not_of(" \t");
        auto e = value.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    };
    std::string host = first_of(req.get_header_value("X-Forwarded-Host"));
    std::string proto = first_of(req.get_header_value("X-Forwarded-Proto"));
    if (host.empty()) {
        host = req.get_header_value("Host");
    }
    if (host.empty()) {
        return fallback;
    }
    if (proto.empty()) {
        proto = "http";
    }
    return proto + "://" + host;
}

// An incomplete or non-hex escape is kept as it stands: "%41" becomes "A", but "%4" and "%zz" stay
// unchanged.
std::string url_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string url_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would index outside HEX below. Encoding goes byte
    // by byte, so a space gives "%20" and a multi-byte UTF-8 character gives one escape per byte.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    return out;
}

std::map<std::string, std::string> parse_form(std::string_view body) {
    std::map<std::string, std::string> out;
    while (!body.empty()) {
        auto amp = body.find('&');
        auto pair = body.substr(0, amp);
        // Without another '&' the view becomes empty, which ends the loop.
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            out[url_decode(pair)] = "";
        } else {
            // Splitting comes before decoding, so an escaped '&' or '=' stays inside its value. A
            // repeated key keeps the last value: "a=1&a=2" gives "2".
            out[url_decode(pair.substr(0, eq))] = url_decode(pair.substr(eq + 1));
        }
    }
    return out;
}

void reply_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// NONE covers an absent header and one that is malformed or unsupported, to be answered as if no
// range was asked for; UNSATISFIABLE is a well-formed range with no byte inside the content. out
// is written only on OK, and both its ends are inclusive.
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
    if (header.empty()) return RangeResult::NONE;
    constexpr std::string_view PREFIX = "bytes=";
    if (header.substr(0, PREFIX.size()) != PREFIX) return RangeResult::NONE;
    auto range_spec = header.substr(PREFIX.size());
    if (range_spec.find(',') != std::string_view::npos) return RangeResult::NONE;  // many ranges: whole body
    auto dash = range_spec.find('-');
    if (dash == std::string_view::npos) return RangeResult::NONE;
    auto a = range_spec.substr(0, dash);
    auto b = range_spec.substr(dash + 1);
    auto number = [](std::string_view s, std::uint64_t& v) {
        // Nineteen digits always fit in 64 bits, so the sum below cannot overflow.
        if (s.empty() || s.size() > 19) return false;
        v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    std::uint64_t x = 0, y = 0;
    if (a.empty()) {
        if (!number(b, y)) return RangeResult::NONE;
        if (y == 0 || size == 0) return RangeResult::UNSATISFIABLE;
        // A suffix range counts from the end: "bytes=-30" of 100 bytes gives 70 to 99, and a
        // suffix longer than the content gives all of it.
        out.first = y >= size ? 0 : size - y;
        out.last = size - 1;
        return RangeResult::OK;
    }
    if (!number(a, x)) return RangeResult::NONE;
    // A reversed range is malformed rather than unsatisfiable, so it is tested before the size.
    if (!b.empty() && (!number(b, y) || y < x)) return RangeResult::NONE;
    if (x >= size) return RangeResult::UNSATISFIABLE;
    out.first = x;
    // x is below size here, so size - 1 cannot wrap. "bytes=90-200" of 100 bytes is cut to 90 to
    // 99.
    out.last = b.empty() ? size - 1 : std::min(y, size - 1);
    return RangeResult::OK;
}

std::string format_time(TimePoint t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    long frac = static_cast<long>(ms % 1000);
    // Division rounds toward zero, so times before 1970 need a borrow: -1 ms becomes second -1
    // with 999 ms, printed as 1969-12-31T23:59:59.999Z.
    if (frac < 0) {
        frac += 1000;
        secs -= 1;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

// Takes a date alone, meaning midnight, or a date and time with an optional fraction and an
// optional "Z" or offset. Without a zone the time is read as UTC, and leftover text gives nullopt.
std::optional<TimePoint> parse_time(std::string_view text) {
    int y, mo, d, h = 0, mi = 0, s = 0;
    int n = 0;
    std::string str(text);
    // %n stores how many characters were read; requiring 10 refuses short fields such as
    // "2024-1-5".
    if (std::sscanf(str.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return std::nullopt;
    std::size_t pos = 10;
    long long millis = 0;
    int offset_minutes = 0;
    if (pos < str.size() && (str[pos] == 'T' || str[pos] == 't' || str[pos] == ' ')) {
        int m = 0;
        if (std::sscanf(str.c_str() + pos + 1, "%2d:%2d:%2d%n", &h, &mi, &s, &m) != 3 || m != 8) return std::nullopt;
        pos += 9;
        if (pos < str.size() && str[pos] == '.') {
            ++pos;
            long long scale = 100;
            while (pos < str.size() && std::isdigit(static_cast<unsigned char>(str[pos]))) {
                // Digits after the third are read but add nothing, since scale has reached 0:
                // ".1239" gives 123 ms.
                millis += (str[pos] - '0') * scale;
                scale /= 10;
                ++pos;
            }
        }
        if (pos < str.size()) {
            if (str[pos] == 'Z' || str[pos] == 'z') {
                ++pos;
            } else if (str[pos] == '+' || str[pos] == '-') {
                int oh = 0, om = 0, m2 = 0;
                if (std::sscanf(str.c_str() + pos + 1, "%2d:%2d%n", &oh, &om, &m2) != 2 || m2 != 5) return std::nullopt;
                // The offset is subtracted at the end to reach UTC: "+02:00" gives 120, so 12:00
                // becomes 10:00.
                offset_minutes = (str[pos] == '+' ? 1 : -1) * (oh * 60 + om);
                pos += 6;
            }
        }
    }
    if (pos != str.size()) return std::nullopt;
    // A second of 60 passes, and timegm carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, whereas mktime would apply the machine's time zone.
    std::time_t secs = timegm(&tm);
    return TimePoint(std::chrono::seconds(secs) - std::chrono::minutes(offset_minutes)) +
           std::chrono::milliseconds(millis);
}

namespace {
// The engine is not thread-safe, so this lock has to be held while drawing from it.
std::mutex rng_mutex;
std::mt19937_64& rng() {
    static std::mt19937_64 engine{std::random_device{}()};
    return engine;
}
}  // namespace

std::string random_token(std::size_t length, std::string_view alphabet) {
    std::lock_guard lock(rng_mutex);
    std::string out(length, ' ');
    // Both bounds are inclusive, hence the - 1. The alphabet must not be empty, or the subtraction
    // would wrap.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (auto& c : out) c = alphabet[pick(rng())];
    return out;
}

std::string random_id(std::size_t length) {
    // These 64 characters are all ones that url_encode leaves alone, so an id can go into a URL as
    // it is.
    return random_token(length, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_");
}

std::string sha256_hex(std::string_view data) {
    sync::hashes::EvpHasher hasher(sync::hashes::EvpHasher::Algorithm::SHA256);
    hasher.update(data);
    return hasher.hex_digest();
}

// Returns the 32 digest bytes themselves, not 64 hex digits. Zero bytes may occur, so take the
// length from the string.
std::string sha256_raw(std::string_view data) {
    sync::hashes::EvpHasher hasher(sync::hashes::EvpHasher::Algorithm::SHA256);
    hasher.update(data);
    auto d = hasher.digest();
    return std::string(d.begin(), d.end());
}

std::string base64url_nopad(std::string_view data) {
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    std::string out = sync::hashes::to_base64(bytes);
    // Swaps the two characters with a meaning in URLs, and the padding is then cut off: 32 bytes
    // give 43 characters instead of 44.
    for (auto& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

}  // namespace orvane::fakecloud
