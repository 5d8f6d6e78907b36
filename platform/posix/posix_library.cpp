// Dynamic libraries through the dynamic loader. The module handle is dlopen's own handle.
#include <dlfcn.h>

#include <algorithm>
#include <new>
#include <string>

#include "platform/posix/posix_platform.h"

namespace quarndex {

Handle PosixPlatform::loadLibrary(const char* path) {
    if (path == nullptr) {
        posix::setLastError(winerror::kInvalidParameter);
        return nullptr;
    }
    try {
        // The path speaks Windows: its backslashes are separators. The file name is kept as
        // given (quarndex.dll), and a name without a separator is searched for as the loader
        // searches, as LoadLibraryA searches its own path.
        std::string native = path;
        std::replace(native.begin(), native.end(), '\\', '/');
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
