// The few things the hostile host does differently on each system: end at once, kill itself,
// sleep until it is ended, shrink its channel, and give way to the real host.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hostile {

#if defined(_WIN32)
// What the bridge says of a host that killed itself: Windows has no signal, only the code that
// TerminateProcess was given (the tests end hosts with 9 too).
inline constexpr UINT kKilledCode = 9;

// Ends the process now: no exit handlers, no buffered output written, no DLL told.
[[noreturn]] inline void endAtOnce(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
}

[[noreturn]] inline void killItself() {
    endAtOnce(kKilledCode);
}

[[noreturn]] inline void awaitOwnEnd() {
    for (;;) {
        Sleep(INFINITE);
    }
}

// A section keeps the size it was made with.
inline std::string shrinkMemory(intptr_t) {
    return "the channel cannot be shrunk on Windows";
}

// A Windows host finds the channel's handles among its own, duplicated into it by the bridge:
// no program that replaced it could have them, so the hostile host serves well-behaved instead.
inline constexpr bool kCanBecomeRealHost = false;
inline void becomeRealHost(const char*, char**) {}
#else
[[noreturn]] inline void endAtOnce(int code) {
    _exit(code);
}

[[noreturn]] inline void killItself() {
    raise(SIGKILL);
    std::abort();  // not reached
}

[[noreturn]] inline void awaitOwnEnd() {
    for (;;) {
        pause();
    }
}

// Cuts the channel's memory file to no bytes: what the bridge touches of it then would be lost.
inline std::string shrinkMemory(intptr_t handle) {
    if (ftruncate(static_cast<int>(handle), 0) == 0) {
        return "the channel was shrunk";
    }
    return std::string("the channel could not be shrunk: ") + std::strerror(errno);
}

// The real host in place of this process, with the same descriptors and arguments; returns only
// when that failed (errno says why).
inline constexpr bool kCanBecomeRealHost = true;
inline void becomeRealHost(const char* real, char** argv) {
    execv(real, argv);
}
#endif

}  // namespace hostile
