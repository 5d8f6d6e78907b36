// The native tests' helpers (tests/unit/test_support.h) for the Windows build of the core's
// unit tests: the same behaviour as the POSIX file beside them, with Windows calls.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/unit/test_support.h"

namespace quarndex::testing {

TemporaryWorkingDirectory::TemporaryWorkingDirectory()
    : previous_(std::filesystem::current_path()) {
    static std::atomic<unsigned> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quarndex-test-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(counter++));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
}

TemporaryWorkingDirectory::~TemporaryWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// Read as a text file: the trace file is one (Windows ends its lines with CR LF, as the
// end-to-end tests check), and the unit tests' expectations are written with "\n".
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace quarndex::testing
