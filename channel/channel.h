// The channel between the hosted form's two processes: the 64-bit bridge in the JVM and the
// 32-bit host that runs the core. Below both; built for both widths, so every field is of fixed
// width and no address crosses.
//
// The shared memory holds a header and kSlotCount slots. A Java thread that makes a native call
// takes a free slot for the whole call; the host serves each slot on a thread of its own, so
// calls from many Java threads run at once and a storage command that blocks holds up only its
// own slot. A slot carries one request and its reply; while startCallbackThread's request is
// open, its slot also carries the events, host to bridge, each answered before the next.
//
// Each slot has two message words, one per direction, each with a single writer and a single
// reader at any time:
//   - the sender writes the payload into the slot, then stores the message kind with an
//     exchange; when the old value was kSleeping the reader sleeps and is woken;
//   - the reader spins a little on the word (unless a quarter of the processors already spin
//     in its process), then marks it kSleeping and sleeps; it consumes a message by storing
//     kNone. kHostEnded is never consumed: once the bridge's watch thread has put it on a
//     word, every later wait on that word returns it at once.
// A payload larger than the slot's data area goes in parts: each part but the last is sent as
// the Part kind and answered kPartTaken, the last as the final kind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/hosted.h"

namespace quarndex::channel {

inline constexpr uint32_t kMagic = 0x48435851;  // "QXCH"
inline constexpr uint32_t kLayoutVersion = 1;
inline constexpr uint32_t kSlotCount = 64;  // at most 64: the bridge keeps them in one word
inline constexpr uint32_t kSlotDataSize = 64 * 1024;

// Message kinds on a slot's words.
enum Message : uint32_t {
    kNone = 0,
    kSleeping = 1,  // no message; the reader sleeps and must be woken
    kRequest,
    kRequestPart,
    kReply,
    kReplyPart,
    kEvent,
    kEventPart,
    kEventDone,
    kPartTaken,
    kHostEnded,  // put by the bridge's watch thread when the host has gone
};

// What a request asks the host to do: one per native method.
enum Operation : uint32_t {
    kInit = 1,
    kExit,
    kVersion,
    kCommand,
    kStartCallbackThread,
    kStopCallbackThread,
    kSystemLogWin,
    kSystemLogLin,
    kSystemLogSolaris,
};

// Flags of a request.
inline constexpr uint32_t kFlagArrayNull = 0x1;         // the Java array was null
inline constexpr uint32_t kFlagHasCallback = 0x2;       // startCallbackThread: pluginCallback found
inline constexpr uint32_t kFlagTextNull = 0x4;          // a log call's text was null
inline constexpr uint32_t kFlagTextUnobtained = 0x8;    // its characters could not be obtained
inline constexpr uint32_t kFlagEventUnobtained = 0x10;  // a log call's event array could not be
// Flags of an event: the library raised it with a null pointer.
inline constexpr uint32_t kFlagEventNoData = 0x20;
// Flags of a reply.
inline constexpr uint32_t kFlagTrue = 0x1;  // a boolean answer

// The host's state, in the header: set by the host when it is ready and when it has written out
// its output at its lifeline's end, by the bridge's watch thread when it has ended.
enum HostState : uint32_t { kHostStarting = 0, kHostReady = 1, kHostGone = 2 };

struct alignas(64) Slot {
    std::atomic<uint32_t> toHost;
    uint8_t pad0[60];
    std::atomic<uint32_t> toBridge;
    uint32_t operation;
    uint32_t flags;
    int32_t argument;      // a log call's severity; startCallbackThread's buffer length
    uint32_t totalLength;  // the whole payload of the message under way
    uint32_t partLength;   // the bytes of it in data
    uint32_t sections[3];  // a log call's payload: event bytes, UTF-8 bytes, UTF-16 units
    uint8_t pad1[28];
    uint8_t data[kSlotDataSize];
};
static_assert(sizeof(Slot) == 128 + kSlotDataSize);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

struct alignas(64) Header {
    uint32_t magic;
    uint32_t version;
    uint32_t starterId;  // the bridge's process id
    uint32_t slotCount;
    std::atomic<uint32_t> hostState;  // HostState, set by the host; the bridge sleeps on it
    uint32_t hostId;
    // The slots that have a host thread, counted up by the host as each starts: the bridge takes
    // only those. Each slot's thread starts the next one's at its first request.
    std::atomic<uint32_t> servedSlots;
    // What the bridge answers for a call the host ends under: the host's own answers when no
    // library is bound, so that the bridge needs no record knowledge of its own.
    int32_t unboundResult;
    uint32_t versionFailureLength;
    char versionFailure[300];
};
static_assert(sizeof(Header) % 64 == 0);

inline constexpr size_t kMemorySize = sizeof(Header) + kSlotCount * sizeof(Slot);

// The offsets of every word that a side ever sleeps on (the header's hostState, each slot's
// toHost and toBridge), ascending: the shared memory is made with a wake-up for each.
struct SleptWords {
    uint32_t offsets[1 + 2 * kSlotCount];
};
SleptWords sleptWords();

inline Header& headerOf(uint8_t* base) {
    return *reinterpret_cast<Header*>(base);
}
inline Slot& slotOf(uint8_t* base, uint32_t index) {
    return reinterpret_cast<Slot*>(base + sizeof(Header))[index];
}

// Sends a message on word (see the protocol above).
void send(std::atomic<uint32_t>& word, uint32_t message);
// Waits for the next message on word and consumes it (kHostEnded stays).
uint32_t receive(std::atomic<uint32_t>& word);

// Copies the bytes [offset, offset + length) of a payload into or out of the slot's data area.
class PayloadSource {
  public:
    virtual ~PayloadSource() = default;
    virtual void fill(uint32_t offset, uint8_t* into, uint32_t length) = 0;
};
class PayloadSink {
  public:
    virtual ~PayloadSink() = default;
    // Called before the first part with the payload's whole length.
    virtual void begin(uint32_t totalLength) = 0;
    virtual void take(uint32_t offset, const uint8_t* from, uint32_t length) = 0;
};

// Sends a payload of totalLength bytes as message finalKind on out, in parts when it does not
// fit (partKind, each answered kPartTaken on in). Answers finalKind's send, or the message that
// came on in instead of kPartTaken (kHostEnded).
uint32_t sendPayload(Slot& slot, std::atomic<uint32_t>& out, std::atomic<uint32_t>& in,
                     uint32_t partKind, uint32_t finalKind, uint32_t totalLength,
                     PayloadSource& source);
// Receives a payload whose first message, already received, is first (partKind or finalKind):
// takes every part into sink, answering kPartTaken on out, until finalKind. Answers finalKind,
// or the message that broke the sequence (kHostEnded).
uint32_t receivePayload(Slot& slot, std::atomic<uint32_t>& in, std::atomic<uint32_t>& out,
                        uint32_t first, uint32_t partKind, uint32_t finalKind, PayloadSink& sink);

// A payload from or into plain memory.
class MemorySource final : public PayloadSource {
  public:
    explicit MemorySource(const uint8_t* bytes) : bytes_(bytes) {}
    void fill(uint32_t offset, uint8_t* into, uint32_t length) override;

  private:
    const uint8_t* bytes_;
};

}  // namespace quarndex::channel
