// The fixture of the tests that drive quarndexjni.dll through its own exports under Wine: the
// harness plays the JVM, the Windows simulator plays the storage library, found through the
// registry like the real one. Also what those tests share: command arrays, the simulator's
// control commands, the delivery thread, and child processes of the same test program.
#pragma once

#include "tests/windows/windows_test_support.h"  // windows.h first

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins_QuarndexPlugin.h"  // the exports' signatures, as javac -h generated them
#include "records/records.h"
#include "tests/windows/jni_harness.h"

namespace quarndex {

using harness::FakeJvm;
using testing::CapturedConsole;
using testing::moduleFolder;

// The hosted form: a 64-bit quarndexjni.dll whose core runs in the 32-bit quarndexhost.exe
// beside it. A case that checks what differs there by design skips itself with
// QUARNDEX_SKIP_WHEN_HOSTED("why"), which names the difference.
#if defined(QUARNDEX_TEST_HOSTED)
inline constexpr bool kHosted = true;
#else
inline constexpr bool kHosted = false;
#endif
#define QUARNDEX_SKIP_WHEN_HOSTED(why)                    \
    do {                                                  \
        if (::quarndex::kHosted) {                        \
            GTEST_SKIP() << "hosted: differs, " << (why); \
        }                                                 \
    } while (false)

// The most physical memory the core's GlobalMemoryStatus can report. The core runs in a 32-bit
// process, whose figure Windows caps at 2 GB less a byte (4 GB less a byte when its program is
// large-address aware): in the in-process form that is this test program, capped already; in the
// hosted form the host, quarndexhost.exe beside the plug-in.
inline uint64_t coreMemoryLimit() {
    if (!kHosted) {
        return UINT64_MAX;
    }
    std::ifstream host(moduleFolder() + "\\quarndexhost.exe", std::ios::binary);
    uint8_t field[4] = {};
    host.seekg(0x3C);  // e_lfanew: where the PE signature and the file header lie
    host.read(reinterpret_cast<char*>(field), 4);
    host.seekg(loadU32(field) + 4 + 18);  // the file header's Characteristics
    host.read(reinterpret_cast<char*>(field), 2);
    const bool largeAddressAware = (loadU16(field) & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0;
    return largeAddressAware ? 0xFFFFFFFFu : 0x7FFFFFFFu;
}

// The simulator's control commands (cmdType 240) and their results.
inline constexpr uint8_t kControl = 240;
inline constexpr uint8_t kConfigure = 1;
inline constexpr uint8_t kRaiseEvents = 2;
inline constexpr uint8_t kEventStatus = 3;
inline constexpr uint8_t kWaitEvents = 4;
inline constexpr uint8_t kRecordCount = 5;
inline constexpr uint8_t kGetSnapshots = 8;

// What EVENT_STATUS answers.
struct EventStatus {
    uint32_t raised = 0;
    uint32_t returned = 0;
    uint32_t returnedOne = 0;
    uint32_t activeThreads = 0;
    bool operator==(const EventStatus&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const EventStatus& s) {
    return out << "raised " << s.raised << ", returned " << s.returned << ", returned 1 "
               << s.returnedOne << ", active threads " << s.activeThreads;
}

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
inline void resolve(HMODULE module, const char* method, Function& slot) {
    const std::string name = std::string("Java_plugins_QuarndexPlugin_") + method;
    slot =
        reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name.c_str())));
    ASSERT_NE(slot, nullptr) << name << " is not exported under its plain name";
}

inline std::string windowsText(const std::string& text) {
    std::string crlf;
    for (char c : text) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return crlf;
}

class PluginDll : public ::testing::Test {
  protected:
    void SetUp() override {
        // The registry names this test's folder, where the build put quarndex.dll. The value lies
        // in the 32-bit view, where the 32-bit core reads it (an installer for the 32-bit library
        // writes it there); in a 32-bit process that view is the only one. With
        // QUARNDEX_TEST_KEEP_QXLOCATION set, the release test has had an installed package or the
        // storage library's installer write it (naming this folder) and it stays as it is: the
        // plug-in then finds the simulator only through their value.
        const std::string folder = moduleFolder();
        if (std::getenv("QUARNDEX_TEST_KEEP_QXLOCATION") == nullptr) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ostrel\\Apps\\QX", 0, nullptr,
                                      0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            ASSERT_EQ(RegSetValueExA(key, "QXLOCATION", 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(folder.c_str()),
                                     static_cast<DWORD>(folder.size() + 1)),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }

        if (kHosted) {
            testing::routeConsoleToFile();  // before the first call starts the host
        }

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
        jvm_.forget(javaArray);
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

    // The simulator raises events on threads of its own: threads x perThread records of length
    // bytes, with the event id given.
    void raiseEvents(uint32_t threads, uint32_t perThread, uint32_t length, uint32_t eventId,
                     uint16_t flags = 0) {
        std::vector<uint8_t> raise = words({threads, perThread, length, eventId, 0});
        storeU16(raise.data() + 18, flags);
        ASSERT_EQ(control(kRaiseEvents, raise, 20), 0);
    }

    // True once no raising thread is left (every callback has returned) within the time.
    bool waitEvents(uint32_t milliseconds) {
        return control(kWaitEvents, words({milliseconds}), 4) == 0;
    }

    EventStatus eventStatus() {
        std::vector<uint8_t> answer;
        EXPECT_EQ(control(kEventStatus, {}, 16, &answer), 0);
        return {loadU32(answer.data()), loadU32(answer.data() + 4), loadU32(answer.data() + 8),
                loadU32(answer.data() + 12)};
    }

    // Packets the simulator has recorded: every storage command that reached it.
    uint32_t recordCount() {
        std::vector<uint8_t> answer;
        EXPECT_EQ(control(kRecordCount, {}, 4, &answer), 0);
        return loadU32(answer.data());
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

// The role a child process of a test program plays (the test case decides what it means); empty
// in the process that ctest started.
inline constexpr const char* kRoleVariable = "QUARNDEX_TEST_ROLE";

inline std::string childRole() {
    char value[128] = {};
    const DWORD length = GetEnvironmentVariableA(kRoleVariable, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// Starts this program again with one test case (its full name, "Suite.Case") and the role
// variable set; its standard output and error go to the file named (NUL: nowhere). Answers the
// process handle, or null.
inline HANDLE startChild(const std::string& testCase, const std::string& role,
                         const std::string& output = "NUL") {
    char program[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string commandLine = std::string("\"") + program + "\" --gtest_filter=" + testCase;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, output == "NUL" ? OPEN_EXISTING : CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION child{};
    SetEnvironmentVariableA(kRoleVariable, role.c_str());
    SetEnvironmentVariableA(testing::kConsoleFileVariable,
                            output == "NUL" ? nullptr : output.c_str());
    const BOOL started = CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableA(kRoleVariable, nullptr);
    SetEnvironmentVariableA(testing::kConsoleFileVariable, nullptr);
    CloseHandle(out);
    if (started == FALSE) {
        return nullptr;
    }
    CloseHandle(child.hThread);
    return child.hProcess;
}

// A fresh file in the temporary folder for a child's output.
inline std::string childOutputFile(const std::string& name) {
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + testing::uniqueName("quarndex-" + name) + ".txt";
}

// What a child wrote to its output file, which goes.
inline std::string takeChildOutput(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    DeleteFileA(file.c_str());
    return text.str();
}

// Waits for a child at most the limit and answers its exit code; one still running then is
// killed and answers -1.
inline long childExitCode(HANDLE child, DWORD limitMs = 60000) {
    DWORD code = 1;
    if (WaitForSingleObject(child, limitMs) != WAIT_OBJECT_0) {
        TerminateProcess(child, 2);
        WaitForSingleObject(child, limitMs);
        code = static_cast<DWORD>(-1);
    } else {
        GetExitCodeProcess(child, &code);
    }
    CloseHandle(child);
    return static_cast<long>(code);
}

// Starts the delivery loop on a thread of its own (the thread Java lends) and stops it from
// the test's thread.
class DeliveryThread {
  public:
    DeliveryThread(FakeJvm& jvm, const PluginExports& dll, jobject plugin, jbyteArray buffer)
        : dll_(dll), plugin_(plugin), thread_([&jvm, this, buffer] {
              threadId_ = GetCurrentThreadId();
              dll_.startCallbackThread(jvm.env(), plugin_, buffer);
              returned_ = true;
          }) {}
    void stop(JNIEnv* env) {
        dll_.stopCallbackThread(env, plugin_);
        thread_.join();
    }
    // Stops the loop and joins its thread once startCallbackThread has returned, waiting at most
    // the limit. False when it did not return: the thread is then left running, detached, and
    // since it still uses the harness the caller must end the process.
    bool stopWithin(JNIEnv* env, DWORD limitMs) {
        dll_.stopCallbackThread(env, plugin_);
        return joinWithin(limitMs);
    }
    // Joins the thread once startCallbackThread has returned on its own, waiting at most the
    // limit; false as for stopWithin.
    bool joinWithin(DWORD limitMs) {
        const DWORD start = GetTickCount();
        while (!returned_ && GetTickCount() - start < limitMs) {
            Sleep(1);
        }
        if (!returned_) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }
    uint32_t threadId() const { return threadId_; }

  private:
    const PluginExports& dll_;
    jobject plugin_;
    uint32_t threadId_ = 0;
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

}  // namespace quarndex
