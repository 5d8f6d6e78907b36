// quarndexjni.dll end to end, through its own exports, under Wine: the harness plays the JVM,
// the Windows simulator plays the storage library, found through the registry like the real one.
// Each case runs in a process of its own (a stop lasts for the life of the process), one case at
// a time (the hand-off objects' names are shared by every process of the Wine prefix).
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/windows/plugin_dll_fixture.h"

namespace quarndex {
namespace {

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

// A second instance, in another process than the first, fails to initialise and keeps the
// handle Windows gave it to the first one's semaphore. Its stop must not release that
// semaphore: nothing of the second instance reaches the first. The handle alone keeps the name
// alive, also once the first instance has gone, so a third is refused while the second lives.
TEST_F(PluginDll, ASecondInstanceWhoseInitFailedLeavesTheFirstAlone) {
    const std::string ready = "quarndex-test-first-ready-";
    const std::string done = "quarndex-test-first-done-";
    if (const std::string suffix = childRole(); !suffix.empty()) {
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
    HANDLE first =
        startChild("PluginDll.ASecondInstanceWhoseInitFailedLeavesTheFirstAlone", suffix);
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
                  static_cast<unsigned long>(
                      std::min<uint64_t>(memory.dwTotalPhys, coreMemoryLimit()) >> 20));

    std::vector<uint8_t> array = command(1, 60, 0);
    array.resize(hostInfo::kArrayLength);
    CapturedConsole console;
    send(array);
    const std::string printed = console.take();
    const auto* block = reinterpret_cast<const char*>(array.data() + commandBuffer::kData);
    EXPECT_STREQ(block + hostInfo::kOsText, os);
    EXPECT_STREQ(block + hostInfo::kProcessorText, processor);
    EXPECT_STREQ(block + hostInfo::kMemoryText, megabytes);
    // hosted: differs, the last line end waits in the host's output buffer
    if (!kHosted) {
        EXPECT_EQ(printed, windowsText(std::string("Inside GetOSVersion() function \n") + os +
                                       "\n" + processor + "\n" + megabytes + "\n"));
    }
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

// A JVM out of memory refuses the event buffer's elements: that event is dropped with a line, its
// library thread let go, the pending OutOfMemoryError cleared, and the next events delivered.
TEST_F(PluginDll, AnEventBufferThatCannotBeObtainedDropsOnlyThatEvent) {
    QUARNDEX_SKIP_WHEN_HOSTED(
        "the bridge copies an event into the buffer as a region, which a JVM never refuses");
    init();
    registerForEvents();
    constexpr uint32_t kLength = 32;
    jbyteArray buffer = jvm_.newByteArray(kLength);
    jvm_.refuseElements(buffer, 1);
    CapturedConsole console;
    DeliveryThread delivery(jvm_, dll_, plugin_, buffer);
    raiseEvents(1, 3, kLength, 0x1234);
    ASSERT_TRUE(waitEvents(60000));
    const EventStatus status = eventStatus();
    delivery.stop(env());

    EXPECT_EQ(status.returnedOne, 3u);
    const std::vector<harness::CallbackRecord> calls = jvm_.callbacks();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(loadU32(calls[0].event.data() + 4), 1u);  // sequence 1: the first was dropped
    EXPECT_EQ(loadU32(calls[1].event.data() + 4), 2u);
    EXPECT_NE(console.take().find("startCallbackThread: the event buffer could not be obtained, "
                                  "event dropped\r\n"),
              std::string::npos);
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
    QUARNDEX_SKIP_WHEN_HOSTED("its last fragments wait in the host's output buffer");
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

// Windows takes no insertion string over 31,839 characters: a longer alert is cut to that, with a
// line, and reported (no line after "logged ..." says it was not).
TEST_F(PluginDll, AnAlertLongerThanTheEventLogTakesIsCutAndReported) {
    QUARNDEX_SKIP_WHEN_HOSTED("its last fragments wait in the host's output buffer");
    std::vector<uint8_t> record(32);
    storeU32(record.data() + eventRecord::kEventId, 0x80000011u);
    CapturedConsole console;
    dll_.systemLogWin(env(), plugin_, jvm_.newByteArray(record),
                      jvm_.newString(std::u16string(300000, u'x')), 1);
    const std::string head = windowsText(
        "Inside systemLogWin\n"
        "Severity U32 -> 1Severity U8 -> \x01"
        "Alert string for system log" +
        std::string(300000, 'x') + "\n");
    const std::string out = console.take();
    ASSERT_TRUE(out.starts_with(head)) << out.size();
    EXPECT_EQ(out.substr(head.size()),
              windowsText("systemLogWin: alert text cut to 31839 of 300000 characters\n"
                          "before SAwitch severity\n"
                          "Write to event log  logged ..."));
}

TEST_F(PluginDll, TheOtherSystemsLogMethodsOnlyAnswerWithTheirFragments) {
    QUARNDEX_SKIP_WHEN_HOSTED("the fragments wait in the host's output buffer");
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
