// The host's mounted filesystems as Windows drives \\.\C:, \\.\D:, ... for the flush before a
// snapshot, which writes out every fixed drive and gives up at the first one it cannot open.
// Pseudo filesystems (kernel interfaces, not storage) are left out. A volume \\.\X: is the
// directory of its mount point, and flushing it is syncfs(2).
//
// Types, in this order of tests:
//   remote:  nfs, nfs4, cifs, smb3, smbfs, 9p, virtiofs, ceph, afs, fuse.sshfs
//   RAM:     tmpfs, ramfs
//   CD-ROM:  iso9660, udf, squashfs, and any other filesystem whose superblock is read-only
//            (a disk mounted ro): it holds nothing to write out, and Windows types read-only
//            media so. A read-only view (a mount point mounted ro) of a writable filesystem
//            stays fixed: syncfs through it writes out the filesystem all the same.
//   fixed:   a source under /dev/, or a disk filesystem type (ext2/3/4, xfs, btrfs, vfat, ...).
//            overlay counts as fixed: as a container's root it is the real, writable storage
//            of the host's disk, and it must be flushed like one.
//   unknown: anything else; listed, since it is mounted, but never taken for a fixed drive.
//
// Letters, so that every writable filesystem is flushed and as few as possible go unflushed
// when the pass gives up:
//   C:       the root filesystem /, always (a table without / starts with the next group).
//   next     each other fixed filesystem (one device), once, at the first of its mount points
//            that this process can open, else at its first; those it can open first, then
//            those it cannot, so that the one open that fails, and ends the pass, comes after
//            every flush that can succeed. Its further mount points (bind mounts) get no letter.
//   last     everything else: RAM, network, optical and read-only filesystems, unknown ones.
//   Within a group the mount table's order holds. Only C: to Z: exist; what does not fit in
//   those 24 letters is dropped, from the end.
//
// The letters are settled once, by the listing: typing and opening a drive answer from the
// calling thread's latest listing, so a mount or unmount in between cannot shift them under a
// pass. Each thread has its own listing (as its own last error), so passes on several threads
// never shift each other's letters. A thread that types or opens before it ever listed takes
// a listing then.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/posix_platform.h"

namespace quarndex {

namespace {

constexpr const char* kDefaultMountInfo = "/proc/self/mountinfo";
constexpr size_t kMaxDrives = 24;  // C: to Z:

constexpr std::array<std::string_view, 21> kPseudoTypes = {
    "proc",      "sysfs",   "cgroup",      "cgroup2",    "devpts", "devtmpfs", "mqueue",
    "debugfs",   "tracefs", "securityfs",  "pstore",     "bpf",    "configfs", "fusectl",
    "hugetlbfs", "autofs",  "binfmt_misc", "rpc_pipefs", "nsfs",   "efivarfs", "selinuxfs"};
constexpr std::array<std::string_view, 10> kRemoteTypes = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "virtiofs", "ceph", "afs", "fuse.sshfs"};
constexpr std::array<std::string_view, 2> kRamTypes = {"tmpfs", "ramfs"};
constexpr std::array<std::string_view, 3> kCdromTypes = {"iso9660", "udf", "squashfs"};
constexpr std::array<std::string_view, 16> kDiskTypes = {
    "ext2", "ext3",  "ext4", "xfs", "btrfs",    "vfat", "msdos",   "exfat",
    "ntfs", "ntfs3", "f2fs", "jfs", "reiserfs", "zfs",  "fuseblk", "overlay"};

template <size_t N>
bool isOneOf(std::string_view type, const std::array<std::string_view, N>& types) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// The drive type of a filesystem, or nothing for a pseudo filesystem.
std::optional<uint32_t> classify(std::string_view type, std::string_view source, bool readOnly) {
    if (isOneOf(type, kPseudoTypes)) {
        return std::nullopt;
    }
    if (isOneOf(type, kRemoteTypes)) {
        return driveType::kRemote;
    }
    if (isOneOf(type, kRamTypes)) {
        return driveType::kRamdisk;
    }
    if (isOneOf(type, kCdromTypes) || readOnly) {
        return driveType::kCdrom;
    }
    if (source.substr(0, 5) == "/dev/" || isOneOf(type, kDiskTypes)) {
        return driveType::kFixed;
    }
    return driveType::kUnknown;
}

// Whether a comma-separated option list holds "ro".
bool holdsReadOnly(std::string_view options) {
    while (!options.empty()) {
        const size_t comma = options.find(',');
        if (options.substr(0, comma) == "ro") {
            return true;
        }
        options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
    }
    return false;
}

// The mount table escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeMountField(std::string_view field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        const size_t end = line.find(' ');
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return fields;
}

// A mount of a single file (as containers bind /etc/hosts) is no volume. Only fixed and RAM
// filesystems are looked at: a network server or a user-space filesystem that does not answer
// must not hang the listing, and the other drives are never opened anyway.
bool isFileMount(const std::string& mountPoint) {
    struct stat status {};
    return stat(mountPoint.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

// A directory opens only for reading; that is all syncfs needs of it. Answers the descriptor,
// or -1 with errno set.
int openMountPoint(const std::string& mountPoint) {
    return open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool canOpenMountPoint(const std::string& mountPoint) {
    const posix::ScopedFd fd(openMountPoint(mountPoint));
    return fd.get() >= 0;
}

// The drive of a root "X:\", or of a device name "\\.\X:": its index in the table.
std::optional<size_t> driveIndex(char letter) {
    const int upper = std::toupper(static_cast<unsigned char>(letter));
    if (upper < 'C' || upper > 'Z') {
        return std::nullopt;
    }
    return static_cast<size_t>(upper - 'C');
}

struct VolumeHandle : posix::HandleRecord {
    static constexpr posix::HandleKind kKind = posix::HandleKind::volume;
    explicit VolumeHandle(int fd) : HandleRecord(kKind), dirFd(fd) {}
    int dirFd;
};

struct MountedDrive {
    std::string mountPoint;
    uint32_t type = driveType::kUnknown;
};

// A directory mount as the table shows it; a mount point mounted over again is one mount, at
// its first place, of the filesystem now seen there.
struct Mount {
    std::string mountPoint;
    std::string device;  // major:minor of the filesystem
    uint32_t type = driveType::kUnknown;
};

// The mounts of the table's text, in its order. Throws std::bad_alloc.
std::vector<Mount> parseMountTable(std::string_view rest) {
    std::vector<Mount> mounts;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);

        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        const std::vector<std::string_view> fields = splitFields(line);
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || separator < fields.begin() + 6 || fields.end() - separator < 3) {
            continue;  // not a mount line
        }
        const bool readOnly = fields.end() - separator > 3 && holdsReadOnly(separator[3]);
        const std::optional<uint32_t> type = classify(separator[1], separator[2], readOnly);
        if (!type) {
            continue;
        }
        std::string mountPoint = unescapeMountField(fields[4]);
        if ((*type == driveType::kFixed || *type == driveType::kRamdisk) &&
            isFileMount(mountPoint)) {
            continue;
        }
        Mount mount{std::move(mountPoint), std::string(fields[2]), *type};
        auto same = std::find_if(mounts.begin(), mounts.end(),
                                 [&](const Mount& m) { return m.mountPoint == mount.mountPoint; });
        if (same != mounts.end()) {
            *same = std::move(mount);
        } else {
            mounts.push_back(std::move(mount));
        }
    }
    return mounts;
}

// The mounts in drive-letter order from C:, as the file's head comment gives it. Answers 0 or a
// Windows error code. Throws std::bad_alloc.
uint32_t readDriveTable(std::vector<MountedDrive>& drives) {
    drives.clear();
    std::string table;
    const int error = posix::readFileAt(
        AT_FDCWD, posix::configuredPath("QUARNDEX_MOUNTINFO", kDefaultMountInfo), table);
    if (error != 0) {
        return posix::windowsErrorFromErrno(error);
    }
    const std::vector<Mount> mounts = parseMountTable(table);

    // One drive per fixed filesystem (device): / for its own, else the first of its mount
    // points that this process can open, else its first. Its other mount points are further
    // paths to the same drive and are left out, as Windows gives a volume mounted in a folder
    // no letter of its own.
    enum class Group { root, openableFixed, unopenableFixed, rest, leftOut };
    struct Choice {
        const Mount* mount;
        bool openable;
    };
    std::vector<std::pair<std::string, Choice>> fixedDrives;  // by device
    const auto driveOf = [&fixedDrives](const Mount& mount) {
        return std::find_if(fixedDrives.begin(), fixedDrives.end(),
                            [&](const auto& d) { return d.first == mount.device; });
    };
    const auto found = std::find_if(mounts.begin(), mounts.end(),
                                    [](const Mount& m) { return m.mountPoint == "/"; });
    const Mount* const rootMount = found != mounts.end() ? &*found : nullptr;
    if (rootMount != nullptr && rootMount->type == driveType::kFixed) {
        fixedDrives.emplace_back(rootMount->device, Choice{rootMount, true});
    }
    for (const Mount& mount : mounts) {
        if (mount.type != driveType::kFixed || &mount == rootMount) {
            continue;
        }
        auto drive = driveOf(mount);
        if (drive == fixedDrives.end()) {
            fixedDrives.emplace_back(mount.device,
                                     Choice{&mount, canOpenMountPoint(mount.mountPoint)});
        } else if (!drive->second.openable && canOpenMountPoint(mount.mountPoint)) {
            drive->second = {&mount, true};
        }
    }
    std::vector<std::pair<Group, const Mount*>> order;
    for (const Mount& mount : mounts) {
        Group group = Group::rest;
        if (&mount == rootMount) {
            group = Group::root;
        } else if (mount.type == driveType::kFixed) {
            auto drive = driveOf(mount);
            group = drive->second.mount != &mount ? Group::leftOut
                    : drive->second.openable      ? Group::openableFixed
                                                  : Group::unopenableFixed;
        }
        order.emplace_back(group, &mount);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [group, mount] : order) {  // the left-out mounts sort last
        if (group == Group::leftOut || drives.size() == kMaxDrives) {
            break;
        }
        drives.push_back({mount->mountPoint, mount->type});
    }
    return winerror::kSuccess;
}

// The calling thread's latest listing; see the file's head comment.
thread_local std::optional<std::vector<MountedDrive>> latestListing;

// The drives the calling thread's letters stand for, read now when it has no listing yet. Null
// with *error set when the mount table cannot be read. Throws std::bad_alloc.
const std::vector<MountedDrive>* settledDrives(uint32_t* error) {
    if (!latestListing) {
        std::vector<MountedDrive> drives;
        *error = readDriveTable(drives);
        if (*error != winerror::kSuccess) {
            return nullptr;
        }
        latestListing = std::move(drives);
    }
    return &*latestListing;
}

}  // namespace

namespace posix {

void closeVolume(HandleRecord* record) {
    auto* volume = static_cast<VolumeHandle*>(record);
    close(volume->dirFd);
    delete volume;
}

}  // namespace posix

// Every listing reads the mount table anew and settles the letters until the next one.
uint32_t PosixPlatform::logicalDriveStrings(uint32_t bufferLength, char* buffer) {
    try {
        latestListing.reset();
        uint32_t error = winerror::kSuccess;
        const std::vector<MountedDrive>* drives = settledDrives(&error);
        if (drives == nullptr) {
            posix::setLastError(error);
            return 0;
        }
        // "C:\" and its NUL per drive, and the NUL that ends the list.
        const auto length = static_cast<uint32_t>(drives->size() * 4);
        if (buffer == nullptr || bufferLength < length + 1) {
            return length + 1;  // the length needed; nothing is filled in
        }
        char* out = buffer;
        for (size_t i = 0; i < drives->size(); ++i) {
            *out++ = static_cast<char>('C' + i);
            *out++ = ':';
            *out++ = '\\';
            *out++ = '\0';
        }
        *out = '\0';
        posix::setLastError(winerror::kSuccess);  // a host with no drive answers 0 too
        return length;
    } catch (const std::bad_alloc&) {
        posix::setLastError(winerror::kNotEnoughMemory);
        return 0;
    }
}

// Only a root "X:\" names a drive; anything else has no root directory.
uint32_t PosixPlatform::driveTypeOf(const char* root) {
    if (root == nullptr || std::strlen(root) != 3 || root[1] != ':' || root[2] != '\\') {
        return driveType::kNoRootDir;
    }
    const std::optional<size_t> index = driveIndex(root[0]);
    if (!index) {
        return driveType::kNoRootDir;
    }
    try {
        uint32_t error = winerror::kSuccess;
        const std::vector<MountedDrive>* drives = settledDrives(&error);
        if (drives == nullptr) {
            return driveType::kUnknown;
        }
        return *index < drives->size() ? (*drives)[*index].type : driveType::kNoRootDir;
    } catch (const std::bad_alloc&) {
        return driveType::kUnknown;
    }
}

Handle PosixPlatform::openVolume(const char* deviceName) {
    if (deviceName == nullptr || std::strlen(deviceName) != 6 ||
        std::strncmp(deviceName, "\\\\.\\", 4) != 0 || deviceName[5] != ':') {
        posix::setLastError(winerror::kFileNotFound);
        return nullptr;
    }
    const std::optional<size_t> index = driveIndex(deviceName[4]);
    try {
        uint32_t error = winerror::kSuccess;
        const std::vector<MountedDrive>* drives = settledDrives(&error);
        if (drives == nullptr) {
            posix::setLastError(error);
            return nullptr;
        }
        if (!index || *index >= drives->size()) {
            posix::setLastError(winerror::kFileNotFound);
            return nullptr;
        }
        const int fd = openMountPoint((*drives)[*index].mountPoint);
        if (fd < 0) {
            posix::setLastError(posix::windowsErrorFromErrno(errno));
            return nullptr;
        }
        Handle volume = new (std::nothrow) VolumeHandle(fd);
        if (volume == nullptr) {
            close(fd);
            posix::setLastError(winerror::kNotEnoughMemory);
        }
        return volume;
    } catch (const std::bad_alloc&) {
        posix::setLastError(winerror::kNotEnoughMemory);
        return nullptr;
    }
}

bool PosixPlatform::flushVolume(Handle volume) {
    const VolumeHandle* record = posix::recordOf<VolumeHandle>(volume);
    if (record == nullptr) {
        posix::setLastError(winerror::kInvalidHandle);
        return false;
    }
    if (syncfs(record->dirFd) != 0) {
        posix::setLastError(posix::windowsErrorFromErrno(errno));
        return false;
    }
    return true;
}

}  // namespace quarndex
