// quarndexjni.dll end to end, through its own exports, under Wine: the harness plays the JVM,
// the Windows simulator plays the storage library, found through the registry like the real one.
// Each case runs in a process of its own (a stop lasts for the life of the process), one case at
// a time (the hand-off objects' names are shared by every process of the Wine prefix).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugins_QuarndexPlugin.h"  // the exports' signatures, as javac -h generated them
#include "records/records.h"
#include "tests/windows/jni_harness.h"
#include "tests/windows/windows_test_support.h"

namespace quarndex {
namespace {

using harness::FakeJvm;
using testing::CapturedConsole;
using testing::moduleFolder;

// The simulator's control commands (cmdType 240) and their results.
inline constexpr uint8_t kControl = 240;
inline constexpr uint8_t kConfigure = 1;
inline constexpr uint8_t kRaiseEvents = 2;
inline constexpr uint8_t kEventStatus = 3;
inline constexpr uint8_t kWaitEvents = 4;
inline constexpr uint8_t kGetSnapshots = 8;

// The nine exports, typed by the generated header and resolved by their plain names.
struct PluginExports {
    decltype(&Java_plugins_QuarndexPlugin_quarndexInit) quarndexInit;
    decltype(&Java_plugins_QuarndexPlugin_quarndexExit) quarndexExit;
    decltype(&Java_plugins_QuarndexPlugin_getVersion) getVersion;
    decltype(&Java_plugins_QuarndexPlugin_processNativeCommand) processNativeCommand;
    decltype(&Java_plugins_QuarndexPlugin_startCallbackThread) startCallbackThread;
    decltype(&Java_plugins_QuarndexPlugin_stopCallbackThread) stopCallbackThread;
    decltype(&Java_plugins_QuarndexPlugin_systemLogWin) systemLogWin;
    decltype(&Java_plugins_QuarndexPlugin_systemLogLin) systemLogLin;
    decltype(&Java_plugins_QuarndexPlugin_systemLogSolaris) systemLogSolaris;
};

template <typename Function>
void resolve(HMODULE module, const char* method, Function& slot) {
    const std::string name = std::string("Java_plugins_QuarndexPlugin_") + method;
    slot =
        reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name.c_str())));
    ASSERT_NE(slot, nullptr) << name << " is not exported under its plain name";
}

std::string windowsText(const std::string& text) {
    std::string crlf;
    for (char c : text) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return crlf;
}

class PluginDll : public ::testing::Test {
  protected:
    void SetUp() override {
        // The registry names this test's folder, where the build put quarndex.dll.
        const std::string folder = moduleFolder();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ostrel\\Apps\\QX", 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "QXLOCATION", 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(folder.c_str()),
                                 static_cast<DWORD>(folder.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);

        // QUARNDEX_TEST_PLUGIN_DLL names another plug-in to load: the release test's installed
        // one. The simulator stays next to this program.
        const char* other = std::getenv("QUARNDEX_TEST_PLUGIN_DLL");
        const std::string path = other != nullptr ? other : folder + "\\quarndexjni.dll";
        module_ = LoadLibraryA(path.c_str());
        ASSERT_NE(module_, nullptr) << "error " << GetLastError() << " loading " << path;
        ASSERT_NO_FATAL_FAILURE(resolve(module_, "quarndexInit", dll_.quarndexInit));
        ASSERT_NO_FATAL_FAILURE(resolve(module_, "quarndexExit", dll_.quarndexExit));
        ASSERT_NO_FATAL_FAILURE(resolve(module_, "getVersion", dll_.getVersion));
        ASSERT_NO_FATAL_FAILURE(
            resolve(module_, "processNativeCommand", dll_.processNativeCommand));
        ASSERT_NO_FATAL_FAILURE(resolve(module_, "startCallbackThread", dll_.startCallbackThread));
        ASSERT_NO_FATAL_FAILURE(resolve(module_, "stopCallbackThread", dll_.stopCallbackThread));
        ASSERT_NO_FATAL_FAILURE(resolve(module_, "systemLogWin", dll_.systemLogWin));
        ASSERT_NO_FATAL_FAILURE(resolve(module_, "systemLogLin", dll_.systemLogLin));
        ASSERT_NO_FATAL_FAILURE(resolve(module_, "systemLogSolaris", dll_.systemLogSolaris));
        plugin_ = jvm_.newPluginObject();
    }

    void TearDown() override {
        // Every acquisition the plug-in made was released before its call returned.
        EXPECT_EQ(jvm_.openElements(), 0);
        EXPECT_EQ(jvm_.openStringChars(), 0);
        EXPECT_FALSE(jvm_.exceptionPending());
    }

    JNIEnv* env() { return jvm_.env(); }

    void init() { ASSERT_EQ(dll_.quarndexInit(env(), plugin_), JNI_TRUE); }

    // Sends a command array (result word, packet, data area) through processNativeCommand and
    // answers the result word; `array` receives what Java would read back.
    int32_t send(std::vector<uint8_t>& array) {
        jbyteArray javaArray = jvm_.newByteArray(array);
        EXPECT_EQ(dll_.processNativeCommand(env(), plugin_, javaArray), JNI_TRUE);
        array = jvm_.bytesOf(javaArray);
        return loadI32(array.data());
    }

    static std::vector<uint8_t> command(uint8_t cmdType, uint8_t cmd, uint32_t dataSize,
                                        const std::vector<uint8_t>& data = {}) {
        std::vector<uint8_t> array(commandBuffer::kData + dataSize);
        array[commandBuffer::kCmdType] = cmdType;
        array[commandBuffer::kCmd] = cmd;
        storeU32(array.data() + commandBuffer::kDataSize, dataSize);
        std::memcpy(array.data() + commandBuffer::kData, data.data(),
                    std::min<size_t>(data.size(), dataSize));
        return array;
    }

    // A control command of the simulator; answers its result and data area.
    int32_t control(uint8_t cmd, std::vector<uint8_t> data, uint32_t dataSize,
                    std::vector<uint8_t>* answer = nullptr) {
        std::vector<uint8_t> array = command(kControl, cmd, dataSize, data);
        const int32_t result = send(array);
        if (answer != nullptr) {
            answer->assign(array.begin() + commandBuffer::kData, array.end());
        }
        return result;
    }

    static std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
        std::vector<uint8_t> bytes(values.size() * 4);
        size_t at = 0;
        for (uint32_t v : values) {
            storeU32(bytes.data() + at, v);
            at += 4;
        }
        return bytes;
    }

    // Registers the plug-in's event callback with the library: a 776-byte block behind the
    // packet, named by its offset from packet byte 0.
    void registerForEvents() {
        std::vector<uint8_t> array = command(0, 1, 0);
        const uint32_t blockOffset = static_cast<uint32_t>(array.size() - commandBuffer::kPacket);
        array.resize(array.size() + aenBlock::kSize);
        storeU32(array.data() + commandBuffer::kAenRegistration, blockOffset);
        ASSERT_EQ(send(array), 0);
    }

    HMODULE module_ = nullptr;
    PluginExports dll_{};
    FakeJvm jvm_;
    jobject plugin_ = nullptr;
};

TEST_F(PluginDll, InitialisesReportsItsVersionAndExits) {
    DeleteFileA("quarndexjnidebug.txt");
    init();
    jstring version = dll_.getVersion(env(), plugin_);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(jvm_.unitsOf(version), u"1.14 Quarndex Version QXSIM-2.5.0.112");
    EXPECT_EQ(dll_.quarndexExit(env(), plugin_), JNI_TRUE);

    // The library was found through the registry value, read by the Win32 backend. The trace
    // file is a text file: Windows ends its lines with CR LF.
    std::FILE* trace = std::fopen("quarndexjnidebug.txt", "rb");
    ASSERT_NE(trace, nullptr);
    std::string text(1 << 16, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), trace));
    std::fclose(trace);
    EXPECT_NE(text.find("libraryName value: " + moduleFolder() + "\\quarndex.dll\r\n"),
              std::string::npos)
        << text;
}

TEST_F(PluginDll, RefusesToStartBesideAnotherInstance) {
    // Another process of the prefix holding the first object's name is what a second instance
    // looks like; here this test holds it.
    HANDLE other = CreateSemaphoreA(nullptr, 0, 1000, "Quarndex_Plugin_Wait_For_AEN_Semaphore");
    ASSERT_NE(other, nullptr);
    CapturedConsole console;
    EXPECT_EQ(dll_.quarndexInit(env(), plugin_), JNI_FALSE);
    EXPECT_NE(console.take().find("Some instance of quarndexjni already running...exiting\r\n"),
              std::string::npos);
    dll_.quarndexExit(env(), plugin_);
    CloseHandle(other);
}

// The role a child process of this program plays, and the suffix of its named events; empty in
// the process that ctest started.
constexpr const char* kRoleVariable = "QUARNDEX_TEST_FIRST_INSTANCE";

std::string roleSuffix() {
    char value[64] = {};
    const DWORD length = GetEnvironmentVariableA(kRoleVariable, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// Starts this program again with the one test case and the role variable set; its output goes
// nowhere.
HANDLE startFirstInstance(const std::string& testName, const std::string& suffix) {
    char program[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string commandLine =
        std::string("\"") + program + "\" --gtest_filter=PluginDll." + testName;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nowhere = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = nowhere;
    startup.hStdError = nowhere;
    PROCESS_INFORMATION child{};
    SetEnvironmentVariableA(kRoleVariable, suffix.c_str());
    const BOOL started = CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableA(kRoleVariable, nullptr);
    CloseHandle(nowhere);
    if (started == FALSE) {
        return nullptr;
    }
    CloseHandle(child.hThread);
    return child.hProcess;
}

// A second instance, in another process than the first, fails to initialise and keeps the
// handle Windows gave it to the first one's semaphore. Its stop must not release that
// semaphore: nothing of the second instance reaches the first. The handle alone keeps the name
// alive, also once the first instance has gone, so a third is refused while the second lives.
TEST_F(PluginDll, ASecondInstanceWhoseInitFailedLeavesTheFirstAlone) {
    const std::string ready = "quarndex-test-first-ready-";
    const std::string done = "quarndex-test-first-done-";
    if (const std::string suffix = roleSuffix(); !suffix.empty()) {
        // The first instance: initialised, no loop, until the second has had its turn.
        HANDLE readyEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, (ready + suffix).c_str());
        HANDLE doneEvent = OpenEventA(SYNCHRONIZE, FALSE, (done + suffix).c_str());
        ASSERT_NE(readyEvent, nullptr);
        ASSERT_NE(doneEvent, nullptr);
        init();
        SetEvent(readyEvent);
        EXPECT_EQ(WaitForSingleObject(doneEvent, 60000), WAIT_OBJECT_0);
        EXPECT_EQ(dll_.quarndexExit(env(), plugin_), JNI_TRUE);
        CloseHandle(readyEvent);
        CloseHandle(doneEvent);
        return;
    }
    const std::string suffix = testing::uniqueName("instance");
    HANDLE readyEvent = CreateEventA(nullptr, TRUE, FALSE, (ready + suffix).c_str());
    HANDLE doneEvent = CreateEventA(nullptr, TRUE, FALSE, (done + suffix).c_str());
    HANDLE first = startFirstInstance("ASecondInstanceWhoseInitFailedLeavesTheFirstAlone", suffix);
    ASSERT_NE(first, nullptr) << "error " << GetLastError();
    ASSERT_EQ(WaitForSingleObject(readyEvent, 60000), WAIT_OBJECT_0);

    {
        CapturedConsole console;
        EXPECT_EQ(dll_.quarndexInit(env(), plugin_), JNI_FALSE);
        EXPECT_NE(console.take().find("Some instance of quarndexjni already running...exiting"),
                  std::string::npos);
    }
    dll_.stopCallbackThread(env(), plugin_);
    HANDLE waitSemaphore =
        OpenSemaphoreA(SYNCHRONIZE, FALSE, "Quarndex_Plugin_Wait_For_AEN_Semaphore");
    ASSERT_NE(waitSemaphore, nullptr);
    EXPECT_EQ(WaitForSingleObject(waitSemaphore, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the second instance's stop released the first instance's semaphore";
    CloseHandle(waitSemaphore);

    SetEvent(doneEvent);
    ASSERT_EQ(WaitForSingleObject(first, 60000), WAIT_OBJECT_0);
    DWORD firstExit = 1;
    GetExitCodeProcess(first, &firstExit);
    EXPECT_EQ(firstExit, 0u);
    CloseHandle(first);

    HANDLE third = CreateSemaphoreA(nullptr, 0, 1000, "Quarndex_Plugin_Wait_For_AEN_Semaphore");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(third);
    dll_.quarndexExit(env(), plugin_);
    CloseHandle(readyEvent);
    CloseHandle(doneEvent);
}

TEST_F(PluginDll, PassesAnOrdinaryCommandToTheLibrary) {
    init();
    std::vector<uint8_t> ldInfo = command(3, 0, kLdInfoDataSize);
    ldInfo[commandBuffer::kPacket + packet::kTargetId] = 5;
    EXPECT_EQ(send(ldInfo), 0);
    EXPECT_EQ(ldInfo[commandBuffer::kData], 5);
    EXPECT_EQ(loadU16(ldInfo.data() + commandBuffer::kData + kLdInfoSequenceNumber), 105);

    std::vector<uint8_t> unknown = command(3, 0, kLdInfoDataSize);
    unknown[commandBuffer::kPacket + packet::kTargetId] = 42;
    EXPECT_EQ(send(unknown), kResultInvalidTarget);
    dll_.quarndexExit(env(), plugin_);
}

TEST_F(PluginDll, AnswersTheHostInformationCommandFromWindows) {
    init();
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    MEMORYSTATUS memory = {};
    memory.dwLength = sizeof memory;
    GlobalMemoryStatus(&memory);
    char os[200];
    char processor[60];
    char megabytes[60];
    std::snprintf(os, sizeof os, "%-20sMicrosoft Windows Ver: %lu.0 Rev %lu Bld %lu %s\n", " ",
                  version.dwMajorVersion, version.dwMinorVersion, version.dwBuildNumber,
                  version.szCSDVersion);
    std::snprintf(processor, sizeof processor, "%-20sx86 Family %u Model %lu\n", " ",
                  static_cast<unsigned>(system.wProcessorLevel), system.dwNumberOfProcessors);
    std::snprintf(megabytes, sizeof megabytes, "%-20s%lu MB\n", " ",
                  static_cast<unsigned long>(memory.dwTotalPhys >> 20));

    std::vector<uint8_t> array = command(1, 60, 0);
    array.resize(hostInfo::kArrayLength);
    CapturedConsole console;
    send(array);
    const std::string printed = console.take();
    const auto* block = reinterpret_cast<const char*>(array.data() + commandBuffer::kData);
    EXPECT_STREQ(block + hostInfo::kOsText, os);
    EXPECT_STREQ(block + hostInfo::kProcessorText, processor);
    EXPECT_STREQ(block + hostInfo::kMemoryText, megabytes);
    EXPECT_EQ(printed, windowsText(std::string("Inside GetOSVersion() function \n") + os + "\n" +
                                   processor + "\n" + megabytes + "\n"));
    dll_.quarndexExit(env(), plugin_);
}

TEST_F(PluginDll, RunsASnapshotRequestAndFlushesWhatWineLets) {
    init();
    std::vector<uint8_t> request(snapshotRequest::kSize);
    request[0] = snapshotRequest::kMarker;
    request[snapshotRequest::kTargetIds] = 1;
    request[snapshotRequest::kTargetIds + 1] = 3;
    storeU16(request.data() + snapshotRequest::kTargetCount, 2);
    storeU32(request.data() + snapshotRequest::kCtrlId, 0);
    jbyteArray javaRequest = jvm_.newByteArray(request);
    CapturedConsole console;
    EXPECT_EQ(dll_.processNativeCommand(env(), plugin_, javaRequest), JNI_TRUE);
    const std::string printed = console.take();

    // Wine's C: opens and its flush fails with 1 (Wine does not flush volumes); Z: cannot be
    // opened, which ends the pass. The snapshots are created all the same.
    const size_t banner = printed.find("\r\nFlushing IOs on fixed drives\r\n");
    const size_t flushC =
        printed.find("flushing \\\\.\\C:\r\n\r\nFlushFileBuffers failed : 1", banner);
    const size_t created =
        printed.find("SnapshotCreatePIT : ProcessLibCommandCall successful\r\n", flushC);
    EXPECT_NE(banner, std::string::npos) << printed;
    EXPECT_NE(flushC, std::string::npos) << printed;
    EXPECT_NE(created, std::string::npos) << printed;

    std::vector<uint8_t> listed;
    ASSERT_EQ(control(kGetSnapshots, {}, 1024, &listed), 0);
    const std::string snapshots(reinterpret_cast<const char*>(listed.data()));
    EXPECT_NE(snapshots.find("0 1 101 "), std::string::npos) << snapshots;
    EXPECT_NE(snapshots.find("0 3 103 "), std::string::npos) << snapshots;
    dll_.quarndexExit(env(), plugin_);
}

// Starts the delivery loop on a thread of its own (the thread Java lends) and stops it from
// the test's thread.
class DeliveryThread {
  public:
    DeliveryThread(FakeJvm& jvm, const PluginExports& dll, jobject plugin, jbyteArray buffer)
        : dll_(dll), plugin_(plugin), thread_([&jvm, this, buffer] {
              threadId_ = GetCurrentThreadId();
              dll_.startCallbackThread(jvm.env(), plugin_, buffer);
          }) {}
    void stop(JNIEnv* env) {
        dll_.stopCallbackThread(env, plugin_);
        thread_.join();
    }
    uint32_t threadId() const { return threadId_; }

  private:
    const PluginExports& dll_;
    jobject plugin_;
    uint32_t threadId_ = 0;
    std::thread thread_;
};

TEST_F(PluginDll, DeliversEventsRaisedOnTheSimulatorsThreads) {
    init();
    registerForEvents();
    constexpr uint32_t kThreads = 3;
    constexpr uint32_t kPerThread = 4;
    constexpr uint32_t kLength = 40;
    jbyteArray buffer = jvm_.newByteArray(kLength);
    DeliveryThread delivery(jvm_, dll_, plugin_, buffer);

    // An event may go straight on to the event log from pluginCallback, on the delivery thread.
    jvm_.onPluginCallback([this](JNIEnv* callbackEnv, jbyteArray event) {
        if (jvm_.callbacks().size() == 1) {
            dll_.systemLogWin(callbackEnv, plugin_, event, jvm_.newString(u"first event"), 0);
        }
    });
    std::vector<uint8_t> raise = words({kThreads, kPerThread, kLength, 0x40001001u, 0});
    storeU16(raise.data() + 16, 0x0041);  // categoryBits; flags 0
    ASSERT_EQ(control(kRaiseEvents, raise, 20), 0);
    // Returns once no raising thread is left: every callback has returned.
    ASSERT_EQ(control(kWaitEvents, words({60000}), 4), 0);
    std::vector<uint8_t> status;
    ASSERT_EQ(control(kEventStatus, {}, 16, &status), 0);
    delivery.stop(env());

    constexpr uint32_t kEvents = kThreads * kPerThread;
    EXPECT_EQ(loadU32(status.data()), kEvents);      // raised
    EXPECT_EQ(loadU32(status.data() + 4), kEvents);  // returned
    EXPECT_EQ(loadU32(status.data() + 8), kEvents);  // returned exactly 1
    const std::vector<harness::CallbackRecord> calls = jvm_.callbacks();
    ASSERT_EQ(calls.size(), kEvents);
    std::set<uint32_t> serials;
    for (const harness::CallbackRecord& call : calls) {
        ASSERT_EQ(call.event.size(), kLength);
        EXPECT_EQ(call.threadId, delivery.threadId());
        const uint32_t serial = loadU32(call.event.data() + 8);
        serials.insert(serial);
        EXPECT_EQ(loadU32(call.event.data() + eventRecord::kEventId), 0x40001001u);
        EXPECT_EQ(loadU16(call.event.data() + eventRecord::kCategoryBits), 0x0041);
        for (uint32_t i = 26; i < kLength; ++i) {
            EXPECT_EQ(call.event[i], static_cast<uint8_t>(serial + i)) << "byte " << i;
        }
    }
    EXPECT_EQ(serials.size(), kEvents);  // each event once, each with its own bytes
    EXPECT_EQ(jvm_.liveLocalRefs(), 0);
    EXPECT_EQ(dll_.quarndexExit(env(), plugin_), JNI_TRUE);
}

TEST_F(PluginDll, WithoutPluginCallbackDropsEventsAndLetsTheLibraryGo) {
    init();
    registerForEvents();
    jobject noCallback = jvm_.newPluginObject(false);
    jbyteArray buffer = jvm_.newByteArray(32);
    CapturedConsole console;
    DeliveryThread delivery(jvm_, dll_, noCallback, buffer);
    ASSERT_EQ(control(kRaiseEvents, words({2, 2, 32, 7, 0}), 20), 0);
    ASSERT_EQ(control(kWaitEvents, words({60000}), 4), 0);
    std::vector<uint8_t> status;
    ASSERT_EQ(control(kEventStatus, {}, 16, &status), 0);
    delivery.stop(env());
    EXPECT_NE(console.take().find("Mid is null\r\n"), std::string::npos);
    EXPECT_EQ(loadU32(status.data() + 8), 4u);  // every callback returned 1
    EXPECT_TRUE(jvm_.callbacks().empty());
    dll_.quarndexExit(env(), plugin_);
}

TEST_F(PluginDll, WritesAnAlertToTheEventLog) {
    // Wine keeps no event log to read back: the console shows the source was registered (the
    // "Write to event log" fragment comes only after a successful RegisterEventSourceW).
    std::vector<uint8_t> record(32);
    storeU32(record.data() + eventRecord::kEventId, 0x80000010u);
    storeU16(record.data() + eventRecord::kCategoryBits, 0x0002);
    CapturedConsole console;
    dll_.systemLogWin(env(), plugin_, jvm_.newByteArray(record), jvm_.newString(u"disk 2 failed"),
                      2);
    EXPECT_EQ(console.take(), windowsText("Inside systemLogWin\n"
                                          "Severity U32 -> 2Severity U8 -> \x02"
                                          "Alert string for system logdisk 2 failed\n"
                                          "before SAwitch severity\n"
                                          "Write to event log  logged ..."));
}

TEST_F(PluginDll, TheOtherSystemsLogMethodsOnlyAnswerWithTheirFragments) {
    jbyteArray record = jvm_.newByteArray(32);
    jstring text = jvm_.newString(u"ignored");
    CapturedConsole console;
    dll_.systemLogLin(env(), plugin_, record, text, 300);  // the low byte, 44, is a comma
    dll_.systemLogSolaris(env(), plugin_, record, text, 0x1122334455667788LL);
    dll_.systemLogLin(env(), plugin_, record, text, -1);
    EXPECT_EQ(console.take(),
              "Severity U32 -> 300Severity U8 -> ,"
              "Severity U32 -> 4294967295Severity U8 -> \xff");
}

TEST(JniHarness, AJniFunctionItDoesNotProvideFailsLoudly) {
    FakeJvm jvm;
    JNIEnv* env = jvm.env();
    // GetVersion is slot 4 of the function table.
    EXPECT_DEATH(env->GetVersion(), "JNI function slot 4, which the harness does not provide");
}

}  // namespace
}  // namespace quarndex
