/*
 * Checks what processNativeCommand does with the byte array of a command: which fields it patches,
 * what it prints, and when it calls the storage library. A test fills a JavaArray, sends it
 * through the fixture's dispatch, and compares the printed text, the calls the recording library
 * and the fake platform saw, and the array's bytes. Accepted commands come first, then the answers
 * with no library bound, then a table of refusals run by one parameterized test. Addresses are
 * stored in the array as 32-bit words, so the tests compare them in that form through addressOf.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "events/handoff.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/recording_library.h"
#include "tests/unit/test_support.h"
#include "trace/trace.h"

namespace quarndex {
namespace {

using testing::CapturedStdout;
using testing::FakePlatform;
using testing::RecordingLibrary;
using Call = RecordingLibrary::Call;

constexpr uint8_t kCanary = 0xCC;
// Printed as soon as byte 0 marks a snapshot request, so it also precedes the message of a refused
// one.
constexpr const char* kSnapshotLine = "\n After SChedule Expiry Inside Native Command\n";
// Fits the single fixed drive that SetUp gives the fake; another drive there would change this
// text.
constexpr const char* kFlushOutput = "\nFlushing IOs on fixed drives\nflushing \\\\.\\C:\n";

// The Java array: the first `length` bytes of a larger buffer whose tail is a canary, so that a
// byte read past the array is noticed by the stand-in's record and a byte written past it by
// the canary check.
class JavaArray {
  public:
    // The 64 extra bytes also give an array of length 0 a valid address to pass on.
    explicit JavaArray(size_t length, uint8_t fill = 0)
        : buffer_(length + 64, kCanary), length_(length) {
        std::memset(buffer_.data(), fill, length);
    }
    uint8_t* data() { return buffer_.data(); }
    // Covers the array alone, without the tail, so the dispatcher sees the length that its checks
    // must work with.
    std::span<uint8_t> span() { return {buffer_.data(), length_}; }
    // The bounds check of at() covers the canary tail as well: an index just past the array is not
    // caught here.
    uint8_t& operator[](size_t i) { return buffer_.at(i); }
    uint32_t u32(size_t offset) const { return loadU32(buffer_.data() + offset); }
    void setU32(size_t offset, uint32_t v) { storeU32(buffer_.data() + offset, v); }
    // Writes two bytes without looking at the array's length; a set-up for a very short array must
    // check first.
    void setCommand(CommandId id) {
        buffer_[commandBuffer::kCmdType] = id.cmdType;
        buffer_[commandBuffer::kCmd] = id.cmd;
    }
    // A copy, so it can be kept as the state before a dispatch or edited into the expected state
    // after it.
    std::vector<uint8_t> bytes() const {
        return {buffer_.begin(), buffer_.begin() + static_cast<long>(length_)};
    }
    bool tailUntouched() const {
        for (size_t i = length_; i < buffer_.size(); ++i) {
            if (buffer_[i] != kCanary) {
                return false;
            }
        }
        return true;
    }

  private:
    std::vector<uint8_t> buffer_;
    size_t length_;
};

// Ties the parts together for one test: the fake is put in force before the recording library is
// built on it, so that timeline() can show platform calls and library calls in one order. The
// member order matters for this, as members are built in the order of their declaration.
class Dispatcher : public ::testing::Test {
  protected:
    FakePlatform fake;
    ScopedPlatform scoped{fake};
    RecordingLibrary library{&fake};

    void SetUp() override { fake.drives = {{"C:\\", driveType::kFixed}}; }
    // The event hand-off belongs to the whole process, so its state must not reach the next test.
    void TearDown() override { testhooks::resetEventHandoff(); }

    // Returns what was printed during this one call, so a test can compare the whole output; an
    // empty string shows that nothing was reported.
    std::string dispatch(JavaArray& array) {
        CapturedStdout out;
        processNativeCommand(array.span(), &libraryEventCallback);
        return out.take();
    }
};

TEST_F(Dispatcher, OrdinaryCommandsPassWithOnlyPDataPatched) {
    for (CommandId id : {CommandId{1, 61}, CommandId{6, 4}, CommandId{2, 7}, CommandId{3, 0}}) {
        SCOPED_TRACE(std::to_string(id.cmdType) + "/" + std::to_string(id.cmd));
        library.calls.clear();
        library.script = [](const Call&) {
            // The answer's three parts are the result, the bytes written at pData, and the bytes
            // written at pXferData.
            return RecordingLibrary::Answer{32778, {0xA1, 0xA2}, {}};
        };
        // Exactly as long as needed: 44 header bytes plus the dataSize of 16 make 60. The fill of
        // 0x5A makes a change to any other byte show up in the comparison.
        JavaArray array(44 + 16, 0x5A);
        array.setCommand(id);
        array.setU32(commandBuffer::kDataSize, 16);
        std::vector<uint8_t> expected = array.bytes();

        EXPECT_EQ(dispatch(array), "");
        ASSERT_EQ(library.calls.size(), 1u);
        // The library gets the packet inside the array itself, not a copy, which is how its answer
        // reaches the caller.
        EXPECT_EQ(library.calls[0].packetAddress, array.data() + commandBuffer::kPacket);
        EXPECT_EQ(library.calls[0].data, std::vector<uint8_t>(16, 0x5A));
        // The result word 32778, pData at byte 44 and the library's answer; nothing else moved.
        const uint8_t result[] = {0x0A, 0x80, 0x00, 0x00};
        // 32778 is 0x800A, spelled out lowest byte first, so the byte order is checked without
        // using the store helpers.
        std::memcpy(expected.data(), result, 4);
        storeAddress(expected.data() + commandBuffer::kPData, array.data() + commandBuffer::kData);
        expected[44] = 0xA1;
        expected[45] = 0xA2;
        EXPECT_EQ(array.bytes(), expected);
        EXPECT_TRUE(array.tailUntouched());
    }
}

// The array starts out filled with 0x77, so the zeros found at bytes 243 and 363 must have been
// written by the answer. The result word keeps the value it had, since no library call gives one.
TEST_F(Dispatcher, HostInformationIsAnsweredWithoutTheLibrary) {
    libraryBinding().pfnProcessLibCommand = nullptr;  // not needed for this answer
    fake.os = {5, 1, 950, "Service Pack 3"};
    // 2u << 30 is 2147483648 bytes, which divided by 1048576 gives the 2048 MB expected below.
    fake.memory.totalPhys = 2u << 30;
    JavaArray array(hostInfo::kArrayLength, 0x77);
    array.setU32(commandBuffer::kResultWord, 0x11223344);
    array.setCommand(kCmdHostInfo);
    array.setU32(commandBuffer::kDataSize, 0xFFFFFFFF);  // the block is written whatever it says

    const std::string out = dispatch(array);
    // rfind with position 0 tests whether the text starts with this line.
    EXPECT_EQ(out.rfind("Inside GetOSVersion() function \n", 0), 0u) << out;
    EXPECT_TRUE(library.calls.empty());
    EXPECT_EQ(array.u32(commandBuffer::kResultWord), 0x11223344u);
    EXPECT_EQ(array.u32(commandBuffer::kPData), addressOf(array.data() + commandBuffer::kData));
    const std::string os(reinterpret_cast<const char*>(array.data() + 44));
    EXPECT_EQ(os,
              std::string(20, ' ') + "Microsoft Windows Ver: 5.0 Rev 1 Bld 950 Service Pack 3\n");
    EXPECT_EQ(array[44 + 199], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(array.data() + 304)),
              std::string(20, ' ') + "2048 MB\n");
    EXPECT_EQ(array[363], 0);
    EXPECT_TRUE(array.tailUntouched());
}

TEST_F(Dispatcher, EventRegistrationGetsTheBlockAddressAndTheCallback) {
    JavaArray array(44 + aenBlock::kSize);
    array.setCommand(kCmdRegisterEvents);
    // The block begins 4 bytes past this offset, at array byte 44. With its 776 bytes it ends at
    // 820, the array's length, and the callback's address fills its last four bytes, from 816.
    array.setU32(commandBuffer::kAenRegistration, 40);
    EXPECT_EQ(dispatch(array), "");
    EXPECT_EQ(array.u32(20), addressOf(array.data() + 44));
    EXPECT_EQ(array.u32(816), addressOf(reinterpret_cast<void*>(&libraryEventCallback)));
    EXPECT_EQ(array.u32(36), addressOf(array.data() + 44));
    ASSERT_EQ(library.calls.size(), 1u);
    EXPECT_TRUE(array.tailUntouched());
}

TEST_F(Dispatcher, DirectCommandIsPatchedAndPrintsItsOpcode) {
    // The opcode is printed as a signed decimal: 0x02010000 gives 33619968, and 0xFFFFFFFE gives
    // -2.
    struct Case {
        uint32_t opcode;
        const char* line;
    } cases[] = {{0x02010000, "The dcmd opcode is 33619968\n"},
                 {0xFFFFFFFE, "The dcmd opcode is -2\n"}};
    for (const Case& c : cases) {
        library.calls.clear();
        fake.clearCalls();
        library.script = [](const Call&) {
            return RecordingLibrary::Answer{0, {}, {1, 2, 3, 4, 5, 6, 7, 8}};
        };
        JavaArray array(76 + 8);  // exactly 76 + xferLength: the 44 + dataSize rule does not apply
        array.setCommand(kCmdDirect);
        // Far more than the array holds, yet accepted: for a direct command this field is
        // overwritten with 32, the length of the frame between bytes 44 and 76.
        array.setU32(commandBuffer::kDataSize, 100000);
        array.setU32(dcmdFrame::kArrayXferLength, 8);
        array.setU32(dcmdFrame::kArrayOpcode, c.opcode);

        EXPECT_EQ(dispatch(array), c.line);
        EXPECT_EQ(array.u32(commandBuffer::kDataSize), 32u);
        EXPECT_EQ(array.u32(commandBuffer::kPData), addressOf(array.data() + 44));
        EXPECT_EQ(array.u32(dcmdFrame::kArrayPXferData), addressOf(array.data() + 76));
        ASSERT_EQ(library.calls.size(), 1u);
        EXPECT_EQ(library.calls[0].opcode(), c.opcode);
        EXPECT_EQ(library.calls[0].xferData.size(), 8u);
        const std::vector<uint8_t> answer = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(std::vector<uint8_t>(array.data() + 76, array.data() + 84), answer);
        // Library calls are not in the fake's own list, so an empty list means that no drive was
        // touched for these opcodes.
        EXPECT_TRUE(fake.calls().empty()) << "nothing flushed";
        EXPECT_TRUE(array.tailUntouched());
    }
}

TEST_F(Dispatcher, SnapshotCreationOpcodeFlushesFirst) {
    JavaArray array(76 + 72);
    array.setCommand(kCmdDirect);
    array.setU32(dcmdFrame::kArrayXferLength, 72);
    array.setU32(dcmdFrame::kArrayOpcode, kOpcodeSnapshotCreate);
    EXPECT_EQ(dispatch(array), std::string("The dcmd opcode is 51315456\n") + kFlushOutput);
    // The drive must be flushed and closed before the command goes out, so the order of platform
    // and library calls is compared as one list.
    EXPECT_EQ(library.timeline(),
              (std::vector<std::string>{
                  "GetLogicalDriveStringsA 4096", "GetDriveTypeA C:\\",
                  "CreateFileA \\\\.\\C:", "FlushFileBuffers \\\\.\\C:", "CloseHandle \\\\.\\C:",
                  "ProcessLibCommand 6/3 opcode 0x030F0300"}));
}

TEST_F(Dispatcher, SnapshotRequestLeavesItsArrayUnchanged) {
    // Only the creation itself fails for want of space; the other calls succeed, so the request
    // runs through to its last message.
    library.script = [](const Call& c) {
        RecordingLibrary::Answer a;
        a.result = c.opcode() == kOpcodeSnapshotCreate ? kResultNoSnapshotSpace : 0;
        return a;
    };
    JavaArray array(snapshotRequest::kSize, 0x4D);
    array[0] = snapshotRequest::kMarker;
    array[1] = 5;
    array[2] = 200;
    storeU16(array.data() + snapshotRequest::kTargetCount, 2);
    array.setU32(snapshotRequest::kCtrlId, 0x01020304);
    const std::vector<uint8_t> before = array.bytes();

    const std::string out = dispatch(array);
    EXPECT_EQ(out, std::string(kSnapshotLine) +
                       "After assigning the targetID is 5\nAfter assigning the targetID is 200\n" +
                       kFlushOutput + "No space on the snapshot VD\n");
    // The outcome of a snapshot request is seen in the printed text alone: neither a result word
    // nor an address is written back.
    EXPECT_EQ(array.bytes(), before);
    EXPECT_TRUE(array.tailUntouched());
    ASSERT_EQ(library.calls.size(), 5u);
    for (const Call& c : library.calls) {
        EXPECT_EQ(c.ctrlId(), 0x01020304u);
    }
    // The third call carries the second target, 200, a value that would turn negative in a signed
    // byte.
    EXPECT_EQ(library.calls[2].packet[packet::kTargetId], 200);
}

TEST_F(Dispatcher, ByteZeroAloneDecides) {
    // An ordinary command answered with a code whose lowest byte is 77 is, sent again, a
    // snapshot request: here one with a count of 0 (array bytes 65-66).
    library.script = [](const Call& c) {
        // 0x0000014D is stored lowest byte first, so 0x4D, which is 77, lands in array byte 0. The
        // calls made for the snapshot request have another id and are answered with 0.
        return RecordingLibrary::Answer{c.id() == CommandId{2, 7} ? 0x0000014D : 0, {}, {}};
    };
    JavaArray array(44 + 40);
    array.setCommand({2, 7});
    array.setU32(commandBuffer::kDataSize, 40);
    EXPECT_EQ(dispatch(array), "");
    ASSERT_EQ(array[0], 77);
    // Taken after the first dispatch, which has changed the array; the second must leave it as it
    // is now.
    const std::vector<uint8_t> before = array.bytes();

    const std::string out = dispatch(array);
    EXPECT_EQ(out.rfind(kSnapshotLine, 0), 0u) << out;
    ASSERT_EQ(library.calls.size(), 2u);
    EXPECT_EQ(library.calls[1].opcode(), kOpcodeSnapshotCreate);
    EXPECT_EQ(library.calls[1].xferLength(), 0u);
    EXPECT_EQ(array.bytes(), before);
}

TEST_F(Dispatcher, NoLibraryBoundAnswersTheCodeWithoutACall) {
    libraryBinding().pfnProcessLibCommand = nullptr;
    // Just the header with a dataSize of 0, the shortest ordinary command that passes the length
    // checks, so that the missing library is what decides.
    JavaArray array(44);
    array.setCommand({2, 7});
    EXPECT_EQ(
        dispatch(array),
        "processNativeCommand: no storage library is bound; command not sent, result 0xE0510001\n");
    EXPECT_EQ(array.u32(0), static_cast<uint32_t>(kResultLibraryNotBound));
}

// The same code as above, but from a library that was called: the message must depend on whether a
// library is bound, not on the value of the result.
TEST_F(Dispatcher, ALibraryThatAnswersTheNotBoundCodeItselfIsNotReportedAsMissing) {
    library.script = [](const Call&) {
        return RecordingLibrary::Answer{kResultLibraryNotBound, {}, {}};
    };
    JavaArray array(44);
    array.setCommand({2, 7});
    EXPECT_EQ(dispatch(array), "");
    EXPECT_EQ(library.calls.size(), 1u);
    EXPECT_EQ(array.u32(0), static_cast<uint32_t>(kResultLibraryNotBound));
}

// Every refusal: no library call, nothing written but the result word (and none where the array
// has none), nothing past the array touched, and a line that says what was wrong.
struct Refusal {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    size_t length;
    // A plain function pointer: a lambda in the table must not capture anything.
    void (*setUp)(JavaArray&);
    // False for arrays of fewer than 4 bytes and for snapshot requests, which get no result word;
    // code is then not used.
    bool hasResultWord;
    int32_t code;
    std::string line;
};

// GoogleTest finds this by its name and argument type, and shows the case's name in place of the
// raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class DispatcherRefusal : public Dispatcher, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DispatcherRefusal, TouchesNothingButTheResultWord) {
    const Refusal& r = GetParam();
    JavaArray array(r.length, 0x33);
    r.setUp(array);
    std::vector<uint8_t> expected = array.bytes();
    // Besides choosing the expectation, this keeps the store from running past a vector of 0 or 3
    // bytes.
    if (r.hasResultWord) {
        storeI32(expected.data(), r.code);
    }

    EXPECT_EQ(dispatch(array), r.line);
    EXPECT_TRUE(library.calls.empty());
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(array.bytes(), expected);
    EXPECT_TRUE(array.tailUntouched());
}

// The length test keeps the set-up from writing into the canary tail of the 0-byte and 3-byte
// arrays, which would fail the test by itself. In the 43-byte case the other fields keep the fill
// 0x33; the header check comes before they matter.
void ordinary(JavaArray& a) {
    if (a.span().size() > commandBuffer::kCmd) {
        a.setCommand({2, 7});
    }
}
// 44 + 17 is 61, one more than the 60 bytes of the array.
void ordinaryDataSize17(JavaArray& a) {
    a.setCommand({2, 7});
    a.setU32(commandBuffer::kDataSize, 17);
}
// In 32 bits 44 + 0xFFFFFFFF would wrap to 43 and seem to fit into 60 bytes; the refusal shows
// that the sum is not cut off.
void ordinaryDataSizeMax(JavaArray& a) {
    a.setCommand({2, 7});
    a.setU32(commandBuffer::kDataSize, 0xFFFFFFFF);
}
// With a dataSize of 0 the ordinary rule would accept 363 bytes, so the refusal comes from the
// fixed length of the answer.
void hostInfo363(JavaArray& a) {
    a.setCommand(kCmdHostInfo);
    a.setU32(commandBuffer::kDataSize, 0);
}
void direct(JavaArray& a) {
    a.setCommand(kCmdDirect);
}
// With 80 bytes, a length of 5 needs 81 and is one too many. A length of 0xFFFFFFFF would wrap to
// 75 in 32 bits and seem to fit.
void directXfer(JavaArray& a, uint32_t xferLength) {
    a.setCommand(kCmdDirect);
    a.setU32(commandBuffer::kDataSize, 32);
    a.setU32(dcmdFrame::kArrayXferLength, xferLength);
    a.setU32(dcmdFrame::kArrayOpcode, kOpcodeSnapshotCreate);  // refused before any flush
}
// Offset 40 needs 44 + 776 = 820 bytes, one more than the 819 given. Offset 0xFFFFFFFF would wrap
// to byte 3 in 32 bits, where the block would fit into 1000 bytes; the message names the full sum,
// 4294967299. Unless a case sets it, dataSize keeps the fill 0x33333333, so the expected messages
// also show that the block is checked before dataSize.
void registration(JavaArray& a, uint32_t offset) {
    a.setCommand(kCmdRegisterEvents);
    a.setU32(commandBuffer::kAenRegistration, offset);
}
// Needs at least one byte for the marker. The count is two bytes wide and is written only if both
// lie inside the array, so the one-byte case holds the marker alone.
void snapshot(JavaArray& a) {
    a[0] = snapshotRequest::kMarker;
    if (a.span().size() > snapshotRequest::kTargetCount + 1) {
        storeU16(a.data() + snapshotRequest::kTargetCount, 1);
    }
}

// The text names the result code even for arrays too short to hold a result word, where the
// message is the only sign of the refusal.
std::string tooShort(unsigned length) {
    return formatText(
        "processNativeCommand: refused a command array of %u bytes, shorter than the 44-byte "
        "header; result 0xE0510002\n",
        length);
}

// Most cases sit one byte below a limit whose accepted side is tested above, such as 363 against
// 364 or 819 against 820; others use lengths near four gigabytes, where a 32-bit sum would wrap.
// The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherRefusal,
    ::testing::Values(
        Refusal{"Empty", 0, ordinary, false, 0, tooShort(0)},
        Refusal{"ThreeBytes", 3, ordinary, false, 0, tooShort(3)},
        Refusal{"ShorterThanTheHeader", 43, ordinary, true, kResultCommandTooShort, tooShort(43)},
        Refusal{"ShorterThanItsDataSize", 60, ordinaryDataSize17, true, kResultCommandTooShort,
                "processNativeCommand: refused a command array of 60 bytes, shorter than 44 bytes "
                "plus its dataSize 17; result 0xE0510002\n"},
        Refusal{"DataSizeNearFourGigabytes", 60, ordinaryDataSizeMax, true, kResultCommandTooShort,
                "processNativeCommand: refused a command array of 60 bytes, shorter than 44 bytes "
                "plus its dataSize 4294967295; result 0xE0510002\n"},
        Refusal{"HostInformationShorterThan364", 363, hostInfo363, true, kResultHostInfoTooShort,
                "processNativeCommand: refused a host-information array of 363 bytes, shorter "
                "than the 364 bytes its answer needs; result 0xE0510005\n"},
        Refusal{"DirectCommandWithoutItsWholeFrame", 75, direct, true, kResultDirectCommandTooShort,
                "processNativeCommand: refused a direct command array of 75 bytes, shorter than "
                "the 76 bytes of its packet and frame; result 0xE0510004\n"},
        Refusal{"DirectCommandShorterThanItsXferLength", 80, [](JavaArray& a) { directXfer(a, 5); },
                true, kResultDirectCommandTooShort,
                "processNativeCommand: refused a direct command array of 80 bytes, shorter than "
                "76 bytes plus its xferLength 5; result 0xE0510004\n"},
        Refusal{"DirectCommandXferLengthNearFourGigabytes", 80,
                [](JavaArray& a) { directXfer(a, 0xFFFFFFFF); }, true, kResultDirectCommandTooShort,
                "processNativeCommand: refused a direct command array of 80 bytes, shorter than "
                "76 bytes plus its xferLength 4294967295; result 0xE0510004\n"},
        Refusal{"EventBlockPastTheEnd", 819, [](JavaArray& a) { registration(a, 40); }, true,
                kResultAenBlockOutside,
                "processNativeCommand: refused an event registration whose 776-byte block at "
                "array byte 44 does not lie inside the 819-byte array; result 0xE0510003\n"},
        // The block lies inside, but the packet still describes dataSize bytes at pData.
        Refusal{"EventRegistrationShorterThanItsDataSize", 820,
                [](JavaArray& a) {
                    // The block ends at 820 and fits, but 44 + 777 is 821, so the later dataSize
                    // check refuses the command.
                    registration(a, 40);
                    a.setU32(commandBuffer::kDataSize, 777);
                },
                true, kResultCommandTooShort,
                "processNativeCommand: refused a command array of 820 bytes, shorter than 44 "
                "bytes plus its dataSize 777; result 0xE0510002\n"},
        Refusal{"EventBlockOffsetNearFourGigabytes", 1000,
                [](JavaArray& a) { registration(a, 0xFFFFFFFF); }, true, kResultAenBlockOutside,
                "processNativeCommand: refused an event registration whose 776-byte block at "
                "array byte 4294967299 does not lie inside the 1000-byte array; result "
                "0xE0510003\n"},
        Refusal{"SnapshotRequestShorterThan71", 70, snapshot, false, 0,
                std::string(kSnapshotLine) +
                    "processNativeCommand: refused a snapshot request of 70 bytes, shorter than "
                    "its 71 bytes; the array is left unchanged\n"},
        Refusal{"SnapshotMarkerAlone", 1, snapshot, false, 0,
                std::string(kSnapshotLine) +
                    "processNativeCommand: refused a snapshot request of 1 bytes, shorter than "
                    "its 71 bytes; the array is left unchanged\n"}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quarndex
