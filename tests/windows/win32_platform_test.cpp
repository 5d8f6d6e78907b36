// The Win32 backend against the Windows API as Wine provides it. Where Wine answers otherwise
// than a Windows host would (volume devices, the event log), the test asserts what Wine does and
// says so; those paths are covered against the scripted platform in the unit tests.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "records/records.h"
#include "tests/windows/windows_test_support.h"

namespace quarndex {
namespace {

using testing::moduleFolder;
using testing::uniqueName;

Platform& backend() {
    return systemPlatform();
}

// ---- the trace file ------------------------------------------------------------------------

std::string fileBytes(const std::string& name) {
    std::string bytes;
    if (std::FILE* file = std::fopen(name.c_str(), "rb")) {
        char chunk[256];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
            bytes.append(chunk, got);
        }
        std::fclose(file);
    }
    return bytes;
}

TEST(Win32TraceFile, AppendsInTextModeAsFopenDoes) {
    const std::string name = uniqueName("trace") + ".txt";
    EXPECT_TRUE(appendToFile(name.c_str(), "one\n"));
    EXPECT_TRUE(appendToFile(name.c_str(), "two 100%s"));
    EXPECT_EQ(fileBytes(name), "one\r\ntwo 100%s");
    DeleteFileA(name.c_str());
}

TEST(Win32TraceFile, ASymbolicLinkUnderTheNameIsRefused) {
    const std::string name = uniqueName("trace") + ".txt";
    const std::string target = uniqueName("precious") + ".txt";
    ASSERT_TRUE(appendToFile(target.c_str(), "precious"));
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // Wine answers TRUE and makes no link: only a reparse point that is there counts.
    const bool made = CreateSymbolicLinkA(name.c_str(), target.c_str(), kUnprivileged) != 0;
    const DWORD linkError = GetLastError();
    const DWORD attributes = GetFileAttributesA(name.c_str());
    const bool linked = made && attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (linked) {
        EXPECT_FALSE(appendToFile(name.c_str(), "lost\n"));
        DeleteFileA(name.c_str());
    }
    EXPECT_EQ(fileBytes(target), "precious");
    DeleteFileA(target.c_str());
    if (!linked) {
        GTEST_SKIP() << "no symbolic link could be made here (error " << linkError << ")";
    }
}

// ---- registry ------------------------------------------------------------------------------

// A key of this test's own under HKLM, deleted again afterwards; tests run in parallel processes.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        subKey_ = "SOFTWARE\\Ostrel\\Apps\\" + uniqueName("QXTest");
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, subKey_.c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(key_);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, subKey_.c_str());
    }
    void setText(const char* name, const std::string& text) {
        ASSERT_EQ(RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
    }
    // Opens the key through the backend, reads the value into 150 bytes and closes the key.
    int32_t read150(const char* name, std::string& text, uint32_t& size) {
        Handle key = nullptr;
        const int32_t opened =
            backend().regOpenKey(RegistryRoot::localMachine, subKey_.c_str(), kKeyQueryValue, &key);
        EXPECT_EQ(opened, 0);
        EXPECT_NE(key, nullptr);
        uint8_t buffer[150] = {};
        size = sizeof buffer;
        const int32_t result = backend().regQueryValue(key, name, buffer, &size);
        backend().regCloseKey(key);
        text.assign(reinterpret_cast<const char*>(buffer),
                    strnlen(reinterpret_cast<const char*>(buffer), sizeof buffer));
        return result;
    }

    std::string subKey_;
    HKEY key_ = nullptr;
};

TEST_F(RegistryTest, ReadsATextValueWithItsTerminatingNul) {
    setText("QXLOCATION", "C:\\Program Files\\Ostrel\\QX");
    std::string text;
    uint32_t size = 0;
    EXPECT_EQ(read150("QXLOCATION", text, size), 0);
    EXPECT_EQ(text, "C:\\Program Files\\Ostrel\\QX");
    EXPECT_EQ(size, text.size() + 1);
}

TEST_F(RegistryTest, A149CharacterTextFits150BytesAndA150CharacterOneDoesNot) {
    setText("Fits", std::string(149, 'a'));
    setText("TooLong", std::string(150, 'b'));
    std::string text;
    uint32_t size = 0;
    EXPECT_EQ(read150("Fits", text, size), 0);
    EXPECT_EQ(text, std::string(149, 'a'));
    EXPECT_EQ(read150("TooLong", text, size), static_cast<int32_t>(winerror::kMoreData));
    EXPECT_EQ(size, 151u);  // what it would need
}

TEST_F(RegistryTest, AMissingValueOrKeyFailsWithFileNotFound) {
    std::string text;
    uint32_t size = 0;
    EXPECT_EQ(read150("QXLOCATION", text, size), static_cast<int32_t>(winerror::kFileNotFound));

    Handle key = nullptr;
    const std::string missing = subKey_ + "\\Missing";
    EXPECT_EQ(
        backend().regOpenKey(RegistryRoot::localMachine, missing.c_str(), kKeyQueryValue, &key),
        static_cast<int32_t>(winerror::kFileNotFound));
}

// ---- libraries -----------------------------------------------------------------------------

TEST(Win32Libraries, LoadsTheSimulatorAndResolvesItsEntryPoint) {
    const std::string path = moduleFolder() + "\\quarndex.dll";
    Handle module = backend().loadLibrary(path.c_str());
    ASSERT_NE(module, nullptr) << "error " << backend().lastError() << " loading " << path;

    void* entry = backend().resolveSymbol(module, "ProcessLibCommand");
    ASSERT_NE(entry, nullptr);
    // The simulator answers the initialise command (0,0) with its controller count, through the
    // cdecl entry point the plug-in calls.
    uint8_t data[2] = {};
    uint8_t packet[36] = {};
    packet[28] = sizeof data;  // dataSize
    const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
    std::memcpy(packet + 32, &address, sizeof address);  // pData
    auto processLibCommand = reinterpret_cast<PfnProcessLibCommand>(entry);
    EXPECT_EQ(processLibCommand(packet), 0);
    EXPECT_EQ(data[0] | (data[1] << 8), 1);

    EXPECT_EQ(backend().resolveSymbol(module, "NoSuchEntryPoint"), nullptr);
    EXPECT_EQ(backend().lastError(), winerror::kProcNotFound);
    backend().freeLibrary(module);
}

TEST(Win32Libraries, AMissingLibraryFailsWithModNotFound) {
    const std::string path = moduleFolder() + "\\no-such-folder\\quarndex.dll";
    EXPECT_EQ(backend().loadLibrary(path.c_str()), nullptr);
    EXPECT_EQ(backend().lastError(), winerror::kModNotFound);
}

// ---- named semaphores and mutexes ------------------------------------------------------------

TEST(Win32NamedObjects, ASecondCreationUnderOneNameFindsTheFirstWithError183) {
    struct Case {
        const char* kind;
        bool isMutex;
    };
    for (const Case& c : {Case{"semaphore", false}, Case{"mutex", true}}) {
        SCOPED_TRACE(c.kind);
        const std::string name = uniqueName(c.kind);
        auto create = [&] {
            return c.isMutex ? backend().createMutex(name.c_str())
                             : backend().createSemaphore(0, 1000, name.c_str());
        };
        Handle first = create();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(backend().lastError(), 0u);
        Handle second = create();
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(backend().lastError(), winerror::kAlreadyExists);
        backend().closeHandle(second);
        backend().closeHandle(first);

        // Once every handle is closed the name is free again.
        Handle again = create();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(backend().lastError(), 0u);
        backend().closeHandle(again);
    }
}

TEST(Win32NamedObjects, AWaitReturnsOnceAnotherThreadReleases) {
    Handle semaphore = backend().createSemaphore(0, 1000, uniqueName("semaphore").c_str());
    Handle mutex = backend().createMutex(uniqueName("mutex").c_str());
    ASSERT_NE(semaphore, nullptr);
    ASSERT_NE(mutex, nullptr);

    // The other thread owns the mutex while it releases the semaphore; the main thread's wait
    // for the mutex then returns only after the other thread gave it up.
    bool released = false;
    backend().waitForObject(mutex);
    std::thread other([&] {
        backend().waitForObject(mutex);
        released = true;
        backend().releaseSemaphore(semaphore);
        backend().releaseMutex(mutex);
    });
    backend().releaseMutex(mutex);
    backend().waitForObject(semaphore);
    backend().waitForObject(mutex);
    EXPECT_TRUE(released);
    backend().releaseMutex(mutex);
    other.join();

    // Counting: two releases, two waits, and the count is back at 0.
    backend().releaseSemaphore(semaphore);
    backend().releaseSemaphore(semaphore);
    backend().waitForObject(semaphore);
    backend().waitForObject(semaphore);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    backend().closeHandle(mutex);
    backend().closeHandle(semaphore);
}

// A mutex whose owner thread ended without giving it up comes to the next waiter abandoned,
// owned; after that it is an ordinary mutex again. A failed wait says so.
TEST(Win32NamedObjects, AWaitTellsHowItEnded) {
    Handle mutex = backend().createMutex(uniqueName("mutex").c_str());
    ASSERT_NE(mutex, nullptr);
    std::thread([&] { EXPECT_EQ(backend().waitForObject(mutex), WaitResult::signaled); }).join();
    EXPECT_EQ(backend().waitForObject(mutex), WaitResult::abandoned);
    backend().releaseMutex(mutex);
    EXPECT_EQ(backend().waitForObject(mutex), WaitResult::signaled);
    backend().releaseMutex(mutex);
    backend().closeHandle(mutex);
    EXPECT_EQ(backend().waitForObject(nullptr), WaitResult::failed);
}

// ---- drives ----------------------------------------------------------------------------------

std::vector<std::string> driveRoots() {
    char list[4096] = {};
    const uint32_t length = backend().logicalDriveStrings(sizeof list, list);
    std::vector<std::string> roots;
    for (const char* root = list; root < list + length && *root != '\0';
         root += std::strlen(root) + 1) {
        roots.emplace_back(root);
    }
    return roots;
}

TEST(Win32Drives, ListsDriveLetterRoots) {
    const std::vector<std::string> roots = driveRoots();
    // Wine maps C: to its prefix's drive_c and Z: to the host's root folder.
    EXPECT_NE(std::find(roots.begin(), roots.end(), "C:\\"), roots.end());
    EXPECT_NE(std::find(roots.begin(), roots.end(), "Z:\\"), roots.end());
    for (const std::string& root : roots) {
        EXPECT_EQ(root.size(), 3u) << root;
        EXPECT_EQ(root.substr(1), ":\\") << root;
    }
}

TEST(Win32Drives, ATooSmallBufferGetsTheLengthNeededAndNothingFilled) {
    char small[4] = {'x', 'x', 'x', 'x'};
    const uint32_t needed = backend().logicalDriveStrings(sizeof small, small);
    EXPECT_GT(needed, sizeof small);
    EXPECT_EQ(needed, 4 * driveRoots().size() + 1);
}

TEST(Win32Drives, TypesDrives) {
    // Both of Wine's drives are fixed; a letter no drive uses has no root folder.
    EXPECT_EQ(backend().driveTypeOf("C:\\"), driveType::kFixed);
    EXPECT_EQ(backend().driveTypeOf("Z:\\"), driveType::kFixed);
    const std::vector<std::string> roots = driveRoots();
    std::string unused = "Q:\\";
    for (char letter = 'Y'; std::find(roots.begin(), roots.end(), unused) != roots.end();
         --letter) {
        unused[0] = letter;
    }
    EXPECT_EQ(backend().driveTypeOf(unused.c_str()), driveType::kNoRootDir);
}

TEST(Win32Drives, OpensAndFlushesAVolumeAsWineAllows) {
    // Wine opens \\.\C: but does not implement FlushFileBuffers on a volume device: it fails
    // with ERROR_INVALID_FUNCTION (1). On Windows, run by an administrator, the flush succeeds;
    // that path is covered against the scripted platform.
    Handle volume = backend().openVolume("\\\\.\\C:");
    ASSERT_NE(volume, nullptr);
    EXPECT_FALSE(backend().flushVolume(volume));
    EXPECT_EQ(backend().lastError(), winerror::kInvalidFunction);
    backend().closeHandle(volume);
}

struct CreateFileCall {
    std::string name;
    DWORD access = 0;
    DWORD sharing = 0;
    LPSECURITY_ATTRIBUTES security = nullptr;
    DWORD disposition = 0;
    DWORD flags = 0;
    HANDLE templateFile = nullptr;
};
CreateFileCall lastCreateFile;
using testing::ImportHook;
const ImportHook* createFileHook = nullptr;

HANDLE WINAPI recordingCreateFileA(LPCSTR name, DWORD access, DWORD sharing,
                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                   HANDLE templateFile) {
    lastCreateFile = {name, access, sharing, security, disposition, flags, templateFile};
    return createFileHook->original<decltype(&CreateFileA)>()(name, access, sharing, security,
                                                              disposition, flags, templateFile);
}

// Wine opens \\.\C: whatever access and sharing are asked for, and enforces no sharing on it,
// so the arguments themselves are checked: a volume opened without write access or without
// sharing would fail or lock out others on Windows.
TEST(Win32Drives, TheVolumeIsOpenedForReadingAndWritingAndSharedForBoth) {
    ImportHook hook(GetModuleHandleA(nullptr), "kernel32.dll", "CreateFileA",
                    reinterpret_cast<void*>(&recordingCreateFileA));
    ASSERT_TRUE(hook.installed());
    createFileHook = &hook;
    Handle volume = backend().openVolume("\\\\.\\C:");
    createFileHook = nullptr;
    ASSERT_NE(volume, nullptr);
    backend().closeHandle(volume);
    EXPECT_EQ(lastCreateFile.name, "\\\\.\\C:");
    EXPECT_EQ(lastCreateFile.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(lastCreateFile.sharing, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(lastCreateFile.security, nullptr);
    EXPECT_EQ(lastCreateFile.disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(lastCreateFile.flags, 0u);
    EXPECT_EQ(lastCreateFile.templateFile, nullptr);
}

TEST(Win32Drives, AVolumeThatCannotBeOpenedGivesNull) {
    // Wine refuses to open \\.\Z: (the host's root folder) with ERROR_ACCESS_DENIED (5), as
    // Windows does for a user who is not an administrator: the failure value is null, never
    // INVALID_HANDLE_VALUE.
    EXPECT_EQ(backend().openVolume("\\\\.\\Z:"), nullptr);
    EXPECT_EQ(backend().lastError(), winerror::kAccessDenied);
}

// ---- host facts ------------------------------------------------------------------------------

TEST(Win32HostFacts, TheVersionIsTheOneWindowsReports) {
    EXPECT_EQ(backend().osLabel(), "Microsoft Windows Ver:");
    const OsVersionInfo version = backend().osVersion();
    // GetVersion is an independent way to the same three numbers.
    const DWORD packed = GetVersion();
    EXPECT_EQ(version.majorVersion, packed & 0xFF);
    EXPECT_EQ(version.minorVersion, (packed >> 8) & 0xFF);
    EXPECT_EQ(version.buildNumber, (packed >> 16) & 0x7FFF);
    EXPECT_GE(version.majorVersion, 5u);
    EXPECT_LT(strnlen(version.csdVersion, sizeof version.csdVersion), sizeof version.csdVersion);
}

TEST(Win32HostFacts, ProcessorAndMemory) {
    const SystemInfo system = backend().systemInfo();
    EXPECT_GE(system.processorLevel, 3u);  // an x86 family
    EXPECT_GE(system.numberOfProcessors, 1u);

    // The 32-byte query saturates where the 64-bit one does not: at 2 GiB - 1 for a program
    // that is not large-address-aware, as this one is not.
    MEMORYSTATUSEX wide = {};
    wide.dwLength = sizeof wide;
    ASSERT_TRUE(GlobalMemoryStatusEx(&wide));
    const uint64_t expected = std::min<uint64_t>(wide.ullTotalPhys, 0x7FFFFFFFu);
    EXPECT_EQ(backend().memoryStatus().totalPhys, expected);
}

// ---- event log -------------------------------------------------------------------------------

TEST(Win32EventLog, RegistersReportsAndDeregisters) {
    // Wine accepts the calls but keeps no event log, so what was written cannot be read back
    // here: the test shows the calls succeed with the plug-in's arguments.
    Handle source = backend().registerEventSource(u"VQ_MONITOR");
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(
        backend().reportEvent(source, eventType::kError, 9, 0x80001234u, u"disk 2 failed \u00e9"));
    backend().deregisterEventSource(source);
}

}  // namespace
}  // namespace quarndex
