#include "commands/dispatcher.h"

#include "binding/binding.h"
#include "commands/packet.h"
#include "events/handoff.h"
#include "trace/trace.h"

namespace quarndex {

namespace {

// Writes a refusal code into the result word when the array has one.
void refuse(std::span<uint8_t> array, int32_t code) {
    if (array.size() >= 4) {
        storeI32(array.data() + commandBuffer::kResultWord, code);
    }
}

bool fits(std::span<uint8_t> array, uint64_t end) { return end <= array.size(); }

}  // namespace

void processNativeCommand(std::span<uint8_t> array) {
    uint8_t* bytes = array.data();
    if (!fits(array, commandBuffer::kData)) {
        consolePrintf("processNativeCommand: refused a command array of %u bytes, shorter than the "
                      "%u-byte header; result 0x%X\n",
                      static_cast<unsigned>(array.size()), static_cast<unsigned>(commandBuffer::kData),
                      static_cast<unsigned>(kResultCommandTooShort));
        refuse(array, kResultCommandTooShort);
        return;
    }

    const CommandId id{bytes[commandBuffer::kCmdType], bytes[commandBuffer::kCmd]};
    if (id == kCmdRegisterEvents) {
        const uint64_t blockStart = commandBuffer::kPacket + uint64_t{loadU32(bytes + commandBuffer::kAenRegistration)};
        if (!fits(array, blockStart + aenBlock::kSize)) {
            consolePrintf("processNativeCommand: refused an event registration whose %u-byte block at "
                          "array byte %llu does not lie inside the %u-byte array; result 0x%X\n",
                          static_cast<unsigned>(aenBlock::kSize), static_cast<unsigned long long>(blockStart),
                          static_cast<unsigned>(array.size()), static_cast<unsigned>(kResultAenBlockOutside));
            refuse(array, kResultAenBlockOutside);
            return;
        }
    } else {
        const uint32_t dataSize = loadU32(bytes + commandBuffer::kDataSize);
        if (!fits(array, commandBuffer::kData + uint64_t{dataSize})) {
            consolePrintf("processNativeCommand: refused a command array of %u bytes, shorter than 44 "
                          "bytes plus its dataSize %u; result 0x%X\n",
                          static_cast<unsigned>(array.size()), dataSize,
                          static_cast<unsigned>(kResultCommandTooShort));
            refuse(array, kResultCommandTooShort);
            return;
        }
    }

    // pData points at the data area for every ordinary command.
    storeAddress(bytes + commandBuffer::kPData, bytes + commandBuffer::kData);

    if (id == kCmdRegisterEvents) {
        uint8_t* block = bytes + commandBuffer::kPacket + loadU32(bytes + commandBuffer::kAenRegistration);
        storeAddress(bytes + commandBuffer::kAenRegistration, block);
        storeAddress(block + aenBlock::kAenCallback, reinterpret_cast<void*>(&libraryEventCallback));
    }

    int32_t result = sendToLibrary(bytes + commandBuffer::kPacket);
    if (result == kResultLibraryNotBound) {
        consolePrintf("processNativeCommand: no storage library is bound; command not sent, result 0x%X\n",
                      static_cast<unsigned>(result));
    }
    storeI32(bytes + commandBuffer::kResultWord, result);
}

}  // namespace quarndex
