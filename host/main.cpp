// quarndexhost: the 32-bit host of the hosted form. A 64-bit JVM cannot load the 32-bit core or
// the storage library, so its plug-in (the bridge) starts this process and hands it the channel;
// here the same core serves the channel's requests exactly as the in-process exports serve JNI
// calls. Each slot of the channel is served by a thread of its own (see channel/channel.h); the
// channel grows by the segments that the bridge hands over while the host runs.
//
// It runs only as the bridge's host: started with a channel that the bridge made, by the bridge's
// process, and it ends with that process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "commands/dispatcher.h"
#include "events/handoff.h"
#include "lifecycle/front_ends.h"
#include "lifecycle/lifecycle.h"
#include "platform/hosted.h"
#include "records/records.h"
#include "syslog/syslog.h"

using namespace quarndex;
using channel::Slot;

namespace {

// The channel's segments as they were handed over; each is set once, before its first thread
// starts, and stays mapped for the host's life.
uint8_t* segmentBases[channel::kSegmentLimit] = {};

// The bridge takes no longer version text than the core makes.
static_assert(kVersionTextSize <= channel::kVersionTextLimit);

// Above this a slot's own copy is given back after its call: the 32-bit host has room for only a
// few copies of the largest commands at once, and 64 slots that each kept theirs would fill it.
constexpr size_t kKeptBufferLimit = 1024 * 1024;

// A request's payload: where it lies in the slot when it came in one part, else the slot's own
// copy put together from its parts, grown as needed and kept up to kKeptBufferLimit: a steady
// stream of calls of ordinary sizes allocates nothing.
class SlotBuffer final : public channel::PayloadSink {
  public:
    // Served in place, the request's bytes are not copied out and back: the bridge leaves the slot
    // alone until the reply, and only the cache lines that the call changed cross back to it.
    void lieIn(uint8_t* data, uint32_t length) {
        failed_ = false;
        length_ = length;
        view_ = data;
    }
    void begin(uint32_t totalLength) override {
        failed_ = false;
        length_ = totalLength;
        try {
            if (bytes_.size() < totalLength) {
                bytes_.resize(totalLength);
            }
        } catch (const std::bad_alloc&) {
            failed_ = true;
        }
        view_ = bytes_.data();
    }
    void take(uint32_t offset, const uint8_t* from, uint32_t length) override {
        if (!failed_) {
            std::memcpy(bytes_.data() + offset, from, length);
        }
    }
    // After the call has been answered.
    void settle() {
        if (bytes_.capacity() > kKeptBufferLimit) {
            std::vector<uint8_t>().swap(bytes_);
        }
        view_ = nullptr;
        length_ = 0;
    }
    bool failed() const { return failed_; }
    uint8_t* data() { return view_; }
    uint32_t length() const { return length_; }

  private:
    std::vector<uint8_t> bytes_;
    uint8_t* view_ = nullptr;
    uint32_t length_ = 0;
    bool failed_ = false;
};

// The host's side of a call on its slot: what it sends (replies, events, kPartTaken for a
// request's parts) carries the number of the request it serves.
channel::Way hostWay(Slot& slot, uint32_t number, uint32_t partKind, uint32_t finalKind) {
    return {channel::Side::kHost, slot, slot.toBridge, slot.toHost, partKind, finalKind, number};
}

// Sends each event over the slot of the open startCallbackThread request and waits until the
// bridge has called pluginCallback with it: the library's thread is held as in-process.
class ChannelEventSink final : public EventSink {
  public:
    ChannelEventSink(Slot& slot, uint32_t number, uint32_t length, bool hasCallback)
        : slot_(slot), number_(number), length_(length), hasCallback_(hasCallback) {}

    void deliver(const uint8_t* eventData) override {
        if (!hasCallback_) {
            return;  // no pluginCallback: the event is dropped and its library thread let go
        }
        if (dropsEventWithoutData(eventData, length_)) {
            return;
        }
        slot_.flags = eventData == nullptr ? channel::kFlagEventNoData : 0;
        channel::MemorySource source(eventData);
        const channel::Way way = hostWay(slot_, number_, channel::kEventPart, channel::kEvent);
        if (channel::sendPayload(way, eventData == nullptr ? 0 : length_, source).message ==
            channel::kEvent) {
            channel::receive(slot_.toHost);  // kEventDone
        }
    }

  private:
    Slot& slot_;
    uint32_t number_;
    uint32_t length_;
    bool hasCallback_;
};

// A log call's Java arguments as the bridge obtained them: the event record's bytes, the text's
// modified UTF-8 with its NUL, its UTF-16 units.
class ChannelLogArguments final : public LogCallArguments {
  public:
    ChannelLogArguments(const Slot& slot, uint8_t* payload)
        : flags_(slot.flags),
          payload_(payload),
          eventLength_(slot.sections[0]),
          charsLength_(slot.sections[1]),
          units_(slot.sections[2]) {}

    std::optional<std::span<const uint8_t>> eventRecord() override {
        if ((flags_ & (channel::kFlagArrayNull | channel::kFlagEventUnobtained)) != 0) {
            return std::nullopt;
        }
        return std::span<const uint8_t>(payload_, eventLength_);
    }

    AlertText alertText() override {
        if ((flags_ & channel::kFlagTextNull) != 0) {
            return {};
        }
        if ((flags_ & channel::kFlagTextUnobtained) != 0 || charsLength_ == 0) {
            return {.isNull = false, .chars = nullptr};
        }
        return {.isNull = false, .chars = reinterpret_cast<const char*>(payload_ + eventLength_)};
    }

    std::optional<std::u16string> wideText() override {
        if ((flags_ & (channel::kFlagTextNull | channel::kFlagTextUnobtained)) != 0) {
            return std::nullopt;
        }
        try {
            std::u16string wide(units_, u'\0');
            std::memcpy(wide.data(), payload_ + eventLength_ + charsLength_,
                        units_ * sizeof(char16_t));
            return wide;
        } catch (const std::bad_alloc&) {
            return std::nullopt;  // as characters that cannot be obtained
        }
    }

  private:
    uint32_t flags_;
    uint8_t* payload_;
    uint32_t eventLength_;
    uint32_t charsLength_;
    uint32_t units_;
};

void reply(Slot& slot, uint32_t number, bool answer, const uint8_t* payload = nullptr,
           uint32_t length = 0) {
    slot.flags = answer ? channel::kFlagTrue : 0;
    channel::MemorySource source(payload);
    channel::sendPayload(hostWay(slot, number, channel::kReplyPart, channel::kReply), length,
                         source);
}

void serveRequest(Slot& slot, uint32_t number, SlotBuffer& request) {
    switch (slot.operation) {
        case channel::kInit:
            reply(slot, number, quarndexInit());
            return;
        case channel::kExit:
            reply(slot, number, quarndexExit());
            return;
        case channel::kVersion: {
            const std::string text = getVersion();
            reply(slot, number, true, reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<uint32_t>(text.size()));
            return;
        }
        case channel::kCommand:
            if ((slot.flags & (channel::kFlagArrayNull | channel::kFlagArrayUnobtained)) != 0 ||
                request.failed()) {
                reportCommandArrayNotObtained((slot.flags & channel::kFlagArrayNull) != 0);
                reply(slot, number, false);
                return;
            }
            // Whether the bridge may answer into the array should this host end under the
            // command.
            slot.sections[2] = hasResultWord(std::span(request.data(), request.length())) ? 1 : 0;
            processNativeCommand(std::span(request.data(), request.length()),
                                 &libraryEventCallback);
            reply(slot, number, true, request.data(), request.length());
            return;
        case channel::kStartCallbackThread: {
            const bool hasCallback = (slot.flags & channel::kFlagHasCallback) != 0;
            if (!hasCallback) {
                reportNoCallbackMethod();
            }
            ChannelEventSink sink(slot, number, static_cast<uint32_t>(slot.argument), hasCallback);
            runDeliveryLoop(sink);
            reply(slot, number, true);
            return;
        }
        case channel::kFlushConsole:
            std::fflush(nullptr);
            reply(slot, number, true);
            return;
        case channel::kStopCallbackThread:
            stopCallbackThread();
            reply(slot, number, true);
            return;
        case channel::kSystemLogWin:
        case channel::kSystemLogLin:
        case channel::kSystemLogSolaris: {
            if (request.failed()) {
                reply(slot, number, false);
                return;
            }
            ChannelLogArguments arguments(slot, request.data());
            if (slot.operation == channel::kSystemLogWin) {
                systemLogWin(arguments, slot.argument);
            } else if (slot.operation == channel::kSystemLogLin) {
                systemLogLin(arguments, slot.argument);
            } else {
                systemLogSolaris(arguments);
            }
            reply(slot, number, true);
            return;
        }
        default:
            reply(slot, number, false);
            return;
    }
}

// Serves the slot of the channel's number index (its segment's kSlotCount slots after those of
// the segments before it).
void serveSlot(uint32_t index) {
    uint8_t* base = segmentBases[index / channel::kSlotCount];
    Slot& slot = channel::slotOf(base, index % channel::kSlotCount);
    std::atomic<uint32_t>& served = channel::headerOf(base).servedSlots;
    served.fetch_add(1);
    hosted::wakeAll(served);
    SlotBuffer request;
    bool nextStarted = false;
    for (;;) {
        const uint32_t first = channel::receive(slot.toHost);
        // The bridge takes the lowest free slot: the first request on this one means every
        // lower slot is busy, so the next slot's thread is started now, off the calls' path.
        // No thread now: the next request on this slot tries again; meanwhile the bridge takes
        // only the slots that are served.
        if (!nextStarted && (index + 1) % channel::kSlotCount != 0) {
            nextStarted = hosted::startThread(serveSlot, index + 1, channel::kSlotStackBytes);
        }
        const uint32_t number = slot.requestNumber;
        const channel::Way way = hostWay(slot, number, channel::kRequestPart, channel::kRequest);
        if (first == channel::kRequest && slot.totalLength <= channel::kSlotDataSize) {
            request.lieIn(slot.data, slot.totalLength);
        } else if (channel::receivePayload(way, first, UINT32_MAX, request).message !=
                   channel::kRequest) {
            continue;  // out of step: the bridge never sends that
        }
        try {
            serveRequest(slot, number, request);
        } catch (...) {
            std::printf("quarndexhost: internal error, the call was abandoned\n");
            reply(slot, number, false);
        }
        request.settle();
    }
}

// Takes each segment that the bridge hands over, until the lifeline ends (the JVM has, or let the
// host go), and answers it on the first segment: served, or not (no room for its mapping or its
// first thread).
void takeSegments(intptr_t lifeline, channel::Header& first) {
    uint32_t next = 1;
    hosted::SharedMemory handed;
    while (hosted::awaitLifeline(lifeline, channel::kMemorySize, handed)) {
        const uint32_t index = next++;
        const bool fits = handed.base != nullptr && index < channel::kSegmentLimit &&
                          channel::isSegment(channel::headerOf(handed.base), index,
                                             static_cast<intptr_t>(first.starterId));
        bool served = false;
        if (fits) {
            segmentBases[index] = handed.base;
            served = hosted::startThread(serveSlot, index * channel::kSlotCount,
                                         channel::kSlotStackBytes);
            if (!served) {
                segmentBases[index] = nullptr;
            }
        }
        if (!served) {
            hosted::releaseSharedMemory(handed);
        }
        first.segmentAnswer.store(index * 2 + (served ? 1 : 0), std::memory_order_release);
        hosted::wakeAll(first.segmentAnswer);
    }
}

[[noreturn]] void refuse(const char* why) {
    std::fprintf(stderr,
                 "quarndexhost: %s; it runs only as the host of the quarndexjni plug-in, which "
                 "starts it\n",
                 why);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // First, before anything can write: a failing write must cost that write only.
    hosted::adoptJvmSurroundings();
    hosted::nameHostProcess();
    hosted::SharedMemory memory;
    intptr_t lifeline = -1;
    if (const std::optional<std::string> why =
            channel::takeHandedChannel(argc, argv, memory, lifeline)) {
        refuse(why->c_str());
    }
    channel::Header& header = channel::headerOf(memory.base);
    segmentBases[0] = memory.base;

    // What the bridge answers for a call that this host ends under.
    header.unboundResult = kResultLibraryNotBound;
    const std::string failure = versionFailureText();
    header.versionFailureLength =
        static_cast<uint32_t>(std::min(failure.size(), sizeof header.versionFailure));
    std::memcpy(header.versionFailure, failure.data(), header.versionFailureLength);
    header.hostId = static_cast<uint32_t>(hosted::currentProcessId());

    if (header.stoppedBefore != 0) {
        stopCallbackThread();
    }
    if (!hosted::startThread(serveSlot, 0, channel::kSlotStackBytes)) {
        refuse("it could not start a thread");
    }
    header.hostState.store(channel::kHostReady, std::memory_order_release);
    hosted::wakeAll(header.hostState);

    // The JVM has ended, or let the host go: write out what is buffered, as the JVM's own end
    // does for the in-process plug-in, and end. The JVM's end waits for the output only, which it
    // learns from hostState: on Windows its watch of this process has ended with its other
    // threads by then.
    takeSegments(lifeline, header);
    std::fflush(nullptr);
    header.hostState.store(channel::kHostGone, std::memory_order_release);
    hosted::wakeAll(header.hostState);
    hosted::endHostProcess(0);
}
