/*
 * Prints fixed console lines and decides, from pointer and length alone, whether an event is
 * dropped.
 */
#include "lifecycle/front_ends.h"

#include "trace/trace.h"

namespace quarndex {

void reportCommandArrayNotObtained(bool isNull) {
    consolePrintf("processNativeCommand: the command array could not be obtained%s\n",
                  isNull ? " (null)" : "");
}

bool dropsEventWithoutData(const uint8_t* eventData, size_t bufferLength) {
    // Null with length 16 is dropped; null with length 0 returns false and is kept.
    if (eventData != nullptr || bufferLength == 0) {
        return false;
    }
    consoleLine(
        "startCallbackThread: the storage library raised an event with no data; event dropped");
    return true;
}

void reportNoCallbackMethod() {
    consoleLine("Mid is null");
}

}  // namespace quarndex
