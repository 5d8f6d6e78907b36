// A tiny library that the POSIX backend's loader tests load, resolve and free.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t posixTestAnswer(int32_t value) {
    return value * 2 + 1;
}
