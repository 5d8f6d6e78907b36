// Diagnostics: the trace file and the two forms of console output. Always on, no levels.
//
// - writeDebugTrace appends one finished message to "quarndexjnidebug.txt" in the working
//   directory, opening and closing the file for each message.
// - consolePrintf is formatted console output; the format carries every newline, no flush.
// - consoleLine writes a text, a newline and flushes; the consoleFragment family writes a text, a
//   number or one raw byte with neither newline nor flush; consoleNumbered writes a text, a
//   signed decimal number and a second text (which may end the line) in one write, no flush:
//   the bytes of printf("%s%d%s"), without the format's cost on a hot path.
// All console output goes through the C runtime's stdout, so the forms keep their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarndex {

inline constexpr const char* kTraceFileName = "quarndexjnidebug.txt";

void writeDebugTrace(const char* message);

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void consolePrintf(const char* format, ...);

// printf-style formatting into finished text, for messages that are formatted before they are
// traced.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
formatText(const char* format, ...);

void consoleLine(std::string_view text);
void consoleFragment(std::string_view text);
void consoleFragmentUnsigned(uint32_t value);
void consoleFragmentByte(uint8_t value);
void consoleNumbered(std::string_view before, int32_t value, std::string_view after);

}  // namespace quarndex
