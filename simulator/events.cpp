#include "simulator/events.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "simulator/simulator.h"

// Raising threads are detached: the plug-in's callback blocks until the Java side has delivered
// the event, and with no delivery loop it blocks for good. Nothing ever waits for such a thread
// but WAIT_EVENTS, which gives up at its timeout, so neither shutdown nor process exit can hang on
// one. The counts live in an object that is never destroyed, so a thread still in the callback
// while the process exits never meets a destroyed mutex.

namespace quarndex::simulator {

namespace {

struct Raising {
    std::mutex mutex;
    std::condition_variable idle;  // notified whenever a thread finishes
    EventCounts counts;
    uint32_t nextSerial = 0;  // unique over the process
};

Raising& raising() {
    static Raising* const instance = new Raising;  // never destroyed, see above
    return *instance;
}

void fillRecord(std::vector<uint8_t>& record, uint32_t threadIndex, uint32_t sequence,
                uint32_t serial, const RaiseRequest& request) {
    std::fill(record.begin(), record.begin() + eventRecord::kPattern, uint8_t{0});
    storeU32(record.data() + eventRecord::kThreadIndex, threadIndex);
    storeU32(record.data() + eventRecord::kSequence, sequence);
    storeU32(record.data() + eventRecord::kSerial, serial);
    storeU32(record.data() + eventRecord::kEventId, request.eventId);
    storeU16(record.data() + eventRecord::kCategoryBits, request.categoryBits);
    for (size_t i = eventRecord::kPattern; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>(serial + i);
    }
}

void raiseOnThread(PfnLibraryEventCallback callback, RaiseRequest request, uint32_t threadIndex,
                   std::vector<uint8_t> record) {
    Raising& r = raising();
    for (uint32_t sequence = 0; sequence < request.eventsPerThread; ++sequence) {
        uint32_t serial = 0;
        {
            std::lock_guard lock(r.mutex);
            serial = r.nextSerial++;
            ++r.counts.raised;
        }
        fillRecord(record, threadIndex, sequence, serial, request);
        // The record stays untouched until the callback has returned.
        const int32_t answer = callback(request.noData ? nullptr : record.data());
        std::lock_guard lock(r.mutex);
        ++r.counts.returned;
        if (answer == 1) {
            ++r.counts.returnedOne;
        }
    }
    std::lock_guard lock(r.mutex);
    --r.counts.activeThreads;
    r.idle.notify_all();
}

}  // namespace

int32_t startRaising(PfnLibraryEventCallback callback, const RaiseRequest& request) {
    Raising& r = raising();
    for (uint32_t threadIndex = 0; threadIndex < request.threadCount; ++threadIndex) {
        try {
            std::vector<uint8_t> record(request.eventLength);
            {
                std::lock_guard lock(r.mutex);
                ++r.counts.activeThreads;  // before the thread runs, so WAIT_EVENTS sees it at once
            }
            try {
                std::thread(raiseOnThread, callback, request, threadIndex, std::move(record))
                    .detach();
            } catch (...) {
                std::lock_guard lock(r.mutex);
                --r.counts.activeThreads;
                r.idle.notify_all();
                throw;
            }
        } catch (...) {
            return kResultOutOfResources;
        }
    }
    return kResultSuccess;
}

EventCounts eventCounts() {
    Raising& r = raising();
    std::lock_guard lock(r.mutex);
    return r.counts;
}

bool waitForRaisingThreads(uint32_t timeoutMs) {
    Raising& r = raising();
    std::unique_lock lock(r.mutex);
    return r.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return r.counts.activeThreads == 0; });
}

}  // namespace quarndex::simulator
