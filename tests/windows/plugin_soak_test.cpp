// quarndexjni.dll under load on Windows' own semaphores and mutex (Wine's): 16 calling threads
// send ordinary, direct, host-information and snapshot commands while 4 simulator threads raise
// events through the delivery loop.
//
// - every event is delivered once, with its own bytes, and every library callback answers 1;
// - every answer is the sender's own: each thread asks for a drive only it asks for, with a
//   sequence number it knows, and sends direct commands whose answer pattern follows an opcode
//   only that command carries; a refused command leaves its data untouched;
// - the process's private bytes (GetProcessMemoryInfo's commit charge) stay within
//   kPrivateAllowanceKb of their size after the warm-up (a quarter of the events).
//
// QUARNDEX_SOAK_EVENTS_PER_THREAD raises more events per simulator thread for the long run
// (scripts/soak-windows.sh, docs/reliability.md), and QUARNDEX_SOAK_LIMIT_MS sets another bound
// for the run than the one that grows with its events (runLimitMs). A run past its bound stops
// every thread, prints one "soak: FAILED" line and fails.
#include "tests/windows/plugin_dll_fixture.h"  // windows.h, before psapi.h

#include <fcntl.h>
#include <io.h>
#include <psapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarndex {
namespace {

constexpr uint32_t kCommandThreads = 16;
constexpr uint32_t kEventThreads = 4;
constexpr uint32_t kEventId = 93;
constexpr uint32_t kEventLength = 64;
constexpr uint16_t kSequenceBase = 1000;
constexpr uint8_t kMissingTargetBase = 100;
constexpr uint32_t kXferLength = 64;
constexpr uint32_t kMinCommandsPerThread = 200;
constexpr uint32_t kSnapshotEvery = 16;
constexpr uint64_t kPrivateAllowanceKb = 8 * 1024;
// After the bound, the loop must return and the raising threads leave within this of the stop.
constexpr DWORD kStopLimitMs = 30000;
constexpr const char* kLimitVariable = "QUARNDEX_SOAK_LIMIT_MS";

uint32_t eventsPerThread() {
    const char* value = std::getenv("QUARNDEX_SOAK_EVENTS_PER_THREAD");
    return value != nullptr ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10)) : 25000;
}

// The run's bound grows with its events: a minute, and 1 ms per event, a fifth of the slowest
// rate seen (Wine on a slower machine delivered 4,900 events per second, so that 1,000,000
// needed about 200 s there). Speed is not what the soak checks: the bound only catches a hang.
uint32_t runLimitMs(uint32_t events) {
    const char* value = std::getenv(kLimitVariable);
    return value != nullptr ? static_cast<uint32_t>(std::strtoul(value, nullptr, 10))
                            : 60000 + events;
}

double perSecond(uint32_t events, double seconds) {
    return seconds > 0 ? events / seconds : 0;
}

// The plug-in's console lines of a snapshot request and a host-information query, tens of
// thousands of them, go nowhere for the run.
class SilencedConsole {
  public:
    SilencedConsole() {
        std::fflush(stdout);
        saved_ = _dup(1);
        const int nowhere = _open("NUL", _O_WRONLY);
        _dup2(nowhere, 1);
        _close(nowhere);
    }
    ~SilencedConsole() {
        std::fflush(stdout);
        _dup2(saved_, 1);
        _close(saved_);
    }
    SilencedConsole(const SilencedConsole&) = delete;
    SilencedConsole& operator=(const SilencedConsole&) = delete;

  private:
    int saved_ = -1;
};

struct MemorySample {
    uint32_t delivered;
    uint64_t privateKb;
    uint64_t workingSetKb;
};

// Private bytes: the commit charge, which Windows gives as PrivateUsage and as PagefileUsage
// alike; Wine 8 leaves PrivateUsage 0 and fills PagefileUsage. (Its /proc view is no help from
// inside: Z:\proc\self\status reads the same figures all along.)
MemorySample sampleMemory(uint32_t delivered) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof counters);
    const uint64_t privateKb =
        (counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage) / 1024;
    return {delivered, privateKb, counters.WorkingSetSize / 1024};
}

class PluginDllSoak : public PluginDll {
  protected:
    // The first fault a thread finds; the others keep running until told to end.
    void fault(const std::string& what) {
        std::lock_guard lock(faultMutex_);
        if (fault_.empty()) {
            fault_ = what;
        }
        faulted_ = true;
    }

    // One calling thread's commands; answers how many it sent and how many were snapshots.
    void commandLoop(uint32_t thread, const std::vector<uint8_t>& hostInfoReference,
                     const std::atomic<bool>& done, uint32_t& commands, uint32_t& snapshots) {
        for (uint32_t i = 0; !faulted_ && (commands < kMinCommandsPerThread || !done); ++i) {
            if (i % kSnapshotEvery == kSnapshotEvery - 1) {
                snapshotRequest(thread);
                ++snapshots;
            } else if (i % 4 == 0) {
                ownDrive(thread);
            } else if (i % 4 == 1) {
                directCommand(thread, i);
            } else if (i % 4 == 2) {
                hostInformation(thread, hostInfoReference);
            } else {
                missingDrive(thread);
            }
            ++commands;
        }
    }

    void ownDrive(uint32_t thread) {
        std::vector<uint8_t> array = command(3, 0, kLdInfoDataSize);
        array[commandBuffer::kPacket + packet::kTargetId] = static_cast<uint8_t>(thread);
        std::fill(array.begin() + commandBuffer::kData, array.end(), uint8_t{0xEE});
        const int32_t result = send(array);
        std::vector<uint8_t> expected(kLdInfoDataSize);
        expected[0] = static_cast<uint8_t>(thread);
        storeU16(expected.data() + kLdInfoSequenceNumber,
                 static_cast<uint16_t>(kSequenceBase + thread));
        if (result != 0 ||
            !std::equal(expected.begin(), expected.end(), array.begin() + commandBuffer::kData)) {
            fault("thread " + std::to_string(thread) + ": LD info answered " +
                  std::to_string(result) + " or an answer not its own");
        }
    }

    void missingDrive(uint32_t thread) {
        std::vector<uint8_t> array = command(3, 0, kLdInfoDataSize);
        array[commandBuffer::kPacket + packet::kTargetId] =
            static_cast<uint8_t>(kMissingTargetBase + thread);
        std::fill(array.begin() + commandBuffer::kData, array.end(), static_cast<uint8_t>(thread));
        const int32_t result = send(array);
        if (result != kResultInvalidTarget ||
            std::any_of(array.begin() + commandBuffer::kData, array.end(),
                        [thread](uint8_t b) { return b != static_cast<uint8_t>(thread); })) {
            fault("thread " + std::to_string(thread) + ": a missing drive answered " +
                  std::to_string(result) + " or its data area changed");
        }
    }

    void directCommand(uint32_t thread, uint32_t i) {
        // An opcode unique to this thread and command; neither controller time nor snapshot
        // creation, so the simulator answers with the opcode's pattern.
        const uint32_t opcode = 0x40000000u | (thread << 20) | (i & 0xFFFFFu);
        std::vector<uint8_t> array = command(6, 3, dcmdFrame::kSize);
        array.resize(dcmdFrame::kArrayXferData + kXferLength);
        storeU32(array.data() + dcmdFrame::kArrayXferLength, kXferLength);
        storeU32(array.data() + dcmdFrame::kArrayOpcode, opcode);
        const int32_t result = send(array);
        bool own = result == 0;
        for (uint32_t j = 0; own && j < kXferLength; ++j) {
            own = array[dcmdFrame::kArrayXferData + j] == static_cast<uint8_t>(opcode + j);
        }
        if (!own) {
            fault("thread " + std::to_string(thread) + ": direct command " +
                  std::to_string(opcode) + " answered " + std::to_string(result) +
                  " or an answer not its own");
        }
    }

    void hostInformation(uint32_t thread, const std::vector<uint8_t>& reference) {
        std::vector<uint8_t> array = command(1, 60, 0);
        array.resize(hostInfo::kArrayLength);
        const int32_t marker = static_cast<int32_t>(0x5A000000u | thread);
        storeI32(array.data(), marker);
        if (send(array) != marker || !std::equal(array.begin() + commandBuffer::kData, array.end(),
                                                 reference.begin() + commandBuffer::kData)) {
            fault("thread " + std::to_string(thread) +
                  ": host information differs from the first answer");
        }
    }

    void snapshotRequest(uint32_t thread) {
        std::vector<uint8_t> request(snapshotRequest::kSize);
        request[0] = snapshotRequest::kMarker;
        request[snapshotRequest::kTargetIds] = static_cast<uint8_t>(thread);
        storeU16(request.data() + snapshotRequest::kTargetCount, 1);
        jbyteArray javaRequest = jvm_.newByteArray(request);
        EXPECT_EQ(dll_.processNativeCommand(env(), plugin_, javaRequest), JNI_TRUE);
        if (jvm_.bytesOf(javaRequest) != request) {
            fault("thread " + std::to_string(thread) + ": a snapshot request's array changed");
        }
        jvm_.forget(javaRequest);
    }

    // Ends a run past its bound, once the calling threads and the sampler have been joined:
    // the stop lets every raising thread still in a callback go (from then on each of its events
    // answers 1 undelivered), the delivery thread is joined and the raising threads are waited
    // for. Then one verdict line, and the test fails. A thread that does not stop leaves nothing
    // to do but end the process with that line, since it still uses the harness.
    void failPastTheBound(DeliveryThread& delivery, uint32_t limitMs, uint32_t total,
                          uint32_t deliveredInTime, double seconds) {
        const EventStatus atTheBound = eventStatus();
        const bool loopReturned = delivery.stopWithin(env(), kStopLimitMs);
        const bool raisingThreadsLeft = loopReturned && waitEvents(kStopLimitMs);
        std::ostringstream verdict;
        verdict << "soak: FAILED: not done within the bound of " << limitMs
                << " ms: " << deliveredInTime << " of " << total << " events delivered in "
                << std::fixed << std::setprecision(1) << seconds << " s ("
                << static_cast<uint32_t>(perSecond(deliveredInTime, seconds))
                << " per second); at the bound " << atTheBound << "; after the stop ";
        if (!loopReturned) {
            verdict << "startCallbackThread did not return within " << kStopLimitMs
                    << " ms; the process ends here";
        } else if (!raisingThreadsLeft) {
            verdict << "the loop returned, raising threads still in the callback after "
                    << kStopLimitMs << " ms (" << eventStatus() << "); the process ends here";
        } else {
            verdict << "the loop returned and every raising thread left";
        }
        if (!fault_.empty()) {
            verdict << "; first fault: " << fault_;
        }
        std::fprintf(stderr, "%s\n", verdict.str().c_str());
        if (!raisingThreadsLeft) {
            std::fflush(stdout);
            std::_Exit(1);
        }
        ADD_FAILURE() << verdict.str();
        dll_.quarndexExit(env(), plugin_);
    }

    std::mutex faultMutex_;
    std::string fault_;
    std::atomic<bool> faulted_{false};
};

TEST_F(PluginDllSoak, CommandsAndEventsUnderLoadKeepTheirOwnBytes) {
    const uint32_t perThread = eventsPerThread();
    const uint32_t total = kEventThreads * perThread;
    init();
    registerForEvents();
    // Neither the record of every packet nor the snapshots are kept, so that the simulator's own
    // memory stays flat and the private bytes show the plug-in's; snapshot creation answers 0.
    std::string scenario = "record=0\nresult.snapshot=0\n";
    for (uint32_t t = 0; t < kCommandThreads; ++t) {
        scenario += "ld.0." + std::to_string(t) + "=" + std::to_string(kSequenceBase + t) + "\n";
    }
    ASSERT_EQ(control(kConfigure, std::vector<uint8_t>(scenario.begin(), scenario.end()),
                      static_cast<uint32_t>(scenario.size())),
              0);
    std::optional<SilencedConsole> silenced(std::in_place);  // until the checks
    std::vector<uint8_t> hostInfoReference = command(1, 60, 0);
    hostInfoReference.resize(hostInfo::kArrayLength);
    const int32_t referenceMarker = 0x5A00FFFF;
    storeI32(hostInfoReference.data(), referenceMarker);
    ASSERT_EQ(send(hostInfoReference), referenceMarker);

    // Each event is checked on the delivery thread as it comes; nothing is kept but a bit per
    // serial and each raising thread's next sequence number.
    jvm_.recordCallbacks(false);
    std::vector<bool> seen(total);
    uint32_t nextSequence[kEventThreads] = {};
    std::atomic<uint32_t> delivered{0};
    jvm_.onPluginCallback([&](JNIEnv*, jbyteArray buffer) {
        const std::vector<uint8_t> event = jvm_.bytesOf(buffer);
        const uint32_t thread = loadU32(event.data());
        const uint32_t serial = loadU32(event.data() + 8);
        bool good = event.size() == kEventLength && thread < kEventThreads &&
                    loadU32(event.data() + 4) == nextSequence[thread]++ &&
                    loadU32(event.data() + eventRecord::kEventId) == kEventId && serial < total &&
                    !seen[serial];
        for (uint32_t i = 26; good && i < kEventLength; ++i) {
            good = event[i] == static_cast<uint8_t>(serial + i);
        }
        if (!good) {
            fault("event " + std::to_string(serial) + " of thread " + std::to_string(thread) +
                  " delivered twice or not with its own bytes");
        } else {
            seen[serial] = true;
        }
        delivered.fetch_add(1);
    });
    jbyteArray buffer = jvm_.newByteArray(kEventLength);
    DeliveryThread delivery(jvm_, dll_, plugin_, buffer);

    std::vector<MemorySample> samples;
    std::mutex samplesMutex;
    std::atomic<bool> eventsDone{false};
    std::thread sampler([&] {
        while (!eventsDone) {
            {
                std::lock_guard lock(samplesMutex);
                samples.push_back(sampleMemory(delivered));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::vector<uint32_t> commands(kCommandThreads);
    std::vector<uint32_t> snapshots(kCommandThreads);
    std::vector<std::thread> callers;
    for (uint32_t t = 0; t < kCommandThreads; ++t) {
        callers.emplace_back(
            [&, t] { commandLoop(t, hostInfoReference, eventsDone, commands[t], snapshots[t]); });
    }
    const uint32_t limitMs = runLimitMs(total);
    const auto start = std::chrono::steady_clock::now();
    raiseEvents(kEventThreads, perThread, kEventLength, kEventId, 0);
    const bool finished = waitEvents(limitMs);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint32_t deliveredInTime = delivered;
    eventsDone = true;
    for (std::thread& caller : callers) {
        caller.join();
    }
    sampler.join();
    samples.push_back(sampleMemory(delivered));
    silenced.reset();
    if (!finished) {
        failPastTheBound(delivery, limitMs, total, deliveredInTime, seconds);
        return;
    }
    EXPECT_EQ(eventStatus(), (EventStatus{total, total, total, 0}));
    delivery.stop(env());
    EXPECT_EQ(fault_, "");
    EXPECT_EQ(delivered.load(), total);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(total));

    uint32_t commandCount = 0;
    uint32_t snapshotCount = 0;
    for (uint32_t t = 0; t < kCommandThreads; ++t) {
        commandCount += commands[t];
        snapshotCount += snapshots[t];
    }
    // The warm-up ends with a quarter of the events; the size after it may move by noise only.
    const auto afterWarmUp = std::find_if(samples.begin(), samples.end(),
                                          [&](const auto& s) { return s.delivered >= total / 4; });
    ASSERT_NE(afterWarmUp, samples.end());
    uint64_t peak = 0;
    for (auto s = afterWarmUp; s != samples.end(); ++s) {
        peak = std::max(peak, s->privateKb);
    }
    std::fprintf(stderr,
                 "soak: %u command threads, %u commands (%u snapshot requests), %u events in "
                 "%.1f s (%.0f per second, bound %u s), lost 0, duplicated 0; private kB: first "
                 "%llu, after warm-up %llu, peak after %llu, end %llu; working set kB: first "
                 "%llu, end %llu (%u samples)\n",
                 kCommandThreads, commandCount, snapshotCount, total, seconds,
                 perSecond(total, seconds), static_cast<unsigned>(limitMs / 1000),
                 static_cast<unsigned long long>(samples.front().privateKb),
                 static_cast<unsigned long long>(afterWarmUp->privateKb),
                 static_cast<unsigned long long>(peak),
                 static_cast<unsigned long long>(samples.back().privateKb),
                 static_cast<unsigned long long>(samples.front().workingSetKb),
                 static_cast<unsigned long long>(samples.back().workingSetKb),
                 static_cast<unsigned>(samples.size()));
    EXPECT_LE(peak - afterWarmUp->privateKb, kPrivateAllowanceKb)
        << "private bytes grew after the warm-up";
    EXPECT_EQ(dll_.quarndexExit(env(), plugin_), JNI_TRUE);
}

// A run that does not end within its bound stops every thread and fails with its verdict line
// and exit code 1, rather than ending in std::terminate with library threads still inside the
// plug-in. Shown with the soak itself in a process of its own, given a bound of 1 ms.
TEST_F(PluginDllSoak, ARunPastItsBoundStopsEveryThreadAndFailsWithAVerdict) {
    const std::string output = childOutputFile("soak-bound");
    SetEnvironmentVariableA(kLimitVariable, "1");
    HANDLE child =
        startChild("PluginDllSoak.CommandsAndEventsUnderLoadKeepTheirOwnBytes", "soak", output);
    SetEnvironmentVariableA(kLimitVariable, nullptr);
    ASSERT_NE(child, nullptr) << "error " << GetLastError();
    const long exitCode = childExitCode(child, 120000);
    const std::string printed = takeChildOutput(output);
    EXPECT_EQ(exitCode, 1) << printed;
    EXPECT_NE(printed.find("soak: FAILED: not done within the bound of 1 ms: "), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("after the stop the loop returned and every raising thread left"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("terminate called"), std::string::npos) << printed;
}

}  // namespace
}  // namespace quarndex
