// The point-in-time snapshot request: for each listed logical drive read its sequence number
// and the controller's time, name the snapshot, flush the host's fixed drives, then ask the
// controller to create all the snapshots in one command.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "records/records.h"

namespace quarndex {

// Runs one request to its end; its outcome is printed, never returned. At most 64 drives: a
// larger count is cut to 64, a negative one queries no drive (see snapshot.cpp).
void ProcessSnapshotRequest(std::span<const uint8_t, snapshotRequest::kTargetIdCount> targetIds,
                            int16_t targetCount, uint32_t ctrlId);

// Reads the drive's logical-drive information; on result 0 stores its sequence number, on any
// other result leaves sequenceNumber untouched. Answers GetLDInfo's result code.
int32_t GetLDSequenceNumber(uint8_t targetId, uint16_t& sequenceNumber, uint32_t ctrlId);

// Zero-fills the buffer, sends the logical-drive information command and answers the library's
// result code, after printing the failure text for it.
int32_t GetLDInfo(std::span<uint8_t, kLdInfoDataSize> buffer, uint8_t targetId, uint32_t ctrlId);

// Sends the controller-time command and answers the 8-byte answer buffer whatever the result
// (all zeros where the library wrote nothing); prints the failure text.
std::array<uint8_t, kCtrlTimeDataSize> GetCtrlTime(uint32_t ctrlId);

// Sends the snapshot-creation command for the entries (entryCount records of 72 bytes, at most
// 64) and prints the text for its result.
void SnapshotCreatePIT(std::span<uint8_t> entries, uint8_t entryCount, uint32_t ctrlId);

}  // namespace quarndex
