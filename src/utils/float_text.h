#pragma once
#include <string>

namespace orvane {

// The shortest text that reads back to the same double, ".0" on whole numbers, exponent form only
// for very large or small magnitudes: 1700000000.0 -> "1700000000.0", 0.1 -> "0.1", 1e16 -> "1e+16".
// Partial-download names and stale checks compare these texts, so the form must be stable.
std::string float_text(double value);

}  // namespace orvane
