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

#include "platform/hosted.h"
#include "platform/platform.h"

namespace quarndex::bridge {

namespace {

constexpr uint32_t kEndedBit = 0x80000000u;
constexpr uint64_t kAllSlotsFree =
    channel::kSlotCount == 64 ? ~uint64_t{0} : (uint64_t{1} << channel::kSlotCount) - 1;
// How long a new host may take to say it is ready, and the JVM's end waits for the host's.
constexpr uint32_t kReadyMilliseconds = 10000;
constexpr uint32_t kEndMilliseconds = 2000;

}  // namespace

// One host's channel. Never deleted: a call that read the current channel just as its host
// ended may still look at it; its shared memory goes once the last call has left.
class Channel {
  public:
    hosted::SharedMemory memory;
    hosted::HostProcess process;
    std::atomic<intptr_t> lifeline{-1};
    std::atomic<bool> endRequested{false};
    int32_t unboundResult = 0;
    std::string versionFailure;

    channel::Header& header() { return channel::headerOf(memory.base); }

    // The calls inside, with kEndedBit once the host has ended: a call enters with one add and
    // leaves at once when the bit was set.
    bool enter() {
        if ((users_.fetch_add(1) & kEndedBit) != 0) {
            leave();
            return false;
        }
        return true;
    }
    void leave() {
        if (users_.fetch_sub(1) == (kEndedBit | 1)) {
            releaseMemory();
        }
    }
    // The watch thread, once the host has gone: every waiting call wakes to kHostEnded.
    void end() {
        header().hostState.store(channel::kHostGone);
        hosted::wakeAll(header().hostState);
        for (uint32_t index = 0; index < channel::kSlotCount; ++index) {
            channel::send(channel::slotOf(memory.base, index).toBridge, channel::kHostEnded);
        }
        { std::lock_guard lock(slotMutex_); }
        slotFreed_.notify_all();
        if (users_.fetch_or(kEndedBit) == 0) {
            releaseMemory();
        }
    }
    bool ended() const { return (users_.load() & kEndedBit) != 0; }

    // The lowest free slot that the host serves, waiting while all are taken; false when the
    // host ended meanwhile.
    bool takeSlot(uint32_t& index) {
        for (;;) {
            uint64_t free = freeSlots_.load();
            while ((free & servedMask()) != 0) {
                const int lowest = __builtin_ctzll(free & servedMask());
                if (freeSlots_.compare_exchange_weak(free, free & ~(uint64_t{1} << lowest))) {
                    index = static_cast<uint32_t>(lowest);
                    return true;
                }
            }
            // A slot is given back, or the host serves one more (it says so in the header only,
            // so that is looked for every millisecond).
            std::unique_lock lock(slotMutex_);
            slotWaiters_.fetch_add(1);
            slotFreed_.wait_for(lock, std::chrono::milliseconds(1), [this] {
                return (freeSlots_.load() & servedMask()) != 0 || ended();
            });
            slotWaiters_.fetch_sub(1);
            if (ended()) {
                return false;
            }
        }
    }
    // The lock only when a call waits for a slot: a waiter counts itself before it looks again
    // for a free slot (the wait's first look), the giver frees its slot before it looks for a
    // waiter (both in one total order), so either the waiter sees the slot or the giver sees the
    // waiter and wakes it under the lock.
    void giveSlot(uint32_t index) {
        freeSlots_.fetch_or(uint64_t{1} << index);
        if (slotWaiters_.load() > 0) {
            std::lock_guard lock(slotMutex_);
            slotFreed_.notify_one();
        }
    }

  private:
    uint64_t servedMask() {
        const uint32_t served = std::min(header().servedSlots.load(), channel::kSlotCount);
        return served >= 64 ? ~uint64_t{0} : (uint64_t{1} << served) - 1;
    }

    void releaseMemory() {
        if (!memoryReleased_.exchange(true)) {
            hosted::releaseSharedMemory(memory);
        }
    }

    std::atomic<uint32_t> users_{0};
    std::atomic<bool> memoryReleased_{false};
    std::atomic<uint64_t> freeSlots_{kAllSlotsFree};
    std::mutex slotMutex_;
    std::condition_variable slotFreed_;
    std::atomic<int> slotWaiters_{0};
};

namespace {

// The process-wide state of the bridge. Never destroyed: the JVM's end runs while calls may be
// under way on other threads.
struct Bridge {
    std::mutex startMutex;  // one start at a time
    std::atomic<Channel*> current{nullptr};

    // The watch thread starts every host, so that the parent-death signal, which follows the
    // thread that started a process, follows a thread that lives as long as the JVM.
    std::mutex watchMutex;
    std::condition_variable watchChanged;
    bool watching = false;
    Channel* toStart = nullptr;
    intptr_t hostFile = -1;
    bool startAnswered = false;
    std::optional<std::string> startFailure;
};

Bridge& bridge() {
    static Bridge* instance = new Bridge;
    return *instance;
}

void watch() {
    Bridge& state = bridge();
    for (;;) {
        Channel* started = nullptr;
        {
            std::unique_lock lock(state.watchMutex);
            state.watchChanged.wait(lock, [&] { return state.toStart != nullptr; });
            started = state.toStart;
            state.toStart = nullptr;
            state.startFailure =
                hosted::startHost(state.hostFile, started->memory, started->process);
            state.startAnswered = true;
            if (!state.startFailure) {
                started->lifeline.store(started->process.lifeline);
            }
        }
        state.watchChanged.notify_all();
        if (started->process.id < 0) {
            continue;
        }
        const std::string how = hosted::awaitHostEnd(started->process);
        hosted::closeHandle(started->lifeline.exchange(-1));
        Channel* expected = started;
        state.current.compare_exchange_strong(expected, nullptr);
        if (!started->endRequested.load()) {
            consoleLine(("quarndexjni: the host process ended " + how).c_str());
        }
        started->end();
    }
}

// The JVM is ending: the host ends with it, after writing out what it has buffered, as the
// in-process plug-in's output is written out by the JVM's own end.
void endHostWithJvm() {
    Channel* live = bridge().current.load();
    if (live == nullptr || !live->enter()) {
        return;
    }
    live->endRequested.store(true);
    hosted::releaseHost(live->lifeline.load());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndMilliseconds);
    while (live->header().hostState.load() == channel::kHostReady &&
           std::chrono::steady_clock::now() < deadline) {
        hosted::sleepWhileFor(live->header().hostState, channel::kHostReady, 100);
    }
    live->leave();
}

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
    if (fresh == nullptr ||
        !hosted::createSharedMemory(channel::kMemorySize, sleptOn.offsets, fresh->memory)) {
        consoleLine("quarndexjni: no shared memory for the host's channel; it was not started");
        hosted::closeHandle(hostFile);
        delete fresh;
        return nullptr;
    }
    channel::Header& header = fresh->header();
    header.magic = channel::kMagic;
    header.version = channel::kLayoutVersion;
    header.starterId = static_cast<uint32_t>(hosted::currentProcessId());
    header.slotCount = channel::kSlotCount;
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
            hosted::releaseSharedMemory(fresh->memory);
            delete fresh;
            return nullptr;
        }
    }
    // From here the watch thread owns the channel's end.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyMilliseconds);
    while (header.hostState.load() == channel::kHostStarting &&
           std::chrono::steady_clock::now() < deadline) {
        hosted::sleepWhileFor(header.hostState, channel::kHostStarting, 100);
    }
    const uint32_t hostState = header.hostState.load();
    if (hostState != channel::kHostReady) {
        if (hostState == channel::kHostStarting) {
            consoleLine(("quarndexjni: the host " + printablePath(path) +
                         " did not get ready; it was ended")
                            .c_str());
            hosted::killHost(fresh->process);
        }
        return nullptr;  // the watch thread has said how it ended
    }
    fresh->unboundResult = header.unboundResult;
    fresh->versionFailure.assign(
        header.versionFailure,
        std::min<size_t>(header.versionFailureLength, sizeof header.versionFailure));
    return fresh;
}

// The live host's channel, entered; a host is started when none runs.
Channel* enterLiveChannel() {
    Bridge& state = bridge();
    Channel* live = state.current.load();
    if (live != nullptr && live->enter()) {
        return live;
    }
    std::lock_guard lock(state.startMutex);
    live = state.current.load();
    if (live != nullptr && live->enter()) {
        return live;
    }
    live = startChannel();
    if (live == nullptr || !live->enter()) {
        return nullptr;
    }
    state.current.store(live);
    return live;
}

}  // namespace

Call::Call() {
    Channel* live = enterLiveChannel();
    if (live == nullptr) {
        return;
    }
    if (!live->takeSlot(index_)) {
        live->leave();
        return;
    }
    channel_ = live;
    slot_ = &channel::slotOf(live->memory.base, index_);
    slot_->flags = 0;
    slot_->argument = 0;
    slot_->sections[0] = slot_->sections[1] = slot_->sections[2] = 0;
}

Call::~Call() {
    if (channel_ != nullptr) {
        channel_->giveSlot(index_);
        channel_->leave();
    }
}

bool Call::request(uint32_t operation, uint32_t totalLength, channel::PayloadSource& source) {
    slot_->operation = operation;
    return channel::sendPayload(*slot_, slot_->toHost, slot_->toBridge, channel::kRequestPart,
                                channel::kRequest, totalLength, source) == channel::kRequest;
}

uint32_t Call::next() {
    return channel::receive(slot_->toBridge);
}

bool Call::take(uint32_t first, channel::PayloadSink& sink) {
    const bool event = first == channel::kEvent || first == channel::kEventPart;
    const uint32_t partKind = event ? channel::kEventPart : channel::kReplyPart;
    const uint32_t finalKind = event ? channel::kEvent : channel::kReply;
    return channel::receivePayload(*slot_, slot_->toBridge, slot_->toHost, first, partKind,
                                   finalKind, sink) == finalKind;
}

void Call::eventDone() {
    channel::send(slot_->toHost, channel::kEventDone);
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

}  // namespace quarndex::bridge
