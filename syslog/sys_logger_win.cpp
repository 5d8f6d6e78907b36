#include "syslog/sys_logger_win.h"

#include <algorithm>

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

// The alert as the event's one insertion string, and how many of its units that holds.
struct InsertionString {
    std::u16string text;
    size_t unitsKept = 0;
};

// One rule for both systems, applied here because the platform takes a NUL-terminated string:
// - U+0000 is written #000: it would end the insertion string, and the record with it, while the
//   console shows the whole text.
// - C1 controls (U+0080 to U+009F) are written '#' and the octal digits of the code point (U+009B
//   is #233): a terminal takes U+009B for CSI and U+0085 for a line end.
// - Other controls stay: the Windows event log keeps an alert's line ends and tabs, and the Linux
//   backend escapes C0 and DEL itself, as one syslog record must hold no line end. '#' stays too:
//   an alert is read by people, not taken apart, and "controller #1" must read as it is.
// - The string is cut to kMaxInsertionStringUnits units, the most Windows takes; an escape or a
//   surrogate pair is kept whole or left out whole.
InsertionString insertionStringOf(std::u16string_view alert) {
    InsertionString insertion;
    insertion.text.reserve(std::min(alert.size(), kMaxInsertionStringUnits));
    size_t i = 0;
    while (i < alert.size()) {
        const char16_t unit = alert[i];
        const bool escaped = unit == 0 || isC1(unit);
        const bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < alert.size() &&
                          alert[i + 1] >= 0xDC00 && alert[i + 1] <= 0xDFFF;
        const size_t units = pair ? 2 : 1;
        const size_t room = escaped ? kEscapeLength : units;
        if (insertion.text.size() + room > kMaxInsertionStringUnits) {
            break;
        }
        if (escaped) {
            appendEscape(insertion.text, unit);
        } else {
            insertion.text.append(alert.substr(i, units));
        }
        i += units;
    }
    insertion.unitsKept = i;
    return insertion;
}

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

void SysLoggerWin::logEvent(std::u16string_view wideText) const {
    if (alertText_.empty()) {  // a text of blanks is not empty and is logged
        consoleLine("Received a blank alert string for system log");
        return;
    }
    consoleLine("Alert string for system log" + alertText_);
    const InsertionString insertion = insertionStringOf(wideText);
    if (insertion.unitsKept < wideText.size()) {
        consoleLine("systemLogWin: alert text cut to " + std::to_string(insertion.unitsKept) +
                    " of " + std::to_string(wideText.size()) + " characters");
    }

    const uint32_t eventId = loadU32(eventRecord_.subspan<eventRecord::kEventId, 4>().data());
    const uint16_t category =
        categoryFromBits(loadU16(eventRecord_.subspan<eventRecord::kCategoryBits, 2>().data()));
    consoleLine("before SAwitch severity");
    const uint16_t type = eventTypeFromSeverity(severity_);

    std::string notLogged;  // why nothing reached the log, with the system's error code
    {
        ScopedEventSource source(kEventSourceName);
        if (source.get() == nullptr) {
            notLogged = "the event source could not be registered (error " +
                        std::to_string(platform().lastError()) + ")";
        } else {
            consoleFragment("Write to event log  ");
            // The whole event id, top bit included. The code is taken before the source is let
            // go, which may set another.
            if (!platform().reportEvent(source.get(), type, category, eventId,
                                        insertion.text.c_str())) {
                notLogged = "the event could not be reported (error " +
                            std::to_string(platform().lastError()) + ")";
            }
        }
    }
    // "logged ..." is the interface's text and stays, whatever happened; a line of its own after
    // it then says that nothing was logged.
    consoleFragment("logged ...");
    if (!notLogged.empty()) {
        consoleLine("\nsystemLogWin: the alert was not logged: " + notLogged);
    }
}

}  // namespace quarndex
