// Short and adversarial input through quarndexjni.dll's exports. Every array the plug-in takes
// lies between guard bytes that the harness checks at each release, so a byte written outside
// an array fails the case at once; every refused command array must also come back unchanged
// but for its result word, and reach no library.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/windows/plugin_dll_fixture.h"

namespace quarndex {
namespace {

// Runs tables of malformed command arrays, useless event buffers and short event records through
// the fixture's plug-in, then tests the harness's own guard bytes and region checks. A BadArray
// case carries a length, a setUp that edits the filled bytes in place, and the result code
// expected. hasResultWord says whether a refusal writes that code into the first four bytes; where
// it is false, the array must come back wholly unchanged and code is unused. Tests that call
// init() end with quarndexExit, and FakeJvm holds the arrays and callback records they compare
// afterwards.
struct BadArray {
    const char* name;
    size_t length;
    void (*setUp)(std::vector<uint8_t>&);
    bool hasResultWord;
    int32_t code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadArray; without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadArray& c, std::ostream* os) {
    *os << c.name;
}

// Leaves an array too short for the command bytes as it is, which lets the 0, 1, 3 and 4 byte
// cases share one setUp. Only kCmd is tested, so this relies on kCmdType not lying beyond it.
void setCommand(std::vector<uint8_t>& a, uint8_t cmdType, uint8_t cmd) {
    if (a.size() > commandBuffer::kCmd) {
        a[commandBuffer::kCmdType] = cmdType;
        a[commandBuffer::kCmd] = cmd;
    }
}
// Leaves the data size field at the filler, 0x33333333 where the array is long enough to hold it.
void ordinary(std::vector<uint8_t>& a) {
    setCommand(a, 9, 7);
}
// Unlike setCommand, the store has no length test: the case's array must reach past the data size
// field.
void ordinaryDataSize(std::vector<uint8_t>& a, uint32_t dataSize) {
    setCommand(a, 9, 7);
    storeU32(a.data() + commandBuffer::kDataSize, dataSize);
}
void directXfer(std::vector<uint8_t>& a, uint32_t xferLength) {
    setCommand(a, 6, 3);
    storeU32(a.data() + commandBuffer::kDataSize, dcmdFrame::kSize);
    storeU32(a.data() + dcmdFrame::kArrayXferLength, xferLength);
}
// The offset counts from packet byte 0, which lies 4 bytes into the array. A data size of 0 keeps
// the data size from being the reason for refusal, so the block's position decides the result.
void registration(std::vector<uint8_t>& a, uint32_t offset) {
    setCommand(a, 0, 1);
    storeU32(a.data() + commandBuffer::kDataSize, 0);
    storeU32(a.data() + commandBuffer::kAenRegistration, offset);
}
// Writes byte 0 without a test, so a snapshot case needs a length of at least 1.
void snapshot(std::vector<uint8_t>& a) {
    a[0] = snapshotRequest::kMarker;
}

// TearDown also runs after each case and counts open elements, so a refusal that returns without
// releasing the array fails here too.
class PluginDllBadArray : public PluginDll, public ::testing::WithParamInterface<BadArray> {};

TEST_P(PluginDllBadArray, IsRefusedTouchingNothingButItsResultWord) {
    const BadArray& c = GetParam();
    init();
    const uint32_t recordedBefore = recordCount();
    // A filler other than zero makes a stray zero write visible in the comparison below.
    std::vector<uint8_t> array(c.length, 0x33);
    c.setUp(array);
    // Copied after setUp, so it holds what Java passed in; only the result word may differ from
    // it.
    std::vector<uint8_t> expected = array;
    if (c.hasResultWord) {
        storeI32(expected.data(), c.code);
    }
    CapturedConsole console;
    jbyteArray javaArray = jvm_.newByteArray(array);
    // A refusal still answers JNI_TRUE; the result word or the printed line tells of it. Only the
    // null array below expects JNI_FALSE.
    EXPECT_EQ(dll_.processNativeCommand(env(), plugin_, javaArray), JNI_TRUE);
    const std::string printed = console.take();
    EXPECT_EQ(jvm_.bytesOf(javaArray), expected);
    EXPECT_NE(printed.find("processNativeCommand: refused "), std::string::npos) << printed;
    // recordCount() itself goes through processNativeCommand, so this equality also relies on the
    // simulator not counting that control command.
    EXPECT_EQ(recordCount(), recordedBefore) << "a refused command reached the library";
    dll_.quarndexExit(env(), plugin_);
}

// The lengths sit at the edges of the checks. An event block at offset 40 starts at array byte 44
// and needs 776 bytes, so 820 would do and 819 is one short. The huge values catch sums done in 32
// bits: 44 + 0xFFFFFFFF wraps to 43, which would seem to fit in 60 bytes, and offset 0xFFFFFFFC +
// 4 wraps to 0, which would seem to be a valid block start.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginDllBadArray,
    ::testing::Values(BadArray{"Empty", 0, ordinary, false, 0},
                      BadArray{"OneByte", 1, ordinary, false, 0},
                      BadArray{"ThreeBytes", 3, ordinary, false, 0},
                      BadArray{"TheResultWordAlone", 4, ordinary, true, kResultCommandTooShort},
                      BadArray{"ShorterThanTheHeader", 43, ordinary, true, kResultCommandTooShort},
                      BadArray{"ShorterThanItsDataSize", 44 + 16,
                               [](std::vector<uint8_t>& a) { ordinaryDataSize(a, 17); }, true,
                               kResultCommandTooShort},
                      BadArray{"DataSizeNearFourGigabytes", 60,
                               [](std::vector<uint8_t>& a) { ordinaryDataSize(a, 0xFFFFFFFF); },
                               true, kResultCommandTooShort},
                      BadArray{"HostInformationShorterThan364", 363,
                               [](std::vector<uint8_t>& a) {
                                   // The data size of 0 passes the general length check; the next
                                   // call then replaces command 9/7 with 1/60, so the 363 bytes
                                   // are refused for the host information length alone.
                                   ordinaryDataSize(a, 0);
                                   setCommand(a, 1, 60);
                               },
                               true, kResultHostInfoTooShort},
                      BadArray{"DirectCommandWithoutItsWholeFrame", 75,
                               [](std::vector<uint8_t>& a) { setCommand(a, 6, 3); }, true,
                               kResultDirectCommandTooShort},
                      BadArray{"DirectCommandShorterThanItsXferLength", 80,
                               [](std::vector<uint8_t>& a) { directXfer(a, 5); }, true,
                               kResultDirectCommandTooShort},
                      BadArray{"DirectCommandXferLengthNearFourGigabytes", 80,
                               [](std::vector<uint8_t>& a) { directXfer(a, 0xFFFFFFFF); }, true,
                               kResultDirectCommandTooShort},
                      BadArray{"EventBlockOneByteShort", 40 + 4 + 775,
                               [](std::vector<uint8_t>& a) { registration(a, 40); }, true,
                               kResultAenBlockOutside},
                      BadArray{"EventBlockFarOutside", 1000,
                               [](std::vector<uint8_t>& a) { registration(a, 0x10000000); }, true,
                               kResultAenBlockOutside},
                      BadArray{"EventBlockOffsetThatWraps", 1000,
                               [](std::vector<uint8_t>& a) { registration(a, 0xFFFFFFFC); }, true,
                               kResultAenBlockOutside},
                      BadArray{"EventRegistrationShorterThanItsDataSize", 820,
                               [](std::vector<uint8_t>& a) {
                                   registration(a, 40);
                                   // Replaces the 0 that registration stored. The block fits
                                   // exactly in 820 bytes, but 44 + 777 = 821 does not, so the
                                   // data size decides.
                                   storeU32(a.data() + commandBuffer::kDataSize, 777);
                               },
                               true, kResultCommandTooShort},
                      BadArray{"SnapshotRequestShorterThan71", 70, snapshot, false, 0},
                      BadArray{"SnapshotMarkerAlone", 1, snapshot, false, 0}),
    [](const ::testing::TestParamInfo<BadArray>& param) { return std::string(param.param.name); });

TEST_F(PluginDll, ANullCommandArrayAnswersFalseAndSaysSo) {
    init();
    CapturedConsole console;
    EXPECT_EQ(dll_.processNativeCommand(env(), plugin_, nullptr), JNI_FALSE);
    EXPECT_EQ(console.take(), windowsText("processNativeCommand: the command array could not be "
                                          "obtained (null)\n"));
    dll_.quarndexExit(env(), plugin_);
}

// A null event buffer: pluginCallback is given null for each event; an empty one: the empty
// array. Either way every library thread gets 1.
struct EventBuffer {
    const char* name;
    // Chooses the buffer handed to the delivery thread and is also the nullBuffer value expected
    // in each record.
    bool null;
};

void PrintTo(const EventBuffer& c, std::ostream* os) {
    *os << c.name;
}

class PluginDllEventBuffer : public PluginDll, public ::testing::WithParamInterface<EventBuffer> {};

TEST_P(PluginDllEventBuffer, StillLetsEveryEventGo) {
    init();
    registerForEvents();
    DeliveryThread delivery(jvm_, dll_, plugin_,
                            GetParam().null ? nullptr : jvm_.newByteArray(size_t{0}));
    // Two threads raise 10 events each, 64 bytes long with event id 21, which gives the 20
    // expected below.
    raiseEvents(2, 10, 64, 21);
    ASSERT_TRUE(waitEvents(60000)) << eventStatus();
    // Read before the loop is stopped, so the counts show events let go by delivery and not by the
    // shutdown.
    const EventStatus status = eventStatus();
    // Joins the delivery thread, so no callback can still be adding a record when the list is
    // read.
    delivery.stop(env());
    EXPECT_EQ(status, (EventStatus{20, 20, 20, 0}));
    const std::vector<harness::CallbackRecord> calls = jvm_.callbacks();
    ASSERT_EQ(calls.size(), 20u);
    for (const harness::CallbackRecord& call : calls) {
        EXPECT_EQ(call.nullBuffer, GetParam().null);
        // Holds for both cases, since neither buffer has room for a byte; nullBuffer is what tells
        // them apart.
        EXPECT_TRUE(call.event.empty());
    }
    dll_.quarndexExit(env(), plugin_);
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginDllEventBuffer,
                         ::testing::Values(EventBuffer{"Null", true}, EventBuffer{"Empty", false}),
                         [](const ::testing::TestParamInfo<EventBuffer>& param) {
                             return std::string(param.param.name);
                         });

// Records too short to read: systemLogWin says so; the other two systems' methods read nothing.
TEST_F(PluginDll, EventRecordsTooShortToReadAreNeverRead) {
    QUARNDEX_SKIP_WHEN_HOSTED("the last fragments wait in the host's output buffer");
    CapturedConsole console;
    jstring text = jvm_.newString(u"alert");
    dll_.systemLogWin(env(), plugin_, jvm_.newByteArray(size_t{0}), text, 1);
    // One byte under the 26 needed, the closest length that must still be refused.
    dll_.systemLogWin(env(), plugin_, jvm_.newByteArray(size_t{25}), text, 1);
    dll_.systemLogLin(env(), plugin_, jvm_.newByteArray(size_t{0}), text, 2);
    dll_.systemLogSolaris(env(), plugin_, jvm_.newByteArray(size_t{0}), jvm_.newString(u""), 0);
    // The text ends with systemLogLin's severities: the systemLogSolaris call must print nothing.
    EXPECT_EQ(console.take(),
              windowsText("Inside systemLogWin\nSeverity U32 -> 1Severity U8 -> \x01"
                          "Received a short event record for system log: 0 bytes, 26 needed\n"
                          "Inside systemLogWin\nSeverity U32 -> 1Severity U8 -> \x01"
                          "Received a short event record for system log: 25 bytes, 26 needed\n"
                          "Severity U32 -> 2Severity U8 -> \x02"));
}

TEST(JniHarness, AByteWrittenOutsideAnArrayFailsItsRelease) {
    FakeJvm jvm;
    JNIEnv* env = jvm.env();
    jbyteArray array = jvm.newByteArray(size_t{4});
    // A death test runs its statement in a child process, so the overwritten guard byte never
    // exists in this one and the array can serve the second check. Releasing with JNI_ABORT here
    // and 0 below shows that the guards are checked in both modes.
    EXPECT_DEATH(
        {
            jbyte* elements = env->GetByteArrayElements(array, nullptr);
            elements[4] = 1;
            env->ReleaseByteArrayElements(array, elements, JNI_ABORT);
        },
        "byte 1 after the 4 elements was overwritten");
    EXPECT_DEATH(
        {
            jbyte* elements = env->GetByteArrayElements(array, nullptr);
            elements[-1] = 1;
            env->ReleaseByteArrayElements(array, elements, 0);
        },
        "byte 1 before the 4 elements was overwritten");
}

// A region that does not lie inside its array or string copies nothing and leaves the exception
// a JVM throws pending; one inside copies exactly its bytes.
TEST(JniHarness, ARegionOutsideItsArrayOrStringCopiesNothingAndThrows) {
    FakeJvm jvm;
    JNIEnv* env = jvm.env();
    const std::vector<uint8_t> bytes = {1, 2, 3, 4};
    jbyteArray array = jvm.newByteArray(bytes);
    jstring text = jvm.newString(u"abcd");
    struct Region {
        jsize start;
        jsize length;
        // The expected verdict, written out by hand so that the test does not repeat the harness's
        // own arithmetic.
        bool inside;
    };
    // Start 4 with length 0 is an empty region at the very end and counts as inside; 3 + 2 = 5
    // passes the end by one. 0x7FFFFFFF + 2 overflows jsize, and a sum wrapped to a negative
    // number would slip through a plain comparison with 4.
    for (const Region r :
         {Region{0, 4, true}, Region{4, 0, true}, Region{1, 2, true}, Region{3, 2, false},
          Region{-1, 1, false}, Region{0, -1, false}, Region{0x7FFFFFFF, 2, false}}) {
        SCOPED_TRACE("start " + std::to_string(r.start) + ", length " + std::to_string(r.length));
        jbyte got[8] = {};
        env->GetByteArrayRegion(array, r.start, r.length, got);
        EXPECT_EQ(jvm.exceptionPending(), !r.inside);
        // The harness fails loudly on most calls made with an exception pending, so it must be
        // cleared before the next region call.
        env->ExceptionClear();
        const jbyte put[8] = {9, 9, 9, 9, 9, 9, 9, 9};
        env->SetByteArrayRegion(array, r.start, r.length, put);
        EXPECT_EQ(jvm.exceptionPending(), !r.inside);
        env->ExceptionClear();
        std::vector<uint8_t> expected = bytes;
        if (r.inside) {
            std::fill_n(expected.begin() + r.start, r.length, 9);
            // Compared only for inside regions, since a start of -1 would form an iterator before
            // the vector.
            EXPECT_TRUE(std::equal(got, got + r.length, bytes.begin() + r.start));
        }
        EXPECT_EQ(jvm.bytesOf(array), expected);
        // For start 1, length 2, got holds 2, 3 and then six zeros; for a refused region all eight
        // bytes must still be zero.
        EXPECT_TRUE(
            std::all_of(got + (r.inside ? r.length : 0), got + 8, [](jbyte b) { return b == 0; }));
        // SetByteArrayRegion may have changed the array, so the next region starts from a fresh
        // one; the string is only read and is kept.
        jvm.forget(array);
        array = jvm.newByteArray(bytes);

        jchar units[8] = {};
        env->GetStringRegion(text, r.start, r.length, units);
        EXPECT_EQ(jvm.exceptionPending(), !r.inside);
        env->ExceptionClear();
        // At most four of the eight zeroed units are filled, so a terminator remains for this
        // constructor to find.
        const std::u16string copied(reinterpret_cast<const char16_t*>(units));
        // substr accepts start 4, the string's length, and gives an empty string; a start beyond
        // that would throw, so refused regions do not reach it.
        EXPECT_EQ(copied, r.inside ? std::u16string(u"abcd").substr(r.start, r.length) : u"");
    }
}

}  // namespace
}  // namespace quarndex
