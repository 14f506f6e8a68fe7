/*
 * Builds the list of mounted disks by joining the by-id and by-label links with the kernel's
 * partition and mount tables. The links are reduced to "/dev/..." paths, which serve as the common
 * key for labels, sizes, mounts and disks already recorded. One disk usually has several by-id
 * names, so the names are sorted and later ones either refine the first record or, on request,
 * become extra entries. The roots and the two probe functions come from the sources argument, so
 * the same code can run on a fixture tree.
 */
#include "headless/storages.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace orvane::headless {

namespace stdfs = std::filesystem;
using core::StorageDevice;
using core::StorageType;

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The device a /dev link points at, as a "/dev/..." path whatever the fixture root is; resolved
// textually so that a fixture's links need not point at real devices.
std::optional<std::string> resolve_dev_link(const stdfs::path& link, const stdfs::path& dev_root) {
    // A link "/fix/dev/disk/by-id/x" to "../../sda" becomes "/fix/dev/sda" and, with root
    // "/fix/dev", is returned as "/dev/sda". If the link cannot be read, its own path is used; a
    // target outside the root is returned as it stands.
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink(link, ec);
    stdfs::path resolved = ec ? link : (target.is_absolute() ? target : link.parent_path() / target);
    resolved = resolved.lexically_normal();
    stdfs::path root = dev_root.lexically_normal();
    auto rel = resolved.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return (stdfs::path("/dev") / rel).string();
    return resolved.string();
}

// The reverse mapping: "/dev/mapper/x" with root "/fix/dev" becomes "/fix/dev/mapper/x". Paths
// outside /dev are returned unchanged.
stdfs::path under_root(const std::string& dev_path, const stdfs::path& dev_root) {
    stdfs::path p(dev_path);
    auto rel = p.lexically_relative("/dev");
    if (rel.empty() || *rel.begin() == "..") return p;
    return dev_root / rel;
}

struct Mount {
    std::string device;
    std::string mount_point;
};

// Keeps mounts backed by a device. File system types marked "nodev" in the filesystems table are
// collected first, and mounts of those types are then left out.
std::vector<Mount> physical_mounts(const stdfs::path& proc_root) {
    std::set<std::string> virtual_types;
    std::ifstream filesystems(proc_root / "filesystems");
    std::string line;
    while (std::getline(filesystems, line)) {
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        if (first == "nodev") virtual_types.insert(second);
    }
    std::vector<Mount> mounts;
    std::ifstream in(proc_root / "mounts");
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, mount_point, type;
        if (!(fields >> device >> mount_point >> type)) continue;
        if (device.empty() || device == "none" || virtual_types.count(type)) continue;
        // Decoding must follow the split into fields, since an escaped space would otherwise cut
        // the mount point in two.
        mounts.push_back({device, decode_udev_escapes(mount_point)});
    }
    return mounts;
}

// The free figure uses f_bavail, the blocks open to unprivileged users, so it can be lower than
// the raw free space. Both counts are widened to 64 bits before the multiplication.
SpaceInfo statvfs_space(const std::string& mount_point) {
    struct statvfs st{};
    if (statvfs(mount_point.c_str(), &st) != 0) return {};
    return {static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize),
            static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize)};
}

// A mount point lies on another device than its parent. The file system root is its own parent,
// which the equal inode test covers. Symbolic links are refused, and so is a path that cannot be
// examined.
bool real_is_mount(const std::string& path) {
    struct stat here{}, parent{};
    if (lstat(path.c_str(), &here) != 0 || S_ISLNK(here.st_mode)) return false;
    if (lstat((stdfs::path(path) / "..").c_str(), &parent) != 0) return false;
    return here.st_dev != parent.st_dev || here.st_ino == parent.st_ino;
}

}  // namespace

// Handles two spellings: "\x20" from udev names and "\040" from the mount table both become a
// space. A backslash that starts neither form, or is cut short at the end, is copied as it is.
std::string decode_udev_escapes(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
            out += static_cast<char>(std::stoi(std::string(name.substr(i + 2, 2)), nullptr, 16));
            // Three more characters are consumed here and the loop's own step takes the fourth.
            i += 3;
        } else if (name[i] == '\\' && i + 3 < name.size() &&
                   std::all_of(name.begin() + static_cast<long>(i) + 1,
                               name.begin() + static_cast<long>(i) + 4,
                               [](char c) { return c >= '0' && c <= '7'; })) {
            // /proc/mounts writes octal escapes ("\040" for a space).
            out += static_cast<char>(std::stoi(std::string(name.substr(i + 1, 3)), nullptr, 8));
            i += 3;
        } else {
            out += name[i];
        }
    }
    return out;
}

// The disk itself counts as well. For "/dev/sda", "/dev/sda1" leaves "1" and matches, while
// "/dev/sdab" leaves "b" and does not. Disks whose names end in a digit use a "p":
// "/dev/nvme0n1p2" leaves "p2".
bool is_partition_of(std::string_view partition, std::string_view disk) {
    if (partition.substr(0, disk.size()) != disk) return false;
    std::string_view rest = partition.substr(disk.size());
    if (rest.empty() || all_digits(rest)) return true;
    return rest[0] == 'p' && all_digits(rest.substr(1));
}

std::vector<StorageDevice> list_storages(const StorageSources& sources, bool allow_duplicates) {
    // Probes supplied by the caller take precedence; otherwise the real system calls are used.
    auto space = sources.space ? sources.space : statvfs_space;
    auto is_mount = sources.is_mount ? sources.is_mount : real_is_mount;
    const stdfs::path by_id = sources.dev_root / "disk" / "by-id";
    const stdfs::path by_label = sources.dev_root / "disk" / "by-label";

    std::vector<std::string> disks;
    std::error_code ec;
    for (stdfs::directory_iterator it(by_id, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find("-part") == std::string::npos) disks.push_back(name);
    }
    // Directory order is unspecified, and the first usable name creates a disk's record. Sorting
    // makes that choice repeatable and places "ata-" before "wwn-", so the latter can replace the
    // id afterwards.
    std::sort(disks.begin(), disks.end());

    std::map<std::string, std::string> labels;
    // A missing folder sets the error code and leaves the map empty, so disks simply go without
    // labels.
    for (stdfs::directory_iterator it(by_label, ec), end; !ec && it != end; it.increment(ec))
        if (auto dev = resolve_dev_link(it->path(), sources.dev_root))
            labels[*dev] = decode_udev_escapes(it->path().filename().string());

    std::map<std::string, int64_t> sizes;
    {
        std::ifstream in(sources.proc_root / "partitions");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() < 4 || f[0] == "major") continue;
            try {
                // The third column counts blocks of 1024 bytes, so a value of 500 is stored as
                // 512000. A column that is not a number leaves the disk without an entry, and its
                // size then comes from the mounts.
                sizes["/dev/" + f[3]] = std::stoll(f[2]) * 1024;
            } catch (const std::exception&) {
            }
        }
    }

    const auto mounts = physical_mounts(sources.proc_root);

    std::vector<std::pair<std::string, StorageDevice>> recorded;
    std::vector<StorageDevice> duplicates;
    // The returned pointer goes into the vector's storage, so it must not be kept past the next
    // emplace_back.
    auto find_recorded = [&](const std::string& dev) -> StorageDevice* {
        for (auto& [path, device] : recorded)
            if (path == dev) return &device;
        return nullptr;
    };

    for (const auto& name : disks) {
        // "ata-DISK_1" splits into type "ata" and serial "DISK_1"; a name without a dash serves as
        // both.
        auto dash = name.find('-');
        std::string disk_type = name.substr(0, dash);
        std::string serial = dash == std::string::npos ? name : name.substr(dash + 1);
        const bool dm_uuid = name.rfind("dm-uuid-", 0) == 0;
        const bool dm_name = name.rfind("dm-name-", 0) == 0;
        // Device-mapper names carry a second prefix: "dm-name-root" first gives "name-root" and
        // here becomes "root".
        if (dm_uuid || dm_name) serial = serial.substr(serial.find('-') + 1);
        auto dev = resolve_dev_link(by_id / name, sources.dev_root);
        if (!dev) continue;
        auto label_it = labels.find(*dev);
        std::optional<std::string> label;
        if (label_it != labels.end()) label = label_it->second;

        // A further name for a recorded disk only refines it: a "wwn-" or "dm-uuid-" name replaces
        // the id, and an "ata-" or "dm-name-" name replaces the shown name if the disk has no
        // label itself. Other names are dropped.
        if (StorageDevice* known = find_recorded(*dev); known && !allow_duplicates) {
            if (name.rfind("wwn-", 0) == 0 || dm_uuid) known->id = serial;
            else if ((name.rfind("ata-", 0) == 0 || dm_name) && !label) known->name = serial;
            continue;
        }

        StorageType type = disk_type == "usb"   ? StorageType::USB
                           : disk_type == "mmc" ? StorageType::REMOVABLE
                                                : StorageType::FIXED;
        std::vector<std::string> mount_points;
        int64_t total = 0, free = 0;
        for (const auto& m : mounts) {
            bool counts = is_partition_of(m.device, *dev);
            // Mapped volumes are mounted under "/dev/mapper/", whereas a by-id link resolves to
            // the underlying node, so the mapper link is resolved before comparing. The mount
            // point must also pass is_mount here.
            if (!counts && m.device.rfind("/dev/mapper/", 0) == 0) {
                auto mapped = resolve_dev_link(under_root(m.device, sources.dev_root), sources.dev_root);
                if (mapped == *dev && is_mount(m.mount_point)) {
                    counts = true;
                    if (!label) label = mapped;
                }
            }
            if (!counts) continue;
            // A disk with one labelled partition is best known by that label.
            if (!label) {
                if (auto pl = labels.find(m.device); pl != labels.end()) label = pl->second;
            }
            mount_points.push_back(m.mount_point);
            auto s = space(m.mount_point);
            total += s.total;
            free += s.free;
        }
        // A name with no counted mounts creates no record, which keeps unmounted disks out of the
        // list.
        if (mount_points.empty()) continue;
        // The partition table's size for the whole disk is preferred; the sum over the mounted
        // file systems is the fallback. Free space is always that sum, so unmounted partitions add
        // nothing to it.
        StorageDevice device{serial, type, label.value_or(serial),
                             sizes.count(*dev) ? sizes[*dev] : total, free, mount_points};
        // With duplicates allowed, another name for the same disk becomes its own entry, except a
        // "dm-uuid-" name, which still only updates the recorded id.
        if (allow_duplicates) {
            if (StorageDevice* known = find_recorded(*dev)) {
                if (dm_uuid) known->id = serial;
                else duplicates.push_back(device);
                continue;
            }
        }
        recorded.emplace_back(*dev, device);
    }

    // Duplicates come after all first records, so the front of the list holds one entry per disk.
    std::vector<StorageDevice> result;
    for (auto& [path, device] : recorded) result.push_back(std::move(device));
    for (auto& device : duplicates) result.push_back(std::move(device));
    return result;
}

}  // namespace orvane::headless
