/*
 * Loads the storage library, queries it and shuts it down, sending each command as a packet
 * through sendToLibrary. Answers come back in a zeroed local buffer that the packet was built
 * over, so they are read only after the send. quarndexInit has to load the library before a
 * command can reach it, and quarndexExit unloads it last. The one state kept here is versionText,
 * guarded by its mutex.
 */
#include "lifecycle/lifecycle.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "binding/binding.h"
#include "events/handoff.h"
#include "records/records.h"
#include "trace/trace.h"

namespace quarndex {

namespace {
char versionText[kVersionTextSize];
// Overlapping getVersion calls take turns building and copying versionText, so none tears it.
std::mutex versionTextMutex;
}  // namespace

bool quarndexInit() {
    if (!loadStorageLibrary()) {
        writeDebugTrace("Load library function returned false.\n");
        return false;
    }
    uint8_t data[kInitialiseDataSize] = {};
    OwnPacket initialise(kCmdInitialise, data, kInitialiseDataSize);
    // Set after the packet is built and before it is sent, since the library sees only what the
    // bytes hold at the call.
    initialise.bytes[packet::kCmdParam] = kInitialiseCmdParam;
    const int32_t result = sendToLibrary(initialise.bytes);
    writeDebugTrace(formatText("Initialize library for VQ returned: %d.\n", result).c_str());
    // A successful result is not enough: a zero in the first 16 bits of the answer also ends the
    // start.
    if (result != kResultSuccess || loadU16(data) == 0) {
        writeDebugTrace("No VQ Controllers found in the system!\n");
        return false;
    }
    if (!createHandoffObjects()) {
        return false;
    }
    writeDebugTrace("QuarndexInit returns true.\n");
    return true;
}

bool quarndexExit() {
    OwnPacket shutdown(kCmdShutdown, nullptr, 0);
    // The shutdown command must go out before the unload. With no library loaded nothing is sent
    // and 1 stands in as the result.
    const int32_t result = libraryBinding().libraryLoaded ? sendToLibrary(shutdown.bytes) : 1;
    unloadStorageLibrary();
    return result == kResultSuccess;
}

std::string versionFailureText() {
    return formatText("%s %s Version: Failed to Get the version of the quarndexKT or QuarndexKT2.",
                      kPluginVersion, kProductWord);
}

std::string getVersion() {
    // With no library bound nothing is called: the answer is the failure text.
    uint8_t data[kVersionDataSize] = {};
    OwnPacket version(kCmdVersion, data, kVersionDataSize);
    const int32_t result = sendToLibrary(version.bytes);

    // Taken after the library call, so a slow library does not hold up other callers here.
    std::lock_guard lock(versionTextMutex);
    if (result != kResultSuccess) {
        writeDebugTrace("Get version call failed.\n");
        consolePrintf("LibraryVersion: ProcessLibCommandCall failed; rval = 0x%X\n",
                      static_cast<unsigned>(result));
        return versionFailureText();
    }
    // Each field ends at its first NUL or fills its width; neither runs into the other.
    const std::string first(
        reinterpret_cast<const char*>(data + kVersionFirstField),
        strnlen(reinterpret_cast<const char*>(data + kVersionFirstField), kVersionFirstFieldSize));
    const std::string second(reinterpret_cast<const char*>(data + kVersionSecondField),
                             strnlen(reinterpret_cast<const char*>(data + kVersionSecondField),
                                     kVersionSecondFieldSize));
    consolePrintf("\n%s Version : %s.%s\n", kProductWord, second.c_str(), first.c_str());
    // The second field goes before the first: first "7" and second "3" give "1.14 Quarndex Version
    // 3.7". Text beyond 299 characters is cut.
    std::snprintf(versionText, sizeof versionText, "%s %s Version %s.%s", kPluginVersion,
                  kProductWord, second.c_str(), first.c_str());
    writeDebugTrace(versionText);
    writeDebugTrace("\n");
    // The returned string is copied before the lock is released.
    return versionText;
}

}  // namespace quarndex
