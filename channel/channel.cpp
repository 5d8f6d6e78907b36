#include "channel/channel.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quarndex::channel {

namespace {

// How long a reader spins before it sleeps: long enough to catch a reply that is a few
// microseconds away (a wake-up from sleep costs tens of microseconds), short enough that a
// blocked storage command costs no more than that in CPU time.
constexpr int kSpins = 4000;

// Spinning pays only while the sender runs on another processor meanwhile. Where the threads
// that wait outnumber the processors, spinners keep the senders they wait for off the
// processors, and each message costs whole spins before it is taken. So each process lets at
// most a quarter of its processors spin at once (both together at most half); a reader beyond
// that sleeps at once, and on fewer than four processors every reader does.
std::atomic<int> spinners{0};

int spinnerLimit() {
    static const int limit = hosted::processorCount() / 4;
    return limit;
}

class SpinTurn {
  public:
    SpinTurn() : granted_(spinners.fetch_add(1, std::memory_order_relaxed) < spinnerLimit()) {}
    ~SpinTurn() { spinners.fetch_sub(1, std::memory_order_relaxed); }
    SpinTurn(const SpinTurn&) = delete;
    SpinTurn& operator=(const SpinTurn&) = delete;
    bool granted() const { return granted_; }

  private:
    bool granted_;
};

// The message on word, consumed, or kNone when none came while this reader might spin.
uint32_t spinFor(std::atomic<uint32_t>& word) {
    const SpinTurn turn;
    for (int spin = 0; turn.granted() && spin < kSpins; ++spin) {
        const uint32_t seen = word.load(std::memory_order_acquire);
        if (seen > kSleeping) {
            if (seen != kHostEnded) {
                word.store(kNone, std::memory_order_relaxed);
            }
            return seen;
        }
        hosted::spinPause();
    }
    return kNone;
}

}  // namespace

SleptWords sleptWords() {
    SleptWords words{};
    words.offsets[0] = offsetof(Header, hostState);
    for (uint32_t index = 0; index < kSlotCount; ++index) {
        const uint32_t slot = static_cast<uint32_t>(sizeof(Header) + index * sizeof(Slot));
        words.offsets[1 + 2 * index] = slot + static_cast<uint32_t>(offsetof(Slot, toHost));
        words.offsets[2 + 2 * index] = slot + static_cast<uint32_t>(offsetof(Slot, toBridge));
    }
    return words;
}

void send(std::atomic<uint32_t>& word, uint32_t message) {
    if (word.exchange(message, std::memory_order_acq_rel) == kSleeping) {
        hosted::wakeAll(word);
    }
}

uint32_t receive(std::atomic<uint32_t>& word) {
    if (const uint32_t seen = spinFor(word); seen != kNone) {
        return seen;
    }
    for (;;) {
        uint32_t seen = kNone;
        if (word.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel) ||
            seen == kSleeping) {
            hosted::sleepWhile(word, kSleeping);
            continue;
        }
        // Only the sender changes a word from kNone or kSleeping, and only to a message.
        if (seen != kHostEnded) {
            word.store(kNone, std::memory_order_relaxed);
        }
        return seen;
    }
}

uint32_t sendPayload(Slot& slot, std::atomic<uint32_t>& out, std::atomic<uint32_t>& in,
                     uint32_t partKind, uint32_t finalKind, uint32_t totalLength,
                     PayloadSource& source) {
    slot.totalLength = totalLength;
    uint32_t offset = 0;
    while (totalLength - offset > kSlotDataSize) {
        source.fill(offset, slot.data, kSlotDataSize);
        slot.partLength = kSlotDataSize;
        send(out, partKind);
        const uint32_t answer = receive(in);
        if (answer != kPartTaken) {
            return answer;
        }
        offset += kSlotDataSize;
    }
    // Nothing is asked of a source or a sink for no bytes: an empty payload may have no memory.
    const uint32_t rest = totalLength - offset;
    if (rest > 0) {
        source.fill(offset, slot.data, rest);
    }
    slot.partLength = rest;
    send(out, finalKind);
    return finalKind;
}

uint32_t receivePayload(Slot& slot, std::atomic<uint32_t>& in, std::atomic<uint32_t>& out,
                        uint32_t first, uint32_t partKind, uint32_t finalKind, PayloadSink& sink) {
    sink.begin(slot.totalLength);
    uint32_t offset = 0;
    for (uint32_t message = first;; message = receive(in)) {
        if (message != partKind && message != finalKind) {
            return message;  // kHostEnded, or a sender that broke the sequence
        }
        const uint32_t length =
            std::min({slot.partLength, slot.totalLength - offset, kSlotDataSize});
        if (length > 0) {
            sink.take(offset, slot.data, length);
        }
        offset += length;
        if (message == finalKind) {
            return finalKind;
        }
        send(out, kPartTaken);
    }
}

void MemorySource::fill(uint32_t offset, uint8_t* into, uint32_t length) {
    // A payload that lies in the data area already (a request served in place) stays there.
    if (into != bytes_ + offset) {
        std::memcpy(into, bytes_ + offset, length);
    }
}

}  // namespace quarndex::channel
