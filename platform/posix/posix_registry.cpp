// The registry as a directory tree: $QUARNDEX_REGISTRY/HKEY_LOCAL_MACHINE/<key path>/<value>.
// A key is a directory, a value a file whose bytes are the text (one trailing newline dropped,
// as editors leave one). The data size counts a terminating NUL, as for a REG_SZ value.
//
// The tree is held to what HKEY_LOCAL_MACHINE's ACL gives on Windows, where only administrators
// can write a key: the registry root, every directory below it down to the key and the value's
// file must be owned by root or the JVM's user and writable by neither group nor others, and no
// symbolic link inside the tree is followed (the root's own path is the installation's and is
// taken as it resolves). A tree that breaks a rule still opens the key, so that the value reads
// as unreadable once, with one console line that names the path and the rule (Windows' retry of
// a failed open would say it twice); the caller then falls back as for any unreadable value.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/posix_platform.h"

namespace quarndex {

namespace {

constexpr const char* kDefaultRegistryRoot = "/etc/quarndex/registry";
constexpr const char* kRefusedValue = "Registry value not read";

// An open key holds its directory open, so that it stays the key it was when opened. A key of a
// tree that broke a rule holds no directory but the refusal: its path and the rule.
struct RegistryKey : posix::HandleRecord {
    static constexpr posix::HandleKind kKind = posix::HandleKind::registryKey;
    RegistryKey(int fd, std::string keyPath)
        : HandleRecord(kKind), dirFd(fd), path(std::move(keyPath)) {}
    int dirFd;
    std::string path;  // the key's directory, or the path that broke a rule
    std::string rule;  // empty unless refused
};

// A name that cannot be one directory entry of the tree: "." and ".." would leave the key they
// name (the tree must stay closed), and a '/' would reach into another directory.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The key path's backslashes separate directory names. Empty components (a doubled or leading
// backslash) are skipped; any component that is not a plain name refuses the path.
bool splitKeyPath(const char* subKey, std::vector<std::string_view>& components) {
    std::string_view rest = subKey;
    while (!rest.empty()) {
        const size_t end = rest.find('\\');
        const std::string_view component = rest.substr(0, end);
        if (!component.empty()) {
            if (!isPlainName(component)) {
                return false;
            }
            components.push_back(component);
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return true;
}

// The rule the open directory breaks, if any.
std::optional<std::string> untrustedDirectory(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return posix::kNotExamined;
    }
    return posix::untrustedBecause(status, false);
}

uint32_t registryError(int error) {
    // A value that is a directory is a subkey, not a value.
    return error == EISDIR ? winerror::kFileNotFound : posix::windowsErrorFromErrno(error);
}

}  // namespace

int32_t PosixPlatform::regOpenKey(RegistryRoot root, const char* subKey, uint32_t /*access*/,
                                  Handle* key) {
    // Every key of the tree may be read; the access asked for needs no check.
    if (key == nullptr) {
        return static_cast<int32_t>(winerror::kInvalidParameter);
    }
    *key = nullptr;
    if (root != RegistryRoot::localMachine) {
        return static_cast<int32_t>(winerror::kInvalidHandle);
    }
    try {
        std::vector<std::string_view> components{"HKEY_LOCAL_MACHINE"};
        if (subKey != nullptr && !splitKeyPath(subKey, components)) {
            return static_cast<int32_t>(winerror::kFileNotFound);
        }
        std::string path = posix::configuredPath("QUARNDEX_REGISTRY", kDefaultRegistryRoot);
        posix::ScopedFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) {
            return static_cast<int32_t>(errno == ENOTDIR ? winerror::kFileNotFound
                                                         : posix::windowsErrorFromErrno(errno));
        }
        std::optional<std::string> rule = untrustedDirectory(dir.get());
        // Down the tree one directory at a time, never through a link.
        for (size_t i = 0; i < components.size() && !rule; ++i) {
            path += '/';
            path += components[i];
            const std::string name(components[i]);
            const int next =
                openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                const int error = errno;
                struct stat entry {};
                if (error == ENOTDIR &&
                    fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(entry.st_mode)) {
                    rule = posix::kSymbolicLinkRefused;
                    break;
                }
                // A component that is a file is a value, not a key: the key is not there.
                return static_cast<int32_t>(error == ENOTDIR ? winerror::kFileNotFound
                                                             : posix::windowsErrorFromErrno(error));
            }
            dir.reset(next);
            rule = untrustedDirectory(dir.get());
        }
        auto record = std::make_unique<RegistryKey>(rule ? -1 : dir.get(), path);
        if (rule) {
            record->rule = std::move(*rule);
        } else {
            dir.release();
        }
        *key = record.release();
        return static_cast<int32_t>(winerror::kSuccess);
    } catch (const std::bad_alloc&) {
        return static_cast<int32_t>(winerror::kNotEnoughMemory);
    }
}

int32_t PosixPlatform::regQueryValue(Handle key, const char* valueName, uint8_t* data,
                                     uint32_t* size) {
    RegistryKey* record = posix::recordOf<RegistryKey>(key);
    if (record == nullptr) {
        return static_cast<int32_t>(winerror::kInvalidHandle);
    }
    if (size == nullptr) {
        // Windows too refuses a data buffer without its size; with neither, nothing is asked.
        return static_cast<int32_t>(data != nullptr ? winerror::kInvalidParameter
                                                    : winerror::kSuccess);
    }
    // The default (unnamed) value has no file of its own in the tree: it is never there.
    if (valueName == nullptr || !isPlainName(valueName)) {
        return static_cast<int32_t>(winerror::kFileNotFound);
    }
    try {
        if (!record->rule.empty()) {
            posix::reportRefusal(kRefusedValue, record->path, record->rule);
            return static_cast<int32_t>(winerror::kAccessDenied);
        }
        posix::ScopedFd fd(-1);
        struct stat status {};
        const int opened = posix::openFileAt(record->dirFd, valueName, O_NOFOLLOW, fd, status);
        if (opened == ELOOP) {
            posix::reportRefusal(kRefusedValue, record->path + '/' + valueName,
                                 posix::kSymbolicLinkRefused);
            return static_cast<int32_t>(winerror::kAccessDenied);
        }
        if (opened != 0) {
            return static_cast<int32_t>(registryError(opened));
        }
        if (const std::optional<std::string> rule = posix::untrustedBecause(status, false)) {
            posix::reportRefusal(kRefusedValue, record->path + '/' + valueName, *rule);
            return static_cast<int32_t>(winerror::kAccessDenied);
        }
        std::string text;
        const int error = posix::readOpenFile(fd.get(), text);
        if (error != 0) {
            return static_cast<int32_t>(registryError(error));
        }
        // An empty file is a value with no data; any other text carries its terminating NUL.
        uint32_t needed = 0;
        if (!text.empty()) {
            if (text.back() == '\n') {
                text.pop_back();
            }
            if (text.size() >= UINT32_MAX) {
                return static_cast<int32_t>(winerror::kNotEnoughMemory);
            }
            needed = static_cast<uint32_t>(text.size()) + 1;
        }
        if (data == nullptr) {
            *size = needed;  // a size query
            return static_cast<int32_t>(winerror::kSuccess);
        }
        if (needed > *size) {
            *size = needed;
            return static_cast<int32_t>(winerror::kMoreData);
        }
        if (needed > 0) {
            std::memcpy(data, text.c_str(), needed);  // c_str() supplies the NUL
        }
        *size = needed;
        return static_cast<int32_t>(winerror::kSuccess);
    } catch (const std::bad_alloc&) {
        return static_cast<int32_t>(winerror::kNotEnoughMemory);
    }
}

void PosixPlatform::regCloseKey(Handle key) {
    RegistryKey* record = posix::recordOf<RegistryKey>(key);
    if (record == nullptr) {
        return;
    }
    if (record->dirFd >= 0) {
        close(record->dirFd);
    }
    delete record;
}

}  // namespace quarndex
