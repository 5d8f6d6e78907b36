// The words of the rules a file is checked by before it is loaded or started, on every system:
// the console lines that refuse one say them alike.
#pragma once

namespace quarndex {

// The words for a symbolic link found where none is followed, for a path whose facts could not
// be had, and for a FIFO, device or directory where only a regular file will do.
inline constexpr const char* kSymbolicLinkRefused = "is a symbolic link, which is not followed";
inline constexpr const char* kNotExamined = "could not be examined";
inline constexpr const char* kNotRegularFile = "is not a regular file";
// For a host file that is not the 32-bit x86 program it must be.
inline constexpr const char* kNotX86Executable = "is not a 32-bit x86 executable";

}  // namespace quarndex
