// Locating the storage library through the registry and binding its one entry point.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "records/records.h"

namespace quarndex {

inline constexpr const char* kRegistryKey = "SOFTWARE\\Ostrel\\Apps\\QX";
inline constexpr const char* kRegistryValue = "QXLOCATION";
inline constexpr size_t kRegistryValueSize = 150;
inline constexpr const char* kFallbackLocation = "./ostrel_vq.conf";
inline constexpr const char* kLibraryFileName = "quarndex.dll";

// One per process. Written only by quarndexInit and quarndexExit; read by every caller of the
// storage library, on any thread, hence the atomic entry point.
struct LibraryBinding {
    Handle dllInstance = nullptr;
    std::atomic<PfnProcessLibCommand> pfnProcessLibCommand{nullptr};
    bool libraryLoaded = false;
};

LibraryBinding& libraryBinding();

std::string getConfigLocationForWindows();
std::string loadConfigurationDataForWindows(const std::string& configFile);
bool loadStorageLibrary();
void unloadStorageLibrary();

// Sends a packet to the storage library and returns its result code; with no entry point bound
// nothing is called and there is no answer.
std::optional<int32_t> sendToBoundLibrary(uint8_t* packet);

// As sendToBoundLibrary, with kResultLibraryNotBound when nothing was called.
int32_t sendToLibrary(uint8_t* packet);

}  // namespace quarndex
