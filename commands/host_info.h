// The host-information answer: three fixed-width texts about the operating system, the
// processor and the memory, built by the plug-in itself without the storage library.
#pragma once

#include <cstdint>
#include <span>

#include "records/records.h"

namespace quarndex {

// Writes the 320-byte HostInfoBlock at destination: the OS, processor and memory fields, each
// zero-filled behind its text.
void GetHostInfo(std::span<uint8_t, hostInfo::kSize> destination);

// Each builds one text into its field, zero-filled behind the text, and prints it.
void GetOSVersion(std::span<char, hostInfo::kOsTextSize> osText);
void GetCPUInfo(std::span<char, hostInfo::kProcessorTextSize> processorText);
void GetMemoryInfo(std::span<char, hostInfo::kMemoryTextSize> memoryText);

}  // namespace quarndex
