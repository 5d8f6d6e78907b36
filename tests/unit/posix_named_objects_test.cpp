// The POSIX backend's named semaphores and mutexes: Windows semantics inside the process, and
// names held system-wide that another process sees and a dead process leaves free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix_platform.h"

namespace quarndex {
namespace {

constexpr uint32_t kUntouched = 0xDEADBEEF;

// Test processes run side by side: every name carries the process id.
std::string uniqueName(const char* what) {
    return "quarndex-test-" + std::to_string(getpid()) + "-" + what;
}

class PosixNamedObjects : public ::testing::Test {
  protected:
    // The last error after an operation that succeeds (and so leaves it alone) or fails.
    template <typename Operation>
    uint32_t errorOf(Operation operation) {
        posix::setLastError(kUntouched);
        operation();
        return os_.lastError();
    }

    PosixPlatform os_;
};

TEST_F(PosixNamedObjects, ANameHeldHereGivesTheSameObjectWith183) {
    const std::string name = uniqueName("same");
    Handle first = os_.createSemaphore(0, 10, name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(os_.lastError(), 0u);
    Handle second = os_.createSemaphore(0, 10, name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(os_.lastError(), 183u);

    os_.releaseSemaphore(second);
    os_.waitForObject(first);  // returns: the release through the other handle counts here

    // The name is another kind's: refused.
    EXPECT_EQ(os_.createMutex(name.c_str()), nullptr);
    EXPECT_EQ(os_.lastError(), 6u);

    // The name stays while any handle is open, and goes with the last.
    os_.closeHandle(first);
    Handle third = os_.createSemaphore(0, 10, name.c_str());
    EXPECT_EQ(os_.lastError(), 183u);
    os_.closeHandle(second);
    os_.closeHandle(third);
    Handle fresh = os_.createSemaphore(0, 10, name.c_str());
    EXPECT_EQ(os_.lastError(), 0u);
    os_.closeHandle(fresh);

    const std::string mutexName = uniqueName("mutex");
    Handle m1 = os_.createMutex(mutexName.c_str());
    EXPECT_EQ(os_.lastError(), 0u);
    Handle m2 = os_.createMutex(mutexName.c_str());
    EXPECT_EQ(os_.lastError(), 183u);
    os_.closeHandle(m1);
    os_.closeHandle(m2);
}

TEST_F(PosixNamedObjects, SemaphoreCountsUpToItsMaximum) {
    Handle s = os_.createSemaphore(2, 3, uniqueName("count").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(s); }), kUntouched);  // 2 -> 3
    EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(s); }), 298u);        // at the maximum
    for (int i = 0; i < 3; ++i) {
        os_.waitForObject(s);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(s); }), kUntouched);  // the three waits took 3
    }
    EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(s); }), 298u);
    os_.closeHandle(s);

    struct Case {
        int32_t initial, maximum;
    } invalid[] = {{-1, 1}, {2, 1}, {0, 0}, {0, -5}};
    for (const Case& c : invalid) {
        EXPECT_EQ(os_.createSemaphore(c.initial, c.maximum, uniqueName("bad").c_str()), nullptr);
        EXPECT_EQ(os_.lastError(), 87u);
    }
}

// Whether the thread sleeps in the kernel ('S' in its stat line).
bool sleeping(pid_t thread) {
    std::FILE* stat =
        std::fopen(("/proc/self/task/" + std::to_string(thread) + "/stat").c_str(), "r");
    if (stat == nullptr) {
        return false;
    }
    char line[512] = {};
    const size_t read = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    const char* end = std::strrchr(line, ')');  // the state follows the parenthesised name
    return read > 0 && end != nullptr && end[1] == ' ' && end[2] == 'S';
}

// On Windows a release that finds waiters hands its unit to one of them, so the count stays
// below the maximum: with three threads waiting on a semaphore of maximum 1, four releases are
// admitted and the fifth is refused.
TEST_F(PosixNamedObjects, ReleasesToWaitersDoNotCountAgainstTheMaximum) {
    Handle s = os_.createSemaphore(0, 1, uniqueName("waiters").c_str());
    ASSERT_NE(s, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        std::atomic<pid_t> tid{0};
        waiters.emplace_back([&] {
            tid = gettid();
            os_.waitForObject(s);  // its only place to sleep
            ++woken;
        });
        while (tid == 0 || !sleeping(tid)) {
            std::this_thread::yield();
        }
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(s); }), kUntouched) << "release " << i;
    }
    EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(s); }), 298u);
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(woken, 3);
    os_.waitForObject(s);  // the fourth unit is the count
    EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(s); }), kUntouched);
    os_.closeHandle(s);
}

TEST_F(PosixNamedObjects, MutexIsOwnedRecursivelyByOneThread) {
    Handle m = os_.createMutex(uniqueName("owned").c_str());
    ASSERT_NE(m, nullptr);
    os_.waitForObject(m);
    os_.waitForObject(m);  // the owner takes it again at once

    uint32_t strangerError = 0;
    std::thread([&] { strangerError = errorOf([&] { os_.releaseMutex(m); }); }).join();
    EXPECT_EQ(strangerError, 288u);  // not the owner: nothing given up

    EXPECT_EQ(errorOf([&] { os_.releaseMutex(m); }), kUntouched);
    EXPECT_EQ(errorOf([&] { os_.releaseMutex(m); }), kUntouched);
    EXPECT_EQ(errorOf([&] { os_.releaseMutex(m); }), 288u);  // two waits, two releases

    // Free now: another thread takes and gives it up.
    std::thread([&] {
        os_.waitForObject(m);
        strangerError = errorOf([&] { os_.releaseMutex(m); });
    }).join();
    EXPECT_EQ(strangerError, kUntouched);
    os_.closeHandle(m);
}

TEST_F(PosixNamedObjects, HandlesOfOtherKindsAndOddNamesAreRefused) {
    EXPECT_EQ(errorOf([&] { os_.closeHandle(nullptr); }), 6u);
    EXPECT_EQ(errorOf([&] { os_.waitForObject(nullptr); }), 6u);
    EXPECT_EQ(os_.waitForObject(nullptr), WaitResult::failed);
    Handle m = os_.createMutex(uniqueName("kind").c_str());
    EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(m); }), 6u);
    os_.closeHandle(m);

    EXPECT_EQ(os_.createMutex(std::string(200, 'n').c_str()), nullptr);
    EXPECT_EQ(os_.lastError(), 206u);

    // Unnamed objects are each their own.
    Handle a = os_.createSemaphore(0, 1, nullptr);
    EXPECT_EQ(os_.lastError(), 0u);
    Handle b = os_.createSemaphore(1, 1, "");
    EXPECT_EQ(os_.lastError(), 0u);
    EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(a); }), kUntouched);
    EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(b); }), 298u);
    os_.closeHandle(a);
    os_.closeHandle(b);
}

// The body of a forked child: creates the semaphore `name` (once a byte arrives on `go`, when
// it is given), writes its last error to `report`, and then waits to be killed. Between fork and
// _exit it only calls the backend: the test process has no other threads at this point.
[[noreturn]] void createAndHold(const std::string& name, int report, int go = -1) {
    char start = 0;
    if (go >= 0 && read(go, &start, 1) != 1) {
        _exit(1);
    }
    PosixPlatform os;
    os.createSemaphore(0, 1000, name.c_str());
    const uint32_t error = os.lastError();
    if (write(report, &error, sizeof error) != sizeof error) {
        _exit(1);
    }
    for (;;) {
        pause();
    }
}

// A child process that creates the semaphore `name` and holds it; childError is its last error.
pid_t spawnHolder(const std::string& name, uint32_t& childError) {
    int report[2];
    if (pipe(report) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        createAndHold(name, report[1]);
    }
    close(report[1]);
    if (child < 0 || read(report[0], &childError, sizeof childError) != sizeof childError) {
        childError = kUntouched;
    }
    close(report[0]);
    return child;
}

bool killAndReap(pid_t child) {
    int status = 0;
    return kill(child, SIGKILL) == 0 && waitpid(child, &status, 0) == child;
}

TEST_F(PosixNamedObjects, ANameHeldElsewhereGivesAHandleThatHoldsTheNameButNoObject) {
    const std::string name = uniqueName("elsewhere");
    uint32_t childError = 0;
    const pid_t child = spawnHolder(name, childError);
    ASSERT_GT(child, 0);
    EXPECT_EQ(childError, 0u);

    Handle semaphore = os_.createSemaphore(0, 1000, name.c_str());
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(os_.lastError(), 183u);
    Handle mutex = os_.createMutex(name.c_str());  // only the name is known here
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(os_.lastError(), 183u);
    os_.waitForObject(semaphore);  // returns at once: there is nothing to wait for
    os_.waitForObject(mutex);
    EXPECT_EQ(errorOf([&] { os_.releaseSemaphore(semaphore); }), kUntouched);
    os_.closeHandle(mutex);

    // The maker dies without closing anything; as on Windows, the handle still open here keeps
    // the name alive, so a new creation finds it, and so does another process's.
    ASSERT_TRUE(killAndReap(child));
    Handle again = os_.createSemaphore(0, 1000, name.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(os_.lastError(), 183u);
    os_.closeHandle(again);
    const pid_t third = spawnHolder(name, childError);
    ASSERT_GT(third, 0);
    EXPECT_EQ(childError, 183u);
    ASSERT_TRUE(killAndReap(third));

    // With the last handle closed the name is free.
    os_.closeHandle(semaphore);
    Handle fresh = os_.createSemaphore(0, 1000, name.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(os_.lastError(), 0u);
    os_.closeHandle(fresh);
}

// Processes that create one name at the same moment: exactly one makes the object, every other
// gets 183, also while the losers' handles come and go beside the winner's creation.
TEST_F(PosixNamedObjects, ProcessesCreatingOneNameAtOnceGiveExactlyOneMaker) {
    constexpr int kProcesses = 6;
    for (int round = 0; round < 20; ++round) {
        const std::string name = uniqueName("race") + "-" + std::to_string(round);
        int go[2];
        int report[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(report), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                close(go[1]);
                close(report[0]);
                createAndHold(name, report[1], go[0]);
            }
            ASSERT_GT(child, 0);
            children.push_back(child);
        }
        close(go[0]);
        close(report[1]);
        const std::string starts(kProcesses, 'g');
        ASSERT_EQ(write(go[1], starts.data(), starts.size()), kProcesses);
        int makers = 0;
        int found = 0;
        for (int i = 0; i < kProcesses; ++i) {
            uint32_t error = kUntouched;
            ASSERT_EQ(read(report[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
            makers += error == 0 ? 1 : 0;
            found += error == 183 ? 1 : 0;
        }
        close(go[1]);
        close(report[0]);
        for (pid_t child : children) {
            ASSERT_TRUE(killAndReap(child));
        }
        EXPECT_EQ(makers, 1) << "round " << round;
        EXPECT_EQ(found, kProcesses - 1) << "round " << round;
    }
}

TEST_F(PosixNamedObjects, AProgramStartedFromHereDoesNotKeepTheNames) {
    const std::string name = uniqueName("exec");
    Handle held = os_.createMutex(name.c_str());
    ASSERT_EQ(os_.lastError(), 0u);

    // The close-on-exec pipe reads end of file once the child has run exec.
    int execed[2];
    ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    close(execed[1]);
    char ignored;
    EXPECT_EQ(read(execed[0], &ignored, 1), 0);
    close(execed[0]);

    os_.closeHandle(held);
    Handle again = os_.createMutex(name.c_str());
    EXPECT_EQ(os_.lastError(), 0u);
    os_.closeHandle(again);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Many threads through one recursive mutex: never two inside, no entry lost.
TEST_F(PosixNamedObjects, MutexExcludesUnderContention) {
    Handle m = os_.createMutex(uniqueName("contended").c_str());
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    long long total = 0;  // guarded by the mutex only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                os_.waitForObject(m);
                os_.waitForObject(m);
                if (inside.fetch_add(1) != 0) {
                    overlapped = true;
                }
                ++total;
                inside.fetch_sub(1);
                os_.releaseMutex(m);
                os_.releaseMutex(m);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(total, static_cast<long long>(kThreads) * kRounds);
    os_.closeHandle(m);
}

// The event hand-off's own pattern at full speed: library threads take the mutex, signal Wait
// and wait for Processed; one delivery thread answers each. A lost wake-up hangs the test.
TEST_F(PosixNamedObjects, HandOffPatternUnderContention) {
    Handle mutex = os_.createMutex(uniqueName("aen").c_str());
    Handle wait = os_.createSemaphore(0, 1000, uniqueName("wait").c_str());
    Handle processed = os_.createSemaphore(0, 1000, uniqueName("processed").c_str());
    constexpr int kProducers = 6;
    constexpr int kEvents = 2000;
    std::atomic<int> published{-1};
    std::atomic<bool> mismatch{false};

    std::thread delivery([&] {
        for (int i = 0; i < kProducers * kEvents; ++i) {
            os_.waitForObject(wait);
            if (published.exchange(-1) < 0) {
                mismatch = true;  // woken without an event
            }
            os_.releaseSemaphore(processed);
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEvents; ++i) {
                os_.waitForObject(mutex);
                if (published.exchange(p) != -1) {
                    mismatch = true;  // an earlier event not yet taken
                }
                os_.releaseSemaphore(wait);
                os_.waitForObject(processed);
                os_.releaseMutex(mutex);
            }
        });
    }
    for (std::thread& t : producers) {
        t.join();
    }
    delivery.join();
    EXPECT_FALSE(mismatch.load());
    os_.closeHandle(mutex);
    os_.closeHandle(wait);
    os_.closeHandle(processed);
}

}  // namespace
}  // namespace quarndex
