// The hosted form's operating-system calls (platform/hosted.h) inside one process, for the
// bridge's fuzz target: the host is a thread of this process that plays the input, the shared
// memory is a private mapping between inaccessible pages that stays inaccessible for a while
// after its release (an access past it or after it faults), and the wake-ups are futexes on
// private memory.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarndex::fuzzing {

// How one start of a host goes, decided at its first step (folderOfThisModule).
enum class StartMode { kNormal, kNoFolder, kUnfit, kNoMemory, kStartFails };

// One host as the fake started it. Its thread runs the player; the host has ended when the
// player returns.
struct FakeHost {
    uint8_t* base = nullptr;            // the channel's memory
    std::atomic<bool> killed{false};    // killHost: stop at the next step
    std::atomic<bool> released{false};  // releaseHost: the JVM's end let it go
    // Every step so far was what a real host does: the bridge has no cause to kill it.
    std::atomic<bool> faithful{true};
};

// What the target plays: set once, before the bridge's first call.
struct HostScript {
    StartMode (*startMode)() = nullptr;  // on the bridge's thread, at each start
    void (*play)(FakeHost&) = nullptr;   // on the host's thread
};
void setHostScript(HostScript script);

// Wakes a host that waits for the bridge: any wake on a word, a kill, a bridge thread going to
// sleep, the end of an input.
void nudgeHost();
uint32_t hostAttention();
// Sleeps while the attention is still seen, at most milliseconds.
void awaitHostAttention(uint32_t seen, uint32_t milliseconds);

// The shared word a bridge thread sleeps on while it still holds what the thread waits to see
// changed (only the host could change it, so a host with nothing to answer would wait for ever);
// null when none does.
std::atomic<uint32_t>* bridgeWaitsForHost();

// Blocks until every host started so far has been given back (forgetHost): the bridge's next
// call then starts a fresh one.
void awaitHostsForgotten();

}  // namespace quarndex::fuzzing
