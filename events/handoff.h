// Carrying the storage library's asynchronous events over to the Java thread that the Java side
// lends through startCallbackThread. The protocol is written down in handoff.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "records/records.h"

namespace quarndex {

inline constexpr const char* kWaitSemaphoreName = "Quarndex_Plugin_Wait_For_AEN_Semaphore";
inline constexpr const char* kProcessedSemaphoreName = "Quarndex_Plugin_Processed_AEN_Semaphore";
inline constexpr const char* kAenMutexName = "Quarndex_Plugin_AEN_MUTEX";
inline constexpr int32_t kHandoffSemaphoreMaximum = 1000;

// Process-wide; every field is zero when the plug-in is loaded.
struct EventHandoff {
    std::atomic<Handle> waitSemaphore{nullptr};
    std::atomic<Handle> processedSemaphore{nullptr};
    std::atomic<Handle> aenMutex{nullptr};
    std::atomic<uint8_t*> pendingEvent{nullptr};
    std::atomic<uint8_t> stopRequested{0};
};

EventHandoff& eventHandoff();

// Creates a semaphore (isMutex 0) or a mutex under the name, stores the handle obtained in the
// slot (null included) and answers 0, or -1 after printing why it failed.
int32_t createHandoffObject(std::atomic<Handle>& slot, int isMutex, const char* name);

// Creates the three objects in order; false at the first that fails.
bool createHandoffObjects();

// The callback the storage library calls on its own threads; always answers 1.
int32_t QX_CDECL libraryEventCallback(uint8_t* eventData);

// What the delivery loop does with each event: copy it into the Java array and call Java.
class EventSink {
  public:
    virtual ~EventSink() = default;
    // eventData is null when the library raised the event with a null pointer; the sink must
    // not read it then. Its library thread is let go after deliver returns, in every case.
    virtual void deliver(const uint8_t* eventData) = 0;
};

// The delivery loop of startCallbackThread, from its stop check on; returns when it ends.
void runDeliveryLoop(EventSink& sink);

void stopCallbackThread();

namespace testhooks {
// Returns the hand-off to its state at load, so that each native test starts afresh. The
// plug-in never calls it: a stop lasts for the life of the process.
void resetEventHandoff();
}  // namespace testhooks

}  // namespace quarndex
