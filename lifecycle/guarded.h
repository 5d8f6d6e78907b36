// Keeps every C++ exception inside the native method that raised it: the call is abandoned with
// a console line and the method answers onFailure.
#pragma once

#include "trace/trace.h"

namespace quarndex {

template <typename Result, typename Body>
Result guarded(const char* method, Result onFailure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        consolePrintf("%s: internal error, the call was abandoned\n", method);
        return onFailure;
    }
}

}  // namespace quarndex
