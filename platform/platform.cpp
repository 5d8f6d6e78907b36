/*
 * Keeps one atomic override pointer; while it is null, platform() answers with the system backend.
 */
#include "platform/platform.h"

#include <atomic>

namespace quarndex {

namespace {
std::atomic<Platform*> replacement{nullptr};
}

Platform& platform() {
    Platform* p = replacement.load(std::memory_order_acquire);
    return p != nullptr ? *p : systemPlatform();
}

ScopedPlatform::ScopedPlatform(Platform& r)
    : previous_(replacement.exchange(&r, std::memory_order_acq_rel)) {}

ScopedPlatform::~ScopedPlatform() {
    // Nested guards must end in reverse order, as each restores what it displaced.
    replacement.store(previous_, std::memory_order_release);
}

}  // namespace quarndex
