// A readers-writer lock for state that is read by every command and changed rarely.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace quarndex::simulator {

// A reader takes one mutex of a set, the one its thread was given (forReading); a writer takes
// all of them, in order (lock). Readers on different threads touch different cache lines, so
// commands from many threads neither wait for nor slow down each other, which one shared counter
// (std::shared_mutex) does not give: every reader there writes the same word. Threads beyond
// kStripes share stripes, which is still correct. A thread keeps its stripe for its life.
class ReadMostlyLock {
  public:
    void lock() {
        for (Stripe& stripe : stripes_) {
            stripe.mutex.lock();
        }
    }
    void unlock() {
        for (Stripe& stripe : stripes_) {
            stripe.mutex.unlock();
        }
    }
    // The mutex that this thread takes to read. Holding it excludes every writer.
    std::mutex& forReading() { return stripes_[ownStripe()].mutex; }

  private:
    static constexpr size_t kStripes = 16;
    struct alignas(64) Stripe {  // one cache line each
        std::mutex mutex;
    };

    // Given on the thread's first use. Constant-initialised, so that reading it needs no guard.
    static size_t ownStripe() {
        static std::atomic<size_t> next{0};
        thread_local size_t stripe = kStripes;  // none yet
        if (stripe == kStripes) {
            stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
        }
        return stripe;
    }

    std::array<Stripe, kStripes> stripes_;
};

}  // namespace quarndex::simulator
