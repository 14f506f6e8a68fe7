/*
 * Builds and parses the names of partial downloads, so the cloud item and version can be read from
 * the name alone. Parsing undoes building, and the version part is then compared with the item's
 * present checksum and modification time.
 */
#include "sync/engine/dl_sub.h"

#include "fs/naming.h"
#include "utils/float_text.h"

namespace orvane::sync {

namespace {
std::string_view last_chars(std::string_view text, std::size_t n) {
    return text.size() <= n ? text : text.substr(text.size() - n);
}
}  // namespace

// Either match is enough, because a name built from the time stays valid if a checksum becomes
// known later.
bool DLSubInfo::is_stale(const std::optional<std::string>& cl_checksum, double cl_mtime) const {
    if (cl_checksum && cl_checksum->ends_with(part_checksum_or_mtime)) return false;
    return !float_text(cl_mtime).ends_with(part_checksum_or_mtime);
}

std::string dl_sub_part(const std::optional<std::string>& cl_checksum, double cl_mtime) {
    if (cl_checksum && !cl_checksum->empty())
        return std::string(last_chars(*cl_checksum, DL_SUB_PART_LENGTH));
    return std::string(last_chars(float_text(cl_mtime), DL_SUB_PART_LENGTH));
}

bool is_dl_sub(std::string_view name) { return fs::splitext(name).second == SUB_DL_EXT; }

std::string dl_sub_raw_name(std::string_view cl_id, const std::optional<std::string>& cl_checksum,
                            double cl_mtime) {
    std::string name(SUB_DL_PREFIX);
    name += cl_id;
    name += '-';
    name += dl_sub_part(cl_checksum, cl_mtime);
    name += SUB_DL_EXT;
    return name;
}

std::optional<DLSubInfo> parse_dl_sub_name(std::string_view name) {
    if (!is_dl_sub(name)) return std::nullopt;
    std::string_view stem = fs::splitext(name).first;
    if (stem.size() < SUB_DL_PREFIX.size()) return std::nullopt;
    stem.remove_prefix(SUB_DL_PREFIX.size());
    // Splits at the last dash because a cloud id may contain dashes: ".~a-b-123456.orvanedl" gives
    // "a-b" and "123456".
    const auto dash = stem.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return DLSubInfo{std::string(stem.substr(0, dash)), std::string(stem.substr(dash + 1))};
}

}  // namespace orvane::sync
