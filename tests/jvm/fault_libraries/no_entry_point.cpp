// A library that loads like the storage library but lacks its entry point ProcessLibCommand:
// the binding must load it, find no entry point and report that it is not bound. It exports one
// function of another name, so that it is a real library with a symbol table of its own.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t ProcessLibCommandMissing(uint8_t*) {
    return 0;
}
