#pragma once
#include <cstdint>
#include <string>

namespace orvane {

// "1 byte", "<n> bytes" below 1024, then KB, MB, GB, TB with one decimal rounded down to a tenth.
std::string file_size(std::uint64_t bytes);

}  // namespace orvane
