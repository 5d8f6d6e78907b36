#include "tests/windows/windows_test_support.h"

#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quarndex::testing {

std::string moduleFolder() {
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A truncated path is reported as a length equal to the buffer size, so this test catches it
    // as well as outright failure.
    if (length == 0 || length >= MAX_PATH) {
        throw std::runtime_error("GetModuleFileNameA failed");
    }
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\'));
}

std::vector<std::string> consoleLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

std::string uniqueName(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    // With prefix "hook" in process 4120, successive calls give "hook_4120_0" and "hook_4120_1".
    return prefix + "_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
}

bool makeEmptyFolder(const std::string& folder) {
    WIN32_FIND_DATAA entry{};
    HANDLE found = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (found != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = entry.cFileName;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string path = folder + "\\" + name;
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                RemoveDirectoryA(path.c_str());
            } else {
                DeleteFileA(path.c_str());
            }
        } while (FindNextFileA(found, &entry));
        FindClose(found);
    }
    CreateDirectoryA(folder.c_str(), nullptr);
    found = FindFirstFileA((folder + "\\*").c_str(), &entry);
    if (found == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool empty = true;
    do {
        const std::string name = entry.cFileName;
        empty = empty && (name == "." || name == "..");
    } while (FindNextFileA(found, &entry));
    FindClose(found);
    return empty;
}

namespace {

// The file standard output is routed to, and the standard output it replaced.
std::string routedFile;
int originalStdout = -1;

std::string readFrom(const std::string& file, long long offset) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(offset);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long long fileLength(const std::string& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data) == FALSE) {
        return 0;
    }
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967296 + 5 = 4294967301.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void replayRoutedConsole() {
    std::fflush(stdout);
    const std::string text = readFrom(routedFile, 0);
    _write(originalStdout, text.data(), static_cast<unsigned>(text.size()));
    DeleteFileA(routedFile.c_str());
}

std::string temporaryFile() {
    char folder[MAX_PATH] = {};
    char file[MAX_PATH] = {};
    // Passing 0 as the unique number makes Windows create the file, which is why both callers can
    // open it without a create flag.
    if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "qxc", 0, file) == 0) {
        throw std::runtime_error("no temporary file for the console capture");
    }
    return file;
}

}  // namespace

void routeConsoleToFile() {
    if (!routedFile.empty()) {
        return;
    }
    char named[MAX_PATH] = {};
    const DWORD namedLength = GetEnvironmentVariableA(kConsoleFileVariable, named, MAX_PATH);
    // A value too long for the buffer returns the size needed, so it counts as unset.
    const bool ownFile = namedLength == 0 || namedLength >= MAX_PATH;
    routedFile = ownFile ? temporaryFile() : std::string(named, namedLength);
    // Appending only: this process and the host write through handles of their own.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileA(routedFile.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const int routed = file == INVALID_HANDLE_VALUE
                           ? -1
                           : _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_TEXT | _O_APPEND);
    // Text still buffered belongs to the old destination and must leave before descriptor 1
    // changes.
    std::fflush(stdout);
    originalStdout = _dup(1);
    if (routed < 0 || originalStdout < 0 || _dup2(routed, 1) != 0) {
        throw std::runtime_error("standard output could not be routed to a file");
    }
    _close(routed);
    // What a process started from here inherits as its standard output.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    if (ownFile) {
        std::atexit(replayRoutedConsole);
    }
}

CapturedConsole::CapturedConsole() {
    std::fflush(stdout);
    if (!routedFile.empty()) {
        // If the file holds 120 bytes now, this capture reads from byte 120 onwards.
        routedFrom_ = fileLength(routedFile);
        return;
    }
    file_ = temporaryFile();
    savedStdout_ = _dup(1);
    const int capture = _open(file_.c_str(), _O_WRONLY | _O_TRUNC | _O_TEXT);
    if (savedStdout_ < 0 || capture < 0 || _dup2(capture, 1) != 0) {
        throw std::runtime_error("the console capture could not be set up");
    }
    _close(capture);
}

CapturedConsole::~CapturedConsole() {
    // Restores standard output if the caller never did, which also closes the capture file so that
    // it can be deleted.
    take();
    if (!file_.empty()) {
        DeleteFileA(file_.c_str());
    }
}

std::string CapturedConsole::text() {
    if (taken_) {
        return {};
    }
    std::fflush(stdout);
    // Offset 0 is a valid start, an empty routed file; only -1 selects the temporary file.
    return routedFrom_ >= 0 ? readFrom(routedFile, routedFrom_) : readFrom(file_, 0);
}

std::string CapturedConsole::take() {
    std::string captured = text();
    // A routed capture saved no descriptor, so descriptor 1 stays on the routed file.
    if (!taken_ && savedStdout_ >= 0) {
        _dup2(savedStdout_, 1);
        _close(savedStdout_);
        savedStdout_ = -1;
    }
    taken_ = true;
    return captured;
}

}  // namespace quarndex::testing
