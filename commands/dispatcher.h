// processNativeCommand's work on the Java array: route the command, patch its pointers into the
// array, call the storage library and leave the result code in the array. An array whose byte 0
// is 77 is a snapshot request, served here and never written; the host-information command is
// answered here without the library.
#pragma once

#include <cstdint>
#include <span>

#include "records/records.h"

namespace quarndex {

// The array is outside data: a command whose array cannot hold what its packet asks for is
// refused without calling the library and without touching a byte outside the array; the
// refusal's code goes into the result word when the array has one (never for a snapshot
// request, which has none). An event registration gets aenCallback written into its block: the
// caller names the callback, so this room needs nothing of the events room beside it.
void processNativeCommand(std::span<uint8_t> array, PfnLibraryEventCallback aenCallback);

// Whether the array has a result word that an answer or a refusal goes into: every ordinary
// command array of at least 4 bytes; a snapshot request has none.
bool hasResultWord(std::span<const uint8_t> array);

}  // namespace quarndex
