// What both front ends of the core do alike: the in-process exports (plugin/) and the host of the
// hosted form (host/). Each turns its own input (JNI calls, channel requests) into core calls;
// the texts and decisions that do not depend on where the input came from live here once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarndex {

// Nothing was done with a command array that was null or could not be obtained: says so.
void reportCommandArrayNotObtained(bool isNull);

// An event the library raised with a null pointer has no bytes to copy, and the Java buffer
// still holds the previous event's: Java is not called with those (the line says so) unless the
// buffer is empty, which has nothing to copy and gets its call as for any event.
bool dropsEventWithoutData(const uint8_t* eventData, size_t bufferLength);

// The line for a startCallbackThread whose object has no pluginCallback "([B)I".
void reportNoCallbackMethod();

}  // namespace quarndex
