// The stop under load, in fresh processes one after another (a stop lasts for the life of the
// process): in each, 4 simulator threads keep the delivery loop busy and stopCallbackThread lands
// at a random moment; then more events are raised after the loop has ended. Each process checks
// that startCallbackThread returns, that every raising thread gets 1 from every callback within
// kDrainBoundMs of the stop, and that nothing was delivered twice; the process ctest started
// runs them and never initialises the plug-in itself.
//
// QUARNDEX_STOP_PROCESSES sets how many (20 by default; the recorded run used 100, see
// docs/reliability.md) and QUARNDEX_STOP_SEED the first seed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/windows/plugin_dll_fixture.h"

namespace quarndex {
namespace {

constexpr uint32_t kThreads = 4;
constexpr uint32_t kPerThread = 200000;  // far more than are delivered before the stop
constexpr uint32_t kLatePerThread = 100;
constexpr uint32_t kLength = 32;
constexpr uint32_t kLimitMs = 10000;
// Every raising thread has returned from its last callback, each with 1, this long after the
// stop at the latest; each has up to 200,000 events still to raise then.
constexpr uint32_t kDrainBoundMs = 5000;
constexpr DWORD kChildLimitMs = 60000;
constexpr const char* kStopRole = "stop:";

unsigned long long numberFromEnvironment(const char* name, unsigned long long otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::strtoull(value, nullptr, 10) : otherwise;
}

using Clock = std::chrono::steady_clock;

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class PluginDllStop : public PluginDll {
  protected:
    // What one fresh process runs; prints its figures in one "stop: ok ..." line.
    void runChild(unsigned long long seed) {
        std::mt19937 random(static_cast<uint32_t>(seed));
        init();
        registerForEvents();
        jvm_.recordCallbacks(false);
        const uint32_t raised = kThreads * kPerThread;
        std::vector<bool> seen(raised + kThreads * kLatePerThread);
        std::atomic<uint32_t> delivered{0};
        std::atomic<uint32_t> duplicates{0};
        const uint32_t slowEvery = 1 + random() % 50;
        jvm_.onPluginCallback([&](JNIEnv*, jbyteArray buffer) {
            const uint32_t serial = loadU32(jvm_.bytesOf(buffer).data() + 8);
            if (serial >= seen.size() || seen[serial]) {
                duplicates.fetch_add(1);
            } else {
                seen[serial] = true;
            }
            // Now and then a slow callback, so that stops also land inside pluginCallback.
            if (delivered.fetch_add(1) % slowEvery == 0) {
                Sleep(1);
            }
        });
        jbyteArray buffer = jvm_.newByteArray(kLength);
        std::atomic<bool> returned{false};
        std::thread delivery([&] {
            dll_.startCallbackThread(jvm_.env(), plugin_, buffer);
            returned = true;
        });

        raiseEvents(kThreads, kPerThread, kLength, 94);
        const auto firstWait = Clock::now();
        while (delivered == 0 && millisecondsSince(firstWait) < kLimitMs) {
            Sleep(1);
        }
        ASSERT_GT(delivered.load(), 0u) << "no event was delivered within " << kLimitMs << " ms";
        const uint32_t delayMs = random() % 200;
        Sleep(delayMs);
        const uint32_t deliveredBeforeStop = delivered;
        ASSERT_GT(eventStatus().activeThreads, 0u) << "the raising threads ended before the stop";

        const auto stopped = Clock::now();
        dll_.stopCallbackThread(env(), plugin_);
        while (!returned && millisecondsSince(stopped) < kLimitMs) {
            Sleep(1);
        }
        const long long returnMs = millisecondsSince(stopped);
        if (!returned) {
            ADD_FAILURE() << "startCallbackThread did not return within " << kLimitMs << " ms";
            std::fflush(stdout);
            std::_Exit(1);  // the loop thread cannot be joined
        }
        delivery.join();
        ASSERT_TRUE(waitEvents(kLimitMs))
            << "raising threads left " << kLimitMs << " ms after the stop: " << eventStatus();
        const long long drainMs = millisecondsSince(stopped);
        EXPECT_LE(drainMs, kDrainBoundMs);
        EXPECT_EQ(eventStatus(), (EventStatus{raised, raised, raised, 0}));

        // Raised after the loop has ended: each one answers 1 at once.
        const auto late = Clock::now();
        raiseEvents(kThreads, kLatePerThread, kLength, 95);
        ASSERT_TRUE(waitEvents(kLimitMs)) << "late events still raising: " << eventStatus();
        const long long lateMs = millisecondsSince(late);
        const uint32_t total = raised + kThreads * kLatePerThread;
        EXPECT_EQ(eventStatus(), (EventStatus{total, total, total, 0}));
        EXPECT_EQ(duplicates.load(), 0u);
        EXPECT_GE(delivered.load(), deliveredBeforeStop);
        EXPECT_LT(delivered.load(), raised);
        EXPECT_EQ(dll_.quarndexExit(env(), plugin_), JNI_TRUE);
        std::printf(
            "stop: ok seed=%llu delayMs=%u deliveredBeforeStop=%u returnMs=%lld drainMs=%lld "
            "lateMs=%lld delivered=%u raised=%u\n",
            seed, delayMs, deliveredBeforeStop, returnMs, drainMs, lateMs, delivered.load(), total);
    }
};

TEST_F(PluginDllStop, EveryFreshProcessStopsCleanlyUnderLoad) {
    if (const std::string role = childRole(); role.rfind(kStopRole, 0) == 0) {
        runChild(std::strtoull(role.c_str() + std::strlen(kStopRole), nullptr, 10));
        return;
    }
    const unsigned long long processes = numberFromEnvironment("QUARNDEX_STOP_PROCESSES", 20);
    const unsigned long long firstSeed = numberFromEnvironment(
        "QUARNDEX_STOP_SEED",
        static_cast<unsigned long long>(Clock::now().time_since_epoch().count()));
    long long maxReturn = 0;
    long long maxDrain = 0;
    long long maxLate = 0;
    long long maxProcessMs = 0;
    unsigned minDelivered = ~0u;
    unsigned maxDelivered = 0;
    const auto all = Clock::now();
    for (unsigned long long i = 0; i < processes; ++i) {
        const unsigned long long seed = firstSeed + i;
        const std::string output = childOutputFile("stop-" + std::to_string(i));
        const auto started = Clock::now();
        HANDLE child = startChild("PluginDllStop.EveryFreshProcessStopsCleanlyUnderLoad",
                                  kStopRole + std::to_string(seed), output);
        ASSERT_NE(child, nullptr) << "error " << GetLastError();
        const long exitCode = childExitCode(child, kChildLimitMs);
        maxProcessMs = std::max(maxProcessMs, millisecondsSince(started));
        const std::string printed = takeChildOutput(output);
        ASSERT_NE(exitCode, -1) << "process " << i << " (seed " << seed << ") hung:\n" << printed;
        ASSERT_EQ(exitCode, 0) << "process " << i << " (seed " << seed << "):\n" << printed;
        const size_t line = printed.find("stop: ok ");
        ASSERT_NE(line, std::string::npos) << printed;
        unsigned delay = 0;
        unsigned before = 0;
        long long returnMs = 0;
        long long drainMs = 0;
        long long lateMs = 0;
        unsigned delivered = 0;
        ASSERT_EQ(std::sscanf(printed.c_str() + line,
                              "stop: ok seed=%*u delayMs=%u deliveredBeforeStop=%u returnMs=%lld "
                              "drainMs=%lld lateMs=%lld delivered=%u",
                              &delay, &before, &returnMs, &drainMs, &lateMs, &delivered),
                  6)
            << printed;
        maxReturn = std::max(maxReturn, returnMs);
        maxDrain = std::max(maxDrain, drainMs);
        maxLate = std::max(maxLate, lateMs);
        minDelivered = std::min(minDelivered, delivered);
        maxDelivered = std::max(maxDelivered, delivered);
    }
    std::fprintf(stderr,
                 "stop: %llu fresh processes from seed %llu, each returned from "
                 "startCallbackThread; events delivered before the end %u..%u; slowest return "
                 "%lld ms, slowest drain of the raising threads %lld ms (bound %u ms), slowest "
                 "%u late events %lld ms; slowest process %lld ms; %lld s in all\n",
                 processes, firstSeed, minDelivered, maxDelivered, maxReturn, maxDrain,
                 kDrainBoundMs, kThreads * kLatePerThread, maxLate, maxProcessMs,
                 millisecondsSince(all) / 1000);
}

}  // namespace
}  // namespace quarndex
