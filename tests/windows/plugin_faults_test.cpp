// Faults of the Windows kind through quarndexjni.dll: a library thread that ends while it holds
// the hand-off mutex (Windows hands it on abandoned), a process holding the named objects killed
// with TerminateProcess, two processes initialising at once, and a second instance whose
// initialisation failed stopping while the first delivers. Processes are this program again,
// with a role (plugin_dll_fixture.h).
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/plugin_dll_fixture.h"

namespace quarndex {
namespace {

using testing::ImportHook;

constexpr uint32_t kEventLength = 32;
constexpr DWORD kLimitMs = 10000;
constexpr DWORD kChildLimitMs = 60000;
constexpr const char* kAlreadyRunning = "Some instance of quarndexjni already running...exiting";

// Serials of the events pluginCallback was given.
std::multiset<uint32_t> deliveredSerials(const FakeJvm& jvm) {
    std::multiset<uint32_t> serials;
    for (const harness::CallbackRecord& call : jvm.callbacks()) {
        serials.insert(loadU32(call.event.data() + 8));
    }
    return serials;
}

// ---- a library thread that ends while it holds aenMutex ---------------------------------------

enum class Death {
    // after publishing its event, before waking the loop: the event must never be delivered
    beforeWakingTheLoop,
    // while it waits for its delivery, once the loop has delivered and released it: the loop's
    // release stays behind in the semaphore
    whileWaitingForItsDelivery,
};

struct AbandonCase {
    const char* name;
    Death death;
    bool laterEvents;  // more events after the death, or only the stop
    const char* line;  // what the console says of it
};

void PrintTo(const AbandonCase& c, std::ostream* os) {
    *os << c.name;
}

// The victim: a thread of its own that calls the plug-in's event callback as the library's
// threads do; the hooks on quarndexjni.dll's imports end it at the chosen point, with ExitThread,
// while it holds aenMutex.
std::atomic<DWORD> victimThread{0};
std::atomic<int> victimWaits{0};
Death victimDeath = Death::beforeWakingTheLoop;
const ImportHook* waitHook = nullptr;
const ImportHook* releaseHook = nullptr;
const FakeJvm* victimJvm = nullptr;
constexpr uint32_t kVictimSerial = 0xFFFF0001u;
uint8_t victimRecord[kEventLength];
PfnLibraryEventCallback pluginEventCallback = nullptr;

DWORD WINAPI hookedWaitForSingleObject(HANDLE object, DWORD milliseconds) {
    // The victim's first wait is for aenMutex, its second for its delivery.
    if (GetCurrentThreadId() == victimThread && victimDeath == Death::whileWaitingForItsDelivery &&
        ++victimWaits == 2) {
        while (deliveredSerials(*victimJvm).count(kVictimSerial) == 0) {
            Sleep(1);
        }
        Sleep(50);  // the loop has released processedSemaphore by now
        ExitThread(0);
    }
    return waitHook->original<decltype(&WaitForSingleObject)>()(object, milliseconds);
}

BOOL WINAPI hookedReleaseSemaphore(HANDLE semaphore, LONG count, LPLONG previous) {
    if (GetCurrentThreadId() == victimThread && victimDeath == Death::beforeWakingTheLoop) {
        ExitThread(0);
    }
    return releaseHook->original<decltype(&ReleaseSemaphore)>()(semaphore, count, previous);
}

DWORD WINAPI victimMain(void*) {
    pluginEventCallback(victimRecord);
    return 0;  // not reached: the hooks end the thread inside the callback
}

class PluginDllAbandonedMutex : public PluginDll,
                                public ::testing::WithParamInterface<AbandonCase> {};

// Windows hands aenMutex to its next waiter as abandoned. Decided: the hand-off goes on as if
// the dead thread had left (handoff.cpp): its undelivered event is withdrawn, a delivered one is
// not delivered again, later events arrive once each with their own bytes, every other callback
// answers 1, and a stop ends the loop even when no later event comes to find the abandonment.
TEST_P(PluginDllAbandonedMutex, TheHandoffGoesOnWithoutTheDeadThread) {
    QUARNDEX_SKIP_WHEN_HOSTED(
        "the hand-off's mutex and the library's threads are the host's, out of this process's "
        "reach");
    const AbandonCase& c = GetParam();
    init();
    // The registration hands the library the callback's address, in the block Java laid out.
    std::vector<uint8_t> registration = command(0, 1, 0);
    const uint32_t blockOffset =
        static_cast<uint32_t>(registration.size() - commandBuffer::kPacket);
    registration.resize(registration.size() + aenBlock::kSize);
    storeU32(registration.data() + commandBuffer::kAenRegistration, blockOffset);
    ASSERT_EQ(send(registration), 0);
    pluginEventCallback = reinterpret_cast<PfnLibraryEventCallback>(static_cast<uintptr_t>(loadU32(
        registration.data() + commandBuffer::kPacket + blockOffset + aenBlock::kAenCallback)));
    ASSERT_NE(pluginEventCallback, nullptr);

    ImportHook waits(module_, "kernel32.dll", "WaitForSingleObject",
                     reinterpret_cast<void*>(&hookedWaitForSingleObject));
    ImportHook releases(module_, "kernel32.dll", "ReleaseSemaphore",
                        reinterpret_cast<void*>(&hookedReleaseSemaphore));
    ASSERT_TRUE(waits.installed());
    ASSERT_TRUE(releases.installed());
    waitHook = &waits;
    releaseHook = &releases;
    victimJvm = &jvm_;
    victimDeath = c.death;
    storeU32(victimRecord + 8, kVictimSerial);

    // A slow pluginCallback: a library thread let go before its delivery has ended would raise
    // its next event while the loop still holds its last.
    jvm_.onPluginCallback([](JNIEnv*, jbyteArray) { Sleep(2); });
    CapturedConsole console;
    jbyteArray buffer = jvm_.newByteArray(kEventLength);
    std::atomic<bool> returned{false};
    std::thread delivery([&] {
        dll_.startCallbackThread(jvm_.env(), plugin_, buffer);
        returned = true;
    });
    // One event first, so that the loop is known to run when the victim comes (a stop before
    // the loop has started ends it before it runs).
    raiseEvents(1, 1, kEventLength, 76);
    ASSERT_TRUE(waitEvents(kLimitMs));
    ASSERT_EQ(jvm_.callbacks().size(), 1u);
    DWORD id = 0;
    HANDLE victim = CreateThread(nullptr, 0, victimMain, nullptr, CREATE_SUSPENDED, &id);
    ASSERT_NE(victim, nullptr);
    victimThread = id;
    ResumeThread(victim);
    ASSERT_EQ(WaitForSingleObject(victim, kLimitMs), WAIT_OBJECT_0);
    DWORD victimExit = 1;
    GetExitCodeThread(victim, &victimExit);
    CloseHandle(victim);
    EXPECT_EQ(victimExit, 0u);

    EventStatus status;
    if (c.laterEvents) {
        raiseEvents(2, 20, kEventLength, 77);
        EXPECT_TRUE(waitEvents(kLimitMs)) << eventStatus();
        status = eventStatus();
    }
    const auto stopped = std::chrono::steady_clock::now();
    dll_.stopCallbackThread(env(), plugin_);
    while (!returned && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(10)) {
        Sleep(1);
    }
    if (!returned) {
        const std::string printed = console.take();
        ADD_FAILURE() << "startCallbackThread did not return within 10 s of the stop; the "
                         "console:\n"
                      << printed;
        std::fflush(stdout);
        std::_Exit(1);  // the loop thread cannot be joined
    }
    delivery.join();
    const std::string printed = console.take();

    const std::multiset<uint32_t> serials = deliveredSerials(jvm_);
    EXPECT_EQ(serials.count(kVictimSerial), c.death == Death::whileWaitingForItsDelivery ? 1u : 0u);
    const uint32_t raised = c.laterEvents ? 41 : 1;  // with the first event
    if (c.laterEvents) {
        EXPECT_EQ(status, (EventStatus{raised, raised, raised, 0}));
    }
    for (uint32_t serial = 0; serial < raised; ++serial) {
        EXPECT_EQ(serials.count(serial), 1u) << "event " << serial;
    }
    for (const harness::CallbackRecord& call : jvm_.callbacks()) {
        const uint32_t serial = loadU32(call.event.data() + 8);
        for (uint32_t i = 26; serial != kVictimSerial && i < kEventLength; ++i) {
            EXPECT_EQ(call.event[i], static_cast<uint8_t>(serial + i)) << "event " << serial;
        }
    }
    EXPECT_NE(printed.find(windowsText(std::string(c.line) + "\n")), std::string::npos) << printed;
    dll_.quarndexExit(env(), plugin_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PluginDllAbandonedMutex,
    ::testing::Values(
        AbandonCase{"BeforeWakingTheLoopThenEvents", Death::beforeWakingTheLoop, true,
                    "libraryEventCallback: a storage library thread ended inside the event "
                    "callback; its event was withdrawn undelivered"},
        AbandonCase{"BeforeWakingTheLoopThenTheStop", Death::beforeWakingTheLoop, false,
                    "startCallbackThread: a storage library thread ended inside the event "
                    "callback"},
        AbandonCase{"WhileWaitingForItsDeliveryThenEvents", Death::whileWaitingForItsDelivery, true,
                    "libraryEventCallback: a storage library thread ended inside the event "
                    "callback"},
        AbandonCase{"WhileWaitingForItsDeliveryThenTheStop", Death::whileWaitingForItsDelivery,
                    false,
                    "startCallbackThread: a storage library thread ended inside the event "
                    "callback"}),
    [](const ::testing::TestParamInfo<AbandonCase>& param) {
        return std::string(param.param.name);
    });

// ---- whole processes -------------------------------------------------------------------------

class PluginDllProcesses : public PluginDll {
  protected:
    // Registers, starts the loop and raises events until the process ends; the first delivery
    // sets the named event.
    void deliverForEver(const std::string& firstDelivery) {
        init();
        registerForEvents();
        HANDLE delivered = OpenEventA(EVENT_MODIFY_STATE, FALSE, firstDelivery.c_str());
        ASSERT_NE(delivered, nullptr);
        jvm_.recordCallbacks(false);
        jvm_.onPluginCallback([delivered](JNIEnv*, jbyteArray) { SetEvent(delivered); });
        jbyteArray buffer = jvm_.newByteArray(kEventLength);
        std::thread([this, buffer] {
            dll_.startCallbackThread(jvm_.env(), plugin_, buffer);
        }).detach();
        raiseEvents(4, 1000000, kEventLength, 96);
        Sleep(INFINITE);  // until killed
    }
};

// The kernel closes a killed process's handles: the names go with the last one, and a new
// process initialises and delivers at once.
TEST_F(PluginDllProcesses, AProcessKilledWhileHoldingTheObjectsLeavesNothingStale) {
    if (const std::string role = childRole(); !role.empty()) {
        deliverForEver(role);
        return;
    }
    const std::string name = testing::uniqueName("quarndex-holder-delivered");
    HANDLE delivered = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    HANDLE holder = startChild(
        "PluginDllProcesses.AProcessKilledWhileHoldingTheObjectsLeavesNothingStale", name);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(WaitForSingleObject(delivered, kChildLimitMs), WAIT_OBJECT_0);
    // Killed with its loop running and library threads inside the callback.
    ASSERT_TRUE(TerminateProcess(holder, 9));
    ASSERT_EQ(WaitForSingleObject(holder, kChildLimitMs), WAIT_OBJECT_0);
    CloseHandle(holder);
    CloseHandle(delivered);

    CapturedConsole console;
    init();
    EXPECT_EQ(console.take().find(kAlreadyRunning), std::string::npos);
    registerForEvents();
    DeliveryThread delivery(jvm_, dll_, plugin_, jvm_.newByteArray(kEventLength));
    raiseEvents(2, 10, kEventLength, 97);
    ASSERT_TRUE(waitEvents(kLimitMs));
    delivery.stop(env());
    EXPECT_EQ(jvm_.callbacks().size(), 20u);
    EXPECT_EQ(dll_.quarndexExit(env(), plugin_), JNI_TRUE);
}

// Two processes let go at the same moment both initialise; exactly one wins each round, and the
// other says so. Each holds on until both have answered, so the winner's names are still held.
TEST_F(PluginDllProcesses, OfTwoProcessesStartedAtOnceExactlyOneInitialises) {
    if (const std::string role = childRole(); !role.empty()) {
        HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (role + "-ready").c_str());
        HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, (role + "-go").c_str());
        HANDLE answered =
            OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (role + "-answered").c_str());
        HANDLE finish = OpenEventA(SYNCHRONIZE, FALSE, (role + "-finish").c_str());
        ASSERT_TRUE(ready && go && answered && finish);
        ReleaseSemaphore(ready, 1, nullptr);
        ASSERT_EQ(WaitForSingleObject(go, kChildLimitMs), WAIT_OBJECT_0);
        const bool won = dll_.quarndexInit(env(), plugin_) == JNI_TRUE;
        std::printf("init=%s\n", won ? "true" : "false");
        std::fflush(stdout);
        ReleaseSemaphore(answered, 1, nullptr);
        ASSERT_EQ(WaitForSingleObject(finish, kChildLimitMs), WAIT_OBJECT_0);
        dll_.quarndexExit(env(), plugin_);
        return;
    }
    for (int round = 0; round < 3; ++round) {
        const std::string role = testing::uniqueName("quarndex-race");
        HANDLE ready = CreateSemaphoreA(nullptr, 0, 2, (role + "-ready").c_str());
        HANDLE go = CreateEventA(nullptr, TRUE, FALSE, (role + "-go").c_str());
        HANDLE answered = CreateSemaphoreA(nullptr, 0, 2, (role + "-answered").c_str());
        HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, (role + "-finish").c_str());
        const std::string outputs[2] = {childOutputFile("race-a"), childOutputFile("race-b")};
        HANDLE children[2];
        for (int i = 0; i < 2; ++i) {
            children[i] =
                startChild("PluginDllProcesses.OfTwoProcessesStartedAtOnceExactlyOneInitialises",
                           role, outputs[i]);
            ASSERT_NE(children[i], nullptr);
        }
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(WaitForSingleObject(ready, kChildLimitMs), WAIT_OBJECT_0);
        }
        SetEvent(go);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(WaitForSingleObject(answered, kChildLimitMs), WAIT_OBJECT_0);
        }
        SetEvent(finish);
        int winners = 0;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(childExitCode(children[i]), 0);
            const std::string printed = takeChildOutput(outputs[i]);
            const bool won = printed.find("init=true") != std::string::npos;
            winners += won ? 1 : 0;
            EXPECT_EQ(printed.find(kAlreadyRunning) == std::string::npos, won) << printed;
            EXPECT_NE(printed.find(won ? "init=true" : "init=false"), std::string::npos);
        }
        EXPECT_EQ(winners, 1) << "round " << round;
        for (HANDLE h : {ready, go, answered, finish}) {
            CloseHandle(h);
        }
    }
}

// The first instance delivers while a second, whose initialisation failed, stops and tries a loop
// of its own. The second holds real handles to the first's objects (on Windows a second
// CreateSemaphoreA of the name opens the first's semaphore), yet uses none of them: the first's
// loop goes on, delivers every later event once, and ends on its own stop only.
TEST_F(PluginDllProcesses, AFailedSecondInstanceStopsWithoutDisturbingTheFirstsLoop) {
    if (const std::string role = childRole(); !role.empty()) {
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (role + "-ready").c_str());
        HANDLE second = OpenEventA(SYNCHRONIZE, FALSE, (role + "-second").c_str());
        ASSERT_TRUE(ready && second);
        init();
        registerForEvents();
        std::atomic<bool> returned{false};
        jbyteArray buffer = jvm_.newByteArray(kEventLength);
        std::thread delivery([&] {
            dll_.startCallbackThread(jvm_.env(), plugin_, buffer);
            returned = true;
        });
        raiseEvents(2, 10, kEventLength, 98);
        ASSERT_TRUE(waitEvents(kLimitMs));
        SetEvent(ready);
        ASSERT_EQ(WaitForSingleObject(second, kChildLimitMs), WAIT_OBJECT_0);
        EXPECT_FALSE(returned) << "the second instance's stop ended the first's loop";
        raiseEvents(2, 50, kEventLength, 99);
        ASSERT_TRUE(waitEvents(kLimitMs));
        dll_.stopCallbackThread(env(), plugin_);
        delivery.join();
        const std::multiset<uint32_t> serials = deliveredSerials(jvm_);
        EXPECT_EQ(serials.size(), 120u);
        EXPECT_EQ(std::set<uint32_t>(serials.begin(), serials.end()).size(), 120u);
        std::printf("first: delivered=%u\n", static_cast<unsigned>(serials.size()));
        EXPECT_EQ(dll_.quarndexExit(env(), plugin_), JNI_TRUE);
        return;
    }
    const std::string role = testing::uniqueName("quarndex-first");
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (role + "-ready").c_str());
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, (role + "-second").c_str());
    const std::string output = childOutputFile("first");
    HANDLE first =
        startChild("PluginDllProcesses.AFailedSecondInstanceStopsWithoutDisturbingTheFirstsLoop",
                   role, output);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(WaitForSingleObject(ready, kChildLimitMs), WAIT_OBJECT_0);

    CapturedConsole console;
    EXPECT_EQ(dll_.quarndexInit(env(), plugin_), JNI_FALSE);
    dll_.startCallbackThread(env(), plugin_, jvm_.newByteArray(kEventLength));  // returns at once
    dll_.stopCallbackThread(env(), plugin_);
    const std::string printed = console.take();
    EXPECT_NE(printed.find(kAlreadyRunning), std::string::npos) << printed;
    EXPECT_NE(printed.find("startCallbackThread: the event objects are not open in this process, "
                           "no events can be delivered"),
              std::string::npos)
        << printed;
    SetEvent(second);
    EXPECT_EQ(childExitCode(first), 0);
    const std::string firstPrinted = takeChildOutput(output);
    EXPECT_NE(firstPrinted.find("first: delivered=120"), std::string::npos) << firstPrinted;
    dll_.quarndexExit(env(), plugin_);
    CloseHandle(ready);
    CloseHandle(second);
}

}  // namespace
}  // namespace quarndex
