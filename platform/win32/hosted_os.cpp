// The hosted form's operating-system calls on Windows: an unnamed section shared by the two
// processes, a bell for every word that is slept on, CreateProcessW into a job that ends the host
// with the JVM, an anonymous pipe as its lifeline. No object has a name: no other process can
// open the channel or take it first.
//
// Windows wakes no sleeper on a word in another process (WaitOnAddress is for one process), so
// each word that is ever slept on has a bell: an unnamed semaphore, made by the bridge with the
// section, inherited by the host (an inherited handle keeps its value), with the count of its
// sleepers beside it. The bell table lies in the section after the channel's own bytes:
//   1. a sleeper counts itself, then looks at the word, and waits on the semaphore only while the
//      word still holds what it expects;
//   2. a waker, after it has changed the word, takes the count (setting it to 0) and releases the
//      semaphore that many times.
// Either the sleeper sees the new word or the waker sees the sleeper: no wake is lost, and every
// sleeper of a word with several (the header's hostState) is woken. A sleeper that did not wait,
// or whose wait timed out, may leave a release behind: a later sleep on that word then returns
// at once, which the interface allows (the caller looks at the word again).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/file_rule_texts.h"
#include "platform/hosted.h"

namespace quarndex::hosted {

namespace {

constexpr uint32_t kBellsMagic = 0x4C4C4542;  // "BELL"
// The exit code of a host ended by killHost.
constexpr UINT kKilledExitCode = 1;

// One bell, at a fixed width: the table is read by both widths. A handle's value fits in 32
// bits in both (Windows keeps them so for exactly this sharing).
struct Bell {
    uint32_t offset;  // of its word in the section
    uint32_t semaphore;
    std::atomic<uint32_t> sleepers;
    uint32_t pad;
};
static_assert(sizeof(Bell) == 16);
struct BellTable {
    uint32_t magic;
    uint32_t count;
    uint32_t memorySize;  // the channel's bytes before the table
    uint32_t pad;
    Bell bells[1];  // count of them
};
static_assert(offsetof(BellTable, bells) == 16);

size_t tableOffset(size_t size) {
    return (size + 63) & ~size_t{63};
}
size_t sectionSize(size_t size, size_t bellCount) {
    return tableOffset(size) + offsetof(BellTable, bells) + bellCount * sizeof(Bell);
}

HANDLE asHandle(intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}
HANDLE asHandle(uint32_t value) {
    // Sign-extended, as a handle value handed between the widths is.
    return asHandle(static_cast<intptr_t>(static_cast<int32_t>(value)));
}
uint32_t asShared(HANDLE handle) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}
intptr_t asValue(HANDLE handle) {
    return reinterpret_cast<intptr_t>(handle);
}
bool isHandle(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// The mappings of this process with their bell tables, to find a word's bell by its address.
struct Mapping {
    const uint8_t* base;
    size_t size;
    BellTable* table;
};
SRWLOCK mappingsLock = SRWLOCK_INIT;
std::vector<Mapping>& mappings() {
    static auto* registered = new std::vector<Mapping>;  // never destroyed: used until the end
    return *registered;
}

bool registerMapping(const Mapping& mapping) {
    AcquireSRWLockExclusive(&mappingsLock);
    bool registered = true;
    try {
        mappings().push_back(mapping);
    } catch (const std::bad_alloc&) {
        registered = false;
    }
    ReleaseSRWLockExclusive(&mappingsLock);
    return registered;
}

void unregisterMapping(const uint8_t* base) {
    AcquireSRWLockExclusive(&mappingsLock);
    std::vector<Mapping>& all = mappings();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [base](const Mapping& mapping) { return mapping.base == base; }),
              all.end());
    ReleaseSRWLockExclusive(&mappingsLock);
}

Bell* bellOf(const std::atomic<uint32_t>& word) {
    const auto* address = reinterpret_cast<const uint8_t*>(&word);
    Bell* found = nullptr;
    AcquireSRWLockShared(&mappingsLock);
    for (const Mapping& mapping : mappings()) {
        if (address >= mapping.base && address < mapping.base + mapping.size) {
            const auto offset = static_cast<uint32_t>(address - mapping.base);
            Bell* first = mapping.table->bells;
            Bell* last = first + mapping.table->count;
            Bell* at = std::lower_bound(first, last, offset, [](const Bell& bell, uint32_t value) {
                return bell.offset < value;
            });
            if (at != last && at->offset == offset) {
                found = at;
            }
            break;
        }
    }
    ReleaseSRWLockShared(&mappingsLock);
    return found;
}

void closeBells(const BellTable& table, uint32_t count) {
    for (uint32_t index = 0; index < count; ++index) {
        if (table.bells[index].semaphore != 0) {
            CloseHandle(asHandle(table.bells[index].semaphore));
        }
    }
}

void sleepOn(std::atomic<uint32_t>& word, uint32_t expected, DWORD milliseconds) {
    Bell* bell = bellOf(word);
    if (bell == nullptr) {
        // A word that was not named when the memory was made has no bell to wait on: a short
        // nap stands for the sleep (a spurious wake to the caller), so nothing hangs on it.
        Sleep(std::min<DWORD>(milliseconds, 1));
        return;
    }
    bell->sleepers.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (word.load() != expected) {
        return;
    }
    WaitForSingleObject(asHandle(bell->semaphore), milliseconds);
}

std::wstring widened(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), length);
    return wide;
}

std::string narrowed(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
    return text;
}

std::string errorText(const char* what, DWORD error) {
    char text[128];
    std::snprintf(text, sizeof text, "%s (error %lu)", what, static_cast<unsigned long>(error));
    return text;
}

// The job every host is put in: it is never closed and never inherited, so the JVM's end, for
// any reason, closes its last handle and the system ends the host.
HANDLE hostJob() {
    static const HANDLE job = [] {
        HANDLE made = CreateJobObjectW(nullptr, nullptr);
        if (made == nullptr) {
            return made;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            CloseHandle(made);
            return HANDLE{nullptr};
        }
        return made;
    }();
    return job;
}

// The path of an open file, without the \\?\ that the system puts before it, for CreateProcessW.
std::wstring pathOf(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length + 1);
    }
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        return L"\\" + path.substr(7);
    }
    if (path.rfind(L"\\\\?\\", 0) == 0) {
        return path.substr(4);
    }
    return path;
}

void setInheritable(HANDLE handle, bool inheritable) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, inheritable ? HANDLE_FLAG_INHERIT : 0);
}

// Closes the handles it holds when it goes: the start's own copies.
class OwnedHandles {
  public:
    OwnedHandles() = default;
    OwnedHandles(const OwnedHandles&) = delete;
    OwnedHandles& operator=(const OwnedHandles&) = delete;
    ~OwnedHandles() {
        for (HANDLE handle : handles_) {
            CloseHandle(handle);
        }
    }
    void add(HANDLE handle) { handles_.push_back(handle); }
    // Keeps them open: they are given out.
    void keep() { handles_.clear(); }

  private:
    std::vector<HANDLE> handles_;
};

}  // namespace

bool createSharedMemory(size_t size, std::span<const uint32_t> sleptOn, SharedMemory& memory) {
    const size_t total = sectionSize(size, sleptOn.size());
    if (size > UINT32_MAX || total > UINT32_MAX) {
        return false;
    }
    // Unnamed and not inheritable: only the host gets it, by the start's list of handles.
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(total), nullptr);
    if (section == nullptr) {
        return false;
    }
    auto* base = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (base == nullptr) {
        CloseHandle(section);
        return false;
    }
    auto* table = reinterpret_cast<BellTable*>(base + tableOffset(size));
    table->memorySize = static_cast<uint32_t>(size);
    uint32_t made = 0;
    for (const uint32_t offset : sleptOn) {
        HANDLE semaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
        if (semaphore == nullptr) {
            break;
        }
        table->bells[made].offset = offset;
        table->bells[made].semaphore = asShared(semaphore);
        ++made;
    }
    table->count = made;
    table->magic = kBellsMagic;
    if (made != sleptOn.size() || !registerMapping({base, size, table})) {
        closeBells(*table, made);
        UnmapViewOfFile(base);
        CloseHandle(section);
        return false;
    }
    memory = {base, size, asValue(section)};
    return true;
}

bool mapHandedSharedMemory(intptr_t handle, size_t size, SharedMemory& memory) {
    // Only a section (a file or a process handle does not map), of the channel's size with its
    // bell table after it.
    HANDLE section = asHandle(handle);
    if (!isHandle(section) || size > UINT32_MAX) {
        return false;
    }
    auto* base = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (base == nullptr) {
        return false;
    }
    MEMORY_BASIC_INFORMATION view{};
    const size_t minimum = sectionSize(size, 0);
    bool fits = VirtualQuery(base, &view, sizeof view) == sizeof view && view.RegionSize >= minimum;
    auto* table = reinterpret_cast<BellTable*>(base + tableOffset(size));
    fits = fits && table->magic == kBellsMagic && table->memorySize == size &&
           table->count <= (view.RegionSize - minimum) / sizeof(Bell);
    if (fits) {
        // The bells are the host's own inherited handles; none goes on to what the host starts.
        for (uint32_t index = 0; fits && index < table->count; ++index) {
            DWORD flags = 0;
            fits = GetHandleInformation(asHandle(table->bells[index].semaphore), &flags) != FALSE;
        }
    }
    if (!fits || !registerMapping({base, size, table})) {
        UnmapViewOfFile(base);
        return false;
    }
    for (uint32_t index = 0; index < table->count; ++index) {
        setInheritable(asHandle(table->bells[index].semaphore), false);
    }
    setInheritable(section, false);
    memory = {base, size, handle};
    return true;
}

void releaseSharedMemory(SharedMemory& memory) {
    if (memory.base != nullptr) {
        unregisterMapping(memory.base);
        const auto* table =
            reinterpret_cast<const BellTable*>(memory.base + tableOffset(memory.size));
        if (table->magic == kBellsMagic) {
            closeBells(*table, table->count);
        }
        UnmapViewOfFile(memory.base);
    }
    if (memory.handle != -1) {
        CloseHandle(asHandle(memory.handle));
    }
    memory = {};
}

void sleepWhile(std::atomic<uint32_t>& word, uint32_t expected) {
    sleepOn(word, expected, INFINITE);
}

void sleepWhileFor(std::atomic<uint32_t>& word, uint32_t expected, uint32_t milliseconds) {
    sleepOn(word, expected, std::min<DWORD>(milliseconds, INFINITE - 1));
}

void wakeAll(std::atomic<uint32_t>& word) {
    Bell* bell = bellOf(word);
    if (bell == nullptr) {
        return;  // its sleepers nap and look again
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint32_t sleepers = bell->sleepers.exchange(0);
    if (sleepers > 0) {
        ReleaseSemaphore(asHandle(bell->semaphore),
                         static_cast<LONG>(std::min<uint32_t>(sleepers, LONG_MAX)), nullptr);
    }
}

void spinPause() {
    YieldProcessor();
}

int processorCount() {
    // Those of its affinity, not all that are online, as on Linux.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        return 1;
    }
    return std::max(1, std::popcount(static_cast<uintptr_t>(process)));
}

std::optional<std::string> unfitHost(const std::string& path, intptr_t& checkedFile) {
    checkedFile = -1;
    const std::wstring wide = widened(path);
    if (wide.empty()) {
        return std::string(kNotExamined);
    }
    // Opened so that no one may write, rename or delete it until the host has started, and the
    // name itself, not what a reparse point there names, as the trace file is opened.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        switch (const DWORD error = GetLastError()) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_NAME:
            case ERROR_BAD_NETPATH:
                return std::string("cannot be found: ") + std::strerror(ENOENT);
            case ERROR_ACCESS_DENIED:
                return std::string("cannot be found: ") + std::strerror(EACCES);
            default:
                return errorText(kNotExamined, error);
        }
    }
    OwnedHandles owned;
    owned.add(file);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
        return std::string(kNotExamined);
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(tag.ReparseTag)) {
        return std::string(kSymbolicLinkRefused);
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(file) != FILE_TYPE_DISK) {
        return std::string(kNotRegularFile);
    }
    // A PE program (not a DLL) whose machine is the 32-bit x86.
    IMAGE_DOS_HEADER dos{};
    DWORD got = 0;
    OVERLAPPED at{};
    if (!ReadFile(file, &dos, sizeof dos, &got, &at) || got != sizeof dos ||
        dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0) {
        return std::string(kNotX86Executable);
    }
    struct {
        DWORD signature;
        IMAGE_FILE_HEADER file;
    } pe{};
    at.Offset = static_cast<DWORD>(dos.e_lfanew);
    if (!ReadFile(file, &pe, sizeof pe, &got, &at) || got != sizeof pe ||
        pe.signature != IMAGE_NT_SIGNATURE || pe.file.Machine != IMAGE_FILE_MACHINE_I386 ||
        (pe.file.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) == 0 ||
        (pe.file.Characteristics & IMAGE_FILE_DLL) != 0) {
        return std::string(kNotX86Executable);
    }
    checkedFile = asValue(file);
    owned.keep();
    return std::nullopt;
}

std::optional<std::string> startHost(intptr_t checkedFile, const SharedMemory& memory,
                                     HostProcess& process) {
    // The file that was checked is the file started: the bridge's handle of it lets no one
    // change it meanwhile.
    const std::wstring path = pathOf(asHandle(checkedFile));
    if (path.empty()) {
        return errorText("could not be started: its path could not be learnt", GetLastError());
    }
    HANDLE job = hostJob();
    if (job == nullptr) {
        return errorText("could not be started: no job object for it", GetLastError());
    }
    HANDLE lifelineHost = nullptr;
    HANDLE lifeline = nullptr;
    if (!CreatePipe(&lifelineHost, &lifeline, nullptr, 0)) {
        return errorText("no lifeline", GetLastError());
    }
    OwnedHandles startCopies;
    startCopies.add(lifelineHost);

    // Exactly these go to the host: the section, the bells, its end of the lifeline and the
    // JVM's standard handles. Inheritable only for the start, so that no other process that the
    // JVM starts meanwhile without a list of its own gets them.
    const auto* table = reinterpret_cast<const BellTable*>(memory.base + tableOffset(memory.size));
    std::vector<HANDLE> inherited;
    std::vector<HANDLE> madeInheritable;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    try {
        madeInheritable.push_back(asHandle(memory.handle));
        madeInheritable.push_back(lifelineHost);
        for (uint32_t index = 0; index < table->count; ++index) {
            madeInheritable.push_back(asHandle(table->bells[index].semaphore));
        }
        inherited = madeInheritable;
        HANDLE* standard[] = {&startup.StartupInfo.hStdInput, &startup.StartupInfo.hStdOutput,
                              &startup.StartupInfo.hStdError};
        const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        for (int index = 0; index < 3; ++index) {
            HANDLE own = GetStdHandle(which[index]);
            HANDLE copy = nullptr;
            if (isHandle(own) && DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(),
                                                 &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
                startCopies.add(copy);
                inherited.push_back(copy);
                *standard[index] = copy;
            }
        }
    } catch (const std::bad_alloc&) {
        CloseHandle(lifeline);
        return std::string("could not be started: out of memory");
    }
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<uint8_t> listBytes;
    try {
        listBytes.resize(listSize);
    } catch (const std::bad_alloc&) {
        CloseHandle(lifeline);
        return std::string("could not be started: out of memory");
    }
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        const DWORD error = GetLastError();
        CloseHandle(lifeline);
        return errorText("could not be started: its handles could not be listed", error);
    }
    startup.lpAttributeList = list;

    wchar_t arguments[160];
    std::swprintf(arguments, sizeof arguments / sizeof arguments[0],
                  L"%hs --channel %lld %lld %zu %lu", hostFileName(),
                  static_cast<long long>(memory.handle),
                  static_cast<long long>(asValue(lifelineHost)), memory.size,
                  static_cast<unsigned long>(GetCurrentProcessId()));
    for (HANDLE handle : madeInheritable) {
        setInheritable(handle, true);
    }
    // No console window of its own, also under javaw.exe or a service; suspended until it is in
    // the job. The JVM's working directory and environment.
    PROCESS_INFORMATION started{};
    const BOOL created =
        CreateProcessW(path.c_str(), arguments, nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       nullptr, &startup.StartupInfo, &started);
    const DWORD error = GetLastError();
    for (HANDLE handle : madeInheritable) {
        if (handle != lifelineHost) {
            setInheritable(handle, false);
        }
    }
    DeleteProcThreadAttributeList(list);
    if (!created) {
        CloseHandle(lifeline);
        return errorText("could not be started", error);
    }
    // Where the JVM runs in a job that admits no other (before Windows 8), the host runs
    // without one: it still ends with the JVM through its lifeline and its watch of its
    // starter (bindLifeToStarter).
    AssignProcessToJobObject(job, started.hProcess);
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    process = {static_cast<intptr_t>(started.dwProcessId), asValue(lifeline),
               asValue(started.hProcess)};
    return std::nullopt;
}

void closeHandle(intptr_t handle) {
    if (isHandle(asHandle(handle))) {
        CloseHandle(asHandle(handle));
    }
}

std::string awaitHostEnd(const HostProcess& process) {
    // The process handle stays open: a late killHost must never reach a handle value that was
    // given out again. One handle per host started.
    HANDLE host = asHandle(process.handle);
    DWORD code = 0;
    char text[96];
    if (WaitForSingleObject(host, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(host, &code)) {
        std::snprintf(text, sizeof text, "in a way that could not be learnt (error %lu)",
                      static_cast<unsigned long>(GetLastError()));
    } else if (code >= 0xC0000000u) {
        // An exception that ended it (0xC0000005, an access violation, and the like): said as
        // the code that Windows gives it, as a signal is said on Linux.
        std::snprintf(text, sizeof text, "by exception code 0x%08lX",
                      static_cast<unsigned long>(code));
    } else {
        std::snprintf(text, sizeof text, "with exit code %lu", static_cast<unsigned long>(code));
    }
    return text;
}

void releaseHost(intptr_t lifeline) {
    // A byte on the lifeline cuts it as its close would, and leaves the handle to its one
    // closer (the watch thread).
    const char end = 0;
    DWORD written = 0;
    if (isHandle(asHandle(lifeline))) {
        WriteFile(asHandle(lifeline), &end, 1, &written, nullptr);
    }
}

void killHost(const HostProcess& process) {
    if (isHandle(asHandle(process.handle))) {
        TerminateProcess(asHandle(process.handle), kKilledExitCode);
    }
}

std::string folderOfThisModule() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&folderOfThisModule), &module)) {
        return {};
    }
    std::wstring file(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(module, file.data(), static_cast<DWORD>(file.size()));
        if (length == 0) {
            return {};
        }
        if (length < file.size()) {
            file.resize(length);
            break;
        }
        file.resize(file.size() * 2);
    }
    const size_t separator = file.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return {};
    }
    return narrowed(file.substr(0, separator));
}

const char* hostFileName() {
    return "quarndexhost.exe";
}

char pathSeparator() {
    return '\\';
}

intptr_t currentProcessId() {
    return static_cast<intptr_t>(GetCurrentProcessId());
}

namespace {

DWORD WINAPI watchStarter(void* starter) {
    WaitForSingleObject(static_cast<HANDLE>(starter), INFINITE);
    endHostProcess(0);
}

}  // namespace

bool bindLifeToStarter(intptr_t starterId, intptr_t lifeline) {
    // The job ends the host with the JVM; this watch covers a host that could not be put in
    // one. The starter must have been made before this process (a process id given out again
    // belongs to a later one) and still run.
    setInheritable(asHandle(lifeline), false);
    HANDLE starter = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 static_cast<DWORD>(starterId));
    if (starter == nullptr) {
        return false;
    }
    FILETIME starterMade{};
    FILETIME ownMade{};
    FILETIME unused[3];
    const bool expected =
        GetProcessTimes(starter, &starterMade, &unused[0], &unused[1], &unused[2]) &&
        GetProcessTimes(GetCurrentProcess(), &ownMade, &unused[0], &unused[1], &unused[2]) &&
        CompareFileTime(&starterMade, &ownMade) <= 0 &&
        WaitForSingleObject(starter, 0) == WAIT_TIMEOUT;
    HANDLE watch = expected ? CreateThread(nullptr, 64 * 1024, watchStarter, starter,
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
                            : nullptr;
    if (watch == nullptr) {
        CloseHandle(starter);
        return false;
    }
    CloseHandle(watch);
    return true;
}

void awaitLifelineEnd(intptr_t lifeline) {
    // Its close (the JVM's end, for any reason) or a byte on it (releaseHost) ends it.
    char byte = 0;
    DWORD got = 0;
    ReadFile(asHandle(lifeline), &byte, 1, &got, nullptr);
}

void endHostProcess(int code) {
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(code));
}

}  // namespace quarndex::hosted
