/*
 * Checks how LinuxFSImpl cleans names, lists volumes, tests existence and detects remote paths.
 * Most tests hand it a mount table and a file-system list written to a temporary folder, while
 * stat calls and links act on the real disk. One test also installs it as the process-wide
 * implementation and puts the former one back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "headless/fs/fs_watcher.h"
#include "headless/fs/linux_fs_impl.h"
#include "temp_dir.h"

using orvane::headless::LinuxFSImpl;
using orvane::headless::LinuxFSOptions;
using orvane::testing::TempDir;

namespace {

// A mount table and file-system list of our own, so naming per file-system type is tested
// without mounting anything.
struct InjectedTables {
    // Holds both tables. LinuxFSImpl reads the mount table again on later calls, so this struct
    // must outlive the object built from its options.
    TempDir dir;
    LinuxFSOptions options;

    // The extra rows go after the fixed ones and need the same form, each with its own line end.
    explicit InjectedTables(const std::string& extra_mounts = "") {
        options.mounts_path = dir / "mounts";
        options.filesystems_path = dir / "filesystems";
        // The "nodev" mark is what makes tmpfs and nfs count as no physical partition in the tests
        // below. Each stream is a temporary that closes at the end of its statement, so the tables
        // are complete before they are read.
        std::ofstream(options.filesystems_path) << "nodev\tsysfs\nnodev\ttmpfs\nnodev\tnfs\n\text4\n\tvfat\n"
                                                   "\tfuseblk\n\tntfs\n\txfs\n";
        std::ofstream(options.mounts_path) << "/dev/sda1 / ext4 rw,relatime 0 0\n"
                                              "tmpfs /tmp tmpfs rw 0 0\n"
                                              "/dev/sdb1 /media/usb\\040stick vfat rw 0 0\n"
                                              "/dev/sdc1 /media/win ntfs rw 0 0\n"
                                              "/dev/sdd1 /media/win/inner ext4 rw 0 0\n"
                                              "/dev/sde1 /media/other xfs rw 0 0\n"
                                              "server:/export /mnt/nfs nfs rw 0 0\n"
                                           << extra_mounts;
    }
};

}  // namespace

TEST(LinuxNaming, SanitisesForTheFileSystemOfTheContainingMount) {
    InjectedTables tables;
    LinuxFSImpl fs(tables.options);
    struct Case {
        std::optional<std::string> parent;
        std::string name, expected;
    };
    // Each character that is not allowed becomes one underscore, so "x:y?" turns into "x_y_" on
    // vfat and ntfs. Trailing spaces go on every type, and a name made only of spaces would end up
    // empty, so it becomes "_".
    const Case cases[] = {
        {"/media/usb stick/docs", "x:y?", "x_y_"},  // escaped space in the mount point
        {"/media/usb stick", "a\nb\x01", "a_b_"},
        {"/media/win", "x:y?", "x_y_"},
        {"/media/win/inner/d", "x:y?", "x:y?"},  // the deeper ext4 mount wins
        {"/media/usb sticky", "x:y?", "x:y?"},   // not below the vfat mount
        {"/home/u", "x:y?", "x:y?"},
        {"/media/other", "x:y?", "x:y?"},        // an unlisted type keeps the "/"-only rule
        {"/mnt/nfs/x", "x:y?", "x:y?"},          // not a physical partition
        {std::nullopt, "x:y?", "x:y?"},
        {"/media/win", "a/b ", "a_b"},
        {"/home/u", "a/b ", "a_b"},
        {"/media/win", "  ", "_"},
    };
    for (const auto& c : cases) EXPECT_EQ(fs.sanitize_name(c.name, c.parent), c.expected) << c.parent.value_or("-");
    // No test creates these folders, so the answer has to come from the mount table. The mount
    // point that contains the path most closely decides.
    EXPECT_EQ(fs.get_fs_type("/media/usb stick/a/b"), "vfat");
    EXPECT_EQ(fs.get_fs_type("/media/win/inner"), "ext4");
    EXPECT_EQ(fs.get_fs_type("/tmp/x"), "ext4");  // tmpfs is no physical partition
    // An empty path lies below no mount, not even "/", so there is no type to give.
    EXPECT_FALSE(fs.get_fs_type(""));
}

// The table is kept between calls, so a mount made while we run must still be seen.
TEST(LinuxNaming, AMountMadeLaterIsSeen) {
    InjectedTables tables;
    LinuxFSImpl fs(tables.options);
    // This first call loads the table and falls back to the "/" row. Without it the row added
    // below would be part of the first read and the test would prove nothing.
    EXPECT_EQ(fs.get_fs_type("/media/stick2/a"), "ext4");
    // Appending keeps the earlier rows, so only the new mount can change the answer.
    std::ofstream(tables.options.mounts_path, std::ios::app) << "/dev/sdg1 /media/stick2 vfat rw 0 0\n";
    EXPECT_EQ(fs.get_fs_type("/media/stick2/a"), "vfat");
    EXPECT_EQ(fs.sanitize_name("x:y", "/media/stick2"), "x_y");
}

TEST(LinuxNaming, NewNameSanitisesForTheParent) {
    TempDir dir;
    // The real folder is declared as a vfat mount, so the vfat rules apply to it wherever it
    // really lives.
    InjectedTables tables("/dev/sdf1 " + dir.path() + " vfat rw 0 0\n");
    auto fs = std::make_shared<LinuxFSImpl>(tables.options);
    // new_name goes through the process-wide implementation. The old one is put back at the end,
    // since the tables of this one vanish with the test.
    auto previous = orvane::fs::set_impl(fs);
    std::ofstream(dir / "a_b.txt") << "x";
    // The name is cleaned before the search for a free one: "a:b.txt" becomes "a_b.txt", which
    // exists, so the number 2 goes in before the extension. EXPECT rather than ASSERT lets a
    // mismatch still reach the restore below.
    EXPECT_EQ(orvane::fs::new_name(dir.path(), "a:b.txt"), "a_b (2).txt");
    orvane::fs::set_impl(previous);
}

TEST(LinuxVolumes, ReadFromTheMountTableAndMatchedByDevice) {
    TempDir dir;
    // Volumes are listed only for mount points that exist, so the row has to name a real folder.
    InjectedTables tables("/dev/sdg1 " + dir.path() + " vfat rw,uid=1000 0 0\n");
    LinuxFSImpl fs(tables.options);
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    bool found = false;
    for (const auto& v : fs.get_volume_infos()) {
        if (v.mount_point != dir.path()) continue;
        found = true;
        // The id is the folder's real st_dev in decimal, while device, type and options are copied
        // from the made-up row.
        EXPECT_EQ(v.device_id, std::to_string(st.st_dev));
        EXPECT_EQ(v.device, "/dev/sdg1");
        EXPECT_EQ(v.fs_type, "vfat");
        EXPECT_EQ(v.opts, "rw,uid=1000");
    }
    EXPECT_TRUE(found);
    // Mount points that do not exist here are skipped.
    for (const auto& v : fs.get_volume_infos()) EXPECT_NE(v.mount_point, "/media/win");
    std::ofstream(dir / "f") << "x";
    // "/" is listed first with the same device in some containers; the test folder's own entry
    // must be among the candidates, so only check what cannot differ.
    EXPECT_FALSE(fs.get_filesystem_type(dir / "f").empty());
    // A path that cannot be looked up gives an empty string, not an exception.
    EXPECT_EQ(fs.get_filesystem_type(dir / "missing"), "");
}

TEST(LinuxFS, DanglingLinkExistsAndTemporaryNames) {
    TempDir dir;
    LinuxFSImpl fs;
    ::symlink("nowhere", (dir / "dangling").c_str());
    // The link itself counts as existing here, while DefaultFSImpl follows it and finds no target.
    EXPECT_TRUE(fs.exists(dir / "dangling"));
    EXPECT_FALSE(orvane::fs::DefaultFSImpl().exists(dir / "dangling"));
    // The default names are the "Untitled" ones, with or without regard to the folder's content; a
    // trailing number is accepted.
    EXPECT_TRUE(fs.is_default_temporary_name(orvane::fs::FileType::DIR, "Untitled Folder 3"));
    EXPECT_FALSE(fs.is_default_temporary_name(orvane::fs::FileType::DIR, "New Folder"));
    EXPECT_TRUE(fs.is_default_temporary_name(orvane::fs::FileType::REG, "Untitled Document 2"));
    EXPECT_FALSE(fs.is_default_temporary_name(orvane::fs::FileType::REG, "New File"));
}

TEST(LinuxFS, RemoteDetection) {
    TempDir dir;
    InjectedTables tables;
    LinuxFSImpl fs(tables.options);
    EXPECT_FALSE(fs.is_remote(dir.path()));
    EXPECT_FALSE(fs.requires_polling(dir.path()));
    // The path does not have to exist: its form alone marks it as remote. The part after /run/user
    // must be a number, so "1000" matches and "x" does not.
    EXPECT_TRUE(fs.is_remote("/run/user/1000/gvfs/smb-share:server=nas,share=docs/x"));
    EXPECT_FALSE(fs.is_remote("/run/user/x/gvfs/y"));
}

TEST(LinuxFS, CreatesAndRemembersItsWatcher) {
    struct Quiet : orvane::fs::FSWatcherListener {
        bool on_event(const orvane::fs::FSEvent&) override { return true; }
        void on_rescan_needed(const std::string&) override {}
        void on_base_paths_changed() override {}
    };
    LinuxFSImpl fs;
    // There is no watcher until one is created; after that the getter returns the same object that
    // create_fs_watcher gave out.
    EXPECT_EQ(fs.get_fs_watcher(), nullptr);
    auto w = fs.create_fs_watcher(std::make_shared<Quiet>());
    EXPECT_EQ(fs.get_fs_watcher(), w);
    EXPECT_NE(dynamic_cast<orvane::headless::LinuxFSWatcher*>(w.get()), nullptr);
}
