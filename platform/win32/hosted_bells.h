// The hosted form's own part of the shared section on Windows, after the channel's bytes: what
// the host needs to find its handles, and both sides' sleeper counts. The bridge writes it before
// the host runs and never reads it back but for the counts; the host reads it once, at its start.
// Fixed widths: both widths read it (a handle value fits in 32 bits in both, which Windows keeps
// so for exactly this sharing).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quarndex::hosted::bells {

inline constexpr uint32_t kMagic = 0x4C4C4542;  // "BELL"

// A bell has a semaphore for each side that only that side's sleepers wait on: the host gets the
// bridge's one with the right to release it, not to wait on it, so it cannot take the bridge's
// wakes away.
inline constexpr int kBridgeSide = 0;
inline constexpr int kHostSide = 1;

struct SharedBell {
    uint32_t offset;                    // of its word in the section
    uint32_t hostSemaphore[2];          // the host's handle values, per side
    std::atomic<uint32_t> sleepers[2];  // per side: counted by its sleepers, taken by a waker
    uint32_t pad[3];
};
static_assert(sizeof(SharedBell) == 32);

struct TableHeader {
    uint32_t magic;
    uint32_t count;         // of the bells after it
    uint32_t memorySize;    // the channel's bytes before the table
    uint32_t hostId;        // the process the table was written for
    uint32_t nonce;         // also on that process's command line
    uint32_t hostLifeline;  // the host's handle value of its end of the lifeline
    uint32_t pad[2];
};
static_assert(sizeof(TableHeader) == 32);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

inline size_t tableOffset(size_t memorySize) {
    return (memorySize + 63) & ~size_t{63};
}
inline size_t sectionSize(size_t memorySize, size_t count) {
    return tableOffset(memorySize) + sizeof(TableHeader) + count * sizeof(SharedBell);
}
inline TableHeader* tableOf(uint8_t* base, size_t memorySize) {
    return reinterpret_cast<TableHeader*>(base + tableOffset(memorySize));
}
inline SharedBell* bellsOf(TableHeader* table) {
    return reinterpret_cast<SharedBell*>(table + 1);
}

}  // namespace quarndex::hosted::bells
