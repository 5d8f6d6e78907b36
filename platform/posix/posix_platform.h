// The POSIX backend of the platform interface: the Windows behaviour the plug-in is defined by,
// given with Linux's own facilities. Internal to platform/; the rest of the plug-in sees only
// platform/platform.h.
//
// Configuration, read at each call (the mount table at each drive listing) so that a test can
// point it elsewhere:
//   QUARNDEX_REGISTRY   the registry tree (default /etc/quarndex/registry)
//   QUARNDEX_MOUNTINFO  the mount table (default /proc/self/mountinfo)
//   QUARNDEX_OS_RELEASE the OS identification (default /etc/os-release, then /usr/lib/os-release)
//   QUARNDEX_CPUINFO    the processor facts (default /proc/cpuinfo)
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_trust.h"

namespace quarndex {

class PosixPlatform final : public Platform {
  public:
    int32_t regOpenKey(RegistryRoot root, const char* subKey, uint32_t access,
                       Handle* key) override;
    int32_t regQueryValue(Handle key, const char* valueName, uint8_t* data,
                          uint32_t* size) override;
    void regCloseKey(Handle key) override;

    Handle loadLibrary(const char* path) override;
    void* resolveSymbol(Handle module, const char* name) override;
    void freeLibrary(Handle module) override;

    Handle createSemaphore(int32_t initialCount, int32_t maximumCount, const char* name) override;
    Handle createMutex(const char* name) override;
    uint32_t lastError() override;
    WaitResult waitForObject(Handle object) override;
    void releaseSemaphore(Handle semaphore) override;
    void releaseMutex(Handle mutex) override;
    void closeHandle(Handle handle) override;

    uint32_t logicalDriveStrings(uint32_t bufferLength, char* buffer) override;
    uint32_t driveTypeOf(const char* root) override;
    Handle openVolume(const char* deviceName) override;
    bool flushVolume(Handle volume) override;

    std::string osLabel() override;
    OsVersionInfo osVersion() override;
    SystemInfo systemInfo() override;
    MemoryStatus memoryStatus() override;

    Handle registerEventSource(const char16_t* sourceName) override;
    bool reportEvent(Handle source, uint16_t type, uint16_t category, uint32_t eventId,
                     const char16_t* text) override;
    void deregisterEventSource(Handle source) override;
};

namespace posix {

// Windows codes this backend reports beyond those of the interface.
namespace winerror {
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
inline constexpr uint32_t kNotOwner = 288;
inline constexpr uint32_t kTooManyPosts = 298;
inline constexpr uint32_t kIoDevice = 1117;
}  // namespace winerror

// The calling thread's last error, as lastError() answers it.
void setLastError(uint32_t code);

// The Windows code that stands for an errno value.
uint32_t windowsErrorFromErrno(int error);

// The value of a configuration variable (see above) when it is set and not empty, else fallback.
const char* configuredPath(const char* variable, const char* fallback);

// A file descriptor closed when it goes out of scope, unless released to a longer-lived owner.
class ScopedFd {
  public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// Reads a whole regular file, relative to the directory dirFd (AT_FDCWD for a plain path).
// Answers 0 or the errno value; EISDIR for a directory, EINVAL for anything else not regular.
// Throws std::bad_alloc.
int readFileAt(int dirFd, const char* path, std::string& text);
// The same in two steps, for a caller that judges the file before it reads: openFileAt opens it
// (with further open flags, such as O_NOFOLLOW) and answers its facts, readOpenFile reads it.
int openFileAt(int dirFd, const char* path, int extraFlags, ScopedFd& fd, struct stat& status);
int readOpenFile(int fd, std::string& text);

// Writes one console line "<what>: <path> <rule>" to standard output and flushes it: why a
// registry value or a library was refused. Windows' ACLs refuse without a word; the stand-ins
// say which path broke which rule, so that the administrator can mend it. The path is printed as
// printablePath gives it.
void reportRefusal(const char* what, const std::string& path, const std::string& rule);

// Every handle of this backend starts with its kind, so that a handle of one family handed to
// an operation of another is refused instead of misread.
enum class HandleKind : uint32_t { registryKey = 0x51524b59, namedObject, volume, eventSource };
struct HandleRecord {
    explicit HandleRecord(HandleKind k) : kind(k) {}
    const HandleKind kind;
};
// The handle as a Record (a HandleRecord of the kind Record::kKind), or null when it is none.
template <typename Record>
Record* recordOf(Handle handle) {
    auto* record = static_cast<HandleRecord*>(handle);
    return record != nullptr && record->kind == Record::kKind ? static_cast<Record*>(record)
                                                              : nullptr;
}
void closeNamedObject(HandleRecord* record);
void closeVolume(HandleRecord* record);

// The first three numbers of a kernel release: "6.1.0-18-amd64" is 6, 1, 0. Missing numbers are
// 0, and so are all three when the text does not start with a number.
struct KernelRelease {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};
KernelRelease parseKernelRelease(const char* release);

}  // namespace posix
}  // namespace quarndex
