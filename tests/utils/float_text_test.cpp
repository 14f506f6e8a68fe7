/*
 * Checks float_text against a table of expected forms, then against random doubles that must parse
 * back to exactly the same value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>

#include "utils/float_text.h"

namespace {

TEST(FloatText, KnownForms) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers keep a ".0" in fixed form. 1e15 is still fixed while 1e16 takes an exponent,
    // which has at least two digits, as in 1e-05.
    const Case cases[] = {
        {1700000000.0, "1700000000.0"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {-2.0, "-2.0"},
        {1700000000.123, "1700000000.123"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e17, "1.5e+17"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {123456789.25, "123456789.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvane::float_text(c.value), c.text);
}

TEST(FloatText, RoundTripsRandomDoubles) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> mtime(0, 4e9);
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int i = 0; i < 20000; ++i) {
        // Odd rounds draw from 0 to 4e9; even rounds reinterpret 64 random bits, which also
        // reaches negative, tiny and huge values.
        double v = (i % 2) ? mtime(rng) : [&] {
            double d;
            auto b = bits(rng);
            std::memcpy(&d, &b, sizeof d);
            return d;
        }();
        // Random bits can form a NaN or an infinity, and a NaN would fail the comparison below
        // because it never equals itself.
        if (!std::isfinite(v)) continue;
        std::string text = orvane::float_text(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
}

}  // namespace
