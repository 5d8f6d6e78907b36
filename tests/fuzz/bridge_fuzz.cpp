// The hosted form's bridge (bridge/exports.cpp and bridge/host_link.cpp over channel/channel.cpp,
// the real code) against a host that plays the input. The operating-system layer is a fake in
// which the host is a thread of this process (fake_hosted_os.h); the JVM is a fake JNIEnv
// (fuzz_jni.h).
//
// The input: byte 0 gives the number of calls (1 to 8), then 4 bytes for each (which native, the
// size of its array, the array's fill, options); the rest is the hosts' script, read on by each
// host that the calls start, one after another. Wherever the script is silent, and once it has
// run out, a host does what a real one does: it gets ready, answers each request, ends a delivery
// loop. A step of the script either changes something (a field of the slot or of the header,
// the data) or ends the host's turn (a message of any kind, with or without a wake; an event or a
// reply of any length; nothing; its end); the bridge's next message starts the next turn, so the
// host never writes while the bridge reads what it sent.
//
// What must hold besides the sanitizers and the fake JNIEnv's rules: every call returns; while a
// host follows the protocol it receives exactly the request that the call sent; a Java array is
// written only with a whole reply or event that the host sent (a command's array also with the
// host's unbound result in its first four bytes when the host ended under it), an event buffer
// only before pluginCallback; getVersion answers a reply's text or a host's failure text; a true
// answer comes from a reply that said true; and the bridge never waits for a host that followed
// the protocol and has nothing to answer.
#include <stdio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel.h"
#include "plugins_QuarndexPlugin.h"
#include "tests/fakes/modified_utf8.h"
#include "tests/fuzz/fake_hosted_os.h"
#include "tests/fuzz/fuzz_jni.h"
#include "tests/fuzz/fuzz_support.h"

namespace quarndex::fuzzing {
namespace {

using channel::Header;
using channel::kSlotDataSize;
using channel::Slot;

constexpr int32_t kLibraryNotBound = static_cast<int32_t>(0xE0510001u);
constexpr char kVersionFailure[] =
    "1.14 Quarndex Version: Failed to Get the version of the quarndexKT or QuarndexKT2.";
constexpr char kVersionText[] = "1.14 Quarndex Version 7.3.fuzz";
// A host that waits this long for a bridge that does not sleep on it ends.
constexpr auto kLongestWait = std::chrono::seconds(5);

// ---- what the calls sent and what the hosts answered ----------------------------------------

// The request that the call under way sends.
struct Sent {
    uint32_t operation = 0;
    uint32_t flags = 0;
    int32_t argument = 0;
    uint32_t sections[3] = {};
    std::vector<uint8_t> payload;
};

// What the hosts sent back during the call under way, as the bridge can have taken it.
struct Answers {
    std::vector<std::vector<uint8_t>> replies;  // every whole reply
    bool trueReply = false;                     // one of them with kFlagTrue
    bool requestArrived = false;                // a host received the whole request
    std::optional<std::vector<uint8_t>> event;  // the last whole event, not delivered yet
    int hostEnds = 0;                           // the hosts that ended during the call
    // The first of them ended while the call waited for a slot of it, and no start was tried
    // since: the call is owed its second attempt.
    bool owedNewHost = false;
};

std::mutex oracleMutex;
Sent sent;
Answers answers;
// Of every host that got ready during this input: what the bridge reads from its header.
std::vector<int32_t> unboundResults;
std::vector<std::string> versionFailures;

std::atomic<bool> inputOver{false};
InputReader* hostScript = nullptr;

uint8_t patternByte(uint8_t pattern, uint32_t offset) {
    return static_cast<uint8_t>(pattern + offset * 29 + (offset >> 9));
}

// ---- the host ---------------------------------------------------------------------------------

class Player {
  public:
    explicit Player(FakeHost& os)
        : os_(os), script_(*hostScript), header_(channel::headerOf(os.base)) {}

    void run() {
        check(header_.magic == channel::kMagic && header_.version == channel::kLayoutVersion &&
                  header_.slotCount == channel::kSlotCount &&
                  header_.starterId == static_cast<uint32_t>(getpid()) &&
                  header_.stoppedBefore <= 1,
              "the bridge's header is not a channel's");
        if (!turn()) {
            return;
        }
        for (;;) {
            uint32_t index = 0;
            uint32_t message = 0;
            if (!awaitMessage(index, message)) {
                break;
            }
            if (!onMessage(index, message)) {
                return;
            }
        }
        if (os_.released.load()) {
            header_.hostState.store(channel::kHostGone);
            hosted::wakeAll(header_.hostState);
        }
    }

  private:
    enum class Step { kGoOn, kWait, kEnd };

    // What the bridge takes of a reply or event that is under way.
    struct Shadow {
        std::vector<uint8_t> bytes;
        bool open = false;
        bool numbered = true;  // every message of it carried the call's number
    };

    // A payload the host sends, in parts when longer than the data area: either bytes or a
    // pattern of any length (a length the bridge must refuse is never filled past one part).
    struct Outgoing {
        bool active = false;
        uint32_t partKind = 0, finalKind = 0;
        uint32_t total = 0, offset = 0;
        std::vector<uint8_t> bytes;
        uint8_t pattern = 0;
        bool patterned = false;
    };

    // What a slot's call has got to: one call at a time on each slot, and one thread of the
    // bridge may hold several slots (a line it writes in a delivery loop has a call of its own).
    struct Call {
        uint32_t last = channel::kNone;  // the bridge's last message
        uint32_t number = 0;             // the call's number as the bridge gave it
        bool served = false;             // a message has come, the next slot is served
        std::vector<uint8_t> request;
        bool tainted = false;
        uint32_t operation = 0;  // of the last whole request
        uint32_t replyBase = 0;
        uint32_t bufferLength = 0;
        Outgoing out;
        Shadow replyShadow;
        Shadow eventShadow;
    };

    Slot& slot() { return channel::slotOf(os_.base, slotIndex_); }
    Call& at() { return calls_[slotIndex_]; }
    const Call& at() const { return calls_[slotIndex_]; }

    // Runs steps until one ends the turn; false when the host ends.
    bool turn() {
        for (;;) {
            const Step step = nextStep();
            if (step == Step::kGoOn) {
                continue;
            }
            if (first_) {
                endFirstTurn();
            }
            return step == Step::kWait;
        }
    }

    // The first turn's hostState is published at its end, so that the bridge, once it sees the
    // host ready, reads a header that no longer changes.
    void endFirstTurn() {
        first_ = false;
        if (!pendingState_) {
            return;
        }
        {
            std::lock_guard lock(oracleMutex);
            unboundResults.push_back(header_.unboundResult);
            const size_t length =
                std::min<size_t>(header_.versionFailureLength, sizeof header_.versionFailure);
            versionFailures.emplace_back(header_.versionFailure, length);
        }
        header_.hostState.store(*pendingState_);
        hosted::wakeAll(header_.hostState);
    }

    Step nextStep() {
        if (os_.killed.load()) {
            return Step::kEnd;
        }
        if (script_.remaining() == 0) {
            answerCorrectly();
            return Step::kWait;
        }
        const uint8_t op = script_.byte() % 16;
        if (op != 0 && op != 10 && op != 11) {
            stray();
        }
        Slot& s = slot();
        switch (op) {
            case 0:
                answerCorrectly();
                return Step::kWait;
            case 1: {
                // operation to the padding after replyNumber; never the message words
                const uint32_t at = 68 + (script_.byte() % 15) * 4;
                const uint32_t v = value();
                std::memcpy(reinterpret_cast<uint8_t*>(&s) + at, &v, sizeof v);
                return Step::kGoOn;
            }
            case 2:
                writeHeader(script_.byte() % (sizeof(Header) / 4) * 4, value());
                return Step::kGoOn;
            case 3:
                s.totalLength = value();
                return Step::kGoOn;
            case 4:
                s.partLength = value();
                return Step::kGoOn;
            case 5:
                s.replyNumber =
                    at().number + static_cast<uint32_t>(static_cast<int8_t>(script_.byte()));
                return Step::kGoOn;
            case 6:
            case 7:
                publish(kind(), op == 6);
                return Step::kWait;
            case 8: {
                const uint32_t offset = script_.u16();
                const uint32_t length =
                    std::min<uint32_t>(script_.u16(), kSlotDataSize - offset % kSlotDataSize);
                const uint8_t pattern = script_.byte();
                for (uint32_t i = 0; i < length; ++i) {
                    s.data[offset % kSlotDataSize + i] = patternByte(pattern, i);
                }
                return Step::kGoOn;
            }
            case 9:
                return Step::kEnd;
            case 10: {
                const uint32_t length = lengthOf(at().bufferLength);
                if (!eventFits(length)) {
                    stray();
                }
                const uint8_t pattern = script_.byte();
                s.flags = (script_.byte() & 1) != 0 ? channel::kFlagEventNoData : 0;
                startPatterned(channel::kEventPart, channel::kEvent, length, pattern);
                return Step::kWait;
            }
            case 11: {
                const uint32_t length = lengthOf(at().replyBase);
                if (!replyFits(length)) {
                    stray();
                }
                const uint8_t pattern = script_.byte();
                const uint8_t marks = script_.byte();
                s.flags = (marks & 1) != 0 ? channel::kFlagTrue : 0;
                if ((marks & 2) != 0) {
                    s.sections[2] = (marks >> 2) & 1;
                }
                startPatterned(channel::kReplyPart, channel::kReply, length, pattern);
                return Step::kWait;
            }
            case 12:
                s.flags = value();
                return Step::kGoOn;
            case 13:
                return Step::kWait;  // nothing sent: the bridge waits on
            case 14:
                writeHeader(offsetof(Header, hostState), value());
                return Step::kGoOn;
            default:
                writeHeader(offsetof(Header, servedSlots), value());
                return Step::kGoOn;
        }
    }

    // A step that a real host would not take: from now on the bridge may end this host, and a
    // request under way is no longer the call's alone.
    void stray() {
        os_.faithful.store(false);
        if (at().last == channel::kRequestPart) {
            at().tainted = true;
        }
    }

    // An event or a reply of length that a real host may send now.
    bool eventFits(uint32_t length) const {
        return at().operation == channel::kStartCallbackThread &&
               (at().last == channel::kRequest || at().last == channel::kEventDone) &&
               length <= at().bufferLength;
    }
    bool replyFits(uint32_t length) const {
        if (at().last != channel::kRequest && !(at().last == channel::kEventDone &&
                                                at().operation == channel::kStartCallbackThread)) {
            return false;
        }
        if (at().operation == channel::kCommand) {
            return length <= at().request.size();
        }
        return length <= (at().operation == channel::kVersion ? channel::kVersionTextLimit : 0);
    }

    void writeHeader(uint32_t at, uint32_t v) {
        if (at == offsetof(Header, hostState)) {
            if (first_) {
                pendingState_ = v;
                return;
            }
            header_.hostState.store(v);
            hosted::wakeAll(header_.hostState);
        } else if (at == offsetof(Header, servedSlots)) {
            header_.servedSlots.store(v);
            hosted::wakeAll(header_.servedSlots);
        } else {
            std::memcpy(reinterpret_cast<uint8_t*>(&header_) + at, &v, sizeof v);
        }
    }

    uint32_t value() {
        const uint8_t choice = script_.byte();
        switch (choice % 24) {
            case 0:
                return 0;
            case 1:
                return 1;
            case 2:
                return 2;
            case 3:
                return kSlotDataSize - 1;
            case 4:
                return kSlotDataSize;
            case 5:
                return kSlotDataSize + 1;
            case 6:
                return 0xFFFFFFFFu;
            case 7:
                return 0x80000000u;
            case 8:
                return 0x7FFFFFFFu;
            case 9:
                return channel::kVersionTextLimit;
            case 10:
                return channel::kVersionTextLimit + 1;
            case 11:
                return 4;
            case 12:
                return at().number;
            case 13:
                return at().number + 1;
            case 14:
                return at().number - 1;
            case 15:
                return at().replyBase;
            case 16:
                return at().replyBase + 1;
            case 17:
                return at().bufferLength;
            case 18:
                return channel::kHostEnded;
            case 19:
                return channel::kSlotCount;
            case 20:
                return channel::kSlotCount + 1;
            default:
                return script_.u32();
        }
    }

    // A payload length about base (the array's or the version's limit).
    uint32_t lengthOf(uint32_t base) {
        const uint8_t choice = script_.byte();
        switch (choice % 20) {
            case 0:
                return 0;
            case 1:
                return 1;
            case 2:
                return 3;
            case 3:
                return 4;
            case 4:
                return base > 0 ? base - 1 : 0;
            case 5:
                return base;
            case 6:
                return base + 1;
            case 7:
                return kSlotDataSize - 1;
            case 8:
                return kSlotDataSize;
            case 9:
                return kSlotDataSize + 1;
            case 10:
                return 2 * kSlotDataSize;
            case 11:
                return 2 * kSlotDataSize + 1;
            case 12:
                return channel::kVersionTextLimit - 1;
            case 13:
                return channel::kVersionTextLimit;
            case 14:
                return channel::kVersionTextLimit + 1;
            case 15:
                return 0xFFFFFFFFu;
            case 16:
                return 0x80000000u;
            case 17:
                return base + kSlotDataSize;
            case 18:
                return script_.u16();
            default:
                return script_.u32();
        }
    }

    uint32_t kind() {
        static constexpr uint32_t kKinds[] = {
            channel::kReply,     channel::kReplyPart, channel::kEvent,       channel::kEventPart,
            channel::kPartTaken, channel::kRequest,   channel::kRequestPart, channel::kEventDone,
            channel::kHostEnded, channel::kNone,      channel::kSleeping};
        const uint8_t choice = script_.byte();
        return choice % 16 < std::size(kKinds) ? kKinds[choice % 16] : script_.u32();
    }

    // What a real host does now.
    void answerCorrectly() {
        if (first_) {
            header_.unboundResult = kLibraryNotBound;
            header_.versionFailureLength = sizeof kVersionFailure - 1;
            std::memcpy(header_.versionFailure, kVersionFailure, sizeof kVersionFailure - 1);
            header_.hostId = static_cast<uint32_t>(getpid());
            header_.servedSlots.fetch_add(1);
            hosted::wakeAll(header_.servedSlots);
            pendingState_ = channel::kHostReady;
            return;
        }
        if (at().out.active && at().last == channel::kPartTaken) {
            sendNextPart();
            return;
        }
        Slot& s = slot();
        if (at().last == channel::kRequestPart) {
            s.replyNumber = at().number;
            publish(channel::kPartTaken, true);
            return;
        }
        if (at().last != channel::kRequest) {
            replyEmpty(true);  // the delivery loop's end, after an event
            return;
        }
        switch (s.operation) {
            case channel::kVersion:
                s.flags = channel::kFlagTrue;
                startBytes(
                    std::vector<uint8_t>(kVersionText, kVersionText + sizeof kVersionText - 1));
                return;
            case channel::kCommand: {
                if ((s.flags & (channel::kFlagArrayNull | channel::kFlagArrayUnobtained)) != 0) {
                    replyEmpty(false);
                    return;
                }
                s.sections[2] = at().request.size() >= 4 ? 1 : 0;
                s.flags = channel::kFlagTrue;
                std::vector<uint8_t> done(at().request);
                for (uint8_t& byte : done) {
                    byte = static_cast<uint8_t>(~byte);
                }
                startBytes(std::move(done));
                return;
            }
            case channel::kInit:
            case channel::kExit:
            case channel::kStartCallbackThread:
            case channel::kStopCallbackThread:
            case channel::kSystemLogWin:
            case channel::kSystemLogLin:
            case channel::kSystemLogSolaris:
            case channel::kFlushConsole:
                replyEmpty(true);
                return;
            default:
                replyEmpty(false);
                return;
        }
    }

    void replyEmpty(bool answer) {
        slot().flags = answer ? channel::kFlagTrue : 0;
        startBytes({});
    }

    void startBytes(std::vector<uint8_t> bytes) {
        at().out = {};
        at().out.partKind = channel::kReplyPart;
        at().out.finalKind = channel::kReply;
        at().out.total = static_cast<uint32_t>(bytes.size());
        at().out.bytes = std::move(bytes);
        start();
    }

    void startPatterned(uint32_t partKind, uint32_t finalKind, uint32_t total, uint8_t pattern) {
        at().out = {};
        at().out.partKind = partKind;
        at().out.finalKind = finalKind;
        at().out.total = total;
        at().out.pattern = pattern;
        at().out.patterned = true;
        start();
    }

    void start() {
        at().out.active = true;
        slot().totalLength = at().out.total;
        sendNextPart();
    }

    void sendNextPart() {
        Slot& s = slot();
        const uint32_t rest = at().out.total - at().out.offset;
        const uint32_t length = std::min(rest, kSlotDataSize);
        for (uint32_t i = 0; i < length; ++i) {
            s.data[i] = at().out.patterned ? patternByte(at().out.pattern, at().out.offset + i)
                                           : at().out.bytes[at().out.offset + i];
        }
        s.partLength = length;
        s.replyNumber = at().number;
        at().out.offset += length;
        const bool last = rest <= kSlotDataSize;
        at().out.active = !last;
        publish(last ? at().out.finalKind : at().out.partKind, true);
    }

    // Sends kind on toBridge, and keeps what the bridge may take of it.
    void publish(uint32_t kind, bool wake) {
        Slot& s = slot();
        const bool reply = kind == channel::kReply || kind == channel::kReplyPart;
        const bool event = kind == channel::kEvent || kind == channel::kEventPart;
        if (reply || event) {
            Shadow& shadow = reply ? at().replyShadow : at().eventShadow;
            if (!shadow.open) {
                shadow.bytes.clear();
                shadow.numbered = true;
            }
            shadow.bytes.insert(shadow.bytes.end(), s.data,
                                s.data + std::min(s.partLength, kSlotDataSize));
            shadow.numbered &= s.replyNumber == at().number;
            shadow.open = kind == channel::kReplyPart || kind == channel::kEventPart;
            // One with a message for another call is never taken.
            if (!shadow.open && shadow.numbered) {
                std::lock_guard lock(oracleMutex);
                if (reply) {
                    answers.replies.push_back(shadow.bytes);
                    answers.trueReply |= (s.flags & channel::kFlagTrue) != 0;
                } else {
                    answers.event = shadow.bytes;
                }
            }
        }
        if (wake) {
            channel::send(s.toBridge, kind);
        } else {
            s.toBridge.store(kind, std::memory_order_release);
        }
    }

    bool takeMessage(uint32_t& index, uint32_t& message) {
        for (uint32_t i = 0; i < channel::kSlotCount; ++i) {
            std::atomic<uint32_t>& word = channel::slotOf(os_.base, i).toHost;
            uint32_t seen = word.load(std::memory_order_acquire);
            if (seen > channel::kSleeping && word.compare_exchange_strong(seen, channel::kNone)) {
                index = i;
                message = seen;
                return true;
            }
        }
        return false;
    }

    bool anyMessage() {
        for (uint32_t i = 0; i < channel::kSlotCount; ++i) {
            if (channel::slotOf(os_.base, i).toHost.load() > channel::kSleeping) {
                return true;
            }
        }
        return false;
    }

    // The bridge's next message; false when the host is to end: killed, let go, the input's
    // end, or a bridge that waits for this host while it has nothing to answer.
    bool awaitMessage(uint32_t& index, uint32_t& message) {
        const auto since = std::chrono::steady_clock::now();
        for (;;) {
            if (os_.killed.load() || os_.released.load() || inputOver.load()) {
                return false;
            }
            if (takeMessage(index, message)) {
                return true;
            }
            // A message sent before the bridge went to sleep is seen by now.
            if (std::atomic<uint32_t>* word = bridgeWaitsForHost();
                word != nullptr && !anyMessage()) {
                check(!os_.faithful.load(),
                      "the bridge waits for a host that followed the protocol and has nothing "
                      "to answer");
                if (word == &header_.servedSlots) {
                    std::lock_guard lock(oracleMutex);
                    answers.owedNewHost |= !answers.requestArrived && answers.hostEnds == 0;
                }
                return false;
            }
            const uint32_t seen = hostAttention();
            for (uint32_t i = 0; i < channel::kSlotCount; ++i) {
                uint32_t none = channel::kNone;
                channel::slotOf(os_.base, i)
                    .toHost.compare_exchange_strong(none, channel::kSleeping);
            }
            if (anyMessage()) {
                continue;
            }
            if (std::chrono::steady_clock::now() - since > kLongestWait) {
                check(!os_.faithful.load(),
                      "a host that followed the protocol heard nothing from a busy bridge for 5 s");
                return false;
            }
            awaitHostAttention(seen, 20);
        }
    }

    // False when the host ends.
    bool onMessage(uint32_t index, uint32_t message) {
        check(message == channel::kRequest || message == channel::kRequestPart ||
                  message == channel::kPartTaken || message == channel::kEventDone,
              "the bridge sent a message kind that is not its own");
        slotIndex_ = index;
        Slot& s = slot();
        Call& call = at();
        // As a real host's slot threads do: the first message on a slot starts the next one's.
        if (!call.served && index + 1 < channel::kSlotCount) {
            call.served = true;
            header_.servedSlots.fetch_add(1);
            hosted::wakeAll(header_.servedSlots);
        }
        const uint32_t number = s.requestNumber;
        if (message == channel::kRequest || message == channel::kRequestPart) {
            check(pendingState_ == channel::kHostReady,
                  "a request to a host that never said it was ready");
            if (call.last == channel::kRequestPart) {
                check(number == call.number, "the parts of a request carry different numbers");
            } else {
                check(number > lastNumber_, "a request whose number is not above the last one's");
                lastNumber_ = number;
                call.request.clear();
                call.tainted = false;
            }
            call.number = number;
            call.replyShadow.open = call.eventShadow.open = false;
            call.out.active = false;
            call.request.insert(call.request.end(), s.data,
                                s.data + std::min(s.partLength, kSlotDataSize));
            if (message == channel::kRequest) {
                takeRequest(s, call);
            }
        } else {
            check(number == call.number, "a message of the bridge for another call than its own");
            if (message == channel::kEventDone) {
                call.eventShadow.open = false;
            }
        }
        call.last = message;
        return turn();
    }

    void takeRequest(const Slot& s, Call& call) {
        call.operation = s.operation;
        call.replyBase = s.operation == channel::kVersion
                             ? channel::kVersionTextLimit
                             : static_cast<uint32_t>(call.request.size());
        call.bufferLength = static_cast<uint32_t>(s.argument);
        if (s.operation == channel::kFlushConsole) {
            // The bridge's own, before a line of its own: nothing but the operation.
            check(
                call.tainted || (s.flags == 0 && s.argument == 0 && s.sections[0] == 0 &&
                                 s.sections[1] == 0 && s.sections[2] == 0 && call.request.empty()),
                "a console flush that carries more than its operation");
            return;
        }
        std::lock_guard lock(oracleMutex);
        answers.requestArrived = true;
        if (call.tainted) {
            return;  // the host wrote into the slot between the request's parts
        }
        check(s.operation == sent.operation, "the request's operation is not the call's");
        check(s.flags == sent.flags, "the request's flags are not what the call found");
        check(s.argument == sent.argument, "the request's argument is not the call's");
        check(std::equal(std::begin(s.sections), std::end(s.sections), sent.sections),
              "the request's sections are not the call's");
        check(s.totalLength == sent.payload.size(), "the request's length is not the call's");
        check(call.request == sent.payload, "the request's bytes are not the call's");
    }

    FakeHost& os_;
    InputReader& script_;
    Header& header_;
    std::optional<uint32_t> pendingState_;
    bool first_ = true;
    uint32_t lastNumber_ = 0;  // of the last request, on any slot
    uint32_t slotIndex_ = 0;   // of the bridge's message that began this turn
    std::array<Call, channel::kSlotCount> calls_;
};

void play(FakeHost& host) {
    Player(host).run();
    std::lock_guard lock(oracleMutex);
    ++answers.hostEnds;
}

StartMode startMode() {
    {
        std::lock_guard lock(oracleMutex);
        answers.owedNewHost = false;
    }
    switch (hostScript->byte() % 32) {
        case 28:
            return StartMode::kNoFolder;
        case 29:
            return StartMode::kUnfit;
        case 30:
            return StartMode::kNoMemory;
        case 31:
            return StartMode::kStartFails;
        default:
            return StartMode::kNormal;
    }
}

// ---- the bridge's console ----------------------------------------------------------------------

// Its lines say what the bridge made of an input: shown on stderr when QUARNDEX_FUZZ_CONSOLE is
// set (to replay one), else dropped. Whatever the host does, no native gives up on an internal
// error: every length is bounded before anything is allocated or copied.
bool showConsole = false;

ssize_t consoleWrite(void*, const char* bytes, size_t size) {
    const std::string_view text(bytes, size);
    if (text.find("internal error") != std::string_view::npos) {
        std::fprintf(stderr, "fuzz finding: %.*s", static_cast<int>(size), bytes);
        std::abort();
    }
    if (showConsole) {
        std::fwrite(bytes, 1, size, stderr);
    }
    return static_cast<ssize_t>(size);
}

// ---- the calls --------------------------------------------------------------------------------

FuzzJni* jvm = nullptr;
jobject withCallback = nullptr;
jobject withoutCallback = nullptr;

struct Plan {
    uint8_t native = 0, size = 0, fill = 0, options = 0;
};

constexpr int64_t kNull = -1;
// Array lengths about a slot's data area and the version text's limit.
constexpr int64_t kLengths[] = {kNull, 0,    1,     3,     4,     5,      16,     299,    300,
                                301,   4096, 65535, 65536, 65537, 131072, 131073, 196607, 200000};

int64_t lengthOf(uint8_t choice) {
    return kLengths[choice % std::size(kLengths)];
}

std::vector<uint8_t> filled(int64_t length, uint8_t fill) {
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(length, 0)));
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = patternByte(fill, static_cast<uint32_t>(i));
    }
    return bytes;
}

void expect(uint32_t operation, uint32_t flags = 0, int32_t argument = 0,
            std::vector<uint8_t> payload = {}, const uint32_t* sections = nullptr) {
    std::lock_guard lock(oracleMutex);
    sent = {};
    sent.operation = operation;
    sent.flags = flags;
    sent.argument = argument;
    sent.payload = std::move(payload);
    if (sections != nullptr) {
        std::copy(sections, sections + 3, sent.sections);
    }
    answers = {};
}

Answers answered() {
    std::lock_guard lock(oracleMutex);
    return answers;
}

// A call that may start a host, whose first host ended before the call had taken a slot, went
// to a new one (which need not have started). Which attempt a host that ends at once after its
// ready fails is a matter of timing: only a first end counts.
void checkWentOn() {
    check(!answered().owedNewHost,
          "a call whose host ended before it took a slot did not go to a new host");
}

// What every call must have given back by its return; a string it returned is Java's.
void checkReturned(jobject returned = nullptr) {
    check(!jvm->exceptionPending(), "a call returned with an exception pending");
    check(jvm->openStringChars() == 0, "a call returned with string characters not released");
    check(jvm->liveLocalRefs() == (returned != nullptr ? 1 : 0),
          "a call returned with a local reference it made");
    jvm->drop(returned, true);
}

void simpleCall(uint32_t operation, jboolean (*native)(JNIEnv*, jobject)) {
    expect(operation);
    const jboolean result = native(jvm->env(), withCallback);
    check(result == JNI_FALSE || answered().trueReply,
          "a true answer without a reply that said so");
    if (operation == channel::kInit) {
        checkWentOn();  // quarndexExit starts no host
    }
    checkReturned();
}

void stopCall() {
    expect(channel::kStopCallbackThread);
    Java_plugins_QuarndexPlugin_stopCallbackThread(jvm->env(), withCallback);
    checkReturned();
}

std::string cutAtNul(const std::string& text) {
    return text.substr(0, std::strlen(text.c_str()));
}

void versionCall() {
    expect(channel::kVersion);
    jstring text = Java_plugins_QuarndexPlugin_getVersion(jvm->env(), withCallback);
    const Answers got = answered();
    if (text == nullptr) {
        check(!got.requestArrived, "getVersion answered null after its request reached a host");
    } else {
        const std::string utf = jvm->utfOf(text);
        bool known = false;
        for (const std::vector<uint8_t>& reply : got.replies) {
            known |= reply.size() <= channel::kVersionTextLimit &&
                     utf == cutAtNul(std::string(reply.begin(), reply.end()));
        }
        std::lock_guard lock(oracleMutex);
        for (const std::string& failure : versionFailures) {
            known |= utf == cutAtNul(failure);
        }
        check(known, "getVersion's text is neither a reply's nor a host's failure text");
    }
    checkWentOn();
    checkReturned(text);
}

bool unboundWord(std::span<const uint8_t> bytes) {
    std::lock_guard lock(oracleMutex);
    for (const int32_t result : unboundResults) {
        const auto code = static_cast<uint32_t>(result);
        const uint8_t word[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                                 static_cast<uint8_t>(code >> 16),
                                 static_cast<uint8_t>(code >> 24)};
        if (std::equal(word, word + 4, bytes.begin())) {
            return true;
        }
    }
    return false;
}

void commandCall(const Plan& plan) {
    const int64_t length = lengthOf(plan.size);
    const std::vector<uint8_t> before = filled(length, plan.fill);
    jbyteArray array = length == kNull ? nullptr : jvm->newArray(before);
    expect(channel::kCommand, array == nullptr ? channel::kFlagArrayNull : 0, 0, before);
    const jboolean result =
        Java_plugins_QuarndexPlugin_processNativeCommand(jvm->env(), withCallback, array);
    const Answers got = answered();
    if (array == nullptr) {
        check(result == JNI_FALSE || got.trueReply, "a true answer without a reply that said so");
        checkWentOn();
        checkReturned();
        return;
    }
    const std::span<const uint8_t> after = jvm->bytesOf(array);
    const auto restKept = [&](size_t from) {
        return std::equal(after.begin() + static_cast<ptrdiff_t>(from), after.end(),
                          before.begin() + static_cast<ptrdiff_t>(from));
    };
    // As it was; or the unbound result in its first word, the rest as it was, answered true.
    const bool unbound = after.size() >= 4 && unboundWord(after) && restKept(4);
    bool written = restKept(0) || (unbound && result == JNI_TRUE);
    for (const std::vector<uint8_t>& reply : got.replies) {
        written |= reply.size() <= after.size() &&
                   std::equal(reply.begin(), reply.end(), after.begin()) && restKept(reply.size());
    }
    check(written, "the command's array holds neither a reply the host sent nor what it held");
    check(result == JNI_FALSE || got.trueReply || unbound,
          "a true answer without a reply that said so or the host's end");
    checkWentOn();
    checkReturned();
    jvm->drop(array);
}

void callbackCall(const Plan& plan) {
    const int64_t length = lengthOf(plan.size);
    const bool hasCallback = (plan.options & 1) == 0;
    std::vector<uint8_t> buffer = filled(length, plan.fill);
    jbyteArray array = length == kNull ? nullptr : jvm->newArray(buffer);
    expect(channel::kStartCallbackThread,
           (hasCallback ? channel::kFlagHasCallback : 0) |
               (array == nullptr ? channel::kFlagArrayNull : 0),
           static_cast<int32_t>(std::max<int64_t>(length, 0)));
    jvm->callbackThrows = (plan.options & 2) != 0;
    jvm->onPluginCallback = [&](jbyteArray given) {
        check(given == array, "pluginCallback was not given the event buffer");
        std::lock_guard lock(oracleMutex);
        check(answers.event.has_value(), "pluginCallback was called without a whole event");
        const std::vector<uint8_t> event = *answers.event;
        answers.event.reset();
        if (array == nullptr) {
            check(event.empty(), "an event of some bytes was delivered into no buffer");
            return;
        }
        const std::span<const uint8_t> now = jvm->bytesOf(array);
        check(event.size() <= now.size() && std::equal(event.begin(), event.end(), now.begin()) &&
                  std::equal(now.begin() + static_cast<ptrdiff_t>(event.size()), now.end(),
                             buffer.begin() + static_cast<ptrdiff_t>(event.size())),
              "the event buffer does not hold the event the host sent");
        buffer.assign(now.begin(), now.end());
    };
    Java_plugins_QuarndexPlugin_startCallbackThread(
        jvm->env(), hasCallback ? withCallback : withoutCallback, array);
    jvm->onPluginCallback = nullptr;
    jvm->callbackThrows = false;
    if (array != nullptr) {
        const std::span<const uint8_t> now = jvm->bytesOf(array);
        check(std::equal(now.begin(), now.end(), buffer.begin()),
              "the event buffer changed after the last pluginCallback");
    }
    checkWentOn();
    checkReturned();
    jvm->drop(array);
}

// A log call's text: none, empty, ASCII, U+0000 and surrogates, long enough to need parts.
std::optional<std::u16string> textOf(uint8_t options, uint8_t fill) {
    switch (options % 8) {
        case 0:
            return std::nullopt;
        case 1:
            return u"";
        case 2:
            return u"disk 3 failed";
        case 3:
            return std::u16string{u'a', u'\0', 0xD800, u'b', 0xDC00, 0xFFFF, 0x00E9, 0x0800};
        case 4: {
            std::u16string text(40000, u'x');
            for (size_t i = 0; i < text.size(); ++i) {
                text[i] = static_cast<char16_t>(patternByte(fill, static_cast<uint32_t>(i)) * 257);
            }
            return text;
        }
        case 5:
            return std::u16string(300, u'w');
        case 6:
            return std::u16string(1, 0xDBFF);
        default:
            return std::u16string(21846, 0x20AC);  // 3 bytes each: just over a data area
    }
}

void logCall(const Plan& plan, uint32_t operation) {
    const int64_t length = lengthOf(plan.size);
    const std::vector<uint8_t> record = filled(length, plan.fill);
    jbyteArray event = length == kNull ? nullptr : jvm->newArray(record);
    const std::optional<std::u16string> units = textOf(plan.options, plan.fill);
    jstring text = units ? jvm->newString(*units) : nullptr;
    const jint severity = static_cast<int8_t>(plan.fill) * 1000003;

    std::vector<uint8_t> payload = record;
    uint32_t sections[3] = {static_cast<uint32_t>(record.size()), 0, 0};
    if (units) {
        const std::string utf = fakes::modifiedUtf8(*units);
        payload.insert(payload.end(), utf.begin(), utf.end());
        payload.push_back(0);
        for (const char16_t unit : *units) {
            payload.push_back(static_cast<uint8_t>(unit));
            payload.push_back(static_cast<uint8_t>(unit >> 8));
        }
        sections[1] = static_cast<uint32_t>(utf.size() + 1);
        sections[2] = static_cast<uint32_t>(units->size());
    }
    expect(operation,
           (event == nullptr ? channel::kFlagArrayNull : 0) |
               (text == nullptr ? channel::kFlagTextNull : 0),
           operation == channel::kSystemLogSolaris ? 0 : severity, std::move(payload), sections);
    JNIEnv* env = jvm->env();
    if (operation == channel::kSystemLogWin) {
        Java_plugins_QuarndexPlugin_systemLogWin(env, withCallback, event, text, severity);
    } else if (operation == channel::kSystemLogLin) {
        Java_plugins_QuarndexPlugin_systemLogLin(env, withCallback, event, text, severity);
    } else {
        Java_plugins_QuarndexPlugin_systemLogSolaris(env, withCallback, event, text, 0x1234);
    }
    if (event != nullptr) {
        check(std::equal(record.begin(), record.end(), jvm->bytesOf(event).begin()),
              "a log call wrote into its event array");
    }
    checkWentOn();
    checkReturned();
    jvm->drop(event);
    jvm->drop(text);
}

void makeCall(const Plan& plan) {
    switch (plan.native % 10) {
        case 0:
            versionCall();
            return;
        case 1:
        case 9:
            commandCall(plan);
            return;
        case 2:
            callbackCall(plan);
            return;
        case 3:
            stopCall();
            return;
        case 4:
            simpleCall(channel::kInit, Java_plugins_QuarndexPlugin_quarndexInit);
            return;
        case 5:
            simpleCall(channel::kExit, Java_plugins_QuarndexPlugin_quarndexExit);
            return;
        case 6:
            logCall(plan, channel::kSystemLogWin);
            return;
        case 7:
            logCall(plan, channel::kSystemLogLin);
            return;
        default:
            logCall(plan, channel::kSystemLogSolaris);
            return;
    }
}

}  // namespace
}  // namespace quarndex::fuzzing

using namespace quarndex::fuzzing;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    showConsole = std::getenv("QUARNDEX_FUZZ_CONSOLE") != nullptr;
    const cookie_io_functions_t console{nullptr, &consoleWrite, nullptr, nullptr};
    stdout = fopencookie(nullptr, "w", console);
    check(stdout != nullptr, "no stream for the bridge's console");
    static FuzzJni theJvm;
    jvm = &theJvm;
    withCallback = jvm->newPluginObject(true);
    withoutCallback = jvm->newPluginObject(false);
    setHostScript({&startMode, &play});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader plans(data, size);
    Plan plan[8];
    const int calls = 1 + plans.byte() % 8;
    for (int i = 0; i < calls; ++i) {
        plan[i] = {plans.byte(), plans.byte(), plans.byte(), plans.byte()};
    }
    const size_t used = std::min(size, static_cast<size_t>(1 + 4 * calls));
    InputReader script(data + used, size - used);
    hostScript = &script;
    {
        std::lock_guard lock(oracleMutex);
        unboundResults.clear();
        versionFailures.clear();
    }
    for (int i = 0; i < calls; ++i) {
        makeCall(plan[i]);
    }
    // Every host of this input ends, and the bridge has seen it end, before the next begins.
    inputOver.store(true);
    nudgeHost();
    awaitHostsForgotten();
    inputOver.store(false);
    hostScript = nullptr;
    return 0;
}
