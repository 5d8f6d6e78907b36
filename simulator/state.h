// What the simulator holds between commands, and the handlers that work on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "records/records.h"
#include "simulator/read_mostly_lock.h"
#include "simulator/record.h"
#include "simulator/scenario.h"

namespace quarndex::simulator {

struct Snapshot {
    uint32_t ctrlId = 0;
    uint8_t targetId = 0;
    uint16_t sequenceNumber = 0;
    std::string name;
};

// One per process, never destroyed (a raising thread may outlive everything else). `mutex`
// guards the scenario, the snapshots and the callback: commands that only read them take it for
// reading, so that commands from many threads run at once without touching a shared cache line;
// whatever changes them takes it exclusive. The record has a lock of its own, taken only to add,
// read or clear entries. Neither is ever held while the plug-in's callback runs or a delay passes.
struct SimulatorState {
    ReadMostlyLock mutex;
    Scenario scenario;
    std::vector<Snapshot> snapshots;  // kept since the scenario was last loaded
    PfnLibraryEventCallback callback = nullptr;
    std::mutex recordMutex;  // taken after `mutex` when both are held
    PacketRecord record;

    // True while the scenario scripts no result, no delay and no record: a command whose answer
    // reads nothing that `mutex` guards is then answered without taking it (answersAtOnce in
    // commands.cpp).
    std::atomic<bool> scriptsNothing{false};

    void replaceScenario(Scenario next) {
        scenario = std::move(next);
        snapshots.clear();
        scriptsNothing.store(
            !scenario.record && scenario.results.empty() && scenario.delays.empty(),
            std::memory_order_release);
    }
};

SimulatorState& simulatorState();

// A storage command (any cmdType but the control family), in full: recorded on arrival, delayed,
// answered.
int32_t processStorageCommand(uint8_t* packet);

// A command of the control family.
int32_t processControlCommand(uint8_t* packet);

// The data buffer of a packet: pData and dataSize, empty when pData is null.
struct DataArea {
    uint8_t* p = nullptr;
    uint32_t size = 0;
};
DataArea dataAreaOf(const uint8_t* packet);

// Writes the answer's first min(answerSize, size) bytes to the buffer: an answer is cut, never
// written beyond the buffer the caller gave.
void writeCut(DataArea to, const uint8_t* answer, size_t answerSize);

}  // namespace quarndex::simulator
