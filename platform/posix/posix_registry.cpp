// The registry as a directory tree: $QUARNDEX_REGISTRY/HKEY_LOCAL_MACHINE/<key path>/<value>.
// A key is a directory, a value a file whose bytes are the text (one trailing newline dropped,
// as editors leave one). The data size counts a terminating NUL, as for a REG_SZ value.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/posix/posix_platform.h"

namespace quarndex {

namespace {

constexpr const char* kDefaultRegistryRoot = "/etc/quarndex/registry";

// An open key holds its directory open, so that it stays the key it was when opened.
struct RegistryKey : posix::HandleRecord {
    static constexpr posix::HandleKind kKind = posix::HandleKind::registryKey;
    explicit RegistryKey(int fd) : HandleRecord(kKind), dirFd(fd) {}
    int dirFd;
};

// A name that cannot be one directory entry of the tree: "." and ".." would leave the key they
// name (the tree must stay closed), and a '/' would reach into another directory.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The key path's backslashes become directory separators. Empty components (a doubled or
// leading backslash) are skipped; any component that is not a plain name refuses the path.
bool appendKeyPath(std::string& path, const char* subKey) {
    std::string_view rest = subKey;
    while (!rest.empty()) {
        const size_t end = rest.find('\\');
        const std::string_view component = rest.substr(0, end);
        if (!component.empty()) {
            if (!isPlainName(component)) {
                return false;
            }
            path += '/';
            path += component;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return true;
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
        std::string path = posix::configuredPath("QUARNDEX_REGISTRY", kDefaultRegistryRoot);
        path += "/HKEY_LOCAL_MACHINE";
        if (subKey != nullptr && !appendKeyPath(path, subKey)) {
            return static_cast<int32_t>(winerror::kFileNotFound);
        }
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // A component that is a file is a value, not a key: the key is not there.
            return static_cast<int32_t>(errno == ENOTDIR ? winerror::kFileNotFound
                                                         : posix::windowsErrorFromErrno(errno));
        }
        RegistryKey* record = new (std::nothrow) RegistryKey(fd);
        if (record == nullptr) {
            close(fd);
            return static_cast<int32_t>(winerror::kNotEnoughMemory);
        }
        *key = record;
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
        std::string text;
        const int error = posix::readFileAt(record->dirFd, valueName, text);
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
    close(record->dirFd);
    delete record;
}

}  // namespace quarndex
