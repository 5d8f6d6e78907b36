// The one entry point of the simulated storage library.
#include "simulator/simulator.h"

#include "simulator/state.h"

// No C++ exception may leave the library: the caller is C (and, in the Windows build, another
// module with a runtime of its own). Whatever is thrown inside (an allocation that failed) is
// answered as a code.
extern "C" QX_SIMULATOR_EXPORT int32_t QX_CDECL ProcessLibCommand(uint8_t* packet) {
    using namespace quarndex::simulator;
    if (packet == nullptr) {
        return kResultBadArgument;
    }
    try {
        if (packet[quarndex::packet::kCmdType] == kControlCmdType) {
            return processControlCommand(packet);
        }
        return processStorageCommand(packet);
    } catch (...) {
        return kResultOutOfResources;
    }
}
