// The channel between the hosted form's two processes: the 64-bit bridge in the JVM and the
// 32-bit host that runs the core. Below both; built for both widths, so every field is of fixed
// width and no address crosses.
//
// The shared memory is made of segments, each a header and kSlotCount slots. A Java thread that
// makes a native call takes a free slot for the whole call; the host serves each slot on a
// thread of its own, so calls from many Java threads run at once and a storage command that
// blocks holds up only its own slot. The first segment is handed to the host at its start; when
// every slot is busy the bridge makes another and hands it to the running host through the
// lifeline, which answers it on the first segment's segmentAnswer, so that any number of calls
// run at once (up to kSegmentLimit segments, more than the 32-bit host has room for). A slot
// carries one request and its reply; while startCallbackThread's request is open, its slot also
// carries the events, host to bridge, each answered before the next.
//
// Each slot has two message words, one per direction, each with a single writer and a single
// reader at any time:
//   - the sender writes the payload into the slot, then stores the message kind with an
//     exchange; when the old value was kSleeping the reader sleeps and is woken;
//   - the reader spins a little on the word (unless a quarter of the processors already spin
//     in its process), then marks it kSleeping and sleeps; it consumes a message by putting
//     kNone in its place (only if the word still holds it).
// A payload larger than the slot's data area goes in parts: each part but the last is sent as
// the Part kind, full, and answered kPartTaken; the last, the final kind, holds exactly the rest.
//
// The bridge trusts nothing that the shared memory holds: the host runs the storage library,
// which can write anywhere in the host's memory. So on the bridge's side
//   - every call has a number of its own, put in requestNumber; every message the host sends for
//     the call (parts taken, reply, events) carries it in replyNumber;
//   - each length is read once and bounded by what the caller can take before anything is
//     copied or allocated; a message that does not fit the protocol breaks it, and the bridge
//     ends the host;
//   - the host's end is known from the bridge's own sources (its child's end) and kept in its
//     own memory: a waiting bridge thread sleeps at most kRecheckMilliseconds at a time and looks
//     at that record, not at a word the host could have written, so no call can wait for ever.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/hosted.h"

namespace quarndex::channel {

inline constexpr uint32_t kMagic = 0x48435851;  // "QXCH"
inline constexpr uint32_t kLayoutVersion = 3;
// Per segment; at most 64: the bridge keeps a segment's free slots in one word.
inline constexpr uint32_t kSlotCount = 64;
// The segments a channel can have: each slot's thread in the host has a stack of
// kSlotStackBytes, so the host's 4 GiB of address space (2 GiB on Windows) hold fewer slots than
// these. A call beyond what the host could take waits for a slot to come free.
inline constexpr uint32_t kSegmentLimit = 128;
// The stack of a slot's thread in the host, on which the storage library's calls run: three
// times what a 32-bit JVM gives its own threads, which run them in-process.
inline constexpr size_t kSlotStackBytes = 1024 * 1024;
inline constexpr uint32_t kSlotDataSize = 64 * 1024;
// The longest version text the host may send: the core's own buffer for it.
inline constexpr uint32_t kVersionTextLimit = 300;
// How long a bridge thread sleeps on a shared word before it looks at its own record of the
// host's end again. The host's end wakes every sleeper at once; this bounds only a wake that a
// faulty host (or a process it left behind) took away by rewriting the word.
inline constexpr uint32_t kRecheckMilliseconds = 250;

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
    // The bridge's own answer, never a message of the host's: the host has ended. The watch
    // thread also leaves it on the bridge's words so that no bridge thread goes to sleep anew.
    kHostEnded,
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
    // Writes out the host's buffered console text: the bridge asks for it before a line of its
    // own, so that the plug-in's output keeps its order.
    kFlushConsole,
};

// Flags of a request.
inline constexpr uint32_t kFlagArrayNull = 0x1;         // the Java array was null
inline constexpr uint32_t kFlagHasCallback = 0x2;       // startCallbackThread: pluginCallback found
inline constexpr uint32_t kFlagTextNull = 0x4;          // a log call's text was null
inline constexpr uint32_t kFlagTextUnobtained = 0x8;    // its characters could not be obtained
inline constexpr uint32_t kFlagEventUnobtained = 0x10;  // a log call's event array could not be
// Flags of an event: the library raised it with a null pointer.
inline constexpr uint32_t kFlagEventNoData = 0x20;
// A command's array that the bridge could not take (no memory for its reply): nothing is sent.
inline constexpr uint32_t kFlagArrayUnobtained = 0x40;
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
    int32_t argument;        // a log call's severity; startCallbackThread's buffer length
    uint32_t totalLength;    // the whole payload of the message under way
    uint32_t partLength;     // the bytes of it in data
    uint32_t sections[3];    // a log call's payload: event bytes, UTF-8 bytes, UTF-16 units
    uint32_t requestNumber;  // the bridge's number for the call under way
    uint32_t replyNumber;    // the host's copy of it on every message it sends for that call
    uint8_t pad1[20];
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
    // The slots that have a host thread, counted up by the host as each starts (and woken): the
    // bridge takes only those. Each slot's thread starts the next one's at its first request.
    std::atomic<uint32_t> servedSlots;
    // First segment only, set by the host: its answer to the last segment handed to it, the
    // segment's index times 2, plus 1 when it serves it.
    std::atomic<uint32_t> segmentAnswer;
    uint32_t segmentIndex;  // which segment of the channel this is
    // What the bridge answers for a call the host ends under: the host's own answers when no
    // library is bound, so that the bridge needs no record knowledge of its own.
    int32_t unboundResult;
    uint32_t versionFailureLength;
    char versionFailure[300];
    // Set by the bridge: the event delivery was stopped while no host ran. The host makes that
    // stop before it serves, as the in-process plug-in keeps a stop for the life of the process.
    uint32_t stoppedBefore;
};
static_assert(sizeof(Header) % 64 == 0);

inline constexpr size_t kMemorySize = sizeof(Header) + kSlotCount * sizeof(Slot);

// The offsets of every word in a segment that a side ever sleeps on (the header's hostState,
// servedSlots and segmentAnswer, each slot's toHost and toBridge), ascending: the shared memory
// is made with a wake-up for each.
struct SleptWords {
    uint32_t offsets[3 + 2 * kSlotCount];
};
SleptWords sleptWords();

inline Header& headerOf(uint8_t* base) {
    return *reinterpret_cast<Header*>(base);
}
inline Slot& slotOf(uint8_t* base, uint32_t index) {
    return reinterpret_cast<Slot*>(base + sizeof(Header))[index];
}

// Whether a segment's header is the one the bridge of process starter wrote as its segment index.
bool isSegment(const Header& header, uint32_t index, intptr_t starter);

// Host: the channel that its command line (quarndexhost --channel MEMORY LIFELINE SIZE STARTER)
// hands it, mapped and checked, with the host's life bound to its starter's. The reason,
// worded for the host's refusal, when it was not started so; otherwise lifeline is its end of
// the lifeline.
std::optional<std::string> takeHandedChannel(int argc, char** argv, hosted::SharedMemory& memory,
                                             intptr_t& lifeline);

// Sends a message on word (see the protocol above).
void send(std::atomic<uint32_t>& word, uint32_t message);
// Waits for the next message on word and consumes it. With ended (the bridge's record of the
// host's end), sleeps at most kRecheckMilliseconds at a time and answers kHostEnded as soon as
// the record says so, whatever the word holds.
uint32_t receive(std::atomic<uint32_t>& word, const std::atomic<bool>* ended = nullptr);

// Copies the bytes [offset, offset + length) of a payload into or out of the slot's data area.
class PayloadSource {
  public:
    virtual ~PayloadSource() = default;
    virtual void fill(uint32_t offset, uint8_t* into, uint32_t length) = 0;
};
class PayloadSink {
  public:
    virtual ~PayloadSink() = default;
    // Called before the first part with the payload's whole length, at most the receiver's
    // limit; every take lies within it.
    virtual void begin(uint32_t totalLength) = 0;
    virtual void take(uint32_t offset, const uint8_t* from, uint32_t length) = 0;
    // Called once the whole payload has come, and only then.
    virtual void end() {}
};

// Which side of the channel a way serves: the bridge numbers its requests and checks the
// host's messages; the host copies the number onto its messages and trusts the bridge's.
enum class Side { kBridge, kHost };

// One direction of a call's exchange on its slot: out carries this side's messages, in the
// other side's.
struct Way {
    Side side;
    Slot& slot;
    std::atomic<uint32_t>& out;
    std::atomic<uint32_t>& in;
    uint32_t partKind;
    uint32_t finalKind;
    uint32_t number;                           // the call's
    const std::atomic<bool>* ended = nullptr;  // the bridge's record of the host's end
};

// What came of an exchange: message is finalKind when it went through, kHostEnded when the
// host ended, anything else when the other side broke the protocol, which broken then says.
struct Outcome {
    uint32_t message = kNone;
    std::string broken;
};

// Sends message on way.out with the call's number.
void sendMessage(const Way& way, uint32_t message);
// The next message on way.in; on the bridge's side one that does not carry the call's number
// breaks the protocol.
Outcome receiveMessage(const Way& way);
// Sends a payload of totalLength bytes as way.finalKind, in parts when it does not fit
// (way.partKind, each answered kPartTaken).
Outcome sendPayload(const Way& way, uint32_t totalLength, PayloadSource& source);
// Receives a payload whose first message, already received, is first: takes every part into
// sink, answering kPartTaken, until way.finalKind. The payload's length is read once and must
// be at most limit; each part must be whole (a part's kind only while more than a data area
// remains, and then full; the final one exactly the rest).
Outcome receivePayload(const Way& way, uint32_t first, uint32_t limit, PayloadSink& sink);

// A payload of no bytes, both ways.
class NoPayload final : public PayloadSource, public PayloadSink {
  public:
    void fill(uint32_t, uint8_t*, uint32_t) override {}
    void begin(uint32_t) override {}
    void take(uint32_t, const uint8_t*, uint32_t) override {}
};

// A payload from or into plain memory.
class MemorySource final : public PayloadSource {
  public:
    explicit MemorySource(const uint8_t* bytes) : bytes_(bytes) {}
    void fill(uint32_t offset, uint8_t* into, uint32_t length) override;

  private:
    const uint8_t* bytes_;
};

}  // namespace quarndex::channel
