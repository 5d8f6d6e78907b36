// A runtime library that the unloadable host needs and that no installation holds: its loader
// ends it with exit code 127 before main, as on a machine without the 32-bit C++ runtime.
extern "C" __attribute__((visibility("default"))) int quarndexMissingRuntime() {
    return 0;
}
