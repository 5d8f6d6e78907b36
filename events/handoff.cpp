#include "events/handoff.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "trace/trace.h"

// The hand-off protocol.
//
// Threads: the library's event threads (libraryEventCallback), the one delivery thread that Java
// lends (runDeliveryLoop), and any Java thread that stops the loop (stopCallbackThread).
//
// 1. A library thread takes aenMutex, sets callbackHoldsMutex, publishes its event in
//    pendingEvent, releases waitSemaphore and waits on processedSemaphore until its event has
//    left pendingEvent; then it clears callbackHoldsMutex, gives the mutex up and answers 1.
//    Holding the mutex for the whole hand-off delivers concurrent events one after another.
// 2. The delivery thread waits on waitSemaphore, takes the published event (pendingEvent becomes
//    kDelivering), copies it into the Java array, calls pluginCallback, clears pendingEvent and
//    releases processedSemaphore.
// 3. A stop sets stopRequested and releases waitSemaphore; the loop wakes, sees the flag and ends.
// 4. The ending loop seals pendingEvent, takes aenMutex once and gives it up, then waits for the
//    gate to empty, for at most kLeaveBound, and closes the three objects once it is empty.
//
// After a stop nobody delivers, so no library thread may be left waiting, and once the loop has
// closed the objects nobody may touch them. Two mechanisms ensure it:
//
// - The gate counts the threads that may touch the objects (callbacks, and a stop while it
//   releases) and carries a stop bit. A thread enters with one atomic add; if the stop bit was
//   already set it leaves at once and touches nothing. The loop closes the objects only when the
//   gate holds the stop bit and no one is inside, so no callback, not even one that is only
//   releasing aenMutex after the last delivery, can meet a closed handle.
// - When the loop ends it seals pendingEvent. A callback that then takes the mutex cannot publish
//   and leaves without waiting; an event that was published but not delivered gets its
//   processedSemaphore release from the loop, so its thread leaves too. A stop that comes before
//   any loop seals in the same way, since no loop will ever run in this process.
//
// While the loop runs, each published event is delivered exactly once: the mutex lets one
// callback publish at a time and pendingEvent is cleared only after its delivery.
//
// Callbacks, the loop and a stop use the objects only when this process created all three
// itself (createdHere): after a failed creation a slot may hold a handle to another instance's
// object, which this process must never wait on or release.
//
// A library thread that ends while it holds aenMutex (Windows hands the mutex to the next waiter
// as abandoned; the POSIX backend never reports it, see platform.h):
//
// - Any process of the same user in the session may open the named mutex and take it, so the
//   mutex itself cannot say whose it was: it may come abandoned from a thread that was no
//   callback of this process, and an abandonment left by a callback may have gone to such a
//   thread, which then gave the mutex up in the ordinary way. callbackHoldsMutex says it: set by
//   a callback right after it has the mutex, cleared right before it gives the mutex up, so
//   whoever takes the mutex and finds it set knows that the callback recorded there ended holding
//   it. Anything else, an abandonment included, is a plain acquisition. A callback that ends
//   between its wait and setting the flag, or between clearing it and the release, is not seen:
//   the flag errs only that way, so the gate never counts out a thread that was not in it.
// - A dead callback found so is still counted in the gate: whoever found it leaves the gate for
//   it (a callback keeps the flag set, now for itself; the ending loop clears it), or no stop
//   could ever close the objects.
// - An event it published that the loop has not taken is withdrawn, never delivered: its record
//   may have gone with its thread. One that the loop is delivering is waited for.
// - A processedSemaphore unit it did not take may stay behind. That is why a library thread waits
//   until its own event has left pendingEvent rather than for one unit: a stale unit wakes it
//   once too early and it waits again.
// - The ending loop takes aenMutex once after sealing, so a dead holder that no later event comes
//   to find is found there, and the loop does not wait for the dead thread for ever.
//
// A thread that ends anywhere else in the callback (before it has the mutex, while it waits for
// it, or after it gave the mutex up) leaves no trace that the plug-in could see, and stays
// counted in the gate. Hence the bound of step 4: by the time the loop has taken and given up
// the mutex, no delivery runs, every holder of the mutex lets it go at once, and a live thread
// inside the gate waits for nothing but its turn at the mutex; so a thread still inside after
// kLeaveBound has almost surely ended there (or waits behind a thread of another process that
// holds the mutex). The loop then returns without closing and says on the console how many it
// did not see leave. The objects stay open, their handles in their slots, for the life of the
// process: nobody closes them later, so a thread still inside, dead or only late, can never meet
// a closed handle, and no two threads can both close them.

namespace quarndex {

namespace {

constexpr uint32_t kStopBit = 0x80000000u;
std::atomic<uint32_t> gate{0};

// How long the ending loop waits for the last thread to leave the gate (protocol, step 4). An
// ordinary stop empties the gate within milliseconds, also under load; Java waits no longer than
// this for startCallbackThread to return when a library thread ended inside the callback.
constexpr auto kLeaveBound = std::chrono::seconds(5);

// Set while a callback of this process holds aenMutex (see the protocol).
std::atomic<bool> callbackHoldsMutex{false};

// The ending loop waits for the last one out under gateMutex, and whoever may have let the gate
// empty passes through gateMutex before notifying, so the wakeup cannot fall between the loop's
// look at the gate and its sleep. (Not std::atomic::wait: the mingw-w64 GCC 12 library, without
// a futex, notifies its condition variable without holding its mutex and can lose that wakeup.)
std::mutex gateMutex;
std::condition_variable gateChanged;

void notifyGate() {
    { std::lock_guard lock(gateMutex); }
    gateChanged.notify_all();
}

enum LoopState : int { idle, running, stoppedBeforeLoop, ended };
std::atomic<int> loopState{idle};

// One bit per slot whose object this process created itself (last error not 183); a bit is
// never cleared, since a later 183 may well name this process's own object. After a failed
// creation a slot may hold a handle to the object of another instance (on Windows a real one):
// no callback, loop or stop of this process uses the objects unless all three are its own, so a
// second instance whose initialisation failed never disturbs the first.
std::atomic<uint32_t> createdHere{0};
constexpr uint32_t kAllCreatedHere = 0x7;

uint32_t bitOfSlot(const std::atomic<Handle>& slot) {
    EventHandoff& handoff = eventHandoff();
    return &slot == &handoff.waitSemaphore        ? 0x1
           : &slot == &handoff.processedSemaphore ? 0x2
           : &slot == &handoff.aenMutex           ? 0x4
                                                  : 0;
}

bool objectsCreatedHere() {
    return createdHere.load() == kAllCreatedHere;
}

// pendingEvent holds null while nothing is published, so markers stand for the states that are
// not an event's own address: an event the library raised with a null pointer, the seal, and an
// event the loop is delivering.
uint8_t noDataMarker = 0;
uint8_t* const kNoData = &noDataMarker;
uint8_t sealMarker = 0;
uint8_t* const kSealed = &sealMarker;
uint8_t deliveringMarker = 0;
uint8_t* const kDelivering = &deliveringMarker;

bool isPublishedEvent(const uint8_t* p) {
    return p != nullptr && p != kSealed && p != kDelivering;
}

bool enterGate() {
    if ((gate.fetch_add(1) & kStopBit) != 0) {
        gate.fetch_sub(1);
        notifyGate();
        return false;
    }
    return true;
}

void leaveGate() {
    if ((gate.fetch_sub(1) & kStopBit) != 0) {
        notifyGate();  // the ending loop may be waiting for the last one out
    }
}

// The calling library thread has just taken aenMutex from a callback that ended holding it, inside
// the hand-off. Puts the hand-off back as if that owner had left.
void recoverFromAbandonedOwner(EventHandoff& handoff, Handle processedSemaphore) {
    leaveGate();  // for the dead owner; the caller itself is still inside
    uint8_t* published = handoff.pendingEvent.load();
    const bool withdrawn = isPublishedEvent(published) &&
                           handoff.pendingEvent.compare_exchange_strong(published, nullptr);
    consoleLine(withdrawn ? "libraryEventCallback: a storage library thread ended inside the "
                            "event callback; its event was withdrawn undelivered"
                          : "libraryEventCallback: a storage library thread ended inside the "
                            "event callback");
    while (handoff.pendingEvent.load() == kDelivering) {
        platform().waitForObject(processedSemaphore);
    }
}

// Lets the library thread of an event that was published but will not be delivered go.
void sealHandoff(EventHandoff& handoff) {
    uint8_t* published = handoff.pendingEvent.exchange(kSealed);
    if (isPublishedEvent(published)) {
        platform().releaseSemaphore(handoff.processedSemaphore.load());
    }
}

void endLoop(EventHandoff& handoff) {
    sealHandoff(handoff);
    // Once sealed, every live holder of the mutex lets it go at once; a dead one hands it over
    // abandoned, and leaves the gate through whoever finds it (here, or a library thread).
    Platform& os = platform();
    Handle mutex = handoff.aenMutex.load();
    if (os.waitForObject(mutex) != WaitResult::failed && callbackHoldsMutex.exchange(false)) {
        consoleLine(
            "startCallbackThread: a storage library thread ended inside the event callback");
        gate.fetch_sub(1);
    }
    os.releaseMutex(mutex);
    // Once the stop bit is set the count of threads that may touch the objects only falls, so
    // an empty gate seen once stays empty; the look that decides is the one that saw it (a late
    // callback coming and going meanwhile touches nothing).
    uint32_t seen = 0;
    {
        std::unique_lock lock(gateMutex);
        gateChanged.wait_for(lock, kLeaveBound, [&seen] {
            seen = gate.load();
            return seen == kStopBit;
        });
    }
    const uint32_t inside = seen & ~kStopBit;
    if (inside != 0) {
        consoleLine(
            formatText("startCallbackThread: %u storage library %s did not leave the event "
                       "callback within %d s of the loop's end; the event objects stay open",
                       static_cast<unsigned>(inside), inside == 1 ? "thread" : "threads",
                       static_cast<int>(kLeaveBound.count())));
        loopState.store(ended);
        return;
    }
    os.closeHandle(handoff.waitSemaphore.exchange(nullptr));
    os.closeHandle(handoff.processedSemaphore.exchange(nullptr));
    os.closeHandle(handoff.aenMutex.exchange(nullptr));
    loopState.store(ended);
}

}  // namespace

EventHandoff& eventHandoff() {
    static EventHandoff handoff;
    return handoff;
}

int32_t createHandoffObject(std::atomic<Handle>& slot, int isMutex, const char* name) {
    Platform& os = platform();
    Handle handle =
        isMutex == 0 ? os.createSemaphore(0, kHandoffSemaphoreMaximum, name) : os.createMutex(name);
    const uint32_t error = os.lastError();
    slot.store(handle);
    if (handle == nullptr) {
        consolePrintf("Failed to Create Semaphore error: %d\n", static_cast<int>(error));
        return -1;
    }
    if (error == winerror::kAlreadyExists) {
        consolePrintf("Some instance of quarndexjni already running...exiting\n");
        return -1;
    }
    createdHere.fetch_or(bitOfSlot(slot));
    return 0;
}

bool createHandoffObjects() {
    EventHandoff& handoff = eventHandoff();
    return createHandoffObject(handoff.waitSemaphore, 0, kWaitSemaphoreName) == 0 &&
           createHandoffObject(handoff.processedSemaphore, 0, kProcessedSemaphoreName) == 0 &&
           createHandoffObject(handoff.aenMutex, 1, kAenMutexName) == 0;
}

int32_t QX_CDECL libraryEventCallback(uint8_t* eventData) {
    if (!enterGate()) {
        return 1;
    }
    EventHandoff& handoff = eventHandoff();
    Handle mutex = handoff.aenMutex.load();
    Handle waitSemaphore = handoff.waitSemaphore.load();
    Handle processedSemaphore = handoff.processedSemaphore.load();
    if (objectsCreatedHere() && mutex != nullptr && waitSemaphore != nullptr &&
        processedSemaphore != nullptr) {
        Platform& os = platform();
        const bool holds = os.waitForObject(mutex) != WaitResult::failed;
        if (holds && callbackHoldsMutex.exchange(true)) {
            recoverFromAbandonedOwner(handoff, processedSemaphore);
        }
        uint8_t* expected = nullptr;
        uint8_t* published = eventData != nullptr ? eventData : kNoData;
        if (handoff.pendingEvent.compare_exchange_strong(expected, published)) {
            os.releaseSemaphore(waitSemaphore);
            uint8_t* now = nullptr;
            do {
                os.waitForObject(processedSemaphore);
                now = handoff.pendingEvent.load();
            } while (now == published || now == kDelivering);
        }
        // Otherwise the hand-off is sealed: a stop came and nobody will deliver this event.
        if (holds) {
            callbackHoldsMutex.store(false);
        }
        os.releaseMutex(mutex);
    }
    leaveGate();
    return 1;
}

void runDeliveryLoop(EventSink& sink) {
    EventHandoff& handoff = eventHandoff();
    if (handoff.stopRequested.load() != 0) {
        return;
    }
    int expected = idle;
    if (!loopState.compare_exchange_strong(expected, running)) {
        // A second loop would compete for the events; a stop before any loop means none runs.
        if (expected == running) {
            consoleLine("startCallbackThread: a delivery loop is already running");
        }
        return;
    }
    Handle waitSemaphore = handoff.waitSemaphore.load();
    Handle processedSemaphore = handoff.processedSemaphore.load();
    if (!objectsCreatedHere() || waitSemaphore == nullptr || processedSemaphore == nullptr ||
        handoff.aenMutex.load() == nullptr) {
        consoleLine(
            "startCallbackThread: the event objects are not open in this process, no events can "
            "be delivered");
        loopState.store(idle);
        return;
    }
    Platform& os = platform();
    for (;;) {
        os.waitForObject(waitSemaphore);
        if (handoff.stopRequested.load() != 0) {
            break;
        }
        // A wake with nothing published (a release through another process's handle to these
        // named objects, say) delivers nothing and waits again.
        // Taken by exchange, so that a withdrawal (recoverFromAbandonedOwner) and a delivery never
        // both happen.
        if (uint8_t* event = handoff.pendingEvent.load();
            isPublishedEvent(event) &&
            handoff.pendingEvent.compare_exchange_strong(event, kDelivering)) {
            sink.deliver(event != kNoData ? event : nullptr);
            handoff.pendingEvent.store(nullptr);
            os.releaseSemaphore(processedSemaphore);
        }
    }
    endLoop(handoff);
}

void stopCallbackThread() {
    EventHandoff& handoff = eventHandoff();
    gate.fetch_add(1);  // keeps the objects open while this stop releases them
    const uint32_t before = gate.fetch_or(kStopBit);
    handoff.stopRequested.store(1);
    if ((before & kStopBit) == 0) {
        int expected = idle;
        if (loopState.compare_exchange_strong(expected, stoppedBeforeLoop)) {
            sealHandoff(handoff);
        }
        if (Handle waitSemaphore = handoff.waitSemaphore.load();
            objectsCreatedHere() && waitSemaphore != nullptr) {
            platform().releaseSemaphore(waitSemaphore);
        }
    }
    leaveGate();
}

namespace testhooks {
void resetEventHandoff() {
    EventHandoff& handoff = eventHandoff();
    handoff.waitSemaphore.store(nullptr);
    handoff.processedSemaphore.store(nullptr);
    handoff.aenMutex.store(nullptr);
    handoff.pendingEvent.store(nullptr);
    handoff.stopRequested.store(0);
    gate.store(0);
    callbackHoldsMutex.store(false);
    loopState.store(idle);
    createdHere.store(0);
}
}  // namespace testhooks

}  // namespace quarndex
