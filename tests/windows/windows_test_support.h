// Helpers shared by the Windows tests.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quarndex::testing {

// The folder of the running test program, without a trailing backslash. The build copies the
// plug-in and the simulator DLLs next to each test program, as they would be installed.
std::string moduleFolder();

// The lines of a console text, without their line ends ("\n" or "\r\n"); a last line without
// one too.
std::vector<std::string> consoleLines(const std::string& text);

// A name no other test process uses at the same time: named objects and registry keys are
// shared by every process of the Wine prefix.
std::string uniqueName(const std::string& prefix);

// Makes the folder, or empties it of what an earlier run left there (its files and empty
// folders): under Wine process ids, and so uniqueName's names, come back soon. False when it is
// not there and empty afterwards.
bool makeEmptyFolder(const std::string& folder);

// In the hosted form the core's console text is the host's, written to the standard output the
// host was started with. This makes the process's standard output (file descriptor 1 and the
// handle a child inherits) a file of its own, appended to by this process and by the host it
// starts afterwards, so that a CapturedConsole sees both; when the process exits the file's text
// goes on to the standard output it had. A child whose standard output is a file names that file
// in kConsoleFileVariable: it is appended to instead, and nothing is replayed, so that what the
// host writes out when its JVM ends still lands there. Once per process, before the plug-in's
// first call.
inline constexpr const char* kConsoleFileVariable = "QUARNDEX_TEST_CONSOLE_FILE";
void routeConsoleToFile();

// Captures what the C runtime writes to standard output (file descriptor 1) between start and
// take: the plug-in's console texts, written through the same msvcrt.dll. Standard output
// stays in text mode, as a Windows process has it, so each "\n" arrives as "\r\n". Once the
// console is routed to a file (above), it captures what that file gets in the meantime instead.
class CapturedConsole {
  public:
    CapturedConsole();
    ~CapturedConsole();
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;
    // What was written so far; the capture goes on.
    std::string text();
    // What was written; the capture ends.
    std::string take();

  private:
    int savedStdout_ = -1;
    std::string file_;
    long long routedFrom_ = -1;  // the routed file's length at the start; -1: not routed
    bool taken_ = false;
};

// Replaces one function that a module (this program, or a DLL it loaded) imports, for the
// guard's lifetime, by rewriting its slot in the module's import address table: the module's own
// calls then reach the replacement.
class ImportHook {
  public:
    ImportHook(HMODULE module, const char* dll, const char* function, void* replacement) {
        auto* base = reinterpret_cast<uint8_t*>(module);
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports =
            nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             d->Name != 0 && slot_ == nullptr; ++d) {
            if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) {
                continue;
            }
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            for (; names->u1.AddressOfData != 0; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                    continue;
                }
                const auto* byName =
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
                    slot_ = &slots->u1.Function;
                    break;
                }
            }
        }
        if (slot_ != nullptr) {
            original_ = *slot_;
            write(reinterpret_cast<DWORD_PTR>(replacement));
        }
    }
    ~ImportHook() {
        if (slot_ != nullptr) {
            write(original_);
        }
    }
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    bool installed() const { return slot_ != nullptr; }
    template <typename Function>
    Function original() const {
        return reinterpret_cast<Function>(original_);
    }

  private:
    void write(DWORD_PTR value) {
        DWORD protection = 0;
        VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &protection);
        *slot_ = value;
        VirtualProtect(slot_, sizeof *slot_, protection, &protection);
    }

    DWORD_PTR* slot_ = nullptr;
    DWORD_PTR original_ = 0;
};

}  // namespace quarndex::testing
