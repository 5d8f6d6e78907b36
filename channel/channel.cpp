#include "channel/channel.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

// Consumes the message seen on word: only if the word still holds it, so that the bridge's
// kHostEnded, left by the watch thread meanwhile, stays.
uint32_t consume(std::atomic<uint32_t>& word, uint32_t seen) {
    word.compare_exchange_strong(seen, kNone, std::memory_order_relaxed);
    return seen;
}

// The message on word, consumed, or kNone when none came while this reader might spin.
uint32_t spinFor(std::atomic<uint32_t>& word) {
    const SpinTurn turn;
    for (int spin = 0; turn.granted() && spin < kSpins; ++spin) {
        const uint32_t seen = word.load(std::memory_order_acquire);
        if (seen > kSleeping) {
            return consume(word, seen);
        }
        hosted::spinPause();
    }
    return kNone;
}

std::string text(const char* format, uint32_t first, uint32_t second) {
    char line[128];
    std::snprintf(line, sizeof line, format, first, second);
    return line;
}

void stamp(const Way& way) {
    if (way.side == Side::kBridge) {
        way.slot.requestNumber = way.number;
    } else {
        way.slot.replyNumber = way.number;
    }
}

}  // namespace

SleptWords sleptWords() {
    SleptWords words{};
    words.offsets[0] = offsetof(Header, hostState);
    words.offsets[1] = offsetof(Header, servedSlots);
    words.offsets[2] = offsetof(Header, segmentAnswer);
    for (uint32_t index = 0; index < kSlotCount; ++index) {
        const uint32_t slot = static_cast<uint32_t>(sizeof(Header) + index * sizeof(Slot));
        words.offsets[3 + 2 * index] = slot + static_cast<uint32_t>(offsetof(Slot, toHost));
        words.offsets[4 + 2 * index] = slot + static_cast<uint32_t>(offsetof(Slot, toBridge));
    }
    return words;
}

bool isSegment(const Header& header, uint32_t index, intptr_t starter) {
    return header.magic == kMagic && header.version == kLayoutVersion &&
           header.slotCount == kSlotCount && header.segmentIndex == index &&
           static_cast<intptr_t>(header.starterId) == starter;
}

std::optional<std::string> takeHandedChannel(int argc, char** argv, hosted::SharedMemory& memory,
                                             intptr_t& lifeline) {
    if (argc != 6 || std::strcmp(argv[1], "--channel") != 0) {
        return "it was not started with a channel";
    }
    const intptr_t handle = std::strtol(argv[2], nullptr, 10);
    lifeline = std::strtol(argv[3], nullptr, 10);
    const size_t size = std::strtoul(argv[4], nullptr, 10);
    const intptr_t starter = std::strtol(argv[5], nullptr, 10);
    if (size != kMemorySize || !hosted::mapHandedSharedMemory(handle, size, memory)) {
        return "the channel it was given is not the plug-in's";
    }
    if (!isSegment(headerOf(memory.base), 0, starter)) {
        return "the channel it was given is not the plug-in's";
    }
    if (!hosted::bindLifeToStarter(starter, lifeline)) {
        return "its starter is not the process that made the channel";
    }
    return std::nullopt;
}

void send(std::atomic<uint32_t>& word, uint32_t message) {
    if (word.exchange(message, std::memory_order_acq_rel) == kSleeping) {
        hosted::wakeAll(word);
    }
}

uint32_t receive(std::atomic<uint32_t>& word, const std::atomic<bool>* ended) {
    if (ended != nullptr && ended->load()) {
        return kHostEnded;
    }
    if (const uint32_t seen = spinFor(word); seen != kNone) {
        return seen;
    }
    for (;;) {
        if (ended != nullptr && ended->load()) {
            return kHostEnded;
        }
        uint32_t seen = kNone;
        if (word.compare_exchange_strong(seen, kSleeping, std::memory_order_acq_rel) ||
            seen == kSleeping) {
            if (ended != nullptr) {
                hosted::sleepWhileFor(word, kSleeping, kRecheckMilliseconds);
            } else {
                hosted::sleepWhile(word, kSleeping);
            }
            continue;
        }
        return consume(word, seen);
    }
}

void sendMessage(const Way& way, uint32_t message) {
    stamp(way);
    send(way.out, message);
}

Outcome receiveMessage(const Way& way) {
    const uint32_t message = receive(way.in, way.ended);
    if (way.side != Side::kBridge) {
        return {message, {}};
    }
    // The watch thread leaves kHostEnded only after its record says so: a kHostEnded without
    // the record is the host's own.
    if (message == kHostEnded) {
        if (way.ended != nullptr && way.ended->load()) {
            return {kHostEnded, {}};
        }
        return {message, "the bridge's own message kind " + std::to_string(message)};
    }
    if (const uint32_t number = way.slot.replyNumber; number != way.number) {
        return {message, text("a message for call %u during call %u", number, way.number)};
    }
    return {message, {}};
}

Outcome sendPayload(const Way& way, uint32_t totalLength, PayloadSource& source) {
    way.slot.totalLength = totalLength;
    uint32_t offset = 0;
    while (totalLength - offset > kSlotDataSize) {
        source.fill(offset, way.slot.data, kSlotDataSize);
        way.slot.partLength = kSlotDataSize;
        sendMessage(way, way.partKind);
        Outcome answer = receiveMessage(way);
        if (answer.message != kPartTaken || !answer.broken.empty()) {
            if (answer.message != kHostEnded && answer.broken.empty()) {
                answer.broken = text("message kind %u where part %u was to be taken",
                                     answer.message, offset / kSlotDataSize + 1);
            }
            return answer;
        }
        offset += kSlotDataSize;
    }
    // Nothing is asked of a source or a sink for no bytes: an empty payload may have no memory.
    const uint32_t rest = totalLength - offset;
    if (rest > 0) {
        source.fill(offset, way.slot.data, rest);
    }
    way.slot.partLength = rest;
    sendMessage(way, way.finalKind);
    return {way.finalKind, {}};
}

Outcome receivePayload(const Way& way, uint32_t first, uint32_t limit, PayloadSink& sink) {
    // Read once: what the other side writes later changes nothing of what is taken.
    const uint32_t total = way.slot.totalLength;
    if (total > limit) {
        return {first, text("a payload of %u bytes where at most %u fit", total, limit)};
    }
    sink.begin(total);
    uint32_t offset = 0;
    for (Outcome got{first, {}};; got = receiveMessage(way)) {
        if (got.message == kHostEnded || !got.broken.empty()) {
            return got;
        }
        if (got.message != way.partKind && got.message != way.finalKind) {
            return {got.message, text("message kind %u inside a payload of kind %u", got.message,
                                      way.finalKind)};
        }
        const uint32_t rest = total - offset;
        const uint32_t length = way.slot.partLength;
        const bool whole = got.message == way.partKind
                               ? rest > kSlotDataSize && length == kSlotDataSize
                               : length == rest && rest <= kSlotDataSize;
        if (!whole) {
            return {got.message, text("a part of %u bytes where %u remained", length, rest)};
        }
        if (length > 0) {
            sink.take(offset, way.slot.data, length);
        }
        offset += length;
        if (got.message == way.finalKind) {
            sink.end();
            return got;
        }
        sendMessage(way, kPartTaken);
    }
}

void MemorySource::fill(uint32_t offset, uint8_t* into, uint32_t length) {
    // A payload that lies in the data area already (a request served in place) stays there.
    if (into != bytes_ + offset) {
        std::memcpy(into, bytes_ + offset, length);
    }
}

}  // namespace quarndex::channel
