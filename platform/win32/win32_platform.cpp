// The Win32 backend: each operation is the one Windows call it is named after, with the arguments
// the plug-in's behaviour is defined by, and nothing in between. Error codes are Windows' own.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace quarndex {

namespace {

static_assert(sizeof(OSVERSIONINFOA) == 148, "GetVersionExA is asked with the 148-byte record");
static_assert(sizeof(MEMORYSTATUS) == 32, "GlobalMemoryStatus is asked with the 32-byte record");
static_assert(sizeof(wchar_t) == sizeof(char16_t), "event-log texts are UTF-16 units");
static_assert(sizeof(OsVersionInfo::csdVersion) == sizeof(OSVERSIONINFOA::szCSDVersion));

HKEY asKey(Handle key) {
    return static_cast<HKEY>(key);
}
HMODULE asModule(Handle module) {
    return static_cast<HMODULE>(module);
}
LPCWSTR asWide(const char16_t* text) {
    return reinterpret_cast<LPCWSTR>(text);
}

class Win32Platform final : public Platform {
  public:
    int32_t regOpenKey(RegistryRoot root, const char* subKey, uint32_t access,
                       Handle* key) override {
        HKEY rootKey = HKEY_LOCAL_MACHINE;
        switch (root) {
            case RegistryRoot::localMachine:
                rootKey = HKEY_LOCAL_MACHINE;
                break;
        }
        HKEY opened = nullptr;
        const LONG result = RegOpenKeyExA(rootKey, subKey, 0, access, &opened);
        *key = opened;
        return result;
    }

    int32_t regQueryValue(Handle key, const char* valueName, uint8_t* data,
                          uint32_t* size) override {
        DWORD type = 0;  // asked for, never read: the value's type does not matter
        DWORD length = *size;
        const LONG result = RegQueryValueExA(asKey(key), valueName, nullptr, &type, data, &length);
        *size = length;
        return result;
    }

    void regCloseKey(Handle key) override { RegCloseKey(asKey(key)); }

    Handle loadLibrary(const char* path) override { return LoadLibraryA(path); }

    void* resolveSymbol(Handle module, const char* name) override {
        return reinterpret_cast<void*>(GetProcAddress(asModule(module), name));
    }

    void freeLibrary(Handle module) override { FreeLibrary(asModule(module)); }

    Handle createSemaphore(int32_t initialCount, int32_t maximumCount, const char* name) override {
        return CreateSemaphoreA(nullptr, initialCount, maximumCount, name);
    }

    Handle createMutex(const char* name) override { return CreateMutexA(nullptr, FALSE, name); }

    // The calling thread's code; the core asks right after the call it is about, and no Windows
    // call of this backend comes in between.
    uint32_t lastError() override { return GetLastError(); }

    WaitResult waitForObject(Handle object) override {
        switch (WaitForSingleObject(object, INFINITE)) {
            case WAIT_OBJECT_0:
                return WaitResult::signaled;
            case WAIT_ABANDONED:
                return WaitResult::abandoned;
            default:
                return WaitResult::failed;
        }
    }

    void releaseSemaphore(Handle semaphore) override { ReleaseSemaphore(semaphore, 1, nullptr); }

    void releaseMutex(Handle mutex) override { ReleaseMutex(mutex); }

    void closeHandle(Handle handle) override { CloseHandle(handle); }

    uint32_t logicalDriveStrings(uint32_t bufferLength, char* buffer) override {
        return GetLogicalDriveStringsA(bufferLength, buffer);
    }

    uint32_t driveTypeOf(const char* root) override { return GetDriveTypeA(root); }

    Handle openVolume(const char* deviceName) override {
        HANDLE volume =
            CreateFileA(deviceName, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // The interface's one failure value is null.
        return volume == INVALID_HANDLE_VALUE ? nullptr : volume;
    }

    bool flushVolume(Handle volume) override { return FlushFileBuffers(volume) != FALSE; }

    std::string osLabel() override { return "Microsoft Windows Ver:"; }

    OsVersionInfo osVersion() override {
        OSVERSIONINFOA version;
        std::memset(&version, 0, sizeof version);
        version.dwOSVersionInfoSize = sizeof version;
        GetVersionExA(&version);  // a failure leaves the record zero, which is the answer then
        OsVersionInfo facts;
        facts.majorVersion = version.dwMajorVersion;
        facts.minorVersion = version.dwMinorVersion;
        facts.buildNumber = version.dwBuildNumber;
        std::memcpy(facts.csdVersion, version.szCSDVersion, sizeof facts.csdVersion);
        facts.csdVersion[sizeof facts.csdVersion - 1] = '\0';
        return facts;
    }

    SystemInfo systemInfo() override {
        SYSTEM_INFO system;
        std::memset(&system, 0, sizeof system);
        GetSystemInfo(&system);
        SystemInfo facts;
        facts.processorLevel = system.wProcessorLevel;
        facts.numberOfProcessors = system.dwNumberOfProcessors;
        return facts;
    }

    MemoryStatus memoryStatus() override {
        MEMORYSTATUS memory;
        std::memset(&memory, 0, sizeof memory);
        memory.dwLength = sizeof memory;
        GlobalMemoryStatus(&memory);
        MemoryStatus facts;
        facts.totalPhys = memory.dwTotalPhys;
        return facts;
    }

    Handle registerEventSource(const char16_t* sourceName) override {
        return RegisterEventSourceW(nullptr, asWide(sourceName));
    }

    bool reportEvent(Handle source, uint16_t type, uint16_t category, uint32_t eventId,
                     const char16_t* text) override {
        LPCWSTR strings[1] = {asWide(text)};
        return ReportEventW(source, type, category, eventId, nullptr, 1, 0, strings, nullptr) !=
               FALSE;
    }

    void deregisterEventSource(Handle source) override { DeregisterEventSource(source); }
};

}  // namespace

Platform& systemPlatform() {
    static Win32Platform instance;
    return instance;
}

bool appendToFile(const char* fileName, const char* message) {
    // The name itself is opened, not what a reparse point there names, and so nothing is
    // created through a dangling one. A reparse point that redirects the name (a symbolic link,
    // a junction, a mount point) is refused, as its target may be any file this process can
    // write; the other kinds (deduplicated, cloud or container files) are still the one file
    // and are written as any other.
    HANDLE file =
        CreateFileA(fileName, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool redirected =
        GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) == FALSE ||
        ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(tag.ReparseTag));
    if (redirected || GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return false;
    }
    // The C runtime's text mode, as fopen(name, "a") gives it: each newline becomes CR LF.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_TEXT);
    if (fd < 0) {
        CloseHandle(file);
        return false;
    }
    std::FILE* stream = _fdopen(fd, "a");
    if (stream == nullptr) {
        _close(fd);
        return false;
    }
    const bool written = std::fputs(message, stream) >= 0;
    return std::fclose(stream) == 0 && written;
}

}  // namespace quarndex
