#include "bridge/host_link.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "platform/hosted.h"
#include "platform/platform.h"

namespace quarndex::bridge {

namespace {

constexpr uint32_t kEndedBit = 0x80000000u;
constexpr uint64_t kAllSlotsFree =
    channel::kSlotCount == 64 ? ~uint64_t{0} : (uint64_t{1} << channel::kSlotCount) - 1;
// How long a new host may take to say it is ready, the JVM's end waits for the host's, and a
// call that ended a host waits for the end to be seen.
constexpr uint32_t kReadyMilliseconds = 10000;
constexpr uint32_t kEndMilliseconds = 2000;

// One segment of a channel as the bridge holds it: its mapping and which of its slots no call
// holds.
struct Segment {
    hosted::SharedMemory memory;
    std::atomic<uint64_t> freeSlots{kAllSlotsFree};

    channel::Header& header() { return channel::headerOf(memory.base); }
    // The host's count, read once and bounded: a larger one serves no more slots than there are.
    uint32_t servedCount() { return std::min(header().servedSlots.load(), channel::kSlotCount); }
};

uint64_t maskOf(uint32_t served) {
    return served >= 64 ? ~uint64_t{0} : (uint64_t{1} << served) - 1;
}

}  // namespace

// One host's channel. What decides the JVM's behaviour (has the host ended, how far its start
// got, which call a reply answers) lives here, in the bridge's own memory, never in the shared
// memory. Deleted once its host has ended and no call holds it (sweepRetired).
class Channel {
  public:
    hosted::HostProcess process;
    std::atomic<bool> endRequested{false};  // the JVM's end let the host go
    // The bridge's record of the host's end: set by the watch thread once its child has ended.
    std::atomic<bool> hostEnded{false};
    // How the host ended ("by signal 9 (Killed)"), set before hostEnded.
    std::string how;
    // A line about this host's end has been written (its protocol broken, its start failed).
    std::atomic<bool> endTold{false};
    std::atomic<uint32_t> lastNumber{0};
    int32_t unboundResult = 0;
    std::string versionFailure;

    // How far the start got: the starter makes it kReady when the host said so, the starter or
    // the watch thread kFailed when the host did not get there; only one of them wins.
    enum Phase : int { kStarting, kReady, kFailed };
    std::atomic<int> phase{kStarting};

    // The first segment, which the host is started with.
    hosted::SharedMemory& memory() { return segments_[0].memory; }
    channel::Header& header() { return segments_[0].header(); }
    // The slot of the channel's number index.
    channel::Slot& slot(uint32_t index) {
        return channel::slotOf(segments_[index / channel::kSlotCount].memory.base,
                               index % channel::kSlotCount);
    }

    // The shared memory goes with the channel.
    ~Channel() {
        for (Segment& segment : segments_) {
            hosted::releaseSharedMemory(segment.memory);
        }
    }

    // The calls inside, with kEndedBit once the host has ended: a call enters with one add and
    // leaves at once when the bit was set. Its last touch of the channel is the count's change,
    // so the channel may be deleted as soon as it is idle.
    bool enter() {
        if ((users_.fetch_add(1) & kEndedBit) != 0) {
            users_.fetch_sub(1);
            return false;
        }
        return true;
    }
    void leave() { users_.fetch_sub(1); }
    // Ended, and no call inside: nothing can reach it any more but a sweep.
    bool idle() const { return users_.load() == kEndedBit; }

    // The watch thread, once the host has gone: every waiting call wakes, whatever the shared
    // words hold. The words get kHostEnded so that no bridge thread goes to sleep on them anew;
    // a sleeper whose wake a stray writer took away looks at hostEnded within its bound.
    void end() {
        hostEnded.store(true);
        header().hostState.store(channel::kHostGone);
        hosted::wakeAll(header().hostState);
        hosted::wakeAll(header().segmentAnswer);
        // A segment added meanwhile has no sleeper yet: its calls look at hostEnded first.
        const uint32_t segments = segmentCount_.load();
        for (uint32_t index = 0; index < segments * channel::kSlotCount; ++index) {
            if (index % channel::kSlotCount == 0) {
                hosted::wakeAll(segments_[index / channel::kSlotCount].header().servedSlots);
            }
            std::atomic<uint32_t>& word = slot(index).toBridge;
            word.store(channel::kHostEnded);
            hosted::wakeAll(word);
        }
        { std::lock_guard lock(slotMutex_); }
        slotFreed_.notify_all();
        { std::lock_guard lock(endMutex_); }
        endSeen_.notify_all();
        users_.fetch_or(kEndedBit);
    }
    // Waits at most milliseconds for the watch thread to see the host's end.
    void awaitEnd(uint32_t milliseconds) {
        std::unique_lock lock(endMutex_);
        endSeen_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [this] { return hostEnded.load(); });
    }

    // Ends the host at once, unless the watch thread has given its process id back already.
    void kill() {
        std::lock_guard lock(processMutex_);
        if (!forgotten_) {
            hosted::killHost(process);
        }
    }
    void forget() {
        std::lock_guard lock(processMutex_);
        forgotten_ = true;
        hosted::forgetHost(process);
        hosted::closeHandle(process.lifeline);
        process.lifeline = -1;
    }
    // Lets the host go, as the JVM's end does, unless the watch thread has given it up already
    // (and with it, soon, its lifeline).
    void release() {
        std::lock_guard lock(processMutex_);
        if (!forgotten_) {
            hosted::releaseHost(process.lifeline);
        }
    }

    // The host broke the channel's protocol: one line says how, the host is ended, and the call
    // returns once the watch thread has seen the end, so that the next call starts a new host.
    void breakProtocol(const std::string& what) {
        if (!endTold.exchange(true)) {
            consoleLine(
                ("quarndexjni: the host broke the channel's protocol (" + what + "); it was ended")
                    .c_str());
        }
        kill();
        awaitEnd(kEndMilliseconds);
    }

    // The lowest free slot that the host serves, growing the channel when every slot is busy and
    // waiting only when it cannot grow; false when the host ended meanwhile.
    bool takeSlot(uint32_t& index) {
        for (;;) {
            const uint32_t segments = segmentCount_.load();
            Segment* starting = nullptr;
            uint32_t startingServed = 0;
            for (uint32_t at = 0; at < segments; ++at) {
                Segment& segment = segments_[at];
                uint64_t free = segment.freeSlots.load();
                const uint32_t served = segment.servedCount();
                const uint64_t mask = maskOf(served);
                while ((free & mask) != 0) {
                    const int lowest = __builtin_ctzll(free & mask);
                    if (segment.freeSlots.compare_exchange_weak(free,
                                                                free & ~(uint64_t{1} << lowest))) {
                        index = at * channel::kSlotCount + static_cast<uint32_t>(lowest);
                        return true;
                    }
                }
                if ((free & ~mask) != 0 && starting == nullptr) {
                    starting = &segment;
                    startingServed = served;
                }
            }
            if (hostEnded.load()) {
                return false;
            }
            if (starting != nullptr) {
                // A free slot whose thread the host is starting: it counts it and wakes.
                hosted::sleepWhileFor(starting->header().servedSlots, startingServed,
                                      channel::kRecheckMilliseconds);
                continue;
            }
            if (grow(segments)) {
                continue;
            }
            std::unique_lock lock(slotMutex_);
            slotWaiters_.fetch_add(1);
            slotFreed_.wait(lock, [this] { return anyFree() || hostEnded.load(); });
            slotWaiters_.fetch_sub(1);
        }
    }
    // The lock only when a call waits for a slot: a waiter counts itself before it looks again
    // for a free slot (the wait's first look), the giver frees its slot before it looks for a
    // waiter (both in one total order), so either the waiter sees the slot or the giver sees the
    // waiter and wakes it under the lock.
    void giveSlot(uint32_t index) {
        segments_[index / channel::kSlotCount].freeSlots.fetch_or(uint64_t{1}
                                                                  << (index % channel::kSlotCount));
        if (slotWaiters_.load() > 0) {
            std::lock_guard lock(slotMutex_);
            slotFreed_.notify_one();
        }
    }

  private:
    bool anyFree() {
        const uint32_t segments = segmentCount_.load();
        for (uint32_t at = 0; at < segments; ++at) {
            if (segments_[at].freeSlots.load() != 0) {
                return true;
            }
        }
        return false;
    }

    // Every slot of the segments seen is busy: one more segment, unless a call added one
    // meanwhile. False when the channel cannot grow, which one line says, once.
    bool grow(uint32_t seen) {
        std::lock_guard lock(growMutex_);
        if (segmentCount_.load() != seen) {
            return true;
        }
        if (growthRefused_) {
            return false;
        }
        const std::optional<std::string> refused = addSegment(seen);
        if (!refused || refused->empty()) {
            return true;  // grown, or the host ended: the caller sees which
        }
        growthRefused_ = true;
        consoleLine(("quarndexjni: the host's channel cannot grow beyond " +
                     std::to_string(seen * channel::kSlotCount) + " calls at once (" + *refused +
                     "); a further call waits for one to end")
                        .c_str());
        return false;
    }

    // Makes segment index and hands it to the host. Why not, when it was not taken: empty when
    // the host ended meanwhile.
    std::optional<std::string> addSegment(uint32_t index) {
        if (index == channel::kSegmentLimit) {
            return std::to_string(channel::kSegmentLimit) + " segments are its most";
        }
        Segment& segment = segments_[index];
        const channel::SleptWords sleptOn = channel::sleptWords();
        if (const std::optional<std::string> why =
                hosted::createSharedMemory(channel::kMemorySize, sleptOn.offsets, segment.memory)) {
            return "no shared memory for more: " + *why;
        }
        channel::Header& added = segment.header();
        added.magic = channel::kMagic;
        added.version = channel::kLayoutVersion;
        added.starterId = static_cast<uint32_t>(hosted::currentProcessId());
        added.slotCount = channel::kSlotCount;
        added.segmentIndex = index;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(processMutex_);
            failure =
                forgotten_ ? std::string() : hosted::handSharedMemory(process, segment.memory);
        }
        // The host's answer, on the first segment: only this segment's two answers count.
        const uint32_t served = index * 2 + 1;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyMilliseconds);
        while (!failure) {
            const uint32_t answer = header().segmentAnswer.load();
            if (answer == served) {
                segmentCount_.store(index + 1);
                return std::nullopt;
            }
            if (answer == served - 1) {
                failure = "the host had no room for more";
            } else if (hostEnded.load()) {
                failure = std::string();
            } else if (std::chrono::steady_clock::now() >= deadline) {
                failure = "the host did not take more within " +
                          std::to_string(kReadyMilliseconds / 1000) + " s";
            } else {
                hosted::sleepWhileFor(header().segmentAnswer, answer,
                                      channel::kRecheckMilliseconds);
            }
        }
        hosted::releaseSharedMemory(segment.memory);
        return failure;
    }

    std::atomic<uint32_t> users_{0};
    Segment segments_[channel::kSegmentLimit];
    std::atomic<uint32_t> segmentCount_{1};
    std::mutex growMutex_;
    bool growthRefused_ = false;
    std::mutex slotMutex_;
    std::condition_variable slotFreed_;
    std::atomic<int> slotWaiters_{0};
    std::mutex endMutex_;
    std::condition_variable endSeen_;
    std::mutex processMutex_;
    bool forgotten_ = false;
};

namespace {

// The process-wide state of the bridge. Never destroyed: the JVM's end runs while calls may be
// under way on other threads.
struct Bridge {
    std::mutex startMutex;  // one start at a time
    std::atomic<Channel*> current{nullptr};
    // A stop of the event delivery made while no host ran, for the next host.
    std::atomic<bool> stopPending{false};
    // The calls between reading current and entering it: a channel that is no longer current
    // is deleted only when none is, so none can enter a deleted one.
    std::atomic<int> readers{0};

    // The watch thread starts every host, so that the parent-death signal, which follows the
    // thread that started a process, follows a thread that lives as long as the JVM.
    std::mutex watchMutex;
    std::condition_variable watchChanged;
    bool watching = false;
    Channel* toStart = nullptr;
    intptr_t hostFile = -1;
    bool startAnswered = false;
    std::optional<std::string> startFailure;
    // The channels of ended hosts that a call may still hold, deleted by whoever finds them
    // idle: the watch thread at an end, or the last call to leave one.
    std::mutex retiredMutex;
    std::vector<Channel*> retired;
    std::atomic<size_t> retiredCount{0};
};

Bridge& bridge() {
    static Bridge* instance = new Bridge;
    return *instance;
}

// Deletes the retired channels that nothing can reach any more. A call that read current
// before a channel was retired may still be about to enter it; once no call is between reading
// current and entering, none can be (a retired channel is no longer current). One that a start
// made current after its host had already ended stays until a new start replaces it.
void sweepRetired(Bridge& state) {
    std::lock_guard lock(state.retiredMutex);
    // Such a call takes two atomic steps: a moment without one comes at once.
    int spins = 0;
    while (state.readers.load() != 0) {
        if (++spins == 10000) {
            return;  // the next sweep deletes them
        }
        std::this_thread::yield();
    }
    std::erase_if(state.retired, [&state](Channel* ended) {
        if (!ended->idle() || ended == state.current.load()) {
            return false;
        }
        delete ended;
        return true;
    });
    state.retiredCount.store(state.retired.size());
}

void watch() {
    Bridge& state = bridge();
    for (;;) {
        Channel* started = nullptr;
        bool failed = false;
        {
            std::unique_lock lock(state.watchMutex);
            state.watchChanged.wait(lock, [&] { return state.toStart != nullptr; });
            started = state.toStart;
            state.toStart = nullptr;
            state.startFailure =
                hosted::startHost(state.hostFile, started->memory(), started->process);
            state.startAnswered = true;
            failed = state.startFailure.has_value();
        }
        state.watchChanged.notify_all();
        if (failed) {
            continue;  // the starter deletes the channel
        }
        started->how = hosted::awaitHostEnd(started->process);
        // The next call after the line below starts a new host: the channel is no longer the
        // current one, and every call inside it has been woken.
        Channel* expected = started;
        state.current.compare_exchange_strong(expected, nullptr);
        // A host that had not got ready is a failed start, which its starter, woken by the end,
        // says.
        int starting = Channel::kStarting;
        const bool failedStart = started->phase.compare_exchange_strong(starting, Channel::kFailed);
        started->end();
        if (!failedStart && !started->endRequested.load() && !started->endTold.exchange(true)) {
            consoleLine(("quarndexjni: the host process ended " + started->how).c_str());
        }
        started->forget();
        {
            std::lock_guard lock(state.retiredMutex);
            state.retired.push_back(started);
            state.retiredCount.store(state.retired.size());
        }
        sweepRetired(state);
    }
}

// The JVM is ending: the host ends with it, after writing out what it has buffered, as the
// in-process plug-in's output is written out by the JVM's own end.
void endHostWithJvm() {
    Bridge& state = bridge();
    state.readers.fetch_add(1);
    Channel* live = state.current.load();
    const bool entered = live != nullptr && live->enter();
    state.readers.fetch_sub(1);
    if (!entered) {
        return;
    }
    live->endRequested.store(true);
    live->release();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndMilliseconds);
    while (live->header().hostState.load() == channel::kHostReady && !live->hostEnded.load() &&
           std::chrono::steady_clock::now() < deadline) {
        hosted::sleepWhileFor(live->header().hostState, channel::kHostReady, 100);
    }
    live->leave();
}

// Waits until the new host says it is ready, ends, or takes too long; true when it is ready.
bool awaitReady(Channel& fresh, const std::string& path) {
    channel::Header& header = fresh.header();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyMilliseconds);
    while (header.hostState.load() == channel::kHostStarting && !fresh.hostEnded.load() &&
           std::chrono::steady_clock::now() < deadline) {
        hosted::sleepWhileFor(header.hostState, channel::kHostStarting, 100);
    }
    int starting = Channel::kStarting;
    const uint32_t said = header.hostState.load();
    const bool ready = said == channel::kHostReady && !fresh.hostEnded.load();
    if (fresh.phase.compare_exchange_strong(starting, ready ? Channel::kReady : Channel::kFailed)) {
        if (ready) {
            return true;
        }
        fresh.endTold.store(true);
        consoleLine(
            ("quarndexjni: the host " + printablePath(path) + " did not get ready; it was ended")
                .c_str());
        fresh.kill();
        fresh.awaitEnd(kEndMilliseconds);
        return false;
    }
    // The watch thread saw the host end first: a start that failed, never a call's host.
    consoleLine(("quarndexjni: the host " + printablePath(path) + " ended " + fresh.how +
                 " before it was ready; it was not started")
                    .c_str());
    return false;
}

// A new host with its channel, entered for the caller; null when none could be started (the
// console says why).
Channel* startChannel() {
    Bridge& state = bridge();
    const std::string folder = hosted::folderOfThisModule();
    const std::string path = folder + hosted::pathSeparator() + hosted::hostFileName();
    if (folder.empty()) {
        consoleLine("quarndexjni: the folder of the plug-in could not be found; no host started");
        return nullptr;
    }
    intptr_t hostFile = -1;
    if (const std::optional<std::string> why = hosted::unfitHost(path, hostFile)) {
        consoleLine(
            ("quarndexjni: the host " + printablePath(path) + " " + *why + "; it was not started")
                .c_str());
        return nullptr;
    }
    auto* fresh = new (std::nothrow) Channel;
    const channel::SleptWords sleptOn = channel::sleptWords();
    const std::optional<std::string> noMemory =
        fresh == nullptr
            ? std::optional<std::string>("out of memory")
            : hosted::createSharedMemory(channel::kMemorySize, sleptOn.offsets, fresh->memory());
    if (noMemory) {
        consoleLine(("quarndexjni: no shared memory for the host's channel (" + *noMemory +
                     "); it was not started")
                        .c_str());
        hosted::closeHandle(hostFile);
        delete fresh;
        return nullptr;
    }
    channel::Header& header = fresh->header();
    header.magic = channel::kMagic;
    header.version = channel::kLayoutVersion;
    header.starterId = static_cast<uint32_t>(hosted::currentProcessId());
    header.slotCount = channel::kSlotCount;
    header.stoppedBefore = state.stopPending.load() ? 1 : 0;
    // The starter's own hold: the host's end, which may come before it is ready, leaves the
    // memory mapped until the starter has looked.
    fresh->enter();
    {
        std::unique_lock lock(state.watchMutex);
        if (!state.watching) {
            std::thread(watch).detach();
            state.watching = true;
            std::atexit(endHostWithJvm);
        }
        state.hostFile = hostFile;
        state.toStart = fresh;
        state.startAnswered = false;
        state.watchChanged.notify_all();
        state.watchChanged.wait(lock, [&] { return state.startAnswered; });
        hosted::closeHandle(hostFile);
        if (state.startFailure) {
            consoleLine(("quarndexjni: the host " + printablePath(path) + " " + *state.startFailure)
                            .c_str());
            delete fresh;
            return nullptr;
        }
    }
    // From here the watch thread owns the channel's end; a sweep deletes it once idle.
    if (!awaitReady(*fresh, path)) {
        fresh->leave();
        return nullptr;
    }
    if (header.stoppedBefore != 0) {
        state.stopPending.store(false);  // made by this host
    }
    // Read once, bounded: what the host said it answers when it has no library.
    fresh->unboundResult = header.unboundResult;
    fresh->versionFailure.assign(
        header.versionFailure,
        std::min<size_t>(header.versionFailureLength, sizeof header.versionFailure));
    return fresh;
}

// The live host's channel, entered; a host is started when none runs and mayStart.
Channel* enterLiveChannel(bool mayStart) {
    Bridge& state = bridge();
    state.readers.fetch_add(1);
    Channel* live = state.current.load();
    bool entered = live != nullptr && live->enter();
    state.readers.fetch_sub(1);
    if (entered) {
        return live;
    }
    // After a start under way, if any.
    std::lock_guard lock(state.startMutex);
    state.readers.fetch_add(1);
    live = state.current.load();
    entered = live != nullptr && live->enter();
    state.readers.fetch_sub(1);
    if (entered || !mayStart) {
        return entered ? live : nullptr;
    }
    live = startChannel();
    if (live != nullptr) {
        state.current.store(live);
    }
    return live;
}

// A fork's copy of the JVM's process has only the thread that forked: the bridge's watch
// thread, its locks and the parent's channel are copies in whatever state the fork caught them.
// Such a process never uses the parent's host and starts none: its calls do nothing.
bool refusedInForkedChild() {
    if (!hosted::inForkedChild()) {
        return false;
    }
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        consoleLine(
            "quarndexjni: this process is a fork of the one that started the host; no call is "
            "made in it");
    }
    return true;
}

}  // namespace

Call::Call(Start start) {
    if (refusedInForkedChild()) {
        return;
    }
    // A host that ended before this call sent anything was given nothing: the call goes to a
    // new host instead, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Channel* live = enterLiveChannel(start == Start::kIfNone);
        if (live == nullptr) {
            return;
        }
        if (!live->takeSlot(index_)) {
            live->leave();
            continue;
        }
        channel_ = live;
        slot_ = &live->slot(index_);
        number_ = live->lastNumber.fetch_add(1) + 1;
        slot_->flags = 0;
        slot_->argument = 0;
        slot_->sections[0] = slot_->sections[1] = slot_->sections[2] = 0;
        return;
    }
}

Call::~Call() {
    if (channel_ != nullptr) {
        channel_->giveSlot(index_);
        channel_->leave();
        // The last call to leave an ended host's channel deletes it.
        if (Bridge& state = bridge(); state.retiredCount.load() != 0) {
            sweepRetired(state);
        }
    }
}

channel::Way Call::way(uint32_t partKind, uint32_t finalKind) {
    return {channel::Side::kBridge,
            *slot_,
            slot_->toHost,
            slot_->toBridge,
            partKind,
            finalKind,
            number_,
            &channel_->hostEnded};
}

bool Call::settled(const channel::Outcome& outcome, uint32_t expected) {
    if (!outcome.broken.empty()) {
        channel_->breakProtocol(outcome.broken);
        return false;
    }
    return outcome.message == expected;
}

bool Call::request(uint32_t operation, uint32_t totalLength, channel::PayloadSource& source) {
    slot_->operation = operation;
    return settled(
        channel::sendPayload(way(channel::kRequestPart, channel::kRequest), totalLength, source),
        channel::kRequest);
}

uint32_t Call::next() {
    channel::Outcome got = channel::receiveMessage(way(channel::kReplyPart, channel::kReply));
    switch (got.message) {
        case channel::kReply:
        case channel::kReplyPart:
        case channel::kEvent:
        case channel::kEventPart:
        case channel::kHostEnded:
            break;
        default:
            if (got.broken.empty()) {
                got.broken = "message kind " + std::to_string(got.message) +
                             " where a reply or an event was due";
            }
    }
    if (!got.broken.empty()) {
        channel_->breakProtocol(got.broken);
        return channel::kHostEnded;
    }
    return got.message;
}

bool Call::take(uint32_t first, uint32_t limit, channel::PayloadSink& sink) {
    const bool event = first == channel::kEvent || first == channel::kEventPart;
    const channel::Way taking = event ? way(channel::kEventPart, channel::kEvent)
                                      : way(channel::kReplyPart, channel::kReply);
    return settled(channel::receivePayload(taking, first, limit, sink), taking.finalKind);
}

bool Call::reply(uint32_t limit, channel::PayloadSink& sink) {
    const uint32_t first = next();
    if (first == channel::kEvent || first == channel::kEventPart) {
        channel_->breakProtocol("an event outside the delivery loop");
        return false;
    }
    return first != channel::kHostEnded && take(first, limit, sink);
}

void Call::eventDone() {
    channel::sendMessage(way(channel::kEventPart, channel::kEvent), channel::kEventDone);
}

int32_t Call::unboundResult() const {
    return channel_->unboundResult;
}

std::string Call::versionFailure() const {
    return channel_->versionFailure;
}

void consoleLine(const char* text) {
    // The line in one write: every C runtime holds the stream's lock for each call, so the line
    // stays whole against other threads' output (flockfile is POSIX only).
    std::string line;
    try {
        line = std::string(text) + '\n';
    } catch (const std::bad_alloc&) {
        line.clear();
    }
    if (line.empty()) {
        std::fputs(text, stdout);
        std::fputc('\n', stdout);
    } else {
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
}

void lineAfterHostOutput(const char* text) {
    {
        Call call(Call::Start::kNever);
        channel::NoPayload none;
        if (call.valid() && call.request(channel::kFlushConsole, 0, none)) {
            call.reply(0, none);
        }
    }
    consoleLine(text);
}

bool stopBeforeHost() {
    Bridge& state = bridge();
    std::lock_guard lock(state.startMutex);  // no start under way
    if (Channel* live = state.current.load(); live != nullptr && !live->hostEnded.load()) {
        return false;
    }
    state.stopPending.store(true);
    return true;
}

}  // namespace quarndex::bridge
