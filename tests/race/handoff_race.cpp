// Stress of the event hand-off on the real POSIX backend, made to be run under valgrind's
// thread checkers (drd, helgrind): several library threads raise events through
// libraryEventCallback while the delivery loop hands them to a trivial sink, and a stop lands at
// a random point of each round. A plain program rather than a GoogleTest one, so that the
// checkers see nothing but the hand-off and the threads of this file.
//
// Each round opens the three objects afresh (under names of this process, so that nothing meets
// the plug-in's own names held by a JVM on this machine), runs, stops, and checks that
//   - every callback returned 1, also the ones raised after the loop had ended,
//   - the loop returned,
//   - every delivered event carried its own bytes and was delivered once.
// The program prints one summary line and answers 0, or prints the first fault and answers 1;
// a round that does not end within the patience is a fault too (nothing may hang).
//
// usage: handoff_race [ROUNDS [SEED]]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "events/handoff.h"

namespace quarndex {
namespace {

using namespace std::chrono_literals;

constexpr int kLibraryThreads = 4;
constexpr int kEventsPerThread = 40;
constexpr size_t kEventLength = 48;
// Under valgrind every thread runs in turn and slowly; this only bounds a hang.
constexpr auto kPatience = 120s;

// The bytes of event (thread, sequence): what the sink expects to see.
void fillEvent(uint8_t* event, uint32_t thread, uint32_t sequence) {
    const uint32_t serial = thread * kEventsPerThread + sequence;
    std::memcpy(event, &thread, 4);
    std::memcpy(event + 4, &sequence, 4);
    std::memcpy(event + 8, &serial, 4);
    for (size_t i = 12; i < kEventLength; ++i) {
        event[i] = static_cast<uint8_t>(serial + i);
    }
}

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "handoff_race: FAULT: %s\n", what.c_str());
    std::fflush(stderr);
    _exit(1);  // threads may be stuck; do not wait for them
}

// Ways a round meets its stop.
enum class StopPoint {
    beforeTheLoop,        // the stop comes before runDeliveryLoop is entered
    whileTheLoopWaits,    // no event is raised before the stop
    afterSomeDeliveries,  // a stopping thread waits for a random number of deliveries
    atARandomMoment,      // the stop comes after a random short sleep
    insideADelivery,      // the sink itself triggers the stop while it delivers
};
constexpr int kStopPoints = 5;

const char* nameOf(StopPoint point) {
    switch (point) {
        case StopPoint::beforeTheLoop:
            return "before the loop";
        case StopPoint::whileTheLoopWaits:
            return "while the loop waits";
        case StopPoint::afterSomeDeliveries:
            return "after some deliveries";
        case StopPoint::atARandomMoment:
            return "at a random moment";
        case StopPoint::insideADelivery:
            return "inside a delivery";
    }
    return "?";
}

// Copies each event into its own buffer, as the plug-in copies into the Java array, and checks
// it. Called on the delivery thread only, so its state needs no lock of its own: the checkers
// see each access of it on that one thread, except the counter the stopping thread watches.
class CheckingSink : public EventSink {
  public:
    explicit CheckingSink(int stopInsideDelivery) : stopInsideDelivery_(stopInsideDelivery) {}

    void deliver(const uint8_t* eventData) override {
        std::memcpy(buffer_, eventData, kEventLength);
        uint32_t thread = 0;
        uint32_t sequence = 0;
        std::memcpy(&thread, buffer_, 4);
        std::memcpy(&sequence, buffer_ + 4, 4);
        if (thread >= kLibraryThreads || sequence >= kEventsPerThread) {
            fault("an event from nowhere: thread " + std::to_string(thread));
        }
        uint8_t expected[kEventLength];
        fillEvent(expected, thread, sequence);
        if (std::memcmp(expected, buffer_, kEventLength) != 0) {
            fault("the bytes of event " + std::to_string(thread) + "/" + std::to_string(sequence));
        }
        const uint32_t serial = thread * kEventsPerThread + sequence;
        if (seen_[serial]) {
            fault("event " + std::to_string(serial) + " delivered twice");
        }
        seen_[serial] = true;
        const int count = delivered_.fetch_add(1) + 1;
        if (count == stopInsideDelivery_) {
            stopCallbackThread();  // from inside pluginCallback, as Java may do
        }
    }

    int delivered() const { return delivered_.load(); }

  private:
    const int stopInsideDelivery_;
    uint8_t buffer_[kEventLength] = {};
    bool seen_[kLibraryThreads * kEventsPerThread] = {};
    std::atomic<int> delivered_{0};
};

// A thread that ends by itself, joined with a bound: a hang fails the run instead of holding it.
class BoundedThread {
  public:
    template <typename F>
    explicit BoundedThread(F f)
        : thread_([this, f] {
              f();
              std::lock_guard lock(mutex_);
              done_ = true;
              changed_.notify_all();
          }) {}

    ~BoundedThread() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void joinOrFault(const std::string& what) {
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, kPatience, [this] { return done_; })) {
                fault(what + " did not end");
            }
        }
        thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

struct Totals {
    long raised = 0;
    long delivered = 0;
    long afterTheEnd = 0;
    int rounds[kStopPoints] = {};
};

void runRound(int round, std::mt19937& random, Totals& totals) {
    testhooks::resetEventHandoff();
    EventHandoff& handoff = eventHandoff();
    const std::string prefix = "QuarndexRace." + std::to_string(getpid()) + ".";
    if (createHandoffObject(handoff.waitSemaphore, 0, (prefix + "Wait").c_str()) != 0 ||
        createHandoffObject(handoff.processedSemaphore, 0, (prefix + "Processed").c_str()) != 0 ||
        createHandoffObject(handoff.aenMutex, 1, (prefix + "Mutex").c_str()) != 0) {
        fault("the objects could not be created");
    }

    const auto point = static_cast<StopPoint>(round % kStopPoints);
    ++totals.rounds[round % kStopPoints];
    const int total = kLibraryThreads * kEventsPerThread;
    const int stopAfter = 1 + static_cast<int>(random() % (total - 1));
    const auto sleepFor = std::chrono::microseconds(random() % 2000);
    CheckingSink sink(point == StopPoint::insideADelivery ? stopAfter : 0);

    if (point == StopPoint::beforeTheLoop) {
        stopCallbackThread();
    }
    BoundedThread loop([&sink] { runDeliveryLoop(sink); });

    std::atomic<int> returnedOne{0};
    std::vector<std::unique_ptr<BoundedThread>> library;
    if (point != StopPoint::whileTheLoopWaits) {
        for (uint32_t t = 0; t < kLibraryThreads; ++t) {
            library.push_back(std::make_unique<BoundedThread>([t, &returnedOne] {
                uint8_t event[kEventLength];
                for (uint32_t e = 0; e < kEventsPerThread; ++e) {
                    fillEvent(event, t, e);
                    returnedOne += libraryEventCallback(event) == 1 ? 1 : 0;
                }
            }));
        }
    }
    switch (point) {
        case StopPoint::beforeTheLoop:
        case StopPoint::insideADelivery:
            break;
        case StopPoint::whileTheLoopWaits:
            std::this_thread::sleep_for(sleepFor);
            stopCallbackThread();
            break;
        case StopPoint::afterSomeDeliveries: {
            BoundedThread stopper([&sink, stopAfter] {
                while (sink.delivered() < stopAfter) {
                    std::this_thread::sleep_for(50us);
                }
                stopCallbackThread();
            });
            stopper.joinOrFault("the stopping thread");
            break;
        }
        case StopPoint::atARandomMoment:
            std::this_thread::sleep_for(sleepFor);
            stopCallbackThread();
            break;
    }

    const std::string where =
        std::string("round ") + std::to_string(round) + " (stop " + nameOf(point) + ")";
    for (auto& thread : library) {
        thread->joinOrFault(where + ": a library thread");
    }
    if (point == StopPoint::insideADelivery && sink.delivered() < stopAfter) {
        // Every event was raised and delivered before the count was reached: stop now.
        stopCallbackThread();
    }
    loop.joinOrFault(where + ": the delivery loop");
    const int raised = point == StopPoint::whileTheLoopWaits ? 0 : total;
    if (returnedOne.load() != raised) {
        fault(where + ": " + std::to_string(raised - returnedOne.load()) +
              " callbacks did not return 1");
    }
    if (point == StopPoint::beforeTheLoop && sink.delivered() != 0) {
        fault(where + ": events were delivered after a stop");
    }

    // After the loop has ended every raise answers 1 at once, touching no closed object.
    BoundedThread late([&totals] {
        uint8_t event[kEventLength];
        fillEvent(event, 0, 0);
        for (int i = 0; i < 8; ++i) {
            if (libraryEventCallback(event) != 1) {
                fault("a raise after the end did not answer 1");
            }
            ++totals.afterTheEnd;
        }
    });
    late.joinOrFault(where + ": a raise after the end");

    // A stop before the loop leaves the objects open (the loop that would close them never
    // ran); close them so that the next round can take the names afresh.
    for (std::atomic<Handle>* slot :
         {&handoff.waitSemaphore, &handoff.processedSemaphore, &handoff.aenMutex}) {
        if (Handle handle = slot->exchange(nullptr); handle != nullptr) {
            platform().closeHandle(handle);
        }
    }
    totals.raised += raised;
    totals.delivered += sink.delivered();
}

}  // namespace
}  // namespace quarndex

int main(int argc, char** argv) {
    using namespace quarndex;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0))
                                   : static_cast<unsigned>(std::random_device()());
    std::printf("handoff_race: %d rounds, %d library threads x %d events, seed %u\n", rounds,
                kLibraryThreads, kEventsPerThread, seed);
    std::fflush(stdout);
    std::mt19937 random(seed);
    Totals totals;
    for (int round = 0; round < rounds; ++round) {
        runRound(round, random, totals);
    }
    testhooks::resetEventHandoff();
    std::printf(
        "handoff_race: passed: %ld events raised, %ld delivered (each once, own bytes), %ld raises "
        "after the end answered 1; stops before the loop %d, while it waits %d, after some "
        "deliveries %d, at a random moment %d, inside a delivery %d\n",
        totals.raised, totals.delivered, totals.afterTheEnd, totals.rounds[0], totals.rounds[1],
        totals.rounds[2], totals.rounds[3], totals.rounds[4]);
    return 0;
}
