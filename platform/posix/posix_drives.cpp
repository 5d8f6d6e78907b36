// The host's mounted filesystems as Windows drives: roots C:\, D:\, ... in the mount table's
// order, at most 24 of them. Pseudo filesystems (kernel interfaces, not storage) are left out.
// A volume \\.\X: is the directory of its mount point, and flushing it is syncfs(2).
//
// Types, in this order of tests:
//   remote:  nfs, nfs4, cifs, smb3, smbfs, 9p, virtiofs, ceph, afs, fuse.sshfs
//   RAM:     tmpfs, ramfs
//   CD-ROM:  iso9660, udf
//   fixed:   a source under /dev/, or a disk filesystem type (ext2/3/4, xfs, btrfs, vfat, ...).
//            overlay counts as fixed: as a container's root it is the real, writable storage
//            of the host's disk, and it must be flushed like one.
//   unknown: anything else; listed, since it is mounted, but never taken for a fixed drive.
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
constexpr std::array<std::string_view, 2> kCdromTypes = {"iso9660", "udf"};
constexpr std::array<std::string_view, 17> kDiskTypes = {
    "ext2",  "ext3", "ext4", "xfs",      "btrfs", "vfat",     "msdos",   "exfat",  "ntfs",
    "ntfs3", "f2fs", "jfs",  "reiserfs", "zfs",   "squashfs", "fuseblk", "overlay"};

template <size_t N>
bool isOneOf(std::string_view type, const std::array<std::string_view, N>& types) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// The drive type of a filesystem, or nothing for a pseudo filesystem.
std::optional<uint32_t> classify(std::string_view type, std::string_view source) {
    if (isOneOf(type, kPseudoTypes)) {
        return std::nullopt;
    }
    if (isOneOf(type, kRemoteTypes)) {
        return driveType::kRemote;
    }
    if (isOneOf(type, kRamTypes)) {
        return driveType::kRamdisk;
    }
    if (isOneOf(type, kCdromTypes)) {
        return driveType::kCdrom;
    }
    if (source.substr(0, 5) == "/dev/" || isOneOf(type, kDiskTypes)) {
        return driveType::kFixed;
    }
    return driveType::kUnknown;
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

}  // namespace

namespace posix {

uint32_t readDriveTable(std::vector<MountedDrive>& drives) {
    drives.clear();
    std::string table;
    const int error =
        readFileAt(AT_FDCWD, configuredPath("QUARNDEX_MOUNTINFO", kDefaultMountInfo), table);
    if (error != 0) {
        return windowsErrorFromErrno(error);
    }
    std::string_view rest = table;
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
        const std::optional<uint32_t> type = classify(separator[1], separator[2]);
        if (!type) {
            continue;
        }
        std::string mountPoint = unescapeMountField(fields[4]);
        if ((*type == driveType::kFixed || *type == driveType::kRamdisk) &&
            isFileMount(mountPoint)) {
            continue;
        }
        // A mount point mounted over again is one drive, at its first place, of the type of
        // the filesystem now seen there.
        auto same = std::find_if(drives.begin(), drives.end(), [&](const MountedDrive& drive) {
            return drive.mountPoint == mountPoint;
        });
        if (same != drives.end()) {
            same->type = *type;
        } else if (drives.size() < kMaxDrives) {
            drives.push_back({std::move(mountPoint), *type});
        }
    }
    return quarndex::winerror::kSuccess;
}

void closeVolume(HandleRecord* record) {
    auto* volume = static_cast<VolumeHandle*>(record);
    close(volume->dirFd);
    delete volume;
}

}  // namespace posix

uint32_t PosixPlatform::logicalDriveStrings(uint32_t bufferLength, char* buffer) {
    try {
        std::vector<posix::MountedDrive> drives;
        const uint32_t error = posix::readDriveTable(drives);
        if (error != winerror::kSuccess) {
            posix::setLastError(error);
            return 0;
        }
        // "C:\" and its NUL per drive, and the NUL that ends the list.
        const auto length = static_cast<uint32_t>(drives.size() * 4);
        if (buffer == nullptr || bufferLength < length + 1) {
            return length + 1;  // the length needed; nothing is filled in
        }
        char* out = buffer;
        for (size_t i = 0; i < drives.size(); ++i) {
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
        std::vector<posix::MountedDrive> drives;
        if (posix::readDriveTable(drives) != winerror::kSuccess) {
            return driveType::kUnknown;
        }
        return *index < drives.size() ? drives[*index].type : driveType::kNoRootDir;
    } catch (const std::bad_alloc&) {
        return driveType::kUnknown;
    }
}

// A directory opens only for reading; that is all syncfs needs of it.
Handle PosixPlatform::openVolume(const char* deviceName) {
    if (deviceName == nullptr || std::strlen(deviceName) != 6 ||
        std::strncmp(deviceName, "\\\\.\\", 4) != 0 || deviceName[5] != ':') {
        posix::setLastError(winerror::kFileNotFound);
        return nullptr;
    }
    const std::optional<size_t> index = driveIndex(deviceName[4]);
    try {
        std::vector<posix::MountedDrive> drives;
        const uint32_t error = posix::readDriveTable(drives);
        if (error != winerror::kSuccess) {
            posix::setLastError(error);
            return nullptr;
        }
        if (!index || *index >= drives.size()) {
            posix::setLastError(winerror::kFileNotFound);
            return nullptr;
        }
        const int fd = open(drives[*index].mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
