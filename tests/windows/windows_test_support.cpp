#include "tests/windows/windows_test_support.h"

#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quarndex::testing {

std::string moduleFolder() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        throw std::runtime_error("GetModuleFileNameA failed");
    }
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\'));
}

std::string uniqueName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    return prefix + "_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
}

CapturedConsole::CapturedConsole() {
    char folder[MAX_PATH] = {};
    char file[MAX_PATH] = {};
    if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "qxc", 0, file) == 0) {
        throw std::runtime_error("no temporary file for the console capture");
    }
    file_ = file;
    std::fflush(stdout);
    savedStdout_ = _dup(1);
    const int capture = _open(file_.c_str(), _O_WRONLY | _O_TRUNC | _O_TEXT);
    if (savedStdout_ < 0 || capture < 0 || _dup2(capture, 1) != 0) {
        throw std::runtime_error("the console capture could not be set up");
    }
    _close(capture);
}

CapturedConsole::~CapturedConsole() {
    take();
    DeleteFileA(file_.c_str());
}

std::string CapturedConsole::take() {
    if (savedStdout_ < 0) {
        return {};
    }
    std::fflush(stdout);
    _dup2(savedStdout_, 1);
    _close(savedStdout_);
    savedStdout_ = -1;
    std::ifstream in(file_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quarndex::testing
