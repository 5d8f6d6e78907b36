#include "syslog/syslog.h"

#include <new>
#include <string>

#include "trace/trace.h"

namespace quarndex {

namespace {

// Makes the writer, or says on the console why none can be made. A record shorter than the
// bytes the writer reads, or a text without characters, logs nothing: the call goes on to
// release what it obtained.
std::optional<SysLoggerWin> makeWriter(std::span<const uint8_t> record, const AlertText& text,
                                       const std::optional<std::u16string>& wideText,
                                       int32_t severity) {
    if (record.size() < eventRecord::kLoggedSize) {
        consoleLine(
            "Received a short event record for system log: " + std::to_string(record.size()) +
            " bytes, " + std::to_string(eventRecord::kLoggedSize) + " needed");
        return std::nullopt;
    }
    if (text.isNull) {
        consoleLine("Received no alert string for system log");
        return std::nullopt;
    }
    if (text.chars == nullptr || !wideText) {
        consoleLine("Could not obtain the alert string for system log");
        return std::nullopt;
    }
    try {
        return SysLoggerWin(record.first<eventRecord::kLoggedSize>(), text.chars, severity);
    } catch (const std::bad_alloc&) {
        consoleFragment("sysLoggerWin is null");
        return std::nullopt;
    }
}

}  // namespace

void writeSeverityFragments(int32_t severity) {
    consoleFragment("Severity U32 -> ");
    consoleFragmentUnsigned(static_cast<uint32_t>(severity));  // -1 shows as 4294967295
    consoleFragment("Severity U8 -> ");
    consoleFragmentByte(static_cast<uint8_t>(severity));  // raw: 0 writes a NUL byte
}

void systemLogWin(LogCallArguments& arguments, int32_t severity) {
    consoleLine("Inside systemLogWin");
    const std::optional<std::span<const uint8_t>> record = arguments.eventRecord();
    if (!record) {
        consoleFragment("sysLoggerWin is null");
    }
    const AlertText text = arguments.alertText();
    writeSeverityFragments(severity);
    if (!record) {
        return;  // no writer, nothing logged
    }
    const std::optional<std::u16string> wideText = arguments.wideText();
    const std::optional<SysLoggerWin> writer = makeWriter(*record, text, wideText, severity);
    if (writer) {
        writer->logEvent(*wideText);
    }
}

// Neither of the other platforms' entry points reads the array or the text: they take hold of
// them, answer with their fragments and let go.
void systemLogLin(LogCallArguments& arguments, int32_t severity) {
    if (!arguments.eventRecord()) {
        consoleFragment("sysLoggerLin is null");
    }
    arguments.alertText();
    writeSeverityFragments(severity);
}

void systemLogSolaris(LogCallArguments& arguments) {
    if (!arguments.eventRecord()) {
        consoleFragment("sysLoggerLin is null");  // the same text as for Linux
    }
    arguments.alertText();
}

}  // namespace quarndex
