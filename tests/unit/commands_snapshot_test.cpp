/*
 * Drives ProcessSnapshotRequest with a scripted storage library and a fake platform, and checks
 * its printed text, the order of its calls and the bytes it sends. For a drive taken from the
 * target list the request asks for the sequence number and then the controller time. After the
 * last drive it flushes the fixed drives and sends one creation command with an entry per drive.
 * The tests cover that path, the failures that end it early or let it go on, the limits of the
 * count, and a missing library binding. Library and platform calls appear in one timeline, which
 * is how the flush is shown to come before the creation.
 */
#include "commands/snapshot.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "binding/binding.h"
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

// Text and calls of one flush pass over the single fixed drive C: that SetUp installs; the two
// must change together with it.
constexpr const char* kFlushOutput = "\nFlushing IOs on fixed drives\nflushing \\\\.\\C:\n";
const std::vector<std::string> kFlushCalls = {
    "GetLogicalDriveStringsA 4096", "GetDriveTypeA C:\\",
    "CreateFileA \\\\.\\C:", "FlushFileBuffers \\\\.\\C:", "CloseHandle \\\\.\\C:"};
// A prefix: the tests append the target id in decimal.
const std::string kLdInfo = "ProcessLibCommand 3/0 target ";
const std::string kCtrlTime = "ProcessLibCommand 6/3 opcode 0x01080101";
const std::string kCreate = "ProcessLibCommand 6/3 opcode 0x030F0300";

// A controller as the stand-in library plays it: drives with sequence numbers, a clock and a
// scripted creation answer. Unknown targets answer 12.
struct Controller {
    struct Drive {
        int32_t result = 0;
        uint16_t sequenceNumber = 0;
    };
    std::map<uint8_t, Drive> drives;
    int32_t timeResult = 0;
    // Bytes 4, 5 and 6 end up in the snapshot name in this order, so the default gives "30:15:9".
    std::vector<uint8_t> timeAnswer = {0, 0, 0, 0, 30, 15, 9, 0};
    int32_t createResult = 0;

    // Tells the commands apart by command id first and by opcode second. The creation answer
    // carries a result but no data, and an opcode not listed here gets a default answer.
    RecordingLibrary::Answer answer(const Call& call) const {
        RecordingLibrary::Answer a;
        if (call.id() == kCmdLdInfo) {
            auto it = drives.find(call.packet[packet::kTargetId]);
            if (it == drives.end()) {
                a.result = kResultInvalidTarget;
                return a;
            }
            a.result = it->second.result;
            // The filler makes a sequence number read from a wrong offset stand out. It is written
            // for failing drives as well, so the caller has to go by the result and not by the
            // data.
            a.data.assign(kLdInfoDataSize, 0xEE);
            storeU16(a.data.data() + kLdInfoSequenceNumber, it->second.sequenceNumber);
        } else if (call.opcode() == kOpcodeCtrlTime) {
            a.result = timeResult;
            a.xferData = timeAnswer;
        } else if (call.opcode() == kOpcodeSnapshotCreate) {
            a.result = createResult;
        }
        return a;
    }
};

// Builds the whole packet from zero, so comparing it also proves that fields not named here stay
// zero.
std::array<uint8_t, packet::kSize> expectedPacket(CommandId id, uint32_t ctrlId, uint8_t targetId,
                                                  uint32_t dataSize, const Call& actual) {
    std::array<uint8_t, packet::kSize> p{};
    p[packet::kCmdType] = id.cmdType;
    p[packet::kCmd] = id.cmd;
    storeU32(p.data() + packet::kCtrlId, ctrlId);
    p[packet::kTargetId] = targetId;
    storeU32(p.data() + packet::kDataSize, dataSize);
    // The data pointer differs from run to run, so its four bytes are taken from the actual packet
    // and are in effect left out of the comparison.
    std::memcpy(p.data() + packet::kPData, actual.packet.data() + packet::kPData, 4);
    return p;
}

// Counterpart of expectedPacket for the frame a direct command carries. The tests expect flags 2
// for reading the time and 3 for the creation, whose mbox0 holds the number of entries.
std::vector<uint8_t> expectedFrame(uint32_t xferLength, uint32_t opcode, uint8_t flags,
                                   uint8_t mbox0, const Call& actual) {
    std::vector<uint8_t> f(dcmdFrame::kSize, 0);
    storeU32(f.data() + dcmdFrame::kXferLength, xferLength);
    storeU32(f.data() + dcmdFrame::kOpcode, opcode);
    f[dcmdFrame::kXferFlags] = flags;
    f[dcmdFrame::kMbox] = mbox0;
    // Copied from the actual frame for the same reason as the packet's data pointer.
    std::memcpy(f.data() + dcmdFrame::kPXferData, actual.data.data() + dcmdFrame::kPXferData, 4);
    return f;
}

// Reads up to the first NUL, so it relies on the name being terminated inside its entry.
std::string entryName(const std::vector<uint8_t>& entries, size_t i) {
    return reinterpret_cast<const char*>(entries.data() + i * snapshotEntry::kSize +
                                         snapshotEntry::kSnapshotName);
}

class SnapshotRequest : public ::testing::Test {
  protected:
    FakePlatform fake;
    ScopedPlatform scoped{fake};
    // Gets the fake's address so that both kinds of calls can be put in one timeline; the fake
    // must therefore be declared first.
    RecordingLibrary library{&fake};
    Controller controller;

    void SetUp() override {
        fake.drives = {{"C:\\", driveType::kFixed}};
        // Looks at the controller when a call arrives, so a test can change drives, results or the
        // time answer after SetUp or between two runs.
        library.script = [this](const Call& c) { return controller.answer(c); };
    }

    // The count is passed apart from the ids so that tests can hand over one that does not match
    // them, such as -1 or 65. The ids must fit the target list, because the copy has no bound of
    // its own; unused places stay zero.
    std::string run(const std::vector<uint8_t>& ids, int16_t count, uint32_t ctrlId = 0) {
        std::array<uint8_t, snapshotRequest::kTargetIdCount> list{};
        std::copy(ids.begin(), ids.end(), list.begin());
        CapturedStdout out;
        ProcessSnapshotRequest(list, count, ctrlId);
        return out.take();
    }

    // Takes the last recorded call, so it is meaningful only after a run that got as far as its
    // creation command.
    const Call& creation() const {
        EXPECT_FALSE(library.calls.empty());
        return library.calls.back();
    }
};

TEST_F(SnapshotRequest, TwoDrivesGiveFiveLibraryCallsWithTheFlushBeforeTheCreation) {
    controller.drives = {{5, {0, 258}}, {9, {0, 7}}};
    const std::string out = run({5, 9}, 2, 3);

    std::vector<std::string> expected = {kLdInfo + "5", kCtrlTime, kLdInfo + "9", kCtrlTime};
    expected.insert(expected.end(), kFlushCalls.begin(), kFlushCalls.end());
    expected.push_back(kCreate);
    EXPECT_EQ(library.timeline(), expected);
    EXPECT_EQ(
        out, std::string("After assigning the targetID is 5\nAfter assigning the targetID is 9\n") +
                 kFlushOutput + "SnapshotCreatePIT : ProcessLibCommandCall successful\n");

    // Each packet and frame starts all zero with only its own fields set.
    ASSERT_EQ(library.calls.size(), 5u);
    // Calls 0 and 2 are the drive queries and calls 1 and 3 the time queries, because the two
    // alternate per drive.
    for (size_t i : {0u, 2u}) {
        const Call& ld = library.calls[i];
        EXPECT_EQ(ld.packet, expectedPacket(kCmdLdInfo, 3, i == 0 ? 5 : 9, kLdInfoDataSize, ld));
        EXPECT_EQ(ld.data, std::vector<uint8_t>(kLdInfoDataSize, 0))
            << "buffer zero-filled before the call";
    }
    for (size_t i : {1u, 3u}) {
        const Call& time = library.calls[i];
        EXPECT_EQ(time.packet, expectedPacket(kCmdDirect, 3, 0, dcmdFrame::kSize, time));
        EXPECT_EQ(time.data, expectedFrame(kCtrlTimeDataSize, kOpcodeCtrlTime, 2, 0, time));
        EXPECT_EQ(time.xferData, std::vector<uint8_t>(kCtrlTimeDataSize, 0));
    }
    const Call& create = creation();
    EXPECT_EQ(create.packet, expectedPacket(kCmdDirect, 3, 0, dcmdFrame::kSize, create));
    // Two entries of 72 bytes make the transfer length 144, and mbox0 repeats the count of 2.
    EXPECT_EQ(create.data, expectedFrame(144, kOpcodeSnapshotCreate, 3, 2, create));
    EXPECT_EQ(entryName(create.xferData, 1), "VD_9_30:15:9");
}

// Sequence number 258 is 0x0102 and is stored low byte first as 02 01, behind the target id and a
// zero byte. The 0xAA bytes around the time must not show up anywhere. Comparing the whole vector
// also fixes the length at one entry and the remaining bytes at zero.
TEST_F(SnapshotRequest, EntryBytes) {
    controller.drives = {{5, {0, 258}}};
    controller.timeAnswer = {0xAA, 0xAA, 0xAA, 0xAA, 30, 15, 9, 0xAA};
    run({5}, 1);

    std::vector<uint8_t> entry(snapshotEntry::kSize, 0);
    const uint8_t head[] = {0x05, 0x00, 0x02, 0x01};
    std::memcpy(entry.data(), head, sizeof head);
    std::memcpy(entry.data() + snapshotEntry::kSnapshotName, "VD_5_30:15:9", 12);
    EXPECT_EQ(creation().xferData, entry);
}

// Read as a signed byte, 200 would turn into -56 in the printed line and in the name. The time
// bytes of 255 check the same for the clock.
TEST_F(SnapshotRequest, TargetIdAbove127IsUnsigned) {
    controller.drives = {{200, {0, 1}}};
    controller.timeAnswer = {0, 0, 0, 0, 255, 255, 255, 0};
    const std::string out = run({200}, 1);
    EXPECT_EQ(out.rfind("After assigning the targetID is 200\n", 0), 0u) << out;
    EXPECT_EQ(creation().xferData[0], 200);
    EXPECT_EQ(entryName(creation().xferData, 0), "VD_200_255:255:255");  // the longest name
}

// The second drive fails after the first has been queried in full. Both "After assigning" lines
// still appear ahead of the error, so the ids are listed before any query starts. Codes print as
// unsigned hex: 32778 is 0x800A and -1 is 0xFFFFFFFF.
TEST_F(SnapshotRequest, LogicalDriveFailureEndsTheRequestWithItsText) {
    struct Case {
        int32_t code;
        std::string text;
    } cases[] = {
        {12,
         "\nTarget ID/Logical Drive ID is invalid\nGetLDSequenceNumber failed or Invalid LD: rval "
         "= 0xC\n"},
        {32778, "\nInvalid controller\nGetLDSequenceNumber failed or Invalid LD: rval = 0x800A\n"},
        {5,
         "\nGetLDInfo : ProcessLibCommandCall failed ;  rval = 0x5\n"
         "GetLDSequenceNumber failed or Invalid LD: rval = 0x5\n"},
        {-1,
         "\nGetLDInfo : ProcessLibCommandCall failed ;  rval = 0xFFFFFFFF\n"
         "GetLDSequenceNumber failed or Invalid LD: rval = 0xFFFFFFFF\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Both records pile up within a test, so they are emptied before the next case compares
        // its timeline.
        library.calls.clear();
        fake.clearCalls();
        controller.drives = {{5, {0, 1}}, {9, {c.code, 0}}};
        const std::string out = run({5, 9}, 2);
        EXPECT_EQ(
            out, "After assigning the targetID is 5\nAfter assigning the targetID is 9\n" + c.text);
        // No flush and no creation command.
        EXPECT_EQ(library.timeline(),
                  (std::vector<std::string>{kLdInfo + "5", kCtrlTime, kLdInfo + "9"}));
    }
}

// The flush output stands before the text in each case, since the drives are flushed before the
// creation result is known. Codes without a text of their own fall back to the general failure
// line with the code in hex.
TEST_F(SnapshotRequest, CreationTextByCode) {
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "SnapshotCreatePIT : ProcessLibCommandCall successful\n"},
        {3, "snapshot is not enabled \n"},
        {4, "sequence number is out of sync\n"},
        {12, "targetId is invalid \n"},
        {91, "No space on the snapshot VD\n"},
        {32778, "Invalid controller\n"},
        {7, "SnapshotCreatePIT : ProcessLibCommandCall failed; rval = 0x7\n"},
        {-2, "SnapshotCreatePIT : ProcessLibCommandCall failed; rval = 0xFFFFFFFE\n"},
    };
    controller.drives = {{1, {0, 1}}};
    for (const Case& c : cases) {
        controller.createResult = c.code;
        EXPECT_EQ(run({1}, 1),
                  std::string("After assigning the targetID is 1\n") + kFlushOutput + c.text);
    }
}

// Unlike a failed drive query, a failed time query does not end the request. With nothing written,
// the zero-filled buffer gives "0:0:0"; with seven bytes written, bytes 4 to 6 are used despite
// the error code and give "1:2:3".
TEST_F(SnapshotRequest, ControllerTimeFailureGoesOnWithWhatTheAnswerHolds) {
    struct Case {
        int32_t code;
        std::vector<uint8_t> written;
        const char* name;
    } cases[] = {
        {5, {}, "VD_4_0:0:0"},
        {32778, {0, 0, 0, 0, 1, 2, 3}, "VD_4_1:2:3"},
    };
    controller.drives = {{4, {0, 9}}};
    for (const Case& c : cases) {
        controller.timeResult = c.code;
        controller.timeAnswer = c.written;
        const std::string out = run({4}, 1);
        EXPECT_EQ(out, "After assigning the targetID is 4\n" +
                           formatText("GetCtrlTime : ProcessLibCommandCall failed; rval = 0x%X\n",
                                      static_cast<unsigned>(c.code)) +
                           kFlushOutput + "SnapshotCreatePIT : ProcessLibCommandCall successful\n");
        EXPECT_EQ(entryName(creation().xferData, 0), c.name);
        // The time failure must not disturb the sequence number that was read before it.
        EXPECT_EQ(loadU16(creation().xferData.data() + snapshotEntry::kSequenceNumber), 9);
    }
}

TEST_F(SnapshotRequest, CountsWithNoDrives) {
    // A negative count is taken as 0: nothing queried, the drives flushed and a creation command
    // with no entries sent.
    struct Case {
        int16_t count;
        std::string note;
    } cases[] = {
        {0, ""},
        {-1,
         "ProcessSnapshotRequest: targetCount -1 is negative; no drive is queried and the creation "
         "command carries no entries\n"},
        {-32768,
         "ProcessSnapshotRequest: targetCount -32768 is negative; no drive is queried and the "
         "creation command carries no entries\n"},
    };
    for (const Case& c : cases) {
        library.calls.clear();
        fake.clearCalls();
        // Three ids are handed over so that a count wrongly taken as positive would show up as
        // drive queries.
        const std::string out = run({1, 2, 3}, c.count);
        EXPECT_EQ(out,
                  c.note + kFlushOutput + "SnapshotCreatePIT : ProcessLibCommandCall successful\n");
        std::vector<std::string> expected = kFlushCalls;
        expected.push_back(kCreate);
        EXPECT_EQ(library.timeline(), expected);
        EXPECT_EQ(creation().data, expectedFrame(0, kOpcodeSnapshotCreate, 3, 0, creation()));
        EXPECT_TRUE(creation().xferData.empty());
    }
}

// Targets 100 to 163 fill the list. Both counts above 64 must give the same calls: reading further
// would run past the end of the list.
TEST_F(SnapshotRequest, CountAbove64IsCutTo64) {
    std::vector<uint8_t> ids;
    for (uint8_t i = 0; i < 64; ++i) {
        ids.push_back(static_cast<uint8_t>(100 + i));
        controller.drives[static_cast<uint8_t>(100 + i)] = {0, i};
    }
    for (int16_t count : {int16_t{65}, int16_t{32767}}) {
        library.calls.clear();
        const std::string out = run(ids, count);
        EXPECT_EQ(
            out.rfind(
                formatText("ProcessSnapshotRequest: targetCount %d is more than the 64 ids of the "
                           "target list; only the first 64 drives are taken\n"
                           "After assigning the targetID is 100\n",
                           count),
                0),
            0u)
            << out;
        // Two queries for each of 64 drives plus the creation make 129; platform calls are not
        // counted here.
        ASSERT_EQ(library.calls.size(), 129u);
        for (size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(library.calls[2 * i].describe(), kLdInfo + std::to_string(100 + i));
        }
        // The transfer length is 64 times 72, or 4608 bytes, and mbox0 holds the reduced count
        // rather than the one passed in.
        EXPECT_EQ(creation().data,
                  expectedFrame(64 * 72, kOpcodeSnapshotCreate, 3, 64, creation()));
        EXPECT_EQ(entryName(creation().xferData, 63), "VD_163_30:15:9");
    }
}

// The binding is checked before anything else: not even an "After assigning" line is printed, and
// neither the platform nor the library is called.
TEST_F(SnapshotRequest, NoLibraryBoundCallsNothingAndFlushesNothing) {
    libraryBinding().pfnProcessLibCommand = nullptr;
    const std::string out = run({5}, 1);
    EXPECT_EQ(out,
              "ProcessSnapshotRequest: no storage library is bound; no drive queried, nothing "
              "flushed, no "
              "snapshot created; result 0xE0510001\n");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(library.calls.empty());
}

// The binding is removed while the first time query is still being answered. That call completes,
// and the query for drive 9 then finds no library and returns 0xE0510001. It ends the request like
// any other drive failure, so two library calls are recorded and nothing is flushed.
TEST_F(SnapshotRequest, LibraryUnboundWhileRunningEndsAtTheNextQuery) {
    controller.drives = {{5, {0, 1}}, {9, {0, 1}}};
    library.script = [this](const Call& c) {
        if (c.opcode() == kOpcodeCtrlTime) {
            libraryBinding().pfnProcessLibCommand = nullptr;
        }
        return controller.answer(c);
    };
    const std::string out = run({5, 9}, 2);
    EXPECT_EQ(out,
              "After assigning the targetID is 5\nAfter assigning the targetID is 9\n"
              "\nGetLDInfo : ProcessLibCommandCall failed ;  rval = 0xE0510001\n"
              "GetLDSequenceNumber failed or Invalid LD: rval = 0xE0510001\n");
    EXPECT_EQ(library.calls.size(), 2u);
    EXPECT_TRUE(fake.calls().empty());
}

// Target 9 is unknown and fails with 12, so the value 0xBEEF set beforehand must survive. The
// known target 5 then replaces it with 0x1234.
TEST_F(SnapshotRequest, SequenceNumberIsStoredOnlyOnSuccess) {
    controller.drives = {{5, {0, 0x1234}}};
    uint16_t sequenceNumber = 0xBEEF;
    CapturedStdout out;
    EXPECT_EQ(GetLDSequenceNumber(9, sequenceNumber, 0), kResultInvalidTarget);
    EXPECT_EQ(sequenceNumber, 0xBEEF);
    EXPECT_EQ(GetLDSequenceNumber(5, sequenceNumber, 0), kResultSuccess);
    EXPECT_EQ(sequenceNumber, 0x1234);
    out.take();
}

}  // namespace
}  // namespace quarndex
