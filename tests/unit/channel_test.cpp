// The channel's protocol between two threads of one process: the same words and payload
// transfers as between the bridge and the host, over a slot in ordinary memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "channel/channel.h"

namespace {

using namespace quarndex::channel;

class VectorSink final : public PayloadSink {
  public:
    void begin(uint32_t totalLength) override { bytes.assign(totalLength, 0); }
    void take(uint32_t offset, const uint8_t* from, uint32_t length) override {
        ASSERT_LE(offset + length, bytes.size());
        std::memcpy(bytes.data() + offset, from, length);
    }
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> patterned(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + i / 65536);
    }
    return bytes;
}

std::unique_ptr<Slot> freshSlot() {
    auto slot = std::make_unique<Slot>();
    std::memset(static_cast<void*>(slot.get()), 0, sizeof(Slot));
    return slot;
}

// A payload of each size arrives whole, the large ones in parts, in both directions of a slot.
TEST(Channel, PayloadsOfEverySizeArriveWholeInBothDirections) {
    const size_t sizes[] = {
        0, 1, 400, kSlotDataSize - 1, kSlotDataSize, kSlotDataSize + 1, 3 * kSlotDataSize + 17};
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        auto slot = freshSlot();
        const std::vector<uint8_t> request = patterned(size);
        VectorSink received;
        std::thread host([&] {
            const uint32_t first = receive(slot->toHost);
            ASSERT_EQ(receivePayload(*slot, slot->toHost, slot->toBridge, first, kRequestPart,
                                     kRequest, received),
                      kRequest);
            // The reply sends the request back reversed.
            std::vector<uint8_t> reversed(received.bytes.rbegin(), received.bytes.rend());
            MemorySource source(reversed.data());
            ASSERT_EQ(sendPayload(*slot, slot->toBridge, slot->toHost, kReplyPart, kReply,
                                  static_cast<uint32_t>(reversed.size()), source),
                      kReply);
        });
        MemorySource source(request.data());
        ASSERT_EQ(sendPayload(*slot, slot->toHost, slot->toBridge, kRequestPart, kRequest,
                              static_cast<uint32_t>(size), source),
                  kRequest);
        VectorSink reply;
        const uint32_t first = receive(slot->toBridge);
        EXPECT_EQ(
            receivePayload(*slot, slot->toBridge, slot->toHost, first, kReplyPart, kReply, reply),
            kReply);
        host.join();
        EXPECT_EQ(received.bytes, request);
        EXPECT_EQ(reply.bytes, std::vector<uint8_t>(request.rbegin(), request.rend()));
    }
}

// The host's end, put on the bridge's word, ends a transfer under way and every later wait.
TEST(Channel, TheHostsEndEndsATransferInPartsAndEveryLaterWait) {
    auto slot = freshSlot();
    const std::vector<uint8_t> request = patterned(2 * kSlotDataSize + 5);
    std::thread watcher([&] {
        // The first part arrives and is never answered: the host has gone.
        EXPECT_EQ(receive(slot->toHost), kRequestPart);
        send(slot->toBridge, kHostEnded);
    });
    MemorySource source(request.data());
    EXPECT_EQ(sendPayload(*slot, slot->toHost, slot->toBridge, kRequestPart, kRequest,
                          static_cast<uint32_t>(request.size()), source),
              kHostEnded);
    watcher.join();
    EXPECT_EQ(receive(slot->toBridge), kHostEnded);
    EXPECT_EQ(receive(slot->toBridge), kHostEnded);
}

// A reader that has gone to sleep is woken by the message, however long it slept.
TEST(Channel, ASleepingReaderIsWokenByTheMessage) {
    auto slot = freshSlot();
    std::thread reader([&] { EXPECT_EQ(receive(slot->toHost), kRequest); });
    while (slot->toHost.load() != kSleeping) {
        std::this_thread::yield();
    }
    send(slot->toHost, kRequest);
    reader.join();
    EXPECT_EQ(slot->toHost.load(), kNone);
}

}  // namespace
