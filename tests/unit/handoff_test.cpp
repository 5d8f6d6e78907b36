#include "events/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/fakes/fake_platform.h"
#include "tests/unit/test_support.h"

namespace quarndex {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStdout;
using testing::FakePlatform;

// Runs f on a thread of its own; finishes() tells whether it ended in time and, once it has,
// joins the thread, so that no thread of a test is still on its way out when the next one
// starts (under Wine a thread created while another exits can fail to start). A thread that
// never finishes is left behind, and the test fails instead of hanging.
class AsyncRun {
  public:
    explicit AsyncRun(std::function<void()> f) {
        thread_ = std::thread([f = std::move(f), done = done_] {
            f();
            done->store(true);
        });
    }
    ~AsyncRun() {
        if (thread_.joinable()) {
            thread_.detach();
        }
    }
    AsyncRun(const AsyncRun&) = delete;
    AsyncRun& operator=(const AsyncRun&) = delete;

    bool finishes(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done_->load()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        return true;
    }

  private:
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};
using Completion = std::shared_ptr<AsyncRun>;

template <typename F>
Completion runAsync(F f) {
    return std::make_shared<AsyncRun>(std::move(f));
}

bool finishes(const Completion& run, std::chrono::milliseconds limit = 5s) {
    return run->finishes(limit);
}

// Raises events 0 to 14, five one after another on each of three library threads; answers how
// many of their callbacks returned 1 once all three have finished, or -1 when one did not.
int raiseLaterEvents() {
    auto returnedOne = std::make_shared<std::atomic<int>>(0);
    std::vector<Completion> threads;
    for (int t = 0; t < 3; ++t) {
        threads.push_back(runAsync([t, returnedOne] {
            uint8_t event[4];
            for (int e = 0; e < 5; ++e) {
                event[0] = static_cast<uint8_t>(t * 5 + e);
                *returnedOne += libraryEventCallback(event) == 1 ? 1 : 0;
            }
        }));
    }
    for (auto& t : threads) {
        if (!finishes(t)) {
            return -1;
        }
    }
    return returnedOne->load();
}

// Records each delivered event's first byte (kNoData for an event with no data) and whether two
// deliveries ever overlapped.
constexpr uint8_t kNoData = 0xEE;

class RecordingSink : public EventSink {
  public:
    void deliver(const uint8_t* eventData) override {
        if (inside_.exchange(true)) {
            overlapped_ = true;
        }
        const uint8_t first = eventData != nullptr ? eventData[0] : kNoData;
        if (onDeliver) {
            onDeliver(first);
        }
        {
            std::lock_guard lock(mutex_);
            delivered_.push_back(first);
        }
        inside_ = false;
    }
    std::vector<uint8_t> delivered() const {
        std::lock_guard lock(mutex_);
        return delivered_;
    }
    bool overlapped() const { return overlapped_; }
    std::function<void(uint8_t)> onDeliver;

  private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> delivered_;
    std::atomic<bool> inside_{false};
    std::atomic<bool> overlapped_{false};
};

class Handoff : public ::testing::Test {
  protected:
    Handoff() : scoped_(fake_) { testhooks::resetEventHandoff(); }
    ~Handoff() override { testhooks::resetEventHandoff(); }

    void open() { ASSERT_TRUE(createHandoffObjects()); }

    void untilTheLoopWaits() { untilTheLoopWaitsOn(fake_); }

    // Waits until the delivery loop has reached the wait semaphore.
    static void untilTheLoopWaitsOn(const FakePlatform& fake) {
        const std::string wait = std::string("WaitForSingleObject ") + kWaitSemaphoreName;
        for (int i = 0; i < 5000 && fake.callsOf(wait).empty(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_FALSE(fake.callsOf(wait).empty());
    }

    // Raises one event on a library thread of its own; it completes when the callback
    // returned, with its answer in result.
    Completion raise(uint8_t* event, std::atomic<int>& result) {
        return runAsync([event, &result] { result = libraryEventCallback(event); });
    }

    FakePlatform fake_;
    ScopedPlatform scoped_;
    RecordingSink sink_;
};

TEST_F(Handoff, ObjectsAreCreatedInOrderWithTheirNamesAndCounts) {
    open();
    EXPECT_EQ(fake_.calls(), (std::vector<std::string>{
                                 "CreateSemaphoreA 0 1000 Quarndex_Plugin_Wait_For_AEN_Semaphore",
                                 "CreateSemaphoreA 0 1000 Quarndex_Plugin_Processed_AEN_Semaphore",
                                 "CreateMutexA Quarndex_Plugin_AEN_MUTEX",
                             }));
    EXPECT_EQ(fake_.openHandles(), 3);
}

TEST_F(Handoff, CreationFailuresPrintTheirTextAndStopAtTheFirst) {
    struct Case {
        const char* operation;
        int nth;
        size_t callsMade;
        const char* text;
    } cases[] = {
        {"CreateSemaphoreA", 1, 1, "Failed to Create Semaphore error: 8\n"},
        {"CreateSemaphoreA", 2, 2, "Failed to Create Semaphore error: 8\n"},
        // the same text for the mutex
        {"CreateMutexA", 1, 3, "Failed to Create Semaphore error: 8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " #" + std::to_string(c.nth));
        FakePlatform fake;
        ScopedPlatform scoped(fake);
        testhooks::resetEventHandoff();
        fake.failCall(c.operation, c.nth, winerror::kNotEnoughMemory);
        CapturedStdout out;
        EXPECT_FALSE(createHandoffObjects());
        EXPECT_EQ(out.take(), c.text);
        EXPECT_EQ(fake.calls().size(), c.callsMade);
        EXPECT_EQ(fake.openHandles(), static_cast<int>(c.callsMade) - 1);  // earlier ones stay open
    }
}

TEST_F(Handoff, AnObjectAnotherInstanceHoldsFailsAndItsHandleStaysInTheSlot) {
    fake_.heldElsewhere.insert(kWaitSemaphoreName);
    CapturedStdout out;
    EXPECT_FALSE(createHandoffObjects());
    EXPECT_EQ(out.take(), "Some instance of quarndexjni already running...exiting\n");
    EXPECT_NE(eventHandoff().waitSemaphore.load(), nullptr);
    EXPECT_EQ(fake_.openHandles(), 1);
    EXPECT_EQ(fake_.calls().size(), 1u);  // the objects that follow are not tried
}

// A second instance whose creation failed keeps its handle to the first one's object, and may
// still be stopped or called back: none of that may reach the objects of the other instance.
TEST_F(Handoff, AfterAFailedCreationNoStopLoopOrCallbackUsesTheOtherInstancesObjects) {
    const char* heldElsewhere[] = {kWaitSemaphoreName, kAenMutexName};
    for (const char* name : heldElsewhere) {
        SCOPED_TRACE(name);
        testhooks::resetEventHandoff();
        FakePlatform fake;
        ScopedPlatform scoped(fake);
        fake.heldElsewhere.insert(name);
        CapturedStdout out;
        ASSERT_FALSE(createHandoffObjects());
        fake.clearCalls();

        uint8_t event[4] = {3};
        std::atomic<int> result{0};
        ASSERT_TRUE(finishes(raise(event, result)));  // at once: nobody here delivers
        EXPECT_EQ(result, 1);
        auto loop = runAsync([this] { runDeliveryLoop(sink_); });
        ASSERT_TRUE(finishes(loop));
        stopCallbackThread();

        EXPECT_TRUE(fake.calls().empty());  // nothing waited on, released or closed
        EXPECT_TRUE(sink_.delivered().empty());
        EXPECT_NE(out.take().find("the event objects are not open in this process"),
                  std::string::npos);
    }
}

TEST_F(Handoff, ASecondCreationInTheSameProcessFindsTheObjectsOpen) {
    open();
    CapturedStdout out;
    EXPECT_FALSE(createHandoffObjects());
    EXPECT_EQ(out.take(), "Some instance of quarndexjni already running...exiting\n");
}

TEST_F(Handoff, EventsAreDeliveredOneAtATimeBeforeTheirCallbacksReturn) {
    open();
    uint8_t events[8][16];
    sink_.onDeliver = [](uint8_t) { std::this_thread::sleep_for(2ms); };
    auto loop = runAsync([this] { runDeliveryLoop(sink_); });

    std::atomic<int> results[8];
    std::vector<Completion> raised;
    for (int i = 0; i < 8; ++i) {
        events[i][0] = static_cast<uint8_t>(i + 1);
        results[i] = 0;
        raised.push_back(raise(events[i], results[i]));
    }
    for (auto& r : raised) {
        ASSERT_TRUE(finishes(r));
    }
    stopCallbackThread();
    ASSERT_TRUE(finishes(loop));

    auto delivered = sink_.delivered();
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));  // each once
    EXPECT_FALSE(sink_.overlapped());
    for (auto& r : results) {
        EXPECT_EQ(r, 1);
    }
    EXPECT_EQ(fake_.closedHandleUses(), 0);
}

// The library may raise an event with a null pointer: it is handed over like any other (the
// sink is told there is no data), its thread answers 1, and later events and a stop go on.
TEST_F(Handoff, AnEventWithNoDataIsHandedOverAndItsThreadLetGo) {
    open();
    auto loop = runAsync([this] { runDeliveryLoop(sink_); });
    std::atomic<int> first{0};
    auto noData = raise(nullptr, first);
    ASSERT_TRUE(finishes(noData));
    EXPECT_EQ(first, 1);

    uint8_t event[4] = {5};
    std::atomic<int> second{0};
    auto later = raise(event, second);
    ASSERT_TRUE(finishes(later));
    EXPECT_EQ(second, 1);
    stopCallbackThread();
    ASSERT_TRUE(finishes(loop));
    EXPECT_EQ(sink_.delivered(), (std::vector<uint8_t>{kNoData, 5}));
}

TEST_F(Handoff, AnEventRaisedBeforeTheLoopWaitsForItAndIsDeliveredWhenItStarts) {
    open();
    uint8_t event[4] = {42};
    std::atomic<int> result{0};
    auto raised = raise(event, result);
    EXPECT_FALSE(finishes(raised, 100ms));  // held until a loop takes it

    auto loop = runAsync([this] { runDeliveryLoop(sink_); });
    ASSERT_TRUE(finishes(raised));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(sink_.delivered(), std::vector<uint8_t>{42});
    stopCallbackThread();
    ASSERT_TRUE(finishes(loop));
}

TEST_F(Handoff, AStopWhileTheLoopWaitsEndsItAndClosesTheObjectsInOrder) {
    open();
    auto loop = runAsync([this] { runDeliveryLoop(sink_); });
    untilTheLoopWaits();
    fake_.clearCalls();
    stopCallbackThread();
    ASSERT_TRUE(finishes(loop));
    EXPECT_TRUE(sink_.delivered().empty());
    EXPECT_EQ(fake_.callsOf("CloseHandle"),
              (std::vector<std::string>{"CloseHandle Quarndex_Plugin_Wait_For_AEN_Semaphore",
                                        "CloseHandle Quarndex_Plugin_Processed_AEN_Semaphore",
                                        "CloseHandle Quarndex_Plugin_AEN_MUTEX"}));
    EXPECT_EQ(fake_.openHandles(), 0);
    EXPECT_EQ(eventHandoff().waitSemaphore.load(), nullptr);
}

TEST_F(Handoff, AStopDuringADeliveryLetsItCompleteThenEndsTheLoop) {
    open();
    std::promise<void> inside;
    std::promise<void> proceed;
    auto proceedFuture = proceed.get_future().share();
    sink_.onDeliver = [&](uint8_t) {
        inside.set_value();
        proceedFuture.wait();
    };
    auto loop = runAsync([this] { runDeliveryLoop(sink_); });
    uint8_t event[4] = {7};
    std::atomic<int> result{0};
    auto raised = raise(event, result);
    inside.get_future().wait();

    stopCallbackThread();
    EXPECT_FALSE(finishes(raised, 50ms));  // the delivery is still running
    proceed.set_value();
    ASSERT_TRUE(finishes(raised));
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(finishes(loop));
    EXPECT_EQ(sink_.delivered(), std::vector<uint8_t>{7});
    EXPECT_EQ(fake_.openHandles(), 0);
}

TEST_F(Handoff, AStopBeforeTheLoopMakesItReturnAtOnceClosingNothing) {
    open();
    stopCallbackThread();
    fake_.clearCalls();
    auto loop = runAsync([this] { runDeliveryLoop(sink_); });
    ASSERT_TRUE(finishes(loop));
    EXPECT_TRUE(fake_.calls().empty());  // nothing waited for, nothing closed
    EXPECT_EQ(fake_.openHandles(), 3);
}

TEST_F(Handoff, AStopBeforeAnyLoopLetsAWaitingLibraryThreadGo) {
    open();
    uint8_t event[4] = {1};
    std::atomic<int> result{0};
    auto raised = raise(event, result);
    EXPECT_FALSE(finishes(raised, 50ms));
    stopCallbackThread();
    ASSERT_TRUE(finishes(raised));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(sink_.delivered().empty());
}

TEST_F(Handoff, AfterAStopCallbacksAnswerAtOnceAndTouchNoObject) {
    open();
    auto loop = runAsync([this] { runDeliveryLoop(sink_); });
    untilTheLoopWaits();
    stopCallbackThread();
    ASSERT_TRUE(finishes(loop));
    fake_.clearCalls();
    uint8_t event[4] = {9};
    EXPECT_EQ(libraryEventCallback(event), 1);
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_EQ(fake_.closedHandleUses(), 0);

    // A later loop, even after the objects were created anew, delivers nothing.
    ASSERT_TRUE(createHandoffObjects());
    auto again = runAsync([this] { runDeliveryLoop(sink_); });
    ASSERT_TRUE(finishes(again));
    EXPECT_TRUE(sink_.delivered().empty());
}

TEST_F(Handoff, WithoutObjectsTheLoopReturnsAndCallbacksDoNotWait) {
    CapturedStdout out;
    auto loop = runAsync([this] { runDeliveryLoop(sink_); });
    ASSERT_TRUE(finishes(loop));
    uint8_t event[4] = {};
    EXPECT_EQ(libraryEventCallback(event), 1);
    EXPECT_NE(out.take().find("the event objects are not open"), std::string::npos);
}

TEST_F(Handoff, ASecondLoopWhileOneRunsReturnsAtOnce) {
    open();
    auto first = runAsync([this] { runDeliveryLoop(sink_); });
    untilTheLoopWaits();
    CapturedStdout out;
    auto second = runAsync([this] { runDeliveryLoop(sink_); });
    ASSERT_TRUE(finishes(second));
    EXPECT_NE(out.take().find("already running"), std::string::npos);
    stopCallbackThread();
    ASSERT_TRUE(finishes(first));
}

// Library threads raising events while a stop lands at a random moment: every callback
// returns, none meets a closed object, and each delivered event was delivered once.
TEST_F(Handoff, StopsAtRandomMomentsStrandNoLibraryThread) {
    std::mt19937 random(12345);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        FakePlatform fake;
        ScopedPlatform scoped(fake);
        testhooks::resetEventHandoff();
        ASSERT_TRUE(createHandoffObjects());
        RecordingSink sink;
        auto loop = runAsync([&sink] { runDeliveryLoop(sink); });
        untilTheLoopWaitsOn(fake);  // a stop before the loop starts is another case

        constexpr int kThreads = 4;
        constexpr int kEvents = 25;
        std::atomic<int> returnedOne{0};
        std::vector<Completion> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(runAsync([t, &returnedOne] {
                uint8_t event[4];
                for (int e = 0; e < kEvents; ++e) {
                    event[0] = static_cast<uint8_t>(t * kEvents + e);
                    returnedOne += libraryEventCallback(event) == 1 ? 1 : 0;
                }
            }));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        stopCallbackThread();
        for (auto& t : threads) {
            ASSERT_TRUE(finishes(t));
        }
        ASSERT_TRUE(finishes(loop));
        EXPECT_EQ(returnedOne, kThreads * kEvents);
        EXPECT_EQ(fake.closedHandleUses(), 0);
        EXPECT_EQ(fake.openHandles(), 0);
        auto delivered = sink.delivered();
        std::sort(delivered.begin(), delivered.end());
        EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end());
        testhooks::resetEventHandoff();
    }
}

// A thread that ends while it holds aenMutex, as Windows reports it (the mutex comes to its next
// waiter abandoned). A library thread, before waking the loop: its event is never delivered;
// while waiting for its delivery: its event is delivered once and the processedSemaphore unit it
// left behind wakes the next thread once too early. A thread that is no callback of this process
// (another process may take the named mutex through its own handle): nothing of the hand-off was
// cut short, and nobody is counted out of the gate for it. In every case later events are
// delivered once each while their threads wait for them, every other callback answers 1, and a
// stop ends the loop and closes the objects, also when no later event comes to find the
// abandonment.
TEST_F(Handoff, AThreadThatEndsHoldingTheMutexLeavesTheHandoffWorking) {
    enum class Holder { callbackBeforeWakingTheLoop, callbackWaitingForItsDelivery, notACallback };
    const std::string wakes = std::string("ReleaseSemaphore ") + kWaitSemaphoreName;
    const std::string waits = std::string("WaitForSingleObject ") + kProcessedSemaphoreName;
    struct Case {
        const char* name;
        Holder holder;
    } cases[] = {
        {"a callback, before waking the loop", Holder::callbackBeforeWakingTheLoop},
        {"a callback, waiting for its delivery", Holder::callbackWaitingForItsDelivery},
        {"a thread that is no callback", Holder::notACallback},
    };
    for (const Case& c : cases) {
        for (bool laterEvents : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (laterEvents ? ", then events" : ", then the stop"));
            testhooks::resetEventHandoff();
            FakePlatform fake;
            ScopedPlatform scoped(fake);
            ASSERT_TRUE(createHandoffObjects());
            RecordingSink sink;
            std::atomic<bool> later{false};
            // A slow delivery: a library thread let go before its delivery ended would raise its
            // next event meanwhile, and that one would be lost.
            sink.onDeliver = [](uint8_t) { std::this_thread::sleep_for(2ms); };
            CapturedStdout out;
            auto loop = runAsync([&sink] { runDeliveryLoop(sink); });
            untilTheLoopWaitsOn(fake);

            if (c.holder != Holder::notACallback) {
                fake.endThreadAt(c.holder == Holder::callbackBeforeWakingTheLoop ? wakes : waits,
                                 1);
            }
            uint8_t victimEvent[4] = {99};
            std::atomic<bool> ended{false};
            ASSERT_TRUE(finishes(runAsync([&] {
                try {
                    if (c.holder == Holder::notACallback) {
                        fake.waitForObject(eventHandoff().aenMutex.load());
                        fake.endThisThread();
                    }
                    libraryEventCallback(victimEvent);
                } catch (const FakePlatform::ThreadEnded&) {
                    ended = true;
                }
            })));
            ASSERT_TRUE(ended);
            if (c.holder == Holder::callbackWaitingForItsDelivery) {
                // The loop was woken: it delivers the event, then lets go.
                for (int i = 0; i < 5000 && sink.delivered().empty(); ++i) {
                    std::this_thread::sleep_for(1ms);
                }
                std::this_thread::sleep_for(20ms);
            }
            int returnedOne = 0;
            if (laterEvents) {
                returnedOne = raiseLaterEvents();
                ASSERT_NE(returnedOne, -1);
                later = true;
            }
            stopCallbackThread();
            ASSERT_TRUE(finishes(loop));
            const std::string said = out.take();

            std::vector<uint8_t> delivered = sink.delivered();
            std::sort(delivered.begin(), delivered.end());
            std::vector<uint8_t> expected;
            for (int i = 0; later && i < 15; ++i) {
                expected.push_back(static_cast<uint8_t>(i));
            }
            if (c.holder == Holder::callbackWaitingForItsDelivery) {
                expected.push_back(99);
            }
            EXPECT_EQ(delivered, expected);
            EXPECT_EQ(returnedOne, later ? 15 : 0);
            EXPECT_EQ(fake.closedHandleUses(), 0);
            EXPECT_EQ(fake.openHandles(), 0);
            EXPECT_EQ(said.find("a storage library thread ended inside the event callback") !=
                          std::string::npos,
                      c.holder != Holder::notACallback)
                << said;
        }
    }
}

// A library thread that ends inside the callback where nothing shows it, here while it waits for
// aenMutex behind another event's delivery (a library that ends its event threads at shutdown),
// stays counted among the threads the ending loop waits for. The events around it are delivered
// once each; after the stop the loop waits for it a bounded time only, says so, and returns,
// leaving the objects open, since it cannot know that the thread will never touch them again.
TEST_F(Handoff, ALibraryThreadThatEndsWaitingForTheMutexHoldsTheStopUpOnlyForTheBound) {
    open();
    std::promise<void> inside;
    std::promise<void> proceed;
    auto proceedFuture = proceed.get_future().share();
    sink_.onDeliver = [&](uint8_t first) {
        if (first == 42) {
            inside.set_value();
            proceedFuture.wait();
        }
    };
    CapturedStdout out;
    auto loop = runAsync([this] { runDeliveryLoop(sink_); });
    uint8_t held[4] = {42};
    std::atomic<int> heldResult{0};
    auto holder = raise(held, heldResult);
    inside.get_future().wait();  // its thread holds the mutex until the delivery returns

    fake_.endThreadAt(std::string("WaitForSingleObject ") + kAenMutexName, 1);
    uint8_t victimEvent[4] = {99};
    std::atomic<bool> ended{false};
    ASSERT_TRUE(finishes(runAsync([&] {
        try {
            libraryEventCallback(victimEvent);
        } catch (const FakePlatform::ThreadEnded&) {
            ended = true;
        }
    })));
    ASSERT_TRUE(ended);
    proceed.set_value();
    ASSERT_TRUE(finishes(holder));
    EXPECT_EQ(heldResult, 1);

    EXPECT_EQ(raiseLaterEvents(), 15);
    fake_.clearCalls();
    stopCallbackThread();
    ASSERT_TRUE(finishes(loop, 30s));  // the bound is 5 s
    EXPECT_EQ(out.take(),
              "startCallbackThread: 1 storage library thread did not leave the event callback "
              "within 5 s of the loop's end; the event objects stay open\n");
    EXPECT_TRUE(fake_.callsOf("CloseHandle").empty());
    EXPECT_EQ(fake_.openHandles(), 3);
    EXPECT_NE(eventHandoff().aenMutex.load(), nullptr);  // still there for the late one

    std::vector<uint8_t> delivered = sink_.delivered();
    std::sort(delivered.begin(), delivered.end());
    std::vector<uint8_t> expected;
    for (int i = 0; i < 15; ++i) {
        expected.push_back(static_cast<uint8_t>(i));
    }
    expected.push_back(42);
    EXPECT_EQ(delivered, expected);

    // Later callbacks answer 1 at once and touch nothing.
    fake_.clearCalls();
    uint8_t late[4] = {7};
    EXPECT_EQ(libraryEventCallback(late), 1);
    EXPECT_TRUE(fake_.calls().empty());
    EXPECT_EQ(fake_.closedHandleUses(), 0);
}

}  // namespace
}  // namespace quarndex
