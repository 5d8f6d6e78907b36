// A storage library gone wrong inside the hosted form's host, where it can write anywhere: it
// answers every command as the simulator does (QUARNDEX_TEST_SIMULATOR names the simulator's
// file), but the command (250, 1) starts a thread that finds the host's channel in the host's
// own mappings and writes adversarial words over it (message kinds, lengths, counts, all ones,
// random words) for a while, waking the words it writes on; then it crashes the host or leaves
// it running. QUARNDEX_TEST_SCRIBBLE steers it: "SEED MILLISECONDS crash|run words|data", where
// words aims at the protocol's words (and anywhere) and data only at the payloads in the slots'
// data areas, which the bridge cannot tell from the host's own.
#include <dlfcn.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "channel/channel.h"

namespace {

using quarndex::channel::Header;
using quarndex::channel::Slot;

constexpr uint8_t kScribbleCmdType = 250;
constexpr uint8_t kScribbleCmd = 1;
constexpr int32_t kNoSimulator = static_cast<int32_t>(0xF00000F1);
constexpr int32_t kNoChannel = static_cast<int32_t>(0xF00000F2);

using PfnProcessLibCommand = int32_t (*)(uint8_t*);

PfnProcessLibCommand simulator() {
    static const PfnProcessLibCommand entry = [] {
        const char* path = std::getenv("QUARNDEX_TEST_SIMULATOR");
        void* library = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        return library != nullptr
                   ? reinterpret_cast<PfnProcessLibCommand>(dlsym(library, "ProcessLibCommand"))
                   : nullptr;
    }();
    return entry;
}

// The channel's mapping in this process, as /proc/self/maps shows it.
uint8_t* findChannel() {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        return nullptr;
    }
    char line[512];
    uint8_t* found = nullptr;
    while (found == nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0;
        if (std::strstr(line, "/memfd:quarndexhost-channel") != nullptr &&
            std::sscanf(line, "%lx-", &start) == 1) {
            found = reinterpret_cast<uint8_t*>(start);
        }
    }
    std::fclose(maps);
    return found;
}

struct Scribble {
    uint32_t seed = 1;
    uint32_t milliseconds = 300;
    bool crash = true;
    bool dataOnly = false;
};

Scribble scribbleOfEnvironment() {
    Scribble scribble;
    if (const char* text = std::getenv("QUARNDEX_TEST_SCRIBBLE")) {
        char ending[16] = {};
        char target[16] = {};
        unsigned seed = 0;
        unsigned milliseconds = 0;
        if (std::sscanf(text, "%u %u %15s %15s", &seed, &milliseconds, ending, target) == 4) {
            scribble = {seed, milliseconds, std::strcmp(ending, "crash") == 0,
                        std::strcmp(target, "data") == 0};
        }
    }
    return scribble;
}

// The words of the protocol that a slot carries, by offset in the slot.
constexpr size_t kSlotWords[] = {
    offsetof(Slot, toHost),       offsetof(Slot, toBridge),      offsetof(Slot, operation),
    offsetof(Slot, flags),        offsetof(Slot, argument),      offsetof(Slot, totalLength),
    offsetof(Slot, partLength),   offsetof(Slot, sections),      offsetof(Slot, sections) + 4,
    offsetof(Slot, sections) + 8, offsetof(Slot, requestNumber), offsetof(Slot, replyNumber),
};
constexpr size_t kHeaderWords[] = {
    offsetof(Header, hostState),     offsetof(Header, servedSlots),
    offsetof(Header, unboundResult), offsetof(Header, versionFailureLength),
    offsetof(Header, slotCount),     offsetof(Header, hostId),
};

uint32_t adversarialWord(std::mt19937& random) {
    static constexpr uint32_t kWords[] = {
        0,   1,  2,  3,          4,          5,          6,          7,       8,
        9,   10, 11, 0xFFFFFFFF, 0xFFFFFFF0, 0x7FFFFFFF, 0x80000000, 8,       300,
        301, 64, 65, 65535,      65536,      65537,      131072,     0x10001, 0xE0510001,
    };
    if (random() % 4 == 0) {
        return static_cast<uint32_t>(random());
    }
    return kWords[random() % (sizeof kWords / sizeof kWords[0])];
}

void scribble(uint8_t* base, Scribble how) {
    std::mt19937 random(how.seed);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(how.milliseconds);
    for (uint32_t written = 0; std::chrono::steady_clock::now() < until; ++written) {
        size_t offset = 0;
        // The busy slots most: the bridge takes the lowest free one.
        const uint32_t slot = random() % (random() % 2 == 0 ? 8 : 64);
        const size_t slotStart = sizeof(Header) + slot * sizeof(Slot);
        switch (how.dataOnly ? 4 : random() % 4) {
            case 0:
                offset = kHeaderWords[random() % (sizeof kHeaderWords / sizeof kHeaderWords[0])];
                break;
            case 3:  // anywhere, data areas included
                offset = (random() % (quarndex::channel::kMemorySize / 4)) * 4;
                break;
            case 4:
                offset = slotStart + offsetof(Slot, data) +
                         (random() % (quarndex::channel::kSlotDataSize / 4)) * 4;
                break;
            default:
                offset =
                    slotStart + kSlotWords[random() % (sizeof kSlotWords / sizeof kSlotWords[0])];
        }
        auto* word = reinterpret_cast<uint32_t*>(base + offset);
        __atomic_store_n(word, adversarialWord(random), __ATOMIC_RELEASE);
        if (!how.dataOnly && random() % 4 == 0) {
            syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
        }
        if (written % 16 == 15) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    std::printf("scribbler: done (seed %u)\n", how.seed);
    std::fflush(stdout);
    if (how.crash) {
        raise(SIGSEGV);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t ProcessLibCommand(uint8_t* packet) {
    if (packet != nullptr && packet[0] == kScribbleCmdType && packet[1] == kScribbleCmd) {
        uint8_t* base = findChannel();
        if (base == nullptr) {
            return kNoChannel;
        }
        std::thread(scribble, base, scribbleOfEnvironment()).detach();
        return 0;
    }
    const PfnProcessLibCommand entry = simulator();
    return entry != nullptr ? entry(packet) : kNoSimulator;
}
