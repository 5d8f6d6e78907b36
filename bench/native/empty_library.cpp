// The floor's storage library: one entry point that does nothing, loaded apart from the floor's
// JNI library so that the call goes through a pointer into another module, as the plug-in's does.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t benchEmptyCommand(uint8_t* packet) {
    (void)packet;
    return 0;
}
