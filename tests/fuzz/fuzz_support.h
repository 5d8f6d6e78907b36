// Shared by the fuzz targets: a quiet process, a private working directory, and the way a target
// reports a broken property (an abort, which libFuzzer records as a finding with its input).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "trace/trace.h"

namespace quarndex::fuzzing {

// A property the code under test broke: says which on stderr and ends the run as a finding.
[[noreturn]] inline void finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void check(bool holds, const char* what) {
    if (!holds) {
        finding(what);
    }
}

// Once per process: the plug-in's console output goes nowhere (libFuzzer reports on stderr),
// and the process works in a fresh directory of its own whose trace file is /dev/null, so a long
// run neither floods the terminal nor grows a file. Answers that directory.
inline const std::filesystem::path& quietWorkingDirectory() {
    static char pattern[] = "/tmp/quarndex-fuzz-XXXXXX";
    static const std::filesystem::path directory = [] {
        if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
            finding("cannot make the fuzz working directory");
        }
        std::filesystem::create_symlink("/dev/null", kTraceFileName);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            finding("cannot silence stdout");
        }
        // Removed at exit, whatever the target left in it.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(pattern, ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return directory;
}

// Reads fuzz input front to back; past its end every read gives zeros.
class InputReader {
  public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    // Up to count bytes (fewer at the end of the input).
    const uint8_t* take(size_t count, size_t& taken) {
        taken = count < size_ - offset_ ? count : size_ - offset_;
        const uint8_t* p = data_ + offset_;
        offset_ += taken;
        return p;
    }
    size_t remaining() const { return size_ - offset_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

}  // namespace quarndex::fuzzing
