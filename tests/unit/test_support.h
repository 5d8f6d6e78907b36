// Helpers shared by the native tests.
#pragma once

#include <filesystem>
#include <string>

namespace quarndex::testing {

// A fresh directory that is the working directory for the guard's lifetime, so the trace file
// of one test never meets another's.
class TemporaryWorkingDirectory {
  public:
    TemporaryWorkingDirectory();
    ~TemporaryWorkingDirectory();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& file);

// Captures everything written to standard output between start and take.
class CapturedStdout {
  public:
    CapturedStdout();
    std::string take();  // stops capturing and answers what was written

  private:
    bool capturing_ = true;
};

}  // namespace quarndex::testing
