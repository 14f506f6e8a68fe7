#include "utils/file_size.h"

#include <array>

#include <fmt/format.h>

namespace orvane {

std::string file_size(std::uint64_t bytes) {
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    static constexpr std::array<const char*, 4> UNITS = {"KB", "MB", "GB", "TB"};
    // Integer arithmetic: the tenths are rounded down exactly, with no binary-fraction surprises,
    // and nothing overflows (the remainder is below 2^40).
    std::uint64_t divisor = 1024;
    size_t unit = 0;
    while (unit + 1 < UNITS.size() && bytes >= divisor * 1024) {
        divisor *= 1024;
        ++unit;
    }
    std::uint64_t tenths = (bytes / divisor) * 10 + (bytes % divisor) * 10 / divisor;
    return fmt::format("{}.{} {}", tenths / 10, tenths % 10, UNITS[unit]);
}

}  // namespace orvane
