// The control command family (cmdType 240): how a test steers the simulator and reads it back.
#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simulator/events.h"
#include "simulator/simulator.h"
#include "simulator/state.h"

namespace quarndex::simulator {

namespace {

// The text runs to its first NUL or to the end of the buffer, whichever comes first. A null buffer
// gives an empty text, which parses to the defaults, so configuring with no data puts the default
// scenario back.
int32_t handleConfigure(DataArea data) {
    const char* text = reinterpret_cast<const char*>(data.p);
    const size_t length = text == nullptr ? 0 : std::find(text, text + data.size, '\0') - text;
    std::optional<Scenario> parsed = parseScenario(std::string_view(text, length));
    if (!parsed) {
        return kResultBadArgument;
    }
    // The lock is taken only after parsing has succeeded, so a bad text leaves the running
    // scenario as it was and no command waits while lines are parsed.
    SimulatorState& s = simulatorState();
    std::lock_guard lock(s.mutex);
    s.replaceScenario(std::move(*parsed));
    return kResultSuccess;
}

// kResultSuccess means that the threads were started, not that the events were delivered;
// handleWaitEvents and handleEventStatus tell the rest.
int32_t handleRaiseEvents(DataArea data) {
    if (data.size < raiseEvents::kSize) {
        return kResultBadArgument;
    }
    RaiseRequest request;
    request.threadCount = loadU32(data.p + raiseEvents::kThreadCount);
    request.eventsPerThread = loadU32(data.p + raiseEvents::kEventsPerThread);
    request.eventLength = loadU32(data.p + raiseEvents::kEventLength);
    request.eventId = loadU32(data.p + raiseEvents::kEventId);
    request.categoryBits = loadU16(data.p + raiseEvents::kCategoryBits);
    const uint16_t flags = loadU16(data.p + raiseEvents::kFlags);
    if (request.threadCount > raiseEvents::kMaxThreadCount ||
        request.eventLength < raiseEvents::kMinEventLength ||
        request.eventLength > raiseEvents::kMaxEventLength ||
        (flags & ~raiseEvents::kFlagNoData) != 0) {
        return kResultBadArgument;
    }
    request.noData = (flags & raiseEvents::kFlagNoData) != 0;
    PfnLibraryEventCallback callback = nullptr;
    {
        // The pointer is copied out so that no state lock is held while threads are created. Those
        // threads keep using this copy even if s.callback changes later.
        SimulatorState& s = simulatorState();
        std::lock_guard lock(s.mutex.forReading());
        callback = s.callback;
    }
    if (callback == nullptr) {
        return kResultNoCallback;
    }
    return startRaising(callback, request);
}

// The counts run on over the whole process and are not reset, so the effect of one raise is the
// difference between two answers: raised at 10 before and 16 after means six events.
int32_t handleEventStatus(DataArea data) {
    const EventCounts counts = eventCounts();
    uint8_t answer[eventStatus::kSize];
    storeU32(answer + eventStatus::kRaised, counts.raised);
    storeU32(answer + eventStatus::kReturned, counts.returned);
    storeU32(answer + eventStatus::kReturnedOne, counts.returnedOne);
    storeU32(answer + eventStatus::kActiveThreads, counts.activeThreads);
    writeCut(data, answer, sizeof answer);
    return kResultSuccess;
}

// Waits for the threads of all requests together, with no state lock held, so other commands can
// go on meanwhile. A timeout of 0 just tests whether a thread is still active.
int32_t handleWaitEvents(DataArea data) {
    if (data.size < waitEvents::kSize) {
        return kResultBadArgument;
    }
    return waitForRaisingThreads(loadU32(data.p + waitEvents::kTimeoutMs)) ? kResultSuccess
                                                                           : kResultTimeout;
}

int32_t handleRecordCount(DataArea data) {
    SimulatorState& s = simulatorState();
    uint8_t answer[recordCount::kSize];
    {
        std::lock_guard lock(s.recordMutex);
        storeU32(answer + recordCount::kCount, static_cast<uint32_t>(s.record.count()));
    }
    writeCut(data, answer, sizeof answer);
    return kResultSuccess;
}

int32_t handleGetRecord(DataArea data) {
    if (data.size < getRecord::kInSize) {
        return kResultBadArgument;
    }
    // The index must be read before writeCut, because question and answer share one buffer.
    const uint32_t index = loadU32(data.p + getRecord::kIndex);
    std::vector<uint8_t> answer;
    {
        SimulatorState& s = simulatorState();
        std::lock_guard lock(s.recordMutex);
        // The entry lies inside the record's vector, where an add or a clear can invalidate it, so
        // everything needed is copied before recordMutex is released.
        const RecordedPacket* entry = s.record.at(index);
        if (entry == nullptr) {
            return kResultBadArgument;
        }
        // The xfer bytes follow the data bytes without a gap: with 24 data bytes they begin at
        // kData + 24. The two stored lengths are those of the recorded copies, which
        // kRecordCopyLimit may have made shorter than the packet's own sizes.
        answer.resize(getRecord::kData + entry->data.size() + entry->xfer.size());
        std::copy(entry->packetBytes.begin(), entry->packetBytes.end(),
                  answer.begin() + getRecord::kPacket);
        storeU32(answer.data() + getRecord::kDataBytes, static_cast<uint32_t>(entry->data.size()));
        storeU32(answer.data() + getRecord::kXferBytes, static_cast<uint32_t>(entry->xfer.size()));
        auto to =
            std::copy(entry->data.begin(), entry->data.end(), answer.begin() + getRecord::kData);
        std::copy(entry->xfer.begin(), entry->xfer.end(), to);
    }
    writeCut(data, answer.data(), answer.size());
    return kResultSuccess;
}

int32_t handleClearRecord() {
    SimulatorState& s = simulatorState();
    std::lock_guard lock(s.recordMutex);
    s.record.clear();
    return kResultSuccess;
}

int32_t handleGetSnapshots(DataArea data) {
    std::string text;
    {
        SimulatorState& s = simulatorState();
        std::lock_guard lock(s.mutex.forReading());
        for (const Snapshot& snapshot : s.snapshots) {
            text += std::to_string(snapshot.ctrlId) + ' ' + std::to_string(snapshot.targetId) +
                    ' ' + std::to_string(snapshot.sequenceNumber) + ' ' + snapshot.name + '\n';
        }
    }
    // A buffer of size 0 has no room even for the NUL and is left alone. With 40 bytes of text and
    // a 16-byte buffer, 15 are kept and the NUL goes to index 15.
    if (data.p != nullptr && data.size > 0) {
        // Always NUL-terminated: a text that does not fit is cut one byte short of the buffer.
        const size_t kept = std::min<size_t>(text.size(), data.size - 1);
        std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept), data.p);
        data.p[kept] = 0;
    }
    return kResultSuccess;
}

}  // namespace

// The packet must not be null; ProcessLibCommand checks that, and also turns an exception from a
// handler's allocation into kResultOutOfResources.
int32_t processControlCommand(uint8_t* packet) {
    const DataArea data = dataAreaOf(packet);
    switch (packet[packet::kCmd]) {
        case control::kConfigure:
            return handleConfigure(data);
        case control::kRaiseEvents:
            return handleRaiseEvents(data);
        case control::kEventStatus:
            return handleEventStatus(data);
        case control::kWaitEvents:
            return handleWaitEvents(data);
        case control::kRecordCount:
            return handleRecordCount(data);
        case control::kGetRecord:
            return handleGetRecord(data);
        case control::kClearRecord:
            return handleClearRecord();
        case control::kGetSnapshots:
            return handleGetSnapshots(data);
        default:
            return kResultBadArgument;
    }
}

}  // namespace quarndex::simulator
