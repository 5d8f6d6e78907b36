// A quarndexhost for the hosted form's isolation tests: the bridge starts it as it starts the real
// host (same arguments, same channel checks, ready the same way), but it runs no core. It answers
// every call itself: quarndexInit and quarndexExit true, the version "hostile 1", a command
// echoed with result word 0. In the mode that QUARNDEX_TEST_HOSTILE names it breaks the channel's
// protocol once, in one precise way, as a host whose memory the storage library wrote over could.
//
// While the file that QUARNDEX_TEST_HOSTILE_MARKER names exists it is the real host at once
// (QUARNDEX_TEST_REAL_HOST, with the same descriptors and arguments); on Windows, where no other
// program could take over its handles, it serves well-behaved instead. A mode that misbehaves
// once makes that file as it starts, so that the next host the bridge starts is one that works;
// the modes that end before ready do so at every start.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "platform/hosted.h"
#include "tests/jvm/hostile_host/hostile_host_os.h"

using namespace quarndex;
using channel::Slot;

namespace {

// The answers the real host gives without a library: the bridge answers them when a host ends
// under a call.
constexpr uint32_t kLibraryNotBound = 0xE0510001;
constexpr char kVersionFailure[] =
    "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.";
constexpr char kVersionText[] = "hostile 1";
// The exit code of a mode that ends the host itself.
constexpr int kEndCode = 3;

enum class Mode {
    kServe,
    kKilledBeforeReady,     // killed by itself, the channel mapped, just before it is ready
    kExitBeforeReady,       // exit code 127 before it touches the channel, as a loader's
    kVersionShortPart,      // an 8-byte part, then a full one under a rewritten total length
    kVersionHugeLength,     // a version text of 0xFFFFFFF0 bytes
    kVersionEvent,          // an event where getVersion's reply is due
    kVersionUnknownKind,    // a message kind of all ones
    kVersionNotUtf8,        // a version text that is not modified UTF-8
    kStaleNumber,           // quarndexInit answered with the number of the call before
    kStrayHostEnded,        // the bridge's own kHostEnded on slot 0 between two calls
    kCommandTooLong,        // a command reply one byte longer than the array
    kPartAnsweredAsReply,   // a request's first part answered with a reply, not kPartTaken
    kEventWithoutCallback,  // events for a loop whose object has no pluginCallback
    kCommandNoWake,         // each published by a plain store, no wake, then _exit
    kLoopNoWake,
    kEventNoWake,
    kCommandCutTaken,    // a reply in parts, cut short by the host's end; the command marked taken
    kCommandCutUntaken,  // the same, not marked taken
    kShrinkChannel,      // the channel's memory cut to no bytes, as the host's own file
    kRefuseSegments,     // every segment the bridge hands over refused; each command held 1 s
};

struct NamedMode {
    const char* name;
    Mode mode;
};

constexpr NamedMode kModes[] = {
    {"serve", Mode::kServe},
    {"killed-before-ready", Mode::kKilledBeforeReady},
    {"exit-127-before-ready", Mode::kExitBeforeReady},
    {"version-short-part", Mode::kVersionShortPart},
    {"version-huge-length", Mode::kVersionHugeLength},
    {"version-event", Mode::kVersionEvent},
    {"version-unknown-kind", Mode::kVersionUnknownKind},
    {"version-not-utf8", Mode::kVersionNotUtf8},
    {"stale-number", Mode::kStaleNumber},
    {"stray-host-ended", Mode::kStrayHostEnded},
    {"command-too-long", Mode::kCommandTooLong},
    {"part-answered-as-reply", Mode::kPartAnsweredAsReply},
    {"event-without-callback", Mode::kEventWithoutCallback},
    {"command-no-wake", Mode::kCommandNoWake},
    {"loop-no-wake", Mode::kLoopNoWake},
    {"event-no-wake", Mode::kEventNoWake},
    {"command-cut-taken", Mode::kCommandCutTaken},
    {"command-cut-untaken", Mode::kCommandCutUntaken},
    {"shrink-channel", Mode::kShrinkChannel},
    {"refuse-segments", Mode::kRefuseSegments},
};

Mode mode = Mode::kServe;
uint8_t* channelBase = nullptr;
std::atomic<bool> misbehaved{false};

// The delivery loop of a well-behaved host waits for the stop.
std::mutex loopMutex;
std::condition_variable loopStopped;
bool stopped = false;

// A line on the JVM's console, at once: the tests read what the host saw.
void say(const std::string& line) {
    std::printf("hostile: %s\n", line.c_str());
    std::fflush(stdout);
}

// The mode's misbehaviour comes once per host, at the first call it fits.
bool misbehaveNow(Mode wanted) {
    return mode == wanted && !misbehaved.exchange(true);
}

void post(Slot& slot, uint32_t number, uint32_t kind) {
    slot.replyNumber = number;
    channel::send(slot.toBridge, kind);
}

uint32_t awaitBridge(Slot& slot) {
    return channel::receive(slot.toHost);
}

// A request's payload, each part but the last answered as the real host answers it.
std::vector<uint8_t> takeRequest(Slot& slot, uint32_t first, uint32_t number) {
    std::vector<uint8_t> bytes;
    for (uint32_t kind = first;; kind = awaitBridge(slot)) {
        const uint32_t length = std::min(slot.partLength, channel::kSlotDataSize);
        bytes.insert(bytes.end(), slot.data, slot.data + length);
        if (kind != channel::kRequestPart) {
            return bytes;
        }
        if (misbehaveNow(Mode::kPartAnsweredAsReply)) {
            slot.totalLength = 0;
            slot.partLength = 0;
            post(slot, number, channel::kReply);
            hostile::awaitOwnEnd();  // until the bridge ends this host
        }
        post(slot, number, channel::kPartTaken);
    }
}

// Sends a payload in whole parts, each taken before the next, as the real host does; with
// final false it stops before the last.
void sendPayload(Slot& slot, uint32_t number, uint32_t partKind, uint32_t finalKind,
                 const uint8_t* bytes, uint32_t length, bool final = true) {
    slot.totalLength = length;
    uint32_t offset = 0;
    while (length - offset > channel::kSlotDataSize) {
        std::memcpy(slot.data, bytes + offset, channel::kSlotDataSize);
        slot.partLength = channel::kSlotDataSize;
        post(slot, number, partKind);
        awaitBridge(slot);  // kPartTaken
        offset += channel::kSlotDataSize;
    }
    if (!final) {
        return;
    }
    if (length > offset) {
        std::memcpy(slot.data, bytes + offset, length - offset);
    }
    slot.partLength = length - offset;
    post(slot, number, finalKind);
}

void reply(Slot& slot, uint32_t number, bool answer, const uint8_t* bytes = nullptr,
           uint32_t length = 0) {
    slot.flags = answer ? channel::kFlagTrue : 0;
    sendPayload(slot, number, channel::kReplyPart, channel::kReply, bytes, length);
}

// Waits (bounded) until the bridge sleeps on the word, and a little more: what is stored on it
// then reaches the bridge only if something wakes it.
void awaitSleeper(std::atomic<uint32_t>& word) {
    for (int wait = 0; wait < 5000 && word.load() != channel::kSleeping; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Publishes the message with a plain store, without the wake that send gives, and ends at once:
// a host that dies between the two.
[[noreturn]] void publishAndVanish(Slot& slot, uint32_t number, uint32_t kind) {
    awaitSleeper(slot.toBridge);
    slot.replyNumber = number;
    slot.toBridge.store(kind, std::memory_order_release);
    hostile::endAtOnce(kEndCode);
}

std::vector<uint8_t> pattern(uint32_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i);
    }
    return bytes;
}

void serveVersion(Slot& slot, uint32_t number) {
    if (misbehaveNow(Mode::kVersionShortPart)) {
        // Eight bytes as a part, where a part must be full: the bridge must refuse it before
        // it takes a full part under a total length rewritten to 0xFFFFFFFF.
        slot.flags = channel::kFlagTrue;
        slot.totalLength = 8;
        slot.partLength = 8;
        std::memcpy(slot.data, "hostile ", 8);
        post(slot, number, channel::kReplyPart);
        awaitBridge(slot);
        slot.totalLength = 0xFFFFFFFF;
        slot.partLength = channel::kSlotDataSize;
        std::memset(slot.data, 'x', channel::kSlotDataSize);
        post(slot, number, channel::kReplyPart);
        awaitBridge(slot);
        slot.partLength = channel::kSlotDataSize;
        post(slot, number, channel::kReply);
        hostile::awaitOwnEnd();
    }
    if (misbehaveNow(Mode::kVersionHugeLength)) {
        slot.flags = channel::kFlagTrue;
        slot.totalLength = 0xFFFFFFF0;
        slot.partLength = channel::kSlotDataSize;
        std::memset(slot.data, 'x', channel::kSlotDataSize);
        post(slot, number, channel::kReplyPart);
        hostile::awaitOwnEnd();
    }
    if (misbehaveNow(Mode::kVersionEvent)) {
        slot.totalLength = 0;
        slot.partLength = 0;
        post(slot, number, channel::kEvent);
        hostile::awaitOwnEnd();
    }
    if (misbehaveNow(Mode::kVersionUnknownKind)) {
        post(slot, number, 0xFFFFFFFF);
        hostile::awaitOwnEnd();
    }
    if (misbehaveNow(Mode::kVersionNotUtf8)) {
        // A lone continuation byte, a truncated sequence, bytes no UTF-8 has, and a text that
        // ends inside a sequence.
        static constexpr uint8_t kText[] = {'h', 0x80, 'o', 0xC3, 's', 0xFF, 0xFE, 't', 0xE2, 0x82};
        reply(slot, number, true, kText, sizeof kText);
        return;
    }
    reply(slot, number, true, reinterpret_cast<const uint8_t*>(kVersionText),
          sizeof kVersionText - 1);
}

void serveCommand(Slot& slot, uint32_t number, std::vector<uint8_t>& request) {
    const bool hasResultWord = request.size() >= 4;
    if (misbehaveNow(Mode::kCommandCutTaken) || misbehaveNow(Mode::kCommandCutUntaken)) {
        slot.sections[2] = mode == Mode::kCommandCutTaken ? 1 : 0;
        const std::vector<uint8_t> answer = pattern(static_cast<uint32_t>(request.size()), 0x5A);
        slot.flags = channel::kFlagTrue;
        sendPayload(slot, number, channel::kReplyPart, channel::kReply, answer.data(),
                    static_cast<uint32_t>(answer.size()), false);
        hostile::endAtOnce(kEndCode);
    }
    slot.sections[2] = hasResultWord ? 1 : 0;
    if (hasResultWord) {
        std::memset(request.data(), 0, 4);
    }
    if (mode == Mode::kRefuseSegments) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (misbehaveNow(Mode::kCommandTooLong)) {
        request.push_back(0x5A);
    }
    if (misbehaveNow(Mode::kCommandNoWake)) {
        const uint32_t length =
            std::min<uint32_t>(static_cast<uint32_t>(request.size()), channel::kSlotDataSize);
        std::memcpy(slot.data, request.data(), length);
        slot.flags = channel::kFlagTrue;
        slot.totalLength = length;
        slot.partLength = length;
        publishAndVanish(slot, number, channel::kReply);
    }
    reply(slot, number, true, request.data(), static_cast<uint32_t>(request.size()));
}

void serveLoop(Slot& slot, uint32_t number) {
    const auto length = static_cast<uint32_t>(std::max(slot.argument, 0));
    if (misbehaveNow(Mode::kEventWithoutCallback)) {
        say(std::string("a loop ") +
            ((slot.flags & channel::kFlagHasCallback) != 0 ? "with" : "without") +
            " pluginCallback");
        const std::vector<uint8_t> event = pattern(length, 0x30);
        for (int sent = 1; sent <= 3; ++sent) {
            slot.flags = 0;
            sendPayload(slot, number, channel::kEventPart, channel::kEvent, event.data(), length);
            if (awaitBridge(slot) == channel::kEventDone) {
                say("event " + std::to_string(sent) + " answered");
            }
        }
        reply(slot, number, true);
        return;
    }
    if (misbehaveNow(Mode::kLoopNoWake)) {
        slot.flags = channel::kFlagTrue;
        slot.totalLength = 0;
        slot.partLength = 0;
        publishAndVanish(slot, number, channel::kReply);
    }
    if (misbehaveNow(Mode::kEventNoWake)) {
        const uint32_t fits = std::min(length, channel::kSlotDataSize);
        const std::vector<uint8_t> event = pattern(fits, 0x30);
        std::memcpy(slot.data, event.data(), fits);
        slot.flags = 0;
        slot.totalLength = fits;
        slot.partLength = fits;
        publishAndVanish(slot, number, channel::kEvent);
    }
    {
        std::unique_lock lock(loopMutex);
        loopStopped.wait(lock, [] { return stopped; });
    }
    reply(slot, number, true);
}

void serveRequest(Slot& slot, uint32_t number, std::vector<uint8_t>& request) {
    switch (slot.operation) {
        case channel::kInit:
            if (misbehaveNow(Mode::kStaleNumber)) {
                slot.flags = channel::kFlagTrue;
                slot.totalLength = 0;
                slot.partLength = 0;
                post(slot, number - 1, channel::kReply);
                hostile::awaitOwnEnd();
            }
            reply(slot, number, true);
            return;
        case channel::kVersion:
            serveVersion(slot, number);
            return;
        case channel::kCommand:
            serveCommand(slot, number, request);
            return;
        case channel::kStartCallbackThread:
            serveLoop(slot, number);
            return;
        case channel::kStopCallbackThread: {
            std::lock_guard lock(loopMutex);
            stopped = true;
            loopStopped.notify_all();
        }
            reply(slot, number, true);
            return;
        default:  // quarndexExit and the log calls
            reply(slot, number, true);
            return;
    }
}

void serveSlot(uint32_t index) {
    Slot& slot = channel::slotOf(channelBase, index);
    std::atomic<uint32_t>& served = channel::headerOf(channelBase).servedSlots;
    served.fetch_add(1);
    hosted::wakeAll(served);
    bool nextStarted = false;
    for (;;) {
        const uint32_t first = awaitBridge(slot);
        if (!nextStarted && index + 1 < channel::kSlotCount) {
            try {
                std::thread(serveSlot, index + 1).detach();
                nextStarted = true;
            } catch (const std::system_error&) {
                // the next request tries again
            }
        }
        const uint32_t number = slot.requestNumber;
        std::vector<uint8_t> request = takeRequest(slot, first, number);
        serveRequest(slot, number, request);
        if (index == 0 && misbehaveNow(Mode::kStrayHostEnded)) {
            // Once the bridge has taken the reply, the bridge's own "host ended" where its next
            // call on this slot will look; this slot serves no more.
            for (int wait = 0; wait < 5000 && slot.toBridge.load() == channel::kReply; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            channel::send(slot.toBridge, channel::kHostEnded);
            say("kHostEnded left on slot 0");
            hostile::awaitOwnEnd();
        }
    }
}

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "hostile quarndexhost: %s\n", why.c_str());
    std::exit(2);
}

bool exists(const char* file) {
    std::FILE* opened = std::fopen(file, "rb");
    if (opened != nullptr) {
        std::fclose(opened);
    }
    return opened != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const char* marker = std::getenv("QUARNDEX_TEST_HOSTILE_MARKER");
    const bool misbehavedBefore = marker != nullptr && exists(marker);
    if (misbehavedBefore && hostile::kCanBecomeRealHost) {
        if (const char* real = std::getenv("QUARNDEX_TEST_REAL_HOST")) {
            hostile::becomeRealHost(real, argv);
        }
        refuse(std::string("the real host cannot be run: ") + std::strerror(errno));
    }
    const char* named = std::getenv("QUARNDEX_TEST_HOSTILE");
    const std::string wanted = misbehavedBefore ? "serve" : named != nullptr ? named : "serve";
    const auto found = std::find_if(std::begin(kModes), std::end(kModes),
                                    [&](const NamedMode& entry) { return wanted == entry.name; });
    if (found == std::end(kModes)) {
        refuse("no mode " + wanted);
    }
    mode = found->mode;
    if (mode == Mode::kExitBeforeReady) {
        std::exit(127);
    }
    if (marker != nullptr && mode != Mode::kServe && mode != Mode::kKilledBeforeReady) {
        if (std::FILE* file = std::fopen(marker, "w")) {
            std::fclose(file);
        }
    }

    // As the real host.
    hosted::nameHostProcess();
    hosted::SharedMemory memory;
    intptr_t lifeline = -1;
    if (const std::optional<std::string> why =
            channel::takeHandedChannel(argc, argv, memory, lifeline)) {
        refuse(*why);
    }
    channel::Header& header = channel::headerOf(memory.base);
    channelBase = memory.base;
    header.unboundResult = static_cast<int32_t>(kLibraryNotBound);
    header.versionFailureLength = sizeof kVersionFailure - 1;
    std::memcpy(header.versionFailure, kVersionFailure, sizeof kVersionFailure - 1);
    header.hostId = static_cast<uint32_t>(hosted::currentProcessId());

    if (mode == Mode::kKilledBeforeReady) {
        hostile::killItself();
    }
    if (mode == Mode::kShrinkChannel) {
        say(hostile::shrinkMemory(memory.handle));
    }
    std::thread(serveSlot, 0).detach();
    header.hostState.store(channel::kHostReady, std::memory_order_release);
    hosted::wakeAll(header.hostState);

    if (mode == Mode::kRefuseSegments) {
        hosted::SharedMemory handed;
        for (uint32_t index = 1; hosted::awaitLifeline(lifeline, channel::kMemorySize, handed);
             ++index) {
            hosted::releaseSharedMemory(handed);
            header.segmentAnswer.store(index * 2);
            hosted::wakeAll(header.segmentAnswer);
        }
    } else {
        hosted::awaitLifelineEnd(lifeline);
    }
    std::fflush(nullptr);
    header.hostState.store(channel::kHostGone, std::memory_order_release);
    hosted::wakeAll(header.hostState);
    hosted::endHostProcess(0);
}
