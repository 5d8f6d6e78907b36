// Dynamic libraries through the dynamic loader. The module handle is dlopen's own handle.
//
// A library named by a path is loaded only when no one but root and the JVM's user could have
// chosen its code, as Program Files' ACL ensures on Windows: the path is resolved to the file it
// names, and the file, its folder and every folder above it up to / must be owned by root or the
// JVM's user and writable by neither group nor others. The folders above count as well: whoever
// can write one of them can move the library's folder aside and put another in its place between
// the check and the load. A sticky folder above (such as /tmp) may be writable by all, as no one
// but an entry's owner can move that entry. The resolved path is the one loaded, so a symbolic
// link on the way cannot be turned elsewhere after the check. Otherwise the load fails with
// "access denied" and one console line names the path and the rule.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "platform/posix/posix_platform.h"

namespace quarndex {

namespace {

constexpr const char* kRefusedLibrary = "Storage library not loaded";

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The first path, from the file up to /, that breaks the rule, with the rule it breaks.
std::optional<std::pair<std::string, std::string>> untrustedLibraryPath(const std::string& file) {
    std::string path = file;
    for (int level = 0;; ++level) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            return std::pair(path, std::string(posix::kNotExamined));
        }
        if (S_ISLNK(status.st_mode)) {  // changed since it was resolved
            return std::pair(path, std::string(posix::kSymbolicLinkRefused));
        }
        if (level == 0 && !S_ISREG(status.st_mode)) {
            return std::nullopt;  // no library at all: the loader says so
        }
        // The file and its own folder may not be writable by others, sticky or not.
        if (std::optional<std::string> rule = posix::untrustedBecause(status, level >= 2)) {
            return std::pair(path, std::move(*rule));
        }
        if (path == "/") {
            return std::nullopt;
        }
        const size_t slash = path.rfind('/');
        path.erase(slash == 0 ? 1 : slash);
    }
}

}  // namespace

Handle PosixPlatform::loadLibrary(const char* path) {
    if (path == nullptr) {
        posix::setLastError(winerror::kInvalidParameter);
        return nullptr;
    }
    try {
        // The path speaks Windows: its backslashes are separators. The file name is kept as
        // given (quarndex.dll), and a name without a separator is searched for as the loader
        // searches, as LoadLibraryA searches its own path: the installation governs that search
        // (the storage library itself always comes by a path).
        std::string native = path;
        std::replace(native.begin(), native.end(), '\\', '/');
        if (native.find('/') != std::string::npos) {
            const std::unique_ptr<char, FreeDeleter> resolved(realpath(native.c_str(), nullptr));
            if (resolved == nullptr) {
                posix::setLastError(winerror::kModNotFound);
                return nullptr;
            }
            native = resolved.get();
            if (const auto refusal = untrustedLibraryPath(native)) {
                posix::reportRefusal(kRefusedLibrary, refusal->first, refusal->second);
                posix::setLastError(winerror::kAccessDenied);
                return nullptr;
            }
        }
        Handle module = dlopen(native.c_str(), RTLD_NOW);
        if (module == nullptr) {
            posix::setLastError(winerror::kModNotFound);
        }
        return module;
    } catch (const std::bad_alloc&) {
        posix::setLastError(winerror::kNotEnoughMemory);
        return nullptr;
    }
}

void* PosixPlatform::resolveSymbol(Handle module, const char* name) {
    // dlsym would take a null module as "every loaded object"; GetProcAddress has no such form.
    if (module == nullptr) {
        posix::setLastError(winerror::kInvalidHandle);
        return nullptr;
    }
    if (name == nullptr) {
        posix::setLastError(winerror::kInvalidParameter);
        return nullptr;
    }
    void* symbol = dlsym(module, name);
    if (symbol == nullptr) {
        posix::setLastError(winerror::kProcNotFound);
    }
    return symbol;
}

void PosixPlatform::freeLibrary(Handle module) {
    if (module != nullptr) {
        dlclose(module);
    }
}

}  // namespace quarndex
