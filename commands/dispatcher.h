// processNativeCommand's work on the Java array: route the command, patch its pointers into the
// array, call the storage library and leave the result code in the array.
#pragma once

#include <cstdint>
#include <span>

namespace quarndex {

// The array is outside data: a command whose array cannot hold what its packet asks for is
// refused without calling the library and without touching a byte outside the array.
void processNativeCommand(std::span<uint8_t> array);

}  // namespace quarndex
