// Dynamic libraries through the dynamic loader. The module handle is dlopen's own handle.
//
// A library named by a path is loaded only when no one but root and the JVM's user could have
// chosen its code, as Program Files' ACL ensures on Windows: the path is resolved to the file it
// names, and the file, its folder and every folder above it up to / must be owned by root or the
// JVM's user and writable by neither group nor others. The folders above count as well: whoever
// can write one of them can put another folder in the library's place, one of root's that they
// chose (with an older copy of the library, say). A sticky folder above (such as /tmp) may be
// writable by all, as no one but an entry's owner can move that entry. Only a regular file is a
// library: a FIFO would hold the load until someone wrote to it, and a device (a link to a USB
// stick's block device) could hold anyone's code. The file is opened once, and the loader is handed
// that very file through its descriptor, so nothing can be swapped in between the check and the
// load. Otherwise the load fails with "access denied" (what is no library at all fails as a
// missing file does) and one console line names the path and the rule.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/posix/posix_platform.h"

namespace quarndex {

namespace {

constexpr const char* kRefusedLibrary = "Storage library not loaded";
constexpr const char* kNoDescriptorPath =
    "could not be opened through /proc/self/fd (is /proc mounted?)";

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The loader is handed a library as /proc/self/fd/N, and it knows a loaded library by that name
// as well as by its file: a later load of the name finds the module without opening anything.
// So the descriptor of each library loaded stays open for as long as the module may be loaded:
// its number is then never reused for another file, and a later load of the same file goes
// through the same name, to the same module, as a load by the path would. One descriptor per
// file loaded; freeLibrary closes it once the loader has let the module go (a module marked
// never to be unloaded, as libraries with unique C++ symbols are, keeps it for good).
struct LoadedFile {
    // Takes fd over only once nothing can throw.
    LoadedFile(const struct stat& status, int fd)
        : device(status.st_dev),
          inode(status.st_ino),
          name("/proc/self/fd/" + std::to_string(fd)),
          descriptor(fd) {}
    dev_t device;
    ino_t inode;
    std::string name;
    posix::ScopedFd descriptor;
};
struct LoadedFiles {
    std::mutex mutex;  // held across dlopen, so that no descriptor is closed under a load
    std::list<LoadedFile> files;
};
LoadedFiles& loadedFiles() {
    static LoadedFiles instance;
    return instance;
}

// Loads the file open as fd, whose facts are status.
Handle loadOpenFile(const std::string& file, posix::ScopedFd& fd, const struct stat& status) {
    LoadedFiles& loaded = loadedFiles();
    const std::lock_guard lock(loaded.mutex);
    auto known = std::find_if(loaded.files.begin(), loaded.files.end(), [&](const LoadedFile& f) {
        return f.device == status.st_dev && f.inode == status.st_ino;
    });
    const bool added = known == loaded.files.end();
    if (added) {
        known = loaded.files.emplace(loaded.files.end(), status, fd.get());
        fd.release();
    }
    // Without /proc the name reaches nothing, or something else; the path itself is not
    // loaded instead, as it may name another file by now. The load fails as the loader's own.
    struct stat named {};
    if (stat(known->name.c_str(), &named) != 0 || named.st_dev != status.st_dev ||
        named.st_ino != status.st_ino) {
        if (added) {
            loaded.files.erase(known);
        }
        posix::reportRefusal(kRefusedLibrary, file, kNoDescriptorPath);
        posix::setLastError(winerror::kModNotFound);
        return nullptr;
    }
    Handle module = dlopen(known->name.c_str(), RTLD_NOW);
    if (module == nullptr) {
        if (added) {
            loaded.files.erase(known);  // nothing was loaded under its name
        }
        posix::setLastError(winerror::kModNotFound);
    }
    return module;
}

// Loads the resolved file when it and every folder above it pass the rules.
Handle loadTrustedFile(const std::string& file) {
    // O_PATH opens the name without opening what it is: a FIFO cannot block it, and a device's
    // driver is not called (opening a watchdog arms it, opening a tape rewinds it). O_NOFOLLOW
    // gives a link itself, which is refused as changed since the path was resolved.
    posix::ScopedFd fd(open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    std::optional<std::pair<std::string, std::string>> refusal;
    // A file that is no library at all fails as a missing file does, not as one refused for
    // its owner or mode: as on Windows, where LoadLibraryA finds no module in it.
    uint32_t error = winerror::kAccessDenied;
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0) {
        refusal.emplace(file, posix::kNotExamined);
    } else if (S_ISLNK(status.st_mode)) {
        refusal.emplace(file, posix::kSymbolicLinkRefused);
    } else if (!S_ISREG(status.st_mode)) {
        refusal.emplace(file, posix::kNotRegularFile);
        error = winerror::kModNotFound;
    } else if (std::optional<std::string> rule = posix::untrustedBecause(status, false)) {
        refusal.emplace(file, std::move(*rule));
    } else {
        refusal = posix::untrustedFolderAbove(file);
    }
    if (refusal) {
        posix::reportRefusal(kRefusedLibrary, refusal->first, refusal->second);
        posix::setLastError(error);
        return nullptr;
    }
    return loadOpenFile(file, fd, status);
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
        if (native.find('/') == std::string::npos) {
            Handle module = dlopen(native.c_str(), RTLD_NOW);
            if (module == nullptr) {
                posix::setLastError(winerror::kModNotFound);
            }
            return module;
        }
        const std::unique_ptr<char, FreeDeleter> resolved(realpath(native.c_str(), nullptr));
        if (resolved == nullptr) {
            posix::setLastError(winerror::kModNotFound);
            return nullptr;
        }
        return loadTrustedFile(resolved.get());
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
    if (module == nullptr) {
        return;
    }
    dlclose(module);
    // A name the loader no longer knows is let go with its descriptor. The probe loads nothing
    // (RTLD_NOLOAD); where it finds the module, it counts one more load, given back at once.
    LoadedFiles& loaded = loadedFiles();
    const std::lock_guard lock(loaded.mutex);
    loaded.files.remove_if([](const LoadedFile& f) {
        void* still = dlopen(f.name.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (still != nullptr) {
            dlclose(still);
        }
        return still == nullptr;
    });
}

}  // namespace quarndex
