// The one narrow interface through which the plug-in reaches the operating system.
//
// It speaks the Windows vocabulary in which the plug-in's behaviour is defined: handles, Windows
// error codes, drive types, event types, registry keys and values. Each operation mirrors one
// call the plug-in makes, so a test can script every answer and check every call. The core
// reaches the operating system only through platform(); a test replaces it for its scope with
// ScopedPlatform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarndex {

// An opaque handle: a registry key, a module, a named object, an open volume or an event source.
// Null is the failure value of every operation that returns one.
using Handle = void*;

// Windows error codes the plug-in and its backends use.
namespace winerror {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kModNotFound = 126;
inline constexpr uint32_t kProcNotFound = 127;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kMoreData = 234;
}  // namespace winerror

// Registry roots and access rights.
enum class RegistryRoot : uint32_t { localMachine };
inline constexpr uint32_t kKeyQueryValue = 0x0001;  // KEY_QUERY_VALUE

// Drive types, as GetDriveTypeA answers them.
namespace driveType {
inline constexpr uint32_t kUnknown = 0;
inline constexpr uint32_t kNoRootDir = 1;
inline constexpr uint32_t kRemovable = 2;
inline constexpr uint32_t kFixed = 3;
inline constexpr uint32_t kRemote = 4;
inline constexpr uint32_t kCdrom = 5;
inline constexpr uint32_t kRamdisk = 6;
}  // namespace driveType

// Event-log event types.
namespace eventType {
inline constexpr uint16_t kError = 1;
inline constexpr uint16_t kWarning = 2;
inline constexpr uint16_t kInformation = 4;
}  // namespace eventType

// The facts of GetVersionExA with a 148-byte OSVERSIONINFOA.
struct OsVersionInfo {
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;
    char csdVersion[128] = {};  // service-pack text, NUL-terminated
};

// The facts of GetSystemInfo.
struct SystemInfo {
    uint16_t processorLevel = 0;
    uint32_t numberOfProcessors = 0;
};

// The facts of GlobalMemoryStatus with a 32-byte MEMORYSTATUS.
struct MemoryStatus {
    uint32_t totalPhys = 0;  // bytes; saturates at 4 GiB - 1 as a 32-bit query does
};

// How a wait ended. A mutex whose owning thread ended without giving it up is handed to the
// next waiter as abandoned (Windows' WAIT_ABANDONED): the waiter owns it, but whatever the dead
// owner did under it was cut short. The POSIX backend never answers abandoned: there a mutex
// whose owner ended stays taken, and its next waiter waits for ever.
enum class WaitResult { signaled, abandoned, failed };

class Platform {
  public:
    virtual ~Platform() = default;

    // Registry. Results are Windows error codes (0 is success).
    virtual int32_t regOpenKey(RegistryRoot root, const char* subKey, uint32_t access,
                               Handle* key) = 0;
    // Reads at most *size bytes into data; *size becomes the bytes written (or needed, with
    // kMoreData).
    virtual int32_t regQueryValue(Handle key, const char* valueName, uint8_t* data,
                                  uint32_t* size) = 0;
    virtual void regCloseKey(Handle key) = 0;

    // Dynamic libraries. Null on failure; lastError() tells why.
    virtual Handle loadLibrary(const char* path) = 0;
    virtual void* resolveSymbol(Handle module, const char* name) = 0;
    virtual void freeLibrary(Handle module) = 0;

    // Named semaphores and mutexes, and the calling thread's last error. A creation that finds an
    // object of that name returns a handle and sets the last error to kAlreadyExists.
    virtual Handle createSemaphore(int32_t initialCount, int32_t maximumCount,
                                   const char* name) = 0;
    virtual Handle createMutex(const char* name) = 0;
    virtual uint32_t lastError() = 0;
    virtual WaitResult waitForObject(Handle object) = 0;  // no time limit
    virtual void releaseSemaphore(Handle semaphore) = 0;  // by 1
    virtual void releaseMutex(Handle mutex) = 0;
    virtual void closeHandle(Handle handle) = 0;

    // Drives. logicalDriveStrings answers as GetLogicalDriveStringsA: the length written without
    // the final NUL, 0 on failure, or the length needed when the buffer is too small.
    virtual uint32_t logicalDriveStrings(uint32_t bufferLength, char* buffer) = 0;
    virtual uint32_t driveTypeOf(const char* root) = 0;
    // Opens a volume device such as \\.\C: for reading and writing; null on failure.
    virtual Handle openVolume(const char* deviceName) = 0;
    virtual bool flushVolume(Handle volume) = 0;  // false on failure; lastError() tells why

    // Host facts. No failure is reported: a failed query leaves the record zero.
    virtual std::string osLabel() = 0;  // "Microsoft Windows Ver:" on Windows
    virtual OsVersionInfo osVersion() = 0;
    virtual SystemInfo systemInfo() = 0;
    virtual MemoryStatus memoryStatus() = 0;

    // Event log. The text is one insertion string of UTF-16 units, NUL-terminated; it is data.
    // Windows refuses one longer than kMaxInsertionStringUnits; so does the POSIX backend, with
    // kInvalidParameter.
    virtual Handle registerEventSource(const char16_t* sourceName) = 0;
    virtual bool reportEvent(Handle source, uint16_t type, uint16_t category, uint32_t eventId,
                             const char16_t* text) = 0;
    virtual void deregisterEventSource(Handle source) = 0;
};

// The longest insertion string the event log takes, in UTF-16 units without the terminating NUL.
inline constexpr size_t kMaxInsertionStringUnits = 31839;

// Control characters in what the plug-in prints or logs for others to read (a path, a registry
// value's text, an alert) are written as rsyslog writes them on receipt: '#' and the three octal
// digits of the character's value, so a newline is #012 and a NUL #000. What was one line stays
// one line for whoever reads it back, and no escape sequence reaches a terminal.
inline constexpr size_t kEscapeLength = 4;

// C0 controls and DEL, which rsyslog escapes.
constexpr bool isC0OrDelete(uint32_t c) {
    return c < 0x20 || c == 0x7F;
}
// C1 controls, U+0080 to U+009F: 8-bit terminal controls (U+009B is CSI, U+0085 a line end).
constexpr bool isC1(uint32_t c) {
    return c >= 0x80 && c <= 0x9F;
}

// Appends the escape of value (below 0x200) to a byte or UTF-16 string.
template <typename String>
void appendEscape(String& out, uint32_t value) {
    using Char = typename String::value_type;
    out += static_cast<Char>('#');
    out += static_cast<Char>('0' + ((value >> 6) & 7));
    out += static_cast<Char>('0' + ((value >> 3) & 7));
    out += static_cast<Char>('0' + (value & 7));
}

// A path (or a registry value's text, which names one) as the plug-in prints it on the console or
// in the trace file. It is bytes in the system's encoding, escaped byte by byte: every C0 control
// and DEL; '#' itself, so that each '#' printed starts an escape and a name that holds "#012" is
// told from one that holds a newline; and both bytes of a C1 control in UTF-8 (C2 80 to C2 9F,
// so U+0085 is #302#205). Other bytes of 0x80 and above are left: they are the parts of every
// non-ASCII character in UTF-8, and letters of the Windows code page. Reading it back, each "#ddd"
// is the byte of octal value ddd, and nothing else changed.
std::string printablePath(std::string_view path);

// Appends a message's bytes (up to its NUL) to a file of the working directory, opened for this
// message alone in text mode and created when missing (mode 0644 on POSIX, less what the umask
// takes). A name that is a symbolic link (on Windows a reparse point that redirects the name:
// a symbolic link, junction or mount point) is refused, and so is anything that is not a regular
// file: the message is then lost, as it is when the file cannot be opened. False when it was not
// written. Not an operation of Platform: the trace file is real whichever platform is in force.
bool appendToFile(const char* fileName, const char* message);

// The platform in force: the build's backend unless a test replaced it.
Platform& platform();

// The build's own backend (POSIX or Win32).
Platform& systemPlatform();

// Replaces the platform in force for the guard's lifetime.
class ScopedPlatform {
  public:
    explicit ScopedPlatform(Platform& replacement);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

  private:
    Platform* previous_;
};

}  // namespace quarndex
