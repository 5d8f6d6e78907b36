#include "commands/host_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "trace/trace.h"

namespace quarndex {

void GetOSVersion(std::span<char, hostInfo::kOsTextSize> osText) {
    std::fill(osText.begin(), osText.end(), '\0');
    Platform& os = platform();
    const OsVersionInfo version = os.osVersion();
    const std::string label = os.osLabel();
    consolePrintf("Inside GetOSVersion() function \n");

    // The service-pack text need not be terminated inside its 128 bytes.
    const int csdLength = static_cast<int>(strnlen(version.csdVersion, sizeof version.csdVersion));
    // Built in full first: a long service-pack text with long numbers can pass the field's 199
    // characters. Such a text is cut from its end and keeps its closing newline, so the field
    // still holds one whole line and the block's layout never changes.
    const std::string full =
        formatText("%-20s%s %d.0 Rev %d Bld %d %.*s\n", " ", label.c_str(),
                   static_cast<int>(version.majorVersion), static_cast<int>(version.minorVersion),
                   static_cast<int>(version.buildNumber), csdLength, version.csdVersion);
    const size_t maxText = osText.size() - 1;
    if (full.size() <= maxText) {
        std::memcpy(osText.data(), full.data(), full.size());
    } else {
        std::memcpy(osText.data(), full.data(), maxText - 1);
        osText[maxText - 1] = '\n';
    }
    consolePrintf("%s\n", osText.data());
}

void GetCPUInfo(std::span<char, hostInfo::kProcessorTextSize> processorText) {
    std::fill(processorText.begin(), processorText.end(), '\0');
    const SystemInfo system = platform().systemInfo();
    // The number behind "Model" is the processor count of the same query, which carries no
    // model number; printed unsigned, so no count shows as negative.
    std::snprintf(processorText.data(), processorText.size(), "%-20sx86 Family %u Model %u\n", " ",
                  static_cast<unsigned>(system.processorLevel),
                  static_cast<unsigned>(system.numberOfProcessors));
    consolePrintf("%s\n", processorText.data());
}

void GetMemoryInfo(std::span<char, hostInfo::kMemoryTextSize> memoryText) {
    std::fill(memoryText.begin(), memoryText.end(), '\0');
    const MemoryStatus memory = platform().memoryStatus();
    // Whole megabytes, rounded down; a 32-bit byte count gives at most 4095.
    std::snprintf(memoryText.data(), memoryText.size(), "%-20s%u MB\n", " ",
                  static_cast<unsigned>(memory.totalPhys >> 20));
    consolePrintf("%s\n", memoryText.data());
}

void GetHostInfo(std::span<uint8_t, hostInfo::kSize> destination) {
    char osText[hostInfo::kOsTextSize];
    char processorText[hostInfo::kProcessorTextSize];
    char memoryText[hostInfo::kMemoryTextSize];
    GetOSVersion(osText);
    GetCPUInfo(processorText);
    GetMemoryInfo(memoryText);
    std::memcpy(destination.data() + hostInfo::kOsText, osText, sizeof osText);
    std::memcpy(destination.data() + hostInfo::kProcessorText, processorText, sizeof processorText);
    std::memcpy(destination.data() + hostInfo::kMemoryText, memoryText, sizeof memoryText);
}

}  // namespace quarndex
