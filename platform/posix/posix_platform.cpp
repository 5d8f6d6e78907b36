#include "platform/posix/posix_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace quarndex {

namespace {
thread_local uint32_t lastErrorCode = winerror::kSuccess;
}

Platform& systemPlatform() {
    static PosixPlatform instance;
    return instance;
}

uint32_t PosixPlatform::lastError() {
    return lastErrorCode;
}

// Named objects and volumes share CloseHandle, as on Windows; any other handle is refused.
void PosixPlatform::closeHandle(Handle handle) {
    auto* record = static_cast<posix::HandleRecord*>(handle);
    if (record == nullptr) {
        posix::setLastError(winerror::kInvalidHandle);
        return;
    }
    switch (record->kind) {
        case posix::HandleKind::namedObject:
            posix::closeNamedObject(record);
            return;
        case posix::HandleKind::volume:
            posix::closeVolume(record);
            return;
        case posix::HandleKind::registryKey:
        case posix::HandleKind::eventSource:
            break;
    }
    posix::setLastError(winerror::kInvalidHandle);
}

namespace posix {

void setLastError(uint32_t code) {
    lastErrorCode = code;
}

uint32_t windowsErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return quarndex::winerror::kSuccess;
        case ENOENT:
            return quarndex::winerror::kFileNotFound;
        case ENOTDIR:
            return quarndex::winerror::kPathNotFound;
        case EACCES:
        case EPERM:
            return quarndex::winerror::kAccessDenied;
        case EBADF:
            return quarndex::winerror::kInvalidHandle;
        case ENOMEM:
            return quarndex::winerror::kNotEnoughMemory;
        case EINVAL:
            return quarndex::winerror::kInvalidParameter;
        case EMFILE:
        case ENFILE:
            return winerror::kTooManyOpenFiles;
        case EROFS:
            return winerror::kWriteProtect;
        case ENOSPC:
            return winerror::kDiskFull;
        case ENAMETOOLONG:
            return winerror::kFilenameTooLong;
        case EIO:
            return winerror::kIoDevice;
        default:
            return quarndex::winerror::kInvalidFunction;
    }
}

const char* configuredPath(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : fallback;
}

int readFileAt(int dirFd, const char* path, std::string& text) {
    // Non-blocking, so that a FIFO in the way cannot hang the caller; regular files ignore it.
    const ScopedFd fd(openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        return errno;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
        return errno;
    }
    if (!S_ISREG(status.st_mode)) {
        return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    }
    text.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace posix
}  // namespace quarndex
