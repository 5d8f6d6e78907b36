#include "commands/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "binding/binding.h"
#include "commands/flush.h"
#include "trace/trace.h"

namespace quarndex {

namespace {

// A direct command of the plug-in's own: packet and frame start all zero.
struct OwnDirectCommand {
    uint8_t frame[dcmdFrame::kSize] = {};
    OwnPacket packet;

    OwnDirectCommand(uint32_t ctrlId, uint32_t opcode, uint8_t xferFlags, uint8_t* xferData,
                     uint32_t xferLength)
        : packet(kCmdDirect, frame, dcmdFrame::kSize) {
        storeU32(packet.bytes + packet::kCtrlId, ctrlId);
        storeU32(frame + dcmdFrame::kXferLength, xferLength);
        storeU32(frame + dcmdFrame::kOpcode, opcode);
        frame[dcmdFrame::kXferFlags] = xferFlags;
        storeAddress(frame + dcmdFrame::kPXferData, xferData);
    }
    OwnDirectCommand(const OwnDirectCommand&) = delete;
    OwnDirectCommand& operator=(const OwnDirectCommand&) = delete;
};

void printCreationResult(int32_t result) {
    switch (result) {
        case kResultSuccess:
            consolePrintf("SnapshotCreatePIT : ProcessLibCommandCall successful\n");
            break;
        case kResultSnapshotNotEnabled:
            consolePrintf("snapshot is not enabled \n");
            break;
        case kResultSequenceOutOfSync:
            consolePrintf("sequence number is out of sync\n");
            break;
        case kResultInvalidTarget:
            consolePrintf("targetId is invalid \n");
            break;
        case kResultNoSnapshotSpace:
            consolePrintf("No space on the snapshot VD\n");
            break;
        case kResultInvalidController:
            consolePrintf("Invalid controller\n");
            break;
        default:
            consolePrintf("SnapshotCreatePIT : ProcessLibCommandCall failed; rval = 0x%X\n",
                          hexOf(result));
            break;
    }
}

}  // namespace

int32_t GetLDInfo(std::span<uint8_t, kLdInfoDataSize> buffer, uint8_t targetId, uint32_t ctrlId) {
    std::memset(buffer.data(), 0, buffer.size());
    OwnPacket ldInfo(kCmdLdInfo, buffer.data(), kLdInfoDataSize);
    storeU32(ldInfo.bytes + packet::kCtrlId, ctrlId);
    ldInfo.bytes[packet::kTargetId] = targetId;
    const int32_t result = sendToLibrary(ldInfo.bytes);
    switch (result) {
        case kResultSuccess:
            break;
        case kResultInvalidTarget:
            consolePrintf("\nTarget ID/Logical Drive ID is invalid\n");
            break;
        case kResultInvalidController:
            consolePrintf("\nInvalid controller\n");
            break;
        default:
            consolePrintf("\nGetLDInfo : ProcessLibCommandCall failed ;  rval = 0x%X\n",
                          hexOf(result));
            break;
    }
    return result;
}

int32_t GetLDSequenceNumber(uint8_t targetId, uint16_t& sequenceNumber, uint32_t ctrlId) {
    uint8_t buffer[kLdInfoDataSize];
    const int32_t result = GetLDInfo(buffer, targetId, ctrlId);
    if (result == kResultSuccess) {
        sequenceNumber = loadU16(buffer + kLdInfoSequenceNumber);
    }
    return result;
}

std::array<uint8_t, kCtrlTimeDataSize> GetCtrlTime(uint32_t ctrlId) {
    std::array<uint8_t, kCtrlTimeDataSize> answer{};
    OwnDirectCommand ctrlTime(ctrlId, kOpcodeCtrlTime, kXferFlagsCtrlTime, answer.data(),
                              kCtrlTimeDataSize);
    const int32_t result = sendToLibrary(ctrlTime.packet.bytes);
    if (result != kResultSuccess) {
        consolePrintf("GetCtrlTime : ProcessLibCommandCall failed; rval = 0x%X\n", hexOf(result));
    }
    return answer;
}

void SnapshotCreatePIT(std::span<uint8_t> entries, uint8_t entryCount, uint32_t ctrlId) {
    // Never more than the entries given, whatever the count says.
    const size_t count = std::min<size_t>(entryCount, entries.size() / snapshotEntry::kSize);
    OwnDirectCommand create(ctrlId, kOpcodeSnapshotCreate, kXferFlagsSnapshotCreate, entries.data(),
                            static_cast<uint32_t>(count * snapshotEntry::kSize));
    create.frame[dcmdFrame::kMbox] = static_cast<uint8_t>(count);
    printCreationResult(sendToLibrary(create.packet.bytes));
}

void ProcessSnapshotRequest(std::span<const uint8_t, snapshotRequest::kTargetIdCount> targetIds,
                            int16_t targetCount, uint32_t ctrlId) {
    // Checked once up front so that a request with no library neither flushes the host's drives
    // for nothing nor fails drive by drive. A library unbound while the request runs is still
    // safe: each send then answers kResultLibraryNotBound, printed as that step's failure.
    if (libraryBinding().pfnProcessLibCommand.load() == nullptr) {
        consolePrintf(
            "ProcessSnapshotRequest: no storage library is bound; no drive queried, "
            "nothing flushed, no snapshot created; result 0x%X\n",
            hexOf(kResultLibraryNotBound));
        return;
    }

    // The list holds 64 ids: a larger count is cut to them. A negative count queries no drive
    // and, like a count of 0, sends a creation command with no entries, so the controller's
    // answer is still seen and no length is ever worked out from the negative number.
    int count = targetCount;
    if (count > static_cast<int>(snapshotRequest::kTargetIdCount)) {
        consolePrintf(
            "ProcessSnapshotRequest: targetCount %d is more than the %u ids of the "
            "target list; only the first %u drives are taken\n",
            count, static_cast<unsigned>(snapshotRequest::kTargetIdCount),
            static_cast<unsigned>(snapshotRequest::kTargetIdCount));
        count = static_cast<int>(snapshotRequest::kTargetIdCount);
    } else if (count < 0) {
        consolePrintf(
            "ProcessSnapshotRequest: targetCount %d is negative; no drive is queried "
            "and the creation command carries no entries\n",
            count);
        count = 0;
    }

    // The request's own storage, zero from the start: every entry's reserved bytes and the
    // zero fill behind its name are already in place.
    uint8_t entries[snapshotEntry::kMaxEntries * snapshotEntry::kSize] = {};
    for (int i = 0; i < count; ++i) {
        uint8_t* entry = entries + static_cast<size_t>(i) * snapshotEntry::kSize;
        const uint8_t targetId = targetIds[static_cast<size_t>(i)];
        consolePrintf("After assigning the targetID is %d\n", static_cast<int>(targetId));

        uint16_t sequenceNumber = 0;
        const int32_t result = GetLDSequenceNumber(targetId, sequenceNumber, ctrlId);
        if (result != kResultSuccess) {
            consolePrintf("GetLDSequenceNumber failed or Invalid LD: rval = 0x%X\n", hexOf(result));
            return;
        }
        const std::array<uint8_t, kCtrlTimeDataSize> time = GetCtrlTime(ctrlId);

        entry[snapshotEntry::kTargetId] = targetId;
        storeU16(entry + snapshotEntry::kSequenceNumber, sequenceNumber);
        std::snprintf(reinterpret_cast<char*>(entry + snapshotEntry::kSnapshotName),
                      snapshotEntry::kSnapshotNameSize, "VD_%d_%d:%d:%d",
                      static_cast<int>(targetId), static_cast<int>(time[kCtrlTimeHours]),
                      static_cast<int>(time[kCtrlTimeMinutes]),
                      static_cast<int>(time[kCtrlTimeSeconds]));
    }

    FlushFixedDrives();
    SnapshotCreatePIT(
        std::span<uint8_t>(entries, static_cast<size_t>(count) * snapshotEntry::kSize),
        static_cast<uint8_t>(count), ctrlId);
}

}  // namespace quarndex
