// Placeholder: replaced by the real POSIX backend.
#include "platform/platform.h"

namespace quarndex {
namespace {
class PosixPlatform final : public Platform {
public:
    int32_t regOpenKey(RegistryRoot, const char*, uint32_t, Handle* key) override { *key = nullptr; return 2; }
    int32_t regQueryValue(Handle, const char*, uint8_t*, uint32_t*) override { return 2; }
    void regCloseKey(Handle) override {}
    Handle loadLibrary(const char*) override { return nullptr; }
    void* resolveSymbol(Handle, const char*) override { return nullptr; }
    void freeLibrary(Handle) override {}
    Handle createSemaphore(int32_t, int32_t, const char*) override { return nullptr; }
    Handle createMutex(const char*) override { return nullptr; }
    uint32_t lastError() override { return 1; }
    void waitForObject(Handle) override {}
    void releaseSemaphore(Handle) override {}
    void releaseMutex(Handle) override {}
    void closeHandle(Handle) override {}
    uint32_t logicalDriveStrings(uint32_t, char*) override { return 0; }
    uint32_t driveTypeOf(const char*) override { return 0; }
    Handle openVolume(const char*) override { return nullptr; }
    bool flushVolume(Handle) override { return false; }
    std::string osLabel() override { return "Linux Ver:"; }
    OsVersionInfo osVersion() override { return {}; }
    SystemInfo systemInfo() override { return {}; }
    MemoryStatus memoryStatus() override { return {}; }
    Handle registerEventSource(const char16_t*) override { return nullptr; }
    bool reportEvent(Handle, uint16_t, uint16_t, uint32_t, const char16_t*) override { return false; }
    void deregisterEventSource(Handle) override {}
};
}  // namespace
Platform& systemPlatform() {
    static PosixPlatform instance;
    return instance;
}
}  // namespace quarndex
