/*
 * Runs the default file system implementation, new_name and rmtree against real files. A test
 * prepares a fresh TempDir with write_file and plain POSIX calls, runs the operation, then checks
 * the result through read_file, a stat call or the file system object itself. Expected system
 * failures go through os_error_of, so that one line can state which errno must come out. The free
 * functions new_name and rmtree take no file system argument, so their tests look at the disk
 * through impl(), while the others build a DefaultFSImpl of their own. Because the folders are
 * separate, no test depends on another having run first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fs/fs_impl.h"
#include "fs/naming.h"
#include "temp_dir.h"

using namespace orvane::fs;
using orvane::testing::TempDir;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// content can be read as soon as this returns. An existing file is truncated. A failed open or
// write goes unreported and shows up only in later checks.
void write_file(const std::string& path, const std::string& content = "x") {
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// also proves that the file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the errno of a filesystem_error as a std::errc, or the zero value when f throws nothing,
// so a missing error fails the comparison instead of passing unseen. Exceptions of other types go
// through to the test.
std::errc os_error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::filesystem::filesystem_error& e) {
        return static_cast<std::errc>(e.code().value());
    }
    return std::errc();
}

}  // namespace

// Truncation toward zero differs from rounding down for times before 1970. The pair {-2,
// 500000000} means -2 s + 0.5 s = -1.5 s and gives -1500, while {-1, 999999999} is one nanosecond
// before the epoch and gives 0, not -1.
TEST(FileInfo, TruncatesTheModificationTimeTowardZeroToMilliseconds) {
    TempDir dir;
    DefaultFSImpl fs;
    const auto f = dir / "f";
    write_file(f, "hello");
    struct Case {
        timespec mtime;
        int64_t ms;
    };
    for (const Case& c : {Case{{1234567890, 123999999}, 1234567890123}, Case{{0, 999999}, 0},
                          Case{{-2, 500'000'000}, -1500}, Case{{-1, 999'999'999}, 0}}) {
        // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
        // modification time under test.
        const timespec times[2] = {{0, UTIME_OMIT}, c.mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        const auto info = fs.get_file_info(f);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->mtime_ms, c.ms) << c.mtime.tv_sec << "." << c.mtime.tv_nsec;
    }
    // lstat supplies the device and inode numbers independently, to pin the node id to the form
    // "device/inode".
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    const auto info = *fs.get_file_info(f);
    EXPECT_EQ(info.type, FileType::REG);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.node_id, std::to_string(st.st_dev) + "/" + std::to_string(st.st_ino));
    EXPECT_EQ(info.ino(), info.node_id);
    EXPECT_FALSE(info.is_dir());
    EXPECT_FALSE(fs.get_file_info(dir / "missing"));
}

// The folder, the link to it and the FIFO are told apart by their own type. If the link were
// followed, it would be reported as DIR.
TEST(FileInfo, TypesAndLinksAreNeverFollowed) {
    TempDir dir;
    DefaultFSImpl fs;
    ::mkdir((dir / "d").c_str(), 0755);
    ::symlink("d", (dir / "l").c_str());
    ::mkfifo((dir / "p").c_str(), 0600);
    EXPECT_EQ(fs.get_file_info(dir / "d")->type, FileType::DIR);
    EXPECT_TRUE(fs.get_file_info(dir / "d")->is_dir());
    const auto link = fs.get_file_info(dir / "l");
    EXPECT_EQ(link->type, FileType::LINK);
    EXPECT_EQ(link->size, 1);  // the link's own size: its target text "d"
    // A FIFO is neither a regular file, a folder nor a link, so it falls into UNKNOWN.
    EXPECT_EQ(fs.get_file_info(dir / "p")->type, FileType::UNKNOWN);
    EXPECT_EQ(orvane::to_text(FileType::LINK), "L");
    EXPECT_TRUE(fs.is_link(dir / "l"));
}

// Four entries are made but three are expected: the name ending in a lone 0xE9 byte is left out of
// the listing without an error. The dangling link stays, with its own info, because its missing
// target is not consulted.
TEST(ListDir, GivesEveryValidEntryWithItsInfo) {
    TempDir dir;
    DefaultFSImpl fs;
    write_file(dir / "a.txt", "abc");
    ::mkdir((dir / "sub").c_str(), 0755);
    ::symlink("nowhere", (dir / "dangling").c_str());
    write_file(dir / "latin1 caf\xE9");  // not UTF-8: no cloud can hold it
    auto entries = fs.list_dir(dir.path());
    std::map<std::string, std::optional<FileInfo>> by_name;
    // Folder order is up to the file system, so the entries are looked up by name rather than by
    // position.
    for (auto& e : entries) by_name[e.name] = e.info;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["a.txt"]->size, 3);
    EXPECT_EQ(by_name["sub"]->type, FileType::DIR);
    EXPECT_EQ(by_name["dangling"]->type, FileType::LINK);
    // A folder that cannot be read raises its system error; an empty list would look the same as
    // an empty folder.
    EXPECT_EQ(os_error_of([&] { fs.list_dir(dir / "missing"); }), std::errc::no_such_file_or_directory);
    EXPECT_EQ(os_error_of([&] { fs.list_dir(dir / "a.txt"); }), std::errc::not_a_directory);
}

// With "a.txt" and "a (2).txt" on disk, the first free candidate is "a (3).txt". The counter goes
// before the extension and starts at 2.
TEST(NewName, SkipsTakenNamesButAcceptsTheItemItself) {
    TempDir dir;
    write_file(dir / "a.txt");
    write_file(dir / "a (2).txt");
    EXPECT_EQ(new_name(dir.path(), "a.txt"), "a (3).txt");
    // The node id says which item is being named. Its own current name counts as free, so naming
    // an item again does not push it on to a new number; an id that does not match the item on
    // disk gives no such exemption.
    const auto own = impl().get_file_info(dir / "a.txt")->node_id;
    EXPECT_EQ(new_name(dir.path(), "a.txt", own), "a.txt");
    EXPECT_EQ(new_name(dir.path(), "a.txt", "0/0"), "a (3).txt");
    EXPECT_EQ(new_name(dir.path(), "free.txt"), "free.txt");
    // Names are sanitized before the search: the slash becomes an underscore and the trailing
    // space is dropped.
    EXPECT_EQ(new_name(dir.path(), "a/b "), "a_b");
    EXPECT_EQ(new_name(dir.path(), ".."), "__");
    write_file(dir / ".profile");
    // The leading dot starts no extension, so the counter goes after the whole name.
    EXPECT_EQ(new_name(dir.path(), ".profile"), ".profile (2)");
    // The wanted name has 304 bytes and is cut to exactly the limit.
    const auto long_name = new_name(dir.path(), std::string(300, 'n') + ".txt");
    EXPECT_EQ(long_name.size(), MAX_NAME_BYTES);
}

// The plain name and the numbers 2 to 1023 make 1023 taken candidates, after which the search
// gives up with an error that names both the wanted name and the folder.
TEST(NewName, FailsAfterEveryCandidateIsTaken) {
    TempDir dir;
    write_file(dir / "x");
    for (int n = 2; n <= 1023; ++n) write_file(dir / ("x (" + std::to_string(n) + ")"));
    try {
        new_name(dir.path(), "x");
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't use 'x' under '" + dir.path() + "'.");
    }
}

// A plain rename would silently overwrite the target. Here the move must fail with file_exists and
// leave both files as they were, and the same source must still move to a free name afterwards.
TEST(Move, NeverReplacesAnExistingItem) {
    TempDir dir;
    DefaultFSImpl fs;
    write_file(dir / "a", "new");
    write_file(dir / "b", "precious");
    EXPECT_EQ(os_error_of([&] { fs.move(dir / "a", dir / "b"); }), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "b"), "precious");
    EXPECT_EQ(read_file(dir / "a"), "new");
    fs.move(dir / "a", dir / "c");
    EXPECT_EQ(read_file(dir / "c"), "new");
    EXPECT_FALSE(fs.exists(dir / "a"));
}

// move_reg is the variant that may overwrite. The target ends up with the node id of the source,
// so within one file system the file itself is renamed, not copied.
TEST(Move, MoveRegReplacesTheTargetAndKeepsTheIdentity) {
    TempDir dir;
    DefaultFSImpl fs;
    write_file(dir / "part", "v2");
    write_file(dir / "doc", "v1");
    // Taken before the move, since the old path is gone afterwards.
    const auto id = fs.get_file_info(dir / "part")->node_id;
    fs.move_reg(dir / "part", dir / "doc");
    EXPECT_EQ(read_file(dir / "doc"), "v2");
    EXPECT_EQ(fs.get_file_info(dir / "doc")->node_id, id);
    EXPECT_FALSE(fs.exists(dir / "part"));
}

// A rename cannot cross file systems, so move_reg has to copy the content and remove the source.
// The copy must keep the permission bits and leave just the target in the folder.
TEST(Move, ReplaceFileCopiesAcrossDevices) {
    TempDir dir;
    DefaultFSImpl fs;
    struct stat a {}, b {};
    // When both folders share a device, a rename would succeed and the copying path would not be
    // reached, so the test is skipped.
    if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system";
    // The process id keeps test runs that go on at the same time from using the same file in the
    // shared folder.
    const std::string src = "/dev/shm/orvane-fs-test-" + std::to_string(::getpid());
    write_file(src, std::string(200000, 'z'));
    ::chmod(src.c_str(), 0640);
    write_file(dir / "target", "old");
    fs.move_reg(src, dir / "target");
    EXPECT_EQ(read_file(dir / "target"), std::string(200000, 'z'));
    EXPECT_FALSE(fs.exists(src));
    struct stat st {};
    ::stat((dir / "target").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(fs.list_dir(dir.path()).size(), 1u);  // no leftover temporary copy
}

// The link "planted" leads to "outside". Opening it for writing must fail with ELOOP instead of
// truncating the file behind it, and deleting it must remove the link alone.
TEST(Links, WritesAndDeletesDoNotFollowAPlantedLink) {
    TempDir dir;
    DefaultFSImpl fs;
    write_file(dir / "outside", "keep");
    ::symlink((dir / "outside").c_str(), (dir / "planted").c_str());
    EXPECT_EQ(os_error_of([&] { fs.open_reg(dir / "planted", OpenMode::WRITE); }),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_file(dir / "outside"), "keep");
    fs.delete_reg(dir / "planted");
    EXPECT_FALSE(fs.exists(dir / "planted"));
    EXPECT_EQ(read_file(dir / "outside"), "keep");
}

// A name of 300 bytes is over the usual 255-byte limit of a file name, and the refusal comes out
// as InvalidFilenameError, so callers can tell a bad name from other failures. A missing file
// opened for reading keeps its ordinary system error, while WRITE creates the file.
TEST(OpenReg, RefusedNamesBecomeInvalidFilenameError) {
    TempDir dir;
    DefaultFSImpl fs;
    EXPECT_THROW(fs.open_reg(dir / std::string(300, 'n'), OpenMode::WRITE), InvalidFilenameError);
    {
        auto fd = fs.open_reg(dir / "f", OpenMode::WRITE);
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), "hi", 2), 2);
    }
    EXPECT_EQ(read_file(dir / "f"), "hi");
    EXPECT_EQ(os_error_of([&] { fs.open_reg(dir / "missing", OpenMode::READ); }), std::errc::no_such_file_or_directory);
}

// Entries cannot be removed from a folder with mode 0500, so rmtree has to give itself write
// access on the way down. The link has to be made before its folder loses write permission. It
// points to a second TempDir whose file must survive.
TEST(Rmtree, DeletesReadOnlyTreesWithoutDescendingLinks) {
    TempDir dir;
    TempDir outside;
    write_file(outside / "keep.txt", "keep");
    std::filesystem::create_directories(dir / "t/a/b");
    write_file(dir / "t/a/b/f", "x");
    write_file(dir / "t/top", "x");
    ::symlink(outside.path().c_str(), (dir / "t/a/link-to-outside").c_str());
    ::chmod((dir / "t/a/b").c_str(), 0500);
    ::chmod((dir / "t/a").c_str(), 0500);
    rmtree(dir / "t");
    EXPECT_FALSE(impl().exists(dir / "t"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");

    // A link at the top is removed, not its target.
    ::symlink(outside.path().c_str(), (dir / "toplink").c_str());
    rmtree(dir / "toplink");
    EXPECT_FALSE(impl().get_file_info(dir / "toplink"));
    EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
}

TEST(Rmtree, RefusesTheRootAndAMissingTop) {
    EXPECT_THROW(rmtree("/"), Error);
    // This path also resolves to the root, so comparing the text with "/" would not be enough.
    EXPECT_THROW(rmtree("/../"), Error);
    TempDir dir;
    // A missing top raises an error even with the second argument set to true.
    EXPECT_THROW(rmtree(dir / "missing", true), std::filesystem::filesystem_error);
    std::vector<std::string> ops;
    write_file(dir / "file");
    // With a callback, the failure is reported instead of thrown. The top is a regular file, so
    // listing it gives ENOTDIR, the one report expected, and the file stays in place.
    rmtree(dir / "file", false, [&](std::string_view op, const std::string& path, const std::error_code& ec) {
        ops.push_back(std::string(op) + " " + path + " " + std::to_string(ec.value()));
    });
    EXPECT_THAT(ops, ::testing::ElementsAre("list_dir " + (dir / "file") + " " + std::to_string(ENOTDIR)));
    EXPECT_TRUE(impl().exists(dir / "file"));
}

// create_dir returns true when it made the folder and false when the folder was already there.
// Without the second argument, a missing parent is an error.
TEST(Folders, CreateDeleteAndEmptiness) {
    TempDir dir;
    DefaultFSImpl fs;
    EXPECT_TRUE(fs.create_dir(dir / "x/y/z", true));
    EXPECT_FALSE(fs.create_dir(dir / "x/y/z", true));
    EXPECT_EQ(os_error_of([&] { fs.create_dir(dir / "p/q"); }), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(fs.is_empty_dir(dir / "x/y/z"));
    write_file(dir / "x/y/z/Thumbs.db");
    write_file(dir / "x/y/z/.~lock.doc#");
    EXPECT_FALSE(fs.is_empty_dir(dir / "x/y/z"));
    // With the second argument set, files with excluded names such as Thumbs.db do not count, so a
    // folder holding nothing else passes as empty. One ordinary file ends that.
    EXPECT_TRUE(fs.is_empty_dir(dir / "x/y/z", true));
    write_file(dir / "x/y/z/real.txt");
    EXPECT_FALSE(fs.is_empty_dir(dir / "x/y/z", true));
    EXPECT_EQ(os_error_of([&] { fs.delete_dir(dir / "x/y/z"); }), std::errc::directory_not_empty);
    fs.create_dir(dir / "empty");
    ::chmod(dir.path().c_str(), 0500);
    fs.delete_dir(dir / "empty");  // the parent is made writable first
    EXPECT_FALSE(fs.exists(dir / "empty"));
}

// Setting one time must leave the other alone, so the modification time is read again after the
// access time has changed. The fraction .25 is exact in binary, which allows an exact comparison
// with 250 ms.
TEST(Times, SetMtimeAndAtimeIndependently) {
    TempDir dir;
    DefaultFSImpl fs;
    write_file(dir / "f");
    fs.set_mtime(dir / "f", 1600000000.25);
    EXPECT_EQ(fs.get_file_info(dir / "f")->mtime_ms, 1600000000250);
    fs.set_atime(dir / "f", 1500000000.0);
    struct stat st {};
    ::stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(fs.get_file_info(dir / "f")->mtime_ms, 1600000000250);
}

// The two files add up to 10 + 32 = 42 bytes. The link would add another 10 if it were followed,
// and the folders have sizes of their own that must stay out.
TEST(Sizes, SpaceOccupiedCountsFilesButNotLinksOrFolders) {
    TempDir dir;
    DefaultFSImpl fs;
    fs.create_dir(dir / "a/b", true);
    write_file(dir / "a/one", std::string(10, 'x'));
    write_file(dir / "a/b/two", std::string(32, 'x'));
    ::symlink((dir / "a/one").c_str(), (dir / "a/b/link").c_str());
    EXPECT_EQ(fs.get_space_occupied(dir.path()), 42);
    EXPECT_EQ(fs.get_size(dir / "a/b/link"), 10);  // follows the link
    // A missing path has size 0 and raises no error.
    EXPECT_EQ(fs.get_size(dir / "missing"), 0);
    EXPECT_GT(fs.get_free_space(dir.path()), 0);
}

// The bits are combined, not replaced: 0400 | 0220 = 0620.
TEST(Modes, AddModesOnlyAddsBits) {
    TempDir dir;
    DefaultFSImpl fs;
    write_file(dir / "f");
    fs.change_modes(dir / "f", 0400);
    fs.add_modes(dir / "f", 0220);
    struct stat st {};
    ::stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0620u);
}

// The default implementation refuses the trash and the watcher with NotSupportedError, but answers
// the plain questions with neutral values.
TEST(DefaultImpl, PlatformFeaturesAreAbsent) {
    DefaultFSImpl fs;
    EXPECT_THROW(fs.move_to_trash("/tmp/x"), NotSupportedError);
    EXPECT_THROW(fs.create_fs_watcher(nullptr), NotSupportedError);
    EXPECT_FALSE(fs.is_remote("/"));
    EXPECT_FALSE(fs.get_fs_type("/"));
    EXPECT_TRUE(fs.is_default_temporary_name(FileType::DIR, "untitled folder 2"));
    EXPECT_TRUE(fs.is_default_temporary_name(FileType::REG, "New Text Document.txt"));
    // Starting with "New" is not enough to count as a default name.
    EXPECT_FALSE(fs.is_default_temporary_name(FileType::REG, "News.txt"));
}
