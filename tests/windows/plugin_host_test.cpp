// The hosted form's own faults on Windows, through the 64-bit quarndexjni.dll's exports: the
// host ended with TerminateProcess while a call waits in the storage library, under the delivery
// loop and between calls,
// the test process (standing for the JVM) killed while its host runs, and an installation whose
// host is missing or not a 32-bit x86 executable. Built in the hosted tree only.
#include "tests/windows/plugin_dll_fixture.h"  // windows.h, before tlhelp32.h

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quarndex {
namespace {

constexpr const char* kEnded = "quarndexjni: the host process ended ";
// TerminateProcess(host, 9): the exit code it was given.
constexpr const char* kEndedByTerminate = "quarndexjni: the host process ended with exit code 9";
constexpr const char* kVersionFailed =
    "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.";
constexpr const char* kHostFile = "quarndexhost.exe";
// A delay no case waits out: the command is answered only by the host's end.
constexpr const char* kForever = "=600000\n";
constexpr uint8_t kBlockedCmdType = 7;
constexpr uint8_t kBlockedCmd = 7;
constexpr uint8_t kClearRecord = 7;
constexpr DWORD kPatienceMs = 30000;
// How soon a host must follow its JVM: the job object ends it with the JVM's last handle.
constexpr DWORD kHostEndMs = 1000;

// The quarndexhost.exe that the process parent started and that still runs; 0 when none.
DWORD hostOf(DWORD parent) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD host = 0;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more != FALSE && host == 0;
         more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent && _stricmp(entry.szExeFile, kHostFile) == 0) {
            host = entry.th32ProcessID;
        }
    }
    CloseHandle(snapshot);
    return host;
}

// The lines of a console text that start with the prefix, without their line ends.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : testing::consoleLines(text)) {
        if (line.starts_with(prefix)) {
            lines.push_back(line);
        }
    }
    return lines;
}

// True once the condition holds, looking every 10 ms for at most the limit.
bool within(DWORD limitMs, const std::function<bool()>& condition) {
    const DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start >= limitMs) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

class PluginHost : public PluginDll {
  protected:
    // Ends the live host as a crash would, and waits until the bridge has said so in the console.
    // Answers the ended host's process id.
    DWORD terminateHost(CapturedConsole& console) {
        const DWORD host = hostOf(GetCurrentProcessId());
        EXPECT_NE(host, 0u) << "no " << kHostFile << " runs under this process";
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, host);
        EXPECT_NE(process, nullptr) << "error " << GetLastError();
        if (process != nullptr) {
            EXPECT_TRUE(TerminateProcess(process, 9));
            EXPECT_EQ(WaitForSingleObject(process, kPatienceMs), WAIT_OBJECT_0);
            CloseHandle(process);
        }
        EXPECT_TRUE(within(kPatienceMs, [&] { return !endedLines(console).empty(); }))
            << "no line about the host's end; the console:\n"
            << console.text();
        return host;
    }

    static std::vector<std::string> endedLines(CapturedConsole& console) {
        return linesStartingWith(console.text(), kEnded);
    }

    // The host that runs now is a new one, binds the library and answers a command from it.
    void expectANewHostWorks(DWORD endedHost) {
        EXPECT_EQ(dll_.quarndexInit(env(), plugin_), JNI_TRUE);
        const DWORD host = hostOf(GetCurrentProcessId());
        EXPECT_NE(host, 0u);
        EXPECT_NE(host, endedHost) << "the ended host still answers";
        std::vector<uint8_t> ldInfo = command(3, 0, kLdInfoDataSize);
        ldInfo[commandBuffer::kPacket + packet::kTargetId] = 5;
        EXPECT_EQ(send(ldInfo), 0);
        EXPECT_EQ(loadU16(ldInfo.data() + commandBuffer::kData + kLdInfoSequenceNumber), 105);
        EXPECT_EQ(dll_.quarndexExit(env(), plugin_), JNI_TRUE);
    }

    void configure(const std::string& scenario) {
        ASSERT_EQ(control(kConfigure, std::vector<uint8_t>(scenario.begin(), scenario.end() + 1),
                          static_cast<uint32_t>(scenario.size() + 1)),
                  0);
    }
};

// ---- the host ended under a call that waits in the storage library --------------------------

enum class Call { command, version, exit };

struct BlockedCall {
    const char* name;
    Call call;
    const char* delayKey;  // the simulator's delay of the command that the call sends
    const char* answer;    // what the call answers, as text
};

void PrintTo(const BlockedCall& c, std::ostream* os) {
    *os << c.name;
}

class PluginHostBlocked : public PluginHost, public ::testing::WithParamInterface<BlockedCall> {
  protected:
    // Makes the call on the calling thread; answers what it answered, as text.
    std::string make(Call call) {
        JNIEnv* callEnv = jvm_.env();
        switch (call) {
            case Call::command: {
                // Only the result word may change.
                std::vector<uint8_t> array =
                    command(kBlockedCmdType, kBlockedCmd, 16, {1, 2, 3, 4});
                const std::vector<uint8_t> before = array;
                jbyteArray javaArray = jvm_.newByteArray(array);
                const bool answered =
                    dll_.processNativeCommand(callEnv, plugin_, javaArray) == JNI_TRUE;
                array = jvm_.bytesOf(javaArray);
                const bool restKept =
                    std::equal(array.begin() + 4, array.end(), before.begin() + 4);
                char result[16];
                std::snprintf(result, sizeof result, "0x%08X",
                              static_cast<unsigned>(loadU32(array.data())));
                return std::string(answered ? "true" : "false") + ", result " + result +
                       (restKept ? "" : ", and the array changed");
            }
            case Call::version: {
                jstring text = dll_.getVersion(callEnv, plugin_);
                if (text == nullptr) {
                    return "null";
                }
                const std::u16string units = jvm_.unitsOf(text);
                return std::string(units.begin(), units.end());
            }
            case Call::exit:
                return dll_.quarndexExit(callEnv, plugin_) == JNI_TRUE ? "true" : "false";
        }
        return {};
    }
};

// Every call that waits on the host returns when it ends: the command it had taken with the
// answer of a library that is not bound, getVersion with its failure text, quarndexExit false.
// One console line says how the host ended, and the next quarndexInit gets a new host that works.
TEST_P(PluginHostBlocked, ReturnsWhenTheHostIsTerminatedAndANewHostWorks) {
    const BlockedCall& c = GetParam();
    CapturedConsole console;
    init();
    ASSERT_NO_FATAL_FAILURE(configure(std::string("delay.") + c.delayKey + kForever));
    ASSERT_EQ(control(kClearRecord, {}, 0), 0);

    std::packaged_task<std::string()> task([this, &c] { return make(c.call); });
    std::future<std::string> answer = task.get_future();
    std::thread caller(std::move(task));
    // The simulator records a command on arrival, before its delay: the host has it.
    EXPECT_TRUE(within(kPatienceMs, [&] { return recordCount() == 1; }))
        << c.name << " never reached the library";
    const DWORD ended = terminateHost(console);

    const bool returned =
        answer.wait_for(std::chrono::milliseconds(kPatienceMs)) == std::future_status::ready;
    if (!returned) {
        caller.detach();  // the process ends with the case; its thread uses the harness still
        FAIL() << c.name << " still waits " << kPatienceMs << " ms after the host's end";
    }
    caller.join();
    EXPECT_EQ(answer.get(), c.answer);
    expectANewHostWorks(ended);
    EXPECT_EQ(endedLines(console), std::vector<std::string>{kEndedByTerminate}) << console.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginHostBlocked,
    ::testing::Values(
        // Taken by the host: the result word gets the answer of a library that is not bound.
        BlockedCall{"processNativeCommand", Call::command, "7.7", "true, result 0xE0510001"},
        BlockedCall{"getVersion", Call::version, "0.4", kVersionFailed},
        BlockedCall{"quarndexExit", Call::exit, "0.9", "false"}),
    [](const ::testing::TestParamInfo<BlockedCall>& param) {
        return std::string(param.param.name);
    });

// ---- any number of calls at once ------------------------------------------------------------

// 200 commands that the library holds are all inside it at once, well beyond the channel's first
// segment of 64 slots, and a version query made meanwhile comes back before any of them.
TEST_F(PluginHost, TwoHundredHeldCommandsAreAllInsideTheLibraryAtOnce) {
    constexpr uint32_t kCallers = 200;
    // Long enough for every caller to start and arrive while none has come back.
    constexpr int kHeldMs = 8000;
    init();
    ASSERT_NO_FATAL_FAILURE(configure("delay.7.7=" + std::to_string(kHeldMs) + "\n"));
    ASSERT_EQ(control(kClearRecord, {}, 0), 0);
    std::atomic<uint32_t> returned{0};
    std::atomic<uint32_t> answered{0};
    std::vector<std::thread> callers;
    for (uint32_t index = 0; index < kCallers; ++index) {
        callers.emplace_back([&] {
            std::vector<uint8_t> array = command(kBlockedCmdType, kBlockedCmd, 4);
            answered += send(array) == 0 ? 1 : 0;
            ++returned;
        });
    }
    // The simulator records a command on arrival, before its delay.
    uint32_t arrived = 0;
    EXPECT_TRUE(within(kHeldMs, [&] {
        arrived = recordCount();
        return arrived == kCallers || returned.load() > 0;
    }));
    EXPECT_EQ(arrived, kCallers) << "commands inside the library at once";
    jstring version = dll_.getVersion(env(), plugin_);
    EXPECT_NE(version, nullptr);
    EXPECT_EQ(returned.load(), 0u) << "a held command came back before the others had arrived";
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(answered.load(), kCallers);
    EXPECT_EQ(dll_.quarndexExit(env(), plugin_), JNI_TRUE);
}

// ---- the host ended between calls -----------------------------------------------------------

// The bridge's watch says so alone; the next call starts a new host, which has no library bound
// until quarndexInit.
TEST_F(PluginHost, AHostTerminatedBetweenCallsIsReplacedByTheNextCall) {
    CapturedConsole console;
    init();
    const DWORD ended = terminateHost(console);

    std::vector<uint8_t> ldInfo = command(3, 0, kLdInfoDataSize);
    ldInfo[commandBuffer::kPacket + packet::kTargetId] = 5;
    EXPECT_EQ(send(ldInfo), kResultLibraryNotBound);
    const DWORD next = hostOf(GetCurrentProcessId());
    EXPECT_NE(next, 0u) << "the command started no new host";
    EXPECT_NE(next, ended);
    jstring version = dll_.getVersion(env(), plugin_);
    ASSERT_NE(version, nullptr);
    const std::u16string units = jvm_.unitsOf(version);
    EXPECT_EQ(std::string(units.begin(), units.end()), kVersionFailed);
    expectANewHostWorks(ended);
    EXPECT_EQ(endedLines(console), std::vector<std::string>{kEndedByTerminate}) << console.text();
}

// ---- the host ended under the delivery loop -------------------------------------------------

// startCallbackThread, waiting for the next event, returns when the host ends; a loop lent after
// that is the new host's, and delivers.
TEST_F(PluginHost, TheDeliveryLoopReturnsWhenTheHostIsTerminated) {
    constexpr uint32_t kLength = 40;
    CapturedConsole console;
    init();
    registerForEvents();
    DeliveryThread first(jvm_, dll_, plugin_, jvm_.newByteArray(kLength));
    raiseEvents(1, 1, kLength, 71);
    ASSERT_TRUE(waitEvents(kPatienceMs));  // answered: the loop waits for the next event
    const DWORD ended = terminateHost(console);
    ASSERT_TRUE(first.joinWithin(kPatienceMs))
        << "startCallbackThread still waits " << kPatienceMs << " ms after the host's end";
    EXPECT_EQ(jvm_.callbacks().size(), 1u);

    init();
    EXPECT_NE(hostOf(GetCurrentProcessId()), ended);
    registerForEvents();
    DeliveryThread again(jvm_, dll_, plugin_, jvm_.newByteArray(kLength));
    raiseEvents(2, 5, kLength, 72);
    ASSERT_TRUE(waitEvents(kPatienceMs));
    EXPECT_EQ(eventStatus(), (EventStatus{10, 10, 10, 0}));
    again.stop(env());
    const std::vector<harness::CallbackRecord> calls = jvm_.callbacks();
    ASSERT_EQ(calls.size(), 11u);
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(loadU32(calls[i].event.data() + eventRecord::kEventId), 72u);
        EXPECT_EQ(calls[i].threadId, again.threadId());
    }
    EXPECT_EQ(dll_.quarndexExit(env(), plugin_), JNI_TRUE);
    EXPECT_EQ(endedLines(console), std::vector<std::string>{kEndedByTerminate}) << console.text();
}

// ---- the JVM killed while its host runs -----------------------------------------------------

// The test process kills a child of this program that stands for a JVM: initialised, its host
// running, waiting. Its host is gone within a second.
TEST_F(PluginHost, TheHostEndsWithAJvmKilledWhileItRuns) {
    if (const std::string role = childRole(); !role.empty()) {
        init();
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, role.c_str());
        ASSERT_NE(ready, nullptr);
        SetEvent(ready);
        Sleep(INFINITE);  // until killed
    }
    const std::string name = testing::uniqueName("quarndex-jvm-ready");
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    HANDLE jvm = startChild("PluginHost.TheHostEndsWithAJvmKilledWhileItRuns", name);
    ASSERT_NE(jvm, nullptr) << "error " << GetLastError();
    ASSERT_EQ(WaitForSingleObject(ready, kPatienceMs), WAIT_OBJECT_0);
    const DWORD host = hostOf(GetProcessId(jvm));
    ASSERT_NE(host, 0u) << "no " << kHostFile << " runs under the child";
    HANDLE hostProcess = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, host);
    ASSERT_NE(hostProcess, nullptr) << "error " << GetLastError();

    ASSERT_TRUE(TerminateProcess(jvm, 9));
    ASSERT_EQ(WaitForSingleObject(jvm, kPatienceMs), WAIT_OBJECT_0);
    const bool followed = WaitForSingleObject(hostProcess, kHostEndMs) == WAIT_OBJECT_0;
    EXPECT_TRUE(followed) << "the host " << host << " still runs " << kHostEndMs
                          << " ms after its JVM was killed";
    if (!followed) {
        TerminateProcess(hostProcess, 1);
    }
    CloseHandle(hostProcess);
    CloseHandle(jvm);
    CloseHandle(ready);
}

// ---- an unfit host --------------------------------------------------------------------------

struct UnfitHost {
    const char* name;
    // Puts what stands where the host should be into the installation folder.
    void (*make)(const std::string& host);
    const char* reason;  // what the console says of it
};

void PrintTo(const UnfitHost& c, std::ostream* os) {
    *os << c.name;
}

class PluginHostUnfit : public PluginHost, public ::testing::WithParamInterface<UnfitHost> {};

// An installation whose host is unfit: the bridge refuses to start it, says why in one line that
// names the file, and quarndexInit answers false. The installation is a folder of its own beside
// this program, holding a copy of the plug-in.
TEST_P(PluginHostUnfit, IsNotStartedAndInitSaysWhy) {
    const UnfitHost& c = GetParam();
    const std::string folder = moduleFolder() + "\\unfit-" + c.name;
    ASSERT_TRUE(testing::makeEmptyFolder(folder)) << folder;
    const std::string plugin = folder + "\\quarndexjni.dll";
    ASSERT_TRUE(CopyFileA((moduleFolder() + "\\quarndexjni.dll").c_str(), plugin.c_str(), TRUE));
    const std::string host = folder + "\\" + kHostFile;
    c.make(host);

    HMODULE installed = LoadLibraryA(plugin.c_str());
    ASSERT_NE(installed, nullptr) << "error " << GetLastError();
    ASSERT_NE(installed, module_) << "the installation's copy is a module of its own";
    decltype(dll_.quarndexInit) quarndexInit = nullptr;
    ASSERT_NO_FATAL_FAILURE(resolve(installed, "quarndexInit", quarndexInit));
    CapturedConsole console;
    EXPECT_EQ(quarndexInit(env(), plugin_), JNI_FALSE);
    const std::string printed = console.take();
    EXPECT_EQ(linesStartingWith(printed, "quarndexjni:"),
              std::vector<std::string>{"quarndexjni: the host " + host + " " + c.reason +
                                       "; it was not started"})
        << printed;
    EXPECT_EQ(hostOf(GetCurrentProcessId()), 0u) << "a host runs";
}

void copyOfThisProgram(const std::string& host) {
    char program[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    CopyFileA(program, host.c_str(), TRUE);
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginHostUnfit,
                         ::testing::Values(UnfitHost{"Missing", [](const std::string&) {},
                                                     "cannot be found: No such file or directory"},
                                           UnfitHost{"AFolder",
                                                     [](const std::string& host) {
                                                         CreateDirectoryA(host.c_str(), nullptr);
                                                     },
                                                     "is not a regular file"},
                                           // This test program: an x86-64 one.
                                           UnfitHost{"A64BitProgram", copyOfThisProgram,
                                                     "is not a 32-bit x86 executable"},
                                           UnfitHost{"ATextFile",
                                                     [](const std::string& host) {
                                                         std::ofstream(host, std::ios::binary)
                                                             << "MZ, but no more of a program\r\n";
                                                     },
                                                     "is not a 32-bit x86 executable"}),
                         [](const ::testing::TestParamInfo<UnfitHost>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace quarndex
