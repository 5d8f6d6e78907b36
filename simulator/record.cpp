/*
 * Copies a packet and the buffers it points to into storage of its own, so that an entry stays
 * readable after the caller frees or reuses that memory.
 */
#include "simulator/record.h"

#include <algorithm>

#include "simulator/simulator.h"

namespace quarndex::simulator {

namespace {

// A null pointer gives an empty copy, whatever the size says.
std::vector<uint8_t> copyOf(const uint8_t* p, uint32_t size) {
    if (p == nullptr) {
        return {};
    }
    return std::vector<uint8_t>(p, p + std::min<size_t>(size, kRecordCopyLimit));
}

}  // namespace

const uint8_t* directFrameOf(const uint8_t* packet) {
    const CommandId id = commandIdOf(packet);
    const uint8_t* frame = loadAddress(packet + packet::kPData);
    // recordOf reads the frame's fields unchecked, so a buffer shorter than one frame must count
    // as no frame.
    if (id != kCmdDirect || frame == nullptr ||
        loadU32(packet + packet::kDataSize) < dcmdFrame::kSize) {
        return nullptr;
    }
    return frame;
}

RecordedPacket recordOf(const uint8_t* packet) {
    RecordedPacket entry;
    std::copy(packet, packet + packet::kSize, entry.packetBytes.begin());
    entry.data = copyOf(loadAddress(packet + packet::kPData), loadU32(packet + packet::kDataSize));
    if (const uint8_t* frame = directFrameOf(packet)) {
        entry.xfer = copyOf(loadAddress(frame + dcmdFrame::kPXferData),
                            loadU32(frame + dcmdFrame::kXferLength));
    }
    return entry;
}

}  // namespace quarndex::simulator
