#pragma once
// Partial-download files: ".~<cloud id>-<six characters>.orvanedl" next to their destination. The
// six characters tie the partial file to the cloud version it was downloading.

#include <optional>
#include <string>
#include <string_view>

#include "utils/record.h"

namespace orvane::sync {

inline constexpr std::string_view SUB_DL_PREFIX = ".~";
inline constexpr std::string_view SUB_DL_EXT = ".orvanedl";
inline constexpr std::size_t DL_SUB_PART_LENGTH = 6;

struct DLSubInfo {
    std::string cl_id;
    // The last six characters of the cloud checksum, or of the modification time's text form.
    std::string part_checksum_or_mtime;

    // Whether the partial file belongs to another cloud version than this one.
    bool is_stale(const std::optional<std::string>& cl_checksum, double cl_mtime) const;
    bool operator==(const DLSubInfo&) const = default;
};
ORVANE_RECORD(DLSubInfo, cl_id, part_checksum_or_mtime)

// The last six characters of the checksum, or of the modification time's text form.
std::string dl_sub_part(const std::optional<std::string>& cl_checksum, double cl_mtime);

bool is_dl_sub(std::string_view name);
// The unsanitised name for a cloud item (the syncer sanitises it for the destination folder).
std::string dl_sub_raw_name(std::string_view cl_id, const std::optional<std::string>& cl_checksum,
                            double cl_mtime);
// Nothing for a name that does not have the partial-download form.
std::optional<DLSubInfo> parse_dl_sub_name(std::string_view name);

}  // namespace orvane::sync
