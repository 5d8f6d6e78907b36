// No C++ exception leaves a native method: the call is abandoned with a console line and answers
// the value given for failure.
#include "lifecycle/guarded.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "tests/unit/test_support.h"

namespace quarndex {
namespace {

using testing::CapturedStdout;

TEST(Guarded, AnExceptionIsKeptInsideAndTheFailureValueAnswered) {
    CapturedStdout out;
    EXPECT_EQ(guarded("processNativeCommand", 0, []() -> int { throw std::bad_alloc(); }), 0);
    EXPECT_EQ(guarded("getVersion", -1, []() -> int { throw 42; }), -1);  // not only std::exception
    EXPECT_EQ(out.take(),
              "processNativeCommand: internal error, the call was abandoned\n"
              "getVersion: internal error, the call was abandoned\n");
    EXPECT_EQ(guarded("quarndexInit", 0, [] { return 7; }), 7);
    EXPECT_EQ(out.take(), "");
}

}  // namespace
}  // namespace quarndex
