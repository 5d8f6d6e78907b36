// Helpers shared by the Windows tests.
#pragma once

#include <string>

namespace quarndex::testing {

// The folder of the running test program, without a trailing backslash. The build copies the
// plug-in and the simulator DLLs next to each test program, as they would be installed.
std::string moduleFolder();

// A name no other test process uses at the same time: named objects and registry keys are
// shared by every process of the Wine prefix.
std::string uniqueName(const std::string& prefix);

// Captures what the C runtime writes to standard output (file descriptor 1) between start and
// take: the plug-in's console texts, written through the same msvcrt.dll. Standard output
// stays in text mode, as a Windows process has it, so each "\n" arrives as "\r\n".
class CapturedConsole {
  public:
    CapturedConsole();
    ~CapturedConsole();
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;
    std::string take();

  private:
    int savedStdout_ = -1;
    std::string file_;
};

}  // namespace quarndex::testing
