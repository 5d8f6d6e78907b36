// The snapshot request: a Java array whose byte 0 is the marker, the other 70 bytes arbitrary
// (target list, any targetCount, any ctrlId), and a storage library whose every answer comes
// from the rest of the input (result codes, sequence numbers, controller times).
//
// What must hold: the array is never written; the drives queried are the first
// min(max(targetCount, 0), 64) of the list, each once, in order, until one fails; after a
// failure nothing more is sent; otherwise the fixed drives are flushed and one creation command
// carries exactly the entries queried, each with its drive, the sequence number the library
// gave and a name that ends inside its field.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "commands/dispatcher.h"
#include "records/records.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

namespace quarndex::fuzzing {
namespace {

struct Sent {
    CommandId id{};
    uint32_t ctrlId = 0;
    uint8_t targetId = 0;
    uint32_t opcode = 0;
    int32_t result = 0;
    uint16_t sequenceNumber = 0;   // what an LD-information answer carried
    std::vector<uint8_t> entries;  // a creation command's transfer bytes
    uint8_t entryCount = 0;        // its mailbox byte 0
    bool flushedBefore = false;    // a creation command came after a flush
};

struct Run {
    InputReader* script = nullptr;
    std::vector<Sent> sent;
};
Run run;

// A fresh one for each input: it keeps every handle it ever gave out, so one that lived across
// inputs would grow, and libFuzzer would take the growth for a leak.
testing::FakePlatform* currentFake = nullptr;
testing::FakePlatform& fakePlatform() {
    return *currentFake;
}

struct InputPlatform {
    testing::FakePlatform fake;
    ScopedPlatform scoped{fake};
    InputPlatform() {
        fake.drives = {{"C:\\", driveType::kFixed, 0, 0}, {"E:\\", driveType::kCdrom, 0, 0}};
        currentFake = &fake;
    }
    ~InputPlatform() { currentFake = nullptr; }
};

int32_t scriptedResult() {
    static constexpr int32_t kFailures[] = {kResultSnapshotNotEnabled, kResultSequenceOutOfSync,
                                            kResultInvalidTarget,      kResultNoSnapshotSpace,
                                            kResultInvalidController,  -1};
    const uint8_t choice = run.script->byte();
    if (choice < 224) {
        return kResultSuccess;  // mostly success, so that long requests are reached
    }
    const size_t index = choice % 8;
    return index < std::size(kFailures) ? kFailures[index]
                                        : static_cast<int32_t>(run.script->u32());
}

int32_t QX_CDECL standInLibrary(uint8_t* packetBytes) {
    Sent s;
    s.id = {packetBytes[packet::kCmdType], packetBytes[packet::kCmd]};
    s.ctrlId = loadU32(packetBytes + packet::kCtrlId);
    s.targetId = packetBytes[packet::kTargetId];
    const uint32_t dataSize = loadU32(packetBytes + packet::kDataSize);
    uint8_t* data = loadAddress(packetBytes + packet::kPData);
    check(data != nullptr, "a command without data");
    s.result = scriptedResult();
    if (s.id == kCmdLdInfo) {
        check(dataSize == kLdInfoDataSize, "LD information with the wrong dataSize");
        // The whole answer is written, as a library may; the sequence number from the script.
        std::memset(data, 0xC3, dataSize);
        s.sequenceNumber = run.script->u16();
        storeU16(data + kLdInfoSequenceNumber, s.sequenceNumber);
    } else {
        check(s.id == kCmdDirect && dataSize == dcmdFrame::kSize,
              "a snapshot request sent neither 3/0 nor a direct command");
        s.opcode = loadU32(data + dcmdFrame::kOpcode);
        const uint32_t xferLength = loadU32(data + dcmdFrame::kXferLength);
        uint8_t* xfer = loadAddress(data + dcmdFrame::kPXferData);
        if (s.opcode == kOpcodeCtrlTime) {
            check(xferLength == kCtrlTimeDataSize && xfer != nullptr,
                  "a wrong controller-time buffer");
            for (uint32_t i = 0; i < xferLength; ++i) {
                xfer[i] = run.script->byte();
            }
        } else {
            check(s.opcode == kOpcodeSnapshotCreate, "an unknown opcode");
            check(xferLength % snapshotEntry::kSize == 0 && xferLength <= 64 * snapshotEntry::kSize,
                  "a creation command of a length that is not whole entries of at most 64");
            check(xferLength == 0 || xfer != nullptr, "creation entries without an address");
            if (xferLength > 0) {
                s.entries.assign(xfer, xfer + xferLength);
            }
            s.entryCount = data[dcmdFrame::kMbox];
            s.flushedBefore = !fakePlatform().callsOf("FlushFileBuffers").empty();
        }
    }
    run.sent.push_back(std::move(s));
    return run.sent.back().result;
}

void checkRequest(const std::vector<uint8_t>& request) {
    const auto targetCount = static_cast<int16_t>(loadU16(&request[snapshotRequest::kTargetCount]));
    const uint32_t ctrlId = loadU32(&request[snapshotRequest::kCtrlId]);
    const size_t count = static_cast<size_t>(std::clamp<int>(targetCount, 0, 64));

    size_t next = 0;
    std::vector<uint16_t> sequenceNumbers;
    for (size_t i = 0; i < count; ++i) {
        check(next < run.sent.size() && run.sent[next].id == kCmdLdInfo,
              "a listed drive was not queried");
        const Sent& ldInfo = run.sent[next++];
        check(ldInfo.targetId == request[snapshotRequest::kTargetIds + i],
              "a drive queried out of the list's order");
        check(ldInfo.ctrlId == ctrlId, "LD information for another controller");
        if (ldInfo.result != kResultSuccess) {
            check(next == run.sent.size(), "commands sent after a failed drive query");
            check(fakePlatform().callsOf("FlushFileBuffers").empty(),
                  "drives flushed after a failed drive query");
            return;
        }
        sequenceNumbers.push_back(ldInfo.sequenceNumber);
        check(next < run.sent.size() && run.sent[next].opcode == kOpcodeCtrlTime &&
                  run.sent[next].ctrlId == ctrlId,
              "no controller time after a drive query");
        ++next;
    }
    check(next + 1 == run.sent.size(), "not exactly one creation command at the end");
    const Sent& create = run.sent[next];
    check(create.opcode == kOpcodeSnapshotCreate && create.ctrlId == ctrlId,
          "the last command is not the creation for the request's controller");
    check(create.flushedBefore, "the creation command came before the flush");
    check(create.entryCount == count && create.entries.size() == count * snapshotEntry::kSize,
          "the creation command does not carry the drives queried");
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = &create.entries[i * snapshotEntry::kSize];
        check(entry[snapshotEntry::kTargetId] == request[snapshotRequest::kTargetIds + i],
              "an entry names another drive");
        check(loadU16(entry + snapshotEntry::kSequenceNumber) == sequenceNumbers[i],
              "an entry carries another sequence number");
        const auto* name = reinterpret_cast<const char*>(entry + snapshotEntry::kSnapshotName);
        check(std::memchr(name, 0, snapshotEntry::kSnapshotNameSize) != nullptr,
              "a snapshot name does not end inside its field");
        const std::string prefix = "VD_" + std::to_string(entry[snapshotEntry::kTargetId]) + "_";
        check(std::strncmp(name, prefix.c_str(), prefix.size()) == 0,
              "a snapshot name does not start with its drive");
        check(entry[1] == 0 && std::all_of(entry + 4, entry + snapshotEntry::kSnapshotName,
                                           [](uint8_t b) { return b == 0; }),
              "an entry's reserved bytes are not zero");
    }
}

}  // namespace
}  // namespace quarndex::fuzzing

using namespace quarndex;
using namespace quarndex::fuzzing;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietWorkingDirectory();
    libraryBinding().pfnProcessLibCommand = &standInLibrary;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < snapshotRequest::kSize) {
        return -1;  // a short request is the dispatcher target's
    }
    std::vector<uint8_t> request(data, data + snapshotRequest::kSize);
    request[0] = snapshotRequest::kMarker;
    const std::vector<uint8_t> before = request;
    InputReader script(data + snapshotRequest::kSize, size - snapshotRequest::kSize);
    const InputPlatform platformOfThisInput;
    run = Run{&script, {}};

    // Exactly the request's bytes on the heap, so any read past them is seen.
    std::unique_ptr<uint8_t[]> elements(new uint8_t[request.size()]);
    std::copy(request.begin(), request.end(), elements.get());
    processNativeCommand(std::span<uint8_t>(elements.get(), request.size()),
                         nullptr);  // no registration here

    check(std::equal(before.begin(), before.end(), elements.get()),
          "the snapshot request's array was written");
    checkRequest(before);
    run = Run{};  // nothing allocated for an input outlives it
    return 0;
}
