/*
 * Drives quarndexInit, quarndexExit and getVersion against a fake platform whose quarndex.dll
 * exports processLibCommand. Tests script the answers in the global library object, make the call,
 * and then look at the recorded packets, the trace file, the console text and the fake's handles.
 * The binding, the event hand-off and the library object outlive a single test, so the fixture
 * resets them around each one. A version query or an exit reaches the library only after an init
 * that got as far as binding it.
 */
#include "lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding/binding.h"
#include "events/handoff.h"
#include "tests/fakes/fake_platform.h"
#include "tests/unit/test_support.h"
#include "trace/trace.h"

namespace quarndex {
namespace {

using testing::CapturedStdout;
using testing::FakePlatform;
using testing::readFile;
using testing::TemporaryWorkingDirectory;

// A scripted storage library: answers by command and keeps a copy of every packet it got.
struct ScriptedLibrary {
    // Needed because the overlapping-query test enters processLibCommand from four threads.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    int32_t initResult = 0;
    // Reported separately from initResult: a count of 0 makes init fail even when the command
    // itself returned 0.
    uint16_t controllers = 1;
    int32_t versionResult = 0;
    bool scriptedVersion = false;  // answer version[] rather than the alternating pair
    uint8_t version[15] = {};
    int32_t shutdownResult = 0;
    // The fixture does not reset this, so a test cannot count on which of the two alternating
    // answers comes first.
    std::atomic<int> versionCalls{0};
} library;

// Records the packet before looking at the command, so commands it has no answer for are seen too.
int32_t QX_CDECL processLibCommand(uint8_t* packet) {
    std::lock_guard lock(library.mutex);
    // A copy of all 36 bytes, so that a test can inspect the packet after the call has returned.
    library.packets.emplace_back(packet, packet + 36);
    // Only commands 0 and 4 write through this. The shutdown packet is zero apart from its command
    // byte and brings no buffer.
    uint8_t* data = loadAddress(packet + packet::kPData);
    switch (packet[packet::kCmd]) {
        case 0:
            storeU16(data, library.controllers);
            return library.initResult;
        case 4:
            if (library.scriptedVersion) {
                // The answer is 15 bytes without a terminator: 7 for the first field, then 8 for
                // the second.
                std::memcpy(data, library.version, 15);
            } else {
                // Alternates between two full answers, so a torn text would show.
                const char* answer =
                    (library.versionCalls++ % 2) == 0 ? "AAAAAAABBBBBBBB" : "cccccccdddddddd";
                std::memcpy(data, answer, 15);
            }
            // The data is filled in even when this is a failure, so the caller has to go by the
            // result.
            return library.versionResult;
        case 9:
            return library.shutdownResult;
        default:
            return 0;
    }
}

class Lifecycle : public ::testing::Test {
  protected:
    Lifecycle() : scoped_(fake_) {
        testhooks::resetEventHandoff();
        fake_.registry["SOFTWARE\\Ostrel\\Apps\\QX"]["QXLOCATION"] = "C:\\QX";
        fake_.libraries["C:\\QX\\quarndex.dll"] = {
            {"ProcessLibCommand", reinterpret_cast<void*>(&processLibCommand)}};
        std::lock_guard lock(library.mutex);
        library.packets.clear();
        library.initResult = 0;
        library.controllers = 1;
        library.versionResult = 0;
        library.scriptedVersion = false;
        std::memset(library.version, 0, sizeof library.version);
        library.shutdownResult = 0;
    }
    ~Lifecycle() override {
        // The destructor body runs before the members are destroyed, so the unload still goes to
        // the fake platform.
        unloadStorageLibrary();
        testhooks::resetEventHandoff();
    }
    std::string trace() const { return readFile(kTraceFileName); }
    // Drops everything up to the end of the line with the function's address, which can differ
    // from run to run. When that line is missing the whole trace is returned, and the comparison
    // fails showing all of it.
    std::string traceWithoutBinding() const {
        std::string t = trace();
        size_t end = t.find("pfnProcessLibCommand value: ");
        return end == std::string::npos ? t : t.substr(t.find('\n', end) + 1);
    }

    // The order of these members matters: scoped_ refers to fake_, so it has to be built after it
    // and destroyed before it.
    TemporaryWorkingDirectory dir_;
    FakePlatform fake_;
    ScopedPlatform scoped_;
};

TEST_F(Lifecycle, InitBindsInitialisesAndOpensTheObjects) {
    ASSERT_TRUE(quarndexInit());
    EXPECT_EQ(traceWithoutBinding(),
              "Initialize library for VQ returned: 0.\nQuarndexInit returns true.\n");
    ASSERT_EQ(library.packets.size(), 1u);
    const std::vector<uint8_t>& p = library.packets[0];
    EXPECT_EQ(p[2], 1);
    EXPECT_EQ(loadU32(&p[28]), 260u);
    EXPECT_NE(loadU32(&p[32]), 0u);
    // Byte 1 holds the command, so its 0 is the initialise command that processLibCommand answers.
    for (size_t i : {0u, 1u, 3u, 4u, 10u, 16u, 20u, 24u}) {
        EXPECT_EQ(p[i], 0) << "byte " << i;
    }
    EXPECT_EQ(fake_.openHandles(), 3);
}

// The cases stop init at successively later steps: binding, the initialise command, the controller
// count, the hand-off objects. Only a failed binding leaves the library unloaded; after the other
// failures it stays bound until it is released.
TEST_F(Lifecycle, InitFailures) {
    struct Case {
        const char* name;
        std::function<void(FakePlatform&)> arrange;
        std::string traceTail;
        bool bound;
    } cases[] = {
        {"binding fails", [](FakePlatform& f) { f.libraries.clear(); },
         "Load library function returned false.\n", false},
        {"initialise fails", [](FakePlatform&) { library.initResult = -5; },
         "Initialize library for VQ returned: -5.\nNo VQ Controllers found in the system!\n", true},
        {"no controllers", [](FakePlatform&) { library.controllers = 0; },
         "Initialize library for VQ returned: 0.\nNo VQ Controllers found in the system!\n", true},
        {"objects held elsewhere", [](FakePlatform& f) { f.heldElsewhere.insert(kAenMutexName); },
         "Initialize library for VQ returned: 0.\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory gives each case a trace file of its own, and the new fake takes over
        // from the fixture's for this round.
        TemporaryWorkingDirectory dir;
        FakePlatform fake;
        ScopedPlatform scoped(fake);
        testhooks::resetEventHandoff();
        fake.registry["SOFTWARE\\Ostrel\\Apps\\QX"]["QXLOCATION"] = "C:\\QX";
        fake.libraries["C:\\QX\\quarndex.dll"] = {
            {"ProcessLibCommand", reinterpret_cast<void*>(&processLibCommand)}};
        // The library object still holds the previous case's script. Without this, the -5 of one
        // case would carry over into the next. The case's own arrangement must come after it.
        library.initResult = 0;
        library.controllers = 1;
        c.arrange(fake);

        CapturedStdout out;
        EXPECT_FALSE(quarndexInit());
        out.take();
        const std::string t = readFile(kTraceFileName);
        // The min keeps the subtraction from wrapping when the trace is shorter than the expected
        // tail; the comparison then fails instead of substr throwing.
        EXPECT_EQ(t.substr(t.size() - std::min(t.size(), c.traceTail.size())), c.traceTail);
        EXPECT_EQ(t.find("QuarndexInit returns true"), std::string::npos);
        EXPECT_EQ(libraryBinding().libraryLoaded, c.bound);
        // Released while this round's fake is still installed, so the next case starts unbound.
        unloadStorageLibrary();
    }
}

// A failed init can leave the library bound, so exit still has to send the shutdown and free it.
TEST_F(Lifecycle, ExitAfterNoControllersShutsTheLibraryDownAndReleasesIt) {
    library.controllers = 0;
    EXPECT_FALSE(quarndexInit());
    // Drops the packet that init sent, so that the only one left is the shutdown.
    library.packets.clear();
    EXPECT_TRUE(quarndexExit());
    ASSERT_EQ(library.packets.size(), 1u);
    std::vector<uint8_t> shutdown(36, 0);
    shutdown[1] = 9;
    EXPECT_EQ(library.packets[0], shutdown);
    EXPECT_EQ(fake_.callsOf("FreeLibrary").size(), 1u);
    EXPECT_FALSE(libraryBinding().libraryLoaded);
}

TEST_F(Lifecycle, ExitAnswersFalseWhenTheShutdownFailsOrNothingIsBound) {
    ASSERT_TRUE(quarndexInit());
    library.shutdownResult = 3;
    EXPECT_FALSE(quarndexExit());
    EXPECT_EQ(fake_.callsOf("FreeLibrary").size(), 1u);  // released all the same

    library.packets.clear();
    // The first exit released the library although the shutdown failed, so this one finds nothing
    // bound and sends no packet.
    EXPECT_FALSE(quarndexExit());
    EXPECT_TRUE(library.packets.empty());
    EXPECT_EQ(fake_.openHandles(), 3);  // exit leaves the hand-off objects open
    EXPECT_EQ(readFile(kTraceFileName).find("Exit"), std::string::npos);
}

// The first case fills both fields to the last byte with no terminator between them: "1234567"
// then "ABCDEFGH" must read "ABCDEFGH.1234567", so each field has to be cut by its width.
TEST_F(Lifecycle, VersionFieldsAreTakenWholeAndShownSecondThenFirst) {
    ASSERT_TRUE(quarndexInit());
    struct Case {
        const char* data;  // 15 bytes
        const char* text;
        const char* console;
    } cases[] = {
        {"1234567"
         "ABCDEFGH",
         "1.14 Quarndex Version ABCDEFGH.1234567", "\nQuarndex Version : ABCDEFGH.1234567\n"},
        {"5.0\0\0\0\0"
         "QX\0\0\0\0\0\0",
         "1.14 Quarndex Version QX.5.0", "\nQuarndex Version : QX.5.0\n"},
        {"\0\0\0\0\0\0\0"
         "\0\0\0\0\0\0\0\0",
         "1.14 Quarndex Version .", "\nQuarndex Version : .\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Copied by length, since a string copy would stop at the first zero byte.
        std::memcpy(library.version, c.data, 15);
        library.scriptedVersion = true;
        // Removes the lines init wrote, so the file afterwards holds this query's line alone.
        std::filesystem::remove(kTraceFileName);
        CapturedStdout out;
        const std::string text = getVersion();
        const std::string console = out.take();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(console, c.console);
        EXPECT_EQ(readFile(kTraceFileName), std::string(c.text) + "\n");
    }
}

TEST_F(Lifecycle, AFailedVersionQueryAnswersTheFailureText) {
    ASSERT_TRUE(quarndexInit());
    library.scriptedVersion = true;
    library.versionResult = -1;
    std::filesystem::remove(kTraceFileName);
    CapturedStdout out;
    EXPECT_EQ(getVersion(),
              "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.");
    // The result -1 is printed as its 32-bit pattern, hence 0xFFFFFFFF.
    EXPECT_EQ(out.take(), "LibraryVersion: ProcessLibCommandCall failed; rval = 0xFFFFFFFF\n");
    EXPECT_EQ(readFile(kTraceFileName), "Get version call failed.\n");
}

// Without an init the caller gets the same failure text as for a failed command. The code on the
// console cannot come from the library, as no packet reached it.
TEST_F(Lifecycle, AVersionQueryWithNoLibraryBoundCallsNothing) {
    CapturedStdout out;
    EXPECT_EQ(getVersion(),
              "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.");
    EXPECT_EQ(out.take(), "LibraryVersion: ProcessLibCommandCall failed; rval = 0xE0510001\n");
    EXPECT_TRUE(library.packets.empty());
}

// Four threads make 800 queries in all. The lock in processLibCommand covers only the writing of
// one answer, so a buffer shared between callers could yield a mix such as "dddddddd.AAAAAAA".
TEST_F(Lifecycle, OverlappingVersionQueriesNeverTearTheText) {
    ASSERT_TRUE(quarndexInit());
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    CapturedStdout out;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&torn] {
            for (int i = 0; i < 200; ++i) {
                const std::string text = getVersion();
                if (text != "1.14 Quarndex Version BBBBBBBB.AAAAAAA" &&
                    text != "1.14 Quarndex Version dddddddd.ccccccc") {
                    torn = true;
                }
            }
        });
    }
    // The captured output is taken only after every thread that prints has finished.
    for (auto& t : threads) {
        t.join();
    }
    out.take();
    EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace quarndex
