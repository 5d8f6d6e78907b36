// Raising asynchronous events through the registered callback, on threads of the simulator's own.
#pragma once

#include <cstdint>

#include "records/records.h"

namespace quarndex::simulator {

struct RaiseRequest {
    uint32_t threadCount = 0;
    uint32_t eventsPerThread = 0;
    uint32_t eventLength = 0;
    uint32_t eventId = 0;
    uint16_t categoryBits = 0;
    bool noData = false;  // the callback gets a null pointer in place of each record
};

struct EventCounts {
    uint32_t raised = 0;  // callbacks entered
    uint32_t returned = 0;
    uint32_t returnedOne = 0;
    uint32_t activeThreads = 0;
};

// Starts the request's threads and returns at once: 0, or kResultOutOfResources when a buffer or
// a thread could not be had (threads already started go on).
int32_t startRaising(PfnLibraryEventCallback callback, const RaiseRequest& request);

// A consistent view of the counts: raised >= returned >= returnedOne.
EventCounts eventCounts();

// True once no raising thread is active, false when the time ran out first.
bool waitForRaisingThreads(uint32_t timeoutMs);

}  // namespace quarndex::simulator
