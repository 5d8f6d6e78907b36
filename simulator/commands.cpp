// The storage commands the simulator understands, answered from the scenario.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "simulator/simulator.h"
#include "simulator/state.h"

namespace quarndex::simulator {

SimulatorState& simulatorState() {
    static SimulatorState* const instance = new SimulatorState;  // never destroyed
    return *instance;
}

DataArea dataAreaOf(const uint8_t* packet) {
    uint8_t* p = loadAddress(packet + packet::kPData);
    return p == nullptr ? DataArea{} : DataArea{p, loadU32(packet + packet::kDataSize)};
}

void writeCut(DataArea to, const uint8_t* answer, size_t answerSize) {
    if (to.p != nullptr) {
        std::copy(answer, answer + std::min<size_t>(answerSize, to.size), to.p);
    }
}

namespace {

int32_t initialise(SimulatorState& s, uint8_t* packet) {
    uint8_t answer[2];
    storeU16(answer, s.scenario.controllers);
    writeCut(dataAreaOf(packet), answer, sizeof answer);
    return s.scenario.resultOf(kCmdInitialise);
}

int32_t registerEvents(SimulatorState& s, uint8_t* packet) {
    const uint8_t* block = loadAddress(packet + packet::kAenRegistration);
    if (block == nullptr) {
        return kResultBadArgument;
    }
    const uint32_t callback = loadU32(block + aenBlock::kAenCallback);
    s.callback = reinterpret_cast<PfnLibraryEventCallback>(static_cast<uintptr_t>(callback));
    return s.scenario.resultOf(kCmdRegisterEvents);
}

int32_t version(SimulatorState& s, uint8_t* packet) {
    uint8_t answer[kVersionDataSize] = {};
    const std::string& first = s.scenario.versionFirst;
    const std::string& second = s.scenario.versionSecond;
    std::copy(first.begin(), first.end(), answer + kVersionFirstField);
    std::copy(second.begin(), second.end(), answer + kVersionSecondField);
    writeCut(dataAreaOf(packet), answer, sizeof answer);
    return s.scenario.resultOf(kCmdVersion);
}

int32_t ldInfo(SimulatorState& s, uint8_t* packet) {
    const uint32_t ctrlId = loadU32(packet + packet::kCtrlId);
    const uint8_t targetId = packet[packet::kTargetId];
    if (!s.scenario.knowsController(ctrlId)) {
        return kResultInvalidController;
    }
    const std::optional<uint16_t> sequenceNumber = s.scenario.sequenceNumberOf(ctrlId, targetId);
    if (!sequenceNumber) {
        return kResultInvalidTarget;
    }
    uint8_t answer[kLdInfoDataSize] = {};
    answer[0] = targetId;
    storeU16(answer + kLdInfoSequenceNumber, *sequenceNumber);
    writeCut(dataAreaOf(packet), answer, sizeof answer);
    return s.scenario.resultOf(kCmdLdInfo);
}

DataArea xferAreaOf(const uint8_t* frame) {
    uint8_t* p = loadAddress(frame + dcmdFrame::kPXferData);
    return p == nullptr ? DataArea{} : DataArea{p, loadU32(frame + dcmdFrame::kXferLength)};
}

int32_t ctrlTime(SimulatorState& s, uint32_t ctrlId, const uint8_t* frame) {
    if (!s.scenario.knowsController(ctrlId)) {
        return kResultInvalidController;
    }
    if (s.scenario.ctrlTimeWrite) {
        const uint8_t answer[kCtrlTimeDataSize] = {
            0, 0, 0, 0, s.scenario.clockHours, s.scenario.clockMinutes, s.scenario.clockSeconds, 0};
        writeCut(xferAreaOf(frame), answer, sizeof answer);
    }
    return s.scenario.ctrlTimeResult;
}

int32_t snapshotCreate(SimulatorState& s, uint32_t ctrlId, const uint8_t* frame) {
    const size_t count = frame[dcmdFrame::kMbox];
    const DataArea entries = xferAreaOf(frame);
    if (count > 0 && (entries.p == nullptr || count * snapshotEntry::kSize > entries.size)) {
        return kResultBadArgument;  // the entries would lie beyond the transfer buffer
    }
    if (!s.scenario.knowsController(ctrlId)) {
        return kResultInvalidController;
    }
    if (s.scenario.snapshotResult) {
        return *s.scenario.snapshotResult;
    }
    std::vector<Snapshot> created;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries.p + i * snapshotEntry::kSize;
        Snapshot snapshot;
        snapshot.ctrlId = ctrlId;
        snapshot.targetId = entry[snapshotEntry::kTargetId];
        snapshot.sequenceNumber = loadU16(entry + snapshotEntry::kSequenceNumber);
        const std::optional<uint16_t> known =
            s.scenario.sequenceNumberOf(ctrlId, snapshot.targetId);
        if (!known) {
            return kResultInvalidTarget;
        }
        if (*known != snapshot.sequenceNumber) {
            return kResultSequenceOutOfSync;
        }
        const char* name = reinterpret_cast<const char*>(entry + snapshotEntry::kSnapshotName);
        snapshot.name.assign(name, std::find(name, name + snapshotEntry::kSnapshotNameSize, '\0'));
        created.push_back(std::move(snapshot));
    }
    s.snapshots.insert(s.snapshots.end(), created.begin(), created.end());
    return kResultSuccess;
}

// The answer of a direct command the simulator knows nothing special about: byte i of the
// transfer buffer is the opcode plus i (modulo 256). The pattern repeats every 256 bytes, so it
// is copied from two rounds of it, a block at a time.
void writeDirectAnswer(const uint8_t* frame) {
    static constexpr auto kPattern = [] {
        std::array<uint8_t, 512> pattern{};
        for (size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = static_cast<uint8_t>(i);
        }
        return pattern;
    }();
    const DataArea xfer = xferAreaOf(frame);
    if (xfer.p == nullptr) {
        return;
    }
    const uint8_t first = static_cast<uint8_t>(loadU32(frame + dcmdFrame::kOpcode));
    for (size_t done = 0; done < xfer.size;) {
        const size_t block = std::min<size_t>(xfer.size - done, 256);
        // (first + done) modulo 256 starts the block; 256 more bytes of pattern follow it
        std::memcpy(xfer.p + done, kPattern.data() + static_cast<uint8_t>(first + done), block);
        done += block;
    }
}

int32_t otherDirectCommand(SimulatorState& s, const uint8_t* frame) {
    writeDirectAnswer(frame);
    return s.scenario.resultOf(kCmdDirect);
}

int32_t directCommand(SimulatorState& s, uint8_t* packet) {
    const uint8_t* frame = directFrameOf(packet);
    if (frame == nullptr) {
        return kResultBadArgument;
    }
    const uint32_t ctrlId = loadU32(packet + packet::kCtrlId);
    switch (loadU32(frame + dcmdFrame::kOpcode)) {
        case kOpcodeCtrlTime:
            return ctrlTime(s, ctrlId, frame);
        case kOpcodeSnapshotCreate:
            return snapshotCreate(s, ctrlId, frame);
        default:
            return otherDirectCommand(s, frame);
    }
}

int32_t answer(SimulatorState& s, uint8_t* packet) {
    const CommandId id = commandIdOf(packet);
    if (id == kCmdInitialise) {
        return initialise(s, packet);
    }
    if (id == kCmdRegisterEvents) {
        return registerEvents(s, packet);
    }
    if (id == kCmdVersion) {
        return version(s, packet);
    }
    if (id == kCmdLdInfo) {
        return ldInfo(s, packet);
    }
    if (id == kCmdDirect) {
        return directCommand(s, packet);
    }
    return s.scenario.resultOf(id);  // shutdown and every other command: nothing to write
}

// The answer, when the scenario scripts nothing and the answer reads nothing else that `mutex`
// guards: every command with nothing to write, and direct commands other than the clock and
// snapshot creation. The state is not touched at all, so commands from any number of threads
// answer at once. Nothing when the command must be answered under the lock.
std::optional<int32_t> answersAtOnce(const SimulatorState& s, const uint8_t* packet, CommandId id) {
    if (!s.scriptsNothing.load(std::memory_order_acquire) || id == kCmdInitialise ||
        id == kCmdRegisterEvents || id == kCmdVersion || id == kCmdLdInfo) {
        return std::nullopt;
    }
    if (id != kCmdDirect) {
        return kResultSuccess;
    }
    const uint8_t* frame = directFrameOf(packet);
    if (frame == nullptr) {
        return kResultBadArgument;
    }
    const uint32_t opcode = loadU32(frame + dcmdFrame::kOpcode);
    if (opcode == kOpcodeCtrlTime || opcode == kOpcodeSnapshotCreate) {
        return std::nullopt;
    }
    writeDirectAnswer(frame);
    return kResultSuccess;
}

// Whether answering the packet changes what `mutex` guards: the event callback, or the
// snapshots kept.
bool changesState(const uint8_t* packet, CommandId id) {
    if (id == kCmdRegisterEvents) {
        return true;
    }
    const uint8_t* frame = directFrameOf(packet);
    return frame != nullptr && loadU32(frame + dcmdFrame::kOpcode) == kOpcodeSnapshotCreate;
}

// Called with `mutex` held, for reading or exclusive.
void recordOnArrival(SimulatorState& s, const uint8_t* packet) {
    if (s.scenario.record) {
        RecordedPacket entry = recordOf(packet);  // copied before the record's lock is taken
        std::lock_guard recordLock(s.recordMutex);
        s.record.add(std::move(entry));
    }
}

// Records, delays and answers under `lock` (for reading or exclusive, taken), which is let go only
// while a delay passes. The scenario that decides the record and the delay is the one the
// command is answered from unless a delay let another command replace it.
template <typename Lock>
int32_t recordDelayAnswer(SimulatorState& s, uint8_t* packet, CommandId id, Lock& lock) {
    recordOnArrival(s, packet);
    if (const uint32_t delayMs = s.scenario.delayOf(id); delayMs > 0) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        lock.lock();
    }
    return answer(s, packet);
}

}  // namespace

int32_t processStorageCommand(uint8_t* packet) {
    SimulatorState& s = simulatorState();
    const CommandId id = commandIdOf(packet);
    if (const std::optional<int32_t> result = answersAtOnce(s, packet, id)) {
        return *result;
    }
    if (id == kCmdInitialise) {
        // The scenario file is read anew at each initialise, before the command is recorded or
        // delayed, so its own record and delay keys already apply to it. Read before the lock,
        // replaced under it together with the command's record.
        if (const char* path = std::getenv(kScenarioVariable); path != nullptr) {
            std::optional<Scenario> loaded = loadScenarioFile(path);
            if (!loaded) {
                // Recorded under the scenario in force, then refused without a delay.
                std::unique_lock lock(s.mutex.forReading());
                recordOnArrival(s, packet);
                return kResultBadArgument;
            }
            std::unique_lock lock(s.mutex);
            s.replaceScenario(std::move(*loaded));
            return recordDelayAnswer(s, packet, id, lock);
        }
    }
    if (changesState(packet, id)) {
        std::unique_lock lock(s.mutex);
        return recordDelayAnswer(s, packet, id, lock);
    }
    std::unique_lock lock(s.mutex.forReading());
    return recordDelayAnswer(s, packet, id, lock);
}

}  // namespace quarndex::simulator
