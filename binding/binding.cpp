#include "binding/binding.h"

#include <cstring>
#include <new>

#include "trace/trace.h"

namespace quarndex {

LibraryBinding& libraryBinding() {
    static LibraryBinding binding;
    return binding;
}

std::string getConfigLocationForWindows() {
    Platform& os = platform();
    Handle key = nullptr;
    int32_t opened = os.regOpenKey(RegistryRoot::localMachine, kRegistryKey, kKeyQueryValue, &key);
    if (opened != 0) {
        // One more attempt at once, with no pause.
        opened = os.regOpenKey(RegistryRoot::localMachine, kRegistryKey, kKeyQueryValue, &key);
    }
    if (opened != 0) {
        return kFallbackLocation;
    }
    // A value with no data leaves the buffer as prepared, which yields ".".
    char location[kRegistryValueSize] = ".";
    uint32_t size = kRegistryValueSize;
    int32_t read =
        os.regQueryValue(key, kRegistryValue, reinterpret_cast<uint8_t*>(location), &size);
    os.regCloseKey(key);
    if (read != 0) {
        return kFallbackLocation;
    }
    return std::string(location, strnlen(location, kRegistryValueSize));
}

std::string loadConfigurationDataForWindows(const std::string& configFile) {
    try {
        return getConfigLocationForWindows();
    } catch (const std::bad_alloc&) {
        return configFile;
    }
}

bool loadStorageLibrary() {
    LibraryBinding& binding = libraryBinding();
    Platform& os = platform();
    const std::string libraryName = loadConfigurationDataForWindows("") + "\\" + kLibraryFileName;
    // Traced escaped, loaded as it is: a location holding a newline cannot forge trace lines.
    const std::string traced = printablePath(libraryName);
    writeDebugTrace(formatText("libraryName value: %s\n", traced.c_str()).c_str());
    writeDebugTrace(formatText("libraryName.c_str() value: %s\n", traced.c_str()).c_str());

    binding.dllInstance = os.loadLibrary(libraryName.c_str());
    // Numbers are traced in hexadecimal with a 0x prefix; null shows as a plain 0.
    writeDebugTrace(formatText("dllInstance value: %#x\n", addressOf(binding.dllInstance)).c_str());
    if (binding.dllInstance != nullptr) {
        auto entry = reinterpret_cast<PfnProcessLibCommand>(
            os.resolveSymbol(binding.dllInstance, kEntryPointName));
        binding.pfnProcessLibCommand.store(entry);
        writeDebugTrace(formatText("pfnProcessLibCommand value: %#x\n",
                                   addressOf(reinterpret_cast<void*>(entry)))
                            .c_str());
    }
    // After a failed load the entry point of an earlier binding still in force stays.
    binding.libraryLoaded = binding.pfnProcessLibCommand.load() != nullptr;
    return binding.libraryLoaded;
}

void unloadStorageLibrary() {
    LibraryBinding& binding = libraryBinding();
    // The entry point goes before the module: a command that races with the unloading then
    // finds no library rather than calling code that is being unmapped.
    const bool wasLoaded = binding.libraryLoaded;
    binding.pfnProcessLibCommand.store(nullptr);
    binding.libraryLoaded = false;
    if (wasLoaded) {
        platform().freeLibrary(binding.dllInstance);
    }
}

std::optional<int32_t> sendToBoundLibrary(uint8_t* packet) {
    PfnProcessLibCommand entry = libraryBinding().pfnProcessLibCommand.load();
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry(packet);
}

int32_t sendToLibrary(uint8_t* packet) {
    return sendToBoundLibrary(packet).value_or(kResultLibraryNotBound);
}

}  // namespace quarndex
