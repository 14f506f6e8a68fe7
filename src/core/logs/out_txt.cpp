/*
 * Cuts the process's output file to its tail while the process goes on writing to it, and points
 * standard output and error at that file. Pruning copies the tail to a second file, renames that
 * over the first, moves the matching descriptors across and then fetches what reached the old file
 * meanwhile. The order matters: the old file stays open for reading until the end, because after
 * the rename its name leads to the new one.
 */
#include "core/logs/out_txt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "fs/unique_fd.h"
#include "utils/log.h"

namespace orvane::core {

namespace stdfs = std::filesystem;

namespace {

// Device and inode identify the open file itself, which a path could not do once the file is
// renamed. A closed descriptor makes fstat fail and counts as different.
bool same_file(int fd, const struct stat& st) {
    struct stat other{};
    return fstat(fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "writing the pruned copy");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Copies from the reader's position to its end.
void copy_rest(int from, int to) {
    std::vector<char> buf(OUT_TXT_COPY_CHUNK);
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "reading out.txt");
        }
        if (n == 0) return;
        write_all(to, buf.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

bool prune_out_txt(const stdfs::path& out_txt, const stdfs::path& copy, std::uintmax_t max_size,
                   const std::vector<int>& fds) {
    orvane::fs::UniqueFd in(::open(out_txt.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    struct stat st{};
    if (fstat(in.get(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) <= max_size) return false;
    // With 30000000 bytes and the default limit, reading starts at byte 3785600, which may be in
    // the middle of a line.
    if (::lseek(in.get(), static_cast<off_t>(static_cast<std::uintmax_t>(st.st_size) - max_size), SEEK_SET) < 0)
        throw std::system_error(errno, std::generic_category(), "seeking in out.txt");
    {
        orvane::fs::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out) throw std::system_error(errno, std::generic_category(), "creating " + copy.string());
        copy_rest(in.get(), out.get());
    }
    // Descriptors that lead elsewhere, for example to a terminal, are left as they are.
    std::vector<int> writers;
    for (int fd : fds)
        if (same_file(fd, st)) writers.push_back(fd);
    std::error_code ec;
    stdfs::rename(copy, out_txt, ec);
    if (ec) {
        try {
            throw std::system_error(ec, "moving " + copy.string() + " over " + out_txt.string());
        } catch (...) {
            log::error_exc(std::current_exception(), "While replacing out txt with the pruned copy");
        }
        return false;
    }
    // The path now names the pruned copy. Append mode makes each write land at the end, although
    // several descriptors and the last copy below share the file.
    orvane::fs::UniqueFd fresh(::open(out_txt.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fresh) throw std::system_error(errno, std::generic_category(), "re-opening out.txt");
    // Text still buffered by stdio goes to the old file here, where the last copy_rest picks it
    // up.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : writers) ::dup2(fresh.get(), fd);
    // What was written between the last read and the switch is still in the old file.
    copy_rest(in.get(), fresh.get());
    return true;
}

void recover_out_txt(const stdfs::path& out_txt, const stdfs::path& copy) {
    std::error_code ec;
    if (stdfs::exists(copy, ec)) stdfs::rename(copy, out_txt, ec);
}

void redirect_std_streams(const stdfs::path& out_txt) {
    orvane::fs::UniqueFd out(::open(out_txt.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!out) throw std::system_error(errno, std::generic_category(), "opening " + out_txt.string());
    struct stat st{};
    if (fstat(out.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "reading " + out_txt.string());
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
        if (!same_file(fd, st)) ::dup2(out.get(), fd);
    // Without buffering, output reaches the file at once and is not lost in memory if the process
    // crashes.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace orvane::core
