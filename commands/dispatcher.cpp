#include "commands/dispatcher.h"

#include "binding/binding.h"
#include "commands/flush.h"
#include "commands/host_info.h"
#include "commands/snapshot.h"
#include "trace/trace.h"

namespace quarndex {

namespace {

unsigned sizeOf(std::span<uint8_t> array) {
    return static_cast<unsigned>(array.size());
}

// Writes a refusal code into the result word when the array has one.
void refuse(std::span<uint8_t> array, int32_t code) {
    if (hasResultWord(array)) {
        storeI32(array.data() + commandBuffer::kResultWord, code);
    }
}

bool fits(std::span<uint8_t> array, uint64_t end) {
    return end <= array.size();
}

// A snapshot request writes nothing into its array, not even a refusal: the array has no result
// word (byte 0 is the marker). A short one is refused with a console line and left unchanged.
void dispatchSnapshotRequest(std::span<uint8_t> array) {
    consolePrintf("\n After SChedule Expiry Inside Native Command\n");
    if (!fits(array, snapshotRequest::kSize)) {
        consolePrintf(
            "processNativeCommand: refused a snapshot request of %u bytes, shorter than "
            "its %u bytes; the array is left unchanged\n",
            sizeOf(array), static_cast<unsigned>(snapshotRequest::kSize));
        return;
    }
    const uint8_t* bytes = array.data();
    // The dispatcher's own copy of the target list, alive until the request returns.
    uint8_t targetIds[snapshotRequest::kTargetIdCount];
    std::memcpy(targetIds, bytes + snapshotRequest::kTargetIds, sizeof targetIds);
    const auto targetCount = static_cast<int16_t>(loadU16(bytes + snapshotRequest::kTargetCount));
    const uint32_t ctrlId = loadU32(bytes + snapshotRequest::kCtrlId);
    ProcessSnapshotRequest(targetIds, targetCount, ctrlId);
}

// True when the array holds all that its command makes the plug-in or the library read or
// write; otherwise refuses it with a console line and the code in the result word.
bool admits(std::span<uint8_t> array) {
    const uint8_t* bytes = array.data();
    if (!fits(array, commandBuffer::kData)) {
        consolePrintf(
            "processNativeCommand: refused a command array of %u bytes, shorter than the "
            "%u-byte header; result 0x%X\n",
            sizeOf(array), static_cast<unsigned>(commandBuffer::kData),
            hexOf(kResultCommandTooShort));
        refuse(array, kResultCommandTooShort);
        return false;
    }
    const CommandId id = commandIdOf(bytes + commandBuffer::kPacket);
    if (id == kCmdHostInfo) {
        // The plug-in writes the whole block, whatever dataSize says.
        if (!fits(array, hostInfo::kArrayLength)) {
            consolePrintf(
                "processNativeCommand: refused a host-information array of %u bytes, "
                "shorter than the %u bytes its answer needs; result 0x%X\n",
                sizeOf(array), static_cast<unsigned>(hostInfo::kArrayLength),
                hexOf(kResultHostInfoTooShort));
            refuse(array, kResultHostInfoTooShort);
            return false;
        }
        return true;
    }
    if (id == kCmdRegisterEvents) {
        const uint64_t blockStart =
            commandBuffer::kPacket + uint64_t{loadU32(bytes + commandBuffer::kAenRegistration)};
        if (!fits(array, blockStart + aenBlock::kSize)) {
            consolePrintf(
                "processNativeCommand: refused an event registration whose %u-byte block "
                "at array byte %llu does not lie inside the %u-byte array; result 0x%X\n",
                static_cast<unsigned>(aenBlock::kSize), static_cast<unsigned long long>(blockStart),
                sizeOf(array), hexOf(kResultAenBlockOutside));
            refuse(array, kResultAenBlockOutside);
            return false;
        }
        // The library is still handed pData and dataSize, as for any command: they must lie
        // inside the array too (checked below).
    } else if (id == kCmdDirect) {
        // dataSize is overwritten with 32; what the library touches is the frame and the
        // xferLength bytes behind it.
        if (!fits(array, dcmdFrame::kArrayXferData)) {
            consolePrintf(
                "processNativeCommand: refused a direct command array of %u bytes, "
                "shorter than the %u bytes of its packet and frame; result 0x%X\n",
                sizeOf(array), static_cast<unsigned>(dcmdFrame::kArrayXferData),
                hexOf(kResultDirectCommandTooShort));
            refuse(array, kResultDirectCommandTooShort);
            return false;
        }
        const uint32_t xferLength = loadU32(bytes + dcmdFrame::kArrayXferLength);
        if (!fits(array, dcmdFrame::kArrayXferData + uint64_t{xferLength})) {
            consolePrintf(
                "processNativeCommand: refused a direct command array of %u bytes, "
                "shorter than %u bytes plus its xferLength %u; result 0x%X\n",
                sizeOf(array), static_cast<unsigned>(dcmdFrame::kArrayXferData), xferLength,
                hexOf(kResultDirectCommandTooShort));
            refuse(array, kResultDirectCommandTooShort);
            return false;
        }
        return true;
    }
    const uint32_t dataSize = loadU32(bytes + commandBuffer::kDataSize);
    if (!fits(array, commandBuffer::kData + uint64_t{dataSize})) {
        consolePrintf(
            "processNativeCommand: refused a command array of %u bytes, shorter than 44 "
            "bytes plus its dataSize %u; result 0x%X\n",
            sizeOf(array), dataSize, hexOf(kResultCommandTooShort));
        refuse(array, kResultCommandTooShort);
        return false;
    }
    return true;
}

}  // namespace

bool hasResultWord(std::span<const uint8_t> array) {
    return array.size() >= 4 && array[0] != snapshotRequest::kMarker;
}

void processNativeCommand(std::span<uint8_t> array, PfnLibraryEventCallback aenCallback) {
    uint8_t* bytes = array.data();
    // Byte 0 alone tells a snapshot request from an ordinary command.
    if (!array.empty() && bytes[0] == snapshotRequest::kMarker) {
        dispatchSnapshotRequest(array);
        return;
    }

    if (!admits(array)) {
        return;
    }
    const CommandId id = commandIdOf(bytes + commandBuffer::kPacket);

    // pData points at the data area for every ordinary command.
    storeAddress(bytes + commandBuffer::kPData, bytes + commandBuffer::kData);

    if (id == kCmdHostInfo) {
        // Answered here; the result word keeps what Java put there.
        GetHostInfo(array.subspan(commandBuffer::kData).first<hostInfo::kSize>());
        return;
    }
    if (id == kCmdRegisterEvents) {
        uint8_t* block =
            bytes + commandBuffer::kPacket + loadU32(bytes + commandBuffer::kAenRegistration);
        storeAddress(bytes + commandBuffer::kAenRegistration, block);
        storeAddress(block + aenBlock::kAenCallback, reinterpret_cast<void*>(aenCallback));
    } else if (id == kCmdDirect) {
        storeU32(bytes + commandBuffer::kDataSize, dcmdFrame::kSize);
        storeAddress(bytes + dcmdFrame::kArrayPXferData, bytes + dcmdFrame::kArrayXferData);
        const uint32_t opcode = loadU32(bytes + dcmdFrame::kArrayOpcode);
        // The opcode as a signed number, as "%d" would print it.
        consoleNumbered("The dcmd opcode is ", static_cast<int32_t>(opcode), "\n");
        if (opcode == kOpcodeSnapshotCreate) {
            // The controller's snapshot must hold what the host has written.
            FlushFixedDrives();
        }
    }

    // The library may answer any code, kResultLibraryNotBound's value too: only a command that
    // was not sent is reported as such.
    const std::optional<int32_t> answer = sendToBoundLibrary(bytes + commandBuffer::kPacket);
    if (!answer) {
        consolePrintf(
            "processNativeCommand: no storage library is bound; command not sent, result "
            "0x%X\n",
            hexOf(kResultLibraryNotBound));
    }
    storeI32(bytes + commandBuffer::kResultWord, answer.value_or(kResultLibraryNotBound));
}

}  // namespace quarndex
