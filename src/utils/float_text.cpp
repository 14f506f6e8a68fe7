/*
 * Writes a double as its shortest round-trip text. std::to_chars finds the digits, which are then
 * split into sign, digit string and exponent, and the decimal point is placed by hand from these
 * three.
 */
#include "utils/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace orvane {

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

    // Shortest round-trip digits in exponent form: "-d.ddde±x".
    char buf[64];
    // With no precision given, to_chars yields the fewest digits that read back to the same value.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool negative = !sci.empty() && sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());

    std::string out = negative ? "-" : "";
    if (exp >= 16 || exp < -4) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += ebuf;
        return out;
    }
    if (exp < 0) {
        out += "0.";
        // 0.00012 has the digits "12" and exponent -4, so three zeros follow the point.
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
        return out;
    }
    // Digits before the point: 1234.5 has exponent 3, so four of "12345" go in front. 1700 has
    // only "17" and is filled up with two zeros.
    auto int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
    }
    return out;
}

}  // namespace orvane
