// A storage library that answers every command at once and touches nothing it shares with other
// threads: initialise reports one controller, everything else answers 0. The scaling case runs
// the plug-in against it as well as against the simulator, whose one state lock serialises its
// commands, so that the plug-in's own scaling shows.
#include <cstdint>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int32_t ProcessLibCommand(uint8_t* packet) {
    if (packet[0] == 0 && packet[1] == 0) {
        uint8_t* data = nullptr;
        std::memcpy(&data, packet + 32, sizeof data);
        uint32_t dataSize = 0;
        std::memcpy(&dataSize, packet + 28, sizeof dataSize);
        if (data != nullptr && dataSize >= 2) {
            data[0] = 1;  // one controller
            data[1] = 0;
        }
    }
    return 0;
}
