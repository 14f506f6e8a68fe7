#pragma once
// "out.txt" receives the process's raw standard output and error. It is cut to its last 25 MiB
// by copying the tail into "new-out.txt" and moving that over it.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace orvane::core {

inline constexpr std::uintmax_t MAX_OUT_TXT_SIZE = 26214400;
inline constexpr std::size_t OUT_TXT_COPY_CHUNK = 524288;

// When out_txt is larger than max_size, keeps its last max_size bytes (plus whatever was appended
// while copying). Each descriptor of `fds` that was writing to the old file is re-opened onto the
// new one, so later output (a crash report above all) is not written into a deleted file.
// True when the file was replaced. A failed move is logged ("While replacing out txt with the
// pruned copy") and the old file stays.
bool prune_out_txt(const std::filesystem::path& out_txt, const std::filesystem::path& copy,
                   std::uintmax_t max_size = MAX_OUT_TXT_SIZE,
                   const std::vector<int>& fds = {1, 2});

// A pruning that was interrupted left its copy: it becomes out.txt. Errors are ignored.
void recover_out_txt(const std::filesystem::path& out_txt, const std::filesystem::path& copy);

// Appends to out_txt and makes it the process's standard output and error, unless they already
// write there.
void redirect_std_streams(const std::filesystem::path& out_txt);

}  // namespace orvane::core
