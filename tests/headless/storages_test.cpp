/*
 * Runs list_storages against a fake /dev and /proc built in a temporary folder, so the machine's
 * own disks cannot affect the result. The fixture tests plant links and write the partition and
 * mount tables, then pass sources() to list_storages and compare the devices it returns. Space
 * figures and the mount check come from callbacks with fixed answers. The plain tests at the end
 * call the partition rule, the escape decoder and the folder filters directly.
 */
#include "headless/storages.h"

#include <gtest/gtest.h>

#include "headless/platforms.h"
#include "temp_dir.h"

namespace orvane::headless {
namespace {

namespace fs = std::filesystem;
using core::StorageDevice;
using core::StorageType;
using testing::TempDir;

// A /dev and /proc pair in a temporary folder, with links as udev makes them.
class StorageFixture : public ::testing::Test {
protected:
    // The target is stored as written, so "../../sda" climbs from dev/disk/by-id to dev/sda. No
    // test creates that node: the links dangle, and only their targets matter.
    void link(const std::string& dir, const std::string& name, const std::string& target) {
        fs::create_directories(root.path() / "dev/disk" / dir);
        fs::create_symlink(target, root.path() / "dev/disk" / dir / name);
    }
    StorageSources sources() {
        StorageSources s;
        s.dev_root = root.path() / "dev";
        s.proc_root = root.path() / "proc";
        // "/" has its own figures, while any other mount gives 100 and 10, so a sum over two
        // mounts shows up as 200 and 20.
        s.space = [](const std::string& mount) -> SpaceInfo {
            return mount == "/" ? SpaceInfo{1000, 400} : SpaceInfo{100, 10};
        };
        s.is_mount = [](const std::string&) { return true; };
        return s;
    }
    void SetUp() override {
        // Types without "nodev" need a block device, here ext4 and vfat. The proc and tmpfs rows
        // in the mount tables must therefore yield no storage.
        root.write("proc/filesystems", "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\n");
    }
    TempDir root;
};

TEST_F(StorageFixture, DiskSeenAsAtaAndWwnIsListedOnceNamedByLabelWithIdFromWwn) {
    link("by-id", "ata-Samsung_SSD_860-S3Z", "../../sda");
    link("by-id", "ata-Samsung_SSD_860-S3Z-part1", "../../sda1");
    link("by-id", "wwn-0x5002538e40a1b2c3", "../../sda");
    link("by-id", "wwn-0x5002538e40a1b2c3-part1", "../../sda1");
    // The label belongs to partition sda1, yet it has to name the whole disk, with \x20 decoded to
    // a space.
    link("by-label", "My\\x20Disk", "../../sda1");
    // The table counts blocks of 1024 bytes. The row for sda must win over both the sda1 row and
    // the total of 1000 that the space callback gives for "/".
    root.write("proc/partitions",
               "major minor  #blocks  name\n\n   8        0  500107608 sda\n   8        1  500106584 sda1\n");
    root.write("proc/mounts", "/dev/sda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n"
                              "tmpfs /run tmpfs rw 0 0\n");
    auto devices = list_storages(sources(), false);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], (StorageDevice{"0x5002538e40a1b2c3", StorageType::FIXED, "My Disk",
                                         500107608LL * 1024, 400, {"/"}}));
}

TEST_F(StorageFixture, UnlabelledDiskIsNamedByTheAtaSerial) {
    link("by-id", "ata-WDC_WD10-WX1", "../../sdb");
    link("by-id", "wwn-0x50014ee", "../../sdb");
    root.write("proc/partitions", "major minor  #blocks  name\n   8 16 2048 sdb\n   8 17 1024 sdb1\n");
    root.write("proc/mounts", "/dev/sdb1 /data ext4 rw 0 0\n");
    auto devices = list_storages(sources(), false);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "0x50014ee");
    EXPECT_EQ(devices[0].name, "WDC_WD10-WX1");
    // 2048 blocks come from the sdb row, not the 1024 of sdb1, although only sdb1 is mounted.
    EXPECT_EQ(devices[0].size, 2048 * 1024);
}

TEST_F(StorageFixture, SdaDoesNotClaimPartitionsOfSdaa) {
    link("by-id", "ata-DiskA-1", "../../sda");
    link("by-id", "usb-Stick-2", "../../sdaa");
    root.write("proc/partitions", "major minor #blocks name\n 8 0 100 sda\n 65 160 50 sdaa\n");
    // "/dev/sdaa1" also starts with "/dev/sda", so a bare prefix test would list DiskA as mounted
    // too. With the right rule sda has no mount and is left out.
    root.write("proc/mounts", "/dev/sdaa1 /media/stick vfat rw 0 0\n");
    auto devices = list_storages(sources(), false);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "Stick-2");
    EXPECT_EQ(devices[0].type, StorageType::USB);
    EXPECT_EQ(devices[0].mount_points, std::vector<std::string>{"/media/stick"});
}

TEST_F(StorageFixture, NvmePartitionsMmcTypeAndSpaceSummedWithoutPartitionsEntry) {
    link("by-id", "nvme-Fast-9", "../../nvme0n1");
    link("by-id", "mmc-Card-3", "../../mmcblk0");
    // A disk name that ends in a digit puts "p" before the partition number, so nvme0n1p1 and
    // nvme0n1p2 belong to nvme0n1. The nvme0n1x row does not fit that form, and /bogus must not
    // show up or add to the sums.
    root.write("proc/mounts", "/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n/dev/nvme0n1p2 /home ext4 rw 0 0\n"
                              "/dev/mmcblk0p1 /media/card vfat rw 0 0\n/dev/nvme0n1x /bogus ext4 rw 0 0\n");
    auto devices = list_storages(sources(), false);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "Card-3");
    EXPECT_EQ(devices[0].type, StorageType::REMOVABLE);
    EXPECT_EQ(devices[1].id, "Fast-9");
    EXPECT_EQ(devices[1].mount_points, (std::vector<std::string>{"/boot/efi", "/home"}));
    EXPECT_EQ(devices[1].size, 200);  // no /proc/partitions entry: the mounts' totals
    EXPECT_EQ(devices[1].free_space, 20);
}

TEST_F(StorageFixture, DeviceMapperAndDuplicates) {
    link("by-id", "dm-name-vg-root", "../../dm-0");
    link("by-id", "dm-uuid-LVM-abc123", "../../dm-0");
    fs::create_directories(root.path() / "dev/mapper");
    // The mount table uses the mapper name while the by-id links lead to dm-0. This link is what
    // ties the two together.
    fs::create_symlink("../dm-0", root.path() / "dev/mapper/vg-root");
    root.write("proc/mounts", "/dev/mapper/vg-root /srv/x ext4 rw 0 0\n");
    auto once = list_storages(sources(), false);
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once[0].id, "LVM-abc123");  // "dm-uuid-" replaces the "dm-name-" serial
    EXPECT_EQ(once[0].name, "/dev/dm-0");

    link("by-id", "ata-Disk-1", "../../sda");
    link("by-id", "wwn-0x1", "../../sda");
    // write() replaces the old table, so dm-0 is no longer mounted and drops out of the second
    // listing. Both entries that remain stand for sda, kept apart because the second argument is
    // now true.
    root.write("proc/mounts", "/dev/sda1 /data ext4 rw 0 0\n");
    auto all = list_storages(sources(), true);
    ASSERT_EQ(all.size(), 2u);  // recorded ata first, then the wwn duplicate
    EXPECT_EQ(all[0].id, "Disk-1");
    EXPECT_EQ(all[1].id, "0x1");
}

TEST(Storages, PartitionRuleAndEscapes) {
    EXPECT_TRUE(is_partition_of("/dev/sda1", "/dev/sda"));
    // A device counts as its own partition, which covers a disk mounted without a partition table.
    EXPECT_TRUE(is_partition_of("/dev/sda", "/dev/sda"));
    EXPECT_TRUE(is_partition_of("/dev/nvme0n1p12", "/dev/nvme0n1"));
    EXPECT_FALSE(is_partition_of("/dev/sdaa1", "/dev/sda"));
    EXPECT_FALSE(is_partition_of("/dev/nvme0n1p", "/dev/nvme0n1"));
    EXPECT_FALSE(is_partition_of("/dev/sd", "/dev/sda"));
    EXPECT_EQ(decode_udev_escapes("My\\x20Disk\\x2fA"), "My Disk/A");
    // Mount tables write a space as octal 040 and udev as hex 20; both are 32, and one decoder
    // handles both.
    EXPECT_EQ(decode_udev_escapes("/media/a\\040b"), "/media/a b");
    // An escape cut short, here with one hex digit, stays as it is.
    EXPECT_EQ(decode_udev_escapes("trailing\\x2"), "trailing\\x2");
}

TEST(Storages, ProminentFoldersSkipSystemFoldersMapRootToHomeAndHideDotNames) {
    // "/" is replaced by the home folder, the boot and /run entries are dropped, and the second
    // "/home" is not repeated. The remaining order is that of the input.
    EXPECT_EQ(LinuxEnvPlatform::filter_mount_points(
                  {"/", "/boot/efi", "/boot", "/home", "/media/usb", "/run/media/x", "/snapshots",
                   "/home"},
                  "/home/alice"),
              (std::vector<std::string>{"/home/alice", "/home", "/media/usb", "/snapshots"}));

    TempDir home;
    home.write("Documents/a.txt", "x");
    home.write(".cache/x", "x");
    home.write("file.txt", "x");
    fs::create_directories(home.path() / "Music");
    fs::create_symlink(home.path() / "Music", home.path() / "Link");
    LinuxEnvPlatform platform;
    // The qualified call runs the EnvPlatform version even if LinuxEnvPlatform overrides it. The
    // dot folder, the plain file and the link to Music must all be left out.
    auto folders = platform.EnvPlatform::get_prominent_folders({home.path().string()});
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].path, (home.path() / "Documents").string());
    EXPECT_EQ(folders[1].path, (home.path() / "Music").string());
    EXPECT_NE(folders[0].node_id.find('/'), std::string::npos);
}

}  // namespace
}  // namespace orvane::headless
