/*
 * Converts cloud time texts and HTTP dates to seconds since the epoch, and seconds back to cloud
 * time text. Both readers fill a tm from the text and hand it to checked_timegm, which refuses
 * dates that do not exist. Problems are raised as CloudTimeError: cl_to_unix_time turns them into
 * a logged fallback value, while unix_to_cl_time and http_to_unix_time let them reach the caller.
 */
#include "sync/cloud/cloud_time.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "utils/log.h"
#include "utils/record.h"

namespace orvane::cloud {

namespace {

// True for an empty text too; to_int, which needs at least one digit, tests for that itself.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// timegm normalises impossible dates (February 30th becomes March 2nd); a cloud time that needed
// normalising is not a real date, so convert back and compare.
std::optional<std::time_t> checked_timegm(std::tm tm) {
    // timegm overwrites its argument with the normalised fields, so the requested ones are kept
    // aside. Its result alone cannot show failure, because -1 is also the valid time
    // 1969-12-31T23:59:59Z.
    std::tm want = tm;
    std::time_t t = ::timegm(&tm);
    std::tm back{};
    if (!::gmtime_r(&t, &back)) return std::nullopt;
    // Times of day are held to the same rule: hour 24 comes back as hour 0 of the next day and is
    // refused.
    if (back.tm_year != want.tm_year || back.tm_mon != want.tm_mon || back.tm_mday != want.tm_mday ||
        back.tm_hour != want.tm_hour || back.tm_min != want.tm_min || back.tm_sec != want.tm_sec)
        return std::nullopt;
    return t;
}

double parse_cloud_time(std::string_view text) {
    if (text.empty() || (text.back() != 'Z' && text.back() != 'z'))
        throw CloudTimeError("the text does not end with \"Z\"");
    std::string_view body = text.substr(0, text.size() - 1);
    std::string_view whole = body;
    std::string_view fraction;
    if (auto dot = body.rfind('.'); dot != std::string_view::npos) {
        whole = body.substr(0, dot);
        fraction = body.substr(dot + 1);
    }
    // An empty fraction passes, so "05:06:07Z" and "05:06:07.Z" both read as whole seconds.
    if (!all_digits(fraction)) throw CloudTimeError("the fraction of a second is not a number");

    std::string whole_text(whole);
    std::tm tm{};
    // strptime needs a terminated string, hence the copy. It stops where the format ends, so
    // checking for the terminator refuses leftovers such as a "+02:00" before the "Z".
    const char* end = ::strptime(whole_text.c_str(), TIME_FORMAT, &tm);
    if (!end || *end != '\0') throw CloudTimeError("the date does not match the cloud time format");
    auto seconds = checked_timegm(tm);
    if (!seconds) throw CloudTimeError("the date does not exist");

    double frac = 0;
    if (!fraction.empty()) {
        // Putting the digits after "0." keeps their place value: "5" gives 0.5, and "8919" is cut
        // to "891" and gives 0.891.
        std::string digits = "0." + std::string(fraction.substr(0, 3));
        frac = std::strtod(digits.c_str(), nullptr);
    }
    return static_cast<double>(*seconds) + frac;
}

}  // namespace

double cl_to_unix_time(std::string_view text) {
    try {
        return parse_cloud_time(text);
    } catch (const CloudTimeError& e) {
        log::warning("While parsing GD timestamp {}: {}", quote_text(text), e.what());
        return ERROR_TIMESTAMP_SECONDS;
    }
}

std::string unix_to_cl_time(double seconds, bool truncate_ms) {
    try {
        // Has to come before the cast to long long below, which is undefined for NaN and infinity.
        if (!std::isfinite(seconds)) throw CloudTimeError("the time is not a finite number");
        if (seconds < 0) seconds = 0;
        // Rounded to the microsecond first so 1614834367.891 (stored as ...890999) keeps its 891.
        double micros_total = std::round(seconds * 1e6);
        // 253402300800 is 10000-01-01T00:00:00Z, the first instant the format cannot write.
        if (micros_total >= 253402300800.0 * 1e6) throw CloudTimeError("the time is past year 9999");
        // For 1614834367.891 this is 1614834367891000, which splits into 1614834367 whole seconds
        // and 891 milliseconds and is written "2021-03-04T05:06:07.891Z". Milliseconds are cut,
        // not rounded, so 999999 spare microseconds give 999 and cannot carry into the next
        // second.
        auto micros = static_cast<long long>(micros_total);
        std::time_t whole = static_cast<std::time_t>(micros / 1000000);
        long long millis = (micros % 1000000) / 1000;
        std::tm tm{};
        if (!::gmtime_r(&whole, &tm)) throw CloudTimeError("the time has no calendar date");
        char buf[64];
        size_t n = std::strftime(buf, sizeof buf, TIME_FORMAT, &tm);
        std::string out(buf, n);
        if (!truncate_ms) out += fmt::format(".{:03d}", millis);
        return out + "Z";
    } catch (const CloudTimeError&) {
        log::warning("While converting the unix timestamp to cl_time (secs={})", seconds);
        throw;
    }
}

namespace {

// The words are views into s, so its text must outlive them. A run of separators yields no empty
// word, which zone_offset relies on when it reads zone[0].
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
        size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ',') ++i;
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The limit of four digits keeps atoi within range, and a sign is refused because it is not a
// digit.
int to_int(std::string_view s, std::string_view what) {
    if (s.empty() || s.size() > 4 || !all_digits(s))
        throw CloudTimeError(fmt::format("bad {} {}", what, quote_text(s)));
    return std::atoi(std::string(s).c_str());
}

// Offset of a zone in seconds east of UTC: numeric ("+0200") or one of RFC 2822's names.
int zone_offset(std::string_view zone) {
    // "-0330" gives 3 * 3600 + 30 * 60 = 12600, returned as -12600.
    if ((zone[0] == '+' || zone[0] == '-') && zone.size() == 5 && all_digits(zone.substr(1))) {
        int hh = to_int(zone.substr(1, 2), "zone");
        int mm = to_int(zone.substr(3, 2), "zone");
        int off = hh * 3600 + mm * 60;
        return zone[0] == '-' ? -off : off;
    }
    static constexpr std::pair<std::string_view, int> NAMES[] = {
        {"GMT", 0},       {"UT", 0},        {"UTC", 0},       {"Z", 0},
        {"EST", -5 * 3600}, {"EDT", -4 * 3600}, {"CST", -6 * 3600}, {"CDT", -5 * 3600},
        {"MST", -7 * 3600}, {"MDT", -6 * 3600}, {"PST", -8 * 3600}, {"PDT", -7 * 3600}};
    for (const auto& [name, off] : NAMES)
        if (iequals(zone, name)) return off;
    throw CloudTimeError(fmt::format("unknown time zone {}", quote_text(zone)));
}

}  // namespace

double http_to_unix_time(std::string_view text) {
    static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto words = split_words(text);
    // The day name is optional.
    if (!words.empty() && !words[0].empty() && std::isalpha(static_cast<unsigned char>(words[0][0])))
        words.erase(words.begin());
    if (words.size() != 5)
        throw CloudTimeError(fmt::format("{} is not an HTTP date", quote_text(text)));

    std::tm tm{};
    tm.tm_mday = to_int(words[0], "day");
    int month = -1;
    for (int i = 0; i < 12; ++i)
        if (iequals(words[1], MONTHS[i])) month = i;
    if (month < 0) throw CloudTimeError(fmt::format("unknown month {}", quote_text(words[1])));
    tm.tm_mon = month;
    int year = to_int(words[2], "year");
    // RFC 2822's obsolete two-digit years: 00-49 are 2000-2049, 50-99 are 1950-1999.
    if (words[2].size() == 2) year += year < 50 ? 2000 : 1900;
    tm.tm_year = year - 1900;

    std::string_view clock = words[3];
    std::vector<int> parts;
    size_t start = 0;
    while (true) {
        // At the last part colon is npos; the oversized length is clipped by substr to the rest of
        // the text. A trailing colon, as in "07:28:", leaves an empty part that to_int refuses.
        size_t colon = clock.find(':', start);
        parts.push_back(to_int(clock.substr(start, colon - start), "time"));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 3)
        throw CloudTimeError(fmt::format("bad time of day {}", quote_text(clock)));
    tm.tm_hour = parts[0];
    tm.tm_min = parts[1];
    tm.tm_sec = parts.size() == 3 ? parts[2] : 0;

    auto seconds = checked_timegm(tm);
    if (!seconds) throw CloudTimeError(fmt::format("{} names no real date", quote_text(text)));
    // The fields are local to the zone, so its offset is subtracted: "07:28:00 +0200" is 05:28:00
    // UTC.
    return static_cast<double>(*seconds - zone_offset(words[4]));
}

}  // namespace orvane::cloud
