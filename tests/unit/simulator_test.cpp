// The storage-library simulator, driven through the entry point of the built quarndex.dll.
#include "simulator/simulator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/unit/test_support.h"

namespace quarndex::simulator {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The library as the plug-in sees it: loaded from its file, its one export resolved.
PfnProcessLibCommand entryPoint() {
    // A function-local static is initialised once even when several threads call at the same time,
    // which the concurrent test relies on. A failed load or lookup is cached as null and not tried
    // again; the fixture's SetUp turns that into a test failure. The handle is dropped without
    // dlclose, so the library stays mapped while threads it started may still run.
    static const PfnProcessLibCommand pfn = [] {
        void* module = dlopen(QX_SIMULATOR_PATH, RTLD_NOW | RTLD_LOCAL);
        return module == nullptr
                   ? nullptr
                   : reinterpret_cast<PfnProcessLibCommand>(dlsym(module, kEntryPointName));
    }();
    return pfn;
}

// A packet over a data buffer; dataSize is the buffer's size unless set otherwise.
class Packet {
  public:
    // Only the address of the buffer goes into the packet, so data must outlive the send and must
    // not be resized in between. An empty buffer is passed as a null pointer with size 0.
    Packet(CommandId id, Bytes& data) {
        bytes[packet::kCmdType] = id.cmdType;
        bytes[packet::kCmd] = id.cmd;
        storeU32(bytes + packet::kDataSize, static_cast<uint32_t>(data.size()));
        storeAddress(bytes + packet::kPData, data.empty() ? nullptr : data.data());
    }
    // The setters return the packet itself, so a temporary can be built, adjusted and sent in one
    // expression.
    Packet& ctrl(uint32_t ctrlId) {
        storeU32(bytes + packet::kCtrlId, ctrlId);
        return *this;
    }
    Packet& target(uint8_t targetId) {
        bytes[packet::kTargetId] = targetId;
        return *this;
    }
    // Overrides the size taken from the buffer. Tests declare less than they allocate, so that the
    // bytes behind the declared end show whether the library wrote too far.
    Packet& size(uint32_t dataSize) {
        storeU32(bytes + packet::kDataSize, dataSize);
        return *this;
    }
    Packet& aenBlock(const void* block) {
        storeAddress(bytes + packet::kAenRegistration, block);
        return *this;
    }
    int32_t send() { return entryPoint()(bytes); }

    // Zeroed, so controller 0 and target 0 are addressed unless set otherwise. The bytes are
    // public because the record test compares them with what the library kept.
    uint8_t bytes[packet::kSize] = {};
};

int32_t send(CommandId id, Bytes& data) {
    return Packet(id, data).send();
}
int32_t send(CommandId id) {
    Bytes none;
    return send(id, none);
}
int32_t control(uint8_t cmd, Bytes& data) {
    return send({kControlCmdType, cmd}, data);
}
int32_t control(uint8_t cmd) {
    Bytes none;
    return control(cmd, none);
}

// The terminating NUL is counted in dataSize, so even an empty text is sent as one byte. The
// result is the library's code: 0 when the scenario was taken, kResultBadArgument when it was
// refused.
int32_t configure(const std::string& text) {
    Bytes data(text.begin(), text.end());
    data.push_back(0);
    return control(control::kConfigure, data);
}

// Grows the buffer by four bytes per value and stores into the last four, so the second of two
// values lands at byte offset 4.
Bytes words(std::initializer_list<uint32_t> values) {
    Bytes data;
    for (uint32_t v : values) {
        data.resize(data.size() + 4);
        storeU32(data.data() + data.size() - 4, v);
    }
    return data;
}

// The position is a byte offset, not a word index, and four bytes must exist from there on.
uint32_t word(const Bytes& data, size_t at) {
    return loadU32(data.data() + at);
}

// Sends a real initialise, so it also reloads the scenario file if the environment names one, and
// it is recorded unless record=0 applies. The 0xEE fill makes an answer that was not written read
// as 0xEEEE instead of a plausible count.
uint16_t initialisedControllers() {
    Bytes data(kInitialiseDataSize, 0xEE);
    EXPECT_EQ(send(kCmdInitialise, data), 0);
    return loadU16(data.data());
}

// A direct command: the frame, and the transfer buffer behind pXferData.
int32_t direct(uint32_t ctrlId, uint32_t opcode, Bytes& xfer, uint8_t mbox0 = 0,
               uint32_t xferLength = UINT32_MAX) {
    Bytes frame(dcmdFrame::kSize);
    // UINT32_MAX stands for "the size of xfer", so that one length cannot be requested. Any other
    // value goes out as given and may differ from the real buffer, as when 300 bytes are declared
    // for a buffer of 310.
    storeU32(frame.data() + dcmdFrame::kXferLength,
             xferLength == UINT32_MAX ? static_cast<uint32_t>(xfer.size()) : xferLength);
    storeU32(frame.data() + dcmdFrame::kOpcode, opcode);
    frame[dcmdFrame::kMbox] = mbox0;
    storeAddress(frame.data() + dcmdFrame::kPXferData, xfer.empty() ? nullptr : xfer.data());
    return Packet(kCmdDirect, frame).ctrl(ctrlId).send();
}

// One drive to snapshot. The sequence number is what the caller believes the drive has; the
// library compares it with the scenario's.
struct Entry {
    uint8_t targetId;
    uint16_t sequenceNumber;
    std::string name;
};

// Lays the entries out back to back and passes their number in the first mailbox byte, so at most
// 255 can be expressed. Names are copied without a length check and must fit their entry; the
// zeroed buffer supplies the bytes behind a shorter name. An empty list sends a null transfer
// buffer with count 0.
int32_t createSnapshots(uint32_t ctrlId, const std::vector<Entry>& entries) {
    Bytes xfer(entries.size() * snapshotEntry::kSize);
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = xfer.data() + i * snapshotEntry::kSize;
        e[snapshotEntry::kTargetId] = entries[i].targetId;
        storeU16(e + snapshotEntry::kSequenceNumber, entries[i].sequenceNumber);
        std::copy(entries[i].name.begin(), entries[i].name.end(), e + snapshotEntry::kSnapshotName);
    }
    return direct(ctrlId, kOpcodeSnapshotCreate, xfer, static_cast<uint8_t>(entries.size()));
}

// Allocates one byte more than it declares and checks that this byte keeps its 0xEE. The result is
// read up to the first NUL, so the library has to terminate the list within room: with room 10,
// nine characters come back.
std::string snapshotList(size_t room = 4096) {
    Bytes data(room + 1, 0xEE);
    EXPECT_EQ(Packet({kControlCmdType, control::kGetSnapshots}, data)
                  .size(static_cast<uint32_t>(room))
                  .send(),
              0);
    EXPECT_EQ(data[room], 0xEE);
    return reinterpret_cast<const char*>(data.data());
}

uint32_t recordCount() {
    Bytes data(4);
    EXPECT_EQ(control(control::kRecordCount, data), 0);
    return word(data, 0);
}

struct Record {
    Bytes packetBytes, data, xfer;
};

// The index goes in and the answer comes out through the same buffer, which is sized for the
// largest answer: the header plus two copies of kRecordCopyLimit bytes each. Behind the header
// come n bytes of packet data, directly followed by m bytes of transfer data.
Record recordAt(uint32_t index) {
    Bytes data = words({index});
    data.resize(getRecord::kData + 2 * kRecordCopyLimit);
    EXPECT_EQ(control(control::kGetRecord, data), 0);
    const uint32_t n = word(data, getRecord::kDataBytes);
    const uint32_t m = word(data, getRecord::kXferBytes);
    const auto at = data.begin() + getRecord::kData;
    return {Bytes(data.begin(), data.begin() + packet::kSize), Bytes(at, at + n),
            Bytes(at + n, at + n + m)};
}

// The library is loaded once per process, so its state carries over from test to test. Each test
// therefore starts by restoring the default scenario and emptying the record. The event counters
// are not reset here, which is why the event tests compare differences.
class Simulator : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come first, because configure calls through this pointer. A fatal failure in
        // SetUp keeps the test body from running.
        ASSERT_NE(entryPoint(), nullptr) << dlerror();
        ASSERT_EQ(configure(""), 0);
        ASSERT_EQ(control(control::kClearRecord), 0);
    }
};

// ---- scenario --------------------------------------------------------------------------------

TEST_F(Simulator, ScenarioLinesAreTakenOrRefusedWhole) {
    struct Case {
        const char* text;
        bool good;
        uint16_t controllers;  // reported afterwards; a refused text keeps the 3 set before
    };
    // Many cases sit on either side of a limit: 65535 controllers pass and 65536 fail, seven
    // characters fit version.first and eight do not, eight fit version.second and nine do not.
    // Results accept signed and unsigned 32-bit values, so -1 and 0xF0000001 pass while
    // -2147483649 and 0x100000000 fail. The text with controllers=2 before a bogus line shows that
    // good lines ahead of a bad one are not applied.
    const Case cases[] = {
        {"", true, 1},
        {"controllers=2", true, 2},
        {"  controllers = 0x2  # two\r\n", true, 2},
        {"# a comment\n\n \t \ncontrollers=4\n", true, 4},
        {"controllers=0", true, 0},
        {"controllers=65535", true, 65535},
        {"version.first=1234567", true, 1},
        {"version.second=12345678", true, 1},
        {"result.version=-1\nresult.7.9=0xF0000001\nresult.0x10.0x20=1", true, 1},
        {"result.snapshot=91\nresult.ctrltime=0x800A", true, 1},
        {"ld.0.255=65535\nld.4294967295.0=0", true, 1},
        {"clock=23:59:59\nctrltime.write=0\ndelay.3.0=0\nrecord=0", true, 1},
        {"controllers=65536", false, 3},
        {"controllers=-1", false, 3},
        {"controllers=", false, 3},
        {"controllers=2x", false, 3},
        {"controllers", false, 3},
        {"=2", false, 3},
        {"Controllers=2", false, 3},
        {"controllers=2\nbogus=1", false, 3},
        {"version.first=12345678", false, 3},
        {"version.second=123456789", false, 3},
        {"result.init=0x100000000", false, 3},
        {"result.init=-2147483649", false, 3},
        {"result.256.0=1", false, 3},
        {"result.7=1", false, 3},
        {"result.7.9.1=1", false, 3},
        {"result.240.1=1", false, 3},
        {"result.bogus=1", false, 3},
        {"ld.0.256=1", false, 3},
        {"ld.0.1=65536", false, 3},
        {"ld.x.1=1", false, 3},
        {"clock=1:2", false, 3},
        {"clock=1:2:256", false, 3},
        {"clock=1:2:3:4", false, 3},
        {"ctrltime.write=2", false, 3},
        {"delay.240.4=1", false, 3},
        {"delay.3.0=-1", false, 3},
        {"record=2", false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Three differs from the default of 1 and from the 2 in several refused texts, so neither
        // a reset to the default nor a half-applied text can pass for a kept scenario.
        ASSERT_EQ(configure("controllers=3"), 0);
        EXPECT_EQ(configure(c.text), c.good ? 0 : kResultBadArgument);
        EXPECT_EQ(initialisedControllers(), c.controllers);
    }
}

TEST_F(Simulator, ScenarioTextEndsAtItsNulOrAtDataSize) {
    std::string text = "controllers=2";
    Bytes unterminated(text.begin(), text.end());
    // The declared size is 13, the length of "controllers=2". Reading one byte further would give
    // 27 controllers.
    unterminated.push_back('7');  // beyond dataSize
    EXPECT_EQ(Packet({kControlCmdType, control::kConfigure}, unterminated)
                  .size(static_cast<uint32_t>(text.size()))
                  .send(),
              0);
    EXPECT_EQ(initialisedControllers(), 2);

    // The explicit length 19 is 13 characters, the NUL and the 5 of "bogus"; without it the string
    // would end at the NUL. A line without "=" is refused, so success shows that nothing behind
    // the NUL was parsed.
    text = std::string("controllers=5\0bogus", 19);
    Bytes stopped(text.begin(), text.end());
    EXPECT_EQ(control(control::kConfigure, stopped), 0);
    EXPECT_EQ(initialisedControllers(), 5);
}

// The library runs in this process and sees variables set with setenv. The variable must be
// removed after each test, or later initialises in the same process would try to load a file from
// a directory that is gone.
class ScenarioFile : public Simulator {
  protected:
    void TearDown() override { unsetenv(kScenarioVariable); }
    testing::TemporaryWorkingDirectory dir_;
};

TEST_F(ScenarioFile, IsLoadedAtEachInitialise) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the library reads it. The relative name relies on dir_ being the current directory.
    std::ofstream("scenario.txt") << "controllers=3\nrecord=0\n";
    setenv(kScenarioVariable, (dir_.path() / "scenario.txt").c_str(), 1);
    EXPECT_EQ(initialisedControllers(), 3);
    EXPECT_EQ(recordCount(), 0u);  // its record=0 already applies to the initialise itself

    // Replaces the content only and leaves the variable alone, so the new count can only come from
    // reading the file again.
    std::ofstream("scenario.txt") << "controllers=2\n";
    EXPECT_EQ(initialisedControllers(), 2);
}

TEST_F(ScenarioFile, BadOrMissingFileFailsInitialiseAndKeepsTheScenario) {
    ASSERT_EQ(configure("controllers=4"), 0);
    // The first line is valid on its own; if it were applied before the second failed, the final
    // count would be 2 instead of 4.
    std::ofstream("bad.txt") << "controllers=2\ncontrollers=x\n";
    for (const char* name : {"bad.txt", "missing.txt"}) {
        SCOPED_TRACE(name);
        setenv(kScenarioVariable, (dir_.path() / name).c_str(), 1);
        Bytes data(kInitialiseDataSize);
        EXPECT_EQ(send(kCmdInitialise, data), kResultBadArgument);
    }
    // With the variable still set, the next initialise would fail on the missing file again
    // instead of reporting the kept scenario.
    unsetenv(kScenarioVariable);
    EXPECT_EQ(initialisedControllers(), 4);
}

// ---- the library's own commands ----------------------------------------------------------------

TEST_F(Simulator, InitialiseReportsTheControllerCountAndItsCode) {
    // The count is written even when the scripted code is not 0. The last case scripts the same
    // command by its two numbers instead of by name.
    const std::tuple<const char*, uint16_t, int32_t> cases[] = {
        {"", 1, 0},
        {"controllers=0", 0, 0},
        {"controllers=2", 2, 0},
        {"controllers=0x1234\nresult.init=7", 0x1234, 7},
        {"result.0.0=-1", 1, -1},
    };
    for (const auto& [text, count, code] : cases) {
        SCOPED_TRACE(text);
        ASSERT_EQ(configure(text), 0);
        Bytes data(kInitialiseDataSize, 0xEE);
        EXPECT_EQ(Packet(kCmdInitialise, data).send(), code);
        EXPECT_EQ(loadU16(data.data()), count);
        // The count takes two bytes; the byte behind it must stay as it was.
        EXPECT_EQ(data[2], 0xEE);
    }
}

TEST_F(Simulator, VersionFillsBothFieldsWithinDataSize) {
    using namespace std::string_literals;
    // The answer is 15 bytes: seven for the first field and eight for the second, padded with
    // zeros and without a terminator when full. "5.0.112" fills the first, and "QXSIM-2" with one
    // NUL fills the second. The s suffix keeps the embedded NULs, which a plain literal would lose
    // on conversion to std::string.
    const std::tuple<const char*, std::string> cases[] = {
        {"", "5.0.112QXSIM-2\0"s},
        {"version.first=ABCDEFG\nversion.second=12345678", "ABCDEFG12345678"s},
        {"version.first=v1\nversion.second=", "v1\0\0\0\0\0\0\0\0\0\0\0\0\0"s},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        ASSERT_EQ(configure(text), 0);
        // Twenty bytes are allocated and 15 declared, so the last five must keep their 0xEE.
        Bytes data(20, 0xEE);
        EXPECT_EQ(Packet(kCmdVersion, data).size(kVersionDataSize).send(), 0);
        EXPECT_EQ(std::string(data.begin(), data.begin() + kVersionDataSize), expected);
        EXPECT_EQ(Bytes(data.begin() + kVersionDataSize, data.end()), Bytes(5, 0xEE));
    }
    ASSERT_EQ(configure("result.version=0x800A"), 0);
    EXPECT_EQ(send(kCmdVersion), kResultInvalidController);
}

TEST_F(Simulator, LogicalDriveInformation) {
    struct Case {
        const char* text;
        uint32_t ctrlId;
        uint8_t targetId;
        int32_t code;
        int sequenceNumber;  // -1: nothing written
    };
    const char* const twoControllers = "controllers=2\nld.1.9=258\nld.1.200=7";
    // The default scenario has one controller with targets 0 to 7 and sequence numbers 100 plus
    // the target, hence 107 for target 7. The value 258 is 0x0102, whose two bytes differ, so a
    // swapped or truncated store would show. In the last case a scripted code replaces the result
    // while the data is still written.
    const Case cases[] = {
        {"", 0, 0, 0, 100},
        {"", 0, 7, 0, 107},
        {"", 0, 8, kResultInvalidTarget, -1},
        {"", 1, 0, kResultInvalidController, -1},
        {twoControllers, 1, 9, 0, 258},
        {twoControllers, 1, 200, 0, 7},
        {twoControllers, 0, 0, kResultInvalidTarget, -1},  // the given table replaced the default
        {twoControllers, 2, 9, kResultInvalidController, -1},
        {"ld.0.3=65535\nresult.3.0=0x5B", 0, 3, 0x5B, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " / " << c.ctrlId << "." << int{c.targetId});
        ASSERT_EQ(configure(c.text), 0);
        Bytes data(kLdInfoDataSize, 0xEE);
        EXPECT_EQ(Packet(kCmdLdInfo, data).ctrl(c.ctrlId).target(c.targetId).send(), c.code);
        // A refusal must leave the whole buffer untouched. An answer must overwrite all of it,
        // with zeros everywhere except the target and the sequence number.
        Bytes expected(kLdInfoDataSize, 0xEE);
        if (c.sequenceNumber >= 0) {
            std::fill(expected.begin(), expected.end(), 0);
            expected[0] = c.targetId;
            storeU16(expected.data() + kLdInfoSequenceNumber,
                     static_cast<uint16_t>(c.sequenceNumber));
        }
        EXPECT_EQ(data, expected);
    }
}

TEST_F(Simulator, ControllerClock) {
    const Bytes untouched(kCtrlTimeDataSize, 0xEE);
    // Hour, minute and second are in bytes 4, 5 and 6. They are limited only to a byte, so 200
    // passes as an hour. A scripted code alone does not suppress the time; ctrltime.write=0 or a
    // missing controller does.
    const std::tuple<const char*, uint32_t, int32_t, Bytes> cases[] = {
        {"", 0, 0, {0, 0, 0, 0, 12, 34, 56, 0}},
        {"clock=200:0:9", 0, 0, {0, 0, 0, 0, 200, 0, 9, 0}},
        {"result.ctrltime=7", 0, 7, {0, 0, 0, 0, 12, 34, 56, 0}},
        {"result.ctrltime=7\nctrltime.write=0", 0, 7, untouched},
        {"", 1, kResultInvalidController, untouched},
        // Not among the commands answered at once when the scenario scripts nothing.
        {"record=0\nresult.ctrltime=7", 0, 7, {0, 0, 0, 0, 12, 34, 56, 0}},
    };
    for (const auto& [text, ctrlId, code, answer] : cases) {
        SCOPED_TRACE(text);
        ASSERT_EQ(configure(text), 0);
        Bytes xfer(kCtrlTimeDataSize, 0xEE);
        EXPECT_EQ(direct(ctrlId, kOpcodeCtrlTime, xfer), code);
        EXPECT_EQ(xfer, answer);
    }
}

TEST_F(Simulator, SnapshotCreationKeepsCheckedEntries) {
    ASSERT_EQ(configure("controllers=2\nld.1.1=101\nld.1.200=65535"), 0);
    EXPECT_EQ(createSnapshots(1, {{1, 101, "VD_1_12:34:56"}, {200, 65535, "VD_200_0:0:0"}}), 0);
    // Creating nothing succeeds and leaves the two snapshots kept before in place.
    EXPECT_EQ(createSnapshots(1, {}), 0);
    // Each line holds controller, target, sequence number and name, in the order of creation.
    EXPECT_EQ(snapshotList(), "1 1 101 VD_1_12:34:56\n1 200 65535 VD_200_0:0:0\n");
    EXPECT_EQ(snapshotList(10), "1 1 101 V");  // cut, and still NUL-terminated

    ASSERT_EQ(configure(""), 0);
    EXPECT_EQ(snapshotList(), "");  // a new scenario starts with none
}

TEST_F(Simulator, SnapshotCreationFailuresKeepNothing) {
    const std::vector<Entry> good = {{1, 101, "a"}, {2, 102, "b"}};
    // Entries are checked in order and the first bad one decides the code: with 555 ahead of
    // target 9 it is the sequence error, and with the two swapped it is the target error. A
    // missing controller takes precedence over a scripted result. A valid first entry is not kept
    // when a later one fails, and a scripted result keeps nothing even when it is 0.
    const std::tuple<const char*, uint32_t, std::vector<Entry>, int32_t> cases[] = {
        {"", 0, {{1, 999, "a"}}, kResultSequenceOutOfSync},
        {"", 0, {{9, 109, "a"}}, kResultInvalidTarget},
        {"", 0, {{1, 101, "a"}, {2, 555, "b"}, {9, 0, "c"}}, kResultSequenceOutOfSync},
        {"", 0, {{1, 101, "a"}, {9, 0, "c"}, {2, 555, "b"}}, kResultInvalidTarget},
        {"", 1, good, kResultInvalidController},
        {"result.snapshot=1", 1, good, kResultInvalidController},
        {"result.snapshot=3", 0, good, kResultSnapshotNotEnabled},
        {"result.snapshot=12", 0, good, kResultInvalidTarget},
        {"result.snapshot=91", 0, good, kResultNoSnapshotSpace},
        {"result.snapshot=0x800A", 0, good, kResultInvalidController},
        {"result.snapshot=-5", 0, good, -5},
        {"result.snapshot=0", 0, good, 0},
    };
    for (const auto& [text, ctrlId, entries, code] : cases) {
        SCOPED_TRACE(text);
        ASSERT_EQ(configure(text), 0);
        EXPECT_EQ(createSnapshots(ctrlId, entries), code);
        EXPECT_EQ(snapshotList(), "");
    }
}

TEST_F(Simulator, SnapshotEntriesBeyondTheTransferBufferAreRefused) {
    // The entry itself matches the default scenario (target 1, sequence 101), so only the count of
    // 2 against room for one can cause the refusal.
    Bytes oneEntry(snapshotEntry::kSize);
    oneEntry[snapshotEntry::kTargetId] = 1;
    storeU16(oneEntry.data() + snapshotEntry::kSequenceNumber, 101);
    EXPECT_EQ(direct(0, kOpcodeSnapshotCreate, oneEntry, 2), kResultBadArgument);
    Bytes none;
    EXPECT_EQ(direct(0, kOpcodeSnapshotCreate, none, 1), kResultBadArgument);
    EXPECT_EQ(snapshotList(), "");
}

TEST_F(Simulator, OtherDirectOpcodesFillTheTransferBufferWithTheirPattern) {
    // record=0 alone scripts nothing: the answer comes without the scenario's lock.
    const std::pair<const char*, int32_t> cases[] = {
        {"", 0}, {"result.6.3=9", 9}, {"record=0", 0}, {"record=0\nresult.6.3=9", 9}};
    for (const auto& [text, code] : cases) {
        SCOPED_TRACE(text);
        ASSERT_EQ(configure(text), 0);
        // Declares 300 of 310 bytes, leaving ten to catch a write past the end. Controller 5 does
        // not exist in these scenarios, yet the command is answered: these opcodes do not check
        // the controller.
        Bytes xfer(310, 0xEE);
        EXPECT_EQ(direct(5, 0x12345678, xfer, 0, 300), code);
        for (size_t i = 0; i < 300; ++i) {
            // The pattern starts with the opcode's low byte and counts up modulo 256: 0x78 is 120,
            // so byte 136 is 0 again.
            ASSERT_EQ(xfer[i], static_cast<uint8_t>(0x78 + i)) << i;
        }
        EXPECT_EQ(Bytes(xfer.begin() + 300, xfer.end()), Bytes(10, 0xEE));
    }
    for (const char* text : {"", "record=0"}) {
        ASSERT_EQ(configure(text), 0);
        // One byte short of a full frame must be refused with and without recording.
        Bytes shortFrame(dcmdFrame::kSize - 1);
        EXPECT_EQ(send(kCmdDirect, shortFrame), kResultBadArgument) << text;
    }
}

TEST_F(Simulator, AnyOtherCommandAnswersItsCodeAndWritesNothing) {
    // A scripted result applies to the exact pair of numbers, so 7.9 leaves 7.8 at 0. Shutdown can
    // be scripted by name or as 0.9.
    const std::tuple<const char*, CommandId, int32_t> cases[] = {
        {"", {7, 9}, 0},
        {"result.7.9=0x800A", {7, 9}, kResultInvalidController},
        {"result.7.9=0x800A", {7, 8}, 0},
        {"result.shutdown=5", kCmdShutdown, 5},
        {"result.0.9=-3", kCmdShutdown, -3},
        {"record=0", {7, 9}, 0},
        {"record=0\nresult.7.9=0x800A", {7, 9}, kResultInvalidController},
        {"record=0\nresult.shutdown=5", kCmdShutdown, 5},
    };
    for (const auto& [text, id, code] : cases) {
        SCOPED_TRACE(text);
        ASSERT_EQ(configure(text), 0);
        Bytes data(64, 0xEE);
        EXPECT_EQ(send(id, data), code);
        EXPECT_EQ(data, Bytes(64, 0xEE));
    }
}

TEST_F(Simulator, UnknownControlCommandIsRefused) {
    EXPECT_EQ(control(0), kResultBadArgument);
    EXPECT_EQ(control(9), kResultBadArgument);
}

// ---- the record ------------------------------------------------------------------------------

TEST_F(Simulator, RecordKeepsPacketDataAndTransferBytesAsTheyArrived) {
    Bytes ldData(kLdInfoDataSize, 0xA5);
    // Kept as a named object so that its bytes can be compared with the record after sending. Each
    // buffer in this test has its own fill value, so mixed-up copies would show.
    Packet ld(kCmdLdInfo, ldData);
    ASSERT_EQ(ld.ctrl(0).target(3).send(), 0);

    Bytes xfer(16, 0x5A);
    Bytes frame(dcmdFrame::kSize);
    storeU32(frame.data() + dcmdFrame::kXferLength, 16);
    storeU32(frame.data() + dcmdFrame::kOpcode, 0x01020304);
    storeAddress(frame.data() + dcmdFrame::kPXferData, xfer.data());
    Packet dcmd(kCmdDirect, frame);
    ASSERT_EQ(dcmd.ctrl(2).send(), 0);

    // Exceeds the copy limit by 904 bytes; the record must hold only the first kRecordCopyLimit.
    Bytes big(kRecordCopyLimit + 904, 0x33);
    ASSERT_EQ(send({9, 9}, big), 0);
    ASSERT_EQ(send(kCmdShutdown), 0);

    Bytes status(eventStatus::kSize);
    ASSERT_EQ(control(control::kEventStatus, status), 0);  // control commands are not recorded
    ASSERT_EQ(recordCount(), 4u);

    const Record r0 = recordAt(0);
    EXPECT_EQ(r0.packetBytes, Bytes(ld.bytes, ld.bytes + packet::kSize));
    EXPECT_EQ(r0.data, Bytes(kLdInfoDataSize, 0xA5));  // the buffer before the answer was written
    EXPECT_TRUE(r0.xfer.empty());

    const Record r1 = recordAt(1);
    EXPECT_EQ(r1.packetBytes, Bytes(dcmd.bytes, dcmd.bytes + packet::kSize));
    EXPECT_EQ(r1.data, frame);
    EXPECT_EQ(r1.xfer, Bytes(16, 0x5A));

    EXPECT_EQ(recordAt(2).data, Bytes(kRecordCopyLimit, 0x33));
    EXPECT_TRUE(recordAt(3).data.empty());

    // Four commands were recorded as 0 to 3, so 4 is the first index out of range.
    Bytes index = words({4});
    EXPECT_EQ(control(control::kGetRecord, index), kResultBadArgument);
    Bytes tooShort(3);
    EXPECT_EQ(control(control::kGetRecord, tooShort), kResultBadArgument);

    // Declares 50 of 60 bytes. The packet and the two counts still fit, then the first 6 data
    // bytes; the count goes on reporting the full data size although the copy is cut. The last ten
    // bytes must stay 0xEE.
    Bytes cut = words({0});
    cut.resize(60, 0xEE);
    ASSERT_EQ(Packet({kControlCmdType, control::kGetRecord}, cut).size(50).send(), 0);
    EXPECT_EQ(Bytes(cut.begin(), cut.begin() + packet::kSize), r0.packetBytes);
    EXPECT_EQ(word(cut, getRecord::kDataBytes), kLdInfoDataSize);
    EXPECT_EQ(Bytes(cut.begin() + getRecord::kData, cut.begin() + 50), Bytes(6, 0xA5));
    EXPECT_EQ(Bytes(cut.begin() + 50, cut.end()), Bytes(10, 0xEE));

    ASSERT_EQ(control(control::kClearRecord), 0);
    EXPECT_EQ(recordCount(), 0u);
    ASSERT_EQ(configure("record=0"), 0);
    ASSERT_EQ(send(kCmdShutdown), 0);
    EXPECT_EQ(recordCount(), 0u);
}

// Commands that only read the scenario run at once, next to one that keeps snapshots (which
// changes the state) and reads of the record: each is answered right and recorded once.
TEST_F(Simulator, ConcurrentCommandsAreEachAnsweredAndRecorded) {
    constexpr int kReaders = 8;
    constexpr int kCommands = 200;
    std::vector<std::thread> threads;
    // Each thread counts its failures in its own element, and the vector is not resized while they
    // run, so no lock is needed. It is read only after every thread is joined.
    std::vector<int> wrong(kReaders + 1, 0);
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kCommands; ++i) {
                // The offset by t spreads the threads over the eight default drives. Thread 3 in
                // round 6 asks for target 9 % 8 = 1 and expects sequence 101.
                const uint8_t target = static_cast<uint8_t>((t + i) % 8);
                Bytes data(kLdInfoDataSize);
                if (Packet(kCmdLdInfo, data).target(target).send() != 0 ||
                    loadU16(data.data() + kLdInfoSequenceNumber) != 100 + target) {
                    ++wrong[t];
                }
            }
        });
    }
    threads.emplace_back([&wrong] {
        for (int i = 0; i < kCommands; ++i) {
            // Reading the count right after a creation must give at least 1, because that creation
            // is already recorded. The read itself is a control command and adds no record.
            if (createSnapshots(0, {{1, 101, "s"}}) != 0 || recordCount() == 0) {
                ++wrong[kReaders];
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(kReaders + 1, 0));
    // Eight readers and one creator send 200 commands each, 1800 in all.
    EXPECT_EQ(recordCount(), uint32_t{(kReaders + 1) * kCommands});
    std::string expected;
    for (int i = 0; i < kCommands; ++i) {
        // All 200 lines are alike, so their order does not matter. At 10 characters each they take
        // 2000 bytes, within snapshotList's default room of 4096.
        expected += "0 1 101 s\n";
    }
    EXPECT_EQ(snapshotList(), expected);
}

// ---- events ----------------------------------------------------------------------------------

// What the test callback saw. Never destroyed: a raising thread may still be in the callback when
// the process exits.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> events;
    // The callback is not told how long an event is, so a test must set this to the length it
    // requests before raising; a larger value would read past the event.
    size_t eventLength = 0;
    int32_t answer = 1;
    bool hold = false;  // callbacks wait while set
    int inside = 0;
};
Seen& seen() {
    static Seen* const instance = new Seen;
    return *instance;
}

int32_t QX_CDECL seeingCallback(uint8_t* eventData) {
    Seen& s = seen();
    std::unique_lock lock(s.mutex);
    if (eventData != nullptr) {
        s.events.emplace_back(eventData, eventData + s.eventLength);
    } else {
        s.events.emplace_back();  // raised with no data
    }
    ++s.inside;
    // The test thread and the held callbacks wait on the same condition variable, so notify_one
    // could wake the wrong one.
    s.changed.notify_all();
    // Waiting releases the mutex, which is what lets several callbacks be inside at once. With
    // hold unset the predicate is true and the callback goes straight on.
    s.changed.wait(lock, [&] { return !s.hold; });
    --s.inside;
    return s.answer;
}

// Waits in the callback for good: the thread of a library whose events nobody delivers.
int32_t QX_CDECL stuckCallback(uint8_t*) {
    Seen& s = seen();
    std::unique_lock lock(s.mutex);
    ++s.inside;
    s.changed.notify_all();
    // The constant predicate sends the thread back to sleep after each notification. The mutex is
    // free meanwhile, so others can go on using the shared state, but inside stays raised by one
    // for each stuck thread.
    s.changed.wait(lock, [] { return false; });
    return 1;
}

int32_t registerCallback(PfnLibraryEventCallback callback) {
    // The block ends with this function, so the library has to read the callback from it during
    // the command. The field holds 32 bits, so the callback's address must fit in them. A null
    // callback is accepted and leaves none registered.
    Bytes block(aenBlock::kSize);
    storeU32(block.data() + aenBlock::kAenCallback,
             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(callback)));
    return Packet(kCmdRegisterEvents, block).aenBlock(block.data()).send();
}

Bytes raiseRequest(uint32_t threads, uint32_t events, uint32_t length, uint32_t eventId = 0,
                   uint16_t categoryBits = 0, uint16_t flags = 0) {
    // The events count is per thread. The fifth word only makes room for the two 16-bit values
    // stored next.
    Bytes data = words({threads, events, length, eventId, 0});
    storeU16(data.data() + raiseEvents::kCategoryBits, categoryBits);
    storeU16(data.data() + raiseEvents::kFlags, flags);
    return data;
}

// The first three are running totals, compared before and after a test; activeThreads is the
// number at the moment of asking.
struct Counts {
    uint32_t raised, returned, returnedOne, activeThreads;
};

Counts status() {
    Bytes data(eventStatus::kSize);
    EXPECT_EQ(control(control::kEventStatus, data), 0);
    return {word(data, eventStatus::kRaised), word(data, eventStatus::kReturned),
            word(data, eventStatus::kReturnedOne), word(data, eventStatus::kActiveThreads)};
}

// Returns 0 once no raising thread is active, or kResultTimeout when the time runs out first; a
// timeout of 0 just asks.
int32_t waitEvents(uint32_t timeoutMs) {
    Bytes data = words({timeoutMs});
    return control(control::kWaitEvents, data);
}

class Events : public Simulator {
  protected:
    void SetUp() override {
        Simulator::SetUp();
        // Threads left over from another test may still touch this state, hence the lock. The
        // inside count is not reset, because stuck threads are still counted in it, and
        // eventLength is left to each test that uses it.
        std::lock_guard lock(seen().mutex);
        seen().events.clear();
        seen().answer = 1;
        seen().hold = false;
    }
    // Waits (with a generous bound, so that a fault fails instead of hanging) until n callbacks
    // are inside at once.
    bool untilInside(int n) {
        std::unique_lock lock(seen().mutex);
        // Tests for exactly n, so callbacks stuck from earlier would throw the count off unless
        // the caller allows for them.
        return seen().changed.wait_for(lock, 60s, [&] { return seen().inside == n; });
    }
    void release() {
        // Changing hold under the mutex keeps a callback from missing the notification between
        // testing its predicate and going to sleep.
        std::lock_guard lock(seen().mutex);
        seen().hold = false;
        seen().changed.notify_all();
    }
};

TEST_F(Events, RecordsCarryTheirThreadSequenceSerialIdCategoryAndPattern) {
    constexpr uint32_t kThreads = 4, kPerThread = 25, kLength = 40;
    seen().eventLength = kLength;
    ASSERT_EQ(registerCallback(seeingCallback), 0);
    const Counts before = status();
    Bytes request = raiseRequest(kThreads, kPerThread, kLength, 0x11223344, 0x8041);
    ASSERT_EQ(control(control::kRaiseEvents, request), 0);
    ASSERT_EQ(waitEvents(60000), 0);

    std::lock_guard lock(seen().mutex);
    ASSERT_EQ(seen().events.size(), kThreads * kPerThread);
    std::vector<uint32_t> nextSequence(kThreads, 0);
    std::set<uint32_t> serials;
    for (const Bytes& e : seen().events) {
        const uint32_t thread = word(e, eventRecord::kThreadIndex);
        ASSERT_LT(thread, kThreads);
        // Events of different threads may interleave in the list, but each thread's own must
        // appear as 0, 1, 2 and so on.
        EXPECT_EQ(word(e, eventRecord::kSequence), nextSequence[thread]++);  // in order per thread
        const uint32_t serial = word(e, eventRecord::kSerial);
        serials.insert(serial);
        EXPECT_EQ(Bytes(e.begin() + 12, e.begin() + 20), Bytes(8, 0));
        EXPECT_EQ(word(e, eventRecord::kEventId), 0x11223344u);
        EXPECT_EQ(loadU16(e.data() + eventRecord::kCategoryBits), 0x8041);
        for (size_t i = eventRecord::kPattern; i < kLength; ++i) {
            // The pattern byte is serial plus offset modulo 256: serial 250 at offset 30 gives 280
            // - 256 = 24.
            ASSERT_EQ(e[i], static_cast<uint8_t>(serial + i)) << i;
        }
    }
    // The set drops duplicates, so 100 members show that no two threads were given the same
    // serial.
    EXPECT_EQ(serials.size(), kThreads * kPerThread);
    const Counts after = status();
    EXPECT_EQ(after.raised - before.raised, kThreads * kPerThread);
    EXPECT_EQ(after.returned - before.returned, kThreads * kPerThread);
    EXPECT_EQ(after.returnedOne - before.returnedOne, kThreads * kPerThread);
    EXPECT_EQ(after.activeThreads, 0u);
}

TEST_F(Events, TheNoDataFlagPassesANullPointerForEveryEvent) {
    ASSERT_EQ(registerCallback(seeingCallback), 0);
    // With a nonzero length, a non-null pointer would leave a copy with bytes in it, so an empty
    // entry can only come from a null pointer.
    seen().eventLength = raiseEvents::kMinEventLength;
    Bytes request =
        raiseRequest(2, 3, raiseEvents::kMinEventLength, 0, 0, raiseEvents::kFlagNoData);
    ASSERT_EQ(control(control::kRaiseEvents, request), 0);
    ASSERT_EQ(waitEvents(60000), 0);
    std::lock_guard lock(seen().mutex);
    ASSERT_EQ(seen().events.size(), 6u);
    for (const Bytes& e : seen().events) {
        EXPECT_TRUE(e.empty());
    }
}

TEST_F(Events, OnlyAnAnswerOfOneCountsAsReturnedOne) {
    ASSERT_EQ(registerCallback(seeingCallback), 0);
    seen().eventLength = raiseEvents::kMinEventLength;
    // Two threads with three events each give 6 returns for every answer. The answers 2 and -1
    // show that the library compares with one and does not merely test for nonzero.
    for (int32_t answer : {1, 0, 2, -1}) {
        SCOPED_TRACE(answer);
        seen().answer = answer;
        const Counts before = status();
        Bytes request = raiseRequest(2, 3, raiseEvents::kMinEventLength);
        ASSERT_EQ(control(control::kRaiseEvents, request), 0);
        ASSERT_EQ(waitEvents(60000), 0);
        const Counts after = status();
        EXPECT_EQ(after.returned - before.returned, 6u);
        EXPECT_EQ(after.returnedOne - before.returnedOne, answer == 1 ? 6u : 0u);
    }
}

TEST_F(Events, SeveralThreadsAreInTheCallbackAtOnceAndWaitingTimesOut) {
    ASSERT_EQ(registerCallback(seeingCallback), 0);
    seen().eventLength = raiseEvents::kMinEventLength;
    // Must be set before raising, or the callbacks could return before they are counted together.
    seen().hold = true;
    const Counts before = status();
    Bytes request = raiseRequest(3, 1, raiseEvents::kMinEventLength);
    ASSERT_EQ(control(control::kRaiseEvents, request), 0);
    EXPECT_EQ(waitEvents(0), kResultTimeout);  // the threads count as active from the start
    // Only when all three are inside are the counts below settled; until then a thread may not
    // have raised its event yet.
    ASSERT_TRUE(untilInside(3));
    EXPECT_EQ(waitEvents(10), kResultTimeout);
    const Counts held = status();
    EXPECT_EQ(held.raised - before.raised, 3u);
    EXPECT_EQ(held.returned - before.returned, 0u);
    EXPECT_EQ(held.activeThreads, 3u);

    release();
    EXPECT_EQ(waitEvents(60000), 0);
    EXPECT_EQ(status().returnedOne - before.returnedOne, 3u);
}

TEST_F(Events, RaiseRequestsAreChecked) {
    ASSERT_EQ(registerCallback(seeingCallback), 0);
    // Each request breaks one rule: a byte too short, an event length just below or above the
    // limits, one thread too many, and an unknown flag bit.
    const Bytes bad[] = {
        Bytes(raiseEvents::kSize - 1),
        raiseRequest(1, 1, raiseEvents::kMinEventLength - 1),
        raiseRequest(1, 1, raiseEvents::kMaxEventLength + 1),
        raiseRequest(raiseEvents::kMaxThreadCount + 1, 1, 64),
        raiseRequest(1, 1, 64, 0, 0, 2),
    };
    const Counts before = status();
    for (Bytes request : bad) {
        EXPECT_EQ(control(control::kRaiseEvents, request), kResultBadArgument);
    }
    Bytes tooShort(3);
    EXPECT_EQ(control(control::kWaitEvents, tooShort), kResultBadArgument);
    EXPECT_EQ(status().raised, before.raised);

    Bytes noBlock(aenBlock::kSize);
    // The block is given as data only, without its address in the registration field, and that is
    // refused.
    EXPECT_EQ(Packet(kCmdRegisterEvents, noBlock).send(), kResultBadArgument);
    // Takes the callback away again, so the valid request that follows fails only for lack of one.
    ASSERT_EQ(registerCallback(nullptr), 0);
    Bytes request = raiseRequest(1, 1, 64);
    EXPECT_EQ(control(control::kRaiseEvents, request), kResultNoCallback);
    ASSERT_EQ(configure("result.register=0x800A"), 0);
    EXPECT_EQ(registerCallback(seeingCallback), kResultInvalidController);
}

// Leaves two threads in the callback for good; shutdown answers and the process still exits.
// Last in this file, so that a run of every test in one process meets the stuck threads only
// at its end.
TEST_F(Events, ThreadsStuckInTheCallbackHoldUpNeitherShutdownNorExit) {
    ASSERT_EQ(registerCallback(stuckCallback), 0);
    // When the test is repeated in one process, the threads of earlier rounds are still inside, so
    // the count is taken relative to them. The last check uses "at least" for the same reason.
    const int insideBefore = seen().inside;
    Bytes request = raiseRequest(2, 1, 64);
    ASSERT_EQ(control(control::kRaiseEvents, request), 0);
    // Shutdown must be sent only once both threads are inside; earlier it would not show that
    // stuck threads do not hold it up.
    ASSERT_TRUE(untilInside(insideBefore + 2));
    EXPECT_EQ(send(kCmdShutdown), 0);
    EXPECT_EQ(waitEvents(10), kResultTimeout);
    EXPECT_GE(status().activeThreads, 2u);
}

}  // namespace
}  // namespace quarndex::simulator
