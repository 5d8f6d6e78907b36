#include "platform/posix/posix_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

bool appendToFile(const char* fileName, const char* message) {
    // O_NOFOLLOW: a link planted under the name by whoever can write the working directory
    // must not send the message, with this process's rights, into the file it names. O_NONBLOCK:
    // a FIFO under the name fails the open instead of holding the caller until a reader comes.
    const posix::ScopedFd fd(
        open(fileName,
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
    struct stat status {};
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const char* rest = message;
    size_t left = std::strlen(message);
    while (left > 0) {
        const ssize_t written = write(fd.get(), rest, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        rest += written;
        left -= static_cast<size_t>(written);
    }
    return true;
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

int openFileAt(int dirFd, const char* path, int extraFlags, ScopedFd& fd, struct stat& status) {
    // Non-blocking, so that a FIFO in the way cannot hang the caller; regular files ignore it.
    ScopedFd opened(openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extraFlags));
    if (opened.get() < 0) {
        return errno;
    }
    if (fstat(opened.get(), &status) != 0) {
        return errno;
    }
    if (!S_ISREG(status.st_mode)) {
        return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    }
    fd.reset(opened.release());
    return 0;
}

int readOpenFile(int fd, std::string& text) {
    text.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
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

int readFileAt(int dirFd, const char* path, std::string& text) {
    ScopedFd fd(-1);
    struct stat status {};
    const int error = openFileAt(dirFd, path, 0, fd, status);
    return error != 0 ? error : readOpenFile(fd.get(), text);
}

void reportRefusal(const char* what, const std::string& path, const std::string& rule) {
    // Whoever may create the folder chooses its name: escaped, a newline in it cannot end the
    // line and make the rest pass for a refusal line of its own.
    const std::string printed = printablePath(path);
    // The stream's lock keeps the line whole against other threads' output.
    flockfile(stdout);
    std::fputs(what, stdout);
    std::fputs(": ", stdout);
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    std::fputc(' ', stdout);
    std::fwrite(rule.data(), 1, rule.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

}  // namespace posix
}  // namespace quarndex
