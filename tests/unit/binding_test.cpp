/*
 * Checks how the storage library is located, loaded, called and released, with a fake platform in
 * place of the system. A test puts a location in the fake registry, usually offers a library under
 * the path that should follow from it, and calls loadStorageLibrary. It then compares what came of
 * it: the platform calls the fake recorded, the text of the trace file, and what sendToLibrary
 * answers. The binding is shared by the whole process, so the fixture unloads it after a test, and
 * the trace is written in a temporary working directory.
 */
#include "binding/binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "tests/unit/test_support.h"
#include "trace/trace.h"

namespace quarndex {
namespace {

using testing::FakePlatform;
using testing::readFile;
using testing::TemporaryWorkingDirectory;

// Two entry points that differ only in their answer: a 7 or an 8 from sendToLibrary tells which of
// them is bound. Neither looks at its packet, so the tests can pass a zeroed one.
int32_t QX_CDECL answerSeven(uint8_t*) {
    return 7;
}
int32_t QX_CDECL answerEight(uint8_t*) {
    return 8;
}

const std::string kKey = "SOFTWARE\\Ostrel\\Apps\\QX";

class Binding : public ::testing::Test {
  protected:
    Binding() : scoped_(fake_) {}
    // A library left bound would carry over into the next test. The destructor's body runs before
    // the members are destroyed, so this release still goes to the fake.
    ~Binding() override { unloadStorageLibrary(); }

    void setLocation(const std::string& text) { fake_.registry[kKey]["QXLOCATION"] = text; }
    // The fake knows a library by its full path, so the path given here must equal the name the
    // binding builds from the location. A second call for the same path replaces the entry point
    // that later loads resolve.
    void provideLibrary(const std::string& path,
                        void* entry = reinterpret_cast<void*>(&answerSeven)) {
        fake_.libraries[path] = {{"ProcessLibCommand", entry}};
    }
    std::vector<std::string> loads() const { return fake_.callsOf("LoadLibraryA"); }

    TemporaryWorkingDirectory dir_;
    FakePlatform fake_;
    // Declared after fake_, which it refers to: it is built once the fake exists and is destroyed
    // before it.
    ScopedPlatform scoped_;
};

TEST_F(Binding, LoadsFromTheRegistryLocationAndTracesEachStep) {
    setLocation("C:\\Program Files\\QX");
    provideLibrary("C:\\Program Files\\QX\\quarndex.dll");

    ASSERT_TRUE(loadStorageLibrary());
    EXPECT_TRUE(libraryBinding().libraryLoaded);
    uint8_t packet[36] = {};
    EXPECT_EQ(sendToLibrary(packet), 7);

    EXPECT_EQ(fake_.calls()[0], "RegOpenKeyExA SOFTWARE\\Ostrel\\Apps\\QX 1");
    EXPECT_EQ(fake_.callsOf("RegQueryValueExA"),
              std::vector<std::string>{"RegQueryValueExA QXLOCATION 150"});
    EXPECT_EQ(fake_.callsOf("RegCloseKey").size(), 1u);
    const std::string trace = readFile(kTraceFileName);
    // The handle and the entry address differ from run to run, so the expected trace is formatted
    // from the live values.
    const std::string handle = formatText("%#x", addressOf(libraryBinding().dllInstance));
    const std::string entry = formatText("%#x", addressOf(reinterpret_cast<void*>(&answerSeven)));
    EXPECT_EQ(trace,
              "libraryName value: C:\\Program Files\\QX\\quarndex.dll\n"
              "libraryName.c_str() value: C:\\Program Files\\QX\\quarndex.dll\n"
              "dllInstance value: " +
                  handle + "\n" + "pfnProcessLibCommand value: " + entry + "\n");
}

// The location text is used as read: nothing trimmed, tested or expanded.
TEST_F(Binding, LibraryNameIsTheLocationABackslashAndTheFileName) {
    // No library is offered under these names, so each load fails; what counts is the name that
    // was asked for. The first case shows that a closing backslash in the location is kept and
    // another one added.
    struct Case {
        const char* location;
        const char* libraryName;
    } cases[] = {
        {"D:\\QX\\", "D:\\QX\\\\quarndex.dll"},                  // two backslashes
        {"C:\\100%s%d", "C:\\100%s%d\\quarndex.dll"},            // '%' is only a byte
        {"%SystemRoot%\\QX", "%SystemRoot%\\QX\\quarndex.dll"},  // nothing expanded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // The registry and the call record last through the loop; without this the list compared
        // below would also hold the loads of the earlier cases.
        fake_.clearCalls();
        setLocation(c.location);
        EXPECT_FALSE(loadStorageLibrary());
        EXPECT_EQ(loads(), std::vector<std::string>{std::string("LoadLibraryA ") + c.libraryName});
    }
    EXPECT_NE(readFile(kTraceFileName).find("libraryName value: C:\\100%s%d\\quarndex.dll\n"),
              std::string::npos);
}

// The location is loaded as read but traced escaped: a newline in it cannot forge a trace line,
// and a '#' in it cannot pass for an escape.
TEST_F(Binding, TheTraceShowsTheLibraryNameWithItsControlBytesEscaped) {
    // A control byte becomes '#' and three octal digits: newline is #012, escape is #033, and '#'
    // itself is #043. The two bytes C2 9B are one control character in UTF-8 and become #302#233,
    // while C3 A9, a printable letter, stays. The literal is split after 9B because the '2' that
    // follows would otherwise be read as part of the hex escape.
    struct Case {
        const char* location;
        const char* traced;
    } const cases[] = {
        {"C:\\QX\ndllInstance value: 0x1234", "C:\\QX#012dllInstance value: 0x1234\\quarndex.dll"},
        {"C:\\QX#012", "C:\\QX#043012\\quarndex.dll"},
        {"/opt/\xC2\x9B"
         "2J\x1B[0m/\xC3\xA9",
         "/opt/#302#2332J#033[0m/\xC3\xA9\\quarndex.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        // The trace grows with each load, so it is removed to compare one case's text as a whole.
        std::filesystem::remove(kTraceFileName);
        fake_.clearCalls();
        setLocation(c.location);
        EXPECT_FALSE(loadStorageLibrary());
        EXPECT_EQ(loads(), std::vector<std::string>{"LoadLibraryA " + std::string(c.location) +
                                                    "\\quarndex.dll"});
        EXPECT_EQ(readFile(kTraceFileName), "libraryName value: " + std::string(c.traced) +
                                                "\nlibraryName.c_str() value: " + c.traced +
                                                "\ndllInstance value: 0\n");
    }
}

// The value is queried with a size of 150, which holds 149 characters and their terminating null.
// One character more does not fit, and the fixed name ./ostrel_vq.conf takes the place of the
// location instead of a shortened text.
TEST_F(Binding, AValueOf149CharactersIsUsedWholeAndALongerOneFallsBack) {
    const std::string fits(149, 'a');
    setLocation(fits);
    loadStorageLibrary();
    EXPECT_EQ(loads().back(), "LoadLibraryA " + fits + "\\quarndex.dll");

    setLocation(std::string(150, 'b'));
    loadStorageLibrary();
    EXPECT_EQ(loads().back(), "LoadLibraryA ./ostrel_vq.conf\\quarndex.dll");
}

TEST_F(Binding, AValueWithNoDataGivesTheCurrentDirectory) {
    setLocation("");  // the fake's empty text is a value with no data
    loadStorageLibrary();
    EXPECT_EQ(loads().back(), "LoadLibraryA .\\quarndex.dll");
}

// The registry is empty here, so both attempts to open the key fail. There is then no key to query
// or close, and the load goes on with the fallback location.
TEST_F(Binding, AMissingKeyIsOpenedTwiceAndNeverReadOrClosed) {
    EXPECT_FALSE(loadStorageLibrary());
    EXPECT_EQ(fake_.callsOf("RegOpenKeyExA").size(), 2u);
    EXPECT_TRUE(fake_.callsOf("RegQueryValueExA").empty());
    EXPECT_TRUE(fake_.callsOf("RegCloseKey").empty());
    EXPECT_EQ(loads(), std::vector<std::string>{"LoadLibraryA ./ostrel_vq.conf\\quarndex.dll"});
}

TEST_F(Binding, ASecondOpenAttemptThatSucceedsReadsTheValue) {
    setLocation("E:\\QX");
    fake_.failCall("RegOpenKeyExA", 1, winerror::kAccessDenied);
    loadStorageLibrary();
    EXPECT_EQ(fake_.callsOf("RegOpenKeyExA").size(), 2u);
    EXPECT_EQ(loads().back(), "LoadLibraryA E:\\QX\\quarndex.dll");
}

TEST_F(Binding, AMissingValueFallsBackAndStillClosesTheKey) {
    // The key exists but has no values: the open succeeds and the query fails, so the key still
    // has to be closed.
    fake_.registry[kKey] = {};
    loadStorageLibrary();
    EXPECT_EQ(fake_.callsOf("RegCloseKey").size(), 1u);
    EXPECT_EQ(loads().back(), "LoadLibraryA ./ostrel_vq.conf\\quarndex.dll");
}

TEST_F(Binding, AFailedLoadTracesANullHandleAndResolvesNothing) {
    setLocation("C:\\QX");
    EXPECT_FALSE(loadStorageLibrary());
    EXPECT_TRUE(fake_.callsOf("GetProcAddress").empty());
    // A null handle is traced as a bare 0, since the '#' flag of a printf format puts no 0x before
    // zero.
    EXPECT_NE(readFile(kTraceFileName).find("dllInstance value: 0\n"), std::string::npos);
    EXPECT_EQ(readFile(kTraceFileName).find("pfnProcessLibCommand"), std::string::npos);
}

TEST_F(Binding, AModuleWithoutTheEntryPointStaysLoadedAndUnbound) {
    setLocation("C:\\QX");
    // A module that loads but exports nothing. It does not count as bound, so the unloading below
    // makes no FreeLibrary call and the module stays counted as loaded.
    fake_.libraries["C:\\QX\\quarndex.dll"] = {};
    EXPECT_FALSE(loadStorageLibrary());
    EXPECT_NE(readFile(kTraceFileName).find("pfnProcessLibCommand value: 0\n"), std::string::npos);
    unloadStorageLibrary();
    EXPECT_TRUE(fake_.callsOf("FreeLibrary").empty());
    EXPECT_EQ(fake_.loadedModules(), 1);
}

TEST_F(Binding, AfterUnloadingAFailedLoadDoesNotReuseTheOldEntryPoint) {
    setLocation("C:\\QX");
    provideLibrary("C:\\QX\\quarndex.dll");
    ASSERT_TRUE(loadStorageLibrary());
    unloadStorageLibrary();
    EXPECT_EQ(fake_.callsOf("FreeLibrary").size(), 1u);
    EXPECT_EQ(libraryBinding().pfnProcessLibCommand.load(), nullptr);

    // Now the load itself fails. Since unloading cleared the old entry point, sendToLibrary must
    // answer the not-bound code and not 7.
    fake_.libraries.clear();
    EXPECT_FALSE(loadStorageLibrary());
    uint8_t packet[36] = {};
    EXPECT_EQ(sendToLibrary(packet), kResultLibraryNotBound);
}

TEST_F(Binding, AFailedSecondLoadWhileBoundKeepsTheBindingInForce) {
    setLocation("C:\\QX");
    provideLibrary("C:\\QX\\quarndex.dll");
    ASSERT_TRUE(loadStorageLibrary());
    // The result of loadStorageLibrary tells whether a library is bound afterwards, not whether
    // this load worked: the load fails, yet the answer is true and the first entry point still
    // serves.
    fake_.failCall("LoadLibraryA", 1, winerror::kModNotFound);
    EXPECT_TRUE(loadStorageLibrary());
    uint8_t packet[36] = {};
    EXPECT_EQ(sendToLibrary(packet), 7);
}

TEST_F(Binding, ASecondLoadWhileBoundResolvesTheNewModule) {
    setLocation("C:\\QX");
    provideLibrary("C:\\QX\\quarndex.dll");
    ASSERT_TRUE(loadStorageLibrary());
    provideLibrary("C:\\QX\\quarndex.dll", reinterpret_cast<void*>(&answerEight));
    ASSERT_TRUE(loadStorageLibrary());
    EXPECT_EQ(fake_.loadedModules(), 2);  // the system counts the loads
    uint8_t packet[36] = {};
    EXPECT_EQ(sendToLibrary(packet), 8);
    unloadStorageLibrary();
    EXPECT_EQ(fake_.loadedModules(), 1);  // one unloading releases one of them
}

// A command racing with the unloading must find no entry point rather than unloaded code.
TEST_F(Binding, UnloadingClearsTheEntryPointBeforeTheModuleIsReleased) {
    setLocation("C:\\QX");
    provideLibrary("C:\\QX\\quarndex.dll");
    ASSERT_TRUE(loadStorageLibrary());
    // Both start with the opposite of what is expected, so the test also fails if the hook is
    // never run.
    PfnProcessLibCommand entryDuringRelease = &answerSeven;
    bool loadedDuringRelease = true;
    fake_.onFreeLibrary = [&] {
        entryDuringRelease = libraryBinding().pfnProcessLibCommand.load();
        loadedDuringRelease = libraryBinding().libraryLoaded;
    };
    unloadStorageLibrary();
    EXPECT_EQ(fake_.callsOf("FreeLibrary").size(), 1u);
    EXPECT_EQ(entryDuringRelease, nullptr);
    EXPECT_FALSE(loadedDuringRelease);
}

// The fixture's destructor relies on this: it unloads after tests that never bound a library too.
TEST_F(Binding, UnloadingWhileUnboundReleasesNothing) {
    unloadStorageLibrary();
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_FALSE(libraryBinding().libraryLoaded);
}

TEST_F(Binding, NothingIsCalledWhileNoLibraryIsBound) {
    uint8_t packet[36] = {};
    EXPECT_EQ(sendToLibrary(packet), kResultLibraryNotBound);
}

}  // namespace
}  // namespace quarndex
