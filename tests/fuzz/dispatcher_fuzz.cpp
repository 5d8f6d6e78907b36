// processNativeCommand over arbitrary arrays of 0 to 4096 bytes, any content.
//
// The array is a heap block of exactly its length, so AddressSanitizer sees any access past its
// end. The stand-in library checks every address it is given against the array: an ordinary
// command's packet, data area, transfer buffer and event-registration block must lie inside it,
// and it reads and writes all of them; a snapshot request's packets are the plug-in's own and
// must not point into the array at all. Independently of the dispatcher, the target works out
// which arrays can hold what their command asks for: any other array must be refused with a
// refusal code in its result word, the rest of it unchanged, and must never reach the library.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "binding/binding.h"
#include "commands/dispatcher.h"
#include "events/handoff.h"
#include "records/records.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

namespace quarndex::fuzzing {
namespace {

constexpr size_t kMaxArray = 4096;
constexpr int32_t kLibraryAnswer = 0x1234;

struct Array {
    uint8_t* begin = nullptr;
    size_t size = 0;
    bool snapshotRequest = false;
    int libraryCalls = 0;
};
Array current;

bool inside(const uint8_t* p, uint64_t length) {
    const auto begin = reinterpret_cast<uintptr_t>(current.begin);
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at >= begin && at - begin + length <= current.size;
}

bool apart(const uint8_t* p, uint64_t length) {
    const auto begin = reinterpret_cast<uintptr_t>(current.begin);
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at + length <= begin || at >= begin + current.size;
}

// Reads every byte, so that a region the plug-in passed wrongly is seen by AddressSanitizer.
volatile uint8_t sink;
void readAll(const uint8_t* p, size_t length) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum = static_cast<uint8_t>(sum + p[i]);
    }
    sink = sum;
}

void answerOrdinary(uint8_t* packetBytes) {
    check(inside(packetBytes, packet::kSize), "the packet does not lie inside the array");
    check(packetBytes == current.begin + commandBuffer::kPacket,
          "the packet is not at array byte 4");
    const CommandId id{packetBytes[packet::kCmdType], packetBytes[packet::kCmd]};
    check(id != kCmdHostInfo, "a host-information command reached the library");
    const uint32_t dataSize = loadU32(packetBytes + packet::kDataSize);
    uint8_t* data = loadAddress(packetBytes + packet::kPData);
    check(data == current.begin + commandBuffer::kData, "pData is not the array's data area");
    check(inside(data, dataSize), "dataSize bytes at pData leave the array");

    if (id == kCmdDirect) {
        check(dataSize == dcmdFrame::kSize, "a direct command's dataSize is not its frame's");
        const uint32_t xferLength = loadU32(data + dcmdFrame::kXferLength);
        uint8_t* xfer = loadAddress(data + dcmdFrame::kPXferData);
        check(xfer == current.begin + dcmdFrame::kArrayXferData,
              "pXferData is not the bytes behind the frame");
        check(inside(xfer, xferLength), "xferLength bytes at pXferData leave the array");
        readAll(data, dataSize);
        std::memset(xfer, 0xA5, xferLength);
    } else if (id == kCmdRegisterEvents) {
        uint8_t* block = loadAddress(packetBytes + packet::kAenRegistration);
        check(inside(block, aenBlock::kSize), "the registration block leaves the array");
        check(loadAddress(block + aenBlock::kAenCallback) ==
                  reinterpret_cast<uint8_t*>(&libraryEventCallback),
              "the registration block does not name the plug-in's callback");
        readAll(block, aenBlock::kSize);
        readAll(data, dataSize);  // the block may overlap the data area: no writes
    } else {
        std::memset(data, 0x5A, dataSize);
    }
}

// A snapshot request's own commands: answered with success and bytes where they have room.
void answerOwn(uint8_t* packetBytes) {
    check(apart(packetBytes, packet::kSize), "a snapshot request's packet lies in the array");
    const CommandId id{packetBytes[packet::kCmdType], packetBytes[packet::kCmd]};
    const uint32_t dataSize = loadU32(packetBytes + packet::kDataSize);
    uint8_t* data = loadAddress(packetBytes + packet::kPData);
    check(data != nullptr && apart(data, dataSize), "a snapshot request's data lies in the array");
    if (id == kCmdDirect) {
        check(dataSize == dcmdFrame::kSize, "a direct command's dataSize is not its frame's");
        const uint32_t xferLength = loadU32(data + dcmdFrame::kXferLength);
        uint8_t* xfer = loadAddress(data + dcmdFrame::kPXferData);
        check(xfer != nullptr && apart(xfer, xferLength),
              "a snapshot request's transfer buffer lies in the array");
        check(xferLength <= snapshotEntry::kMaxEntries * snapshotEntry::kSize,
              "a transfer buffer longer than the request's entries");
        if (loadU32(data + dcmdFrame::kOpcode) == kOpcodeSnapshotCreate) {
            readAll(xfer, xferLength);
        } else {
            std::memset(xfer, 0x17, xferLength);
        }
    } else {
        check(id == kCmdLdInfo, "a snapshot request sent neither 3/0 nor 6/3");
        std::memset(data, 0x21, dataSize);
    }
}

int32_t QX_CDECL standInLibrary(uint8_t* packetBytes) {
    ++current.libraryCalls;
    if (current.snapshotRequest) {
        answerOwn(packetBytes);
        return kResultSuccess;
    }
    answerOrdinary(packetBytes);
    return kLibraryAnswer;
}

// What the array must hold for its command, worked out from the record layouts alone.
bool arrayHoldsItsCommand(const std::vector<uint8_t>& a) {
    if (a.size() < commandBuffer::kData) {
        return false;
    }
    const CommandId id{a[commandBuffer::kCmdType], a[commandBuffer::kCmd]};
    if (id == kCmdHostInfo) {
        return a.size() >= hostInfo::kArrayLength;
    }
    if (id == kCmdRegisterEvents && commandBuffer::kPacket +
                                            uint64_t{loadU32(&a[commandBuffer::kAenRegistration])} +
                                            aenBlock::kSize >
                                        a.size()) {
        return false;  // besides its block, dataSize bytes at pData as for any command
    }
    if (id == kCmdDirect) {
        return a.size() >= dcmdFrame::kArrayXferData &&
               dcmdFrame::kArrayXferData + uint64_t{loadU32(&a[dcmdFrame::kArrayXferLength])} <=
                   a.size();
    }
    return commandBuffer::kData + uint64_t{loadU32(&a[commandBuffer::kDataSize])} <= a.size();
}

bool isRefusalCode(int32_t code) {
    return code == kResultCommandTooShort || code == kResultAenBlockOutside ||
           code == kResultDirectCommandTooShort || code == kResultHostInfoTooShort;
}

bool hasNulWithin(const uint8_t* text, size_t width) {
    return std::memchr(text, 0, width) != nullptr;
}

// The flush and the host facts: a fresh platform for each input, as it keeps every handle it
// ever gave out, so one that lived across inputs would grow, and libFuzzer would take the growth
// for a leak.
struct InputPlatform {
    testing::FakePlatform fake;
    ScopedPlatform scoped{fake};
    InputPlatform() {
        fake.drives = {{"C:\\", driveType::kFixed, 0, 0}, {"D:\\", driveType::kRemote, 0, 0}};
    }
};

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
    if (size > kMaxArray) {
        return -1;  // not kept in the corpus
    }
    const InputPlatform platformOfThisInput;
    const std::vector<uint8_t> before(data, data + size);
    // Exactly the array's length on the heap; an empty array has no elements to point at.
    std::unique_ptr<uint8_t[]> elements(new uint8_t[size == 0 ? 1 : size]);
    std::copy(data, data + size, elements.get());
    current = Array{elements.get(), size, size > 0 && data[0] == snapshotRequest::kMarker, 0};

    processNativeCommand(std::span<uint8_t>(elements.get(), size), &libraryEventCallback);

    const uint8_t* after = elements.get();
    if (size == 0) {
        check(current.libraryCalls == 0, "an empty array reached the library");
        return 0;
    }
    if (current.snapshotRequest) {
        check(std::equal(before.begin(), before.end(), after),
              "a snapshot request's array was written");
        check(size >= snapshotRequest::kSize || current.libraryCalls == 0,
              "a short snapshot request reached the library");
        return 0;
    }
    const int32_t resultWord = size >= 4 ? loadI32(after) : 0;
    if (!arrayHoldsItsCommand(before)) {
        check(current.libraryCalls == 0, "a refused array reached the library");
        check(size < 4 || isRefusalCode(resultWord), "a refused array carries no refusal code");
        // An array too short for a result word is left wholly unchanged.
        const size_t untouchedFrom = size >= 4 ? 4 : 0;
        check(std::equal(before.begin() + untouchedFrom, before.end(), after + untouchedFrom),
              "a refused array was written beyond its result word");
        return 0;
    }
    const CommandId id{before[commandBuffer::kCmdType], before[commandBuffer::kCmd]};
    if (id == kCmdHostInfo) {
        check(current.libraryCalls == 0, "a host-information command reached the library");
        check(resultWord == loadI32(before.data()), "a host-information answer changed the result");
        const uint8_t* block = after + commandBuffer::kData;
        check(hasNulWithin(block + hostInfo::kOsText, hostInfo::kOsTextSize) &&
                  hasNulWithin(block + hostInfo::kProcessorText, hostInfo::kProcessorTextSize) &&
                  hasNulWithin(block + hostInfo::kMemoryText, hostInfo::kMemoryTextSize),
              "a host-information text is not terminated within its field");
        check(std::equal(before.begin() + hostInfo::kArrayLength, before.end(),
                         after + hostInfo::kArrayLength),
              "a host-information answer wrote behind its block");
        return 0;
    }
    check(current.libraryCalls == 1, "an admitted command did not reach the library once");
    check(resultWord == kLibraryAnswer, "the library's answer is not in the result word");
    return 0;
}
