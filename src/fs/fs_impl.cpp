/*
 * Carries out the layer's file operations with POSIX and Linux calls, and holds the process-wide
 * access object that the free functions work through. Failures are generally thrown through
 * throw_os_error, while simple queries answer with false, zero or an absent value. The move and
 * delete methods first call make_removable on the item's folder; delete_dir, delete_reg and rmtree
 * then use open_parent to act on the last component relative to an open folder. set_impl swaps the
 * current object, and rmtree and new_name use whichever one impl returns.
 */
#include "fs/fs_impl.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/events.h"
#include "fs/naming.h"
#include "utils/log.h"
#include "utils/record.h"

namespace orvane::fs {

namespace {

// Compared lower-cased. "icon\r" is the classic Mac folder-icon file.
constexpr std::string_view EXCLUDED_NAMES[] = {
    "thumbs.db",    "icon\r",         ".ds_store",       ".appledouble",
    "desktop.ini",  "..namedfork",     ".orvane",         ".orvane-trash",
    "$recycle.bin", ".fseventsd",      ".spotlight-v100", ".trashes",
    ".documentrevisions-v100", ".temporaryitems", ".dropbox", ".dropbox.attr",
    ".dropbox.cache"};

constexpr std::array<std::string_view, 5> EXCLUDED_PREFIXES = {".~lock", "~$", ".~$", "._",
                                                               ".trash-"};
constexpr std::array<std::string_view, 8> EXCLUDED_SUFFIXES = {
    ".orvanedl", ".tmp", "___jb_tmp___", "___jb_old___", ".swp", "~", ".asta.bak", ".idlk"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The length test must come first: for a shorter s the unsigned subtraction would wrap and substr
// would throw.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The folder that holds `path`, opened so the last component can be acted on fd-relative.
struct ParentDir {
    UniqueFd fd;
    std::string name;
};

// A bare name such as "x" uses the current directory. Names that stand for the folder itself, its
// parent or the root fail with EINVAL before anything is opened, so callers cannot unlink through
// them. The name is returned as its own string because unlinkat needs a terminated one.
ParentDir open_parent(const std::string& op, const std::string& path) {
    std::string_view parent = parent_path(path);
    std::string_view name = base_name(path);
    if (name.empty() || name == "." || name == ".." || name == "/")
        throw_os_error(op, path, EINVAL);
    const std::string p = parent.empty() ? std::string(".") : std::string(parent);
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_os_error(op, path, errno);
    return ParentDir{UniqueFd(fd), std::string(name)};
}

timespec to_timespec(double seconds) {
    timespec ts{};
    // Rounding down keeps the nanoseconds non-negative, as the kernel requires: -0.25 becomes
    // tv_sec -1 and tv_nsec 750,000,000.
    const double whole = std::floor(seconds);
    ts.tv_sec = static_cast<time_t>(whole);
    long nsec = std::lround((seconds - whole) * 1e9);
    // Rounding can reach a full second: 1.9999999999 gives 1 s and 1,000,000,000 ns, which becomes
    // 2 s and 0 ns.
    if (nsec >= 1'000'000'000) {
        ts.tv_sec += 1;
        nsec -= 1'000'000'000;
    }
    ts.tv_nsec = nsec;
    return ts;
}

// Copies a regular file's bytes, mode and times to a new file `target_fd`.
void copy_contents(int in, int out, const std::string& source, const std::string& target) {
    struct stat st {};
    if (::fstat(in, &st) != 0) throw_os_error("stat", source, errno);
    bool use_read = false;
    for (;;) {
        ssize_t n;
        if (!use_read) {
            n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            // These codes mean the in-kernel copy cannot serve this pair of files. Both ways of
            // copying work from the descriptors' own offsets, so the read and write loop carries
            // on from the byte where copy_file_range left off, even after some chunks succeeded.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                use_read = true;
                continue;
            }
        } else {
            char buf[1 << 16];
            n = ::read(in, buf, sizeof buf);
            if (n > 0) {
                // write may take only part of the buffer: if 65,536 bytes were read and 40,000
                // written, the next round sends the remaining 25,536 from offset 40,000.
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        throw_os_error("write", target, errno);
                    }
                    off += w;
                }
            }
        }
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error("copy", source, target, errno);
        }
    }
    ::fchmod(out, st.st_mode & 07777);
    // The times go on after the last write, since a write sets the modification time to now. Mode
    // and times are best effort, whereas a failed fsync throws because the data may not be on
    // disk.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    if (::fsync(out) != 0) throw_os_error("fsync", target, errno);
}

// Renames without ever replacing an existing item. Where the file system refuses the flag, the
// target is checked first (a narrow window remains there, which the kernel closes elsewhere).
int rename_noreplace(const std::string& old_path, const std::string& new_path) {
    if (::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    const int err = errno;
    struct stat a {}, b {};
    if (err == EINVAL || err == ENOSYS) {
        if (::lstat(new_path.c_str(), &b) == 0) return EEXIST;
        return ::rename(old_path.c_str(), new_path.c_str()) == 0 ? 0 : errno;
    }
    // A case-only rename on a case-insensitive file system: the "existing" target is the item
    // itself.
    if (err == EEXIST && ::lstat(old_path.c_str(), &a) == 0 && ::lstat(new_path.c_str(), &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino && old_path != new_path)
        return ::rename(old_path.c_str(), new_path.c_str()) == 0 ? 0 : errno;
    return err;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// construction and names

DefaultFSImpl::CharSet DefaultFSImpl::char_set(std::string_view chars) {
    CharSet set;
    for (char c : chars) set.set(static_cast<unsigned char>(c));
    return set;
}

DefaultFSImpl::DefaultFSImpl() : DefaultFSImpl(char_set("\":/\\*?<>|")) {}

DefaultFSImpl::DefaultFSImpl(CharSet invalid_name_chars) : invalid_name_chars_(invalid_name_chars) {
    // No file system stores these, whatever its type.
    invalid_name_chars_.set('/');
    invalid_name_chars_.set(0);
}

DefaultFSImpl::~DefaultFSImpl() = default;

bool DefaultFSImpl::is_excluded(std::string_view name) const {
    const std::string lower = ascii_lower(name);
    for (auto n : EXCLUDED_NAMES)
        if (lower == n) return true;
    for (auto p : EXCLUDED_PREFIXES)
        if (starts_with(lower, p)) return true;
    for (auto s : EXCLUDED_SUFFIXES)
        if (ends_with(lower, s)) return true;
    if (lower.find("(autosaved)") != std::string::npos) return true;
    // Names wrapped in hashes, such as "#notes.txt#". The length test keeps a lone "#", whose
    // first and last character are the same one, from matching.
    return lower.size() >= 2 && lower.front() == '#' && lower.back() == '#';
}

const DefaultFSImpl::CharSet& DefaultFSImpl::invalid_chars_for(const std::optional<std::string>&) const {
    return invalid_name_chars_;
}

std::string DefaultFSImpl::sanitize_name(std::string_view name,
                                         const std::optional<std::string>& parent) const {
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // A copy, so the two characters added below leave the object's own set alone. They go in
    // whatever set was returned, so the result cannot hold a separator or a NUL. With the default
    // set, "a/b:c  " loses its trailing spaces and ends up as "a_b_c".
    CharSet chars = invalid_chars_for(parent);
    chars.set('/');
    chars.set(0);
    std::string out(name);
    for (char& c : out)
        if (chars.test(static_cast<unsigned char>(c))) c = '_';
    // These would name the folder itself or its parent, or nothing at all.
    if (out.empty() || out == ".") return "_";
    if (out == "..") return "__";
    return out;
}

bool DefaultFSImpl::is_default_temporary_name(FileType type, std::string_view name) const {
    return type == FileType::DIR ? is_default_temporary_dir_name(name)
                                 : is_default_temporary_reg_name(name);
}

bool DefaultFSImpl::is_default_temporary_dir_name(std::string_view name) const {
    return starts_with(name, "New Folder") || starts_with(name, "untitled folder");
}

bool DefaultFSImpl::is_default_temporary_reg_name(std::string_view name) const {
    return starts_with(name, "New ");
}

// ---------------------------------------------------------------------------------------------
// reading

std::optional<FileInfo> DefaultFSImpl::get_file_info(const std::string& path) const {
    // lstat reports a link as a link, even one whose target is gone. Any failure gives an absent
    // value, so callers cannot tell a missing item from one they may not reach.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return file_info_from_stat(st);
}

std::vector<DirEntry> DefaultFSImpl::list_dir(const std::string& path) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_os_error("list_dir", path, errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // fdopendir takes over the descriptor only when it succeeds; on failure it is still ours
        // to close, and the code is saved first since close may change errno.
        const int err = errno;
        ::close(fd);
        throw_os_error("list_dir", path, err);
    }
    std::vector<DirEntry> out;
    for (;;) {
        // readdir returns null both at the end and on failure; clearing errno first is what tells
        // them apart.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) {
                const int err = errno;
                ::closedir(dir);
                throw_os_error("list_dir", path, err);
            }
            break;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (!is_valid_utf8(name)) {
            log::warning("Skipping a name that is not valid UTF-8 in {}: {}", repr(path), repr(std::string(name)));
            continue;
        }
        DirEntry entry{std::string(name), std::nullopt};
        struct stat st {};
        // Looked up relative to the open folder, so renaming the folder meanwhile does not matter.
        // An item that vanished since readdir stays in the list without info, which callers must
        // expect.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.info = file_info_from_stat(st);
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    return out;
}

// Stops at the first entry that counts. With ignore_excluded_children, a folder holding only
// ".DS_Store" is empty. Names that are not valid UTF-8 count here although list_dir leaves them
// out, so an empty listing does not prove an empty folder.
bool DefaultFSImpl::is_empty_dir(const std::string& path, bool ignore_excluded_children) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw_os_error("is_empty_dir", path, errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        throw_os_error("is_empty_dir", path, err);
    }
    bool empty = true;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (ignore_excluded_children && is_excluded(name)) continue;
        empty = false;
        break;
    }
    ::closedir(dir);
    return empty;
}

// Follows links, so a link whose target is missing does not exist here, while get_file_info and
// is_link still report it.
bool DefaultFSImpl::exists(const std::string& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool DefaultFSImpl::is_link(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string DefaultFSImpl::get_real_path(const std::string& path) const {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string out(real);
        std::free(real);
        return out;
    }
    // Like the strict form, but a missing tail stays as written.
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? path : p.string();
}

std::string DefaultFSImpl::get_link_target(const std::string& link_path) const {
    std::string out = get_real_path(link_path);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Follows links, and reports a failure only in the log: a result of 0 can mean an empty file or
// one that could not be examined.
int64_t DefaultFSImpl::get_size(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        log::warning("While getting size of {}: {}", repr(path), std::generic_category().message(errno));
        return 0;
    }
    return st.st_size;
}

// Walks the tree with its own stack instead of recursion. It adds up file lengths, not disk
// blocks, so a sparse file counts in full and a file with two hard links inside counts twice.
// Links found inside are neither counted nor followed, which keeps a link cycle from looping
// forever. A folder that cannot be listed is logged and skipped, so the total can be too low.
int64_t DefaultFSImpl::get_space_occupied(const std::string& path) const {
    int64_t total = 0;
    std::vector<std::string> stack{path};
    while (!stack.empty()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        std::vector<DirEntry> entries;
        try {
            entries = list_dir(folder);
        } catch (const std::filesystem::filesystem_error& e) {
            log::warning("While measuring {}: {}", repr(folder), e.what());
            continue;
        }
        for (auto& e : entries) {
            if (!e.info) continue;
            if (e.info->type == FileType::DIR) stack.push_back(join_path(folder, e.name));
            else if (e.info->type != FileType::LINK) total += e.info->size;
        }
    }
    return total;
}

int64_t DefaultFSImpl::get_free_space(const std::string& path) const {
    struct statvfs sv {};
    if (::statvfs(path.c_str(), &sv) != 0) throw_os_error("statvfs", path, errno);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1,000 blocks of
    // 4,096 bytes give 4,096,000.
    return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

std::string DefaultFSImpl::get_temp_path() const {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : p.string();
}

// ---------------------------------------------------------------------------------------------
// writing

bool DefaultFSImpl::create_dir(const std::string& path, bool recursive, mode_t mode) {
    struct stat st {};
    // lstat makes anything at the path count, even a file or a broken link, so false means
    // "already taken", not "the folder is there".
    if (::lstat(path.c_str(), &st) == 0) return false;
    if (recursive) {
        std::string_view parent = parent_path(path);
        if (!parent.empty() && parent != "/" && ::lstat(std::string(parent).c_str(), &st) != 0)
            create_dir(std::string(parent), true, mode);
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST) return false;
        throw_os_error("create_dir", path, errno);
    }
    return true;
}

void DefaultFSImpl::delete_dir(const std::string& path) {
    log::info("Permanently deleting dir: {}", path);
    make_removable(path);
    auto parent = open_parent("delete_dir", path);
    if (::unlinkat(parent.fd.get(), parent.name.c_str(), AT_REMOVEDIR) != 0)
        throw_os_error("delete_dir", path, errno);
}

void DefaultFSImpl::delete_reg(const std::string& path) {
    log::info("Permanently deleting: {}", path);
    make_removable(path);
    auto parent = open_parent("delete_reg", path);
    // unlinkat never follows the last component: a link planted here is removed, not its target.
    if (::unlinkat(parent.fd.get(), parent.name.c_str(), 0) != 0) throw_os_error("delete_reg", path, errno);
}

// Throws EEXIST for another item at the target, where move_reg would replace a file. Both folders
// are made writable, since a rename changes the entries of each. Across devices it throws EXDEV
// and does not copy.
void DefaultFSImpl::move(const std::string& old_path, const std::string& new_path) {
    make_removable(old_path);
    make_removable(new_path);
    if (int err = rename_noreplace(old_path, new_path)) throw_os_error("move", old_path, new_path, err);
}

void DefaultFSImpl::move_reg(const std::string& old_path, const std::string& new_path) {
    make_removable(old_path);
    make_removable(new_path);
    // A plain rename replaces a file at the target atomically: there is never a moment without one.
    if (::rename(old_path.c_str(), new_path.c_str()) == 0) return;
    const int err = errno;
    if (err == EXDEV) {
        replace_file(old_path, new_path);
    } else if (err == EEXIST || err == ENOTEMPTY) {
        log::info("Deleting to rename ({}): {}", old_path, new_path);
        delete_reg(new_path);
        if (::rename(old_path.c_str(), new_path.c_str()) != 0)
            throw_os_error("move_reg", old_path, new_path, errno);
    } else {
        throw_os_error("move_reg", old_path, new_path, err);
    }
}

void DefaultFSImpl::replace_file(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) == 0) return;
    if (errno != EXDEV) throw_os_error("replace_file", source, target, errno);
    // Across devices: copy beside the target, then rename over it, so the target is either the
    // old file or the whole new one. The ".tmp" name is excluded from sync.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) throw_os_error("replace_file", source, errno);
    std::string_view parent = parent_path(target);
    std::string tmp;
    UniqueFd out;
    // O_EXCL ensures that the file is new; a leftover or another writer's file gives EEXIST and
    // moves on to the next number. For target "a.txt" and process 4242 the first try is
    // ".a.txt.4242-0.tmp".
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
        tmp = join_path(parent.empty() ? "." : parent,
                        fmt::format(".{}.{}-{}.tmp", base_name(target), ::getpid(), attempt));
        out.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST) throw_os_error("replace_file", tmp, errno);
    }
    if (!out) throw_os_error("replace_file", tmp, EEXIST);
    try {
        copy_contents(in.get(), out.get(), source, tmp);
        out.reset();
        if (::rename(tmp.c_str(), target.c_str()) != 0) throw_os_error("replace_file", tmp, target, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // The source goes last, so a crash or error before this leaves it in place. If this unlink
    // fails, the call throws although the target already has the new contents.
    if (::unlink(source.c_str()) != 0) throw_os_error("replace_file", source, errno);
}

void DefaultFSImpl::copy_reg(const std::string& source, const std::string& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) throw_os_error("copy_reg", source, errno);
    // O_EXCL refuses an existing target, so the cleanup below does not remove a file that was
    // there before this call. The new file starts as 0600 and gets the source's mode once the
    // bytes are in.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw_os_error("copy_reg", target, errno);
    try {
        copy_contents(in.get(), out.get(), source, target);
    } catch (...) {
        out.reset();
        ::unlink(target.c_str());
        throw;
    }
}

// Also sets the access time to now. For a link, the link's own times change, not its target's.
void DefaultFSImpl::set_mtime(const std::string& path, double mtime) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = to_timespec(mtime);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw_os_error("set_mtime", path, errno);
}

void DefaultFSImpl::set_atime(const std::string& path, double atime) {
    timespec times[2];
    times[0] = to_timespec(atime);
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_OMIT;
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw_os_error("set_atime", path, errno);
}

// Only WRITE and APPEND create a missing file, with create_mode less the umask; READ and
// READ_WRITE fail with ENOENT. WRITE empties an existing file on opening. A link as the last
// component is refused with ELOOP in every mode.
UniqueFd DefaultFSImpl::open_reg(const std::string& path, OpenMode mode, mode_t create_mode) {
    int flags = O_NOFOLLOW | O_CLOEXEC;
    switch (mode) {
        case OpenMode::READ: flags |= O_RDONLY; break;
        case OpenMode::WRITE: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case OpenMode::APPEND: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
        case OpenMode::READ_WRITE: flags |= O_RDWR; break;
    }
    int fd = ::open(path.c_str(), flags, create_mode);
    if (fd < 0) {
        const int err = errno;
        if (err == ENAMETOOLONG || err == EINVAL)
            throw InvalidFilenameError(
                fmt::format("The file system refuses the name {}: {}", repr(std::string(base_name(path))),
                            std::generic_category().message(err)),
                path);
        throw_os_error("open_reg", path, err);
    }
    return UniqueFd(fd);
}

void DefaultFSImpl::create_link(const std::string& link_path, const std::string& target) {
    if (::symlink(target.c_str(), link_path.c_str()) != 0) throw_os_error("create_link", link_path, target, errno);
}

void DefaultFSImpl::set_link_target(const std::string& link_path, const std::string& target) {
    // symlink does not overwrite, so the old link has to go first, and for a moment nothing is at
    // the path. A missing link is accepted, which lets this call create one as well.
    if (::unlink(link_path.c_str()) != 0 && errno != ENOENT) throw_os_error("set_link_target", link_path, errno);
    create_link(link_path, target);
}

void DefaultFSImpl::delete_link(const std::string& link_path) {
    make_removable(link_path);
    if (::unlink(link_path.c_str()) != 0) throw_os_error("delete_link", link_path, errno);
}

bool DefaultFSImpl::is_linking_allowed(const std::string&, const std::string&) const { return true; }

// Removing or renaming an item needs write permission on its folder, not on the item, so this
// looks at the parent. A folder with mode 0555 becomes 0755, and the old mode is not put back.
void DefaultFSImpl::make_removable(const std::string& path) {
    std::string_view parent = parent_path(path);
    const std::string p = parent.empty() ? std::string(".") : std::string(parent);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IWUSR)) return;
    // Not fatal: a folder we do not own may still let us write; the operation itself reports.
    if (::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
        log::debug("Could not make {} writable: {}", repr(p), std::generic_category().message(errno));
}

void DefaultFSImpl::add_modes(const std::string& path, mode_t bits) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw_os_error("add_modes", path, errno);
    const mode_t current = st.st_mode & 07777;
    if ((current | bits) == current) return;
    if (::chmod(path.c_str(), current | bits) != 0) throw_os_error("add_modes", path, errno);
}

void DefaultFSImpl::change_modes(const std::string& path, mode_t bits) {
    if (::chmod(path.c_str(), bits) != 0) throw_os_error("change_modes", path, errno);
}

void DefaultFSImpl::move_to_trash(const std::string& path) {
    throw NotSupportedError(fmt::format("Moving to the trash is not supported here: {}", repr(path)));
}

// ---------------------------------------------------------------------------------------------
// platform

std::shared_ptr<FSWatcher> DefaultFSImpl::create_fs_watcher(std::shared_ptr<FSWatcherListener>) {
    throw NotSupportedError("Watching the file system is not supported here");
}

// Null, where create_fs_watcher throws, so callers must check before use.
std::shared_ptr<FSWatcher> DefaultFSImpl::get_fs_watcher() const { return nullptr; }

bool DefaultFSImpl::requires_polling(const std::string& path) const { return is_remote(path); }

bool DefaultFSImpl::is_remote(const std::string&) const { return false; }

std::optional<std::string> DefaultFSImpl::get_fs_type(const std::string&) const { return std::nullopt; }

std::vector<VolumeInfo> DefaultFSImpl::get_volume_infos() const { return {}; }

std::string DefaultFSImpl::get_filesystem_type(const std::string&) const { return {}; }

bool DefaultFSImpl::is_in_fat32_fs(const std::string& path) const {
    return get_filesystem_type(path) == "vfat";
}

// ---------------------------------------------------------------------------------------------
// module functions

namespace {
std::shared_ptr<DefaultFSImpl>& current_impl() {
    static std::shared_ptr<DefaultFSImpl> current = std::make_shared<DefaultFSImpl>();
    return current;
}
}  // namespace

// The reference does not keep the object alive. After set_impl the old object may live only
// through the returned pointer, so hold on to that while such references are in use.
DefaultFSImpl& impl() { return *current_impl(); }

// Also points TMPDIR at the new object's temporary folder, for code in this process and its
// children that reads the environment. Returns the previous object so that a caller can put it
// back later.
std::shared_ptr<DefaultFSImpl> set_impl(std::shared_ptr<DefaultFSImpl> next) {
    if (!next) throw std::invalid_argument("set_impl needs an access object");
    ::setenv("TMPDIR", next->get_temp_path().c_str(), 1);
    return std::exchange(current_impl(), std::move(next));
}

namespace {

struct Rmtree {
    bool ignore_errors;
    const RmtreeErrorHandler& on_error;

    // Returns when errors are ignored or a handler takes them, and throws otherwise; ignore_errors
    // wins over a handler. Code after a call must therefore cope with the failed step.
    void fail(std::string_view op, const std::string& path, int err) const {
        const std::error_code ec(err, std::generic_category());
        if (ignore_errors) return;
        if (on_error) return on_error(op, path, ec);
        throw std::filesystem::filesystem_error(std::string(op), path, ec);
    }

    // Deleting children needs write permission on the folder that holds them. A failed chmod is
    // left to show up in the unlinkat that follows.
    static void ensure_writable(int dfd) {
        struct stat st {};
        if (::fstat(dfd, &st) == 0 && !(st.st_mode & S_IWUSR)) ::fchmod(dfd, (st.st_mode & 07777) | S_IWUSR);
    }

    // Empties the folder open at `fd` (owned here); children are reached fd-relative, and a
    // folder is opened with O_NOFOLLOW, so a link swapped in mid-way is never descended.
    void clear(int fd, const std::string& path) const {
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            const int err = errno;
            ::close(fd);
            return fail("list_dir", path, err);
        }
        // Names are gathered before deleting, because it is unspecified whether readdir still
        // returns entries that are removed or added while it runs.
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (!e) {
                if (errno) fail("list_dir", path, errno);
                break;
            }
            std::string_view n(e->d_name);
            if (n != "." && n != "..") names.emplace_back(n);
        }
        // Borrowed from dir and closed by closedir, so it must not be closed on its own. Recursion
        // keeps one descriptor open for each level of depth.
        const int dfd = ::dirfd(dir);
        for (const auto& name : names) {
            const std::string child = join_path(path, name);
            struct stat st {};
            // A failed lookup also lands in the plain unlinkat branch, where ENOENT is ignored, so
            // an item that someone else has already deleted is not an error.
            const bool is_dir = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            if (is_dir) {
                int cfd = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (cfd < 0) {
                    // The child stays, so removing its parent later fails as well: with a handler,
                    // one unreadable folder brings a further error for each folder above it, up to
                    // the top of the tree.
                    fail("list_dir", child, errno);
                    continue;
                }
                clear(cfd, child);
                ensure_writable(dfd);
                if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) fail("delete_dir", child, errno);
            } else {
                ensure_writable(dfd);
                if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) fail("delete_reg", child, errno);
            }
        }
        ::closedir(dir);
    }
};

}  // namespace

// ignore_errors and on_error cover the deletion itself. An empty or missing path, the root folder
// and a parent that cannot be opened throw regardless.
void rmtree(const std::string& path, bool ignore_errors, const RmtreeErrorHandler& on_error) {
    if (path.empty()) throw Error("rmtree needs a path");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw_os_error("rmtree", path, errno);
    // Compared after resolving, so "/." and a link to the root are refused too.
    if (impl().get_real_path(path) == "/" ) throw Error("Refusing to delete the root folder");
    const Rmtree run{ignore_errors, on_error};
    impl().make_removable(path);
    auto parent = open_parent("rmtree", path);
    if (S_ISLNK(st.st_mode)) {
        if (::unlinkat(parent.fd.get(), parent.name.c_str(), 0) != 0) run.fail("delete_link", path, errno);
        return;
    }
    int fd = ::openat(parent.fd.get(), parent.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A regular file ends here with ENOTDIR and is not deleted.
    if (fd < 0) return run.fail("list_dir", path, errno);
    // clear takes over fd and closes it; the emptied folder itself can then be removed through its
    // parent.
    run.clear(fd, path);
    if (::unlinkat(parent.fd.get(), parent.name.c_str(), AT_REMOVEDIR) != 0) run.fail("delete_dir", path, errno);
}

// The first try is the cleaned name itself; then, with base "a" and ext ".txt", come "a (2).txt",
// "a (3).txt" and so on up to "a (1023).txt". Nothing is reserved, so the name can be taken before
// the caller uses it.
std::string new_name(const std::string& parent, std::string_view name,
                     const std::optional<std::string>& node_id) {
    auto& fs = impl();
    const std::string clean = _truncate_name(fs.sanitize_name(name, parent));
    const auto [base, ext] = splitext(clean);
    for (int n = 1; n <= 1023; ++n) {
        std::string candidate =
            n == 1 ? clean : fmt::format("{} ({}){}", base, n, ext);
        const auto info = fs.get_file_info(join_path(parent, candidate));
        // A name held by the item with this node_id counts as free, so an item can keep its own
        // name instead of moving to "(2)".
        if (!info || (node_id && info->ino() == *node_id)) return candidate;
    }
    throw std::runtime_error(
        fmt::format("Can't use {} under {}.", repr(std::string(name)), repr(parent)));
}

}  // namespace orvane::fs
