// The record of every storage command the simulator received, for tests to read back.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "records/records.h"

namespace quarndex::simulator {

struct RecordedPacket {
    std::array<uint8_t, packet::kSize> packetBytes{};
    std::vector<uint8_t> data;  // min(dataSize, kRecordCopyLimit) bytes at pData
    std::vector<uint8_t> xfer;  // direct commands: min(xferLength, kRecordCopyLimit) at pXferData
};

// Copies what the packet and its buffers hold now, before the command is answered.
RecordedPacket recordOf(const uint8_t* packet);

// The frame of a direct command, when the packet carries a whole one; null otherwise.
const uint8_t* directFrameOf(const uint8_t* packet);

class PacketRecord {
  public:
    void add(RecordedPacket entry) { entries_.push_back(std::move(entry)); }
    size_t count() const { return entries_.size(); }
    const RecordedPacket* at(size_t index) const {
        return index < entries_.size() ? &entries_[index] : nullptr;
    }
    void clear() { entries_.clear(); }

  private:
    std::vector<RecordedPacket> entries_;
};

}  // namespace quarndex::simulator
