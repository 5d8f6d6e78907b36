#include "syslog/sys_logger_win.h"

#include "platform/platform.h"
#include "trace/trace.h"

namespace quarndex {

namespace {

// The source is registered for one event and let go after it: nothing is kept between alerts.
class ScopedEventSource {
  public:
    explicit ScopedEventSource(const char16_t* name)
        : handle_(platform().registerEventSource(name)) {}
    ~ScopedEventSource() {
        if (handle_ != nullptr) {
            platform().deregisterEventSource(handle_);
        }
    }
    ScopedEventSource(const ScopedEventSource&) = delete;
    ScopedEventSource& operator=(const ScopedEventSource&) = delete;
    Handle get() const { return handle_; }

  private:
    Handle handle_;
};

}  // namespace

uint16_t eventTypeFromSeverity(uint8_t severity) {
    switch (severity) {
        case 0:
            return eventType::kInformation;
        case 1:
            return eventType::kWarning;
        case 2:
        case 3:
        case 4:
            return eventType::kError;
        default:
            return eventType::kWarning;
    }
}

SysLoggerWin::SysLoggerWin(EventRecord eventRecord, std::string_view alertText, int32_t severity)
    : eventRecord_(eventRecord), alertText_(alertText), severity_(static_cast<uint8_t>(severity)) {}

uint16_t SysLoggerWin::categoryFromBits(uint16_t bits) {
    // The first two compare the whole value, the rest test single bits of the low byte, in this
    // order: 0x40 comes before 0x01 on purpose.
    if (bits == 0xFFFF) {
        return 9;
    }
    if (bits == 0x00F0) {
        return 10;
    }
    struct BitCategory {
        uint16_t bit;
        uint16_t category;
    };
    static constexpr BitCategory kBitCategories[] = {
        {0x40, 7}, {0x01, 1}, {0x02, 2}, {0x04, 3}, {0x08, 4}, {0x10, 5}, {0x20, 6}, {0x80, 8},
    };
    for (const BitCategory& entry : kBitCategories) {
        if ((bits & entry.bit) != 0) {
            return entry.category;
        }
    }
    return 9;
}

void SysLoggerWin::logEvent(const char16_t* wideText) const {
    if (alertText_.empty()) {  // a text of blanks is not empty and is logged
        consoleLine("Received a blank alert string for system log");
        return;
    }
    consoleLine("Alert string for system log" + alertText_);

    const uint32_t eventId = loadU32(eventRecord_.subspan<eventRecord::kEventId, 4>().data());
    const uint16_t category =
        categoryFromBits(loadU16(eventRecord_.subspan<eventRecord::kCategoryBits, 2>().data()));
    consoleLine("before SAwitch severity");
    const uint16_t type = eventTypeFromSeverity(severity_);

    {
        ScopedEventSource source(kEventSourceName);
        if (source.get() != nullptr) {
            consoleFragment("Write to event log  ");
            // The whole event id, top bit included; the result is not examined, as a failed
            // report has no one to tell.
            platform().reportEvent(source.get(), type, category, eventId, wideText);
        }
    }
    consoleFragment("logged ...");
}

}  // namespace quarndex
