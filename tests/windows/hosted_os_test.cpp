// The hosted form's Windows layer for real, under 64-bit Wine: the test is the bridge and plays a
// hostile host by writing into the section's part that belongs to the layer, it starts the real
// quarndexhost.exe and looks at the handles of both, and it is the host whose table the bridge
// wrote wrongly. Built in the hosted tree only.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "platform/hosted.h"
#include "platform/win32/hosted_bells.h"
#include "tests/windows/windows_test_support.h"

namespace quarndex {
namespace {

using Clock = std::chrono::steady_clock;

// A small channel: three words are slept on.
constexpr size_t kSize = 4096;
constexpr uint32_t kSleptOn[] = {0, 64, 128};

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::atomic<uint32_t>& wordAt(const hosted::SharedMemory& memory, uint32_t offset) {
    return *reinterpret_cast<std::atomic<uint32_t>*>(memory.base + offset);
}

// The words of the section after the channel's bytes, to the end of the view.
std::span<uint32_t> layerPart(const hosted::SharedMemory& memory) {
    MEMORY_BASIC_INFORMATION view{};
    EXPECT_EQ(VirtualQuery(memory.base, &view, sizeof view), sizeof view);
    auto* first = reinterpret_cast<uint32_t*>(memory.base + memory.size);
    return {first, (view.RegionSize - memory.size) / sizeof(uint32_t)};
}

// Writes as another process would, under the layer's own atomic accesses.
void store(uint32_t& word, uint32_t value) {
    std::atomic_ref<uint32_t>(word).store(value);
}

uint32_t valueOf(HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

// What a hostile host can write, given two handles of the JVM's that it learnt the values of.
struct Forgery {
    const char* name;
    std::function<void(std::span<uint32_t> part, uint32_t file, uint32_t semaphore)> write;
};

void writeOldTable(std::span<uint32_t> part, uint32_t file, uint32_t semaphore) {
    // The table as the layer once kept it: magic, count, size, then per bell offset, semaphore,
    // sleepers.
    store(part[0], hosted::bells::kMagic);
    store(part[1], 3);
    store(part[2], kSize);
    for (uint32_t index = 0; index < 3; ++index) {
        store(part[4 + 4 * index], kSleptOn[index]);
        store(part[5 + 4 * index], index == 0 ? semaphore : file);
        store(part[6 + 4 * index], 5);
    }
}

void writeTable(std::span<uint32_t> part, uint32_t file, uint32_t semaphore, uint32_t sleepers) {
    auto* table = reinterpret_cast<hosted::bells::TableHeader*>(part.data());
    store(table->count, 0x7FFFFFFF);
    store(table->hostLifeline, file);
    hosted::bells::SharedBell* bells = hosted::bells::bellsOf(table);
    for (uint32_t index = 0; index < 3; ++index) {
        store(bells[index].hostSemaphore[0], semaphore);
        store(bells[index].hostSemaphore[1], file);
        for (std::atomic<uint32_t>& count : bells[index].sleepers) {
            count.store(sleepers);
        }
    }
}

void fillWith(std::span<uint32_t> part, uint32_t value) {
    for (uint32_t& word : part) {
        store(word, value);
    }
}

const Forgery kForgeries[] = {
    {"AllOnes", [](auto part, uint32_t, uint32_t) { fillWith(part, 0xFFFFFFFF); }},
    {"AFileHandleEverywhere", [](auto part, uint32_t file, uint32_t) { fillWith(part, file); }},
    {"AHugeCountEverywhere", [](auto part, uint32_t, uint32_t) { fillWith(part, 0x7FFFFFFF); }},
    {"TheOldTableNamingTheJvmsHandles", writeOldTable},
    // The huge sleeper counts where the old table and the present one keep them.
    {"HugeSleeperCountsOnTheRealBells",
     [](auto part, uint32_t, uint32_t) {
         for (uint32_t index = 0; index < 3; ++index) {
             store(part[6 + 4 * index], 0x7FFFFFFF);
         }
         auto* table = reinterpret_cast<hosted::bells::TableHeader*>(part.data());
         for (uint32_t index = 0; index < 3; ++index) {
             for (std::atomic<uint32_t>& count : hosted::bells::bellsOf(table)[index].sleepers) {
                 count.store(0x7FFFFFFF);
             }
         }
     }},
    {"TheTableNamingTheJvmsHandles",
     [](auto part, uint32_t file, uint32_t semaphore) { writeTable(part, file, semaphore, 5); }},
};

void PrintTo(const Forgery& forgery, std::ostream* out) {
    *out << forgery.name;
}

class HostileSection : public ::testing::TestWithParam<Forgery> {
  protected:
    void SetUp() override {
        const std::string name = testing::uniqueName("hosted") + ".txt";
        file_ = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(file_, INVALID_HANDLE_VALUE);
        semaphore_ = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
        ASSERT_NE(semaphore_, nullptr);
        ASSERT_FALSE(hosted::createSharedMemory(kSize, kSleptOn, memory_).has_value());
    }
    void TearDown() override {
        if (memory_.base != nullptr) {
            hosted::releaseSharedMemory(memory_);
        }
        CloseHandle(semaphore_);
        CloseHandle(file_);
    }

    // The JVM's own handles are as they were: the file still written, the semaphore still open
    // and never released.
    void expectTheJvmsHandlesUntouched() {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file_, "x", 1, &written, nullptr)) << "error " << GetLastError();
        EXPECT_EQ(WaitForSingleObject(semaphore_, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        LONG before = -1;
        EXPECT_TRUE(ReleaseSemaphore(semaphore_, 1, &before)) << "error " << GetLastError();
        EXPECT_EQ(before, 0);
        WaitForSingleObject(semaphore_, 0);
    }

    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE semaphore_ = nullptr;
    hosted::SharedMemory memory_;
};

TEST_P(HostileSection, UsesOnlyTheBridgesOwnHandlesAndBoundsItsWakes) {
    GetParam().write(layerPart(memory_), valueOf(file_), valueOf(semaphore_));
    for (const uint32_t offset : kSleptOn) {
        std::atomic<uint32_t>& word = wordAt(memory_, offset);
        hosted::wakeAll(word);
        const auto start = Clock::now();
        hosted::sleepWhileFor(word, word.load(), 50);
        EXPECT_LT(msSince(start), 5000) << "a sleep with a bound of 50 ms at offset " << offset;
    }
    // A forged count releases a few at most: a sleep soon lasts its bound again.
    std::atomic<uint32_t>& word = wordAt(memory_, kSleptOn[0]);
    int early = 0;
    for (; early < 1000; ++early) {
        const auto start = Clock::now();
        hosted::sleepWhileFor(word, word.load(), 20);
        if (msSince(start) >= 10) {
            break;
        }
    }
    EXPECT_LT(early, 1000) << "every sleep returned at once";
    expectTheJvmsHandlesUntouched();
    hosted::releaseSharedMemory(memory_);
    expectTheJvmsHandlesUntouched();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileSection, ::testing::ValuesIn(kForgeries),
                         [](const auto& each) { return std::string(each.param.name); });

// The host counts no sleeper of the bridge's away: it zeroes every count while a bridge thread
// sleeps, and the wake still reaches that thread.
TEST(HostedOsWake, ReachesTheBridgesSleeperAfterTheHostZeroedTheCounts) {
    hosted::SharedMemory memory;
    ASSERT_FALSE(hosted::createSharedMemory(kSize, kSleptOn, memory).has_value());
    const std::span<uint32_t> part = layerPart(memory);
    for (const uint32_t offset : kSleptOn) {
        std::atomic<uint32_t>& word = wordAt(memory, offset);
        word.store(0);
        const std::vector<uint32_t> before(part.begin(), part.end());
        std::atomic<bool> woken{false};
        std::atomic<bool> wakeSent{false};
        std::atomic<bool> returnedBeforeTheWake{false};
        std::thread sleeper([&] {
            hosted::sleepWhileFor(word, 0, 20000);
            returnedBeforeTheWake.store(!wakeSent.load());
            woken.store(true);
        });
        // Once it has counted itself in the section, the host zeroes all of it.
        const auto start = Clock::now();
        while (std::equal(before.begin(), before.end(), part.begin()) && msSince(start) < 5000) {
            Sleep(1);
        }
        Sleep(100);
        fillWith(part, 0);
        wakeSent.store(true);
        word.store(1);
        const auto woke = Clock::now();
        hosted::wakeAll(word);
        while (!woken.load() && msSince(woke) < 5000) {
            Sleep(5);
        }
        EXPECT_TRUE(woken.load()) << "the sleeper at offset " << offset << " was not woken";
        sleeper.join();
        EXPECT_FALSE(returnedBeforeTheWake.load())
            << "offset " << offset << " has no bell: the sleep did not wait";
    }
    hosted::releaseSharedMemory(memory);
}

// ---- the real host's start -----------------------------------------------------------------

// The open handle values of this process up to 4 * 8192.
std::set<uintptr_t> openHandles() {
    std::set<uintptr_t> found;
    for (uintptr_t value = 4; value <= 4 * 8192; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            found.insert(value);
        }
    }
    return found;
}

// Those of values that a process started with inheritance would get.
std::vector<uintptr_t> inheritable(const std::vector<uintptr_t>& values) {
    std::vector<uintptr_t> found;
    for (const uintptr_t value : values) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) &&
            (flags & HANDLE_FLAG_INHERIT) != 0) {
            found.push_back(value);
        }
    }
    return found;
}

// Watched while the host starts: the handles that the channel was made with and those that come
// after them. Without standard handles for the start, none of them may become inheritable even
// for a moment: another thread of the JVM starting a process with inheritance would hand it on.
TEST(HostedOsStart, TheHostGetsItsChannelAndNoChannelHandleIsEverInheritableHere) {
    const std::string path = testing::moduleFolder() + "\\" + hosted::hostFileName();
    intptr_t checked = -1;
    ASSERT_FALSE(hosted::unfitHost(path, checked).has_value());
    const std::set<uintptr_t> openBefore = openHandles();
    const channel::SleptWords sleptOn = channel::sleptWords();
    hosted::SharedMemory memory;
    ASSERT_FALSE(
        hosted::createSharedMemory(channel::kMemorySize, sleptOn.offsets, memory).has_value());
    channel::Header& header = channel::headerOf(memory.base);
    header.magic = channel::kMagic;
    header.version = channel::kLayoutVersion;
    header.starterId = GetCurrentProcessId();
    header.slotCount = channel::kSlotCount;
    const std::set<uintptr_t> openAfter = openHandles();
    std::vector<uintptr_t> watched;
    std::set_difference(openAfter.begin(), openAfter.end(), openBefore.begin(), openBefore.end(),
                        std::back_inserter(watched));
    ASSERT_GE(watched.size(), std::size(sleptOn.offsets)) << "the bells are not new handles";
    for (uintptr_t value = *openAfter.rbegin() + 4; value <= *openAfter.rbegin() + 4 * 64;
         value += 4) {
        watched.push_back(value);
    }

    std::atomic<bool> starting{true};
    std::set<uintptr_t> becameInheritable;
    int sweeps = 0;
    std::thread watcher([&] {
        while (starting.load()) {
            for (const uintptr_t value : inheritable(watched)) {
                becameInheritable.insert(value);
            }
            ++sweeps;
        }
    });
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE standard[3];
    for (int index = 0; index < 3; ++index) {
        standard[index] = GetStdHandle(which[index]);
        SetStdHandle(which[index], nullptr);
    }
    Sleep(20);  // a sweep before the start
    hosted::HostProcess process;
    const std::optional<std::string> failure = hosted::startHost(checked, memory, process);
    Sleep(20);  // and one after
    starting.store(false);
    watcher.join();
    for (int index = 0; index < 3; ++index) {
        SetStdHandle(which[index], standard[index]);
    }
    hosted::closeHandle(checked);
    ASSERT_FALSE(failure.has_value()) << *failure;
    EXPECT_TRUE(becameInheritable.empty())
        << becameInheritable.size() << " handles became inheritable, the first "
        << *becameInheritable.begin();
    EXPECT_GE(sweeps, 2);

    // It found its section, its bells and its starter.
    const auto start = Clock::now();
    while (header.hostState.load() == channel::kHostStarting && msSince(start) < 20000) {
        hosted::sleepWhileFor(header.hostState, channel::kHostStarting, 100);
    }
    EXPECT_EQ(header.hostState.load(), channel::kHostReady);
    EXPECT_EQ(static_cast<intptr_t>(header.hostId), process.id);

    // The host may release the bridge's side of a bell but not wait on it, and waits on its own.
    const hosted::bells::SharedBell& bell =
        hosted::bells::bellsOf(hosted::bells::tableOf(memory.base, memory.size))[0];
    HANDLE host = reinterpret_cast<HANDLE>(process.handle);
    for (const int side : {hosted::bells::kBridgeSide, hosted::bells::kHostSide}) {
        HANDLE copy = nullptr;
        ASSERT_TRUE(DuplicateHandle(host,
                                    reinterpret_cast<HANDLE>(uintptr_t{bell.hostSemaphore[side]}),
                                    GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            << "error " << GetLastError();
        const DWORD waited = WaitForSingleObject(copy, 0);
        if (side == hosted::bells::kBridgeSide) {
            EXPECT_EQ(waited, WAIT_FAILED) << "the host can take the bridge's wakes";
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        } else {
            EXPECT_EQ(waited, static_cast<DWORD>(WAIT_TIMEOUT));
        }
        CloseHandle(copy);
    }

    // Its lifeline is the one the table named: cut, the host ends by itself.
    hosted::releaseHost(process.lifeline);
    EXPECT_EQ(hosted::awaitHostEnd(process), "with exit code 0");
    const HANDLE ended = reinterpret_cast<HANDLE>(process.handle);
    hosted::forgetHost(process);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(ended, &flags)) << "the ended host's handle is still open";
    hosted::closeHandle(process.lifeline);
    hosted::releaseSharedMemory(memory);
}

// ---- the host's side: a table it must not trust blindly ------------------------------------

// A section as the bridge makes one for this process, with two bells and a pipe as the lifeline,
// and the table broken as each case says: the host takes only a whole one, and never crashes.
struct Breakage {
    const char* name;
    std::function<void(hosted::bells::TableHeader&, hosted::bells::SharedBell* bells)> apply;
    bool taken;
};

constexpr uint32_t kNonce = 0x1234567;

const Breakage kBreakages[] = {
    {"Whole", [](auto&, auto*) {}, true},
    {"AHugeCount", [](auto& table, auto*) { table.count = 0x7FFFFFFF; }, false},
    {"ACountBeyondTheView", [](auto& table, auto*) { table.count = 4096; }, false},
    {"OffsetsNotAscending", [](auto&, auto* bells) { bells[1].offset = bells[0].offset; }, false},
    {"AnOffsetBeyondTheChannel", [](auto&, auto* bells) { bells[1].offset = kSize; }, false},
    {"AnOffsetNotOfAWord", [](auto&, auto* bells) { bells[1].offset = 66; }, false},
    {"ABellThatIsNoHandle", [](auto&, auto* bells) { bells[0].hostSemaphore[1] = 0x7FFFFFFC; },
     false},
    {"APseudoHandle", [](auto&, auto* bells) { bells[0].hostSemaphore[0] = 0xFFFFFFFF; }, false},
    {"NoLifeline", [](auto& table, auto*) { table.hostLifeline = 0; }, false},
    {"AnotherChannelSize", [](auto& table, auto*) { table.memorySize = kSize * 2; }, false},
    {"AnotherProcess", [](auto& table, auto*) { table.hostId += 4; }, false},
    {"AnotherNonce", [](auto& table, auto*) { table.nonce = kNonce + 1; }, false},
};

void PrintTo(const Breakage& breakage, std::ostream* out) {
    *out << breakage.name;
}

class HandedTable : public ::testing::TestWithParam<Breakage> {};

TEST_P(HandedTable, IsTakenOnlyWhole) {
    HANDLE section =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                           static_cast<DWORD>(hosted::bells::sectionSize(kSize, 2)), nullptr);
    ASSERT_NE(section, nullptr);
    auto* base = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(base, nullptr);
    HANDLE semaphores[2][2];
    for (auto& bell : semaphores) {
        for (HANDLE& semaphore : bell) {
            semaphore = CreateSemaphoreW(nullptr, 0, 16, nullptr);
            ASSERT_NE(semaphore, nullptr);
        }
    }
    HANDLE lifeline = nullptr;
    HANDLE lifelineEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&lifeline, &lifelineEnd, nullptr, 0));
    hosted::bells::TableHeader& table = *hosted::bells::tableOf(base, kSize);
    table = {hosted::bells::kMagic, 2, kSize, GetCurrentProcessId(), kNonce, valueOf(lifeline), {}};
    hosted::bells::SharedBell* bells = hosted::bells::bellsOf(&table);
    for (uint32_t index = 0; index < 2; ++index) {
        bells[index].offset = kSleptOn[index];
        bells[index].hostSemaphore[0] = valueOf(semaphores[index][0]);
        bells[index].hostSemaphore[1] = valueOf(semaphores[index][1]);
    }
    GetParam().apply(table, bells);

    hosted::SharedMemory memory;
    const bool taken = hosted::mapHandedSharedMemory(kNonce, kSize, memory);
    EXPECT_EQ(taken, GetParam().taken);
    if (taken) {
        EXPECT_EQ(memory.handle, reinterpret_cast<intptr_t>(section));
        EXPECT_EQ(std::memcmp(memory.base, base, kSize + sizeof table), 0);
        // As the host: a sleep waits on its own side's semaphore, a wake releases it.
        std::atomic<uint32_t>& word = wordAt(memory, kSleptOn[0]);
        const auto start = Clock::now();
        hosted::sleepWhileFor(word, 0, 50);
        EXPECT_GE(msSince(start), 25);
        EXPECT_TRUE(hosted::bindLifeToStarter(GetCurrentProcessId(), 0));
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(lifelineEnd, "x", 1, &written, nullptr));
        hosted::awaitLifelineEnd(0);  // returns: the byte came on the lifeline the table named
        // The host's release closes its own handles: the section and the bells.
        hosted::releaseSharedMemory(memory);
        DWORD flags = 0;
        EXPECT_FALSE(GetHandleInformation(semaphores[1][1], &flags));
        EXPECT_FALSE(GetHandleInformation(section, &flags));
    } else {
        for (auto& bell : semaphores) {
            CloseHandle(bell[0]);
            CloseHandle(bell[1]);
        }
        CloseHandle(section);
    }
    UnmapViewOfFile(base);
    CloseHandle(lifeline);
    CloseHandle(lifelineEnd);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandedTable, ::testing::ValuesIn(kBreakages),
                         [](const auto& each) { return std::string(each.param.name); });

}  // namespace
}  // namespace quarndex
