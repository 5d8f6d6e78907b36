// The event-log writer: one SysLoggerWin per alert. It picks the event type from the severity,
// the event id and the category from the event record, and writes one event under the source
// VQ_MONITOR with the alert text as its only insertion string.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "records/records.h"

namespace quarndex {

inline constexpr const char16_t* kEventSourceName = u"VQ_MONITOR";

// The event type for a severity byte: 0 information, 1 warning, 2 to 4 error, 5 to 255 warning.
uint16_t eventTypeFromSeverity(uint8_t severity);

class SysLoggerWin {
  public:
    // Exactly the bytes of the event record that the writer reads: a record too short to give
    // them cannot make a writer, so no read can leave the Java array.
    using EventRecord = std::span<const uint8_t, eventRecord::kLoggedSize>;

    // alertText is copied (modified UTF-8, as the JNI gives it); severity is cut to its low byte.
    SysLoggerWin(EventRecord eventRecord, std::string_view alertText, int32_t severity);

    // Writes the event with wideText (the alert's UTF-16 units, U+0000 among them if the Java
    // string holds it) as its insertion string, or reports a blank alert.
    void logEvent(std::u16string_view wideText) const;

    static uint16_t categoryFromBits(uint16_t bits);

  private:
    EventRecord eventRecord_;  // not owned: the Java array's elements
    std::string alertText_;
    uint8_t severity_;
};

}  // namespace quarndex
