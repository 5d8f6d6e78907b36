#include "trace/trace.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace quarndex {

void writeDebugTrace(const char* message) {
    // Opened per message so nothing stays open while the plug-in idles and the file on disk is
    // complete after every message. A file that cannot be opened costs this message only.
    appendToFile(kTraceFileName, message);  // verbatim: a '%' is just a byte here
}

void consolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

void consoleLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void consoleFragment(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void consoleFragmentUnsigned(uint32_t value) {
    std::printf("%lu", static_cast<unsigned long>(value));
}

void consoleFragmentByte(uint8_t value) {
    std::fputc(value, stdout);
}

void consoleNumbered(std::string_view before, int32_t value, std::string_view after) {
    char number[12];  // "-2147483648"
    const char* numberEnd = std::to_chars(number, number + sizeof number, value).ptr;
    const auto numberSize = static_cast<size_t>(numberEnd - number);
    char line[128];
    if (before.size() + sizeof number + after.size() > sizeof line) {
        // Too long for one write: the same bytes in three.
        std::fwrite(before.data(), 1, before.size(), stdout);
        std::fwrite(number, 1, numberSize, stdout);
        std::fwrite(after.data(), 1, after.size(), stdout);
        return;
    }
    std::memcpy(line, before.data(), before.size());
    std::memcpy(line + before.size(), number, numberSize);
    std::memcpy(line + before.size() + numberSize, after.data(), after.size());
    std::fwrite(line, 1, before.size() + numberSize + after.size(), stdout);
}

}  // namespace quarndex
