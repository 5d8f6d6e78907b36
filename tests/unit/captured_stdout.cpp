// CapturedStdout of the native tests' helpers: the same on every system.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/unit/test_support.h"

namespace quarndex::testing {

CapturedStdout::CapturedStdout() {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
}

std::string CapturedStdout::take() {
    if (!capturing_) {
        return {};
    }
    capturing_ = false;
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace quarndex::testing
