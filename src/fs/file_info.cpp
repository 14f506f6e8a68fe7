/*
 * Turns the result of a stat call into the layer's FileInfo, with a whole-millisecond time and a
 * device/inode identity.
 */
#include "fs/file_info.h"

#include <charconv>

namespace orvane::fs {

FileType file_type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::REG;
    if (S_ISDIR(mode)) return FileType::DIR;
    if (S_ISLNK(mode)) return FileType::LINK;
    return FileType::UNKNOWN;
}

int64_t mtime_ms_of(const struct stat& st) {
    // Seconds and nanoseconds combine before truncating, so -0.5 s gives -500 ms, not -1000.
    const int64_t sec = st.st_mtim.tv_sec;
    const int64_t nsec = st.st_mtim.tv_nsec;
    // Before 1970 the nanoseconds still count forward: -1.25 s is tv_sec -2 and tv_nsec
    // 750,000,000, giving -1000 - 250 = -1250.
    if (sec < 0 && nsec > 0) return (sec + 1) * 1000 - (1'000'000'000 - nsec) / 1'000'000;
    return sec * 1000 + nsec / 1'000'000;
}

std::string node_id_of(const struct stat& st) {
    // Two 64-bit numbers of up to 20 digits and the slash need 41 bytes; to_chars adds no
    // terminator.
    char buf[48];
    auto r = std::to_chars(buf, buf + 20, static_cast<unsigned long long>(st.st_dev));
    *r.ptr++ = '/';
    r = std::to_chars(r.ptr, buf + sizeof buf, static_cast<unsigned long long>(st.st_ino));
    return std::string(buf, r.ptr);
}

FileInfo file_info_from_stat(const struct stat& st) {
    return FileInfo{file_type_of(st.st_mode), mtime_ms_of(st), static_cast<int64_t>(st.st_size),
                    node_id_of(st)};
}

}  // namespace orvane::fs
