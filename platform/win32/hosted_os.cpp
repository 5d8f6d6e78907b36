// The hosted form's operating-system calls on Windows: an unnamed section shared by the two
// processes, a bell for every word that is slept on, CreateProcessW into a job that ends the host
// with the JVM, an anonymous pipe as its lifeline. No object has a name: no other process can
// open the channel or take it first.
//
// The host is the less trusted side: the storage library in it can write anywhere in the
// section. So the bridge keeps every handle, count and offset of its own in its own memory, and
// the section carries only what the host needs to find its handles (written by the bridge before
// the host runs, see hosted_bells.h) and the sleeper counts. No handle of the channel is ever
// inheritable in the bridge's process, where any thread of the JVM may start a process that
// inherits all it can: the host is started suspended and gets its copies by DuplicateHandle.
//
// Windows wakes no sleeper on a word in another process (WaitOnAddress is for one process), so
// each word that is ever slept on has a bell: per side an unnamed semaphore that only that side's
// sleepers wait on, with the count of that side's sleepers beside it in the section.
//   1. a sleeper counts itself (in its own process's memory and in the section), then looks at
//      the word, and waits on its side's semaphore only while the word still holds what it
//      expects;
//   2. a waker, after it has changed the word, releases its own side's semaphore once for each
//      of its own process's sleepers, and the other side's once for each sleeper that side
//      counted (taking the count, setting it to 0), at most a few.
// Either the sleeper sees the new word or the waker sees the sleeper: no wake is lost, and every
// sleeper of a word with several (the header's hostState) is woken. What the other process writes
// into the section can at most make this one's sleeps return early, never keep one asleep. A
// sleeper that did not wait, or whose wait timed out, may leave a release behind: a later sleep
// on that word then returns at once, which the interface allows (the caller looks again).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, which it needs.
#include <ntsecapi.h>
#include <process.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/file_rule_texts.h"
#include "platform/hosted.h"
#include "platform/win32/hosted_bells.h"

namespace quarndex::hosted {

namespace {

using bells::kBridgeSide;
using bells::kHostSide;
using bells::SharedBell;
using bells::TableHeader;

// The exit code of a host ended by killHost.
constexpr UINT kKilledExitCode = 1;
// The most releases a bell's semaphore holds: a host that releases the bridge's one at will makes
// no more of the bridge's sleeps return early than this, one burst at a time.
constexpr LONG kSemaphoreMaximum = 0x10000;
// The most of the other side's counted sleepers that one wake releases. The bridge reads the
// host's count: one host thread sleeps on a word, so a few are ample, and a forged count costs
// only early returns there. The host trusts the bridge's count, bounded so that a release always
// fits the semaphore beside this process's own.
constexpr uint32_t kHostSleepersCap = 64;
constexpr uint32_t kBridgeSleepersCap = kSemaphoreMaximum / 4;
// The host looks for its section among its own handle values up to this one: a process that has
// just started has few handles, and the bridge hands the section first.
constexpr uintptr_t kHandleScanLimit = 4 * 4096;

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

// A bell as this process holds it: the word's offset and the semaphores are its own.
struct LocalBell {
    uint32_t offset = 0;
    HANDLE semaphore[2] = {nullptr, nullptr};  // per side
    std::atomic<uint32_t> ownSleepers{0};      // this process's sleepers in sleepOn now
    SharedBell* shared = nullptr;              // the counts in the section
};

void closeBells(const LocalBell* bells, uint32_t count) {
    for (uint32_t index = 0; index < count; ++index) {
        for (HANDLE semaphore : bells[index].semaphore) {
            if (isHandle(semaphore)) {
                CloseHandle(semaphore);
            }
        }
    }
}

// The mappings of this process with their bells, to find a word's bell by its address.
struct Mapping {
    uint8_t* base = nullptr;
    size_t size = 0;
    int side = kBridgeSide;  // whose sleepers this process's are
    TableHeader* table = nullptr;
    std::unique_ptr<LocalBell[]> bells;  // by ascending offset
    uint32_t count = 0;
};
SRWLOCK mappingsLock = SRWLOCK_INIT;
std::vector<Mapping>& mappings() {
    static auto* registered = new std::vector<Mapping>;  // never destroyed: used until the end
    return *registered;
}

bool registerMapping(Mapping& mapping) {
    AcquireSRWLockExclusive(&mappingsLock);
    bool registered = true;
    try {
        mappings().push_back(std::move(mapping));
    } catch (const std::bad_alloc&) {
        registered = false;
    }
    ReleaseSRWLockExclusive(&mappingsLock);
    return registered;
}

// Takes the mapping at base out of the list; an empty one when there is none.
Mapping unregisterMapping(const uint8_t* base) {
    Mapping taken;
    AcquireSRWLockExclusive(&mappingsLock);
    std::vector<Mapping>& all = mappings();
    for (auto at = all.begin(); at != all.end(); ++at) {
        if (at->base == base) {
            taken = std::move(*at);
            all.erase(at);
            break;
        }
    }
    ReleaseSRWLockExclusive(&mappingsLock);
    return taken;
}

struct FoundBell {
    LocalBell* bell = nullptr;
    int side = kBridgeSide;
};

FoundBell bellOf(const std::atomic<uint32_t>& word) {
    const auto* address = reinterpret_cast<const uint8_t*>(&word);
    FoundBell found;
    AcquireSRWLockShared(&mappingsLock);
    for (const Mapping& mapping : mappings()) {
        if (address >= mapping.base && address < mapping.base + mapping.size) {
            const auto offset = static_cast<uint32_t>(address - mapping.base);
            LocalBell* first = mapping.bells.get();
            LocalBell* last = first + mapping.count;
            LocalBell* at = std::lower_bound(
                first, last, offset,
                [](const LocalBell& bell, uint32_t value) { return bell.offset < value; });
            if (at != last && at->offset == offset) {
                found = {at, mapping.side};
            }
            break;
        }
    }
    ReleaseSRWLockShared(&mappingsLock);
    return found;
}

void sleepOn(std::atomic<uint32_t>& word, uint32_t expected, DWORD milliseconds) {
    const FoundBell found = bellOf(word);
    if (found.bell == nullptr) {
        // A word that was not named when the memory was made has no bell to wait on: a short
        // nap stands for the sleep (a spurious wake to the caller), so nothing hangs on it.
        Sleep(std::min<DWORD>(milliseconds, 1));
        return;
    }
    LocalBell& bell = *found.bell;
    bell.ownSleepers.fetch_add(1);
    bell.shared->sleepers[found.side].fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (word.load() == expected) {
        WaitForSingleObject(bell.semaphore[found.side], milliseconds);
    }
    bell.ownSleepers.fetch_sub(1);
}

// Whether value can be a handle of this process that the bridge handed: a multiple of 4, neither
// 0 nor a pseudo handle, and open.
bool isOwnHandle(uint32_t value) {
    DWORD flags = 0;
    return value != 0 && value % 4 == 0 && value < 0x80000000u &&
           GetHandleInformation(asHandle(value), &flags) != FALSE;
}

// The host's end of its lifeline, found with its section.
std::atomic<HANDLE> hostLifeline{nullptr};

enum class Examined { kNotOurs, kBroken, kTaken };

// Host: whether the view is the section that the bridge wrote for this process with this nonce,
// and then its bells, checked. The table's fields are read once each.
// A section handed to a running host has no lifeline in its table (lifeline null).
Examined examineView(uint8_t* base, size_t size, uint32_t nonce, Mapping& mapping,
                     HANDLE* lifeline) {
    MEMORY_BASIC_INFORMATION view{};
    const size_t tableAt = bells::tableOffset(size);
    if (VirtualQuery(base, &view, sizeof view) != sizeof view || view.State != MEM_COMMIT ||
        view.Protect != PAGE_READWRITE || view.RegionSize < tableAt + sizeof(TableHeader)) {
        return Examined::kNotOurs;
    }
    volatile TableHeader* table = bells::tableOf(base, size);
    if (table->magic != bells::kMagic || table->hostId != GetCurrentProcessId() ||
        table->nonce != nonce) {
        return Examined::kNotOurs;
    }
    const uint32_t count = table->count;
    const uint32_t lifelineValue = table->hostLifeline;
    if (table->memorySize != size ||
        count > (view.RegionSize - tableAt - sizeof(TableHeader)) / sizeof(SharedBell) ||
        (lifeline != nullptr && !isOwnHandle(lifelineValue))) {
        return Examined::kBroken;
    }
    LocalBell* made = new (std::nothrow) LocalBell[count];
    if (made == nullptr) {
        return Examined::kBroken;
    }
    mapping.bells.reset(made);
    SharedBell* shared = bells::bellsOf(bells::tableOf(base, size));
    for (uint32_t index = 0; index < count; ++index) {
        volatile SharedBell& from = shared[index];
        LocalBell& bell = made[index];
        bell.offset = from.offset;
        bell.semaphore[kBridgeSide] =
            asHandle(static_cast<uint32_t>(from.hostSemaphore[kBridgeSide]));
        bell.semaphore[kHostSide] = asHandle(static_cast<uint32_t>(from.hostSemaphore[kHostSide]));
        bell.shared = &shared[index];
        const bool ascending = index == 0 || bell.offset > made[index - 1].offset;
        if (!ascending || bell.offset % 4 != 0 || size < 4 || bell.offset > size - 4 ||
            !isOwnHandle(asShared(bell.semaphore[kBridgeSide])) ||
            !isOwnHandle(asShared(bell.semaphore[kHostSide]))) {
            return Examined::kBroken;
        }
    }
    mapping.base = base;
    mapping.size = size;
    mapping.side = kHostSide;
    mapping.table = bells::tableOf(base, size);
    mapping.count = count;
    if (lifeline != nullptr) {
        *lifeline = asHandle(lifelineValue);
    }
    return Examined::kTaken;
}

// A number for the host's command line that its table names too, so that the host takes no other
// section it may hold. 31 bits: the host reads it as a long.
uint32_t freshNonce() {
    uint32_t value = 0;
    if (!RtlGenRandom(&value, sizeof value)) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        value = static_cast<uint32_t>(now.QuadPart) ^ (GetCurrentThreadId() * 0x9E3779B9u);
    }
    value &= 0x7FFFFFFFu;
    return value == 0 ? 1 : value;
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

std::optional<std::string> createSharedMemory(size_t size, std::span<const uint32_t> sleptOn,
                                              SharedMemory& memory) {
    std::vector<uint32_t> offsets;
    try {
        offsets.assign(sleptOn.begin(), sleptOn.end());
    } catch (const std::bad_alloc&) {
        return std::string("out of memory");
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    const size_t total = bells::sectionSize(size, offsets.size());
    if (size > UINT32_MAX || total > UINT32_MAX ||
        std::any_of(offsets.begin(), offsets.end(), [size](uint32_t offset) {
            return offset % 4 != 0 || size < 4 || offset > size - 4;
        })) {
        return std::string("its words lie outside it");
    }
    const auto count = static_cast<uint32_t>(offsets.size());
    // Unnamed and not inheritable: only the host gets it, duplicated into it by startHost.
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(total), nullptr);
    if (section == nullptr) {
        return errorText("no section", GetLastError());
    }
    auto* base = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    const DWORD mapError = GetLastError();
    Mapping mapping;
    mapping.bells.reset(new (std::nothrow) LocalBell[count]);
    if (base == nullptr || mapping.bells == nullptr) {
        if (base != nullptr) {
            UnmapViewOfFile(base);
        }
        CloseHandle(section);
        return base == nullptr ? errorText("it could not be mapped", mapError)
                               : std::string("out of memory");
    }
    mapping.base = base;
    mapping.size = size;
    mapping.side = kBridgeSide;
    mapping.table = bells::tableOf(base, size);
    mapping.count = count;
    // The section's copy of the table is the host's: this process keeps its own.
    SharedBell* shared = bells::bellsOf(mapping.table);
    bool made = true;
    DWORD bellError = 0;
    for (uint32_t index = 0; index < count && made; ++index) {
        LocalBell& bell = mapping.bells[index];
        bell.offset = offsets[index];
        bell.shared = &shared[index];
        shared[index].offset = offsets[index];
        for (HANDLE& semaphore : bell.semaphore) {
            semaphore = CreateSemaphoreW(nullptr, 0, kSemaphoreMaximum, nullptr);
            made = made && semaphore != nullptr;
            bellError = semaphore == nullptr ? GetLastError() : bellError;
        }
    }
    mapping.table->count = count;
    mapping.table->memorySize = static_cast<uint32_t>(size);
    mapping.table->magic = bells::kMagic;
    const LocalBell* madeBells = mapping.bells.get();
    const bool registered = made && registerMapping(mapping);
    if (!registered) {
        closeBells(madeBells, count);
        UnmapViewOfFile(base);
        CloseHandle(section);
        return made ? std::string("out of memory") : errorText("no bells", bellError);
    }
    memory = {base, size, asValue(section)};
    return std::nullopt;
}

bool mapHandedSharedMemory(intptr_t handle, size_t size, SharedMemory& memory) {
    // Windows: handle is the nonce of the start. The bridge put the section among this process's
    // handles before it ran: it is the one whose table names this process and the nonce.
    if (handle <= 0 || handle > INT32_MAX || size > UINT32_MAX) {
        return false;
    }
    const auto nonce = static_cast<uint32_t>(handle);
    for (uintptr_t value = 4; value <= kHandleScanLimit; value += 4) {
        HANDLE candidate = asHandle(static_cast<uint32_t>(value));
        DWORD flags = 0;
        if (!GetHandleInformation(candidate, &flags)) {
            continue;
        }
        // Anything but a section (a file, a pipe) does not map.
        auto* base = static_cast<uint8_t*>(
            MapViewOfFile(candidate, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (base == nullptr) {
            continue;
        }
        Mapping mapping;
        HANDLE lifeline = nullptr;
        const Examined examined = examineView(base, size, nonce, mapping, &lifeline);
        if (examined == Examined::kNotOurs) {
            UnmapViewOfFile(base);
            continue;
        }
        if (examined == Examined::kBroken || !registerMapping(mapping)) {
            UnmapViewOfFile(base);
            return false;
        }
        hostLifeline.store(lifeline);
        memory = {base, size, asValue(candidate)};
        return true;
    }
    return false;
}

void releaseSharedMemory(SharedMemory& memory) {
    if (memory.base != nullptr) {
        // Only this process's own handles, from its own table.
        const Mapping mapping = unregisterMapping(memory.base);
        closeBells(mapping.bells.get(), mapping.count);
        UnmapViewOfFile(memory.base);
    }
    if (isHandle(asHandle(memory.handle))) {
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
    const FoundBell found = bellOf(word);
    if (found.bell == nullptr) {
        return;  // its sleepers nap and look again
    }
    LocalBell& bell = *found.bell;
    const int other = 1 - found.side;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // This process's own sleepers by its own count, whatever the section says.
    const uint32_t own = bell.ownSleepers.load();
    const uint32_t cap = found.side == kBridgeSide ? kHostSleepersCap : kBridgeSleepersCap;
    const uint32_t others = std::min(bell.shared->sleepers[other].exchange(0), cap);
    if (own > 0) {
        ReleaseSemaphore(bell.semaphore[found.side],
                         static_cast<LONG>(std::min<uint32_t>(own, kSemaphoreMaximum)), nullptr);
    }
    if (others > 0) {
        ReleaseSemaphore(bell.semaphore[other], static_cast<LONG>(others), nullptr);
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

namespace {

// Puts the host's copies of the channel's handles into the host and writes their values where it
// looks: the section first (at the start the host finds it among its handles by the table's
// process id and nonce; later it is told its value, section), its end of the lifeline (at the
// start only), then per bell its own semaphore to wait on and the bridge's one to release only.
// None of them is inheritable there either. The reason on failure.
std::optional<std::string> handChannel(HANDLE host, DWORD hostId, uint32_t nonce,
                                       const SharedMemory& memory, HANDLE lifelineHost,
                                       uint32_t& section) {
    auto handed = [host](HANDLE own, DWORD access, DWORD options, uint32_t& value) {
        HANDLE theirs = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), own, host, &theirs, access, FALSE, options)) {
            return false;
        }
        value = asShared(theirs);
        return true;
    };
    std::optional<std::string> failure;
    AcquireSRWLockShared(&mappingsLock);
    const Mapping* mapping = nullptr;
    for (const Mapping& each : mappings()) {
        if (each.base == memory.base && each.side == kBridgeSide) {
            mapping = &each;
        }
    }
    uint32_t lifeline = 0;
    if (mapping == nullptr) {
        failure = "could not be started: its channel is not this process's";
    } else if (!handed(asHandle(memory.handle), FILE_MAP_READ | FILE_MAP_WRITE, 0, section) ||
               (lifelineHost != nullptr &&
                !handed(lifelineHost, 0, DUPLICATE_SAME_ACCESS, lifeline))) {
        failure = errorText("could not be started: its channel could not be handed to it",
                            GetLastError());
    } else {
        TableHeader& table = *mapping->table;
        SharedBell* shared = bells::bellsOf(&table);
        for (uint32_t index = 0; index < mapping->count && !failure; ++index) {
            const LocalBell& bell = mapping->bells[index];
            if (!handed(bell.semaphore[kBridgeSide], SEMAPHORE_MODIFY_STATE, 0,
                        shared[index].hostSemaphore[kBridgeSide]) ||
                !handed(bell.semaphore[kHostSide], SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, 0,
                        shared[index].hostSemaphore[kHostSide])) {
                failure = errorText("could not be started: its bells could not be handed to it",
                                    GetLastError());
            }
        }
        table.hostLifeline = lifeline;
        table.nonce = nonce;
        table.hostId = hostId;
    }
    ReleaseSRWLockShared(&mappingsLock);
    return failure;
}

}  // namespace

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
    // Neither end inheritable: the host's end is duplicated into it.
    HANDLE lifelineHost = nullptr;
    HANDLE lifeline = nullptr;
    if (!CreatePipe(&lifelineHost, &lifeline, nullptr, 0)) {
        return errorText("no lifeline", GetLastError());
    }
    OwnedHandles startCopies;
    startCopies.add(lifelineHost);

    // The host inherits the JVM's standard handles and nothing else, by the start's list. Their
    // copies are inheritable while the start lasts, so a process that another thread of the JVM
    // starts meanwhile with inheritance may get them too, as it may the JVM's own: they are not
    // the channel's, whose handles are never inheritable here.
    std::vector<HANDLE> inherited;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    std::vector<uint8_t> listBytes;
    try {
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
        SIZE_T listSize = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
        listBytes.resize(listSize);
    } catch (const std::bad_alloc&) {
        CloseHandle(lifeline);
        return std::string("could not be started: out of memory");
    }
    // An empty list is refused: with no standard handles the host inherits nothing at all.
    const bool inherits = !inherited.empty();
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
    if (inherits) {
        SIZE_T listSize = listBytes.size();
        if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize) ||
            !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = GetLastError();
            CloseHandle(lifeline);
            return errorText("could not be started: its handles could not be listed", error);
        }
        startup.lpAttributeList = list;
    }

    // quarndexhost --channel NONCE 0 SIZE STARTER: the channel's handles reach it through the
    // section's table, the lifeline's too (its place on the line holds 0).
    const uint32_t nonce = freshNonce();
    wchar_t arguments[160];
    std::swprintf(arguments, sizeof arguments / sizeof arguments[0], L"%hs --channel %lu 0 %zu %lu",
                  hostFileName(), static_cast<unsigned long>(nonce), memory.size,
                  static_cast<unsigned long>(GetCurrentProcessId()));
    // No console window of its own, also under javaw.exe or a service; suspended until it holds
    // its channel and is in the job. A process group of its own: a Ctrl-Break sent to the JVM's
    // group is the application's. The JVM's working directory and environment.
    PROCESS_INFORMATION started{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED |
                        (inherits ? EXTENDED_STARTUPINFO_PRESENT : DWORD{0});
    const BOOL created =
        CreateProcessW(path.c_str(), arguments, nullptr, nullptr, inherits ? TRUE : FALSE, flags,
                       nullptr, nullptr, &startup.StartupInfo, &started);
    const DWORD error = GetLastError();
    if (inherits) {
        DeleteProcThreadAttributeList(list);
    }
    if (!created) {
        CloseHandle(lifeline);
        return errorText("could not be started", error);
    }
    uint32_t section = 0;
    if (std::optional<std::string> failure = handChannel(started.hProcess, started.dwProcessId,
                                                         nonce, memory, lifelineHost, section)) {
        // Its copies go with it.
        TerminateProcess(started.hProcess, kKilledExitCode);
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
        CloseHandle(lifeline);
        return failure;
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

namespace {

// A message on the lifeline, bridge to host: a mapping handed to the running host. Any other
// byte, or the pipe's end, ends the host (releaseHost writes a 0).
constexpr char kHandedMemory = 'M';
#pragma pack(push, 1)
struct HandedMemory {
    char mark;
    uint32_t nonce;    // in the section's table
    uint32_t section;  // the host's handle value of it
};
#pragma pack(pop)

}  // namespace

std::optional<std::string> handSharedMemory(const HostProcess& process,
                                            const SharedMemory& memory) {
    HandedMemory message{kHandedMemory, freshNonce(), 0};
    if (std::optional<std::string> failure =
            handChannel(asHandle(process.handle), static_cast<DWORD>(process.id), message.nonce,
                        memory, nullptr, message.section)) {
        return failure;  // what reached the host stays unused there, as its table is not named
    }
    DWORD written = 0;
    if (!WriteFile(asHandle(process.lifeline), &message, sizeof message, &written, nullptr) ||
        written != sizeof message) {
        return errorText("it could not be handed to the host", GetLastError());
    }
    return std::nullopt;
}

void closeHandle(intptr_t handle) {
    if (isHandle(asHandle(handle))) {
        CloseHandle(asHandle(handle));
    }
}

std::string awaitHostEnd(const HostProcess& process) {
    // The process handle stays open until forgetHost: a killHost meanwhile reaches this host or
    // nothing, never a process that got its id again.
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

void forgetHost(HostProcess& process) {
    closeHandle(process.handle);
    process.handle = -1;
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

bool inForkedChild() {
    return false;  // Windows has no fork
}

void nameHostProcess() {
    // The process is named after its file, quarndexhost.exe, already.
}

namespace {

// Every console event is the JVM's to act on: the host ends with its lifeline or its job. Without
// this the default handler would end it at a user's logoff while a service's JVM runs on.
BOOL WINAPI ignoreConsoleEvent(DWORD) {
    return TRUE;
}

}  // namespace

void adoptJvmSurroundings() {
    // A failing write returns its error on Windows already. Ctrl-C ignored by the flag that the
    // processes the host may start inherit, every other event by the handler.
    SetConsoleCtrlHandler(nullptr, TRUE);
    SetConsoleCtrlHandler(ignoreConsoleEvent, TRUE);
}

namespace {

DWORD WINAPI watchStarter(void* starter) {
    WaitForSingleObject(static_cast<HANDLE>(starter), INFINITE);
    endHostProcess(0);
}

}  // namespace

bool bindLifeToStarter(intptr_t starterId, intptr_t lifeline) {
    // The lifeline is the one the channel's table named (mapHandedSharedMemory): the command
    // line holds 0 in its place.
    static_cast<void>(lifeline);
    // The job ends the host with the JVM; this watch covers a host that could not be put in
    // one. The starter must have been made before this process (a process id given out again
    // belongs to a later one) and still run.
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

namespace {

// Reads exactly length bytes of the lifeline; false at its end.
bool readLifeline(HANDLE lifeline, void* into, DWORD length) {
    auto* at = static_cast<uint8_t*>(into);
    while (length > 0) {
        DWORD got = 0;
        if (!ReadFile(lifeline, at, length, &got, nullptr) || got == 0) {
            return false;
        }
        at += got;
        length -= got;
    }
    return true;
}

}  // namespace

bool awaitLifeline(intptr_t lifeline, size_t size, SharedMemory& memory) {
    // The lifeline found with the channel (see bindLifeToStarter). Its close (the JVM's end, for
    // any reason) or any byte but a message's mark (releaseHost) ends it; without one the host
    // ends at once.
    static_cast<void>(lifeline);
    memory = {};
    HANDLE own = hostLifeline.load();
    HandedMemory message{};
    if (!isHandle(own) || !readLifeline(own, &message.mark, 1) || message.mark != kHandedMemory ||
        !readLifeline(own, &message.nonce, sizeof message - sizeof message.mark)) {
        return false;
    }
    // The bridge's message names a handle that it put here; the table checks that it is the
    // section it wrote for this process.
    if (!isOwnHandle(message.section) || size > UINT32_MAX) {
        return true;
    }
    HANDLE section = asHandle(message.section);
    auto* base =
        static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    Mapping mapping;
    if (base == nullptr ||
        examineView(base, size, message.nonce, mapping, nullptr) != Examined::kTaken ||
        !registerMapping(mapping)) {
        if (base != nullptr) {
            UnmapViewOfFile(base);
        }
        CloseHandle(section);
        return true;
    }
    memory = {base, size, asValue(section)};
    return true;
}

namespace {

struct ThreadStart {
    void (*entry)(uint32_t);
    uint32_t argument;
};

unsigned __stdcall runThread(void* start) {
    const ThreadStart taken = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    taken.entry(taken.argument);
    return 0;
}

}  // namespace

bool startThread(void (*entry)(uint32_t), uint32_t argument, size_t stackBytes) {
    auto* start = new (std::nothrow) ThreadStart{entry, argument};
    if (start == nullptr) {
        return false;
    }
    // Through the C runtime, whose functions the thread calls; the size is a reservation, as a
    // thread's stack on Linux.
    const uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), runThread,
                                            start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) {
        delete start;
        return false;
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
}

void endHostProcess(int code) {
    std::fflush(nullptr);
    ExitProcess(static_cast<UINT>(code));
}

}  // namespace quarndex::hosted
