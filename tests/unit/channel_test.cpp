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

Way bridgeWay(Slot& slot, uint32_t number, const std::atomic<bool>* ended = nullptr) {
    return {Side::kBridge, slot, slot.toHost, slot.toBridge, kReplyPart, kReply, number, ended};
}
Way hostWay(Slot& slot, uint32_t number) {
    return {Side::kHost, slot, slot.toBridge, slot.toHost, kRequestPart, kRequest, number};
}

// A payload of each size arrives whole, the large ones in parts, in both directions of a slot,
// and every message of the host's carries the number of the call it answers.
TEST(Channel, PayloadsOfEverySizeArriveWholeInBothDirections) {
    const size_t sizes[] = {
        0, 1, 400, kSlotDataSize - 1, kSlotDataSize, kSlotDataSize + 1, 3 * kSlotDataSize + 17};
    uint32_t number = 40;
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        auto slot = freshSlot();
        ++number;
        const std::vector<uint8_t> request = patterned(size);
        VectorSink received;
        std::thread host([&] {
            const uint32_t first = receive(slot->toHost);
            const uint32_t asked = slot->requestNumber;
            EXPECT_EQ(asked, number);
            ASSERT_EQ(receivePayload(hostWay(*slot, asked), first, UINT32_MAX, received).message,
                      kRequest);
            // The reply sends the request back reversed.
            std::vector<uint8_t> reversed(received.bytes.rbegin(), received.bytes.rend());
            MemorySource source(reversed.data());
            Way replying = hostWay(*slot, asked);
            replying.partKind = kReplyPart;
            replying.finalKind = kReply;
            ASSERT_EQ(sendPayload(replying, static_cast<uint32_t>(reversed.size()), source).message,
                      kReply);
        });
        MemorySource source(request.data());
        Way requesting = bridgeWay(*slot, number);
        requesting.partKind = kRequestPart;
        requesting.finalKind = kRequest;
        const Outcome sent = sendPayload(requesting, static_cast<uint32_t>(size), source);
        EXPECT_EQ(sent.message, kRequest) << sent.broken;
        VectorSink reply;
        const Outcome first = receiveMessage(bridgeWay(*slot, number));
        ASSERT_EQ(first.broken, "");
        const Outcome taken =
            receivePayload(bridgeWay(*slot, number), first.message, uint32_t(size), reply);
        EXPECT_EQ(taken.message, kReply) << taken.broken;
        host.join();
        EXPECT_EQ(received.bytes, request);
        EXPECT_EQ(reply.bytes, std::vector<uint8_t>(request.rbegin(), request.rend()));
    }
}

// What a faulty host can put in the slot. Each message is written as a host would (fields, then
// the word); the bridge reads each length once, takes nothing beyond its limit, and names what
// broke the protocol. sink.bytes never grows past what begin() was given.
struct HostMessage {
    uint32_t kind;
    uint32_t totalLength;
    uint32_t partLength;
    uint32_t number;
};
struct BrokenReply {
    const char* name;
    uint32_t limit;
    std::vector<HostMessage> messages;
    const char* broken;
};

class ChannelBrokenReplies : public testing::TestWithParam<BrokenReply> {};

TEST_P(ChannelBrokenReplies, AreRefusedWithoutTakingBytesPastTheLimit) {
    const BrokenReply& reply = GetParam();
    auto slot = freshSlot();
    const uint32_t number = 7;
    VectorSink sink;
    // The bridge answers kPartTaken on toHost; the "host" writes each next message after it.
    std::thread host([&] {
        for (size_t index = 0; index < reply.messages.size(); ++index) {
            if (index > 0 && receive(slot->toHost) != kPartTaken) {
                return;
            }
            const HostMessage& message = reply.messages[index];
            slot->totalLength = message.totalLength;
            slot->partLength = message.partLength;
            slot->replyNumber = message.number;
            std::memset(slot->data, 0x41, sizeof slot->data);
            send(slot->toBridge, message.kind);
        }
    });
    const Outcome first = receiveMessage(bridgeWay(*slot, number));
    const Outcome outcome = first.broken.empty() ? receivePayload(bridgeWay(*slot, number),
                                                                  first.message, reply.limit, sink)
                                                 : first;
    // A host that would go on after the bridge stopped answering is let go.
    send(slot->toHost, kNone);
    host.join();
    EXPECT_EQ(outcome.broken, reply.broken);
    EXPECT_LE(sink.bytes.size(), reply.limit);
}

constexpr uint32_t kFull = kSlotDataSize;
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelBrokenReplies,
    testing::Values(BrokenReply{"a_length_past_the_limit",
                                300,
                                {{kReply, 0xFFFFFFF0u, 16, 7}},
                                "a payload of 4294967280 bytes where at most 300 fit"},
                    BrokenReply{"a_short_first_part",
                                300,
                                {{kReplyPart, 8, 8, 7}},
                                "a part of 8 bytes where 8 remained"},
                    // The length announced first holds: one rewritten later changes nothing.
                    BrokenReply{"a_length_grown_after_the_first_part",
                                2 * kFull + 5,
                                {{kReplyPart, 2 * kFull + 5, kFull, 7},
                                 {kReplyPart, 0xFFFFFFFFu, kFull, 7},
                                 {kReply, 0xFFFFFFFFu, kFull, 7}},
                                "a part of 65536 bytes where 5 remained"},
                    BrokenReply{"a_final_part_longer_than_the_rest",
                                400,
                                {{kReply, 10, 400, 7}},
                                "a part of 400 bytes where 10 remained"},
                    BrokenReply{"another_calls_reply",
                                400,
                                {{kReply, 0, 0, 6}},
                                "a message for call 6 during call 7"},
                    BrokenReply{"another_calls_part",
                                2 * kFull,
                                {{kReplyPart, 2 * kFull, kFull, 7}, {kReply, 2 * kFull, kFull, 8}},
                                "a message for call 8 during call 7"},
                    BrokenReply{"an_event_inside_a_reply",
                                2 * kFull,
                                {{kReplyPart, 2 * kFull, kFull, 7}, {kEvent, 2 * kFull, kFull, 7}},
                                "message kind 6 inside a payload of kind 4"},
                    BrokenReply{"the_bridges_own_end",
                                400,
                                {{kHostEnded, 0, 0, 7}},
                                "the bridge's own message kind 10"},
                    BrokenReply{"a_whole_reply",
                                2 * kFull + 5,
                                {{kReplyPart, 2 * kFull + 5, kFull, 7},
                                 {kReplyPart, 2 * kFull + 5, kFull, 7},
                                 {kReply, 2 * kFull + 5, 5, 7}},
                                ""}),
    [](const testing::TestParamInfo<BrokenReply>& each) { return std::string(each.param.name); });

// The bridge's record of the host's end ends every wait, whatever the word holds: a sleeper
// whose wake a stray writer took away (the word rewritten to kSleeping, no wake) returns within
// its bound, and a message that sits on the word is not taken once the record says so.
TEST(Channel, TheBridgesRecordOfTheEndEndsEveryWaitWhateverTheWordHolds) {
    auto slot = freshSlot();
    std::atomic<bool> ended{false};
    std::thread waiter(
        [&] { EXPECT_EQ(receiveMessage(bridgeWay(*slot, 1, &ended)).message, kHostEnded); });
    while (slot->toBridge.load() != kSleeping) {
        std::this_thread::yield();
    }
    ended.store(true);  // no wake: as if the host had rewritten the word over it
    waiter.join();

    slot->replyNumber = 1;
    slot->toBridge.store(kReply);
    EXPECT_EQ(receiveMessage(bridgeWay(*slot, 1, &ended)).message, kHostEnded);
    EXPECT_EQ(receiveMessage(bridgeWay(*slot, 1, &ended)).message, kHostEnded);
}

// A request in parts that the host's end cuts short ends with the end, not a break.
TEST(Channel, TheHostsEndEndsARequestInParts) {
    auto slot = freshSlot();
    std::atomic<bool> ended{false};
    const std::vector<uint8_t> request = patterned(2 * kSlotDataSize + 5);
    std::thread watcher([&] {
        // The first part arrives and is never answered: the host has gone.
        EXPECT_EQ(receive(slot->toHost), kRequestPart);
        ended.store(true);
        send(slot->toBridge, kHostEnded);
    });
    MemorySource source(request.data());
    Way requesting = bridgeWay(*slot, 3, &ended);
    requesting.partKind = kRequestPart;
    requesting.finalKind = kRequest;
    const Outcome outcome = sendPayload(requesting, static_cast<uint32_t>(request.size()), source);
    watcher.join();
    EXPECT_EQ(outcome.message, kHostEnded);
    EXPECT_EQ(outcome.broken, "");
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
