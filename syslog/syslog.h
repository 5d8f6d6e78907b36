// System event logging: alerts into the event log (systemLogWin) and the log entry points of the
// other platforms (systemLogLin, systemLogSolaris), which only answer with their fragments.
//
// The entry points follow the steps of each method exactly, and ask for what the call obtains
// from Java only at the step where it is needed, through LogCallArguments; the JNI side keeps
// whatever it obtained and releases it when the call ends, whatever the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "syslog/sys_logger_win.h"

namespace quarndex {

// The alert text as obtained from Java.
struct AlertText {
    bool isNull = true;           // the Java text is null: its characters were not asked for
    const char* chars = nullptr;  // modified UTF-8; null when they could not be obtained
};

// What a log call obtains from Java, each asked for once, at its step.
class LogCallArguments {
  public:
    virtual ~LogCallArguments() = default;
    // The event record's elements, or nothing when they cannot be obtained.
    virtual std::optional<std::span<const uint8_t>> eventRecord() = 0;
    virtual AlertText alertText() = 0;
    // copyToWideText: the text's UTF-16 units (with its length, as a U+0000 may be among them)
    // and one 0 unit, owned by the caller; nothing when the text is null or its characters cannot
    // be obtained.
    virtual std::optional<std::u16string> wideText() = 0;
};

// "Severity U32 -> " with the severity as an unsigned decimal, then "Severity U8 -> " with its low
// byte as one raw byte.
void writeSeverityFragments(int32_t severity);

void systemLogWin(LogCallArguments& arguments, int32_t severity);
void systemLogLin(LogCallArguments& arguments, int32_t severity);
void systemLogSolaris(LogCallArguments& arguments);

}  // namespace quarndex
